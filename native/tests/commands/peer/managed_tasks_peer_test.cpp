// The managed-task commands against the real Codex program, with the loopback model standing in
// for the model service. The system Codex home and two managed profiles are signed in to
// addresses of their own; every home asks before it runs a command ("untrusted") and sandboxes
// commands to the project, a trusted git repository with an uncommitted change.
//
// A task's life runs through the command runner in one process, as the page drives it; the move
// of an idle thread between the two managed accounts runs in this process, where the test moves
// the router's active account itself.

#include "codex_app_server/codex_app_server.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/commands.h"
#include "commands/peer/signed_in_user.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using peer::PageDriver;
using peer::peer_wait;
using peer::ScopedVariable;

// Runs managed tasks from first turn to archive against a real Codex, with the model's answers
// queued by each test before the command that needs them. The suite builds one user folder with a
// git project, a system sign-in and two managed profiles, and the tests share it, so files and
// stored threads outlast a test. One test calls the command functions on a runtime it owns; the
// others send JSON through a runner process. In both cases a start returns while the turn is still
// running, and repeated drains carry the task to its next state.
int run(const std::string& command) { return std::system(command.c_str()); }

// Everything here is static because the sign-ins and the repository are made once for the suite. A
// new test needs task ids and file names of its own.
class ManagedTasksPeer : public testing::Test {
protected:
    // The creation reports through fatal assertions, which return just from the function they are
    // in; the wrapper is what stops this setup as well.
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(s_user.create());
        // A repository with one commit and a change on top, for the review of uncommitted changes.
        const std::string git = "git -C '" + project().string() + "' ";
        // The author is given on the command line, so the commit does not depend on a git
        // configuration. The empty commit gives the repository a HEAD, and "&&" makes a failed
        // init fail the whole check. The path sits in single quotes and so must contain none.
        ASSERT_EQ(run(git + "init -q && " + git +
                      "-c user.name=Test -c user.email=test@example.com commit -q "
                      "--allow-empty -m start"),
                  0);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // anything reads it. The file is left uncommitted on purpose of the review test.
        std::ofstream(project() / "notes.txt") << "a change to review\n";

        // Points into the user object and is usable from here until the suite's teardown.
        s_model = &s_user.model();
        s_user.sign_in(home() / ".codex", "system@example.com");
        // The order matters: tests name the profiles by index, 0 for "Work" and 1 for "Home".
        for (auto& profile : s_user.add_profiles({"Work", "Home"})) s_profiles.push_back(std::move(profile.record));
        ASSERT_EQ(s_profiles.size(), 2u);
        auto registry = profile_registry::CodexProfileRegistry::load(config_dir());
        ASSERT_TRUE(registry);
        // Written to the configuration folder before any runtime loads it, so that each one starts
        // with profile 0 active and accepts commands sent as identity(0).
        ASSERT_TRUE(registry->set_active_account(s_profiles[0].account_id));
    }
    static void TearDownTestSuite() {
        // Cleared before the user is removed, so no pointer to the model is left behind.
        s_model = nullptr;
        s_user.remove();
    }

    static fs::path home() { return s_user.home(); }
    static fs::path project() { return s_user.project(); }
    static fs::path config_dir() { return s_user.config_dir(); }

    // The JSON form of an identity, for commands that go through the runner.
    static ordered_json identity(std::size_t profile) { return peer::identity_of(s_profiles[profile]); }
    // The typed form of the same identity, for commands called in this process. The id and the
    // generation pass through their checked constructors, so a malformed record fails here and not
    // inside a command.
    static ManagedCodexIdentityRequest identity_request(std::size_t profile) {
        return ManagedCodexIdentityRequest{
            .provider_id = domain::ProviderId::Codex,
            .account_id = domain::AccountId::create(s_profiles[profile].account_id).value(),
            .credential_generation =
                domain::CredentialGeneration::create(s_profiles[profile].credential_generation).value(),
        };
    }

    // Handed to the runner as its whole surroundings; the test that works in this process sets the
    // variables on itself.
    static common::Environment environment() { return s_user.environment(); }

    // The process id in the folder name keeps two runs at the same time out of each other's homes.
    static inline peer::SignedInUser s_user{fs::path(WRENFOLD_PEER_CODEX_HOME) /
                                            ("managed-" + std::to_string(::getpid()))};
    static inline tests::LoopbackModel* s_model = nullptr;
    static inline std::vector<profile_registry::ManagedCodexProfileRecord> s_profiles;
};

// First, in this process, whose app-server children are ended with its runtime: the runner's end
// only after it has exited, and none may still be shutting down on the shared state database
// when the next start-up's children open it.
TEST_F(ManagedTasksPeer, AnIdleThreadMovesToTheAccountThatStartsTheNextTurn) {
    // The system account's probe reads the Codex home under HOME, and the children take this
    // process's temporary folder.
    const ScopedVariable home_variable("HOME", home().string());
    // Both variables are declared before the runtime, so they are still in force while its
    // children start and when they end.
    const ScopedVariable temporary("TMPDIR", s_user.temp().string());
    DiscoveryOptions options;
    // Points the probe at the Codex under test, with the peer tests' request timeout.
    options.probe = codex_profile_probe(
        codex_app_server::CodexAppServerClient{WRENFOLD_PEER_CODEX, tests::peer_request_timeout});
    auto state = ProviderRuntimeState::from_config_dir_inner(config_dir(), home() / ".codex", options);
    // One session for each managed profile. The lock is held for this statement alone, which
    // leaves the state free for the commands that follow.
    ASSERT_EQ(state->lock().value()->service.sessions.size(), 2u);
    // Resolves symbolic links, so the task's folder has one spelling.
    const std::string cwd = fs::canonical(project()).string();

    // Drains as the given profile until the task has finished its turn. The profile must be the
    // active one that owns the task: 0 before the move, 1 after it.
    const auto drain_until_idle = [&](std::size_t profile) {
        const bool done = tests::eventually(
            [&] {
                // Draining is what brings the session's events into the task, so the loop has to
                // keep calling it; merely waiting would not advance the state.
                auto drained = managed_codex_drain_events(*state, {identity_request(profile)});
                if (!drained) {
                    ADD_FAILURE() << drained.error();
                    // Returning true ends the polling at once. The failure is already recorded,
                    // and waiting out the time limit would add nothing.
                    return true;
                }
                // The drain returns JSON text and has to be parsed, unlike the start commands,
                // whose replies are indexed directly. This runtime has one task, hence index 0.
                const auto task = ordered_json::parse(*drained)["tasks"][0];
                // Both are required: a task counts as idle when its state is complete and no turn
                // is active.
                return task["state"] == "complete" && task["activeTurnId"].is_null();
            },
            peer_wait);
        EXPECT_TRUE(done);
    };

    s_model->push(tests::AssistantText{"First."});
    const auto started = managed_codex_start_thread(
        *state,
        ManagedCodexStartThreadRequest{.identity = identity_request(0),
                                       .task_id = domain::TaskId::create("task-move").value(),
                                       .cwd = cwd,
                                       .model = std::nullopt,
                                       .service_tier = std::nullopt,
                                       .initial_turn = ManagedCodexInitialTurnRequest{"Say one thing.", std::nullopt}});
    ASSERT_TRUE(started) << started.error();
    const std::string thread = (*started)["task"]["threadId"];
    // The first turn must be over before the switch, because a running task is refused a move.
    drain_until_idle(0);

    const auto second = domain::AccountId::create(s_profiles[1].account_id).value();
    // From here profile 1 is active while profile 0 still owns "task-move". That mismatch makes
    // the next turn move the thread.
    ASSERT_TRUE(state->lock().value()->service.router.switch_active(second));
    s_model->push(tests::AssistantText{"Second."});
    // Same task and same thread id as before; the identity is what differs from the first turn.
    const auto moved = managed_codex_start_turn(
        *state, ManagedCodexStartTurnRequest{.identity = identity_request(1),
                                             .task_id = domain::TaskId::create("task-move").value(),
                                             .thread_id = thread,
                                             .text = "Say another.",
                                             .effort = std::nullopt,
                                             .service_tier = std::nullopt});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)["task"]["identity"]["accountId"], s_profiles[1].account_id);
    // The turn now runs in the second session, so the drain has to be made as profile 1.
    drain_until_idle(1);
    {
        // The guard lives to the end of this block, so the lock is released before the runtime is
        // destroyed below.
        auto controller = state->lock().value();
        EXPECT_EQ(controller->service.router.task_owner(domain::TaskId::create("task-move").value())->account_id,
                  second);
        const auto first_session = controller->service.sessions.find(
            account_key(domain::AccountId::create(s_profiles[0].account_id).value()));
        // The iterator is dereferenced next, so a missing session has to stop the test here.
        ASSERT_NE(first_session, controller->service.sessions.end());
        // The first session no longer holds the thread as its own.
        EXPECT_EQ(first_session->second->validate_idle_thread_transfer_source(thread).error(),
                  codex_protocol::CodexAppServerError::RejectedInput);
        // The same check passes on the second session, which shows that it holds the thread and
        // that the thread is idle again.
        EXPECT_TRUE(controller->service.sessions.at(account_key(second))->validate_idle_thread_transfer_source(thread));
    }
    // Destroys the runtime now and not at the end of the test, so the count that follows can see
    // that its children are gone.
    state.reset();
    EXPECT_EQ(codex_app_server::running_app_server_children(), 0u);
}

TEST_F(ManagedTasksPeer, ATasksLifeThroughTheCommandRunner) {
    // A process of its own that loads the configuration folder afresh, with profile 0 active as
    // the suite's setup stored it.
    tests::InvokeLines runner(WRENFOLD_INVOKE, environment());
    PageDriver page(runner, identity(0));
    const std::string cwd = fs::canonical(project()).string();

    // A first turn that asks to run a command.
    s_model->push(tests::ShellCall{"touch approved.txt"});
    // One turn takes two model answers: the first asks for the command, the second closes the turn
    // once the command's result is sent back.
    s_model->push(tests::AssistantText{"Made it."});
    const ordered_json started = page.call(
        "managed_codex_start_thread",
        {{"taskId", "task-1"}, {"cwd", cwd}, {"initialTurn", {{"text", "Make the file."}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // Kept for the later calls, which must name both the task and its thread.
    const std::string thread = started["value"]["task"]["threadId"];
    EXPECT_EQ(started["value"]["task"]["state"], "running");

    // Waits for the state and the approval together, since the checks below read the approval's
    // fields.
    const ordered_json waiting = page.drain_until("task-1", [](const ordered_json& task) {
        return task["state"] == "requires_input" && !task["pendingApproval"].is_null();
    });
    ASSERT_FALSE(waiting["pendingApproval"].is_null());
    EXPECT_EQ(waiting["pendingApproval"]["kind"], "command");
    // What the user approves: the command the model asked to run, and where.
    ASSERT_TRUE(waiting["pendingApproval"]["command"].is_string()) << waiting.dump();
    // Searched for and not compared whole, so a shell wrapped around the command does not matter.
    EXPECT_NE(waiting["pendingApproval"]["command"].get<std::string>().find("touch approved.txt"), std::string::npos)
        << waiting.dump();
    EXPECT_EQ(waiting["pendingApproval"]["cwd"], cwd) << waiting.dump();
    // Every request of the turn is accepted: Codex may ask again to run outside the sandbox.
    const auto accept = [&page](const ordered_json& approval) {
        // The answer repeats the request, thread, turn and item ids, which tie the decision to
        // this one approval.
        const ordered_json answered = page.call("managed_codex_respond_approval", {{"taskId", "task-1"},
                                                                                   {"requestId", approval["requestId"]},
                                                                                   {"threadId", approval["threadId"]},
                                                                                   {"turnId", approval["turnId"]},
                                                                                   {"itemId", approval["itemId"]},
                                                                                   {"decision", "accept"}});
        EXPECT_EQ(answered["ok"], true) << answered.dump();
    };
    accept(waiting["pendingApproval"]);
    // Later approvals arrive as events during the drain and are accepted on the way. Without that
    // callback a second request would hold the turn open until the wait ran out.
    const ordered_json complete = page.drain_until(
        "task-1", [](const ordered_json& task) { return task["state"] == "complete"; },
        [&](const ordered_json& event) {
            if (event["taskId"] == "task-1" && !event["approval"].is_null()) {
                // An event carries the ids beside its approval and not inside it, so they are
                // gathered into the shape that accept reads.
                accept(ordered_json{{"requestId", event["requestId"]},
                                    {"threadId", event["threadId"]},
                                    {"turnId", event["turnId"]},
                                    {"itemId", event["itemId"]}});
            }
        });
    EXPECT_EQ(complete["activeTurnId"], nullptr);
    // The file is the proof that the approved command really ran; the task's state alone would not
    // show it.
    EXPECT_TRUE(fs::exists(project() / "approved.txt"));

    // Its fork, reviewed to the end and archived.
    const ordered_json forked = page.call("managed_codex_fork_thread",
                                          {{"taskId", "task-1"}, {"threadId", thread}, {"newTaskId", "task-fork"}});
    ASSERT_EQ(forked["ok"], true) << forked.dump();
    const std::string fork_thread = forked["value"]["task"]["threadId"];
    // The fork must be a new thread, or archiving it would take the first task's thread along.
    EXPECT_NE(fork_thread, thread);
    const ordered_json review = page.call("managed_codex_start_review",
                                          {{"taskId", "task-fork"}, {"threadId", fork_thread}});
    ASSERT_EQ(review["ok"], true) << review.dump();
    EXPECT_EQ(review["value"]["task"]["state"], "running");
    // A review is a turn like others and has to end before its thread is archived.
    const ordered_json reviewed = page.drain_until("task-fork", [](const ordered_json& task) {
        return task["state"] == "complete" && task["activeTurnId"].is_null();
    });
    EXPECT_EQ(reviewed["state"], "complete");
    // Read after the review, because the task may by then name another thread than the one it was
    // forked to.
    const ordered_json review_thread = reviewed["threadId"];
    const ordered_json archived = page.call("managed_codex_archive_thread",
                                            {{"taskId", "task-fork"}, {"threadId", fork_thread}});
    EXPECT_EQ(archived, (ordered_json{{"ok", true}, {"value", nullptr}})) << archived.dump();
    // If the review ran on a thread of its own, that one is archived as well, so that nothing of
    // the fork remains for the snapshot.
    if (review_thread != fork_thread) {
        EXPECT_EQ(
            page.call("managed_codex_archive_thread", {{"taskId", "task-fork"}, {"threadId", review_thread}})["ok"],
            true);
    }
    const ordered_json snapshot = runner.call("provider_snapshot", ordered_json::object());
    // One task is left: the fork is gone, and archiving it did not touch the task it came from.
    ASSERT_EQ(snapshot["value"]["tasks"].size(), 1u) << snapshot.dump();
    EXPECT_EQ(snapshot["value"]["tasks"][0]["taskId"], "task-1");

    // A last turn on the first thread, interrupted while its command waits for the user.
    s_model->push(tests::ShellCall{"touch never.txt"});
    const ordered_json last = page.call("managed_codex_start_turn",
                                        {{"taskId", "task-1"}, {"threadId", thread}, {"text", "Make another."}});
    ASSERT_EQ(last["ok"], true) << last.dump();
    // The interrupt must name the exact turn, so its id is taken from the start's reply.
    const std::string turn = last["value"]["task"]["activeTurnId"];
    // Interrupting before the approval shows up would test a plain running turn and not one that
    // waits for the user.
    page.drain_until("task-1", [](const ordered_json& task) { return !task["pendingApproval"].is_null(); });
    const ordered_json interrupted = page.call("managed_codex_interrupt_turn",
                                               {{"taskId", "task-1"}, {"threadId", thread}, {"turnId", turn}});
    ASSERT_EQ(interrupted["ok"], true) << interrupted.dump();
    // The turn ends while its approval still waits; Codex resolves the approval after that.
    page.drain_until("task-1", [](const ordered_json& task) {
        // Waiting for the turn alone would stop too early, with the approval still on the task.
        return task["activeTurnId"].is_null() && task["pendingApproval"].is_null();
    });
    // Looks through the events seen while draining: the task's final fields do not tell an
    // interrupted turn from a finished one.
    EXPECT_TRUE(page.saw("turn/completed", "interrupted"));
    // The approval was not answered, so the command must not have run.
    EXPECT_FALSE(fs::exists(project() / "never.txt"));

    const ordered_json models = page.call("managed_codex_list_models", {{"includeHidden", false}});
    ASSERT_EQ(models["ok"], true) << models.dump();
    EXPECT_FALSE(models["value"]["models"].empty());
    // An exact field count, so a field added to or dropped from the entries fails here.
    for (const auto& entry : models["value"]["models"]) EXPECT_EQ(entry.size(), 9u) << entry.dump();

    // The offer is a bare session description with no media section. The reply is compared whole,
    // so the page gets this code and message and no detail from Codex.
    const ordered_json realtime = page.call(
        "managed_codex_start_realtime_voice",
        {{"taskId", "task-1"}, {"threadId", thread}, {"sdp", "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"}});
    EXPECT_EQ(
        realtime,
        (ordered_json{
            {"ok", false},
            {"error", {{"code", "route_rejected"}, {"message", "The managed Codex control request was rejected."}}}}));
    runner.close();
}

// Codex 0.144.6 sometimes reports an approved command's item/completed after its turn/completed:
// ten approved turns in a row on one thread, each of which must end complete and leave the
// thread free for the next.
TEST_F(ManagedTasksPeer, TenApprovedCommandsInARowEachEndTheirTurn) {
    tests::InvokeLines runner(WRENFOLD_INVOKE, environment());
    PageDriver page(runner, identity(0));
    const std::string cwd = fs::canonical(project()).string();
    // The same answer as in the previous test, bound to "task-ten".
    const auto accept = [&page](const ordered_json& approval) {
        const ordered_json answered = page.call("managed_codex_respond_approval", {{"taskId", "task-ten"},
                                                                                   {"requestId", approval["requestId"]},
                                                                                   {"threadId", approval["threadId"]},
                                                                                   {"turnId", approval["turnId"]},
                                                                                   {"itemId", approval["itemId"]},
                                                                                   {"decision", "accept"}});
        EXPECT_EQ(answered["ok"], true) << answered.dump();
    };
    // Empty until round 0 has started the thread; the nine later rounds reuse it.
    std::string thread;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new name each round, "approved-3.txt" for round 3, so a file from an earlier round
        // cannot satisfy the check at the end.
        const std::string file = "approved-" + std::to_string(round) + ".txt";
        s_model->push(tests::ShellCall{"touch " + file});
        s_model->push(tests::AssistantText{"Made it."});
        // Round 0 creates the task and its thread with a first turn. Rounds 1 to 9 start a turn on
        // that thread, which works only if the round before left it idle.
        const ordered_json started =
            round == 0 ? page.call("managed_codex_start_thread",
                                   {{"taskId", "task-ten"}, {"cwd", cwd}, {"initialTurn", {{"text", "Make " + file}}}})
                       : page.call("managed_codex_start_turn",
                                   {{"taskId", "task-ten"}, {"threadId", thread}, {"text", "Make " + file}});
        ASSERT_EQ(started["ok"], true) << started.dump();
        if (round == 0) thread = started["value"]["task"]["threadId"];
        // Kept for the failure message, to find the turn among Codex's events.
        const std::string turn = started["value"]["task"]["activeTurnId"];

        const ordered_json waiting = page.drain_until(
            "task-ten", [](const ordered_json& task) { return !task["pendingApproval"].is_null(); });
        ASSERT_FALSE(waiting["pendingApproval"].is_null());
        accept(waiting["pendingApproval"]);
        // Ends on a complete state with no active turn, accepting further approvals on the way as
        // they arrive.
        const ordered_json complete = page.drain_until(
            "task-ten",
            [](const ordered_json& task) { return task["state"] == "complete" && task["activeTurnId"].is_null(); },
            [&](const ordered_json& event) {
                if (event["taskId"] == "task-ten" && !event["approval"].is_null()) {
                    accept(ordered_json{{"requestId", event["requestId"]},
                                        {"threadId", event["threadId"]},
                                        {"turnId", event["turnId"]},
                                        {"itemId", event["itemId"]}});
                }
            });
        // Stops the test at the first round that does not finish, since the next start would then
        // meet a busy thread.
        ASSERT_EQ(complete["state"], "complete") << "turn " << turn;
        EXPECT_TRUE(fs::exists(project() / file));
    }
    // Reached when all ten rounds have passed; the runner is closed after its last turn has ended.
    runner.close();
}

}  // namespace
}  // namespace wrenfold::commands
