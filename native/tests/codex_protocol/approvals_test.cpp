/*
 * Tests how an approval request is answered, remembered and read, mostly through tables of rows
 * run by one parameterised body. The answer path has three steps: prepare_approval_answer checks
 * an id and its binding against the pending map and the resolved ring and builds the reply,
 * send_message writes it to a pipe, and commit_approval_answer then moves the id from pending to
 * resolved. Both containers belong to the caller and are passed to each step, so every test builds
 * its own. The later tests cover the ring's bound and the readers that turn JSON into decisions,
 * kinds, reasons, details and file paths.
 */
#include "codex_protocol/approvals.h"

#include "codex_app_server/codex_app_server.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wrenfold::codex_protocol {
namespace {

using codex_app_server::make_pipe;
using codex_app_server::send_message;
using nlohmann::json;
using tests::PrintTo;
using tests::RowName;

// What a pipe holds once its writer is closed.
std::string drain(int fd) {
    // The caller must close the write end first, since read blocks while a writer is still open
    // and the pipe is empty.
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Zero is the end of the pipe and a negative value an error. Both end the loop, so an
        // error returns whatever was read up to then and shows up as a mismatch in the caller's
        // comparison.
        if (n <= 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// The three builders share the binding thread-1, turn-1, item-1, so a row that passes another
// value for one of them differs from the pending entry in that value alone. The last member is the
// requested permission profile, which only the permissions builder fills.
PendingApproval command_approval() {
    return {std::string(command_approval_method), "thread-1", "turn-1", "item-1", std::nullopt};
}

PendingApproval file_change_approval() {
    return {std::string(file_change_approval_method), "thread-1", "turn-1", "item-1", std::nullopt};
}

// Passing std::nullopt gives a permissions request that was recorded without its profile, which
// can't be accepted because there is nothing to grant.
PendingApproval permissions_approval(std::optional<json> requested) {
    return {std::string(permissions_approval_method), "thread-1", "turn-1", "item-1", std::move(requested)};
}

// A requested permission profile whose keys arrive out of order, as Codex may send them.
json requested_profile() {
    // The null under "read" matters as well as the order: an accepted reply has to hand it back as
    // null rather than drop the key.
    return json::parse(R"({"network":{"enabled":true},"fileSystem":{"write":["/work/a"],"read":null}})");
}

// ---- reply lines -------------------------------------------------------------------------------

struct ReplyRow {
    const char* name;
    CodexRequestId id;
    PendingApproval approval;
    CodexApprovalDecision decision;
    // Compared byte for byte, closing newline included, so key order and spacing are part of what
    // a row fixes.
    std::string line;
};

class ApprovalReplyTest : public testing::TestWithParam<ReplyRow> {};

// The line as the connection's writer puts it on the child's standard input.
TEST_P(ApprovalReplyTest, WritesTheReplyLineForTheKindAndDecision) {
    const auto& row = GetParam();
    PendingApprovals pending{{row.id, row.approval}};
    // Empty, so the ring can't be the cause of a refusal here.
    const ResolvedApprovalRing resolved;

    // The thread, turn and item equal those of the approval builders, which leaves the id, the
    // kind and the decision as the things that vary by row.
    auto answer = prepare_approval_answer(pending, resolved, row.id, "thread-1", "turn-1", "item-1", row.decision);
    ASSERT_TRUE(answer) << display_text(answer.error());
    EXPECT_EQ(answer->request_id, row.id);

    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(send_message(pipe->write_end.get(), answer->message));
    // Closing the write end lets drain see the end of the pipe; with it open, the read after the
    // last byte would wait forever.
    pipe->write_end.reset();
    EXPECT_EQ(drain(pipe->read_end.get()), row.line);
}

// Command and file change replies carry the decision by name, while permissions replies carry
// granted permissions with a scope. Declining permissions is therefore an empty grant, not a
// "decline" word. The accepted profile comes out with sorted keys, as nlohmann's json stores
// objects in key order: requested_profile gives "network" then "fileSystem", and the line has
// "fileSystem" first. Ids keep their type and exact text, so 0 and -42 are written unquoted and "
// r " keeps its blanks.
INSTANTIATE_TEST_SUITE_P(
    Rows, ApprovalReplyTest,
    testing::Values(
        ReplyRow{"command_decline", CodexRequestId(12), command_approval(), CodexApprovalDecision::Decline,
                 "{\"id\":12,\"result\":{\"decision\":\"decline\"}}\n"},
        ReplyRow{"command_accept", CodexRequestId(3), command_approval(), CodexApprovalDecision::Accept,
                 "{\"id\":3,\"result\":{\"decision\":\"accept\"}}\n"},
        ReplyRow{"command_cancel", CodexRequestId(4), command_approval(), CodexApprovalDecision::Cancel,
                 "{\"id\":4,\"result\":{\"decision\":\"cancel\"}}\n"},
        ReplyRow{"file_change_cancel", CodexRequestId(5), file_change_approval(), CodexApprovalDecision::Cancel,
                 "{\"id\":5,\"result\":{\"decision\":\"cancel\"}}\n"},
        ReplyRow{"file_change_accept_text_id", CodexRequestId(std::string("req-9")), file_change_approval(),
                 CodexApprovalDecision::Accept, "{\"id\":\"req-9\",\"result\":{\"decision\":\"accept\"}}\n"},
        ReplyRow{"text_id_with_surrounding_blanks_kept", CodexRequestId(std::string(" r ")), command_approval(),
                 CodexApprovalDecision::Decline, "{\"id\":\" r \",\"result\":{\"decision\":\"decline\"}}\n"},
        ReplyRow{"zero_id_stays_a_number", CodexRequestId(0), command_approval(), CodexApprovalDecision::Accept,
                 "{\"id\":0,\"result\":{\"decision\":\"accept\"}}\n"},
        ReplyRow{"negative_id_stays_a_number", CodexRequestId(-42), command_approval(), CodexApprovalDecision::Decline,
                 "{\"id\":-42,\"result\":{\"decision\":\"decline\"}}\n"},
        ReplyRow{"permissions_decline_grants_nothing", CodexRequestId(13), permissions_approval(requested_profile()),
                 CodexApprovalDecision::Decline,
                 "{\"id\":13,\"result\":{\"permissions\":{},\"scope\":\"turn\",\"strictAutoReview\":false}}\n"},
        ReplyRow{"permissions_accept_grants_the_requested_profile", CodexRequestId(14),
                 permissions_approval(requested_profile()), CodexApprovalDecision::Accept,
                 "{\"id\":14,\"result\":{\"permissions\":{\"fileSystem\":{\"read\":null,\"write\":[\"/work/a\"]},"
                 "\"network\":{\"enabled\":true}},\"scope\":\"turn\",\"strictAutoReview\":false}}\n"}),
    RowName{});

// ---- refusals ----------------------------------------------------------------------------------

struct RefusalRow {
    // The rows aim at one refusal each. Where two reasons apply at once, the expected error shows
    // which check comes first.
    const char* name;
    // The session's ledger before the answer.
    std::function<void(PendingApprovals&, ResolvedApprovalRing&)> setup;
    CodexRequestId id;
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    CodexApprovalDecision decision;
    CodexAppServerError expected;
};

class ApprovalRefusalTest : public testing::TestWithParam<RefusalRow> {};

// A refusal must be free of side effects, so the ledger is copied after the row's setup and
// compared once the call has failed.
TEST_P(ApprovalRefusalTest, RefusesWithTheKindAndChangesNothing) {
    const auto& row = GetParam();
    PendingApprovals pending;
    ResolvedApprovalRing resolved;
    row.setup(pending, resolved);
    const auto pending_before = pending;
    // Plain auto makes a copy even if ids() returns a reference, so a later change to the ring
    // can't alter the value it is compared with.
    const auto resolved_before = resolved.ids();

    auto answer = prepare_approval_answer(pending, resolved, row.id, row.thread_id, row.turn_id, row.item_id,
                                          row.decision);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), row.expected) << display_text(answer.error());
    EXPECT_EQ(pending, pending_before);
    EXPECT_EQ(resolved.ids(), resolved_before);
}

// Files the approval under the number 7 and leaves the ring empty. With pending_text_7 it forms a
// pair: the number must not find the text "7", nor the text the number.
void pending_command_7(PendingApprovals& pending, ResolvedApprovalRing&) {
    pending.emplace(CodexRequestId(7), command_approval());
}

void pending_text_7(PendingApprovals& pending, ResolvedApprovalRing&) {
    pending.emplace(CodexRequestId(std::string("7")), command_approval());
}

void pending_permissions_without_profile(PendingApprovals& pending, ResolvedApprovalRing&) {
    pending.emplace(CodexRequestId(7), permissions_approval(std::nullopt));
}

// The profile is present, so a refusal in a row using this setup comes from the item or the
// decision, not from a missing profile.
void pending_permissions(PendingApprovals& pending, ResolvedApprovalRing&) {
    pending.emplace(CodexRequestId(7), permissions_approval(requested_profile()));
}

// The thread, turn and item match those in the row, which leaves the method as the only reason to
// refuse. approval_kind_for_method has no kind for this method, as a later test shows.
void pending_unknown_method(PendingApprovals& pending, ResolvedApprovalRing&) {
    pending.emplace(CodexRequestId(7),
                    PendingApproval{"item/tool/requestUserInput", "thread-1", "turn-1", "item-1", std::nullopt});
}

// A ledger that should never occur, an id both pending and resolved, shows that the ring is
// asked first.
void pending_and_resolved_7(PendingApprovals& pending, ResolvedApprovalRing& resolved) {
    pending.emplace(CodexRequestId(7), command_approval());
    resolved.remember_resolved_approval(CodexRequestId(7));
}

// One byte over the 256 a text id may have. It is defined ahead of the setup function and the rows
// that use it, because objects at namespace scope in one file are initialised in order.
const std::string long_id(257, 'r');

// A text id that fails its check is refused before the ring is looked at.
void long_id_resolved(PendingApprovals& pending, ResolvedApprovalRing& resolved) {
    pending.emplace(CodexRequestId(long_id), command_approval());
    resolved.remember_resolved_approval(CodexRequestId(long_id));
}

void nothing(PendingApprovals&, ResolvedApprovalRing&) {}

// Together the rows fix the order of the checks. The long id is in the ring yet gives
// RejectedInput, so the id's own check comes first; id 7 in both containers gives
// ApprovalResolved, so the ring comes before the pending map. Cancel on permissions is
// RejectedInput by itself, but with item-2 it becomes ApprovalBindingMismatch, so the binding
// comes before the decision. Binding values are compared exactly: "Item-1" and " item-1 " both
// fail against "item-1".
INSTANTIATE_TEST_SUITE_P(
    Rows, ApprovalRefusalTest,
    testing::Values(
        RefusalRow{"text_id_over_256_bytes", long_id_resolved, CodexRequestId(long_id), "thread-1", "turn-1", "item-1",
                   CodexApprovalDecision::Accept, CodexAppServerError::RejectedInput},
        RefusalRow{"text_id_with_control_character", pending_command_7, CodexRequestId(std::string("a\nb")), "thread-1",
                   "turn-1", "item-1", CodexApprovalDecision::Accept, CodexAppServerError::RejectedInput},
        RefusalRow{"blank_text_id", pending_command_7, CodexRequestId(std::string("  ")), "thread-1", "turn-1",
                   "item-1", CodexApprovalDecision::Accept, CodexAppServerError::RejectedInput},
        RefusalRow{"id_in_resolved_ring", pending_and_resolved_7, CodexRequestId(7), "thread-1", "turn-1", "item-1",
                   CodexApprovalDecision::Accept, CodexAppServerError::ApprovalResolved},
        RefusalRow{"nothing_pending", nothing, CodexRequestId(7), "thread-1", "turn-1", "item-1",
                   CodexApprovalDecision::Accept, CodexAppServerError::ApprovalNotPending},
        RefusalRow{"number_does_not_find_text_id", pending_text_7, CodexRequestId(7), "thread-1", "turn-1", "item-1",
                   CodexApprovalDecision::Accept, CodexAppServerError::ApprovalNotPending},
        RefusalRow{"text_does_not_find_number_id", pending_command_7, CodexRequestId(std::string("7")), "thread-1",
                   "turn-1", "item-1", CodexApprovalDecision::Accept, CodexAppServerError::ApprovalNotPending},
        RefusalRow{"other_thread", pending_command_7, CodexRequestId(7), "thread-2", "turn-1", "item-1",
                   CodexApprovalDecision::Accept, CodexAppServerError::ApprovalBindingMismatch},
        RefusalRow{"other_turn", pending_command_7, CodexRequestId(7), "thread-1", "turn-2", "item-1",
                   CodexApprovalDecision::Accept, CodexAppServerError::ApprovalBindingMismatch},
        RefusalRow{"item_differs_in_case", pending_command_7, CodexRequestId(7), "thread-1", "turn-1", "Item-1",
                   CodexApprovalDecision::Accept, CodexAppServerError::ApprovalBindingMismatch},
        RefusalRow{"item_with_surrounding_blanks", pending_command_7, CodexRequestId(7), "thread-1", "turn-1",
                   " item-1 ", CodexApprovalDecision::Accept, CodexAppServerError::ApprovalBindingMismatch},
        RefusalRow{"binding_checked_before_decision", pending_permissions, CodexRequestId(7), "thread-1", "turn-1",
                   "item-2", CodexApprovalDecision::Cancel, CodexAppServerError::ApprovalBindingMismatch},
        RefusalRow{"method_that_asks_for_no_approval", pending_unknown_method, CodexRequestId(7), "thread-1", "turn-1",
                   "item-1", CodexApprovalDecision::Accept, CodexAppServerError::ApprovalBindingMismatch},
        RefusalRow{"cancel_on_permissions", pending_permissions, CodexRequestId(7), "thread-1", "turn-1", "item-1",
                   CodexApprovalDecision::Cancel, CodexAppServerError::RejectedInput},
        RefusalRow{"accept_permissions_without_recorded_profile", pending_permissions_without_profile,
                   CodexRequestId(7), "thread-1", "turn-1", "item-1", CodexApprovalDecision::Accept,
                   CodexAppServerError::Protocol}),
    RowName{});

// ---- the session's three steps -----------------------------------------------------------------

TEST(ApprovalAnswerTest, SecondAnswerToTheSameIdIsRefusedAndWritesNothing) {
    // The second entry is there to show that answering one approval leaves the others pending.
    PendingApprovals pending{{CodexRequestId(12), command_approval()},
                             {CodexRequestId(std::string("other")), file_change_approval()}};
    ResolvedApprovalRing resolved;
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);

    // What a session does for each answer: check and build, write, then resolve.
    const auto answer_once = [&](CodexApprovalDecision decision) -> Result<void, CodexAppServerError> {
        auto answer = prepare_approval_answer(pending, resolved, CodexRequestId(12), "thread-1", "turn-1", "item-1",
                                              decision);
        // A refused answer returns before the write and the commit, so neither the pipe nor the
        // ledger changes.
        if (!answer) return fail(answer.error());
        auto written = send_message(pipe->write_end.get(), answer->message);
        // The commit runs before the write's result is looked at, so the id counts as resolved
        // even if the write failed, and the caller still gets that failure from the returned
        // value.
        commit_approval_answer(pending, resolved, *answer);
        return written;
    };

    ASSERT_TRUE(answer_once(CodexApprovalDecision::Decline));
    EXPECT_FALSE(pending.contains(CodexRequestId(12)));
    EXPECT_TRUE(resolved.contains(CodexRequestId(12)));
    // The other approval is still waiting, so the session stays in requires_input.
    EXPECT_EQ(pending.size(), 1U);

    // The second call uses another decision on purpose: had it reached the pipe, an "accept" line
    // would follow the "decline" line in the bytes read below.
    const auto again = answer_once(CodexApprovalDecision::Accept);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CodexAppServerError::ApprovalResolved);

    pipe->write_end.reset();
    // Exactly one line proves that the refused call wrote nothing, which the error code alone
    // would not.
    EXPECT_EQ(drain(pipe->read_end.get()), "{\"id\":12,\"result\":{\"decision\":\"decline\"}}\n");
    EXPECT_EQ(resolved.size(), 1U);
}

// A wrong binding does not use up the approval. The refused call leaves id 8 pending, so the same
// id with the right item is accepted afterwards, and only the commit takes it out of the pending
// map.
TEST(ApprovalAnswerTest, AnswerRefusedForItsBindingCanBeGivenAgain) {
    PendingApprovals pending{{CodexRequestId(8), command_approval()}};
    ResolvedApprovalRing resolved;

    const auto refused = prepare_approval_answer(pending, resolved, CodexRequestId(8), "thread-1", "turn-1", "ITEM-1",
                                                 CodexApprovalDecision::Accept);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CodexAppServerError::ApprovalBindingMismatch);

    auto answer = prepare_approval_answer(pending, resolved, CodexRequestId(8), "thread-1", "turn-1", "item-1",
                                          CodexApprovalDecision::Accept);
    ASSERT_TRUE(answer);
    commit_approval_answer(pending, resolved, *answer);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(resolved.ids(), std::deque<CodexRequestId>{CodexRequestId(8)});
}

// The ring is a bounded memory, so the error for an old id depends on how many were resolved after
// it. Once its entry is dropped, the id is in neither container and is reported as not pending.
TEST(ApprovalAnswerTest, AnIdPushedOutOfTheRingIsUnknownRatherThanResolved) {
    PendingApprovals pending;
    ResolvedApprovalRing resolved;
    // Resolves ids 0 to 256, one more than the ring holds, so exactly one entry, id 0, is pushed
    // out. The count is written out here, so a change to resolved_approval_capacity has to be
    // followed in this loop.
    for (std::int64_t id = 0; id < 257; ++id) {
        pending.emplace(CodexRequestId(id), command_approval());
        auto answer = prepare_approval_answer(pending, resolved, CodexRequestId(id), "thread-1", "turn-1", "item-1",
                                              CodexApprovalDecision::Accept);
        ASSERT_TRUE(answer) << id;
        commit_approval_answer(pending, resolved, *answer);
    }
    EXPECT_TRUE(pending.empty());
    // 257 ids were committed but 256 are held.
    EXPECT_EQ(resolved.size(), resolved_approval_capacity);

    const auto first = prepare_approval_answer(pending, resolved, CodexRequestId(0), "thread-1", "turn-1", "item-1",
                                               CodexApprovalDecision::Accept);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), CodexAppServerError::ApprovalNotPending);
    // Id 1 is now the oldest entry still held. Checking it beside id 0 shows that the ring dropped
    // one id and no more.
    const auto second = prepare_approval_answer(pending, resolved, CodexRequestId(1), "thread-1", "turn-1", "item-1",
                                                CodexApprovalDecision::Accept);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CodexAppServerError::ApprovalResolved);
}

// ---- the resolved ring -------------------------------------------------------------------------

TEST(ResolvedApprovalRingTest, KeepsTheNewest256OldestFirst) {
    ResolvedApprovalRing ring;
    for (std::int64_t id = 1; id <= 256; ++id) ring.remember_resolved_approval(CodexRequestId(id));
    ASSERT_EQ(ring.size(), 256U);
    EXPECT_EQ(ring.ids().front(), CodexRequestId(1));

    ring.remember_resolved_approval(CodexRequestId(257));
    EXPECT_EQ(ring.size(), 256U);
    EXPECT_FALSE(ring.contains(CodexRequestId(1)));
    EXPECT_EQ(ring.ids().front(), CodexRequestId(2));
    EXPECT_EQ(ring.ids().back(), CodexRequestId(257));

    // The number and the text are different ids.
    EXPECT_FALSE(ring.contains(CodexRequestId(std::string("257"))));
}

// The ring is ordered by first arrival. Adding "a", 2, "a", "2" leaves "a", 2, "2": the repeated
// "a" is ignored, while the text "2" is a new entry beside the number 2.
TEST(ResolvedApprovalRingTest, AnIdAlreadyHeldIsNotAddedAgainNorMoved) {
    ResolvedApprovalRing ring;
    ring.remember_resolved_approval(CodexRequestId(std::string("a")));
    ring.remember_resolved_approval(CodexRequestId(2));
    ring.remember_resolved_approval(CodexRequestId(std::string("a")));
    ring.remember_resolved_approval(CodexRequestId(std::string("2")));
    EXPECT_EQ(ring.ids(), (std::deque<CodexRequestId>{CodexRequestId(std::string("a")), CodexRequestId(2),
                                                      CodexRequestId(std::string("2"))}));

    // A full ring that is given an id it holds drops nothing.
    ResolvedApprovalRing full;
    for (std::int64_t id = 0; id < 256; ++id) full.remember_resolved_approval(CodexRequestId(id));
    // Id 0 is the oldest entry, the one an eviction would take. If the ring made room before
    // looking for a duplicate, its size would still be 256 but the front would be 1, so the front
    // is checked as well.
    full.remember_resolved_approval(CodexRequestId(0));
    EXPECT_EQ(full.size(), 256U);
    EXPECT_EQ(full.ids().front(), CodexRequestId(0));
}

// ---- reading and writing the enumerations ------------------------------------------------------

struct ReadRow {
    const char* name;
    std::string json_text;
    // Left empty for input that must be refused. This member decides which branch the test takes,
    // and the error text is compared only in the refusing one.
    std::optional<CodexApprovalDecision> decision;
    // The whole refusal text, when refused.
    std::string error;
};

class ReadApprovalDecisionTest : public testing::TestWithParam<ReadRow> {};

// The refusal text is compared whole, so a change in the reader's wording, its quoting or the
// order of the listed names fails here.
TEST_P(ReadApprovalDecisionTest, ReadsTheNameOrRefusesWithTheReadersText) {
    const auto& row = GetParam();
    const auto read = read_approval_decision(json::parse(row.json_text));
    if (row.decision) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, *row.decision);
    } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.error);
    }
}

// A decision is read from its bare name or from an object whose single key is that name with a
// null value. Names are case-sensitive, so "Accept" is unknown. The object's shape is refused by
// key count for {} and for two keys, by name for "approve", and by value for true. Other JSON
// types are refused by naming the type that was found.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadApprovalDecisionTest,
    testing::Values(
        ReadRow{"accept", R"("accept")", CodexApprovalDecision::Accept, ""},
        ReadRow{"decline", R"("decline")", CodexApprovalDecision::Decline, ""},
        ReadRow{"cancel", R"("cancel")", CodexApprovalDecision::Cancel, ""},
        ReadRow{"accept_object_with_null", R"({"accept":null})", CodexApprovalDecision::Accept, ""},
        ReadRow{"cancel_object_with_null", R"({"cancel":null})", CodexApprovalDecision::Cancel, ""},
        ReadRow{"capitalised", R"("Accept")", std::nullopt,
                "unknown variant `Accept`, expected one of `accept`, `decline`, `cancel`"},
        ReadRow{"unknown_object_member", R"({"approve":null})", std::nullopt,
                "unknown variant `approve`, expected one of `accept`, `decline`, `cancel`"},
        ReadRow{"member_not_null", R"({"accept":true})", std::nullopt, "invalid type: boolean `true`, expected unit"},
        ReadRow{"empty_object", R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        ReadRow{"two_members", R"({"accept":null,"decline":null})", std::nullopt,
                "invalid value: map, expected map with a single key"},
        ReadRow{"number", R"(1)", std::nullopt, "invalid type: integer `1`, expected enum CodexApprovalDecision"},
        ReadRow{"null", R"(null)", std::nullopt, "invalid type: null, expected enum CodexApprovalDecision"},
        ReadRow{"array", R"(["accept"])", std::nullopt, "invalid type: sequence, expected enum CodexApprovalDecision"}),
    RowName{});

// A kind has two spellings, the name used in JSON and the request method, and the loop checks each
// of them in both directions.
TEST(ApprovalKindTest, EachKindReadsWritesAndNamesItsMethod) {
    struct Case {
        CodexApprovalKind kind;
        const char* text;
        std::string_view method;
    };
    const Case cases[] = {
        {CodexApprovalKind::Command, "command", "item/commandExecution/requestApproval"},
        {CodexApprovalKind::FileChange, "file_change", "item/fileChange/requestApproval"},
        {CodexApprovalKind::Permissions, "permissions", "item/permissions/requestApproval"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json(c.kind).dump(), json(c.text).dump());
        // Both JSON types are checked because nlohmann treats them as separate types, and an
        // enumeration without a converter for the type in use is written as its number, with no
        // compile error.
        EXPECT_EQ(nlohmann::ordered_json(c.kind), nlohmann::ordered_json(c.text));
        EXPECT_EQ(approval_kind_method(c.kind), c.method);
        EXPECT_EQ(approval_kind_for_method(c.method), c.kind);
        const auto from_text = read_approval_kind(json(c.text));
        ASSERT_TRUE(from_text);
        EXPECT_EQ(*from_text, c.kind);
        // The object form with a null value is read for kinds just as it is for decisions.
        const auto from_object = read_approval_kind(json::object({{c.text, nullptr}}));
        ASSERT_TRUE(from_object);
        EXPECT_EQ(*from_object, c.kind);
    }
    // An unknown method gives an empty optional, not an error. The next check is a known method in
    // lower case, which shows that the match is case-sensitive.
    EXPECT_EQ(approval_kind_for_method("item/tool/requestUserInput"), std::nullopt);
    EXPECT_EQ(approval_kind_for_method("item/commandexecution/requestapproval"), std::nullopt);
    // The method path contains "fileChange", but the JSON name is "file_change", and the reader
    // does not take one for the other.
    const auto refused = read_approval_kind(json("fileChange"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown variant `fileChange`, expected one of `command`, `file_change`, `permissions`");
}

// No reason and a bad reason are different results: absent, null and blank text all succeed with
// an empty optional, while a value that isn't text fails with Protocol.
TEST(ApprovalReasonTest, ReadsABoundedReasonOrNone) {
    struct Case {
        const char* name;
        std::string params;
        std::optional<std::string> reason;
        bool refused;
    };
    // 200 characters is over the bound of 160. The result is 159 of them plus the ellipsis, so the
    // mark is counted within the bound and 160 characters come back.
    const std::string long_reason(200, 'w');
    // The raw strings pass \n and \t to the JSON parser as escapes, so the reader gets real line
    // breaks and tabs. Each run of such blanks becomes one space and the ends are trimmed, which
    // turns the "collapsed" row into "run the tests".
    const Case cases[] = {
        {"absent", R"({})", std::nullopt, false},
        {"null", R"({"reason":null})", std::nullopt, false},
        {"blank", R"({"reason":"  \n\t "})", std::nullopt, false},
        {"collapsed", R"({"reason":"  run\n  the   tests "})", "run the tests", false},
        {"cut_to_160", "{\"reason\":\"" + long_reason + "\"}", std::string(159, 'w') + "\u2026", false},
        {"number", R"({"reason":3})", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_approval_reason(json::parse(c.params));
        if (c.refused) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), CodexAppServerError::Protocol);
        } else {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, c.reason);
        }
    }
}

// Members not passed stay at their defaults. The tests compare the whole detail, so a row also
// shows which members must stay unset.
CodexApprovalDetail detail_of(std::optional<std::string> command, std::optional<std::string> cwd = std::nullopt,
                              std::optional<std::string> permissions = std::nullopt) {
    CodexApprovalDetail detail;
    detail.command = std::move(command);
    detail.cwd = std::move(cwd);
    detail.permissions = std::move(permissions);
    return detail;
}

// The kind decides which params are read. A file change ignores "command" and "grantRoot" and
// gives an empty detail, and a permissions request carries its profile as compact JSON text. Null
// or blank values count as not given, but a value of the wrong type is refused.
TEST(ApprovalDetailTest, ReadsWhatTheRequestAsksToAllow) {
    struct Case {
        const char* name;
        CodexApprovalKind kind;
        std::string params;
        CodexApprovalDetail detail;
        // Defaults to false so that only the refused rows have to set it; their detail is never
        // compared.
        bool refused = false;
    };
    // The command's bound is 8192 characters, ellipsis included: 9000 go in, and 8191 plus the
    // mark come out. Unlike a reason, a command keeps its inner line breaks and loses only the
    // blanks at its ends, as the script row shows.
    const std::string long_command(9000, 'c');
    const Case cases[] = {
        {"command_and_folder", CodexApprovalKind::Command,
         R"({"command":"/bin/bash -lc 'touch approved-proof.txt'","cwd":"/work/project","reason":"x"})",
         detail_of("/bin/bash -lc 'touch approved-proof.txt'", "/work/project")},
        {"a_script_keeps_its_lines", CodexApprovalKind::Command, R"({"command":"cat <<EOF\none\nEOF\n"})",
         detail_of("cat <<EOF\none\nEOF")},
        {"a_long_command_ends_in_an_ellipsis", CodexApprovalKind::Command, "{\"command\":\"" + long_command + "\"}",
         detail_of(std::string(8191, 'c') + "\u2026")},
        {"nothing_said", CodexApprovalKind::Command, R"({"command":null,"cwd":"  "})", {}},
        {"command_not_text", CodexApprovalKind::Command, R"({"command":["ls"]})", {}, true},
        {"folder_not_text", CodexApprovalKind::Command, R"({"cwd":5})", {}, true},
        {"permissions_as_text", CodexApprovalKind::Permissions,
         R"({"cwd":"/work","permissions":{"network":{"enabled":true}}})",
         detail_of(std::nullopt, "/work", R"({"network":{"enabled":true}})")},
        {"a_file_change_names_no_files_itself",
         CodexApprovalKind::FileChange,
         R"({"command":"ignored","grantRoot":"/work"})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_approval_detail(c.kind, json::parse(c.params));
        if (c.refused) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), CodexAppServerError::Protocol);
        } else {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, c.detail);
        }
    }
}

// Covers a list over the bound, a list exactly at it, another item type, and entries without a
// usable path.
TEST(ApprovalDetailTest, AFileChangeItemNamesItsFilesUpToTheBound) {
    json changes = json::array();
    // 70 changes exceed the bound of 64 paths, so the result is cut.
    for (int index = 0; index < 70; ++index) {
        changes.push_back({{"path", "/work/file-" + std::to_string(index)}, {"kind", {{"type", "add"}}}});
    }
    const auto many = file_change_paths(json{{"type", "fileChange"}, {"id", "i"}, {"changes", changes}});
    ASSERT_EQ(many.size(), approval_paths);
    EXPECT_EQ(many.front(), "/work/file-0");
    // With a bound of 64 this is index 62, the last real path. The ellipsis takes the 64th place,
    // so 63 files are named and the size stays within the bound.
    EXPECT_EQ(many[approval_paths - 2], "/work/file-62");
    EXPECT_EQ(many.back(), "…");

    // Cut down to exactly 64 changes, all of them are named and no ellipsis appears, so the mark
    // always means that something was left out.
    changes.erase(changes.begin() + approval_paths, changes.end());
    const auto exact = file_change_paths(json{{"type", "fileChange"}, {"changes", changes}});
    ASSERT_EQ(exact.size(), approval_paths);
    EXPECT_EQ(exact.back(), "/work/file-63");

    // The same changes under another item type give no paths, so the type is checked and not just
    // the presence of "changes".
    EXPECT_TRUE(file_change_paths(json{{"type", "commandExecution"}, {"changes", changes}}).empty());
    // Entries that aren't objects, such as 5, or whose path isn't text, such as 3, are skipped one
    // by one, and the valid path after them is still returned.
    EXPECT_EQ(file_change_paths(json{{"type", "fileChange"}, {"changes", {5, {{"path", 3}}, {{"path", "/a"}}}}}),
              (std::vector<std::string>{"/a"}));
}

}  // namespace
}  // namespace wrenfold::codex_protocol
