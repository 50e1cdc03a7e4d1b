/*
 * Builds Codex homes for testing, with thread rows and spawn edges in a database and rollout files
 * for some threads, then checks the JSON that the projects listing and a root's task list give for
 * them. A typical test fills a CodexHomeFixture, opens a CodexDesktopActivityState on it and reads
 * the answer back through projects_reply or tasks_reply; a few pass hand-built DTOs straight to
 * the JSON writers. The state keeps a tail cache and an image registry between calls, so the order
 * of calls matters in the tests of those two: a listing decides what stays cached and which images
 * can be loaded, and a fault while either is held makes later calls fail.
 */
#include "codex_desktop_activity/listings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_desktop_activity/activity_fixtures.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "support/codex_home.h"
#include "support/image_files.h"
#include "support/rollout_records.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using fixtures::ids;
using fixtures::started_at;
using fixtures::state_of;

using ordered = nlohmann::ordered_json;
using tests::codex_thread_id;
using tests::CodexHomeFixture;
using tests::CodexStateSchema;
using tests::CodexThreadFixture;
using tests::numbered_child;
using tests::numbered_project_entry;
using tests::numbered_thread;
using tests::PrintTo;
namespace rollout = tests::rollout;

// The listing as the page receives it, read back keeping the keys' order.
[[nodiscard]] ordered projects_reply(const CodexDesktopActivityState& state) {
    // An error becomes an exception carrying its debug text, so a test that expects a listing
    // fails with the reason instead of reading a result that holds no value.
    auto projects = state.projects();
    if (!projects) throw std::runtime_error(std::string(debug_text(projects.error())));
    return ordered::parse(projects_json(*projects));
}

// Takes the root's thread id and, like projects_reply, throws on an error. Tests that expect an
// error call project_tasks directly.
[[nodiscard]] ordered tasks_reply(const CodexDesktopActivityState& state, std::string_view root) {
    auto tasks = state.project_tasks(root);
    if (!tasks) throw std::runtime_error(std::string(debug_text(tasks.error())));
    return ordered::parse(project_tasks_json(*tasks));
}

// Keeps the listing's order, so comparing the result checks the sorting as well as which threads
// are present. An entry without a threadId throws.
[[nodiscard]] std::vector<std::string> thread_ids_of(const ordered& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.at("threadId").get<std::string>());
    return ids;
}

// ---- Task states ------------------------------------------------------------------------------

struct TaskStateRow {
    const char* name;
    // The rollout's bytes; absent: no rollout file at all.
    std::optional<std::string> rollout;
    // The entry's members from "state" to "activeTurnStartedAt", in order.
    ordered lifecycle;
    // The root's conversation in its task list, and whether it is marked truncated.
    ordered conversation = ordered::array();
    // Set for the unreadable rollout alone; an empty but readable one has an empty conversation
    // that is complete.
    bool truncated = false;
};

// The role comes before the text because the expected entries are compared as dumped text, where
// the order of keys counts.
[[nodiscard]] ordered said(std::string_view role, std::string_view text) { return {{"role", role}, {"text", text}}; }

class ProjectTaskStates : public testing::TestWithParam<TaskStateRow> {};

// Runs one rollout through both listings. The lifecycle keys must come out the same in the project
// entry and in the root's own task entry, while the conversation belongs to the task entry alone.
TEST_P(ProjectTaskStates, AreWrittenWithTheKeysTheirStateAllows) {
    const TaskStateRow& row = GetParam();
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    // The time is given in seconds and both listings answer in milliseconds, so 1'700'000'123 is
    // expected back as 1'700'000'123'000.
    auto root = numbered_thread(1, 1'700'000'123);
    root.model = "gpt-5.2-codex";
    root.reasoning_effort = "high";
    home.add_thread(root);
    // Tests for presence, not for content: the row with an empty string still goes through
    // append_rollout and expects idle, while the row without a value leaves the thread with no
    // rollout and expects error.
    if (row.rollout) home.append_rollout(root.id, *row.rollout);

    const auto state = state_of(home);
    ordered expected = numbered_project_entry(1, 1'700'000'123'000, row.lifecycle);
    // Assigning to a key that an ordered_json object already holds keeps its position; a new key
    // would go to the end and change the dump.
    expected["model"] = "gpt-5.2-codex";
    expected["reasoningEffort"] = "high";
    // Comparing the dumps checks the order of the keys too, and a failure prints both texts whole.
    EXPECT_EQ(projects_reply(state).dump(), ordered::array({expected}).dump());

    // The root's own entry in its task list carries the same state.
    const ordered tasks = tasks_reply(state, root.id);
    // Stops the test here if the list is empty, since front() below needs an element.
    ASSERT_EQ(tasks.size(), 1u);
    // The expected entry is built in the order in which it is written: identity, lifecycle,
    // conversation, time, follow-up. Moving one of these steps changes the dump and fails each
    // row. A root names itself as its parent.
    ordered expected_task = {{"threadId", root.id},
                             {"model", "gpt-5.2-codex"},
                             {"reasoningEffort", "high"},
                             {"parentThreadId", root.id},
                             {"label", "t1"}};
    // Splices in just the keys that the row lists, so a key its state does not allow, such as
    // liveOutput on a complete task, shows up as a difference.
    for (const auto& [key, value] : row.lifecycle.items()) expected_task[key] = value;
    expected_task["conversation"] = row.conversation;
    expected_task["conversationTruncated"] = row.truncated;
    expected_task["updatedAtUnixMs"] = 1'700'000'123'000;
    // A root can be followed up whatever its state, error included.
    expected_task["canFollowUp"] = true;
    EXPECT_EQ(tasks.front().dump(), expected_task.dump());
}

// Placed last in its rollout, it turns the running turn into requires_input while turn-4 stays the
// active turn.
const std::string approval_request = rollout::event("exec_approval_request", {{"call_id", "call-1"}});

// The rows pin down how records become a state. Assistant messages of the running turn are joined
// by a blank line into liveOutput, which is absent once input is required. The text of
// task_complete goes to completionMessage and not into the conversation. An abort for
// "interrupted" gives idle, one for "replaced" gives error. Two questions become one numbered
// prompt joined by " · ". Conversations of one message use ordered::array because a braced list
// holding a single JSON value may be taken as a copy of that value instead of an array around it.
INSTANTIATE_TEST_SUITE_P(
    States, ProjectTaskStates,
    testing::Values(
        TaskStateRow{
            "running",
            rollout::rollout_text({rollout::user_message("Fix the build"), rollout::task_started("turn-7"),
                                   rollout::assistant_message("Looking"), rollout::assistant_message("Found it")}),
            {{"state", "running"},
             {"askPrompt", nullptr},
             {"latestUserRequest", "Fix the build"},
             {"liveOutput", "Looking\n\nFound it"},
             {"activeTurnId", "turn-7"},
             {"activeTurnStartedAt", started_at}},
            {said("user", "Fix the build"), said("assistant", "Looking"), said("assistant", "Found it")}},
        // The completion of an earlier turn is not shown while the next one runs.
        TaskStateRow{"running_after_a_completed_turn",
                     rollout::rollout_text({rollout::user_message("First"), rollout::task_started("turn-1"),
                                            rollout::task_complete("Done before"), rollout::user_message("Again"),
                                            rollout::task_started("turn-2")}),
                     {{"state", "running"},
                      {"askPrompt", nullptr},
                      {"latestUserRequest", "Again"},
                      {"activeTurnId", "turn-2"},
                      {"activeTurnStartedAt", started_at}},
                     {said("user", "First"), said("user", "Again")}},
        TaskStateRow{
            "complete",
            rollout::rollout_text({rollout::user_message("Ship it"), rollout::task_started("turn-3"),
                                   rollout::assistant_message("Shipping"), rollout::task_complete("Shipped.")}),
            {{"state", "complete"},
             {"askPrompt", nullptr},
             {"latestUserRequest", "Ship it"},
             {"completionMessage", "Shipped."}},
            {said("user", "Ship it"), said("assistant", "Shipping")}},
        TaskStateRow{"waiting_for_an_approval",
                     rollout::rollout_text({rollout::user_message("Run the tests"), rollout::task_started("turn-4"),
                                            rollout::assistant_message("Running"), approval_request}),
                     {{"state", "requires_input"},
                      {"askPrompt", "Approval required in Codex"},
                      {"latestUserRequest", "Run the tests"},
                      {"activeTurnId", "turn-4"},
                      {"activeTurnStartedAt", started_at}},
                     {said("user", "Run the tests"), said("assistant", "Running")}},
        TaskStateRow{
            "asking",
            rollout::rollout_text({rollout::user_message("Pick one"), rollout::task_started("turn-5"),
                                   rollout::request_user_input_call(
                                       R"({"questions":[{"question":"Which branch?"},{"question":"Squash?"}]})")}),
            {{"state", "requires_input"},
             {"askPrompt", "1. Which branch? · 2. Squash?"},
             {"latestUserRequest", "Pick one"},
             {"activeTurnId", "turn-5"},
             {"activeTurnStartedAt", started_at}},
            ordered::array({said("user", "Pick one")})},
        TaskStateRow{"idle_when_empty", std::string(), {{"state", "idle"}, {"askPrompt", nullptr}}},
        TaskStateRow{
            "idle_after_an_interrupt",
            rollout::rollout_text({rollout::user_message("Stop soon"), rollout::task_started("turn-6"),
                                   rollout::assistant_message("Partial"), rollout::turn_aborted("interrupted")}),
            {{"state", "idle"}, {"askPrompt", nullptr}, {"latestUserRequest", "Stop soon"}},
            {said("user", "Stop soon"), said("assistant", "Partial")}},
        TaskStateRow{"error_after_an_abort",
                     rollout::rollout_text({rollout::user_message("Try"), rollout::task_started("turn-8"),
                                            rollout::turn_aborted("replaced")}),
                     {{"state", "error"}, {"askPrompt", nullptr}, {"latestUserRequest", "Try"}},
                     ordered::array({said("user", "Try")})},
        // An unreadable rollout has an empty conversation, marked truncated so that the page never
        // takes it for the whole one.
        TaskStateRow{"error_when_unreadable",
                     std::nullopt,
                     {{"state", "error"}, {"askPrompt", nullptr}},
                     ordered::array(),
                     true}),
    tests::RowName{});

// Goes from lifecycle_dto to projects_json without a home, which allows a mix of fields that no
// rollout above produces. A plain TEST can share this suite name because the rows above are
// registered under States/ProjectTaskStates.
TEST(ProjectTaskStates, DropWhatTheStateDoesNotAllow) {
    // Every text set, whatever the state: the entry keeps only what its state allows.
    LifecycleSnapshot full;
    full.active_turn_id = "turn-1";
    full.active_turn_started_at = std::string(started_at);
    full.ask_prompt = "Which branch?";
    full.latest_user_request = "Do it";
    full.completion_message = "Done";
    // No state has a key for this text; what a running task shows comes from live_output.
    full.latest_assistant_message = "Never shown";
    full.live_output = "Working";
    struct Row {
        CodexDesktopTaskState state;
        // The expected lifecycle keys, separated by spaces, in the order in which they are
        // written.
        std::string keys;
    };
    const Row rows[] = {
        {CodexDesktopTaskState::Idle, "state askPrompt latestUserRequest"},
        {CodexDesktopTaskState::Running,
         "state askPrompt latestUserRequest liveOutput activeTurnId activeTurnStartedAt"},
        {CodexDesktopTaskState::RequiresInput, "state askPrompt latestUserRequest activeTurnId activeTurnStartedAt"},
        {CodexDesktopTaskState::Complete, "state askPrompt latestUserRequest completionMessage"},
        {CodexDesktopTaskState::Error, "state askPrompt latestUserRequest"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(task_state_text(row.state)));
        // Each row starts from a fresh copy of the full snapshot and changes nothing but the
        // state, so the state alone explains which keys are left.
        LifecycleSnapshot snapshot = full;
        snapshot.state = row.state;
        CodexDesktopProjectDto project;
        project.lifecycle = lifecycle_dto(snapshot);
        // Copies the element out, because the parsed array is a temporary that is gone after this
        // statement; a plain reference to the element would dangle.
        const ordered entry = ordered::parse(projects_json({project}))[0];
        std::string keys;
        for (const auto& [key, value] : entry.items()) {
            // Leaves out the project keys that do not come from the lifecycle. A new key of that
            // kind has to be added here, or each row fails with it in its list.
            if (key == "threadId" || key == "model" || key == "reasoningEffort" || key == "projectLabel" ||
                key == "childAgentCount" || key == "updatedAtUnixMs") {
                continue;
            }
            keys += (keys.empty() ? "" : " ") + key;
        }
        EXPECT_EQ(keys, row.keys);
        EXPECT_EQ(entry["state"], task_state_text(row.state));
        // The prompt is written in each state when it is set, even for a complete task; other
        // tests show it as null when it is not.
        EXPECT_EQ(entry["askPrompt"], "Which branch?");
    }
}

// ---- Projects -----------------------------------------------------------------------------------

TEST(Projects, ListTheThirtyTwoNewestRootsWithTheirChildCounts) {
    // There is one root more than the listing holds. Root 1, the oldest at 1'001, is the one that
    // has to fall out.
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    // Roots 1 to 33, newer as the number grows; 32 and 33 tie, so 33 (the larger id) comes first.
    for (std::uint64_t n = 1; n <= 33; ++n)
        home.add_thread(numbered_thread(n, n >= 32 ? 2'000 : 1'000 + std::int64_t(n)));
    // Root 31: two live children, one archived child whose own child is left out as well.
    home.add_thread(numbered_child(40, 500));
    home.add_thread(numbered_child(41, 500));
    // The archived child and its own child are the newest threads here. A project takes the latest
    // time among the threads it counts, so including either would change root 31's time to
    // 9'000'000 as well as its count.
    auto archived = numbered_child(42, 9'000);
    archived.archived = true;
    home.add_thread(archived);
    // Not archived itself: it is left out because the only way to it leads through thread 42.
    home.add_thread(numbered_child(43, 9'000));
    for (auto [parent, sub] : {std::pair{31, 40}, {31, 41}, {31, 42}, {42, 43}}) {
        home.add_spawn_edge(codex_thread_id(parent), codex_thread_id(sub));
    }

    const ordered reply = projects_reply(state_of(home));
    std::vector<std::string> expected_ids;
    // Counts down to 2, matching newest first, with the tie at 2'000 settled by the larger id.
    for (std::uint64_t n = 33; n >= 2; --n) expected_ids.push_back(codex_thread_id(n));
    EXPECT_EQ(thread_ids_of(reply), expected_ids);
    const ordered unreadable = {{"state", "error"}, {"askPrompt", nullptr}};  // no rollout files
    EXPECT_EQ(reply[0].dump(), numbered_project_entry(33, 2'000'000, unreadable).dump());
    // Position i holds root 33 - i, so position 2 is root 31. Its own time, 1'000 + 31 seconds,
    // gives 1'031'000 ms, as its two counted children are older at 500.
    EXPECT_EQ(reply[2].dump(), numbered_project_entry(31, 1'031'000, unreadable, 2).dump());
    EXPECT_EQ(reply[31].dump(), numbered_project_entry(2, 1'002'000, unreadable).dump());
}

// Checks that the project count and the task list stop at the same depth, so that a project never
// announces a thread its list leaves out.
TEST(Projects, CountEachThreadOfAChainEightEdgesDeep) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    // A chain 0 → 1 → … → 9: thread 9 is one edge too deep to count.
    home.add_thread(numbered_thread(0, 100));
    for (std::uint64_t n = 1; n <= 9; ++n) {
        home.add_thread(numbered_child(n, 100 + std::int64_t(n)));
        home.add_spawn_edge(codex_thread_id(n - 1), codex_thread_id(n));
    }
    const auto state = state_of(home);
    const ordered projects = projects_reply(state);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["childAgentCount"], 8);
    // The time is that of thread 8, at 100 + 8 seconds. Thread 9 is newer at 109, but being past
    // the depth limit it does not count here either.
    EXPECT_EQ(projects[0]["updatedAtUnixMs"], 108'000);

    const ordered tasks = tasks_reply(state, codex_thread_id(0));
    // The root stays first although it is the oldest; the threads after it are sorted newest
    // first.
    EXPECT_EQ(thread_ids_of(tasks), ids({0, 8, 7, 6, 5, 4, 3, 2, 1}));
    for (std::size_t i = 1; i < tasks.size(); ++i) {
        SCOPED_TRACE(i);
        // Turns a position back into a thread number: position 1 is thread 8 and position 8 is
        // thread 1. The parent expected below is the direct one, not the root.
        const std::uint64_t n = 9 - i;
        EXPECT_EQ(tasks[i]["parentThreadId"], codex_thread_id(n - 1));
        EXPECT_EQ(tasks[i]["label"], "Task " + std::to_string(n));
        EXPECT_EQ(tasks[i]["canFollowUp"], false);
    }
}

// The cache follows the latest listing: a task list keeps the tails of the root and its subagents,
// and a projects listing then drops those of the subagents.
TEST(Projects, KeepOnlyTheListedRootsInTheTailCache) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    home.add_thread(numbered_thread(1, 10));
    home.add_thread(numbered_child(2, 20));
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(2));
    for (const std::uint64_t n : {1, 2}) {
        home.append_rollout(codex_thread_id(n),
                            rollout::rollout_text({rollout::task_started("turn-" + std::to_string(n))}));
    }
    const auto state = state_of(home);
    // Holds the cache only inside the lambda, so the listings between two calls can take it again.
    // The check is an EXPECT because a gtest ASSERT returns without a value, which a function
    // returning a set does not allow.
    const auto cached = [&] {
        std::set<std::string> out;
        auto cache = state.lock_tail_cache();
        EXPECT_TRUE(cache);
        for (const auto& [id, entry] : (*cache)->entries) out.insert(id);
        return out;
    };

    // The task list has to come first: it is what puts the subagent's tail into the cache, for the
    // projects listing to remove.
    ASSERT_EQ(tasks_reply(state, codex_thread_id(1)).size(), 2u);
    EXPECT_EQ(cached(), (std::set<std::string>{codex_thread_id(1), codex_thread_id(2)}));
    ASSERT_EQ(projects_reply(state).size(), 1u);
    EXPECT_EQ(cached(), std::set<std::string>{codex_thread_id(1)});

    // The subagent's tail is read again from the end of its file, now grown.
    home.append_rollout(codex_thread_id(2), rollout::rollout_text({rollout::task_complete("Sub done")}));
    const ordered tasks = tasks_reply(state, codex_thread_id(1));
    EXPECT_EQ(tasks[1]["state"], "complete");
    EXPECT_EQ(tasks[1]["completionMessage"], "Sub done");

    // With no root left, nothing stays cached.
    home.execute("UPDATE threads SET archived = 1");
    // Having no roots is an ordinary empty listing, not an error, and it still clears the cache.
    EXPECT_EQ(projects_reply(state), ordered::array());
    EXPECT_EQ(cached(), std::set<std::string>{});
}

// The page reads every time as an exact number: a time past 2^53 - 1 ms is shown as that, so the
// page does not refuse the whole listing for one row.
TEST(Projects, ShowATimeBeyondWhatThePageReadsAsTheLatestItReads) {
    CodexHomeFixture home(CodexStateSchema::Minimum);
    auto root = numbered_thread(1);
    // With no millisecond time the one in seconds is used. Its largest value times 1'000 does not
    // fit in 64 bits, so the limit has to hold without that product wrapping around.
    root.updated_at_ms = std::nullopt;
    root.updated_at = std::numeric_limits<std::int64_t>::max();
    home.add_thread(root);
    auto other = numbered_thread(2);
    // 2^60 fits in 64 bits as milliseconds but lies above 2^53 - 1, so this row reaches the limit
    // without any conversion from seconds.
    other.updated_at_ms = std::int64_t{1} << 60;
    home.add_thread(other);
    home.add_thread(numbered_thread(3, 100));
    const auto state = state_of(home);
    const ordered projects = projects_reply(state);
    // Root 1 comes before root 2 although both show the same time. A tie would put the larger id
    // first, so the sorting must use the times before they are limited.
    ASSERT_EQ(thread_ids_of(projects), ids({1, 2, 3}));
    EXPECT_EQ(projects[0]["updatedAtUnixMs"], 9'007'199'254'740'991);
    EXPECT_EQ(projects[1]["updatedAtUnixMs"], 9'007'199'254'740'991);
    EXPECT_EQ(projects[2]["updatedAtUnixMs"], 100'000);
    // The task list applies the same limit as the projects listing.
    EXPECT_EQ(tasks_reply(state, root.id)[0]["updatedAtUnixMs"], 9'007'199'254'740'991);
}

// The lower end of the same range: a time before the epoch is raised to 0, for the project, for
// the root's own entry and for a subagent.
TEST(Projects, ShowANegativeUpdateTimeAsZero) {
    CodexHomeFixture home(CodexStateSchema::Minimum);
    auto root = numbered_thread(1);
    root.updated_at_ms = -5;
    home.add_thread(root);
    auto sub = numbered_child(2);
    sub.updated_at_ms = -7'000;
    home.add_thread(sub);
    home.add_spawn_edge(root.id, sub.id);
    const auto state = state_of(home);
    const ordered projects = projects_reply(state);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["updatedAtUnixMs"], 0);
    const ordered tasks = tasks_reply(state, root.id);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["updatedAtUnixMs"], 0);
    EXPECT_EQ(tasks[1]["updatedAtUnixMs"], 0);
}

// ---- Task lists ---------------------------------------------------------------------------------

TEST(ProjectTasks, StartWithTheRootAndOnlyItCarriesAConversation) {
    // Puts three generations into one list. Thread 2 is the only one with a rollout, so the root
    // and thread 3 are in error, and thread 2 shows that a subagent's messages are not written as
    // a conversation.
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    auto root = numbered_thread(1, 10);
    // The label of a root is the last part of its directory, here "wrenfold"; the slash at the end
    // must not leave it empty.
    root.cwd = "/home/user/wrenfold/";
    home.add_thread(root);
    auto sub = numbered_child(2, 30);
    // Covers two steps in making a label: the tab and the double space each become one space, and
    // the key with its value is replaced as a whole by "[redacted]".
    sub.title = "Review\tthe  api_key=sk-abcdefghijklmnopqrstuvwxyz123456 change";
    sub.model = "gpt-5.2";
    home.add_thread(sub);
    home.add_thread(numbered_child(3, 20));
    home.add_spawn_edge(root.id, sub.id);
    // Thread 3 hangs below the subagent, so its entry must name thread 2 as its parent even though
    // the list belongs to root 1.
    home.add_spawn_edge(sub.id, codex_thread_id(3));
    home.append_rollout(sub.id,
                        rollout::rollout_text({rollout::user_message("Review it"), rollout::task_started("turn-s"),
                                               rollout::assistant_message("Reading")}));

    const ordered tasks = tasks_reply(state_of(home), root.id);
    // Subagent entries lack both conversation keys entirely, whereas a missing model or effort is
    // written as null. The root leads at 10 seconds, ahead of the subagents at 30 and 20.
    const ordered expected = ordered::array({
        {{"threadId", root.id},
         {"model", nullptr},
         {"reasoningEffort", nullptr},
         {"parentThreadId", root.id},
         {"label", "wrenfold"},
         {"state", "error"},
         {"askPrompt", nullptr},
         {"conversation", ordered::array()},
         {"conversationTruncated", true},
         {"updatedAtUnixMs", 10'000},
         {"canFollowUp", true}},
        {{"threadId", sub.id},
         {"model", "gpt-5.2"},
         {"reasoningEffort", nullptr},
         {"parentThreadId", root.id},
         {"label", "Review the [redacted] change"},
         {"state", "running"},
         {"askPrompt", nullptr},
         {"latestUserRequest", "Review it"},
         {"liveOutput", "Reading"},
         {"activeTurnId", "turn-s"},
         {"activeTurnStartedAt", started_at},
         {"updatedAtUnixMs", 30'000},
         {"canFollowUp", false}},
        {{"threadId", codex_thread_id(3)},
         {"model", nullptr},
         {"reasoningEffort", nullptr},
         {"parentThreadId", sub.id},
         {"label", "Task 3"},
         {"state", "error"},
         {"askPrompt", nullptr},
         {"updatedAtUnixMs", 20'000},
         {"canFollowUp", false}},
    });
    EXPECT_EQ(tasks.dump(), expected.dump());
}

TEST(ProjectTasks, ListEachThreadOnceWhenEdgesFormADiamondAndTheProjectCountsEachOnce) {
    // Only a database without a key on the edges can give a thread two parents.
    CodexHomeFixture home(CodexStateSchema::Minimum);
    // 1 ─┬─ 2 ─┬─ 4 ── 5
    //    └─ 3 ─┘
    home.add_thread(numbered_thread(1, 10));
    // Times grow with the number, 20 to 50 seconds, so the expected order below is simply 5, 4, 3,
    // 2 after the root.
    for (const std::uint64_t n : {2, 3, 4, 5}) home.add_thread(numbered_child(n, 10 * std::int64_t(n)));
    // Thread 4 can be reached through 2 and through 3, and thread 5 through both of those ways.
    // Counting ways instead of threads would give 6, not 4.
    for (auto [parent, sub] : {std::pair{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}}) {
        home.add_spawn_edge(codex_thread_id(parent), codex_thread_id(sub));
    }
    const auto state = state_of(home);
    const ordered tasks = tasks_reply(state, codex_thread_id(1));
    EXPECT_EQ(thread_ids_of(tasks), ids({1, 5, 4, 3, 2}));
    const ordered projects = projects_reply(state);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["childAgentCount"], 4);  // 2, 3, 4 and 5
}

// An image can be loaded once a task list has shown it, and for that root alone. The steps depend
// on each other: the first listing supplies the id, and the second, after the rollout is
// rewritten, withdraws it.
TEST(ProjectTasks, MakeTheRootsConversationImagesLoadable) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    const auto root = numbered_thread(1);
    home.add_thread(root);
    const std::string png = tests::image_bytes("image/png", 128);
    const std::filesystem::path picture = home.home() / "shot.png";
    tests::write_file(picture, png);
    home.append_rollout(
        root.id, rollout::rollout_text({rollout::message(
                     "user", rollout::attached_image_parts(picture.string(), tests::data_url("image/png", png)))}));
    const auto state = state_of(home);
    const std::string image_id(64, '0');
    EXPECT_EQ(state.load_conversation_image(root.id, image_id).error(), CodexDesktopActivityError::ImageUnavailable);

    const ordered tasks = tasks_reply(state, root.id);
    // Refers into the first reply, which lives to the end of the test, so the id can still be used
    // after the second listing has been read.
    const ordered& image = tasks[0]["conversation"][0]["images"][0];
    EXPECT_EQ(image["name"], "shot.png");
    EXPECT_EQ(image["mimeType"], "image/png");
    // The loaded value is compared with the PNG itself, so the bytes have to come back unchanged.
    EXPECT_EQ(state.load_conversation_image(root.id, image["id"].get<std::string>()), png);
    // Another root's list does not make it loadable for that root.
    EXPECT_EQ(state.load_conversation_image(codex_thread_id(2), image["id"].get<std::string>()).error(),
              CodexDesktopActivityError::ImageUnavailable);

    // Once the conversation no longer shows the image, its list no longer serves it.
    tests::write_file(home.rollout_path(root.id), rollout::rollout_text({rollout::user_message("Only text now")}));
    // Reading the list again is what withdraws the image, so this line has to run before the load
    // below is expected to fail.
    EXPECT_FALSE(tasks_reply(state, root.id)[0]["conversation"][0].contains("images"));
    EXPECT_EQ(state.load_conversation_image(root.id, image["id"].get<std::string>()).error(),
              CodexDesktopActivityError::ImageUnavailable);
}

// ---- Failures -----------------------------------------------------------------------------------

TEST(Listings, AnswerTheirErrorsWithTheDisplayTexts) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    home.add_thread(numbered_thread(1));
    home.add_thread(numbered_child(2));
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(2));
    const auto state = state_of(home);
    // A directory that exists but holds no database; opening a state on it works, and the error
    // appears when a listing is asked for.
    const tests::TempDir empty;
    const auto without_database = CodexDesktopActivityState::from_codex_home(empty.path());
    // Starts as a home with a valid database, which is then overwritten. The stream writing the
    // text is a temporary, destroyed at the end of its statement, so the file is closed before the
    // state below is opened on it.
    const auto corrupt_home = CodexHomeFixture(CodexStateSchema::Minimum);
    { std::ofstream(corrupt_home.database_path(), std::ios::trunc) << "not a database"; }
    const auto corrupt = state_of(corrupt_home);

    struct Row {
        const char* name;
        // Points to one of the states declared above, which outlive the table.
        const CodexDesktopActivityState* state;
        std::string root;  // empty: the projects listing
        std::string_view text;
    };
    // A subagent's id gets the same answer as an unknown one, while a malformed id has a text of
    // its own. A missing and a corrupt database cannot be told apart by their text.
    const Row rows[] = {
        {"malformed_root", &state, "not-a-thread-id", "the Codex thread identifier is invalid"},
        {"unknown_root", &state, codex_thread_id(99), "the Codex thread is not a known root task"},
        {"subagent_as_root", &state, codex_thread_id(2), "the Codex thread is not a known root task"},
        {"projects_without_database", &without_database, "", "Codex Desktop activity is unavailable"},
        {"tasks_without_database", &without_database, codex_thread_id(1), "Codex Desktop activity is unavailable"},
        {"projects_of_a_corrupt_database", &corrupt, "", "Codex Desktop activity is unavailable"},
        {"tasks_of_a_corrupt_database", &corrupt, codex_thread_id(1), "Codex Desktop activity is unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.root.empty()) {
            const auto projects = row.state->projects();
            ASSERT_FALSE(projects);
            EXPECT_EQ(display_text(projects.error()), row.text);
        } else {
            const auto tasks = row.state->project_tasks(row.root);
            ASSERT_FALSE(tasks);
            EXPECT_EQ(display_text(tasks.error()), row.text);
        }
    }
}

// An exception that leaves the scope while the cache is held marks it as unusable, since its
// entries may be half updated. The cache is not rebuilt: both listings answer Unavailable from
// then on.
TEST(Listings, AreUnavailableForGoodOnceAListingFailedHoldingTheTailCache) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    home.add_thread(numbered_thread(1));
    const auto state = state_of(home);
    // Shows that the listing works beforehand, so the failures below come from the fault and not
    // from the home.
    ASSERT_TRUE(state.projects());
    try {
        auto cache = state.lock_tail_cache();
        ASSERT_TRUE(cache);
        // Thrown while the cache is still in scope; leaving the block normally, as the cached
        // lambda above does, keeps it usable.
        throw std::runtime_error("a fault half way through a listing");
    } catch (const std::runtime_error&) {}
    const auto copy = state;  // copies share the one cache
    EXPECT_EQ(copy.projects().error(), CodexDesktopActivityError::Unavailable);
    EXPECT_EQ(state.project_tasks(codex_thread_id(1)).error(), CodexDesktopActivityError::Unavailable);
    // The identifier is still checked first.
    EXPECT_EQ(state.project_tasks("x").error(), CodexDesktopActivityError::InvalidThreadId);
}

// The same fault as above, but in the image registry. It stops just the task list, which registers
// the images of the root's conversation.
TEST(Listings, ATaskListIsUnavailableOnceTheImageRegistryIsPoisoned) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    home.add_thread(numbered_thread(1));
    const auto state = state_of(home);
    // Run once before the fault, to show that the list is available with an intact registry.
    ASSERT_TRUE(state.project_tasks(codex_thread_id(1)));
    try {
        auto registry = state.lock_image_registry();
        ASSERT_TRUE(registry);
        throw std::runtime_error("a fault while the registry is held");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(state.project_tasks(codex_thread_id(1)).error(), CodexDesktopActivityError::Unavailable);
    // The projects listing and the tail cache do without the registry.
    EXPECT_TRUE(state.projects());
}

// ---- Writers ------------------------------------------------------------------------------------

TEST(ListingWriters, WriteImagesOnlyForMessagesThatHaveThem) {
    CodexDesktopProjectTaskDto task;
    task.thread_id = codex_thread_id(1);
    task.parent_thread_id = task.thread_id;
    task.label = "wrenfold";
    task.lifecycle.state = CodexDesktopTaskState::Complete;
    task.lifecycle.completion_message = "Done";
    // The second message has no images and so gets no "images" key, but its empty text is still
    // written. The last member of the image is left empty and has no key in the expected text.
    task.conversation = CodexDesktopConversationDto{
        {{"user", "Look at this", {{"img-1", "screen.png", "image/png", {}}}}, {"assistant", "", {}}}, false};
    task.updated_at_unix_ms = 42;
    task.can_follow_up = true;
    EXPECT_EQ(project_tasks_json({task}),
              R"([{"threadId":")" + task.thread_id + R"(","model":null,"reasoningEffort":null,"parentThreadId":")" +
                  task.thread_id +
                  R"(","label":"wrenfold","state":"complete","askPrompt":null,"completionMessage":"Done",)"
                  R"("conversation":[{"role":"user","text":"Look at this","images":[{"id":"img-1","name":)"
                  R"("screen.png","mimeType":"image/png"}]},{"role":"assistant","text":""}],)"
                  R"("conversationTruncated":false,"updatedAtUnixMs":42,"canFollowUp":true}])");
    // An empty listing is an empty array, so the page can read it like any other.
    EXPECT_EQ(projects_json({}), "[]");
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
