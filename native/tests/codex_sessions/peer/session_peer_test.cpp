// Against the real Codex program, on a managed-style session over an offline Codex home: the
// model catalogue, the skills and a fuzzy file search are read into their records, and a
// realtime start (off in this version) ends promptly with an error instead of a full wait.

#include "codex_sessions/managed_session.h"

#include "codex_app_server/peer/offline_config.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace wrenfold::codex_sessions {
namespace {

using namespace std::chrono_literals;

class CodexSessionPeer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_regular_file(m_executable)) << m_executable << " is not installed";
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_home);
        std::filesystem::create_directories(m_project / "src");
        std::ofstream(m_home / "config.toml", std::ios::binary) << offline_codex_config;
        std::ofstream(m_project / "src" / "widget_main.cpp", std::ios::binary) << "int main() {}\n";
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::filesystem::path m_executable = WRENFOLD_PEER_CODEX;
    std::filesystem::path m_root = std::filesystem::path(WRENFOLD_PEER_CODEX_HOME);
    std::filesystem::path m_home = m_root / "home";
    std::filesystem::path m_project = m_root / "project";
};

TEST_F(CodexSessionPeer, CatalogueSkillsFileSearchAndRealtime) {
    const CodexAppServerClient client{m_executable, tests::peer_request_timeout};
    auto session = open_companion_control_session(client, m_home, m_root / "sqlite");
    ASSERT_TRUE(session) << display_text(session.error());

    const auto models = session->list_model_capabilities(true);
    ASSERT_TRUE(models) << display_text(models.error());
    EXPECT_FALSE(models->empty());

    const auto skills = session->list_skills(m_project.string(), true);
    ASSERT_TRUE(skills) << display_text(skills.error());

    const auto files = session->fuzzy_file_search(m_project.string(), "widget_main");
    ASSERT_TRUE(files) << display_text(files.error());
    ASSERT_FALSE(files->empty());
    EXPECT_EQ(files->front().file_name, "widget_main.cpp");

    // Realtime voice needs a thread of the session's own.
    auto thread = session->start_thread(m_project.string());
    ASSERT_TRUE(thread) << display_text(thread.error());
    const auto answer = session->start_realtime_voice(thread->thread_id, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\n");
    ASSERT_FALSE(answer);
    // This version takes the start and then reports a realtime error for the thread.
    EXPECT_EQ(answer.error(), CodexAppServerError::Rejected) << display_text(answer.error());
}

}  // namespace
}  // namespace wrenfold::codex_sessions
