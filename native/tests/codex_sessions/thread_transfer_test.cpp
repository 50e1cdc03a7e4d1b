// Moving an idle thread between the sessions of two accounts that share one SQLite home, each
// session with its own fake Codex child.

#include "codex_sessions/managed_session.h"

#include "codex_app_server/fake_codex_fixture.h"
#include "fakes/fake_codex_scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace wrenfold::codex_sessions {
namespace {

using codex_app_server::FakeCodexTest;
using nlohmann::json;
namespace fake = tests::fake_codex;

// Builds the result of a thread/resume. The directory appears in the thread and again at the top
// level, so it is copied into both places, while the status and turns are used once and moved.
json resumed(std::string cwd, std::string status, json turns, json extra = json::object()) {
    json result{
        {"thread",
         {{"id", "thr-1"}, {"status", {{"type", std::move(status)}}}, {"cwd", cwd}, {"turns", std::move(turns)}}},
        {"cwd", cwd}};
    // Replaces top-level keys of the same name and adds the others; the empty default changes
    // nothing.
    result.update(extra);
    return result;
}
json turn(std::string id, std::string status) { return json{{"id", std::move(id)}, {"status", std::move(status)}}; }

class TransferTest : public FakeCodexTest {
protected:
    // The directories have to exist on disk before the link can serve as a second spelling of the
    // project directory.
    void SetUp() override {
        FakeCodexTest::SetUp();
        std::filesystem::create_directories(m_work);
        std::filesystem::create_directories(m_sqlite);
        std::filesystem::create_symlink(m_work, m_link);
    }
    // Both children follow the same scenario; each keeps its own count of the requests it answered.
    void answers(json requests) const {
        // Every test needs the same account answers, so they are added here, over any entries of
        // the same name. The test gives just the thread and turn requests.
        requests["account/read"] = json{
            {"default", fake::result(json{{"account", {{"type", "chatgpt"}, {"email", "a@b.c"}}}})}};
        requests["account/rateLimits/read"] = json{{"default", fake::result(json{{"rateLimits", json::object()}})}};
        scenario(json{{"requests", std::move(requests)}});
    }
    // The account name serves as id, label and name of the Codex home. Sessions opened under
    // different names therefore have separate homes but share the one SQLite directory, which is
    // the setting a transfer needs. Passing false leaves that directory unset, for the refusal
    // test.
    CodexManagedSession open(const char* account, bool with_sqlite_home = true) {
        CodexProfileSpec spec = CodexProfileSpec::current_companion();
        spec.account_id = *domain::AccountId::create(account);
        spec.label = account;
        spec.mode = domain::ProviderMode::CodexManaged;
        spec.codex_home = m_home.path() / account;
        std::filesystem::create_directories(*spec.codex_home);
        if (with_sqlite_home) spec.sqlite_home = m_sqlite;
        auto opened = open_managed_session(client(), spec, 0);
        EXPECT_TRUE(opened) << display_text(opened.error());
        // `value()` throws without a session, failing the test: this helper returns a value.
        return std::move(opened).value().session;
    }
    // What was sent about threads and turns, in order, by either child's peer.
    [[nodiscard]] std::vector<std::string> thread_requests() const {
        std::vector<std::string> lines;
        for (const std::string& line : received()) {
            // The match is on the raw text and so relies on JSON written without spaces. A resume
            // matches by its full name and anything under turn/ by its prefix; thread/start
            // matches neither and stays out of the list.
            if (line.find("\"method\":\"thread/resume\"") != std::string::npos ||
                line.find("\"method\":\"turn/") != std::string::npos) {
                // Parsing and dumping again sorts the keys, so the expected lines do not depend on
                // the order in which the client wrote them.
                lines.push_back(json::parse(line)["method"].get<std::string>() + " " +
                                json::parse(line)["params"].dump());
            }
        }
        return lines;
    }

    std::filesystem::path m_work = m_home.path() / "work";
    std::filesystem::path m_link = m_home.path() / "link";
    std::filesystem::path m_sqlite = m_home.path() / "sqlite";
};

TEST_F(TransferTest, AFailedFirstTurnIsRecoveredWithItsInterruptAndTheThreadGoesBack) {
    // The two resume answers are used in turn. The first names the project through the link and is
    // idle; the second adds a slash at the end and reports t-run in progress. The calls below pass
    // the plain path and then the link, so a comparison of the spelling alone would refuse both.
    answers(json{
        {"thread/start", json::array({fake::result(json{{"thread", {{"id", "thr-1"}}}})})},
        {"thread/resume",
         json::array({fake::result(resumed(m_link.string(), "idle", json::array({turn("t-0", "completed")}))),
                      fake::result(resumed(m_work.string() + "/", "active",
                                           json::array({turn("t-0", "completed"), turn("t-run", "inProgress")})))})},
        {"turn/start", json::array({fake::error(json{{"message", "model unavailable"}})})},
    });
    CodexManagedSession source = open("source");
    CodexManagedSession target = open("target");
    ASSERT_TRUE(source.start_thread(m_work.string()));

    // Asked of the source before the target touches the thread; the source goes on owning it while
    // the move is tried.
    ASSERT_TRUE(source.validate_idle_managed_thread_transfer_source("thr-1"));
    const auto moved = target.resume_idle_thread_for_transfer("thr-1", m_work.string());
    ASSERT_TRUE(moved) << display_text(moved.error());
    EXPECT_EQ(*moved, "thr-1");
    EXPECT_TRUE(target.owned_threads().contains("thr-1"));
    EXPECT_EQ(target.state(), CodexManagedState::Idle);

    // The server answers with an error, yet a turn may have begun all the same, which is why the
    // recovery has to look at the thread again.
    const auto started = target.start_turn_with_options("thr-1", "next step", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CodexAppServerError::Rejected);

    // Resumes the thread once more, finds t-run still in progress and interrupts it. The completed
    // t-0 is left alone.
    const auto recovered = target.recover_failed_thread_transfer_start("thr-1", m_link.string());
    ASSERT_TRUE(recovered) << display_text(recovered.error());
    EXPECT_TRUE(target.active_turns().empty());
    EXPECT_EQ(target.state(), CodexManagedState::Idle);
    EXPECT_TRUE(target.owned_threads().contains("thr-1"));  // until the runtime releases it

    // With no turn active, the target can let the thread go. The source still owns it, so the
    // thread is back where it started.
    ASSERT_TRUE(target.release_idle_thread_after_transfer("thr-1"));
    EXPECT_FALSE(target.owned_threads().contains("thr-1"));
    EXPECT_TRUE(source.owned_threads().contains("thr-1"));

    // Four requests in this order: the interrupt needs the turn id that the second resume reports.
    // The validation and the release add nothing to the list.
    const std::vector<std::string> expected{
        R"(thread/resume {"threadId":"thr-1"})",
        R"(turn/start {"input":[{"text":"next step","text_elements":[],"type":"text"}],"threadId":"thr-1"})",
        R"(thread/resume {"threadId":"thr-1"})",
        R"(turn/interrupt {"threadId":"thr-1","turnId":"t-run"})",
    };
    EXPECT_EQ(thread_requests(), expected);
}

TEST_F(TransferTest, ASuccessfulMoveEndsWithTheSourceForgettingTheThread) {
    answers(json{
        {"thread/start", json::array({fake::result(json{{"thread", {{"id", "thr-1"}}}})})},
        {"thread/resume", json::array({fake::result(resumed(m_work.string(), "idle", json::array()))})},
        {"turn/start", json::array({fake::result(json{{"turn", {{"id", "t-1"}}}})})},
    });
    CodexManagedSession source = open("source");
    CodexManagedSession target = open("target");
    ASSERT_TRUE(source.start_thread(m_work.string()));
    ASSERT_TRUE(target.resume_idle_thread_for_transfer("thr-1", m_work.string()));
    ASSERT_TRUE(target.start_turn_with_options("thr-1", "go", {}));
    EXPECT_EQ(target.state(), CodexManagedState::Running);
    // The source lets go only after the target's turn has started; before that, a failure would
    // still need the source to take the thread back.
    ASSERT_TRUE(source.release_idle_thread_after_transfer("thr-1"));
    EXPECT_TRUE(source.owned_threads().empty());
    // The target runs a turn on it now, so it could not be released there.
    const auto release = target.release_idle_thread_after_transfer("thr-1");
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), CodexAppServerError::RejectedInput);
}

TEST_F(TransferTest, ResumeAnswersThatCannotBeUsed) {
    struct Row {
        const char* name;
        json answer;
        CodexAppServerError error;
    };
    // Created for real, so that the first row fails for being a different directory and not for a
    // missing one.
    const std::filesystem::path elsewhere = m_home.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Each row spoils one thing in an otherwise usable answer. A thread that says it is idle but
    // lists a turn in progress is refused as well, so the status alone is not believed. Only the
    // answer that cannot be read as a thread gives Protocol.
    const std::vector<Row> rows{
        {"AnotherDirectory", resumed(elsewhere.string(), "idle", json::array()), CodexAppServerError::RejectedInput},
        {"IdleWithARunningTurn", resumed(m_work.string(), "idle", json::array({turn("t", "inProgress")})),
         CodexAppServerError::RejectedInput},
        {"ActiveThread", resumed(m_work.string(), "active", json::array()), CodexAppServerError::RejectedInput},
        {"AnotherThread",
         json{{"thread",
               {{"id", "thr-2"}, {"status", {{"type", "idle"}}}, {"cwd", m_work.string()}, {"turns", json::array()}}},
              {"cwd", m_work.string()}},
         CodexAppServerError::RejectedInput},
        {"Unreadable", json{{"thread", 1}}, CodexAppServerError::Protocol},
    };
    json entries = json::array();
    // One answer for each row, in the order of the rows, because the single target below uses them
    // up one resume at a time.
    for (const Row& row : rows) entries.push_back(fake::result(row.answer));
    answers(json{{"thread/resume", entries}});
    CodexManagedSession target = open("target");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto moved = target.resume_idle_thread_for_transfer("thr-1", m_work.string());
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), row.error);
        // A refused answer must leave no ownership behind, or the next row would start from a
        // changed session.
        EXPECT_TRUE(target.owned_threads().empty());
    }
}

TEST_F(TransferTest, RefusalsBeforeAnythingIsSent) {
    answers(json{{"thread/start", json::array({fake::result(json{{"thread", {{"id", "thr-1"}}}})})}});
    CodexManagedSession without_sqlite = open("target", false);
    const auto refused = without_sqlite.resume_idle_thread_for_transfer("thr-1", m_work.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CodexAppServerError::RejectedInput);
    // This session does have the shared SQLite home, so the relative path is what gets it refused.
    const auto relative = open("other").resume_idle_thread_for_transfer("thr-1", "work");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), CodexAppServerError::RejectedInput);
    // The session owns no thread, since its resume was refused above, so there is nothing to
    // recover or, below, to release.
    const auto unowned = without_sqlite.recover_failed_thread_transfer_start("thr-1", m_work.string());
    ASSERT_FALSE(unowned);
    EXPECT_EQ(unowned.error(), CodexAppServerError::RejectedInput);
    const auto release = without_sqlite.release_idle_thread_after_transfer("thr-1");
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), CodexAppServerError::RejectedInput);
    // Covers both sessions: each refusal came from the client's own checks, with no resume or turn
    // request sent.
    EXPECT_TRUE(thread_requests().empty());
}

}  // namespace
}  // namespace wrenfold::codex_sessions
