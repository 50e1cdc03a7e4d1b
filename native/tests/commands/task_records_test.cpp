/*
 * Checks the managed task record, the JSON made from it and the queue that holds such records.
 * Small builders make identities, approvals and records, and the tests then change the record's
 * public fields directly to reach states that creation alone doesn't give. Records move through
 * the queue by index: a lookup yields a position, and touching that position moves the record to
 * the back and answers its summary. Many cases turn on exact comparison, of thread ids byte for
 * byte and of request ids as number or string, and on order, where the front is the oldest and the
 * back the newest.
 */
#include "commands/task_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexApprovalKind;
using codex_protocol::CodexRequestId;
using codex_sessions::CodexManagedState;

// The results of create are dereferenced unchecked, so callers must pass an account and a
// generation that the domain types accept.
domain::EventIdentity identity(const char* account, std::uint64_t generation) {
    return domain::EventIdentity{
        .provider_id = domain::ProviderId::Codex,
        .account_id = *domain::AccountId::create(account),
        .credential_generation = *domain::CredentialGeneration::create(generation),
    };
}

domain::TaskId task(const char* id) { return *domain::TaskId::create(id); }

// The defaults serve tests that care only about the id and the thread. Lookup tests name the turn
// and item themselves, because those are part of the match.
ManagedCodexPendingApprovalDto approval(CodexRequestId id, const char* thread, const char* turn = "turn-1",
                                        const char* item = "item-1",
                                        CodexApprovalKind kind = CodexApprovalKind::Command) {
    return ManagedCodexPendingApprovalDto{
        .request_id = std::move(id), .thread_id = thread, .turn_id = turn, .item_id = item, .kind = kind};
}

// A record owning `threads` in order, created with the first and its turn "turn-a".
ManagedCodexTaskRecord record_with_threads(const std::vector<std::string>& threads) {
    // Needs at least one thread, since front() on an empty vector is undefined. Only that first
    // thread has an active turn.
    auto record = ManagedCodexTaskRecord::create(task("task-1"), identity("acct-1", 3), "/work/project",
                                                 threads.front(), "turn-a", CodexManagedState::Running);
    // Appended without a check for duplicates, which lets a test build a list such as a, b, a.
    for (std::size_t index = 1; index < threads.size(); ++index) record.thread_ids.push_back(threads[index]);
    return record;
}

// Compares ids as JSON text, where the number 7 gives 7 and the string gives "7" with its quotes,
// so a mix-up of the two shows.
std::vector<std::string> resolved_texts(const ManagedCodexTaskRecord& record) {
    std::vector<std::string> texts;
    for (const auto& id : record.resolved_approvals) texts.push_back(id.to_json().dump());
    return texts;
}

TEST(ManagedCodexTaskRecord, CreateOwnsOneCurrentThreadWithItsTurn) {
    const auto with_turn = ManagedCodexTaskRecord::create(task("task-1"), identity("acct-1", 3), "/work/project",
                                                          "thread-1", "turn-1", CodexManagedState::Running);
    EXPECT_EQ(with_turn.task_id, task("task-1"));
    EXPECT_EQ(with_turn.owner, identity("acct-1", 3));
    EXPECT_EQ(with_turn.cwd, "/work/project");
    EXPECT_EQ(with_turn.current_thread_id, "thread-1");
    EXPECT_EQ(with_turn.thread_ids, std::vector<std::string>{"thread-1"});
    EXPECT_EQ(with_turn.active_turns, (std::map<std::string, std::string>{{"thread-1", "turn-1"}}));
    EXPECT_TRUE(with_turn.realtime_threads.empty());
    EXPECT_TRUE(with_turn.pending_approvals.empty());
    EXPECT_TRUE(with_turn.resolved_approvals.empty());
    EXPECT_EQ(with_turn.state, CodexManagedState::Running);

    // Without a turn the map has no entry for the thread, rather than an entry with an empty turn
    // id.
    const auto without_turn = ManagedCodexTaskRecord::create(task("task-1"), identity("acct-1", 3), "/w", "thread-1",
                                                             std::nullopt, CodexManagedState::Idle);
    EXPECT_TRUE(without_turn.active_turns.empty());
    EXPECT_EQ(without_turn.state, CodexManagedState::Idle);
}

// A difference in case or a trailing space makes another thread, and the empty id is not owned.
TEST(ManagedCodexTaskRecord, OwnsOnlyItsThreadsByteForByte) {
    const auto record = record_with_threads({"a", "b"});
    EXPECT_TRUE(record.owns_thread("a"));
    EXPECT_TRUE(record.owns_thread("b"));
    EXPECT_FALSE(record.owns_thread("A"));
    EXPECT_FALSE(record.owns_thread("a "));
    EXPECT_FALSE(record.owns_thread(""));
}

TEST(ManagedCodexTaskRecord, RemoveThreadKeepsTheOrderAndPicksTheLastRemainingAsCurrent) {
    struct Case {
        const char* name;
        std::vector<std::string> threads;
        std::string current;
        std::string removed;
        std::vector<std::string> remaining;
        std::string current_after;
    };
    // When the current thread goes, the last remaining one takes over, not a neighbour: removing b
    // from a, b, c leaves c current. Removing another thread leaves the current one alone even if
    // it isn't last. With nothing left the current id becomes empty, all copies of a repeated id
    // go at once, and an unknown id changes nothing.
    const Case cases[] = {
        {"current_in_the_middle", {"a", "b", "c"}, "b", "b", {"a", "c"}, "c"},
        {"current_last", {"a", "b", "c"}, "c", "c", {"a", "b"}, "b"},
        {"not_current", {"a", "b", "c"}, "a", "c", {"a", "b"}, "a"},
        {"only_thread", {"a"}, "a", "a", {}, ""},
        {"every_occurrence", {"a", "b", "a"}, "b", "a", {"b"}, "b"},
        {"unknown_thread", {"a", "b"}, "a", "z", {"a", "b"}, "a"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto record = record_with_threads(row.threads);
        // The builder makes the first thread current, so the row's choice is set afterwards.
        record.current_thread_id = row.current;
        record.remove_thread(row.removed);
        EXPECT_EQ(record.thread_ids, row.remaining);
        EXPECT_EQ(record.current_thread_id, row.current_after);
    }
}

TEST(ManagedCodexTaskRecord, RemoveThreadDropsItsTurnRealtimeAndPendingApprovalsButKeepsResolvedIds) {
    auto record = record_with_threads({"a", "b"});
    record.active_turns["b"] = "turn-b";
    record.realtime_threads = {"a", "b"};
    record.pending_approvals = {approval(CodexRequestId(1), "a"), approval(CodexRequestId(2), "b"),
                                approval(CodexRequestId("3"), "a"), approval(CodexRequestId(4), "b")};
    // A resolved id is stored without its thread, so removing a thread gives no ground for
    // dropping it.
    record.remember_resolved_approval(CodexRequestId(9));
    record.state = CodexManagedState::RequiresInput;

    // The argument is a view into the list being changed. Erasing the thread destroys or
    // overwrites the string behind it, while the id is still needed to find the turn, the realtime
    // entry and the approvals. The removal must therefore not depend on the caller's text once it
    // starts to erase.
    record.remove_thread(std::string_view(record.thread_ids.front()));

    EXPECT_EQ(record.thread_ids, std::vector<std::string>{"b"});
    EXPECT_EQ(record.current_thread_id, "b");
    EXPECT_EQ(record.active_turns, (std::map<std::string, std::string>{{"b", "turn-b"}}));
    EXPECT_EQ(record.realtime_threads, std::set<std::string>{"b"});
    // The approvals of the other thread keep their relative order, 2 before 4.
    EXPECT_EQ(record.pending_approvals,
              (std::deque{approval(CodexRequestId(2), "b"), approval(CodexRequestId(4), "b")}));
    EXPECT_EQ(record.resolved_approvals, std::deque{CodexRequestId(9)});
    // Removal doesn't work the state out again: it stays as set, whatever approvals were dropped.
    EXPECT_EQ(record.state, CodexManagedState::RequiresInput);
}

TEST(ManagedCodexTaskRecord, ResolvedRingDropsTheOldestPastItsBound) {
    auto record = record_with_threads({"a"});
    for (std::int64_t id = 1; id <= static_cast<std::int64_t>(max_resolved_approvals); ++id) {
        record.remember_resolved_approval(CodexRequestId(id));
    }
    // Filled exactly to the bound, so nothing has been dropped and id 1 is still in front. The
    // assertion ends the test before front() could be called on an empty ring.
    ASSERT_EQ(record.resolved_approvals.size(), 256u);
    EXPECT_EQ(record.resolved_approvals.front(), CodexRequestId(1));

    // One past the bound: 257 goes in at the back, 1 leaves at the front, and the size stays 256.
    record.remember_resolved_approval(CodexRequestId(257));
    EXPECT_EQ(record.resolved_approvals.size(), 256u);
    EXPECT_EQ(record.resolved_approvals.front(), CodexRequestId(2));
    EXPECT_EQ(record.resolved_approvals.back(), CodexRequestId(257));
}

TEST(ManagedCodexTaskRecord, RememberingAHeldIdChangesNothingAndNumbersDifferFromStrings) {
    auto record = record_with_threads({"a"});
    record.remember_resolved_approval(CodexRequestId(7));
    record.remember_resolved_approval(CodexRequestId("req"));
    record.remember_resolved_approval(CodexRequestId(8));

    // Remembering a held id neither adds a copy nor moves it to the back. The order stays that of
    // first arrival, so repeating an id doesn't extend its stay in the ring.
    record.remember_resolved_approval(CodexRequestId(7));
    record.remember_resolved_approval(CodexRequestId("req"));
    EXPECT_EQ(resolved_texts(record), (std::vector<std::string>{"7", R"("req")", "8"}));

    // The string "7" is a different id from the number 7 held above, so it is added.
    record.remember_resolved_approval(CodexRequestId("7"));
    EXPECT_EQ(resolved_texts(record), (std::vector<std::string>{"7", R"("req")", "8", R"("7")"}));

    // A full ring holding the id keeps it in place rather than making room for it.
    auto full = record_with_threads({"a"});
    for (std::int64_t id = 1; id <= 256; ++id) full.remember_resolved_approval(CodexRequestId(id));
    // The check for a held id must come before the trimming. The other way round, id 1 would be
    // dropped from the front and added again at the back, leaving 2 in front.
    full.remember_resolved_approval(CodexRequestId(1));
    EXPECT_EQ(full.resolved_approvals.front(), CodexRequestId(1));
    EXPECT_EQ(full.resolved_approvals.back(), CodexRequestId(256));
    EXPECT_EQ(full.resolved_approvals.size(), 256u);
}

TEST(ManagedCodexTaskRecord, SummaryShowsTheCurrentThreadsTurnAndTheNewestPendingApproval) {
    auto record = record_with_threads({"a", "b"});
    // Thread a is current and has turn-a, so the turn is shown. The absent approval is written as
    // null, not left out.
    EXPECT_EQ(nlohmann::ordered_json(record.summary()).dump(),
              R"({"taskId":"task-1","identity":{"providerId":"codex","accountId":"acct-1","credentialGeneration":3},)"
              R"("threadId":"a","activeTurnId":"turn-a","state":"running","pendingApproval":null})");

    // Thread b has no entry in the active turns, so its turn is null even though the approval
    // below names turn-b. The summary takes the turn from the map and not from the approval.
    record.current_thread_id = "b";
    record.state = CodexManagedState::RequiresInput;
    // The newest approval is the one at the back: req-6 is shown and 5 is not.
    record.pending_approvals = {approval(CodexRequestId(5), "a"), approval(CodexRequestId("req-6"), "b", "turn-b",
                                                                           "item-6", CodexApprovalKind::FileChange)};
    // The copy lets the last check prove that making a summary leaves the queue of approvals as it
    // was.
    const auto before = record.pending_approvals;
    EXPECT_EQ(nlohmann::ordered_json(record.summary()).dump(),
              R"({"taskId":"task-1","identity":{"providerId":"codex","accountId":"acct-1","credentialGeneration":3},)"
              R"("threadId":"b","activeTurnId":null,"state":"requires_input","pendingApproval":)"
              R"({"requestId":"req-6","threadId":"b","turnId":"turn-b","itemId":"item-6","kind":"file_change"}})");
    EXPECT_EQ(record.pending_approvals, before);
}

TEST(ManagedCodexTaskJson, ApprovalsAndTheTaskReplyKeepTheirKeyOrder) {
    const auto number = approval(CodexRequestId(42), "t", "u", "i", CodexApprovalKind::Permissions);
    // An ordered_json keeps keys in the order they were added, whereas the default json type sorts
    // them. These texts therefore pin the order itself, and also that 42 is written bare and "42"
    // with quotes.
    EXPECT_EQ(nlohmann::ordered_json(number).dump(),
              R"({"requestId":42,"threadId":"t","turnId":"u","itemId":"i","kind":"permissions"})");
    const auto text = approval(CodexRequestId("42"), "t", "u", "i", CodexApprovalKind::Command);
    EXPECT_EQ(nlohmann::ordered_json(text).dump(),
              R"({"requestId":"42","threadId":"t","turnId":"u","itemId":"i","kind":"command"})");
    EXPECT_EQ(nlohmann::ordered_json(ManagedCodexApprovalSummaryDto{CodexApprovalKind::FileChange}).dump(),
              R"({"kind":"file_change"})");

    // The largest 64-bit unsigned generation. Passing through a signed integer or a double would
    // change its digits.
    auto record = ManagedCodexTaskRecord::create(task("t-9"), identity("b", 18446744073709551615u), "/", "th", "tu",
                                                 CodexManagedState::Complete);
    EXPECT_EQ(task_reply_json(record.summary()).dump(),
              R"({"task":{"taskId":"t-9","identity":{"providerId":"codex","accountId":"b",)"
              R"("credentialGeneration":18446744073709551615},"threadId":"th","activeTurnId":"tu",)"
              R"("state":"complete","pendingApproval":null}})");
}

// The summary can be written in two ways, directly into a JsonWriter or through an ordered_json
// value. Both must give the same bytes, so a change to a field in one has to be made in the other.
TEST(ManagedCodexTaskJson, TheWrittenSummaryReadsAsTheSummaryValue) {
    auto with_turn = ManagedCodexTaskRecord::create(task("t-1"), identity("acct", 3), "/", "th", "tu",
                                                    CodexManagedState::RequiresInput);
    // A negative number, and below it a string with quotes inside that has to be escaped. That
    // second approval is at the back, so it is the one the summary carries.
    with_turn.pending_approvals.push_back(approval(CodexRequestId(-7), "th", "tu", "i", CodexApprovalKind::FileChange));
    with_turn.pending_approvals.push_back(approval(CodexRequestId("r-\"1\""), "th", "tu", "i"));
    // The thread id holds a two-byte UTF-8 character, which both writers must treat alike, and the
    // missing turn makes them both write null.
    auto without_turn = ManagedCodexTaskRecord::create(task("t-2"), identity("acct", 18446744073709551615u), "/",
                                                       "caf\xc3\xa9", std::nullopt, CodexManagedState::Idle);
    auto numbered = without_turn;
    // This is 2 to the power 53 plus 1, the first whole number a double can't hold; rounding would
    // end it in 992 instead of 993.
    numbered.pending_approvals.push_back(approval(CodexRequestId(std::int64_t{9'007'199'254'740'993}), "x", "u", "i"));
    for (const auto* record : {&with_turn, &without_turn, &numbered}) {
        SCOPED_TRACE(record->task_id.value());
        common::JsonWriter out;
        write_task_summary(out, *record);
        EXPECT_EQ(out.text(), nlohmann::ordered_json(record->summary()).dump());
    }
}

TEST(ManagedTaskQueue, FindMatchesTaskIdOwnerAndThreadFromTheFront) {
    ManagedTaskQueue tasks;
    tasks.push_back(ManagedCodexTaskRecord::create(task("t1"), identity("acct", 2), "/", "x", std::nullopt,
                                                   CodexManagedState::Idle));
    // This record and the next share task id and owner and differ only in their thread, so a
    // search without a thread has to settle on the front one.
    tasks.push_back(ManagedCodexTaskRecord::create(task("t2"), identity("acct", 2), "/", "a", std::nullopt,
                                                   CodexManagedState::Idle));
    tasks.push_back(ManagedCodexTaskRecord::create(task("t2"), identity("acct", 2), "/", "b", std::nullopt,
                                                   CodexManagedState::Idle));
    tasks.push_back(ManagedCodexTaskRecord::create(task("t3"), identity("acct", 1), "/", "c", std::nullopt,
                                                   CodexManagedState::Idle));

    struct Case {
        const char* name;
        const char* task_id;
        domain::EventIdentity owner;
        std::optional<std::string_view> thread;
        std::optional<std::size_t> found;
    };
    // Each part given has to match the same record. Thread x exists, but in t1, so asking for it
    // under t2 finds nothing, and t3 under generation 2 is refused because its owner has
    // generation 1. Without a thread t2 gives index 1, and with thread b it gives index 2.
    const Case cases[] = {
        {"first_of_two_without_thread", "t2", identity("acct", 2), std::nullopt, 1},
        {"thread_picks_the_second", "t2", identity("acct", 2), "b", 2},
        {"thread_owned_by_another_task", "t2", identity("acct", 2), "x", std::nullopt},
        {"another_generation", "t3", identity("acct", 2), std::nullopt, std::nullopt},
        {"another_generation_with_thread", "t1", identity("acct", 1), "x", std::nullopt},
        {"another_account", "t1", identity("other", 2), std::nullopt, std::nullopt},
        {"own_generation", "t3", identity("acct", 1), "c", 3},
        {"unknown_task", "t4", identity("acct", 2), std::nullopt, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(find_managed_task(tasks, task(row.task_id), row.owner, row.thread), row.found);
    }
}

TEST(ManagedTaskQueue, TouchMovesTheRecordToTheBackAndAnswersItsSummary) {
    ManagedTaskQueue tasks;
    for (const char* id : {"t1", "t2", "t3"}) {
        tasks.push_back(ManagedCodexTaskRecord::create(task(id), identity("acct", 2), "/", std::string("th-") + id,
                                                       std::nullopt, CodexManagedState::Idle));
    }
    // Moving index 0 turns t1, t2, t3 into t2, t3, t1. The summary describes the moved record, now
    // at the back, and not the one that slid into its old place.
    const auto summary = touch_managed_task(tasks, 0);
    EXPECT_EQ(summary, tasks.back().summary());
    EXPECT_EQ(summary.task_id, task("t1"));
    std::vector<std::string> order;
    for (const auto& record : tasks) order.push_back(record.task_id.value());
    EXPECT_EQ(order, (std::vector<std::string>{"t2", "t3", "t1"}));

    // Index 2 is already the back, so the order stays as it is and the summary is still answered.
    EXPECT_EQ(touch_managed_task(tasks, 2).task_id, task("t1"));
    EXPECT_EQ(tasks.back().task_id, task("t1"));
    // An index equal to the size is out of range. It throws and leaves the queue with its three
    // records.
    EXPECT_THROW((void)touch_managed_task(tasks, 3), std::out_of_range);
    EXPECT_EQ(tasks.size(), 3u);
}

TEST(ManagedTaskQueue, ARecordMovedToTheBackKeepsEveryField) {
    ManagedTaskQueue tasks;
    for (const char* id : {"t1", "t2", "t3"}) {
        tasks.push_back(ManagedCodexTaskRecord::create(task(id), identity(id, 2), std::string("/w/") + id,
                                                       std::string("th-") + id, std::nullopt, CodexManagedState::Idle));
    }
    auto& middle = tasks[1];
    // The containers and the state are given values a new record lacks, so a move that lost one of
    // them would show up below.
    middle.thread_ids.push_back("th-more");
    middle.active_turns["th-t2"] = "turn";
    middle.realtime_threads.insert("th-more");
    middle.pending_approvals.push_back(approval(CodexRequestId(1), "th-t2"));
    middle.remember_resolved_approval(CodexRequestId(2));
    middle.state = CodexManagedState::RequiresInput;
    // A full copy, not a reference: middle names the slot at index 1, and after the move that slot
    // holds another record.
    const ManagedCodexTaskRecord before = middle;
    move_managed_task_to_back(tasks, 1);
    const auto& moved = tasks.back();
    EXPECT_EQ(moved.task_id, before.task_id);
    EXPECT_EQ(moved.owner, before.owner);
    EXPECT_EQ(moved.cwd, before.cwd);
    EXPECT_EQ(moved.current_thread_id, before.current_thread_id);
    EXPECT_EQ(moved.thread_ids, before.thread_ids);
    EXPECT_EQ(moved.active_turns, before.active_turns);
    EXPECT_EQ(moved.realtime_threads, before.realtime_threads);
    EXPECT_EQ(moved.pending_approvals, before.pending_approvals);
    EXPECT_EQ(moved.resolved_approvals, before.resolved_approvals);
    EXPECT_EQ(moved.state, before.state);
    // The record behind the gap has moved up whole, with t3's folder and owner at index 1.
    EXPECT_EQ(tasks[1].cwd, "/w/t3");
    EXPECT_EQ(tasks[1].owner, identity("t3", 2));
}

TEST(ManagedCodexTaskRecord, PendingApprovalLookupNeedsTheSameIdKindAndBinding) {
    auto record = record_with_threads({"a", "b"});
    // The first and last entries are equal, so finding index 0 shows that the search starts at the
    // front.
    record.pending_approvals = {approval(CodexRequestId(7), "a", "u", "i"),
                                approval(CodexRequestId("7"), "a", "u", "i"),
                                approval(CodexRequestId(7), "b", "u", "i"), approval(CodexRequestId(7), "a", "u", "i")};
    struct Case {
        const char* name;
        CodexRequestId id;
        const char* thread;
        const char* turn;
        const char* item;
        std::optional<std::size_t> found;
    };
    // The id has to agree in value and in being a number or a string, and thread, turn and item
    // must all agree as well. The string "7" is pending on thread a only, so asking for it on b
    // finds nothing although the number 7 is there. The lookup takes no approval kind, so that
    // plays no part in the match.
    const Case cases[] = {
        {"number_first_from_the_front", CodexRequestId(7), "a", "u", "i", 0},
        {"string_of_the_same_digits", CodexRequestId("7"), "a", "u", "i", 1},
        {"other_thread", CodexRequestId(7), "b", "u", "i", 2},
        {"other_turn", CodexRequestId(7), "a", "v", "i", std::nullopt},
        {"other_item", CodexRequestId(7), "a", "u", "j", std::nullopt},
        {"string_on_other_thread", CodexRequestId("7"), "b", "u", "i", std::nullopt},
        {"unknown_id", CodexRequestId(8), "a", "u", "i", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(find_pending_approval(record, row.id, row.thread, row.turn, row.item), row.found);
    }
}

// Pins code and sentence together. Reaching the task limit is a rejected request that the user can
// clear by archiving a task, while an overfull approval queue is reported as the runtime being
// unavailable.
TEST(ManagedTaskBounds, RefusalsCarryTheirCodesAndSentences) {
    EXPECT_EQ(to_json(managed_task_limit_error).dump(),
              R"({"code":"route_rejected","message":"Wrenfold's managed task limit was reached. )"
              R"(Archive a managed task before starting another one."})");
    EXPECT_EQ(
        to_json(approval_queue_bound_error).dump(),
        R"({"code":"runtime_unavailable","message":"The managed Codex approval queue exceeded its safe bound."})");
}

}  // namespace
}  // namespace wrenfold::commands
