// The follow-up state's reservations, account-switch flag and reconciliation checkpoint, against
// the fake Codex program and a CLI session registry in a temporary folder.

#include "followup_fixture.h"

#include "codex_cli_sessions/codex_cli_sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::codex_desktop_followup {
namespace {

namespace fs = std::filesystem;
using codex_cli_sessions::reconciliation_marker_content;

// The registry's own refusal text. Marking and clearing the checkpoint are expected to hand it on
// unchanged instead of putting a follow-up refusal in its place.
const std::string registry_unavailable(
    codex_cli_sessions::display_text(codex_cli_sessions::CodexCliSessionError::RegistryUnavailable));

// Tests of one state object at a time, mostly by calling it and then looking at its runtime
// through `lock()`. Rows of a table share the fixture's folders, so a test that loops must reset
// whatever files it left there.
class StateTest : public FollowupTest {
protected:
    // The fake answers every resume of `desk_thread` with these turns and settings.
    void resumes(json turns, bool full_access = false) const {
        // The answer names `m_project`, the same canonical path that the tests pass to
        // `reserve_cli_session`, so the thread's folder and the requested one agree.
        scenario(json{{"requests",
                       {{"thread/resume",
                         {{"default", fake::result(resume_answer(desk_thread, m_project.string(), std::move(turns),
                                                                 full_access))}}}}}});
    }
};

// ---- start-up ----

TEST_F(StateTest, StartUpRaisesTheFlagForEveryCheckpointThatIsNotKnownAbsent) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, mode_t>> files;  // in the registry folder
        bool required;
    };
    // Of these rows, the one with no file at all leaves the flag down. A marker still under its
    // pending name counts as a checkpoint, and so does one whose mode is wider than 0600: in
    // doubt, the state asks for reconciliation.
    const Case cases[] = {
        {"absent", {}, false},
        {"pending only", {{".reconciliation-required.pending", 0600}}, true},
        {"present", {{"reconciliation-required", 0600}}, true},
        {"present but readable by others", {{"reconciliation-required", 0644}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Making the registry comes first because the next loop lists its folder, and listing a
        // folder that does not exist throws. The loop then removes what the previous row left.
        const auto store = registry();
        for (const auto& file : fs::directory_iterator(m_sessions)) fs::remove(file.path());
        for (const auto& [name, mode] : c.files) {
            tests::write_file(m_sessions / name, reconciliation_marker_content, mode);
        }
        // The checkpoint is looked at during construction, so the row's files have to be in place
        // by now.
        const auto followups = state();
        EXPECT_EQ(followups.lock()->reconciliation_required, c.required);
        EXPECT_TRUE(followups.reconciliation_store().has_value());
    }
}

TEST_F(StateTest, APoisonedRegistryLockAtStartUpRaisesTheFlagAndKeepsTheStore) {
    const auto store = registry();
    // The exception unwinds past `held`, and a guard destroyed during unwinding leaves its lock
    // poisoned. Releasing the guard normally would not do that.
    try {
        auto held = store.lock().acquire();
        ASSERT_TRUE(held);
        throw std::runtime_error("a fault while the registry lock was held");
    } catch (const std::runtime_error&) {}
    ASSERT_TRUE(store.lock().poisoned());
    // Passes the poisoned `store` itself; `state()` would make a registry of its own.
    const auto followups = CodexDesktopFollowupState::from_codex_homes_with_reconciliation_store(client(), m_codex_home,
                                                                                                 m_codex_home, store);
    EXPECT_TRUE(followups.lock()->reconciliation_required);
    ASSERT_TRUE(followups.reconciliation_store().has_value());
    // The kept store still meets the poisoned lock when the checkpoint is written.
    const auto marked = followups.mark_reconciliation_required();
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), registry_unavailable);
}

TEST_F(StateTest, TheGeneralConstructorKeepsTheHomesAsGiven) {
    // Neither path could survive being made canonical: the first is relative, and the folder `a`
    // in the second was never created. Paths compare element by element, so the checks below would
    // also notice a dropped `..`.
    const auto followups = CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
        client(), "relative/codex", m_home.path() / "a" / ".." / "sqlite", true, std::nullopt);
    const auto runtime = followups.lock();
    EXPECT_EQ(runtime->codex_home, fs::path("relative/codex"));
    EXPECT_EQ(runtime->sqlite_home, m_home.path() / "a" / ".." / "sqlite");
    EXPECT_TRUE(runtime->reconciliation_required);
    EXPECT_FALSE(runtime->companion);
    EXPECT_FALSE(followups.reconciliation_store());

    // The usage state takes a single home and uses it for both the Codex and the SQLite folder. It
    // starts with the flag down and has no store.
    const auto usage = CodexSystemUsageState::from_codex_home(client(), m_codex_home);
    EXPECT_EQ(usage.lock()->codex_home, m_codex_home);
    EXPECT_EQ(usage.lock()->sqlite_home, m_codex_home);
    EXPECT_FALSE(usage.lock()->reconciliation_required);
    EXPECT_FALSE(usage.followups().reconciliation_store());
}

// ---- handoffs and the switch ----

TEST_F(StateTest, AHandoffHoldsItsThreadUntilItIsDropped) {
    const auto followups = state();
    {
        auto first = followups.reserve_handoff(desk_thread);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->thread_id(), desk_thread);
        const auto second = followups.reserve_handoff(desk_thread);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), handoff_in_progress_text);
        // Another thread is free, and a command-line reservation of the held one is refused.
        EXPECT_TRUE(followups.reserve_handoff(other_thread));
        // The other thread's reservation was a temporary and ended with its statement, so the one
        // still held for `desk_thread` is what refuses the switch.
        const auto switching = followups.begin_account_switch();
        ASSERT_FALSE(switching);
        EXPECT_EQ(switching.error(), handoff_or_switch_running_text);
    }
    // Leaving the block destroyed `first`, which released the thread. The set must be empty, so
    // neither the refused second attempt nor the short reservation of the other thread left an
    // entry.
    EXPECT_TRUE(followups.lock()->reserved_threads.empty());
    EXPECT_TRUE(followups.reserve_handoff(desk_thread));
}

TEST_F(StateTest, TheSwitchReservationRefusesHandoffsAndASecondSwitchUntilItIsReleased) {
    const auto followups = state();
    {
        // The reservation object is the switch: the flag is up while it lives and goes down when
        // the block ends.
        auto switching = followups.begin_account_switch();
        ASSERT_TRUE(switching) << switching.error();
        EXPECT_TRUE(followups.lock()->account_switch_in_progress);

        const auto again = followups.begin_account_switch();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), handoff_or_switch_running_text);
        const auto handoff = followups.reserve_handoff(desk_thread);
        ASSERT_FALSE(handoff);
        EXPECT_EQ(handoff.error(), switch_in_progress_text);
        // The last two arguments say that this is a task handoff and not part of the switch. With
        // `for_switch` set, the running switch would be a condition for the reservation instead of
        // an obstacle.
        const auto cli = followups.reserve_cli_session(desk_thread, m_project, true, false);
        ASSERT_FALSE(cli);
        EXPECT_EQ(cli.error(), switch_or_reconciliation_text);
        // The flags refuse the warm-up before anything is opened.
        const auto warmed = followups.warm_composer_runtime();
        ASSERT_FALSE(warmed);
        EXPECT_EQ(warmed.error(), target_changed_refusal);
    }
    EXPECT_FALSE(followups.lock()->account_switch_in_progress);
    EXPECT_TRUE(followups.begin_account_switch());
    // Nothing reached the fake program: the refusals and the switch itself are decided from the
    // state's own flags.
    EXPECT_TRUE(received().empty());
}

TEST_F(StateTest, RunningTurnsAndPendingApprovalsDoNotBlockASwitchButBlockAHandoff) {
    const auto followups = state();
    {
        // The block gives the runtime lock back before the calls below, which need it themselves.
        // Three threads each get a different kind of work: a running turn, a pending approval and
        // realtime voice.
        auto runtime = followups.lock();
        runtime->active_turns[desk_thread] = "turn-1";
        runtime->pending_approvals.emplace(
            CodexRequestId(std::int64_t{7}),
            PendingApprovalBinding{other_thread, "turn-2", "item-1", CodexRequestId(std::int64_t{7}), std::nullopt,
                                   CodexApprovalKind::Command});
        runtime->realtime_threads.insert("0a1b2c3d-0000-4000-8000-000000000003");
    }
    // `desk_thread` is blocked by its turn and `other_thread` by its approval alone, yet both get
    // the same refusal.
    for (const char* thread : {desk_thread, other_thread}) {
        const auto handoff = followups.reserve_handoff(thread);
        ASSERT_FALSE(handoff);
        EXPECT_EQ(handoff.error(), owned_turn_running_text);
    }
    // Realtime voice blocks a command-line handoff before anything is resumed.
    const auto voice = followups.reserve_cli_session("0a1b2c3d-0000-4000-8000-000000000003", m_project, true, false);
    ASSERT_FALSE(voice);
    EXPECT_EQ(voice.error(), owned_turn_running_text);
    // The three kinds of work are still recorded here, and the switch is granted all the same.
    // What refuses a switch is a reservation, as the two tests above show.
    EXPECT_TRUE(followups.begin_account_switch());
    EXPECT_TRUE(received().empty());
}

TEST_F(StateTest, ACommandLineReservationResumesTheThreadAndReportsItsAccess) {
    struct Case {
        const char* name;
        json turns;
        bool full_access;
        bool as_task_handoff;
        bool for_switch;
        std::optional<std::string> error;  // none: reserved
        bool yolo;
        std::optional<std::string> recorded_turn;
    };
    // `yolo` follows the access that the resume reports: full access with approval policy `never`
    // gives true, a workspace sandbox that asks on request gives false. A running turn matters by
    // purpose: it refuses a task handoff but may move with an account switch.
    const Case cases[] = {
        {"an idle thread asking on request", json::array(), false, true, false, std::nullopt, false, std::nullopt},
        {"an idle thread with full access", json::array(), true, true, false, std::nullopt, true, std::nullopt},
        {"a running turn refuses a task handoff", json::array({running_turn("turn-9")}), false, true, false,
         std::string(owned_turn_running_text), false, "turn-9"},
        {"a running turn moves with a switch", json::array({running_turn("turn-9")}), true, false, true, std::nullopt,
         true, "turn-9"},
        {"an idle thread moves with a switch", json::array(), false, false, true, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets the fake's answer and then builds a new state, so no turn or reservation
        // carries over from the row before.
        resumes(c.turns, c.full_access);
        const auto followups = state();
        std::optional<CodexDesktopAccountSwitchReservation> switching;
        // Held in an optional declared outside the `if`, so that the switch lasts through the
        // reservation that depends on it and the checks after it.
        if (c.for_switch) switching.emplace(std::move(followups.begin_account_switch()).value());
        // Within a switch, a turn recorded before is replaced by what the resume reports, or
        // forgotten.
        if (c.for_switch) followups.lock()->active_turns[desk_thread] = "turn-old";
        auto reserved = followups.reserve_cli_session(desk_thread, m_project, c.as_task_handoff, c.for_switch);
        if (c.error) {
            ASSERT_FALSE(reserved);
            EXPECT_EQ(reserved.error(), *c.error);
            // A refusal after the resume has to give the thread back; an entry left behind would
            // block later handoffs of it.
            EXPECT_FALSE(followups.lock()->reserved_threads.contains(desk_thread));
        } else {
            ASSERT_TRUE(reserved) << reserved.error();
            EXPECT_EQ(reserved->yolo, c.yolo);
            EXPECT_TRUE(followups.lock()->reserved_threads.contains(desk_thread));
        }
        // Declared after `reserved` and `switching`, and therefore destroyed before them. Their
        // release needs the runtime lock, so this guard must be gone by then; declaring it earlier
        // could hang the test.
        const auto runtime = followups.lock();
        // The third row records `turn-9` although its reservation is refused. In the fourth,
        // `turn-old` becomes `turn-9`; in the fifth, the empty page of turns erases `turn-old`.
        if (c.recorded_turn) {
            EXPECT_EQ(runtime->active_turns.at(desk_thread), *c.recorded_turn);
        } else {
            EXPECT_FALSE(runtime->active_turns.contains(desk_thread));
        }
    }
}

TEST_F(StateTest, ASwitchReservationOfASessionNeedsASwitchInProgressButNotAFreeCheckpoint) {
    resumes(json::array());
    // Written before the state is built, so the state starts with the flag up.
    tests::write_file(registry().root() / "reconciliation-required", reconciliation_marker_content, 0600);
    const auto followups = state();
    ASSERT_TRUE(followups.lock()->reconciliation_required);
    // Asks for a reservation as part of a switch while none is running. The refusal is about the
    // missing switch, not about the checkpoint.
    const auto refused = followups.reserve_cli_session(desk_thread, m_project, false, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), switch_reservation_unavailable_text);
    // The raised flag does not stop a switch from beginning. It must not, because the flag can be
    // cleared only inside a switch, and refusing here would leave no way out.
    auto switching = followups.begin_account_switch();
    ASSERT_TRUE(switching);
    auto reserved = followups.reserve_cli_session(desk_thread, m_project, false, true);
    ASSERT_TRUE(reserved) << reserved.error();
    // Held: a second reservation of the thread is refused before anything is resumed again.
    const auto twice = followups.reserve_cli_session(desk_thread, m_project, false, true);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), handoff_in_progress_text);
}

// The server's own message, `no`, does not reach the caller, who gets the target-changed text.
// Both the companion connection and the thread's reservation are given up, so a later attempt
// starts afresh.
TEST_F(StateTest, AResumeTheServerRefusesDropsTheCompanion) {
    scenario(
        json{{"requests", {{"thread/resume", json::array({fake::error(json{{"code", -32600}, {"message", "no"}})})}}}});
    const auto followups = state();
    const auto refused = followups.reserve_cli_session(desk_thread, m_project, true, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), target_changed_refusal);
    EXPECT_FALSE(followups.lock()->companion);
    EXPECT_TRUE(followups.lock()->reserved_threads.empty());
}

// ---- the checkpoint ----

TEST_F(StateTest, TheCheckpointIsWrittenBeforeASwitchAndClearedOnlyInsideOne) {
    const auto followups = state();
    // Gives the marking something to clear: recorded voice threads are dropped when the checkpoint
    // is set, as checked below.
    followups.lock()->realtime_threads.insert(desk_thread);
    ASSERT_TRUE(followups.mark_reconciliation_required());
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_TRUE(followups.lock()->reconciliation_required);
    EXPECT_TRUE(followups.lock()->realtime_threads.empty());
    // The flag blocks handoffs, now and after a restart.
    EXPECT_EQ(followups.reserve_handoff(desk_thread).error(), switch_in_progress_text);
    EXPECT_TRUE(state().lock()->reconciliation_required);

    // Without a switch in progress the clearing is refused and the file stays, so the checkpoint
    // still holds after a restart.
    const auto outside = followups.clear_reconciliation_after_verified_switch();
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), recovery_transaction_unavailable_text);
    EXPECT_TRUE(fs::exists(marker()));

    auto switching = followups.begin_account_switch();
    ASSERT_TRUE(switching);
    // Inside the switch both halves go, the file and the flag. The new state built at the end
    // confirms that nothing on disk raises the flag again.
    ASSERT_TRUE(followups.clear_reconciliation_after_verified_switch());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(followups.lock()->reconciliation_required);
    EXPECT_FALSE(state().lock()->reconciliation_required);
}

TEST_F(StateTest, MarkingWithAPendingCheckpointCompletesItsRename) {
    const auto followups = state();
    // Placed after the state was built, so start-up did not see it. Marking has to cope with a
    // pending file that is already there: it ends under the final name with its content whole, and
    // the pending name is gone.
    tests::write_file(pending_marker(), reconciliation_marker_content, 0600);
    ASSERT_TRUE(followups.mark_reconciliation_required());
    EXPECT_FALSE(fs::exists(pending_marker()));
    EXPECT_EQ(tests::read_file(marker()), reconciliation_marker_content);
}

TEST_F(StateTest, ACheckpointThatCannotBeClearedKeepsTheFlagAndTheFile) {
    const auto followups = state();
    ASSERT_TRUE(followups.mark_reconciliation_required());
    // Changes the mode to 0640. The clearing then refuses the marker, as its group may read it,
    // and the flag must stay up with the file: lowering it alone would allow handoffs now and
    // block them after a restart.
    fs::permissions(marker(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto switching = followups.begin_account_switch();
    ASSERT_TRUE(switching);
    const auto cleared = followups.clear_reconciliation_after_verified_switch();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), registry_unavailable);
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_TRUE(followups.lock()->reconciliation_required);
}

// With no store, marking and clearing both succeed and change just the flag in memory, so this
// checkpoint does not outlive the state object.
TEST_F(StateTest, WithoutAStoreTheFlagAloneIsCleared) {
    const auto followups = CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
        client(), m_codex_home, m_codex_home, false, std::nullopt);
    ASSERT_TRUE(followups.mark_reconciliation_required());
    EXPECT_TRUE(followups.lock()->reconciliation_required);
    auto switching = followups.begin_account_switch();
    ASSERT_TRUE(switching);
    ASSERT_TRUE(followups.clear_reconciliation_after_verified_switch());
    EXPECT_FALSE(followups.lock()->reconciliation_required);
}

// ---- rebinding ----

TEST_F(StateTest, RebindingTakesOnlyTwoExistingDirectoriesAndMakesThemCanonical) {
    const auto followups = state();
    tests::write_file(m_home.path() / "plain-file", "x");
    fs::create_directories(m_home.path() / "next" / "sqlite");
    struct Case {
        const char* name;
        fs::path codex_home;
        fs::path sqlite_home;
        std::optional<CodexAppServerError> error;
    };
    // Each failing row pairs one bad path with one good one, so both arguments are shown to be
    // checked. The succeeding row stands last because it changes the home that the failing rows
    // compare with `m_codex_home`.
    const Case cases[] = {
        {"a regular file", m_home.path() / "plain-file", m_codex_home, CodexAppServerError::RejectedInput},
        {"a missing folder", m_codex_home, m_home.path() / "missing", CodexAppServerError::RejectedInput},
        {"two folders", m_home.path() / "next" / ".." / "next", m_home.path() / "next" / "sqlite", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Filled again for each row, in a block of its own so that the lock is free when
            // rebinding needs it.
            auto runtime = followups.lock();
            runtime->active_turns[desk_thread] = "turn-1";
            runtime->realtime_threads.insert(desk_thread);
            runtime->unknown_deliveries.insert(other_thread);
        }
        const auto rebound = followups.rebind_codex_homes(c.codex_home, c.sqlite_home);
        const auto runtime = followups.lock();
        if (c.error) {
            ASSERT_FALSE(rebound);
            EXPECT_EQ(rebound.error(), *c.error);
            EXPECT_EQ(runtime->codex_home, m_codex_home);
            EXPECT_TRUE(runtime->active_turns.contains(desk_thread));
        } else {
            ASSERT_TRUE(rebound);
            // `next/../next` is stored as `next`, unlike the constructor, which keeps such a path
            // as it was given.
            EXPECT_EQ(runtime->codex_home, m_home.path() / "next");
            EXPECT_EQ(runtime->sqlite_home, m_home.path() / "next" / "sqlite");
            // Turns and voice threads belong to the old home and are forgotten. The unknown
            // delivery is kept, since a change of folder does not settle whether that message
            // arrived.
            EXPECT_TRUE(runtime->active_turns.empty());
            EXPECT_TRUE(runtime->realtime_threads.empty());
            EXPECT_TRUE(runtime->unknown_deliveries.contains(other_thread));
        }
    }
}

// ---- idleness and poisoning ----

TEST_F(StateTest, OnlyWorkInFlightMakesTheUsageRuntimeBusy) {
    const auto usage = CodexSystemUsageState::from_codex_home(client(), m_codex_home);
    // The lock is held to the end of the test, which works because the idleness check is handed
    // the runtime and does not lock it again.
    auto runtime = usage.lock();
    // A delivery of unknown outcome is not work in flight, so the runtime still counts as idle.
    runtime->unknown_deliveries.insert(desk_thread);
    EXPECT_TRUE(system_refresh_runtime_is_idle(*runtime));
    runtime->reserved_threads.insert(desk_thread);
    EXPECT_FALSE(system_refresh_runtime_is_idle(*runtime));
    // Empties the reservations so that the last check depends on the flag alone.
    runtime->reserved_threads.clear();
    runtime->reconciliation_required = true;
    EXPECT_FALSE(system_refresh_runtime_is_idle(*runtime));
}

TEST_F(StateTest, APoisonedRuntimeRefusesEverythingForGood) {
    const auto followups = state();
    // In an optional so that the test can destroy the reservation at a chosen moment, after the
    // poisoning.
    std::optional<CodexDesktopHandoffReservation> held;
    held.emplace(std::move(followups.reserve_handoff(desk_thread)).value());
    poison(followups);

    EXPECT_EQ(followups.reserve_handoff(other_thread).error(), runtime_unavailable_refusal);
    EXPECT_EQ(followups.reserve_cli_session(other_thread, m_project, true, false).error(), runtime_unavailable_refusal);
    EXPECT_EQ(followups.begin_account_switch().error(), runtime_unavailable_refusal);
    EXPECT_EQ(followups.warm_composer_runtime().error(), runtime_unavailable_refusal);
    EXPECT_EQ(followups.clear_reconciliation_after_verified_switch().error(), runtime_unavailable_refusal);
    // The same fault takes three forms: most calls return the refusal text, the drain returns the
    // error value itself, and rebinding returns the app server's `Protocol` error. Both folders
    // given to the rebinding exist, so the poisoning is what refuses it.
    EXPECT_EQ(followups.drain().error(), CodexDesktopFollowupError::RuntimeUnavailable);
    EXPECT_EQ(followups.rebind_codex_homes(m_codex_home, m_codex_home).error(), CodexAppServerError::Protocol);
    // The checkpoint is still written, and the poisoned mutex still reported.
    const auto marked = followups.mark_reconciliation_required();
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), runtime_unavailable_refusal);
    EXPECT_TRUE(fs::exists(marker()));
    // A reservation cannot be released any more.
    held.reset();
    // Destroying the reservation does not touch the poisoned runtime, so the thread stays
    // reserved. `lock()` itself still gives access to the fields; it is the state's methods that
    // refuse.
    EXPECT_TRUE(followups.lock()->reserved_threads.contains(desk_thread));
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
