// The account switch's check of an owned CLI session's thread on the follow-up state, against
// the fake Codex program: what it needs, what it records, and which homes its companion uses.

#include "followup_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "support/eventually.h"

namespace wrenfold::codex_desktop_followup {
namespace {

namespace fs = std::filesystem;

class SwitchVerifyTest : public FollowupTest {
protected:
    // The fake answers every resume of `desk_thread` with these turns; the model names the
    // Codex home the answering program was started with.
    void resumes(json turns, bool full_access = false) const {
        scenario(json{{"requests",
                       {{"thread/resume",
                         {{"default", fake::result(resume_answer(desk_thread, m_project.string(), std::move(turns),
                                                                 full_access, "model-of-${CODEX_HOME}"))}}}}}});
    }
    [[nodiscard]] std::size_t resumes_sent() const {
        std::size_t count = 0;
        for (const auto& line : received()) {
            if (json::parse(line).value("method", "") == "thread/resume") ++count;
        }
        return count;
    }
};

TEST_F(SwitchVerifyTest, OnlyAThreadReservedByARunningSwitchIsResumedAndItsTurnRecorded) {
    struct Case {
        const char* name;
        bool switching;
        bool reserved;  // by the switch, before the check
        json turns;
        bool full_access;
        std::optional<std::string> error;  // none: verified
        std::optional<std::string> recorded_turn;
    };
    const Case cases[] = {
        {"no switch running", false, false, json::array(), false, std::string(switch_reservation_unavailable_text),
         "turn-old"},
        {"a switch, but the thread is not its own", true, false, json::array(), false,
         std::string(switch_reservation_unavailable_text), "turn-old"},
        {"an idle thread forgets the turn recorded before", true, true, json::array(), false, std::nullopt,
         std::nullopt},
        {"a running turn replaces the one recorded before", true, true, json::array({running_turn("turn-9")}), true,
         std::nullopt, "turn-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resumes(c.turns, c.full_access);
        fs::remove(m_log);
        const auto followups = state();
        std::optional<CodexDesktopAccountSwitchReservation> switching;
        if (c.switching) switching.emplace(std::move(followups.begin_account_switch()).value());
        std::optional<CodexCliSessionReservation> reservation;
        if (c.reserved)
            reservation.emplace(std::move(followups.reserve_cli_session(desk_thread, m_project, false, true)).value());
        const std::size_t before = resumes_sent();
        followups.lock()->active_turns[desk_thread] = "turn-old";

        const auto verified = followups.verify_cli_session_for_switch(desk_thread, m_project);
        if (c.error) {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), *c.error);
            // Refused before anything reaches the program.
            EXPECT_EQ(resumes_sent(), before);
        } else {
            ASSERT_TRUE(verified) << verified.error();
            EXPECT_EQ(verified->binding.thread_id, desk_thread);
            EXPECT_EQ(verified->binding.active_turn_id, c.recorded_turn);
            EXPECT_EQ(codex_protocol::runs_without_approvals_or_sandbox(verified->settings), c.full_access);
            EXPECT_EQ(resumes_sent(), before + 1);
            // The check leaves the switch's reservation in place.
            EXPECT_TRUE(followups.lock()->reserved_threads.contains(desk_thread));
        }
        const auto runtime = followups.lock();
        if (c.recorded_turn) {
            EXPECT_EQ(runtime->active_turns.at(desk_thread), *c.recorded_turn);
        } else {
            EXPECT_FALSE(runtime->active_turns.contains(desk_thread));
        }
    }
}

TEST_F(SwitchVerifyTest, AfterARebindTheCheckOpensACompanionOnTheNewHomes) {
    resumes(json::array());
    const auto followups = state();
    auto switching = followups.begin_account_switch();
    ASSERT_TRUE(switching);
    // The reservation opens a companion on the old home; the rebind must close it.
    auto reservation = followups.reserve_cli_session(desk_thread, m_project, false, true);
    ASSERT_TRUE(reservation) << reservation.error();
    ASSERT_TRUE(followups.lock()->companion);
    const fs::path next = m_home.path() / "next-account";
    fs::create_directories(next);
    ASSERT_TRUE(followups.rebind_codex_homes(next, next));
    EXPECT_FALSE(followups.lock()->companion);

    const auto verified = followups.verify_cli_session_for_switch(desk_thread, m_project);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->settings.model, "model-of-" + fs::canonical(next).string());
    EXPECT_TRUE(followups.lock()->companion);
}

TEST_F(SwitchVerifyTest, ARefusedResumeClosesTheCompanionButKeepsTheReservation) {
    resumes(json::array());
    const auto followups = state();
    auto switching = followups.begin_account_switch();
    ASSERT_TRUE(switching);
    auto reservation = followups.reserve_cli_session(desk_thread, m_project, false, true);
    ASSERT_TRUE(reservation) << reservation.error();
    ASSERT_TRUE(followups.lock()->companion);
    scenario(
        json{{"requests", {{"thread/resume", json::array({fake::error(json{{"code", -32600}, {"message", "no"}})})}}}});
    // The open companion is a running program that read its scenario at start; end it so the
    // check starts one that reads the refusal.
    followups.lock()->companion.reset();

    const auto refused = followups.verify_cli_session_for_switch(desk_thread, m_project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), target_changed_refusal);
    EXPECT_FALSE(followups.lock()->companion);
    // The switch still owns the thread and ends the reservation itself.
    EXPECT_TRUE(followups.lock()->reserved_threads.contains(desk_thread));
}

TEST_F(SwitchVerifyTest, FollowUpCommandsAreAnsweredWhileTheCheckWaitsForCodex) {
    const fs::path release = m_home.path() / "release-the-check";
    const json answer = fake::result(resume_answer(desk_thread, m_project.string(), json::array()));
    // The reservation's resume is answered at once; the check's waits until the test lets it go.
    scenario(json{{"requests",
                   {{"thread/resume",
                     {{"responses", json::array({answer})},
                      {"default", json::array({fake::wait_for_file(release), answer})}}}}}});
    // Far longer than the commands below take, so that only a command waiting for the check runs
    // into the bound.
    const auto followups = CodexDesktopFollowupState::from_codex_homes_with_reconciliation_store(
        client(std::chrono::seconds(30)), m_codex_home, m_codex_home, registry());
    auto switching = followups.begin_account_switch();
    ASSERT_TRUE(switching);
    auto reservation = followups.reserve_cli_session(desk_thread, m_project, false, true);
    ASSERT_TRUE(reservation) << reservation.error();

    auto checking = std::async(std::launch::async,
                               [&] { return followups.verify_cli_session_for_switch(desk_thread, m_project); });
    ASSERT_TRUE(tests::eventually([&] { return resumes_sent() == 2; }));
    // The switch's refusal for a follow-up, and the page's status, while Codex has not answered.
    const auto sent = followups.send_with_inputs_and_config(desk_thread, m_project, "and then?", {}, std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), CodexDesktopFollowupError::TargetChanged);
    const auto status = followups.drain();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->active_thread_ids.empty());
    EXPECT_EQ(checking.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    std::ofstream(release) << "go\n";
    const auto verified = checking.get();
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->binding.thread_id, desk_thread);
    // The companion the check used is the runtime's again.
    EXPECT_TRUE(followups.lock()->companion);
    EXPECT_EQ(resumes_sent(), 2U);
}

TEST_F(SwitchVerifyTest, APoisonedRuntimeRefusesTheCheck) {
    resumes(json::array());
    const auto followups = state();
    auto switching = followups.begin_account_switch();
    ASSERT_TRUE(switching);
    auto reservation = followups.reserve_cli_session(desk_thread, m_project, false, true);
    ASSERT_TRUE(reservation) << reservation.error();
    poison(followups);
    const auto refused = followups.verify_cli_session_for_switch(desk_thread, m_project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), runtime_unavailable_refusal);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
