// The provider runtime's views through the dispatcher: the rows, the replies the page receives,
// and what a command answers once an internal fault has poisoned a lock.

#include "command_dispatch/command_dispatch.h"
#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "commands/commands.h"
#include "tools/headless_app.h"

#include "support/recorded_answer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrenfold::command_dispatch {
namespace {

using tests::Answer;
using tests::RecordingReply;

// Sends commands with JSON bodies through the dispatcher over the real command table and compares
// the exact answer text. A body passes through the state lookup, the argument reading and then the
// runtime, and the tests pin which of these steps answers first. The fixtures hold a headless app
// whose managed states start out without the provider runtime; the manage helpers add a
// placeholder runtime and its neighbours, and some tests leave them out on purpose. Commands that
// run on the main thread go through call, those on the lane through call_lane.
class ProviderCommands : public testing::Test {
protected:
    // The recorder writes into the local slot, which is read as soon as handle returns. This suits
    // main-thread commands; a command answering later would find the slot already read, so lane
    // commands use call_lane instead.
    Answer call(const std::string& command) {
        std::optional<Answer> slot;
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.body = "{}";
        m_dispatcher.handle(m_app, std::move(call), std::make_unique<RecordingReply>(slot));
        // A fatal assertion cannot be used in a function that returns a value, so an empty slot is
        // reported here and the fallback answer below lets the caller's comparison fail as well.
        EXPECT_TRUE(slot.has_value()) << command << " answered on the main thread at once";
        return slot.value_or(Answer{false, "no answer"});
    }
    // Returns a reference to the state now owned by the app, so that a test can reach its locks.
    // It is valid for as long as the app keeps the state.
    commands::ProviderRuntimeState& manage_placeholder() {
        auto state = commands::ProviderRuntimeState::from_controller(commands::ProviderRuntimeController(
            commands::ProviderRuntimeService::unavailable(1'800'000'000'000), std::nullopt, "/home/user/.codex"));
        // Taken before the move below, because the local owner no longer refers to the state
        // afterwards.
        auto& held = *state;
        m_app.states().manage(std::move(state));
        return held;
    }

    // Declared before the dispatcher, so it is destroyed after it.
    tools::HeadlessApp m_app{shell::AppContext{}};
    Dispatcher m_dispatcher{command_table()};
};

TEST_F(ProviderCommands, BothViewsRunOnTheMainThread) {
    for (const char* name : {"provider_contract", "provider_snapshot"}) {
        const CommandSpec* row = m_dispatcher.find(name);
        // Fatal, because the row is dereferenced on the next line.
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->runs_on, RunsOn::MainThread) << name;
    }
}

TEST_F(ProviderCommands, ThePlaceholderAnswersBothViews) {
    manage_placeholder();
    const Answer contract = call("provider_contract");
    EXPECT_TRUE(contract.ok);
    EXPECT_EQ(nlohmann::json::parse(contract.body)["dataMode"], "unavailable");
    // Parsing loses the order of the keys, so the raw text is compared too: position 0 means the
    // answer begins with exactly these keys in this order.
    EXPECT_EQ(contract.body.find(R"({"schemaVersion":1,"dataMode":"unavailable","activeIdentity":)"), 0u);
    const Answer snapshot = call("provider_snapshot");
    EXPECT_TRUE(snapshot.ok);
    // Indexing a non-const JSON value creates absent entries as null, so a snapshot without
    // accounts fails this comparison instead of ending the program.
    EXPECT_EQ(nlohmann::json::parse(snapshot.body)["accounts"][0]["id"], "codex-unavailable");
}

// No state is managed here. The expected body is a JSON string, with its quotes as part of the
// text, while the runtime's own errors are JSON objects with a code and a message.
TEST_F(ProviderCommands, WithoutTheStateTheShellsTextIsAnswered) {
    EXPECT_EQ(
        call("provider_snapshot"),
        (Answer{
            false,
            R"("state not managed for field `state` on command `provider_snapshot`; the state must be put under management before the command runs")"}));
}

// The exception has to leave the scope of both guards, so that unwinding destroys them, the
// controller's first, while the fault is in flight. The catch then lets the test go on and ask the
// views what they answer afterwards.
TEST_F(ProviderCommands, AfterAFaultInsideBothLocksTheViewsAnswerTheControllersSentence) {
    auto& state = manage_placeholder();
    try {
        auto coordinator = state.lock_coordinator();
        auto controller = state.lock();
        throw std::runtime_error("internal fault");
    } catch (const std::runtime_error&) {}
    const Answer refused{false,
                         R"({"code":"runtime_unavailable","message":"The local provider runtime is unavailable."})"};
    EXPECT_EQ(call("provider_contract"), refused);
    EXPECT_EQ(call("provider_snapshot"), refused);
    // Asked directly, the coordinator's lock reports its own sentence, which differs from the one
    // both views give the page.
    EXPECT_EQ(state.lock_coordinator().error().message, "The Codex account switch coordinator is unavailable.");
}

// Kept by hand: a new managed command is checked for its lane only once its name is added here.
const std::vector<std::string> managed_commands{
    "managed_codex_archive_thread",       "managed_codex_drain_events",
    "managed_codex_fork_thread",          "managed_codex_interrupt_turn",
    "managed_codex_list_models",          "managed_codex_list_skills",
    "managed_codex_respond_approval",     "managed_codex_start_named_skill_turn",
    "managed_codex_start_realtime_voice", "managed_codex_start_review",
    "managed_codex_start_skill_turn",     "managed_codex_start_thread",
    "managed_codex_start_turn",           "managed_codex_steer_turn",
    "managed_codex_stop_realtime_voice",
};

// Reuses the app, the dispatcher and the placeholder of the base fixture, and adds a way to call
// commands that run on the lane, for which the base's immediate read of the slot does not fit.
class ManagedCommandRows : public ProviderCommands {
protected:
    Answer call_lane(const std::string& command, const std::string& body) {
        return tests::answer_of(m_dispatcher, m_app, command, body);
    }
};

TEST_F(ManagedCommandRows, EveryManagedCommandRunsOnTheLane) {
    for (const auto& name : managed_commands) {
        const CommandSpec* row = m_dispatcher.find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->runs_on, RunsOn::Lane) << name;
    }
}

// The placeholder would refuse any well-formed request here with runtime_unavailable. A
// duplicate-field answer therefore shows that the body was read, and refused, before the runtime
// had its say.
TEST_F(ManagedCommandRows, AKeyGivenTwiceIsRefusedBeforeTheRuntimeIsAsked) {
    manage_placeholder();
    // A run of keys without braces, so that rows can put further keys before or after it. The
    // first row puts another providerId in front, which makes the duplicate.
    const std::string identity = R"("providerId":"codex","accountId":"codex-managed-a","credentialGeneration":7)";
    struct Row {
        const char* name;
        const char* command;
        std::string body;
        Answer answer;
    };
    // Builds the refusal as a JSON string, outer quotes included. For `text` given twice it reads
    // "invalid args `request` for command `managed_codex_start_turn`: duplicate field `text`".
    const auto refused = [](const std::string& command, const std::string& why) {
        return Answer{false, "\"invalid args `request` for command `" + command + "`: " + why + "\""};
    };
    const Answer unavailable{
        false, R"({"code":"runtime_unavailable","message":"An exact active live managed Codex session is required."})"};
    // The repeated key sits at different depths: in the identity, in the request, in the nested
    // first turn and beside the request itself. The refusal names `request` as the argument in all
    // four. The last row is the control: without a repeat, the same start_turn body reaches the
    // runtime.
    const std::vector<Row> rows{
        {"an identity key", "managed_codex_drain_events", R"({"request":{"providerId":"codex",)" + identity + "}}",
         refused("managed_codex_drain_events", "duplicate field `providerId`")},
        {"a key of the request", "managed_codex_start_turn",
         "{\"request\":{" + identity + R"(,"taskId":"t","threadId":"a","text":"x","text":"y"}})",
         refused("managed_codex_start_turn", "duplicate field `text`")},
        {"a key of the first turn", "managed_codex_start_thread",
         "{\"request\":{" + identity + R"(,"taskId":"t","cwd":"/w","initialTurn":{"text":"x","text":"y"}}})",
         refused("managed_codex_start_thread", "duplicate field `text`")},
        {"the request itself", "managed_codex_drain_events",
         "{\"request\":{" + identity + "},\"request\":{" + identity + "}}",
         refused("managed_codex_drain_events", "duplicate field `request`")},
        {"nothing repeated", "managed_codex_start_turn",
         "{\"request\":{" + identity + R"(,"taskId":"t","threadId":"a","text":"x"}})", unavailable},
    };
    for (const auto& row : rows) {
        // The comparison below is one line for all rows, so the trace tells which row failed.
        // EXPECT lets the remaining rows run.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(call_lane(row.command, row.body), row.answer);
    }
}

// The body also lacks its request, yet the answer is about the state: states are looked up before
// arguments are read.
TEST_F(ManagedCommandRows, WithoutTheStateTheShellsTextIsAnswered) {
    EXPECT_EQ(
        call_lane("managed_codex_drain_events", "{}"),
        (Answer{
            false,
            R"("state not managed for field `state` on command `managed_codex_drain_events`; the state must be put under management before the command runs")"}));
}

// The switch and the Desktop-only relaunch over the placeholder runtime, whose data is not live:
// the switch changes only the router, the relaunch needs live data.
// Only the home directory is named.
shell::DesktopPaths home_paths(const std::filesystem::path& home) {
    shell::DesktopPaths paths;
    paths.home_dir = home.string();
    return paths;
}

// Has its own app rather than the base fixture's, because the home directory must lie in the
// temporary folder. The commands here need neighbouring states besides the provider runtime, and
// the tests choose which of them to manage.
class AccountSwitchCommands : public testing::Test {
protected:
    void manage_placeholder() {
        m_app.states().manage(commands::ProviderRuntimeState::from_controller(commands::ProviderRuntimeController(
            commands::ProviderRuntimeService::unavailable(1'800'000'000'000), std::nullopt, std::nullopt)));
    }
    // Must return void for the fatal assertion inside it. That assertion leaves just this helper,
    // not the calling test, which would then run on without these states.
    void manage_neighbours() {
        auto sessions = codex_cli_sessions::CodexCliSessionRegistry::from_root(m_dirs.path() / "codex-cli-sessions");
        ASSERT_TRUE(sessions);
        // Built while the registry is still in place, since it takes the registry as an argument.
        // Moving the registry into the app first would hand over a moved-from object.
        m_app.states().manage(std::make_unique<codex_desktop_followup::CodexDesktopFollowupState>(
            codex_desktop_followup::CodexDesktopFollowupState::from_codex_homes_with_reconciliation_store(
                m_dirs.path(), m_dirs.path(), *sessions)));
        m_app.states().manage(std::make_unique<codex_cli_sessions::CodexCliSessionRegistry>(std::move(*sessions)));
    }
    Answer call_lane(const std::string& command, const std::string& body) {
        return tests::answer_of(m_dispatcher, m_app, command, body);
    }

    // Declared first, because the app's initializer below reads its path, and destroyed last,
    // after the app and the dispatcher.
    tests::TempDir m_dirs;
    tools::HeadlessApp m_app{shell::AppContext{}, home_paths(m_dirs.path())};
    Dispatcher m_dispatcher{command_table()};
};

TEST_F(AccountSwitchCommands, BothRunOnTheLane) {
    for (const char* name : {"switch_codex_account", "relaunch_codex_desktop_for_account"}) {
        const CommandSpec* row = m_dispatcher.find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->runs_on, RunsOn::Lane) << name;
    }
}

// Covers both how a request is read and the order of the runtime's checks. The two commands differ
// in form: the switch refuses an array, while the relaunch takes one with its four values in
// order.
TEST_F(AccountSwitchCommands, RequestsAreReadAsSentAndAnsweredByTheRuntime) {
    manage_placeholder();
    manage_neighbours();
    // A whole object, used both as the expected identity and in the answer; the selection below is
    // a run of keys without braces, to be joined into a request.
    const std::string placeholder =
        R"({"providerId":"codex","accountId":"codex-unavailable","credentialGeneration":1})";
    const std::string selection =
        R"("providerId":"codex","accountId":"codex-unavailable","credentialGeneration":1,"selectionScope":"observed-profile")";
    const auto refused = [](const std::string& command, const std::string& why) {
        return Answer{false, "\"invalid args `request` for command `" + command + "`: " + why + "\""};
    };
    // Shared by two rows. The placeholder's revision is 1; the switch expects 2 and the relaunch
    // names 3, so both are stale.
    const Answer stale{
        false,
        R"({"code":"stale_identity","message":"The active Codex account changed before this switch was confirmed. Refresh and try again."})"};
    struct Row {
        const char* name;
        const char* command;
        std::string body;
        Answer answer;
    };
    // The relaunch rows show an order: revision 1 gets as far as the need for live data, while
    // revision 3 is refused as stale before that. Likewise, the switch rows for a wrong scope and
    // an unknown account carry the current identity, or they would be answered as stale.
    const std::vector<Row> rows{
        {"the placeholder switched to itself", "switch_codex_account",
         R"({"request":{"expectedActiveIdentity":)" + placeholder + "," + selection + "}}",
         Answer{true, R"({"operationEpoch":0,"previous":)" + placeholder + R"(,"current":)" + placeholder + "}"}},
        {"a selection key twice", "switch_codex_account",
         R"({"request":{"expectedActiveIdentity":)" + placeholder + "," + selection + R"(,"accountId":"x"}})",
         refused("switch_codex_account", "duplicate field `accountId`")},
        {"an identity key twice", "switch_codex_account",
         R"({"request":{"expectedActiveIdentity":{"providerId":"codex","providerId":"codex","accountId":"codex-unavailable","credentialGeneration":1},)" +
             selection + "}}",
         refused("switch_codex_account", "duplicate field `providerId`")},
        {"the switch as an array", "switch_codex_account",
         R"({"request":["codex","codex-unavailable",1,"observed-profile"]})",
         refused("switch_codex_account", "invalid type: sequence, expected struct AccountSwitchCommandRequest")},
        {"another revision expected", "switch_codex_account",
         R"({"request":{"expectedActiveIdentity":{"providerId":"codex","accountId":"codex-unavailable","credentialGeneration":2},)" +
             selection + "}}",
         stale},
        {"a managed scope for the placeholder", "switch_codex_account",
         R"({"request":{"expectedActiveIdentity":)" + placeholder +
             R"(,"providerId":"codex","accountId":"codex-unavailable","credentialGeneration":1,"selectionScope":"managed-profile"}})",
         Answer{
             false,
             R"({"code":"unsupported_selection_scope","message":"The selection scope does not match the selected Codex account."})"}},
        {"an unknown account", "switch_codex_account",
         R"({"request":{"expectedActiveIdentity":)" + placeholder +
             R"(,"providerId":"codex","accountId":"codex-other","credentialGeneration":1,"selectionScope":"observed-profile"}})",
         Answer{false, R"({"code":"unknown_account","message":"The selected managed profile is unavailable."})"}},
        {"the relaunch as an array", "relaunch_codex_desktop_for_account",
         R"({"request":["codex","codex-unavailable",1,"observed-profile"]})",
         Answer{
             false,
             R"({"code":"runtime_unavailable","message":"Codex Desktop restart requires the live provider runtime."})"}},
        {"the relaunch of another revision", "relaunch_codex_desktop_for_account",
         R"({"request":["codex","codex-unavailable",3,"observed-profile"]})", stale},
        {"the relaunch with three values", "relaunch_codex_desktop_for_account",
         R"({"request":["codex","codex-unavailable",1]})",
         refused("relaunch_codex_desktop_for_account",
                 "invalid length 3, expected struct AccountSelectionRequest with 4 elements")},
        {"the relaunch with a key twice", "relaunch_codex_desktop_for_account",
         "{\"request\":{" + selection + R"(,"selectionScope":"x"}})",
         refused("relaunch_codex_desktop_for_account", "duplicate field `selectionScope`")},
    };
    // The rows share one app. The successful first row switches the placeholder to itself, so
    // revision 1 is still the active identity that later rows expect.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(call_lane(row.command, row.body), row.answer);
    }
}

// The runtime is managed but its neighbours are not, and the empty body has no request either. The
// state is what gets named.
TEST_F(AccountSwitchCommands, WithoutTheFollowUpStateTheShellsTextIsAnswered) {
    manage_placeholder();
    EXPECT_EQ(
        call_lane("switch_codex_account", "{}"),
        (Answer{
            false,
            R"("state not managed for field `followups` on command `switch_codex_account`; the state must be put under management before the command runs")"}));
}

// The order of steps matters: the first call must come before the neighbours are managed. The same
// malformed account is then sent twice, answered first with the state's text and later with the
// account's own error.
TEST_F(AccountSwitchCommands, TheSignInPollRunsOnTheLaneAndReadsItsAccountAfterTheStates) {
    const CommandSpec* spec = m_dispatcher.find("poll_codex_profile_login");
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->runs_on, RunsOn::Lane);
    manage_placeholder();
    EXPECT_EQ(
        call_lane("poll_codex_profile_login", R"({"accountId":"no spaces"})"),
        (Answer{
            false,
            R"("state not managed for field `followups` on command `poll_codex_profile_login`; the state must be put under management before the command runs")"}));
    manage_neighbours();
    // The wording comes from the account type itself, so this test pins how the text is wrapped
    // and not what it says.
    const std::string bad_id = domain::AccountId::create("no spaces").error().display_text();
    struct Row {
        std::string body;
        Answer answer;
    };
    // A well-formed account reaches the runtime, which knows no such login. A malformed or absent
    // one is refused while the arguments are read.
    const std::vector<Row> rows{
        {R"({"accountId":"codex-managed-a"})",
         {false, R"({"code":"unknown_login","message":"The managed Codex login session is unavailable."})"}},
        {R"({"accountId":"no spaces"})",
         {false, "\"invalid args `accountId` for command `poll_codex_profile_login`: " + bad_id + "\""}},
        {"{}",
         {false,
          R"("invalid args `accountId` for command `poll_codex_profile_login`: command poll_codex_profile_login missing required key accountId")"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(call_lane("poll_codex_profile_login", row.body), row.answer);
    }
}

// Unlike the sign-in poll, these commands answer with just the provider state managed. Accepted
// arguments end in a runtime error from the placeholder, bad ones in an argument refusal.
TEST_F(ManagedCommandRows, TheProfileCommandsAnswerThePlaceholderAndRefuseBadArguments) {
    manage_placeholder();
    struct Row {
        const char* command;
        std::string body;
        Answer answer;
    };
    // Takes the argument's name as well, since some of these commands read `accountId` and another
    // reads `request`.
    const auto refused = [](const std::string& key, const std::string& command, const std::string& why) {
        return Answer{false, "\"invalid args `" + key + "` for command `" + command + "`: " + why + "\""};
    };
    const std::string bad_id = domain::AccountId::create("no spaces").error().display_text();
    // The label may come as an object or as an array of one value, and both get the same answer. A
    // repeated key and an unknown key are both refused.
    const std::vector<Row> rows{
        {"delete_codex_profile",
         R"({"accountId":"codex-managed-a"})",
         {false,
          R"({"code":"runtime_unavailable","message":"Codex profile removal is only available for a live managed profile."})"}},
        {"delete_codex_profile", R"({"accountId":"no spaces"})", refused("accountId", "delete_codex_profile", bad_id)},
        {"cancel_codex_profile_login",
         R"({"accountId":"codex-managed-a"})",
         {false, R"({"code":"unknown_login","message":"The managed Codex login session is unavailable."})"}},
        {"cancel_codex_profile_login", R"({"accountId":"no spaces"})",
         refused("accountId", "cancel_codex_profile_login", bad_id)},
        {"begin_codex_profile_login",
         R"({"request":{"label":"Work"}})",
         {false, R"({"code":"runtime_unavailable","message":"The managed provider registry is unavailable."})"}},
        {"begin_codex_profile_login",
         R"({"request":["Work"]})",
         {false, R"({"code":"runtime_unavailable","message":"The managed provider registry is unavailable."})"}},
        {"begin_codex_profile_login", R"({"request":{"label":"Work","label":"Home"}})",
         refused("request", "begin_codex_profile_login", "duplicate field `label`")},
        {"begin_codex_profile_login", R"({"request":{"label":"Work","color":"red"}})",
         refused("request", "begin_codex_profile_login", "unknown field `color`, expected `label`")},
    };
    for (const auto& row : rows) {
        // The std::string in the middle is needed: the command is a plain character pointer, and
        // two of those cannot be added.
        SCOPED_TRACE(row.command + std::string(" ") + row.body);
        const CommandSpec* spec = m_dispatcher.find(row.command);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->runs_on, RunsOn::Lane);
        EXPECT_EQ(call_lane(row.command, row.body), row.answer);
    }
}

}  // namespace
}  // namespace wrenfold::command_dispatch
