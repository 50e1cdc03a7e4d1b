// Removing a managed profile: the refusals in the order the command checks them, each leaving
// the runtime and the registry as they were, and a removal that takes the account out of both
// while its home keeps its history. The registry is a real one in a temporary folder.

#include "commands/commands.h"
#include "commands/runtime_fixtures.h"
#include "commands/scripted_control.h"
#include "profile_registry/registry_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::tests {
namespace {

namespace fs = std::filesystem;
using codex_sessions::CodexManagedState;
using commands::CommandErrorCode;
using commands::ProviderRuntimeController;
using profile_registry::tests::FailingFileOperations;

// The id expected of the active account once a managed profile has been removed.
const std::string system_id = "codex-current";

// The system account (active) and two managed accounts, "work" and "home", stored in a real
// registry, each with a scripted session and a credentials file in its home.
class DeletionRuntime {
public:
    // The work sits in build() because GoogleTest's ASSERT macros return from the function, which
    // a constructor does not allow.
    DeletionRuntime() { build(); }

    void build() {
        const ManualWallClock clock(profile_registry::tests::test_now);
        auto registry = profile_registry::CodexProfileRegistry::load(m_root.path(), clock, m_operations);
        ASSERT_TRUE(registry);
        // The system profile goes in first; the loop adds the managed profiles after it.
        std::vector<codex_sessions::CodexLiveProfile> live{system_profile()};
        for (const char* label : {"Work", "Home"}) {
            auto prepared = registry->prepare_profile(label);
            ASSERT_TRUE(prepared);
            // The first byte is the label's first letter, 'W' or 'H', so the two profiles are
            // bound to different principals.
            prepared->record.bind_principal(codex_protocol::PrincipalDigest{static_cast<unsigned char>(label[0])});
            ASSERT_TRUE(registry->commit_profile(prepared->record));
            const auto spec = registry->spec_for(prepared->record);
            // Gives the home a credentials file, so a test can tell a refusal, which keeps it,
            // from a removal, which deletes it.
            std::ofstream(*spec.codex_home / "auth.json") << R"({"tokens":{}})";
            live.push_back(live_profile(spec, std::string(label) + "@example.com"));
            // Filled in label order, which work() and home() rely on: index 0 is "Work" and index
            // 1 is "Home".
            ids.push_back(prepared->record.account_id);
        }
        auto service = commands::ProviderRuntimeService::live_codex_profiles_with_saved(live, {}, std::nullopt,
                                                                                        fixture_now);
        ASSERT_TRUE(service) << service.error();
        // The service owns the control, while the test keeps the shared record behind it. The
        // record can therefore still be read after a removal has destroyed the control.
        service->sessions.insert_or_assign(key(work()), std::make_unique<ScriptedControl>(work_session));
        service->sessions.insert_or_assign(key(home()), std::make_unique<ScriptedControl>(home_session));
        work_session->name = "work";
        home_session->log = work_session->log;
        home_session->name = "home";
        // Service and registry are moved into the controller; from here on they are reached
        // through controller().
        state = commands::ProviderRuntimeState::from_controller(
            ProviderRuntimeController(std::move(*service), std::move(*registry), std::nullopt));
    }

    [[nodiscard]] const std::string& work() const { return ids[0]; }
    [[nodiscard]] const std::string& home() const { return ids[1]; }
    static domain::AccountKey key(const std::string& id) { return commands::account_key(account_id(id)); }
    // The guard holds the state's lock for as long as it lives. Let it go before calling a command
    // on the state: use it as a temporary, or keep it in its own block. A failed lock makes
    // value() throw.
    [[nodiscard]] commands::ControllerGuard controller() const { return state->lock().value(); }
    [[nodiscard]] fs::path home_of(const std::string& id) const {
        return profile_registry::CodexProfileRegistry::profile_home(m_root.path(), id);
    }

    // A task of `owner` on `thread`, routed to it, in `task_state`; the active account stays.
    commands::ManagedCodexTaskRecord& add_task(const std::string& owner, const std::string& task,
                                               const std::string& thread,
                                               CodexManagedState task_state = CodexManagedState::Complete) {
        auto guard = controller();
        auto& router = guard->service.router;
        // A copy of the id, needed to restore the active account after the switch below.
        const auto active = router.active_account().id();
        // The router gives a new task to the active account, so the owner has to be active while
        // the task starts.
        EXPECT_TRUE(router.switch_active(account_id(owner)));
        auto identity = router.start_task(domain::TaskId::create(task).value());
        EXPECT_TRUE(identity);
        EXPECT_TRUE(router.switch_active(active));
        // The record takes the identity the router has just issued, so route and record agree. The
        // two rows that expect claim_changed break this agreement on purpose.
        guard->managed_tasks.push_back(commands::ManagedCodexTaskRecord::create(
            domain::TaskId::create(task).value(), *identity, "/work/" + task, thread, std::nullopt, task_state));
        // The reference points into managed_tasks and outlives the guard, so use it at once,
        // before another task is added or the list is cleared.
        return guard->managed_tasks.back();
    }

    // What a refusal must leave alone, as text to compare.
    [[nodiscard]] std::string picture() const {
        // One guard covers the whole text, so its parts describe the same moment.
        auto guard = controller();
        std::string out = guard->service.snapshot();
        for (const auto& record : guard->managed_tasks) out += " task:" + record.task_id.value();
        for (const auto& [account, session] : guard->service.sessions) out += " session:" + account.account_id.value();
        for (const auto& [account, spec] : guard->service.profile_specs) out += " spec:" + account.account_id.value();
        // The number is part of the text, so a generation that was merely raised also counts as a
        // change.
        for (const auto& [account, generation] : guard->service.usage_stream_generations) {
            out += " generation:" + account.account_id.value() + "=" + std::to_string(generation);
        }
        // One refusal row takes the registry away, so it may be absent here.
        if (guard->registry) {
            for (const auto& record : guard->registry->profiles()) out += " registered:" + record.account_id;
        }
        return out;
    }

    // Members are destroyed in reverse order, so the state goes first, while the session records,
    // the file operations and the folder still exist.
    TempDir m_root;
    FailingFileOperations m_operations;
    std::vector<std::string> ids;
    std::shared_ptr<ScriptedRecord> work_session = std::make_shared<ScriptedRecord>();
    std::shared_ptr<ScriptedRecord> home_session = std::make_shared<ScriptedRecord>();
    std::unique_ptr<commands::ProviderRuntimeState> state;
};

// Gives each test a runtime of its own, with the helpers in direct reach. The refusal table uses a
// plain TEST instead, because it needs a new runtime for every row.
class ProfileDeletion : public ::testing::Test, public DeletionRuntime {};

// One way to be refused: how to bring it about and the exact error it must give.
struct RefusalRow {
    const char* name;
    // Sets the refusal up on the runtime; answers the account to remove.
    std::function<std::string(DeletionRuntime&)> arrange;
    commands::CommandError expected;
};

// Shared by the rows for work that is not finished, whether the task state, an approval, a
// realtime thread, an active turn or the session itself shows it.
constexpr commands::CommandError unfinished{
    CommandErrorCode::RouteRejected,
    "Finish active, approval-bound, realtime, or failed managed work before removing this account."};
// Expected when the router's routes and the task records no longer match, in either direction.
constexpr commands::CommandError claim_changed{CommandErrorCode::RouteRejected,
                                               "A managed task claim changed before this profile could be removed."};

void expect_refused(const RefusalRow& row) {
    // A new runtime, so what one row arranges cannot reach the next.
    DeletionRuntime t;
    const std::string target = row.arrange(t);
    // Taken after the arrangement, so the row's own changes are part of the expected picture.
    const std::string before = t.picture();
    auto removed = commands::delete_codex_profile(*t.state, account_id(target));
    // Ends this row alone if the removal went through; the remaining rows still run.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), row.expected);
    EXPECT_EQ(t.picture(), before);
    // The picture covers memory, not files, so the credentials on disk are checked separately, for
    // the target and for its neighbour.
    EXPECT_TRUE(fs::exists(t.home_of(t.work()) / "auth.json"));
    EXPECT_TRUE(fs::exists(t.home_of(t.home()) / "auth.json"));
}

TEST(ProfileDeletionRefusal, EachRefusalChangesNothing) {
    // Rows follow the order of the command's checks. A row should trip its own check and pass the
    // earlier ones, or it would get an earlier error.
    const std::vector<RefusalRow> rows{
        {"not live",
         [](DeletionRuntime& t) {
             // The temporary guard is released at the end of this statement, before the command
             // takes the lock.
             t.controller()->service.data_mode = commands::DataMode::Unavailable;
             return t.work();
         },
         {CommandErrorCode::RuntimeUnavailable, "Codex profile removal is only available for a live managed profile."}},
        {"the active account",
         [](DeletionRuntime& t) {
             EXPECT_TRUE(t.controller()->service.router.switch_active(account_id(t.work())));
             return t.work();
         },
         {CommandErrorCode::RouteRejected, "Switch to another Codex account before removing this profile."}},
        {"no registry",
         [](DeletionRuntime& t) {
             // The account itself is still live and inactive, so the absent registry is what stops
             // the removal.
             t.controller()->registry.reset();
             return t.work();
         },
         {CommandErrorCode::RuntimeUnavailable, "The managed provider registry is unavailable."}},
        {"an account the router knows and the registry does not",
         [](DeletionRuntime& t) {
             // Added to the router alone. Being known there is not enough; the registry must list
             // the account too.
             const std::string unlisted = "codex-managed-unlisted";
             EXPECT_TRUE(t.controller()->service.router.add_account(
                 domain::AccountProfile::create(domain::ProviderMode::CodexManaged, account_id(unlisted), generation(3),
                                                "Unlisted", std::nullopt, std::nullopt)
                     .value()));
             return unlisted;
         },
         {CommandErrorCode::UnknownAccount, "The managed Codex profile is unavailable."}},
        {"a task waiting for input",
         [](DeletionRuntime& t) {
             // The task state alone blocks here: the record has no approval, realtime thread or
             // active turn.
             t.add_task(t.work(), "task-1", "thr-1", CodexManagedState::RequiresInput);
             return t.work();
         },
         unfinished},
        {"a failed task",
         [](DeletionRuntime& t) {
             t.add_task(t.work(), "task-1", "thr-1", CodexManagedState::Error);
             return t.work();
         },
         unfinished},
        {"a pending approval",
         [](DeletionRuntime& t) {
             // The task state stays at its default, Complete, so the open approval is the one
             // thing that blocks.
             t.add_task(t.work(), "task-1", "thr-1")
                 .pending_approvals.push_back({codex_protocol::CodexRequestId{std::int64_t{4}}, "thr-1", "turn-1",
                                               "item-1", codex_protocol::CodexApprovalKind::Command});
             return t.work();
         },
         unfinished},
        {"a realtime thread",
         [](DeletionRuntime& t) {
             // Again a Complete task; the realtime thread is enough to refuse.
             t.add_task(t.work(), "task-1", "thr-1").realtime_threads.insert("thr-1");
             return t.work();
         },
         unfinished},
        {"an active turn",
         [](DeletionRuntime& t) {
             // Maps the thread to a turn still in progress, which blocks even though the task
             // state says Complete.
             t.add_task(t.work(), "task-1", "thr-1").active_turns.emplace("thr-1", "turn-1");
             return t.work();
         },
         unfinished},
        {"a record whose route names another generation",
         [](DeletionRuntime& t) {
             // The route keeps the generation the router issued while the record now says 999, so
             // they no longer name the same owner.
             t.add_task(t.work(), "task-1", "thr-1").owner.credential_generation = generation(999);
             return t.work();
         },
         claim_changed},
        {"a route without its record",
         [](DeletionRuntime& t) {
             t.add_task(t.work(), "task-1", "thr-1");
             // The opposite mismatch: the router still routes task-1, but no record describes it.
             t.controller()->managed_tasks.clear();
             return t.work();
         },
         claim_changed},
        {"a session that is running",
         [](DeletionRuntime& t) {
             t.add_task(t.work(), "task-1", "thr-1");
             // The task record says Complete; it is the session's own state that reports running
             // work.
             t.work_session->state = CodexManagedState::Running;
             return t.work();
         },
         unfinished},
        {"a task without a session",
         [](DeletionRuntime& t) {
             t.add_task(t.work(), "task-1", "thr-1");
             // With a task to hand over, the session is needed to check and resume its threads. An
             // account without tasks can go without one, as a later test shows.
             t.controller()->service.sessions.erase(t.key(t.work()));
             return t.work();
         },
         {CommandErrorCode::RuntimeUnavailable, "An exact active live managed Codex session is required."}},
        {"a thread the session will not let go",
         [](DeletionRuntime& t) {
             t.add_task(t.work(), "task-1", "thr-1");
             // Scripts a failure for the first of the two calls made per thread, the transfer
             // check. The session's error must come back in its translated form.
             t.work_session->transfer_checks.push_back(fail(codex_protocol::CodexAppServerError::Rejected));
             return t.work();
         },
         commands::control_failure_error(codex_protocol::CodexAppServerError::Rejected)},
        {"a thread the session cannot resume",
         [](DeletionRuntime& t) {
             t.add_task(t.work(), "task-1", "thr-1");
             // The check passes here and the second call, the resume, fails.
             t.work_session->resumes.push_back(fail(codex_protocol::CodexAppServerError::Timeout));
             return t.work();
         },
         commands::control_failure_error(codex_protocol::CodexAppServerError::Timeout)},
        {"the registry file cannot be written",
         [](DeletionRuntime& t) {
             // The target has no tasks, so the earlier checks pass and the failure comes when the
             // registry is saved. The unchanged picture then shows that runtime and registry in
             // memory were not altered ahead of the failed write.
             t.m_operations.fail(FailingFileOperations::Call::Write,
                                 profile_registry::tests::temporary_file(t.m_root.path()));
             return t.home();
         },
         {CommandErrorCode::RuntimeUnavailable, "The managed provider registry is unavailable."}},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(row.name);
        expect_refused(row);
    }
}

TEST_F(ProfileDeletion, AnIdleAccountGoesWithItsTasksWhileItsHomeKeepsItsHistory) {
    add_task(work(), "task-1", "thr-1");
    // A task of the other account, which must keep its route and record after the removal.
    add_task(home(), "task-2", "thr-2", CodexManagedState::Idle);
    // Scripted resume answers are used in order, so thr-1 is queued before thr-1b.
    work_session->resumes.push_back(std::string("thr-1"));
    {
        auto guard = controller();
        // The front record is task-1, which was added first. A second thread shows that the
        // removal goes through the whole thread list and not just the first entry.
        guard->managed_tasks.front().thread_ids.push_back("thr-1b");
        // A second control over the same record, kept for usage, so the removal has an entry to
        // clear in that map too.
        guard->service.usage_sessions.insert_or_assign(key(work()), std::make_unique<ScriptedControl>(work_session));
    }
    work_session->resumes.push_back(std::string("thr-1b"));

    ASSERT_TRUE(commands::delete_codex_profile(*state, account_id(work())));

    // Each thread is checked and then resumed before the next one starts, with the task's working
    // folder /work/task-1. A failed check therefore comes before the resume of that thread.
    EXPECT_EQ(work_session->calls(), (std::vector<std::string>{
                                         "validate_idle_thread_transfer_source thr-1",
                                         "resume_idle_thread_for_transfer thr-1 /work/task-1",
                                         "validate_idle_thread_transfer_source thr-1b",
                                         "resume_idle_thread_for_transfer thr-1b /work/task-1",
                                     }));
    // Read from the record the test kept, since the control itself has left the service.
    EXPECT_FALSE(work_session->alive);
    EXPECT_TRUE(home_session->alive);
    auto guard = controller();
    const auto& service = guard->service;
    EXPECT_EQ(service.router.account(account_id(work())), nullptr);
    EXPECT_EQ(service.router.active_account().id().value(), system_id);
    EXPECT_FALSE(service.router.task_owner(domain::TaskId::create("task-1").value()));
    // Must hold before the next line dereferences the owner.
    ASSERT_TRUE(service.router.task_owner(domain::TaskId::create("task-2").value()));
    EXPECT_EQ(service.router.task_owner(domain::TaskId::create("task-2").value())->account_id.value(), home());
    ASSERT_EQ(guard->managed_tasks.size(), 1U);
    EXPECT_EQ(guard->managed_tasks.front().task_id.value(), "task-2");
    EXPECT_FALSE(service.sessions.contains(key(work())));
    EXPECT_FALSE(service.usage_sessions.contains(key(work())));
    EXPECT_FALSE(service.profile_specs.contains(key(work())));
    EXPECT_FALSE(service.usage_stream_generations.contains(key(work())));
    EXPECT_TRUE(service.profile_specs.contains(key(home())));
    EXPECT_EQ(guard->registry->find(work()), nullptr);
    EXPECT_NE(guard->registry->find(home()), nullptr);
    // The published snapshot must forget the task as well, not just the internal lists.
    EXPECT_EQ(guard->snapshot().find("task-1"), std::string::npos);

    // The folder stays with its history; the credentials file is what has to go.
    const fs::path removed_home = home_of(work());
    EXPECT_TRUE(fs::is_directory(removed_home));
    EXPECT_FALSE(fs::exists(removed_home / "auth.json"));
    bool marked = false;
    // Looks for the marker by its full text, so the test does not depend on the file's name. The
    // text is made from the account id, so a marker for another account would not match.
    for (const auto& entry : fs::directory_iterator(removed_home)) {
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        marked = marked || text == profile_registry::tests::marker_text(work());
    }
    EXPECT_TRUE(marked);
}

TEST_F(ProfileDeletion, AnAccountWithoutSessionOrTasksGoesToo) {
    // Without a session the removal can still succeed, because this account has no tasks whose
    // threads need checking.
    controller()->service.sessions.erase(key(home()));
    ASSERT_TRUE(commands::delete_codex_profile(*state, account_id(home())));
    auto guard = controller();
    EXPECT_EQ(guard->service.router.account(account_id(home())), nullptr);
    EXPECT_EQ(guard->registry->find(home()), nullptr);
    // The other account's session must not be called on behalf of the removed one.
    EXPECT_TRUE(work_session->calls().empty());
}

TEST_F(ProfileDeletion, TheLastManagedAccountLeavesOnlyTheSystemMode) {
    ASSERT_TRUE(commands::delete_codex_profile(*state, account_id(work())));
    // A second removal on the same state shows that the first left runtime and registry fit for
    // another.
    ASSERT_TRUE(commands::delete_codex_profile(*state, account_id(home())));
    auto guard = controller();
    // The managed mode must go together with the last managed account, or the list would offer a
    // mode that no account has.
    EXPECT_EQ(guard->service.connected_account_modes,
              (std::vector<domain::ProviderMode>{domain::ProviderMode::CodexSystemCompanion}));
    EXPECT_TRUE(guard->service.profile_specs.empty());
    EXPECT_TRUE(guard->registry->profiles().empty());
}

// ---- The router without one account ----

domain::AccountProfile profile(const std::string& id, domain::ProviderMode mode, std::uint64_t credential_generation) {
    // The id also serves as the display name.
    return domain::AccountProfile::create(mode, account_id(id), generation(credential_generation), id, std::nullopt,
                                          std::nullopt)
        .value();
}

// A service over `profiles` with `active` active and a task routed to each managed account.
commands::ProviderRuntimeService service_over(std::vector<domain::AccountProfile> profiles, const std::string& active) {
    // Begins with an unavailable service and replaces its router; the tests here use the router
    // and the list of account modes, not sessions or a registry.
    auto service = commands::ProviderRuntimeService::unavailable(fixture_now);
    service.router = router::AccountSessionRouter::create(profiles, account_id(active)).value();
    for (const auto& account : profiles) {
        // The system account gets no task, so the routes cover managed accounts alone.
        if (account.mode() != domain::ProviderMode::CodexManaged) continue;
        // Each account is made active in turn because a new task goes to the active one. For m-a
        // this gives the route task-m-a.
        EXPECT_TRUE(service.router.switch_active(account.id()));
        EXPECT_TRUE(service.router.start_task(domain::TaskId::create("task-" + account.id().value()).value()));
    }
    // Undoes the switches of the loop and sets the account the row asked for.
    EXPECT_TRUE(service.router.switch_active(account_id(active)));
    return service;
}

TEST(RouterWithoutManagedProfile, KeepsEveryOtherRouteAndChoosesTheActiveAccount) {
    using domain::ProviderMode;
    const auto system = profile("codex-current", ProviderMode::CodexSystemCompanion, 1);
    const auto a = profile("m-a", ProviderMode::CodexManaged, 3);
    const auto b = profile("m-b", ProviderMode::CodexManaged, 4);
    const auto c = profile("m-c", ProviderMode::CodexManaged, 5);
    struct Row {
        const char* name;
        std::vector<domain::AccountProfile> accounts;
        std::string active;
        std::string removed;
        std::string expected_active;
    };
    // In the second row m-b goes and m-c and m-a remain. m-a takes over although m-c is listed
    // first, so the choice follows the id and not the order of the list.
    const std::vector<Row> rows{
        {"the active account goes, the system account takes over", {system, a, b}, "m-a", "m-a", "codex-current"},
        {"without a system account the smallest id takes over", {c, a, b}, "m-b", "m-b", "m-a"},
        {"another account goes, the active one stays", {system, a, b, c}, "m-c", "m-a", "m-c"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto service = service_over(row.accounts, row.active);
        auto rebuilt = service.router_without_managed_profile(account_id(row.removed));
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        // The result has two layers: an error, or a success that may hold no router. Both are
        // checked before the double dereference below.
        ASSERT_TRUE(rebuilt->has_value());
        const auto& router = **rebuilt;
        EXPECT_EQ(router.active_account().id().value(), row.expected_active);
        EXPECT_EQ(router.account(account_id(row.removed)), nullptr);
        EXPECT_EQ(router.accounts().size(), row.accounts.size() - 1);
        // The expected routes are the original ones minus the removed account's. In the first row
        // task-m-a goes and task-m-b stays, with its identity unchanged.
        std::map<domain::TaskId, domain::EventIdentity> expected_routes = service.router.task_owners();
        expected_routes.erase(domain::TaskId::create("task-" + row.removed).value());
        EXPECT_EQ(router.task_owners(), expected_routes);
        // The call builds a separate router; the service's own must still hold every account, so a
        // caller can drop the result without undoing anything.
        EXPECT_EQ(service.router.accounts().size(), row.accounts.size());
    }
}

TEST(RouterWithoutManagedProfile, TheLastAccountLeavesNoRouter) {
    auto service = service_over({profile("m-a", domain::ProviderMode::CodexManaged, 3)}, "m-a");
    // Removing the sole account is a success with an empty result, not an error, since a router
    // has no account left to make active.
    auto rebuilt = service.router_without_managed_profile(account_id("m-a"));
    ASSERT_TRUE(rebuilt);
    EXPECT_FALSE(rebuilt->has_value());
}

TEST(RetainConnectedAccountModes, FollowsTheRouter) {
    using domain::ProviderMode;
    auto service = service_over({profile("codex-current", ProviderMode::CodexSystemCompanion, 1),
                                 profile("m-a", ProviderMode::CodexManaged, 3)},
                                "codex-current");
    // Brings the list of modes in line with the accounts the router holds at this moment.
    service.retain_connected_account_modes();
    EXPECT_EQ(service.connected_account_modes,
              (std::vector<ProviderMode>{ProviderMode::CodexSystemCompanion, ProviderMode::CodexManaged}));
    // The new router is built from the old one and then moved over it. The list of modes does not
    // follow by itself, which is why the next call is needed.
    service.router = std::move(**service.router_without_managed_profile(account_id("m-a")));
    service.retain_connected_account_modes();
    EXPECT_EQ(service.connected_account_modes, (std::vector<ProviderMode>{ProviderMode::CodexSystemCompanion}));
}

}  // namespace
}  // namespace wrenfold::tests
