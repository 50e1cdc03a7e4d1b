// The four hook commands through the application's own command table and setup, on a
// display-free application: the exact replies the page receives.

#include "app_sense/app_sense.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "screenshot_candidates/screenshot_candidates.h"
#include "widget_shell/state.h"
#include "widget_status_sound/widget_status_sound.h"
#include "workflow_service/workflow_service.h"
#include "app/setup.h"
#include "codex_cli_sessions/registry.h"
#include "codex_hook_bridge/codex_hook_bridge.h"
#include "command_dispatch/command_dispatch.h"
#include "commands/commands.h"
#include "tools/headless_app.h"

#include "machine.h"
#include "support/recorded_answer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace wrenfold::codex_hook_bridge {
namespace {

namespace fs = std::filesystem;
using tools::HeadlessApp;

using tests::Answer;
using tests::RecordingReply;

// One window labelled main is enough, as call() below names it as both window and webview.
shell::AppContext test_context() {
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    return context;
}

// The folder names matter to the setup tests below, which plant symlinks at codex-cli-sessions and
// workflow-engine under the config folder. If a name changes here, those links no longer lie in
// the way.
app::SetupPaths paths_of(const Machine& machine) {
    app::SetupPaths paths;
    paths.config_dir = machine.config_dir.string();
    paths.home_dir = machine.home.string();
    paths.executable = machine.executable.string();
    paths.default_codex_home = machine.codex_home.string();
    paths.sessions_dir = (machine.config_dir / "codex-cli-sessions").string();
    paths.hooks_dir = machine.hooks_dir.string();
    paths.app_sense_dir = (machine.config_dir / "app-sense").string();
    paths.widget_dir = (machine.config_dir / "widget-shell").string();
    paths.workflow_dir = (machine.config_dir / "workflow-engine").string();
    return paths;
}

// The flag tells success from failure and the text is the raw JSON reply. A failure's reply is a
// JSON string, so in the refusals below the inner quotes are part of what is compared.
const Answer not_configured_answer{true, R"({"state":"not_configured","lifecycleAvailable":false})"};
const Answer configured_answer{true, R"({"state":"configured","lifecycleAvailable":true})"};
const Answer not_changed{false, R"("Codex hooks were not changed; review the existing Codex hook settings")"};
const Answer unavailable{false, R"("Codex lifecycle state is unavailable")"};

// The states are not set up in the constructor. A test can therefore change the machine before
// start(), or leave start() out and see what the shell answers without them.
class CodexHookCommands : public ::testing::Test {
protected:
    CodexHookCommands() : app(test_context()), dispatcher(command_dispatch::command_table()) {}

    // A failed ASSERT here leaves only this function and not the test that called it; the test is
    // still marked as failed.
    void start() {
        const auto error = app::manage_states(app, paths_of(machine));
        ASSERT_FALSE(error.has_value()) << *error;
    }

    // Sends one command through the dispatcher and returns its reply. The slot must be filled by
    // the time handle() returns, which holds only for commands answered on the calling thread.
    Answer call(const std::string& command, std::string body = "{}") {
        std::optional<Answer> slot;
        shell::CommandCall invocation;
        invocation.command = command;
        invocation.window_label = "main";
        invocation.webview_label = "main";
        invocation.body = std::move(body);
        dispatcher.handle(app, std::move(invocation), std::make_unique<RecordingReply>(slot));
        EXPECT_TRUE(slot.has_value()) << command << " did not answer on the main thread";
        return slot.value_or(Answer{false, "<none>"});
    }

    // Members are destroyed in reverse order, so the machine, declared first, outlives the
    // application whose states use its folders.
    Machine machine;
    HeadlessApp app;
    command_dispatch::Dispatcher dispatcher;
};

TEST_F(CodexHookCommands, ConfigureReportAndRemoveOnAFreshHome) {
    start();
    // Taken after start(), because setup itself creates folders. What is compared later is the
    // effect of the commands alone.
    const auto fresh = machine.snapshot();
    EXPECT_EQ(call("codex_hook_status"), not_configured_answer);
    // With no event stored the command succeeds with null. The failure text is kept for a store
    // that cannot be read.
    EXPECT_EQ(call("codex_lifecycle_latest"), (Answer{true, "null"}));

    EXPECT_EQ(call("configure_codex_hooks"), configured_answer);
    EXPECT_TRUE(fs::is_regular_file(machine.hooks_json));
    EXPECT_EQ(call("codex_hook_status"), configured_answer);
    const auto installed = machine.snapshot();
    // A second configure gives the same answer as the first and must leave the installation as it
    // was.
    EXPECT_EQ(call("configure_codex_hooks"), configured_answer);
    EXPECT_EQ(machine.snapshot(), installed);

    EXPECT_EQ(call("remove_codex_hooks"), not_configured_answer);
    EXPECT_EQ(call("codex_hook_status"), not_configured_answer);
    EXPECT_EQ(machine.snapshot(), fresh);
    // Removing when nothing is installed is a success too, so the page need not ask for the status
    // first.
    EXPECT_EQ(call("remove_codex_hooks"), not_configured_answer);
    EXPECT_EQ(machine.snapshot(), fresh);
}

TEST_F(CodexHookCommands, PageArgumentsAreIgnored) {
    start();
    // The body claims that the hooks are configured. The reply still says not_configured, so it
    // comes from the machine and not from what the page sent.
    EXPECT_EQ(call("codex_hook_status", R"({"state":"configured","extra":[1]})"), not_configured_answer);
}

// Both changing commands refuse with one and the same text. The page learns the cause from the
// status command, where drift is a successful answer and not an error.
TEST_F(CodexHookCommands, DriftIsReportedAndNeverRepairedOrRemoved) {
    start();
    ASSERT_EQ(call("configure_codex_hooks"), configured_answer);
    machine.make_drifted();
    const auto before = machine.snapshot();
    EXPECT_EQ(call("configure_codex_hooks"), not_changed);
    EXPECT_EQ(call("remove_codex_hooks"), not_changed);
    EXPECT_EQ(machine.snapshot(), before);
    EXPECT_EQ(call("codex_hook_status"), (Answer{true, R"({"state":"drifted","lifecycleAvailable":false})"}));
}

// Configure alone cannot get out of this state. The page has to call remove first, after which
// configure succeeds again.
TEST_F(CodexHookCommands, ARecoverableInstallationIsRefusedThenClearedByRemove) {
    start();
    ASSERT_EQ(call("configure_codex_hooks"), configured_answer);
    machine.make_recoverable();
    const auto before = machine.snapshot();
    EXPECT_EQ(call("codex_hook_status"), (Answer{true, R"({"state":"recoverable","lifecycleAvailable":false})"}));
    EXPECT_EQ(call("configure_codex_hooks"), not_changed);
    EXPECT_EQ(machine.snapshot(), before);
    EXPECT_EQ(call("remove_codex_hooks"), not_configured_answer);
    EXPECT_FALSE(fs::exists(machine.receipt));
    EXPECT_EQ(call("configure_codex_hooks"), configured_answer);
}

TEST_F(CodexHookCommands, WithoutACodexHomeNothingIsCreatedThere) {
    // The home goes before start(), so this also shows that setup succeeds without one.
    fs::remove_all(machine.codex_home);
    start();
    EXPECT_EQ(call("codex_hook_status"), (Answer{true, R"({"state":"unavailable","lifecycleAvailable":false})"}));
    EXPECT_EQ(call("configure_codex_hooks"), not_changed);
    EXPECT_FALSE(fs::exists(machine.codex_home));
}

TEST_F(CodexHookCommands, LatestLifecycleAnswersTheStoredRecordUnchanged) {
    start();
    // This finds the very state the commands work on, so an event stored through it is what the
    // next command reads.
    auto* state = app.states().find<CodexHookBridgeState>();
    ASSERT_NE(state, nullptr);
    auto stored = state->store().ingest(R"({"hook_event_name":"SessionStart","session_id":"s1"})", 42, 42);
    ASSERT_TRUE(stored.has_value());
    // The event had no turn_id, so turnKey is null, and SessionStart yields idle. The sessionKey
    // equals the one the bridge tests expect for s1, so the key does not vary from one machine to
    // another.
    EXPECT_EQ(
        call("codex_lifecycle_latest"),
        (Answer{true,
                R"({"schemaVersion":1,"sessionKey":"36523c77c6c66c517b7bf4d97d6a55330653e2a0c5bed936daafd0a6b31f545a",)"
                R"("turnKey":null,"eventType":"SessionStart","state":"idle","observedAtUnixMs":42})"}));

    // Readable by others: refused, and the file is left as it is.
    fs::permissions(machine.store, static_cast<fs::perms>(0644));
    // The bytes are read after the mode change and compared after the refusal, which shows that
    // the command neither rewrote nor emptied the file.
    const std::string bytes = tests::read_file(machine.store);
    EXPECT_EQ(call("codex_lifecycle_latest"), unavailable);
    EXPECT_EQ(tests::read_file(machine.store), bytes);
    // Now the mode is private again and the content is at fault: a schemaVersion of 2 and none of
    // the other keys. The page gets the same text for either cause.
    tests::write_file(machine.store, "{\"schemaVersion\":2}", 0600);
    EXPECT_EQ(call("codex_lifecycle_latest"), unavailable);
}

// start() is left out on purpose, so no state is managed. The shell must answer with an error
// before the command's own code needs the bridge.
TEST_F(CodexHookCommands, WithoutTheStateTheShellsTextIsAnswered) {
    EXPECT_EQ(
        call("codex_hook_status"),
        (Answer{
            false,
            R"("state not managed for field `state` on command `codex_hook_status`; the state must be put under management before the command runs")"}));
}

// The provider runtime comes first; without a Codex program it holds the placeholder account.
TEST(CodexHookSetup, CreatesTheConfigurationFolderAndManagesEveryStateInItsPlace) {
    // The config folder is not made beforehand, unlike in the tests that follow, because creating
    // it is part of what is checked.
    Machine machine;
    HeadlessApp app(test_context());
    const auto error = app::manage_states(app, paths_of(machine));
    ASSERT_FALSE(error.has_value()) << *error;
    struct stat info {};
    ASSERT_EQ(::stat(machine.config_dir.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The order is part of the contract. Setup stops at the first state that fails and keeps those
    // before it, so a state's place decides what remains after a failure; the next three tests
    // rely on that.
    const std::vector<std::type_index> expected{
        std::type_index(typeid(commands::ProviderRuntimeState)),
        std::type_index(typeid(codex_cli_sessions::CodexCliSessionRegistry)),
        std::type_index(typeid(CodexHookBridgeState)),
        std::type_index(typeid(codex_desktop_activity::CodexDesktopActivityState)),
        std::type_index(typeid(codex_desktop_followup::CodexDesktopFollowupState)),
        std::type_index(typeid(codex_desktop_followup::CodexSystemUsageState)),
        std::type_index(typeid(screenshot_candidates::ScreenshotCandidateState)),
        std::type_index(typeid(app_sense::AppSenseState)),
        std::type_index(typeid(widget_shell::WidgetShellState)),
        std::type_index(typeid(widget_status_sound::WidgetStatusSoundState)),
        std::type_index(typeid(workflow_service::DesktopWorkflowState))};
    // Comparing whole vectors checks order and number together, so a state added to setup has to
    // be added to the list above as well.
    EXPECT_EQ(app.states().order(), expected);
    // Setup prepares the bridge but must not install hooks without being asked.
    EXPECT_TRUE(fs::is_empty(machine.codex_home));
}

// The workflow state is the last one in the order, so its failure leaves the other ten of the
// eleven in place.
TEST(CodexHookSetup, AWorkflowFolderThatIsASymlinkStopsTheStartWithEveryOtherStateInPlace) {
    Machine machine;
    machine.make_config_dir();
    fs::create_directories(machine.dir.path() / "elsewhere");
    // The link sits exactly where paths_of() puts the workflow folder, and its target is a real
    // directory, so being a link is its one fault.
    fs::create_directory_symlink(machine.dir.path() / "elsewhere", machine.config_dir / "workflow-engine");
    HeadlessApp app(test_context());
    EXPECT_EQ(app::manage_states(app, paths_of(machine)),
              std::optional<std::string>("workflow storage path is unsafe"));
    EXPECT_EQ(app.states().order().size(), 10U);
    EXPECT_EQ(app.states().find<workflow_service::DesktopWorkflowState>(), nullptr);
}

// The bridge is third in the order, so the provider runtime and the session registry are already
// managed when it fails.
TEST(CodexHookSetup, AHooksFolderThatIsASymlinkStopsTheStart) {
    Machine machine;
    machine.make_config_dir();
    fs::create_directories(machine.dir.path() / "elsewhere");
    fs::create_directory_symlink(machine.dir.path() / "elsewhere", machine.hooks_dir);
    HeadlessApp app(test_context());
    EXPECT_EQ(app::manage_states(app, paths_of(machine)),
              std::optional<std::string>("Codex hook storage path is unsafe"));
    // The states before the failing one stay; the bridge is not managed.
    const std::vector<std::type_index> expected{std::type_index(typeid(commands::ProviderRuntimeState)),
                                                std::type_index(typeid(codex_cli_sessions::CodexCliSessionRegistry))};
    EXPECT_EQ(app.states().order(), expected);
}

// The registry is second in the order, so the provider runtime alone is left.
TEST(CodexHookSetup, ASessionsFolderThatIsASymlinkStopsTheStartRightAfterTheProviderRuntime) {
    Machine machine;
    machine.make_config_dir();
    fs::create_directories(machine.dir.path() / "elsewhere");
    fs::create_directory_symlink(machine.dir.path() / "elsewhere", machine.config_dir / "codex-cli-sessions");
    HeadlessApp app(test_context());
    EXPECT_EQ(app::manage_states(app, paths_of(machine)),
              std::optional<std::string>("the Wrenfold CLI session registry is unavailable"));
    const std::vector<std::type_index> expected{std::type_index(typeid(commands::ProviderRuntimeState))};
    EXPECT_EQ(app.states().order(), expected);
    // Setup stopped before the bridge's turn, so its folder was not created either.
    EXPECT_FALSE(fs::exists(machine.hooks_dir));
}

TEST(CodexHookTable, ServesTheFourHookCommandsOnTheMainThreadInNameOrder) {
    const auto table = command_dispatch::command_table();
    // The comparison is a strict less-than on the name, which makes this a check of order and not
    // of duplicates.
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const auto& left, const auto& right) { return left.name < right.name; }));
    for (const char* name :
         {"codex_hook_status", "codex_lifecycle_latest", "configure_codex_hooks", "remove_codex_hooks"}) {
        SCOPED_TRACE(name);
        const auto found = std::find_if(table.begin(), table.end(),
                                        [&](const auto& spec) { return spec.name == name; });
        ASSERT_NE(found, table.end());
        // call() depends on this: a command run on another thread could return from handle()
        // before its reply had reached the slot.
        EXPECT_EQ(found->runs_on, command_dispatch::RunsOn::MainThread);
    }
}

// The hooks store's lock taken as another process would, let go by another thread after `hold`.
// `released` turns true just before the lock goes, so a call that returns with it still false
// did not wait for the lock.
class LockHeldElsewhere {
public:
    // The lock is taken on the constructing thread, so it is already held when the constructor
    // returns. A call made next is certain to start against a held lock unless the hold has run
    // out by then.
    LockHeldElsewhere(const fs::path& store, std::chrono::milliseconds hold) {
        auto lock = codex_hooks::StoreLock::acquire(store);
        EXPECT_TRUE(lock.has_value());
        if (lock) m_lock.emplace(std::move(*lock));
        m_releaser = std::jthread([this, hold] {
            std::this_thread::sleep_for(hold);
            // The flag must be set before the lock goes. The other way round, a call that had
            // waited could return and still read false.
            m_released = true;
            m_lock.reset();
        });
    }

    [[nodiscard]] bool released() const { return m_released; }

private:
    std::optional<codex_hooks::StoreLock> m_lock;
    // Atomic because the releasing thread writes it while the test thread may be reading it.
    std::atomic<bool> m_released = false;
    std::jthread m_releaser;  // last, so it is joined before the lock it releases goes
};

// Longer than the 100 ms a lock of the common kind waits, well within the store's patience.
constexpr std::chrono::milliseconds brief_hold{400};

TEST_F(CodexHookCommands, ALockHeldBrieflyElsewhereIsWaitedForAndNoCallFails) {
    // The folder is made by hand because the first lock is taken before start(), which would
    // otherwise create it. It gets mode 0700, the one the bridge itself sets.
    machine.make_config_dir();
    fs::create_directory(machine.hooks_dir);
    fs::permissions(machine.hooks_dir, fs::perms::owner_all);
    {
        // For setup only success is checked, not whether it waited. The blocks below also check
        // released(), because those commands must have waited for the lock.
        const LockHeldElsewhere held(machine.store, brief_hold);
        start();
    }
    {
        // Each lock has its own block. Leaving the block joins the releasing thread, so the lock
        // is free before the next one is taken.
        const LockHeldElsewhere held(machine.store, brief_hold);
        EXPECT_EQ(call("configure_codex_hooks"), configured_answer);
        EXPECT_TRUE(held.released());
    }
    {
        const LockHeldElsewhere held(machine.store, brief_hold);
        // Reading the status waits for the lock as well, so a brief hold elsewhere does not show
        // as unavailable.
        EXPECT_EQ(call("codex_hook_status"), configured_answer);
        EXPECT_TRUE(held.released());
    }
    {
        const LockHeldElsewhere held(machine.store, brief_hold);
        EXPECT_EQ(call("remove_codex_hooks"), not_configured_answer);
        EXPECT_TRUE(held.released());
    }
    EXPECT_EQ(call("codex_hook_status"), not_configured_answer);
}

struct ContentionRow {
    const char* name;
    // The state to set up before the command is refused. As a refusal changes nothing,
    // status_after names that same state: false goes with not_configured and true with configured.
    bool installed_before;
    const char* command;
    Answer status_after;
};

const ContentionRow contention_rows[] = {
    {"ConfigureOnAFreshHome", false, "configure_codex_hooks", not_configured_answer},
    {"RemoveOfAnInstallation", true, "remove_codex_hooks", configured_answer},
};

TEST_F(CodexHookCommands, ContentionOutlastingTheWaitIsLoggedAndIsNotTakenForDrift) {
    start();
    for (const ContentionRow& row : contention_rows) {
        SCOPED_TRACE(row.name);
        // Brings the machine to the row's starting state whatever the previous row left. Removing
        // when nothing is installed succeeds, so the first row can begin this way too.
        ASSERT_EQ(call(row.installed_before ? "configure_codex_hooks" : "remove_codex_hooks"),
                  row.installed_before ? configured_answer : not_configured_answer);
        {
            // Held as a relay holds it, whose lock file stays: what the refused call must leave
            // as it was is everything the holder left.
            auto held = codex_hooks::StoreLock::acquire(machine.store);
            // The lock is held by the thread that makes the call, so it cannot be let go
            // meanwhile. The command has to use up its wait and give up.
            ASSERT_TRUE(held.has_value());
            // Taken while the lock is held, so whatever acquiring it put on the disk is part of
            // the comparison.
            const auto before = machine.snapshot();
            // Capturing starts right before the call and ends right after it, so the line count
            // below covers this one command.
            testing::internal::CaptureStderr();
            EXPECT_EQ(call(row.command), not_changed);
            const std::string logged = testing::internal::GetCapturedStderr();
            EXPECT_NE(logged.find("Codex hooks store"), std::string::npos) << logged;
            EXPECT_NE(logged.find("held by another process"), std::string::npos) << logged;
            // One refusal gives one line. The test with eight processes relies on the same rule
            // when it compares lines with refusals.
            EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
            EXPECT_EQ(machine.snapshot(), before);
        }
        // The lock went at the end of the block, so the status can be read again. It must be the
        // one from before the call: a refusal for contention leaves neither drift nor a half-made
        // installation.
        EXPECT_EQ(call("codex_hook_status"), row.status_after);
    }
}

}  // namespace
}  // namespace wrenfold::codex_hook_bridge
