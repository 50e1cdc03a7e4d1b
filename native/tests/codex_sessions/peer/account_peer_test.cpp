// Against the real Codex program: a signed-out Codex home is `NoAccount` (the program refuses the
// rate-limit read while signed out, which must not hide that), and a ChatGPT sign-in starts with
// an address our check accepts and ends with its child when cancelled. The model provider points
// at a closed local port and the sign-in page is never opened, so nothing leaves the machine.

#include "codex_sessions/account.h"
#include "codex_sessions/login.h"
#include "codex_sessions/managed_session.h"

#include "codex_app_server/peer/offline_config.h"
#include "codex_app_server/peer/sign_in_port.h"
#include "support/eventually.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace wrenfold::codex_sessions {
namespace {

using codex_app_server::running_app_server_children;
using tests::can_bind_sign_in_port;
using tests::sign_in_port;

class CodexAccountPeer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_regular_file(m_executable)) << m_executable << " is not installed";
        std::filesystem::remove_all(m_home);
        std::filesystem::create_directories(m_home);
        std::ofstream config(m_home / "config.toml", std::ios::binary | std::ios::trunc);
        config << offline_codex_config;
        ASSERT_TRUE(config.good());
    }
    void TearDown() override { std::filesystem::remove_all(m_home); }

    [[nodiscard]] CodexProfileSpec managed_spec() const {
        CodexProfileSpec spec = CodexProfileSpec::current_companion();
        spec.account_id = *domain::AccountId::create("acct-peer");
        spec.label = "Peer account";
        spec.mode = domain::ProviderMode::CodexManaged;
        spec.codex_home = m_home;
        spec.force_file_credentials_store = true;
        return spec;
    }

    std::filesystem::path m_executable = WRENFOLD_PEER_CODEX;
    std::filesystem::path m_home = std::filesystem::path(WRENFOLD_PEER_CODEX_HOME) / "home";
    CodexAppServerClient m_client{m_executable, tests::peer_request_timeout};
};

TEST_F(CodexAccountPeer, ASignedOutHomeIsNoAccount) {
    CodexProfileSpec companion = CodexProfileSpec::current_companion();
    companion.codex_home = m_home;
    companion.force_file_credentials_store = true;
    const auto probed = probe(m_client, companion, 1'000);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), CodexAppServerError::NoAccount);

    const auto opened = open_managed_session(m_client, managed_spec(), 1'000);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CodexAppServerError::NoAccount);
    EXPECT_EQ(running_app_server_children(), 0U);
}

TEST_F(CodexAccountPeer, SignInStartsWithAnAllowedAddressAndCancelEndsIt) {
    ASSERT_TRUE(can_bind_sign_in_port()) << "something else holds 127.0.0.1:" << sign_in_port;
    auto session = begin_chatgpt_login(m_client, managed_spec());
    ASSERT_TRUE(session) << display_text(session.error());
    EXPECT_FALSE(session->login_id().empty());
    EXPECT_TRUE(is_allowed_auth_url(session->auth_url())) << session->auth_url();
    EXPECT_FALSE(can_bind_sign_in_port());  // the program is waiting for the browser

    const auto polled = session->poll();
    ASSERT_TRUE(polled) << display_text(polled.error());
    EXPECT_EQ(*polled, CodexLoginPollOutcome::Pending);

    const auto cancelled = session->cancel();
    ASSERT_TRUE(cancelled) << display_text(cancelled.error());
    const pid_t pid = session->connection().child_pid();
    session = fail(CodexAppServerError::Launch);  // the caller drops the session
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The listener goes with the child; the kernel may take a moment to release the port.
    EXPECT_TRUE(tests::eventually([] { return can_bind_sign_in_port(); }));
}

}  // namespace
}  // namespace wrenfold::codex_sessions
