// The managed-task commands over scripted sessions: what each refuses before any session hears of
// it, how a session's failure is answered, and what a command that succeeds leaves in the task
// records, the router and the reply.

#include "commands/commands.h"
#include "commands/managed_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexApprovalDecision;
using codex_protocol::CodexApprovalKind;
using codex_protocol::CodexRequestId;
using codex_sessions::CodexManagedState;
using nlohmann::ordered_json;
using tests::ManagedRuntime;
using tests::task_id;

// This is the answer when the request's identity differs from the active one. An identity that
// does match but has no usable managed session gets missing_session_refusal instead.
constexpr CommandError stale_identity{CommandErrorCode::StaleIdentity,
                                      "The managed Codex profile identity is not the exact active profile revision."};
constexpr CommandError task_limit = managed_task_limit_error;
using tests::managed_request_rejected;

// The defaults show up in the session's log: a plain request on thr-1 is logged as "thr-1 next -
// -", where the dashes stand for the absent effort and service tier.
ManagedCodexStartTurnRequest turn_request(const ManagedCodexIdentityRequest& identity, const std::string& task,
                                          const std::string& thread, const std::string& text = "next") {
    return ManagedCodexStartTurnRequest{.identity = identity,
                                        .task_id = task_id(task),
                                        .thread_id = thread,
                                        .text = text,
                                        .effort = std::nullopt,
                                        .service_tier = std::nullopt};
}

// Archiving, starting a review and stopping realtime voice take the same request type, so one
// helper serves all three.
ManagedCodexThreadRequest thread_request(const ManagedCodexIdentityRequest& identity, const std::string& task,
                                         const std::string& thread) {
    return ManagedCodexThreadRequest{.identity = identity, .task_id = task_id(task), .thread_id = thread};
}

// Without an initial turn the command asks the session for a thread alone. A test that wants a
// first turn, a model or a tier sets it on the result.
ManagedCodexStartThreadRequest new_thread(const ManagedCodexIdentityRequest& identity, const std::string& task) {
    return ManagedCodexStartThreadRequest{.identity = identity,
                                          .task_id = task_id(task),
                                          .cwd = "/work/project",
                                          .model = std::nullopt,
                                          .service_tier = std::nullopt,
                                          .initial_turn = std::nullopt};
}

// The request carries no directory, because a fork takes it from the record of its source task.
ManagedCodexForkThreadRequest fork_request(const ManagedCodexIdentityRequest& identity, const std::string& task,
                                           const std::string& thread, const std::string& new_task) {
    return ManagedCodexForkThreadRequest{.identity = identity,
                                         .task_id = task_id(task),
                                         .thread_id = thread,
                                         .new_task_id = task_id(new_task),
                                         .last_turn_id = std::nullopt};
}

// An answer has to agree with the waiting approval in its request id, thread, turn and item, so
// the refusal rows below can spoil one of them and leave the rest as they are.
ManagedCodexApprovalResponseRequest answer(const ManagedCodexIdentityRequest& identity, const std::string& task,
                                           CodexRequestId id, const std::string& thread, const std::string& turn,
                                           const std::string& item,
                                           CodexApprovalDecision decision = CodexApprovalDecision::Accept) {
    return ManagedCodexApprovalResponseRequest{.identity = identity,
                                               .task_id = task_id(task),
                                               .request_id = std::move(id),
                                               .thread_id = thread,
                                               .turn_id = turn,
                                               .item_id = item,
                                               .decision = decision};
}

// The item is fixed at item-1. An answer for item-2 therefore never matches an approval made here.
ManagedCodexPendingApprovalDto pending(CodexRequestId id, const std::string& thread, const std::string& turn = "turn-1",
                                       CodexApprovalKind kind = CodexApprovalKind::Command) {
    return ManagedCodexPendingApprovalDto{
        .request_id = std::move(id), .thread_id = thread, .turn_id = turn, .item_id = "item-1", .kind = kind};
}

// The ordered form keeps the keys as written, which lets a whole reply be compared as dumped text.
ordered_json identity_json(const char* account, std::uint64_t generation) {
    return ordered_json{{"providerId", "codex"}, {"accountId", account}, {"credentialGeneration", generation}};
}

// Every command, with the same identity and task/thread where it takes one.
std::vector<
    std::pair<const char*, std::function<CommandReply(ProviderRuntimeState&, const ManagedCodexIdentityRequest&)>>>
every_command() {
    using Identity = const ManagedCodexIdentityRequest&;
    // The requests name task-1 on thr-1, or a new task id where one is created, so they fit a
    // runtime in which that task was started. The braced requests are filled by position and
    // depend on the field order of their structs. A new command belongs in this list, because the
    // identity and poisoning tests cover only what it holds.
    return {
        {"start_thread", [](ProviderRuntimeState& s,
                            Identity id) { return managed_codex_start_thread(s, new_thread(id, "task-new")); }},
        {"start_turn", [](ProviderRuntimeState& s,
                          Identity id) { return managed_codex_start_turn(s, turn_request(id, "task-1", "thr-1")); }},
        {"steer_turn",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_steer_turn(s, {id, task_id("task-1"), "thr-1", "turn-1", "more"});
         }},
        {"interrupt_turn",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_interrupt_turn(s, {id, task_id("task-1"), "thr-1", "turn-1"});
         }},
        {"fork_thread",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_fork_thread(s, fork_request(id, "task-1", "thr-1", "task-fork"));
         }},
        {"archive_thread",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_archive_thread(s, thread_request(id, "task-1", "thr-1"));
         }},
        {"start_review",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_start_review(s, thread_request(id, "task-1", "thr-1"));
         }},
        {"drain_events", [](ProviderRuntimeState& s, Identity id) { return tests::drain_events(s, id); }},
        {"respond_approval",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_respond_approval(
                 s, answer(id, "task-1", CodexRequestId(std::int64_t{1}), "thr-1", "turn-1", "item-1"));
         }},
        {"list_models",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_list_models(s, {id, false});
         }},
        {"list_skills",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_list_skills(s, {id, "/work/project", true});
         }},
        {"start_skill_turn",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_start_skill_turn(
                 s, {id, task_id("task-1"), "thr-1", "go", "lint", "/skills/lint", std::nullopt});
         }},
        {"start_named_skill_turn",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_start_named_skill_turn(
                 s, {id, task_id("task-1"), "thr-1", "go", "lint", std::nullopt, std::nullopt});
         }},
        {"start_realtime_voice",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_start_realtime_voice(s, {id, task_id("task-1"), "thr-1", "v=0 offer"});
         }},
        {"stop_realtime_voice",
         [](ProviderRuntimeState& s, Identity id) {
             return managed_codex_stop_realtime_voice(s, thread_request(id, "task-1", "thr-1"));
         }},
    };
}

// ---- refusals that reach no session ----

TEST(ManagedCommandIdentity, EveryCommandRefusesAnIdentityThatIsNotTheExactActiveLiveSession) {
    // The task is started without a turn, an approval or realtime voice. Steering, interrupting,
    // answering and stopping voice would thus fail on their binding anyway, so the identity error
    // they return here proves that the identity is checked first.
    struct Row {
        const char* name;
        // The setup runs after the task has been started, so it can take away the session or the
        // active account that the start relied on.
        std::function<void(ManagedRuntime&)> setup;
        ManagedCodexIdentityRequest identity;
        CommandError error;
    };
    // The first account is active at generation 7, so 6 is its earlier revision. The row with the
    // system account active sends exactly that account's identity: it matches, but there is no
    // managed session behind it, and the answer is the one for a missing session and not the stale
    // one.
    const std::vector<Row> rows{
        {"data mode unavailable", [](ManagedRuntime& r) { r.controller()->service.data_mode = DataMode::Unavailable; },
         ManagedRuntime::as_first(), missing_session_refusal},
        // The data mode is looked at before the identity.
        {"data mode unavailable, another identity",
         [](ManagedRuntime& r) { r.controller()->service.data_mode = DataMode::Unavailable; },
         ManagedRuntime::as_second(), missing_session_refusal},
        {"an older credential generation", [](ManagedRuntime&) {}, tests::identity_request(ManagedRuntime::first, 6),
         stale_identity},
        {"an account that is not the active one", [](ManagedRuntime&) {}, ManagedRuntime::as_second(), stale_identity},
        {"the system account active", [](ManagedRuntime& r) { r.activate("codex-current"); },
         tests::identity_request("codex-current", 1), missing_session_refusal},
        {"the active account without a session",
         [](ManagedRuntime& r) {
             // The account stays active and the identity stays right; only the session is gone
             // from the map.
             r.controller()->service.sessions.erase(account_key(tests::account_id(ManagedRuntime::first)));
         },
         ManagedRuntime::as_first(), missing_session_refusal},
    };
    for (const auto& row : rows) {
        for (const auto& [command, call] : every_command()) {
            SCOPED_TRACE(std::string(row.name) + ": " + command);
            // A new runtime for every pair of row and command, 6 times 15, keeps a setup or a
            // changed record from leaking into the next pair.
            ManagedRuntime runtime;
            runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1");
            row.setup(runtime);
            const auto reply = call(*runtime.state, row.identity);
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), row.error);
            // An empty log means that the refusal came from the command's own checks and no
            // session was asked.
            EXPECT_TRUE(runtime.log().empty());
            EXPECT_EQ(runtime.task_order(), std::vector<std::string>{"task-1"});
        }
    }
}

// Each call is refused before it reaches a session, and the test then compares the records, their
// order and the routes with what they were. A command that reserved a route or moved a task too
// early, and failed afterwards, would be caught here.
TEST(ManagedCommandRefusals, NoneReachesASessionOrChangesARecordOrRoute) {
    struct Row {
        const char* name;
        // The test starts task-1 on thr-1 before it runs this, so a setup can count on that record
        // being at the front of the list.
        std::function<void(ManagedRuntime&)> setup;
        std::function<CommandReply(ManagedRuntime&)> call;
        CommandError error;
    };
    const auto as_a = ManagedRuntime::as_first();
    // Turns a change of one record into a setup. The front record is task-1, the only one at that
    // moment.
    const auto busy = [](std::function<void(ManagedCodexTaskRecord&)> change) {
        return [change](ManagedRuntime& r) { change(r.controller()->managed_tasks.front()); };
    };
    const auto with_turn = busy([](ManagedCodexTaskRecord& record) { record.active_turns["thr-1"] = "turn-1"; });
    // The approval comes with the turn it belongs to, as an answer must match both. The row for a
    // named skill turn further down sets an approval without a running turn.
    const auto with_approval = busy([](ManagedCodexTaskRecord& record) {
        record.active_turns["thr-1"] = "turn-1";
        record.pending_approvals.push_back(pending(CodexRequestId(std::int64_t{1}), "thr-1"));
    });
    // The router's owner of task-1 is moved to the second account while the record keeps the
    // first. The two now disagree, and a command that trusted the record alone would run under an
    // account the router no longer gives the task to. The rebinding has to name the present owner,
    // which is why it is read first.
    const auto routed_elsewhere = [](ManagedRuntime& r) {
        auto controller = r.controller();
        const auto a = controller->service.router.task_owner(task_id("task-1")).value();
        ASSERT_TRUE(controller->service.router.rebind_task_owner(
            task_id("task-1"), a,
            controller->service.router.account(tests::account_id(ManagedRuntime::second))->identity()));
    };
    // Counting starts from the tasks already there. With 32 asked for and task-1 present, it adds
    // task-fill-1 to task-fill-31, which makes exactly 32.
    const auto fill_to = [](std::size_t count) {
        return [count](ManagedRuntime& r) {
            for (std::size_t index = r.task_order().size(); index < count; ++index) {
                r.start_task(ManagedRuntime::as_first(), "task-fill-" + std::to_string(index),
                             "thr-fill-" + std::to_string(index));
            }
        };
    };
    // Apart from the one thing a row names, its request is right, so the refusal can come from
    // that thing alone wherever the setup allows it. A new task id must be unknown both to the
    // records and to the router: the rows with a task that is only routed have no record to
    // collide with and are refused all the same. The limit has its own error, which tells it apart
    // from a binding that fails.
    const std::vector<Row> rows{
        {"start thread: a task id that has a record", [](ManagedRuntime&) {},
         [&](ManagedRuntime& r) { return managed_codex_start_thread(*r.state, new_thread(as_a, "task-1")); },
         binding_refusal},
        {"start thread: a task id that is only routed",
         [](ManagedRuntime& r) { ASSERT_TRUE(r.controller()->service.router.start_task(task_id("task-routed"))); },
         [&](ManagedRuntime& r) { return managed_codex_start_thread(*r.state, new_thread(as_a, "task-routed")); },
         binding_refusal},
        {"start thread: the 33rd task", fill_to(32),
         [&](ManagedRuntime& r) { return managed_codex_start_thread(*r.state, new_thread(as_a, "task-33")); },
         task_limit},
        {"start turn: an unknown task", [](ManagedRuntime&) {},
         [&](ManagedRuntime& r) { return managed_codex_start_turn(*r.state, turn_request(as_a, "task-9", "thr-1")); },
         binding_refusal},
        {"start turn: a thread the task does not own", [](ManagedRuntime&) {},
         [&](ManagedRuntime& r) { return managed_codex_start_turn(*r.state, turn_request(as_a, "task-1", "thr-9")); },
         binding_refusal},
        {"start turn: the router routes the task elsewhere", routed_elsewhere,
         [&](ManagedRuntime& r) { return managed_codex_start_turn(*r.state, turn_request(as_a, "task-1", "thr-1")); },
         binding_refusal},
        {"start turn: a turn runs on the thread", with_turn,
         [&](ManagedRuntime& r) { return managed_codex_start_turn(*r.state, turn_request(as_a, "task-1", "thr-1")); },
         binding_refusal},
        {"start turn: an approval waits on the thread", with_approval,
         [&](ManagedRuntime& r) { return managed_codex_start_turn(*r.state, turn_request(as_a, "task-1", "thr-1")); },
         binding_refusal},
        {"start turn: realtime voice on the thread",
         busy([](ManagedCodexTaskRecord& record) { record.realtime_threads.insert("thr-1"); }),
         [&](ManagedRuntime& r) { return managed_codex_start_turn(*r.state, turn_request(as_a, "task-1", "thr-1")); },
         binding_refusal},
        {"steer: a stale expected turn", with_turn,
         [&](ManagedRuntime& r) {
             // Turn-1 is running and turn-0 is expected. The text must not go to a turn other than
             // the one the caller had in view.
             return managed_codex_steer_turn(*r.state, {as_a, task_id("task-1"), "thr-1", "turn-0", "more"});
         },
         binding_refusal},
        {"steer: no turn runs", [](ManagedRuntime&) {},
         [&](ManagedRuntime& r) {
             return managed_codex_steer_turn(*r.state, {as_a, task_id("task-1"), "thr-1", "turn-1", "more"});
         },
         binding_refusal},
        {"steer: the router routes the task elsewhere",
         [&](ManagedRuntime& r) {
             // Steering needs a running turn, so the turn is set first. Without it the row would
             // be refused for the missing turn and would say nothing about the route.
             with_turn(r);
             routed_elsewhere(r);
         },
         [&](ManagedRuntime& r) {
             return managed_codex_steer_turn(*r.state, {as_a, task_id("task-1"), "thr-1", "turn-1", "more"});
         },
         binding_refusal},
        {"interrupt: a turn that is not the active one", with_turn,
         [&](ManagedRuntime& r) {
             // The same rule as for steering: a late interrupt for one turn must not stop another.
             return managed_codex_interrupt_turn(*r.state, {as_a, task_id("task-1"), "thr-1", "turn-2"});
         },
         binding_refusal},
        {"fork: an unknown task", [](ManagedRuntime&) {},
         [&](ManagedRuntime& r) {
             return managed_codex_fork_thread(*r.state, fork_request(as_a, "task-9", "thr-1", "task-2"));
         },
         binding_refusal},
        {"fork: a thread that another task holds",
         [](ManagedRuntime& r) { r.start_task(ManagedRuntime::as_first(), "task-2", "thr-2"); },
         [&](ManagedRuntime& r) {
             // The thread thr-2 does exist in this runtime, but under task-2. A thread is looked
             // up within the named task and not among all of them.
             return managed_codex_fork_thread(*r.state, fork_request(as_a, "task-1", "thr-2", "task-3"));
         },
         binding_refusal},
        {"fork: a new task id that has a record",
         [](ManagedRuntime& r) { r.start_task(ManagedRuntime::as_first(), "task-2", "thr-2"); },
         [&](ManagedRuntime& r) {
             return managed_codex_fork_thread(*r.state, fork_request(as_a, "task-1", "thr-1", "task-2"));
         },
         binding_refusal},
        {"fork: a new task id that is only routed",
         [](ManagedRuntime& r) { ASSERT_TRUE(r.controller()->service.router.start_task(task_id("task-routed"))); },
         [&](ManagedRuntime& r) {
             return managed_codex_fork_thread(*r.state, fork_request(as_a, "task-1", "thr-1", "task-routed"));
         },
         binding_refusal},
        {"fork: the 33rd task", fill_to(32),
         [&](ManagedRuntime& r) {
             return managed_codex_fork_thread(*r.state, fork_request(as_a, "task-1", "thr-1", "task-33"));
         },
         task_limit},
        {"archive: an unknown task", [](ManagedRuntime&) {},
         [&](ManagedRuntime& r) {
             return managed_codex_archive_thread(*r.state, thread_request(as_a, "task-9", "thr-1"));
         },
         binding_refusal},
        {"review: the router routes the task elsewhere", routed_elsewhere,
         [&](ManagedRuntime& r) {
             return managed_codex_start_review(*r.state, thread_request(as_a, "task-1", "thr-1"));
         },
         binding_refusal},
        {"respond: an unknown task", with_approval,
         [&](ManagedRuntime& r) {
             return managed_codex_respond_approval(
                 *r.state, answer(as_a, "task-9", CodexRequestId(std::int64_t{1}), "thr-1", "turn-1", "item-1"));
         },
         binding_refusal},
        {"respond: an approval already resolved", busy([](ManagedCodexTaskRecord& record) {
             // The approval is remembered as resolved and is no longer pending. The answer says so
             // and does not call the binding unavailable, so a caller can tell a repeated answer
             // from a wrong one.
             record.remember_resolved_approval(CodexRequestId(std::int64_t{1}));
         }),
         [&](ManagedRuntime& r) {
             return managed_codex_respond_approval(
                 *r.state, answer(as_a, "task-1", CodexRequestId(std::int64_t{1}), "thr-1", "turn-1", "item-1"));
         },
         CommandError{CommandErrorCode::RouteRejected, "The managed Codex approval was already resolved."}},
        {"respond: another turn than the pending approval's", with_approval,
         [&](ManagedRuntime& r) {
             // Request id, thread and item all match; the turn alone is different, and that is
             // enough to refuse.
             return managed_codex_respond_approval(
                 *r.state, answer(as_a, "task-1", CodexRequestId(std::int64_t{1}), "thr-1", "turn-2", "item-1"));
         },
         CommandError{CommandErrorCode::RouteRejected,
                      "The managed Codex approval binding is unavailable or does not match."}},
        {"respond: another item", with_approval,
         [&](ManagedRuntime& r) {
             return managed_codex_respond_approval(
                 *r.state, answer(as_a, "task-1", CodexRequestId(std::int64_t{1}), "thr-1", "turn-1", "item-2"));
         },
         CommandError{CommandErrorCode::RouteRejected,
                      "The managed Codex approval binding is unavailable or does not match."}},
        {"respond: the string id \"1\" for the pending number 1", with_approval,
         [&](ManagedRuntime& r) {
             // A request id keeps its JSON type. The number 1 and the string "1" are two different
             // ids, and comparing them as text would answer the wrong request.
             return managed_codex_respond_approval(
                 *r.state, answer(as_a, "task-1", CodexRequestId(std::string("1")), "thr-1", "turn-1", "item-1"));
         },
         CommandError{CommandErrorCode::RouteRejected,
                      "The managed Codex approval binding is unavailable or does not match."}},
        {"skill turn: a thread the task does not own", [](ManagedRuntime&) {},
         [&](ManagedRuntime& r) {
             // For a skill turn with a path, the command checks that the thread belongs to the
             // task, but leaves a running turn to the session, as a later test shows.
             return managed_codex_start_skill_turn(
                 *r.state, {as_a, task_id("task-1"), "thr-9", "go", "lint", "/skills/lint", std::nullopt});
         },
         binding_refusal},
        {"named skill turn: a turn runs on the thread", with_turn,
         [&](ManagedRuntime& r) {
             return managed_codex_start_named_skill_turn(
                 *r.state, {as_a, task_id("task-1"), "thr-1", "go", "lint", std::nullopt, std::nullopt});
         },
         binding_refusal},
        {"named skill turn: an approval waits on the thread", busy([](ManagedCodexTaskRecord& record) {
             // No turn is set here, so the waiting approval is the only reason to refuse.
             record.pending_approvals.push_back(pending(CodexRequestId(std::int64_t{1}), "thr-1"));
         }),
         [&](ManagedRuntime& r) {
             return managed_codex_start_named_skill_turn(
                 *r.state, {as_a, task_id("task-1"), "thr-1", "go", "lint", std::nullopt, std::nullopt});
         },
         binding_refusal},
        {"realtime: a second start on the thread",
         busy([](ManagedCodexTaskRecord& record) { record.realtime_threads.insert("thr-1"); }),
         [&](ManagedRuntime& r) {
             return managed_codex_start_realtime_voice(*r.state, {as_a, task_id("task-1"), "thr-1", "v=0"});
         },
         binding_refusal},
        {"realtime: a stop without a start", [](ManagedRuntime&) {},
         [&](ManagedRuntime& r) {
             return managed_codex_stop_realtime_voice(*r.state, thread_request(as_a, "task-1", "thr-1"));
         },
         binding_refusal},
        {"realtime: a task of another account, which turns would move",
         [](ManagedRuntime& r) { r.start_second_accounts_task("task-b", "thr-b"); },
         [&](ManagedRuntime& r) {
             // A turn on a task of another account can move the task to the active one. Realtime
             // voice has no such move, so the task must already belong to the account in the
             // request.
             return managed_codex_start_realtime_voice(*r.state, {as_a, task_id("task-b"), "thr-b", "v=0"});
         },
         binding_refusal},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManagedRuntime runtime;
        runtime.start_task(as_a, "task-1", "thr-1");
        row.setup(runtime);
        // The log is emptied after the setup, so whatever it holds at the end came from the call
        // under test.
        runtime.a->log->clear();
        const auto order = runtime.task_order();
        // Summaries are copied out instead of the records being kept by reference, so the state
        // before the call can still be compared after it.
        const auto records = [&] {
            std::vector<ManagedCodexTaskSummaryDto> summaries;
            for (const auto& record : runtime.controller()->managed_tasks) summaries.push_back(record.summary());
            return summaries;
        };
        const auto before = records();
        // The whole table of owners is compared. A route left behind for a new task id would show
        // up even though no record names it.
        const auto routes = runtime.controller()->service.router.task_owners();
        const auto reply = row.call(runtime);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), row.error);
        EXPECT_EQ(runtime.log(), tests::CallLog{});
        EXPECT_EQ(runtime.task_order(), order);
        EXPECT_EQ(records(), before);
        EXPECT_EQ(runtime.controller()->service.router.task_owners(), routes);
    }
}

// ---- the session's failures ----

TEST(ManagedControlFailures, EveryKindIsAnsweredByTheOneTableAndLeavesTheRecord) {
    using codex_protocol::CodexAppServerError;
    // Kinds that mean the session can't be used share the answer for a missing session, and
    // refusals of the request itself share another. Two kinds get a text of their own: a changed
    // profile revision, which is a stale identity, and an approval resolved already.
    const std::vector<std::pair<CodexAppServerError, CommandError>> rows{
        {CodexAppServerError::Launch, missing_session_refusal},
        {CodexAppServerError::Timeout, missing_session_refusal},
        {CodexAppServerError::Protocol, missing_session_refusal},
        {CodexAppServerError::NoAccount, missing_session_refusal},
        {CodexAppServerError::Rejected, managed_request_rejected},
        {CodexAppServerError::ProfileMismatch,
         {CommandErrorCode::StaleIdentity, "The managed Codex profile revision changed during the request."}},
        {CodexAppServerError::RejectedInput, managed_request_rejected},
        {CodexAppServerError::ApprovalNotPending, managed_request_rejected},
        {CodexAppServerError::ApprovalBindingMismatch, managed_request_rejected},
        {CodexAppServerError::ApprovalResolved,
         {CommandErrorCode::RouteRejected, "The managed Codex approval was already resolved."}},
    };
    // Ten kinds are expected, so a row that is lost from the table fails the test instead of
    // passing unnoticed.
    ASSERT_EQ(rows.size(), 10u);
    for (const auto& [kind, error] : rows) {
        SCOPED_TRACE(static_cast<int>(kind));
        // The table is checked twice, first through the function and then through a real command,
        // so a command that translated a failure in its own way would be found.
        EXPECT_EQ(control_failure_error(kind), error);
        ManagedRuntime runtime;
        runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1");
        // The second task makes a move visible: if the failed turn had put task-1 at the back, the
        // order would be task-2, task-1.
        runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
        runtime.a->turns.push_back(fail(kind));
        const auto reply = managed_codex_start_turn(*runtime.state,
                                                    turn_request(ManagedRuntime::as_first(), "task-1", "thr-1"));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), error);
        EXPECT_EQ(runtime.log(), (tests::CallLog{"a start_turn_with_options thr-1 next - -"}));
        EXPECT_EQ(runtime.record("task-1")->summary().active_turn_id, std::nullopt);
        EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-1", "task-2"}));
    }
}

// ---- threads and turns ----

TEST(ManagedStartThread, RecordsTheTaskAfterCodexTookTheThreadAndItsFirstTurn) {
    // Answers are queued on the session beforehand and used up by its calls, one queue for each
    // kind of call. The state set on the session is the one the record takes over once the calls
    // are done.
    ManagedRuntime runtime;
    runtime.a->threads.push_back(codex_protocol::CodexThreadHandle{"thr-1"});
    runtime.a->turns.push_back(codex_protocol::CodexTurnHandle{"turn-1"});
    runtime.a->state = CodexManagedState::Running;
    auto request = new_thread(ManagedRuntime::as_first(), "task-1");
    request.model = "gpt-5";
    request.service_tier = "flex";
    // With an initial turn the command makes two calls, the thread first and then the turn on the
    // thread id that came back.
    request.initial_turn = ManagedCodexInitialTurnRequest{.text = "Fix it", .effort = "high"};
    const auto reply = managed_codex_start_thread(*runtime.state, request);
    ASSERT_TRUE(reply) << reply.error();
    // The dumped text is compared, so the order of the keys and the explicit null for no pending
    // approval are part of what is fixed here.
    EXPECT_EQ(reply->dump(), ordered_json({{"task",
                                            {{"taskId", "task-1"},
                                             {"identity", identity_json(ManagedRuntime::first, 7)},
                                             {"threadId", "thr-1"},
                                             {"activeTurnId", "turn-1"},
                                             {"state", "running"},
                                             {"pendingApproval", nullptr}}}})
                                 .dump());
    // Any service tier is handed on to Codex as it came.
    EXPECT_EQ(runtime.log(),
              (tests::CallLog{"a start_thread /work/project gpt-5 flex", "a start_turn thr-1 Fix it high"}));
    // The new task is routed to the account that took the thread, and its record keeps the
    // directory for later commands that need it.
    EXPECT_EQ(runtime.route("task-1")->account_id.value(), ManagedRuntime::first);
    EXPECT_EQ(runtime.record("task-1")->cwd, "/work/project");
}

TEST(ManagedStartThread, AFailedThreadOrFirstTurnLeavesNoRecordAndNoRoute) {
    // The two cases stop at different calls: one at the thread, the other at the first turn after
    // the thread was already given out.
    for (const bool turn_fails : {false, true}) {
        SCOPED_TRACE(turn_fails ? "first turn" : "thread");
        ManagedRuntime runtime;
        if (turn_fails) {
            runtime.a->threads.push_back(codex_protocol::CodexThreadHandle{"thr-1"});
            // Here Codex has a thread, yet the command still fails as a whole. The record is made
            // only when both calls succeed, so this thread is in no task's list.
            runtime.a->turns.push_back(fail(codex_protocol::CodexAppServerError::Timeout));
        } else {
            runtime.a->threads.push_back(fail(codex_protocol::CodexAppServerError::RejectedInput));
        }
        auto request = new_thread(ManagedRuntime::as_first(), "task-1");
        request.initial_turn = ManagedCodexInitialTurnRequest{.text = "Fix it", .effort = std::nullopt};
        const auto reply = managed_codex_start_thread(*runtime.state, request);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), turn_fails ? missing_session_refusal : managed_request_rejected);
        // One call when the thread is refused, two when the turn fails. After a refused thread the
        // turn must not be tried.
        EXPECT_EQ(runtime.log().size(), turn_fails ? 2u : 1u);
        EXPECT_TRUE(runtime.task_order().empty());
        EXPECT_FALSE(runtime.route("task-1"));
    }
}

TEST(ManagedStartThread, ArchivingATaskMakesRoomForThe33rd) {
    ManagedRuntime runtime;
    // Tasks 0 to 31 are exactly 32, the most that may be recorded.
    for (int index = 0; index < 32; ++index) {
        runtime.start_task(ManagedRuntime::as_first(), "task-" + std::to_string(index), "thr-" + std::to_string(index));
    }
    // No thread has been queued for this call, because the limit refuses it before the session is
    // asked.
    EXPECT_EQ(managed_codex_start_thread(*runtime.state, new_thread(ManagedRuntime::as_first(), "task-32")).error(),
              task_limit);
    ASSERT_TRUE(
        managed_codex_archive_thread(*runtime.state, thread_request(ManagedRuntime::as_first(), "task-5", "thr-5")));
    runtime.a->threads.push_back(codex_protocol::CodexThreadHandle{"thr-32"});
    // The id refused above is accepted now, so the refusal left no trace of it. One task went and
    // one came, which makes 32 again.
    EXPECT_TRUE(managed_codex_start_thread(*runtime.state, new_thread(ManagedRuntime::as_first(), "task-32")));
    EXPECT_EQ(runtime.task_order().size(), 32u);
}

// The list of records runs from the oldest to the one used last. Starting a turn counts as use, so
// task-1 goes behind task-2.
TEST(ManagedStartTurn, RunsTheTurnOnTheThreadAndMovesTheTaskToTheBack) {
    ManagedRuntime runtime;
    runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1");
    runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
    runtime.a->turns.push_back(codex_protocol::CodexTurnHandle{"turn-7"});
    runtime.a->state = CodexManagedState::Running;
    auto request = turn_request(ManagedRuntime::as_first(), "task-1", "thr-1", "go on");
    request.effort = "low";
    // The tier is an enum value here, while starting a thread takes it as free text; both reach
    // the log as a word.
    request.service_tier = codex_protocol::CodexServiceTier::Fast;
    const auto reply = managed_codex_start_turn(*runtime.state, request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["task"]["activeTurnId"], "turn-7");
    EXPECT_EQ((*reply)["task"]["state"], "running");
    EXPECT_EQ(runtime.log(), (tests::CallLog{"a start_turn_with_options thr-1 go on low fast"}));
    EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-2", "task-1"}));
}

// Neither command decides which turn is running. The handle that steering returns is not taken
// into the record, and an interrupted turn stays there as active; the state does follow the
// session each time.
TEST(ManagedSteerAndInterrupt, LeaveTheRunningTurnToTheDrainAndTakeTheSessionsState) {
    ManagedRuntime runtime;
    runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1", "turn-1");
    runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
    // The returned id is different from turn-1 on purpose, so that taking it over would be seen in
    // the reply.
    runtime.a->turns.push_back(codex_protocol::CodexTurnHandle{"turn-steered"});
    runtime.a->state = CodexManagedState::RequiresInput;
    const auto steered = managed_codex_steer_turn(
        *runtime.state, {ManagedRuntime::as_first(), task_id("task-1"), "thr-1", "turn-1", "also this"});
    ASSERT_TRUE(steered) << steered.error();
    EXPECT_EQ((*steered)["task"]["activeTurnId"], "turn-1");
    EXPECT_EQ((*steered)["task"]["state"], "requires_input");
    EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-2", "task-1"}));

    // The session reports idle while the record still names turn-1. The two can disagree in this
    // way until the events are drained, so the state alone doesn't say whether a turn is recorded.
    runtime.a->state = CodexManagedState::Idle;
    const auto interrupted = managed_codex_interrupt_turn(
        *runtime.state, {ManagedRuntime::as_first(), task_id("task-1"), "thr-1", "turn-1"});
    ASSERT_TRUE(interrupted) << interrupted.error();
    EXPECT_EQ((*interrupted)["task"]["activeTurnId"], "turn-1");
    EXPECT_EQ((*interrupted)["task"]["state"], "idle");
    EXPECT_EQ(runtime.log(), (tests::CallLog{"a steer_turn thr-1 turn-1 also this", "a interrupt_turn thr-1 turn-1"}));

    // A refused steer changes nothing.
    runtime.a->turns.push_back(fail(codex_protocol::CodexAppServerError::Rejected));
    // The summary is taken after both successful calls, so the comparison covers the refused steer
    // alone.
    const auto before = runtime.record("task-1")->summary();
    EXPECT_EQ(managed_codex_steer_turn(*runtime.state,
                                       {ManagedRuntime::as_first(), task_id("task-1"), "thr-1", "turn-1", "x"})
                  .error(),
              managed_request_rejected);
    EXPECT_EQ(runtime.record("task-1")->summary(), before);
}

// ---- fork, archive, review ----

TEST(ManagedFork, MakesANewTaskWithTheSourcesDirectory) {
    struct Row {
        const char* name;
        // The fields are the new thread's id, the ids of its turns, and the turn in progress if
        // there is one.
        codex_protocol::CodexForkHandle fork;
        const char* state;
        ordered_json active_turn;
    };
    // The state of the new task follows from the fork itself and not from the session, whose state
    // this test leaves alone. A turn in progress makes it running and is recorded as the active
    // turn; without one it is idle.
    const std::vector<Row> rows{
        {"idle", {"thr-fork", {"turn-0"}, std::nullopt}, "idle", nullptr},
        {"with a turn in progress", {"thr-fork", {"turn-0", "turn-1"}, "turn-1"}, "running", "turn-1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManagedRuntime runtime;
        // The directory is different from the one the other requests use, so the check below can
        // tell that the fork took it from its source.
        runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1", std::nullopt, "/work/source");
        runtime.a->forks.push_back(row.fork);
        auto request = fork_request(ManagedRuntime::as_first(), "task-1", "thr-1", "task-2");
        // A fork can stop at an earlier turn. The id is passed on to the session, and it shows at
        // the end of the log entry.
        request.last_turn_id = "turn-0";
        const auto reply = managed_codex_fork_thread(*runtime.state, request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["task"]["taskId"], "task-2");
        EXPECT_EQ((*reply)["task"]["threadId"], "thr-fork");
        EXPECT_EQ((*reply)["task"]["state"], row.state);
        EXPECT_EQ((*reply)["task"]["activeTurnId"], row.active_turn);
        EXPECT_EQ(runtime.record("task-2")->cwd, "/work/source");
        EXPECT_EQ(runtime.route("task-2")->account_id.value(), ManagedRuntime::first);
        // The source keeps its place and the fork comes behind it as the newest.
        EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-1", "task-2"}));
        EXPECT_EQ(runtime.log(), (tests::CallLog{"a fork_thread thr-1 turn-0"}));
    }
}

TEST(ManagedFork, AFailedForkLeavesNoRouteAnd31TasksMakeRoomForOne) {
    ManagedRuntime runtime;
    // With 31 tasks there is room for exactly one more, so a failed fork that still held its place
    // would make the second attempt fail.
    for (int index = 0; index < 31; ++index) {
        runtime.start_task(ManagedRuntime::as_first(), "task-" + std::to_string(index), "thr-" + std::to_string(index));
    }
    runtime.a->forks.push_back(fail(codex_protocol::CodexAppServerError::Protocol));
    EXPECT_EQ(
        managed_codex_fork_thread(*runtime.state, fork_request(ManagedRuntime::as_first(), "task-0", "thr-0", "task-x"))
            .error(),
        missing_session_refusal);
    // The route for the new task is gone after the failure. A route left behind would refuse the
    // same id later, as the rows for a task that is only routed show.
    EXPECT_FALSE(runtime.route("task-x"));
    EXPECT_EQ(runtime.task_order().size(), 31u);
    runtime.a->forks.push_back(codex_protocol::CodexForkHandle{"thr-x", {}, std::nullopt});
    // The same new task id is used again and works, which brings the list to the full 32.
    EXPECT_TRUE(managed_codex_fork_thread(*runtime.state,
                                          fork_request(ManagedRuntime::as_first(), "task-0", "thr-0", "task-x")));
    EXPECT_EQ(runtime.task_order().size(), 32u);
}

TEST(ManagedArchive, DropsTheThreadAndTheTaskWithItsLastThread) {
    ManagedRuntime runtime;
    runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1");
    runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
    // The second thread is put straight into the record. The front record is task-1, the first one
    // started.
    runtime.controller()->managed_tasks.front().thread_ids.push_back("thr-1b");

    // One of two threads: the task stays, now the newest.
    auto reply = managed_codex_archive_thread(*runtime.state,
                                              thread_request(ManagedRuntime::as_first(), "task-1", "thr-1"));
    ASSERT_TRUE(reply) << reply.error();
    // An archive has nothing to report, so the reply is a JSON null and not an object with a task.
    EXPECT_EQ(reply->dump(), "null");
    EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-2", "task-1"}));
    // The current thread was the one archived, so the remaining one takes its place. It has to
    // name a thread that the task still owns.
    EXPECT_EQ(runtime.record("task-1")->current_thread_id, "thr-1b");

    // A refused archive changes nothing.
    runtime.a->archives.push_back(fail(codex_protocol::CodexAppServerError::RejectedInput));
    // The thread is dropped only after the session agreed. Had it been dropped first, this failure
    // would have removed the task along with its last thread.
    EXPECT_EQ(
        managed_codex_archive_thread(*runtime.state, thread_request(ManagedRuntime::as_first(), "task-1", "thr-1b"))
            .error(),
        managed_request_rejected);
    EXPECT_TRUE(runtime.record("task-1"));

    // The last thread: the task and its route go, and the snapshot no longer lists it.
    ASSERT_TRUE(
        managed_codex_archive_thread(*runtime.state, thread_request(ManagedRuntime::as_first(), "task-1", "thr-1b")));
    EXPECT_EQ(runtime.task_order(), std::vector<std::string>{"task-2"});
    EXPECT_FALSE(runtime.route("task-1"));
    // The snapshot is built from the same records, so one task is left in it.
    const auto snapshot = nlohmann::json::parse(runtime.state->provider_snapshot_internal().value());
    EXPECT_EQ(snapshot["tasks"].size(), 1u);
    // Three calls for two threads: the second is the refused one, and the third is its repetition.
    EXPECT_EQ(runtime.log(),
              (tests::CallLog{"a archive_thread thr-1", "a archive_thread thr-1b", "a archive_thread thr-1b"}));
}

TEST(ManagedReview, RecordsTheReviewTurnOnItsThread) {
    struct Row {
        const char* name;
        const char* review_thread;
        // The threads the task owns afterwards. A review on the thread it was started from must
        // not add that thread a second time.
        std::vector<std::string> threads;
    };
    for (const Row& row : {Row{"on the same thread", "thr-1", {"thr-1"}},
                           Row{"on a new thread", "thr-review", {"thr-1", "thr-review"}}}) {
        SCOPED_TRACE(row.name);
        ManagedRuntime runtime;
        runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1");
        runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
        // The session decides where the review runs, and the handle names the thread and the turn.
        // On a new thread the task gains it and makes it current, so later commands can use it
        // under the same task.
        runtime.a->reviews.push_back(codex_protocol::CodexReviewHandle{row.review_thread, "turn-review"});
        runtime.a->state = CodexManagedState::Running;
        const auto reply = managed_codex_start_review(*runtime.state,
                                                      thread_request(ManagedRuntime::as_first(), "task-1", "thr-1"));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["task"]["threadId"], row.review_thread);
        EXPECT_EQ((*reply)["task"]["activeTurnId"], "turn-review");
        EXPECT_EQ((*reply)["task"]["state"], "running");
        EXPECT_EQ(runtime.record("task-1")->thread_ids, row.threads);
        EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-2", "task-1"}));
    }
}

// ---- approvals ----

TEST(ManagedRespondApproval, AnswersOnceAndRemembersTheAnswer) {
    ManagedRuntime runtime;
    runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1", "turn-1");
    runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
    {
        // The block ends the controller handle before the commands run, as they need the
        // controller themselves.
        auto controller = runtime.controller();
        auto& record = controller->managed_tasks.front();
        record.pending_approvals.push_back(
            pending(CodexRequestId(std::int64_t{7}), "thr-1", "turn-1", CodexApprovalKind::Permissions));
        record.state = CodexManagedState::RequiresInput;
    }
    // The same approval is answered three times with three decisions, so the outcome depends only
    // on what has happened to it before.
    const auto request = [](CodexApprovalDecision decision) {
        return answer(ManagedRuntime::as_first(), "task-1", CodexRequestId(std::int64_t{7}), "thr-1", "turn-1",
                      "item-1", decision);
    };
    // The session refuses to cancel a permissions request; the approval stays and can be answered.
    runtime.a->approval_answers.push_back(fail(codex_protocol::CodexAppServerError::RejectedInput));
    EXPECT_EQ(managed_codex_respond_approval(*runtime.state, request(CodexApprovalDecision::Cancel)).error(),
              managed_request_rejected);
    // The approval is still waiting after the refusal, and that is what makes the next answer
    // possible.
    EXPECT_EQ(runtime.record("task-1")->pending_approvals.size(), 1u);

    runtime.a->state = CodexManagedState::Running;
    const auto reply = managed_codex_respond_approval(*runtime.state, request(CodexApprovalDecision::Accept));
    ASSERT_TRUE(reply) << reply.error();
    // With the only approval answered, the task has none pending. The state now comes from the
    // session, while the turn that asked goes on as the active one.
    EXPECT_EQ((*reply)["task"]["pendingApproval"], nullptr);
    EXPECT_EQ((*reply)["task"]["state"], "running");
    EXPECT_EQ((*reply)["task"]["activeTurnId"], "turn-1");
    EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-2", "task-1"}));

    // A second answer is refused before the session hears of it.
    EXPECT_EQ(managed_codex_respond_approval(*runtime.state, request(CodexApprovalDecision::Decline)).error(),
              (CommandError{CommandErrorCode::RouteRejected, "The managed Codex approval was already resolved."}));
    // Two entries for three answers: the refused cancel and the accept were sent, the decline was
    // not.
    EXPECT_EQ(runtime.log(), (tests::CallLog{"a respond_to_approval 7 thr-1 turn-1 item-1 cancel",
                                             "a respond_to_approval 7 thr-1 turn-1 item-1 accept"}));
}

// ---- models and skills ----

codex_protocol::CodexSkillMetadata skill(const char* name, const char* path, bool enabled) {
    return codex_protocol::CodexSkillMetadata{
        .name = name, .path = path, .description = "Checks the code", .scope = "repo", .enabled = enabled};
}

// The replies are compared as whole texts, which fixes the names and the order of the keys. A
// skill's path is left out of its entry, so a caller that has only this list can start the skill
// by name but not by path.
TEST(ManagedListings, AnswerInTheSessionsOrderAndSkillsWithoutTheirPath) {
    ManagedRuntime runtime;
    codex_protocol::CodexModelCapability model{.id = "gpt-5",
                                               .model = "gpt-5",
                                               .display_name = "GPT-5",
                                               .hidden = false,
                                               .is_default = true,
                                               .default_reasoning_effort = "medium",
                                               .supported_reasoning_efforts = {"low", "medium"},
                                               .default_service_tier = std::nullopt,
                                               .service_tiers = {{"fast", "Fast", "Quicker"}}};
    runtime.a->models.push_back(std::vector{model});
    const auto models = managed_codex_list_models(*runtime.state, {ManagedRuntime::as_first(), false});
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(models->dump(),
              R"({"models":[{"id":"gpt-5","model":"gpt-5","displayName":"GPT-5","hidden":false,"isDefault":true,)"
              R"("defaultReasoningEffort":"medium","supportedReasoningEfforts":["low","medium"],)"
              R"("defaultServiceTier":null,"serviceTiers":[{"id":"fast","name":"Fast","description":"Quicker"}]}]})");

    // The disabled skill is listed too, with its flag. Leaving such skills out is the caller's
    // choice.
    runtime.a->skills.push_back(std::vector{skill("lint", "/skills/lint", true), skill("docs", "/skills/docs", false)});
    const auto skills = managed_codex_list_skills(*runtime.state, {ManagedRuntime::as_first(), "/work/project", true});
    ASSERT_TRUE(skills) << skills.error();
    EXPECT_EQ(skills->dump(),
              R"({"skills":[{"name":"lint","description":"Checks the code","enabled":true,"scope":"repo"},)"
              R"({"name":"docs","description":"Checks the code","enabled":false,"scope":"repo"}]})");

    // The directory is not checked by the command. A relative one is passed on as it is, and the
    // refusal is the session's own, which is why this call appears in the log.
    runtime.a->skills.push_back(fail(codex_protocol::CodexAppServerError::RejectedInput));
    EXPECT_EQ(managed_codex_list_skills(*runtime.state, {ManagedRuntime::as_first(), "relative", false}).error(),
              managed_request_rejected);
    // The two flags of the requests can be read from the last word: false for the models is logged
    // as visible, and true for the skills as reload.
    EXPECT_EQ(runtime.log(), (tests::CallLog{"a list_model_capabilities visible", "a list_skills /work/project reload",
                                             "a list_skills relative cached"}));
}

// Listing models or skills changes no record and no route, so it does without the coordinator and
// goes on working while that is poisoned. The other commands take the coordinator and refuse.
TEST(ManagedListings, TakeOnlyTheControllerLock) {
    ManagedRuntime runtime;
    runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1");
    // A fault while only the coordinator was held poisons it alone.
    try {
        // The exception passes through the scope that holds the coordinator, and the controller is
        // not held at that moment, so it stays usable.
        auto coordinator = runtime.state->lock_coordinator();
        throw std::runtime_error("internal fault");
    } catch (const std::runtime_error&) {}
    runtime.a->models.push_back(std::vector<codex_protocol::CodexModelCapability>{});
    EXPECT_TRUE(managed_codex_list_models(*runtime.state, {ManagedRuntime::as_first(), true}));
    runtime.a->skills.push_back(std::vector<codex_protocol::CodexSkillMetadata>{});
    EXPECT_TRUE(managed_codex_list_skills(*runtime.state, {ManagedRuntime::as_first(), "/work", false}));
    const CommandError coordinator{CommandErrorCode::RuntimeUnavailable,
                                   "The Codex account switch coordinator is unavailable."};
    for (const auto& [command, call] : every_command()) {
        // The two listing commands were shown to work just above; the remaining thirteen must all
        // give the coordinator's error.
        if (std::string(command).starts_with("list_")) continue;
        SCOPED_TRACE(command);
        EXPECT_EQ(call(*runtime.state, ManagedRuntime::as_first()).error(), coordinator);
    }
    // Only the listings reached the session. The thirteen refusals added nothing.
    EXPECT_EQ(runtime.log(), (tests::CallLog{"a list_model_capabilities hidden", "a list_skills /work cached"}));
}

// The controller is needed by all fifteen commands, the listings included, so a fault while it is
// held stops every one of them.
TEST(ManagedListings, APoisonedControllerRefusesEveryCommand) {
    ManagedRuntime runtime;
    try {
        auto controller = runtime.state->lock();
        throw std::runtime_error("internal fault");
    } catch (const std::runtime_error&) {}
    const CommandError controller{CommandErrorCode::RuntimeUnavailable, "The local provider runtime is unavailable."};
    for (const auto& [command, call] : every_command()) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(*runtime.state, ManagedRuntime::as_first()).error(), controller);
    }
    EXPECT_TRUE(runtime.log().empty());
}

TEST(ManagedSkillTurns, TheNamedTurnTakesTheOneEnabledSkillOfThatName) {
    struct Row {
        const char* name;
        std::vector<codex_protocol::CodexSkillMetadata> skills;
        // The path of the skill that must be chosen, or nothing when the name has to be refused.
        std::optional<std::string> path;
    };
    // The name must fit exactly one enabled skill, letter case included. Disabled ones don't
    // count, so a disabled and an enabled "lint" are still one match, while two enabled ones are
    // ambiguous and neither is picked.
    const std::vector<Row> rows{
        {"enabled once and disabled once",
         {skill("lint", "/off/lint", false), skill("lint", "/on/lint", true)},
         "/on/lint"},
        {"enabled twice", {skill("lint", "/one/lint", true), skill("lint", "/two/lint", true)}, std::nullopt},
        {"only in another letter case", {skill("Lint", "/skills/Lint", true)}, std::nullopt},
        {"only disabled", {skill("lint", "/off/lint", false)}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManagedRuntime runtime;
        // The skills are looked up for the directory in the task's record, since the request has
        // none. The log shows /work/source for that reason.
        runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1", std::nullopt, "/work/source");
        runtime.a->skills.push_back(row.skills);
        runtime.a->turns.push_back(codex_protocol::CodexTurnHandle{"turn-skill"});
        runtime.a->state = CodexManagedState::Running;
        const auto reply = managed_codex_start_named_skill_turn(
            *runtime.state, {ManagedRuntime::as_first(), task_id("task-1"), "thr-1", "go", "lint", "high",
                             codex_protocol::CodexServiceTier::Fast});
        if (!row.path) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), (CommandError{CommandErrorCode::RouteRejected,
                                                   "The requested managed Codex skill is unavailable or ambiguous."}));
            // The lookup was the only call: no turn was started, and the turn that was queued
            // stays unused.
            EXPECT_EQ(runtime.log(), (tests::CallLog{"a list_skills /work/source cached"}));
            EXPECT_EQ(runtime.record("task-1")->summary().active_turn_id, std::nullopt);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["task"]["activeTurnId"], "turn-skill");
        // The path found in the list is sent with the turn, along with the effort and tier of the
        // request.
        EXPECT_EQ(runtime.log(),
                  (tests::CallLog{"a list_skills /work/source cached",
                                  "a start_skill_turn_with_options thr-1 go lint " + *row.path + " high fast"}));
    }
}

// The command that is given a path does not refuse a thread with a running turn, while the named
// one does. Here the session accepts, and its new turn takes the place of turn-1 in the record.
TEST(ManagedSkillTurns, ASkillTurnOnARunningThreadIsTheSessionsToJudge) {
    ManagedRuntime runtime;
    runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1", "turn-1");
    runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
    runtime.a->turns.push_back(codex_protocol::CodexTurnHandle{"turn-2"});
    runtime.a->state = CodexManagedState::Running;
    const auto reply = managed_codex_start_skill_turn(
        *runtime.state, {ManagedRuntime::as_first(), task_id("task-1"), "thr-1", "go", "lint", "/skills/lint", "low"});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["task"]["activeTurnId"], "turn-2");
    EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-2", "task-1"}));
    EXPECT_EQ(runtime.log(), (tests::CallLog{"a start_skill_turn thr-1 go lint /skills/lint low"}));
}

// ---- realtime voice ----

TEST(ManagedRealtime, StartAndStopKeepTheThreadsSetAndNothingElse) {
    ManagedRuntime runtime;
    runtime.start_task(ManagedRuntime::as_first(), "task-1", "thr-1");
    runtime.start_task(ManagedRuntime::as_first(), "task-2", "thr-2");
    const auto before = runtime.record("task-1")->summary();
    // The session reports running, a state that other commands would copy into the record. The
    // unchanged summary below shows that voice does not.
    runtime.a->state = CodexManagedState::Running;
    runtime.a->realtime_answers.push_back(std::string("v=0 answer"));
    const auto started = managed_codex_start_realtime_voice(
        *runtime.state, {ManagedRuntime::as_first(), task_id("task-1"), "thr-1", "v=0 offer"});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->dump(), R"({"sdp":"v=0 answer"})");
    EXPECT_EQ(runtime.record("task-1")->realtime_threads, std::set<std::string>{"thr-1"});
    EXPECT_EQ(runtime.record("task-1")->summary(), before);
    EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-1", "task-2"}));

    // A stop the session refuses keeps the thread in the set, so a new start is refused.
    runtime.a->realtime_stops.push_back(fail(codex_protocol::CodexAppServerError::Timeout));
    EXPECT_EQ(
        managed_codex_stop_realtime_voice(*runtime.state, thread_request(ManagedRuntime::as_first(), "task-1", "thr-1"))
            .error(),
        missing_session_refusal);
    // The refusal comes from the set and not from the session, so this attempt with "v=0" is not
    // in the log. Removing the thread before the session confirmed the stop would have let a
    // second start through.
    EXPECT_EQ(managed_codex_start_realtime_voice(*runtime.state,
                                                 {ManagedRuntime::as_first(), task_id("task-1"), "thr-1", "v=0"})
                  .error(),
              binding_refusal);
    const auto stopped = managed_codex_stop_realtime_voice(
        *runtime.state, thread_request(ManagedRuntime::as_first(), "task-1", "thr-1"));
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->dump(), "null");
    EXPECT_TRUE(runtime.record("task-1")->realtime_threads.empty());
    EXPECT_EQ(runtime.task_order(), (std::vector<std::string>{"task-1", "task-2"}));

    // A start the session refuses leaves no realtime voice behind.
    runtime.a->realtime_answers.push_back(fail(codex_protocol::CodexAppServerError::RejectedInput));
    // The thread goes into the set only after the session has answered. Otherwise a refused start
    // would block the turns of this thread for no reason.
    EXPECT_EQ(managed_codex_start_realtime_voice(*runtime.state,
                                                 {ManagedRuntime::as_first(), task_id("task-1"), "thr-1", "x"})
                  .error(),
              managed_request_rejected);
    EXPECT_TRUE(runtime.record("task-1")->realtime_threads.empty());
    // Four entries for five calls: the start while voice was still on was refused without asking
    // the session.
    EXPECT_EQ(runtime.log(), (tests::CallLog{"a start_realtime_voice thr-1 v=0 offer", "a stop_realtime_voice thr-1",
                                             "a stop_realtime_voice thr-1", "a start_realtime_voice thr-1 x"}));
}

}  // namespace
}  // namespace wrenfold::commands
