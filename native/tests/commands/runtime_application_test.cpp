// The runtime application through the fakes of its two neighbours, and the two commands around
// it: one table of where an application fails and how, run three times per row. Alone it shows the
// failure, its three flags and every call up to it; inside the account switch and the Desktop-only
// relaunch it shows the recovery calls that follow, the page's text, the marker, and that every
// reservation and the switch flag are released.

#include "commands/switch_world.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

using codex_cli_sessions::CodexCliSessionError;
using tests::account_id;
using tests::CliSideRecord;
using tests::DesktopSideRecord;
using tests::generation;
using tests::PrintTo;
using tests::SwitchWorld;

// The calls of each stage when all goes well. "{new}" stands for the new Codex home's folder
// name: the managed profile's for the switch, ".codex" for the relaunch under the same homes.
const std::vector<std::string> receipts{"cli lock", "load", "partition", "remove s3", "cli unlock"};
// One reservation for each task to be carried over, with its thread and working folder. The third
// receipt, s3, is removed as stale before this stage and is not reserved.
const std::vector<std::string> reserve{"reserve t1 /work/a", "reserve t2 /work/b"};
// The reverse of the order in which they were reserved. The entries stand last in the
// application's log, after success as well as after failure.
const std::vector<std::string> released{"release t2", "release t1"};
const std::vector<std::string> mark{"mark"};
// The first name is the Codex home and the second the sqlite home. The second stays ".codex" in
// both uses, because the profiles share the system's sqlite home.
const std::vector<std::string> relaunch{"relaunch {new} .codex"};
const std::vector<std::string> rebind{"rebind {new} .codex"};
// One round of verification. The application makes two and compares them, which is why `pass`
// appears twice in a row in the lists below.
const std::vector<std::string> pass{"verify t1", "verify t2"};
// The lock was given up after the first look at the receipts, so they are loaded and sorted again
// under a new lock. The number in "replace 2" counts the receipts to move, t1 and t2.
const std::vector<std::string> move{"cli lock", "load", "partition", "replace 2 {new} .codex", "cli unlock"};
const std::vector<std::string> clear{"clear"};
// What recovery does when Codex Desktop was touched: relaunch and rebind under the old homes.
const std::vector<std::string> restore{"relaunch .codex .codex", "rebind .codex .codex"};

// Joins the stages into one flat list in the order given. A stage cut short by a failure is
// written in place as a braced list, such as {"verify t1"}.
std::vector<std::string> calls(std::initializer_list<std::vector<std::string>> stages) {
    std::vector<std::string> all;
    for (const auto& stage : stages) all.insert(all.end(), stage.begin(), stage.end());
    return all;
}

// Constants of one source file are initialised from top to bottom, so this list has to stay below
// the stages it copies.
const std::vector<std::string> applied = calls(
    {receipts, reserve, mark, relaunch, rebind, pass, pass, move, clear, released});

// What the caller answers after the failure and its recovery.
enum class Answer { Success, OwnError, Unrecovered, CheckpointKept };

// One case for all three tests. The script sets up the fakes; `application` lists the calls up to
// the failure and the release after it; `recovery` lists what the switch or the relaunch does
// next.
struct ApplicationRow {
    const char* name;
    // Runs once on fresh records before the command. The first row leaves it empty, so it is
    // tested before it is called.
    std::function<void(DesktopSideRecord&, CliSideRecord&)> script;
    // None: the application succeeds.
    std::optional<RuntimeTargetFailure> failure;
    std::vector<std::string> application;
    // Not used when the application runs alone, because recovery belongs to the command around it.
    std::vector<std::string> recovery;
    Answer answer;
    // Whether the recovery marker is still set at the end. In the rows below that is so exactly
    // where the answer is Unrecovered or CheckpointKept.
    bool marker;
    // The router cannot be switched back (only a switch has that step).
    bool switch_back_fails = false;
};

constexpr CommandErrorCode unavailable_code = CommandErrorCode::RuntimeUnavailable;
constexpr CommandErrorCode rejected_code = CommandErrorCode::RouteRejected;

// The three flags are given by position. In the rows, `checkpoint` is true from the attempt to
// write the marker onwards, `touched` from the relaunch onwards, and `unrecoverable` only when the
// CLI tasks could not be restored or the marker not cleared.
RuntimeTargetFailure failed(CommandErrorCode code, std::string_view text, bool touched, bool unrecoverable,
                            bool checkpoint) {
    return RuntimeTargetFailure{command_error(code, text), touched, unrecoverable, checkpoint};
}

constexpr std::string_view cli_update = "Codex Desktop switched, but Wrenfold could not update its owned CLI sessions.";
constexpr std::string_view receipt_unverified =
    "Codex Desktop switched, but an app-owned CLI receipt could not be verified; no uncertain CLI was terminated.";
// Shared by the rows in which verifying a task fails, whether in the first pass or the second.
constexpr std::string_view item_failed =
    "The selected Codex account could not load an owned CLI task; the existing CLI was left running.";

template <typename T>
std::deque<T> queue(std::initializer_list<T> values) {
    // Entries answer successive calls, and calls beyond the last entry go well. One QuitDeclined
    // therefore fails the application's relaunch and lets recovery's relaunch succeed, while two
    // entries script both.
    return std::deque<T>(values);
}

using Outcome = DesktopRelaunchOutcome;
using Kind = std::optional<CodexCliSessionError>;

// The rows follow the order of the steps, and the recovery grows with them. Before the marker
// there is nothing to undo; when writing it failed it is only cleared; once Codex Desktop was
// touched the old homes are restored and the marker cleared. If any part of that fails, the marker
// is set again and stays.
const ApplicationRow application_rows[] = {
    {"AllGoesWell", {}, std::nullopt, applied, {}, Answer::Success, false},
    {"NoDesktopAppAnywhere",
     [](auto& desktop, auto&) {
         // A missing desktop app is not a failure: the rebind, both passes and the move of the CLI
         // tasks follow as usual.
         desktop.relaunch_outcomes = queue({Outcome::AppNotFound, Outcome::AppNotFound});
     },
     std::nullopt,
     applied,
     {},
     Answer::Success,
     false},
    {"CliLockPoisoned",
     [](auto&, auto& cli) { cli.lock_outcomes = queue({false}); },
     failed(unavailable_code, cli_update, false, false, false),
     {"cli lock"},
     {},
     Answer::OwnError,
     false},
    {"UnreadableReceipt",
     [](auto&, auto& cli) { cli.rejected = 1; },
     failed(rejected_code, receipt_unverified, false, false, false),
     {"cli lock", "load", "cli unlock"},
     {},
     Answer::OwnError,
     false},
    {"UnclassifiedProcess",
     [](auto&, auto& cli) { cli.partition_outcomes = queue<Kind>({CodexCliSessionError::OwnershipUnverified}); },
     failed(rejected_code, receipt_unverified, false, false, false),
     {"cli lock", "load", "partition", "cli unlock"},
     {},
     Answer::OwnError,
     false},
    {"StaleReceiptNotRemoved",
     [](auto&, auto& cli) { cli.remove_outcomes = queue<Kind>({CodexCliSessionError::RegistryUnavailable}); },
     failed(unavailable_code, cli_update, false, false, false),
     receipts,
     {},
     Answer::OwnError,
     false},
    {"OwnedReceiptWithoutThread",
     [](auto&, auto& cli) { cli.receipts[1].resume_thread_id.reset(); },
     failed(unavailable_code, "Wrenfold could not safely resume every owned CLI task with the selected account.", false,
            false, false),
     receipts,
     {},
     Answer::OwnError,
     false},
    {"OwnedCliUnderOtherHomes",
     [](auto&, auto& cli) { cli.receipts[1].sqlite_home = "/elsewhere"; },
     failed(rejected_code,
            "An owned CLI belongs to a different Codex runtime profile; no app or CLI process was changed.", false,
            false, false),
     receipts,
     {},
     Answer::OwnError,
     false},
    {"ReservationRefused",
     [](auto& desktop, auto&) {
         // The first reservation is granted and the second refused. Both attempts are logged, but
         // only t1 was held, so only t1 is released. This is before the marker, so recovery has
         // nothing to do.
         desktop.reserve_outcomes = queue({true, false});
     },
     failed(rejected_code,
            "The account switch stopped because an owned CLI task could not be verified through Codex app-server.",
            false, false, false),
     calls({receipts, reserve, {"release t1"}}),
     {},
     Answer::OwnError,
     false},
    {"CheckpointNotWritten", [](auto& desktop, auto&) { desktop.mark_outcomes = queue({false}); },
     failed(unavailable_code, "The Codex account switch could not record its recovery checkpoint.", false, false, true),
     calls({receipts, reserve, mark, released}), clear, Answer::OwnError, false},
    {"HomeUnverified", [](auto& desktop, auto&) { desktop.relaunch_outcomes = queue({Outcome::HomeUnverified}); },
     failed(rejected_code, "The selected Codex profile could not be verified for Desktop restart.", true, false, true),
     calls({receipts, reserve, mark, relaunch, released}), calls({restore, clear}), Answer::OwnError, false},
    {"QuitDeclined", [](auto& desktop, auto&) { desktop.relaunch_outcomes = queue({Outcome::QuitDeclined}); },
     failed(rejected_code, "Codex Desktop declined the graceful quit request.", true, false, true),
     calls({receipts, reserve, mark, relaunch, released}), calls({restore, clear}), Answer::OwnError, false},
    {"QuitTimedOut", [](auto& desktop, auto&) { desktop.relaunch_outcomes = queue({Outcome::QuitTimedOut}); },
     failed(rejected_code, "Codex Desktop did not quit in time; it was not force-terminated.", true, false, true),
     calls({receipts, reserve, mark, relaunch, released}), calls({restore, clear}), Answer::OwnError, false},
    {"ReopenFailed", [](auto& desktop, auto&) { desktop.relaunch_outcomes = queue({Outcome::ReopenFailed}); },
     failed(unavailable_code, "Codex Desktop could not be reopened with the selected account.", true, false, true),
     calls({receipts, reserve, mark, relaunch, released}), calls({restore, clear}), Answer::OwnError, false},
    {"UnsupportedBothWays",
     [](auto& desktop, auto&) {
         // The first answer fails the application and the second fails recovery's own relaunch.
         // Recovery then stops before the rebind and sets the marker again.
         desktop.relaunch_outcomes = queue({Outcome::Unsupported, Outcome::Unsupported});
     },
     failed(unavailable_code, "Codex Desktop restart is unavailable on this platform.", true, false, true),
     calls({receipts, reserve, mark, relaunch, released}),
     {"relaunch .codex .codex", "mark"},
     Answer::Unrecovered,
     true},
    {"RebindFailed", [](auto& desktop, auto&) { desktop.rebind_outcomes = queue({false}); },
     failed(unavailable_code, "Codex Desktop restarted, but its control profile could not be rebound.", true, false,
            true),
     calls({receipts, reserve, mark, relaunch, rebind, released}), calls({restore, clear}), Answer::OwnError, false},
    {"NoDesktopAppAndAnItemFails",
     [](auto& desktop, auto&) {
         // The missing app is tolerated both times, so the failed verification of t1 is the error.
         // The failure still counts as touched, and recovery rebinds to the old homes.
         desktop.relaunch_outcomes = queue({Outcome::AppNotFound, Outcome::AppNotFound});
         desktop.verify_outcomes = queue({false});
     },
     failed(rejected_code, item_failed, true, false, true),
     calls({receipts, reserve, mark, relaunch, rebind, {"verify t1"}, released}), calls({restore, clear}),
     Answer::OwnError, false},
    {"AnItemOfTheSecondPassFails",
     [](auto& desktop, auto&) {
         // The first two answers are for t1 and t2 in the first pass, so the third fails t1 in the
         // second. The log ends there and t2 is not verified again.
         desktop.verify_outcomes = queue({true, true, false});
     },
     failed(rejected_code, item_failed, true, false, true),
     calls({receipts, reserve, mark, relaunch, rebind, pass, {"verify t1"}, released}), calls({restore, clear}),
     Answer::OwnError, false},
    {"PassesDiffer",
     [](auto& desktop, auto&) {
         using Mode = CodexAccessMode;
         // Every verification here succeeds, yet t2's access mode changes to FullAccess by the
         // second pass. The two passes no longer agree, so the CLI tasks are not moved.
         desktop.access_modes["t2"] = queue({Mode::Ask, Mode::Ask, Mode::FullAccess});
     },
     failed(rejected_code,
            "The selected Codex account task state changed during verification; the existing CLI was left running.",
            true, false, true),
     calls({receipts, reserve, mark, relaunch, rebind, pass, pass, released}), calls({restore, clear}),
     Answer::OwnError, false},
    {"CliLockPoisonedForTheMove",
     [](auto&, auto& cli) {
         // The first lock serves the reading of the receipts, the second the move. A lock that was
         // not obtained is not given back, so "cli lock" stands without its "cli unlock".
         cli.lock_outcomes = queue({true, false});
     },
     failed(unavailable_code, cli_update, true, false, true),
     calls({receipts, reserve, mark, relaunch, rebind, pass, pass, {"cli lock"}, released}), calls({restore, clear}),
     Answer::OwnError, false},
    {"MoveFailedAndRestored",
     [](auto&, auto& cli) { cli.replace_outcomes = queue<Kind>({CodexCliSessionError::TerminationFailed}); },
     failed(rejected_code, "Codex Desktop switched, but an owned CLI did not quit; it was not force-terminated.", true,
            false, true),
     calls({receipts, reserve, mark, relaunch, rebind, pass, pass, move, released}), calls({restore, clear}),
     Answer::OwnError, false},
    {"MoveFailedUnrestored",
     [](auto&, auto& cli) { cli.replace_outcomes = queue<Kind>({CodexCliSessionError::RecoveryIncomplete}); },
     failed(unavailable_code,
            "The Codex CLI account switch failed and one or more previous CLI tasks could not be restored "
            "automatically.",
            true, true, true),
     calls({receipts, reserve, mark, relaunch, rebind, pass, pass, move, released}), calls({restore, mark}),
     Answer::Unrecovered, true},
    {"MarkerNotCleared", [](auto& desktop, auto&) { desktop.clear_outcomes = queue({false}); },
     failed(unavailable_code,
            "The Codex account switch completed, but its verified runtime state could not be recorded.", true, true,
            true),
     calls({receipts, reserve, mark, relaunch, rebind, pass, pass, move, clear, released}), calls({restore, mark}),
     Answer::Unrecovered, true},
    {"RecoveredButCheckpointKept",
     [](auto& desktop, auto&) {
         // Recovery brings the old homes back but cannot clear the marker, so it marks again. The
         // work is recovered, and the answer reports the checkpoint and not the declined quit.
         desktop.relaunch_outcomes = queue({Outcome::QuitDeclined});
         desktop.clear_outcomes = queue({false});
     },
     failed(rejected_code, "Codex Desktop declined the graceful quit request.", true, false, true),
     calls({receipts, reserve, mark, relaunch, released}), calls({restore, clear, mark}), Answer::CheckpointKept, true},
    {"RecoveryRelaunchFails",
     [](auto& desktop, auto&) {
         // The application's relaunch is declined and recovery's times out. Without a relaunch
         // there is no rebind, so only the new mark follows.
         desktop.relaunch_outcomes = queue({Outcome::QuitDeclined, Outcome::QuitTimedOut});
     },
     failed(rejected_code, "Codex Desktop declined the graceful quit request.", true, false, true),
     calls({receipts, reserve, mark, relaunch, released}),
     {"relaunch .codex .codex", "mark"},
     Answer::Unrecovered,
     true},
    {"RecoveryRebindFails",
     [](auto& desktop, auto&) {
         // The failed verification of t1 starts the recovery. The first rebind answer went to the
         // application, so the second fails recovery after its relaunch, and the marker is set
         // instead of cleared.
         desktop.verify_outcomes = queue({false});
         desktop.rebind_outcomes = queue({true, false});
     },
     failed(rejected_code, item_failed, true, false, true),
     calls({receipts, reserve, mark, relaunch, rebind, {"verify t1"}, released}), calls({restore, mark}),
     Answer::Unrecovered, true},
    {"SwitchBackFails", [](auto& desktop, auto&) { desktop.relaunch_outcomes = queue({Outcome::QuitDeclined}); },
     failed(rejected_code, "Codex Desktop declined the graceful quit request.", true, false, true),
     calls({receipts, reserve, mark, relaunch, released}), mark, Answer::Unrecovered, true, true},
};

// Works on its own copy, so the shared stage lists keep their placeholder. With ".codex" as the
// new home, "relaunch {new} .codex" becomes "relaunch .codex .codex".
std::vector<std::string> expand(std::vector<std::string> entries, const std::string& new_home) {
    for (auto& entry : entries) {
        // Searches from the start again after each replacement, so several placeholders in one
        // entry are filled in. It ends because the folder names put in do not contain "{new}"
        // themselves.
        for (auto at = entry.find("{new}"); at != std::string::npos; at = entry.find("{new}")) {
            // Five is the length of "{new}".
            entry.replace(at, 5, new_home);
        }
    }
    return entries;
}

class RuntimeApplication : public testing::TestWithParam<ApplicationRow> {
protected:
    // Both homes are the system's: the Codex home and the sqlite home. This is the state the
    // application starts from and recovery returns to.
    static CodexRuntimeTarget system_target(const SwitchWorld& world) {
        return {world.system_home(), world.system_home()};
    }
    // The page's text for the row after the switch (`relaunch` false) or the relaunch command.
    static Result<void, CommandError> expected_answer(const ApplicationRow& row, bool relaunched) {
        // Only OwnError reads the row's failure, so a row with that answer must have one. The
        // other two failures replace the first error with a text that depends on the command.
        switch (row.answer) {
            case Answer::Success: return {};
            case Answer::OwnError: return fail(row.failure->error);
            case Answer::Unrecovered:
                return fail(command_error(
                    unavailable_code, relaunched
                                          ? "The Codex relaunch failed and automatic recovery was incomplete. Refresh "
                                            "account state before sending more work."
                                          : "The Codex account switch failed and automatic recovery was incomplete. "
                                            "Refresh account state before sending more work."));
            case Answer::CheckpointKept:
                return fail(command_error(unavailable_code, relaunched
                                                                ? "The Codex relaunch was recovered, but its recovery "
                                                                  "checkpoint could not be cleared. Refresh account "
                                                                  "state before sending more work."
                                                                : "The Codex account switch was recovered, but its "
                                                                  "recovery checkpoint could not be cleared. Refresh "
                                                                  "account state before sending more work."));
        }
        return {};
    }
    // Holds after success and after failure alike: no task reserved, no switch under way, and the
    // CLI receipts unlocked.
    static void expect_released(const SwitchWorld& world) {
        EXPECT_TRUE(world.desktop_record->reserved.empty());
        EXPECT_FALSE(world.desktop_record->switch_flag);
        EXPECT_FALSE(*world.cli_record->locked);
    }
};

TEST_P(RuntimeApplication, AloneItFailsWithItsFlagsAfterExactlyItsCalls) {
    const ApplicationRow& row = GetParam();
    SwitchWorld world;
    if (row.script) row.script(*world.desktop_record, *world.cli_record);
    // The application runs inside a switch, whose flag the reservations need.
    auto flag = world.desktop.begin_account_switch();
    ASSERT_TRUE(flag);
    // Drops the entry that beginning the switch has just written. The flag lives to the end of the
    // test, so its closing entry is not in the compared log either.
    world.desktop_record->log->clear();
    // Only the Codex home changes; the sqlite home stays the system's, which is why the calls name
    // ".codex" second.
    const CodexRuntimeTarget next{world.managed_home, world.system_home()};
    const auto result = apply_codex_runtime_target(world.desktop, world.cli, system_target(world), next);
    if (row.failure) {
        ASSERT_FALSE(result);
        // Compares the error and the three flags together, since the command around the
        // application chooses its recovery by them.
        EXPECT_EQ(result.error(), *row.failure);
    } else {
        EXPECT_TRUE(result) << result.error().error;
    }
    EXPECT_EQ(world.log(), expand(row.application, world.managed_home.filename().string()));
    // Only the reservations are checked, because the test itself still holds the switch flag here.
    EXPECT_TRUE(world.desktop_record->reserved.empty());
}

TEST_P(RuntimeApplication, TheSwitchRecoversAndAnswers) {
    const ApplicationRow& row = GetParam();
    SwitchWorld world;
    if (row.script) row.script(*world.desktop_record, *world.cli_record);
    // The controller is made unusable while Codex Desktop restarts, after the router has moved to
    // the new account. Moving it back then fails, so recovery goes straight to the marker without
    // touching Desktop.
    if (row.switch_back_fails) world.desktop_record->during_relaunch = [&world] { world.poison_controller(); };
    const auto result = world.switch_account(world.to_managed());
    const auto expected = expected_answer(row, false);
    if (expected) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->previous, world.system_identity());
        EXPECT_EQ(result->current, world.managed_identity());
        // On success three things must agree: the answer, the active account and the home Codex
        // Desktop runs under.
        EXPECT_EQ(world.active(), world.managed);
        EXPECT_EQ(world.desktop_record->codex_home, world.managed_home);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), expected.error());
        // With the controller poisoned its accounts cannot be read, so this row leaves out the two
        // checks.
        if (!row.switch_back_fails) {
            EXPECT_EQ(world.active(), SwitchWorld::system_id);
            EXPECT_EQ(world.registry_active(), std::nullopt);
        }
        // Reading the failure is allowed here, since each answer but Success comes from a row that
        // has one. An unrecovered row may leave Codex Desktop under either home, so its home is
        // not checked.
        if (row.failure->desktop_touched && row.answer != Answer::Unrecovered) {
            EXPECT_EQ(world.desktop_record->codex_home, world.system_home());
        }
    }
    const auto application = expand(row.application, world.managed_home.filename().string());
    // Recovery runs between the two switch entries, that is, before the flag is given up, so no
    // second switch can start in the middle of it.
    EXPECT_EQ(world.log(), calls({{"begin switch"}, application, row.recovery, {"end switch"}}));
    EXPECT_EQ(world.desktop_record->marker, row.marker);
    expect_released(world);
}

TEST_P(RuntimeApplication, TheRelaunchUnderTheSameHomesRecoversAndAnswers) {
    const ApplicationRow& row = GetParam();
    // The account stays the same in a relaunch, so the step this row breaks does not exist here.
    if (row.switch_back_fails) GTEST_SKIP() << "the relaunch switches nothing back";
    SwitchWorld world;
    if (row.script) row.script(*world.desktop_record, *world.cli_record);
    // Selects the account that is already active, at the generation the world starts with.
    const AccountSelectionRequest selection{account_id(SwitchWorld::system_id), generation(1),
                                            std::string(observed_profile_scope)};
    const auto result = relaunch_codex_desktop_for_account(*world.state, world.desktop, world.cli, selection,
                                                           world.home());
    const auto expected = expected_answer(row, true);
    if (expected) {
        EXPECT_TRUE(result) << result.error();
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), expected.error());
    }
    // Holds for every row, success or failure, because the relaunch changes processes and not the
    // choice of account.
    EXPECT_EQ(world.active(), SwitchWorld::system_id);
    // The old and the new home are both ".codex", so the application's relaunch and recovery's
    // read the same in the log, and only their number and order tell them apart.
    EXPECT_EQ(world.log(), calls({{"begin switch"}, expand(row.application, ".codex"), row.recovery, {"end switch"}}));
    EXPECT_EQ(world.desktop_record->marker, row.marker);
    expect_released(world);
}

// Runs the three tests once per row. Test names in gtest cannot contain spaces, which is why the
// rows are named in joined words.
INSTANTIATE_TEST_SUITE_P(Steps, RuntimeApplication, testing::ValuesIn(application_rows), tests::RowName{});

}  // namespace
}  // namespace wrenfold::commands
