// The managed sign-in through the provider runtime against the real Codex program: begin prepares
// a fresh home and opens an address our check accepts while the program listens for the browser,
// a poll finds it still waiting, and cancel ends the child, frees the port and removes the home.
// The sign-in page is never opened and the model provider points at a closed local port, so
// nothing leaves the machine.

#include "codex_app_server/codex_app_server.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/commands.h"
#include "commands/runtime_sides.h"
#include "profile_registry/profile_registry.h"

#include "codex_app_server/peer/offline_config.h"
#include "codex_app_server/peer/sign_in_port.h"
#include "fakes/peer_fixture.h"
#include "support/eventually.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fs = std::filesystem;
using tests::can_bind_sign_in_port;
using tests::sign_in_port;

// The prepared home is new, so nothing has configured the program there yet: installed as
// `codex`, this gives every home it is started in the offline configuration first.
std::string offline_wrapper(const fs::path& real) {
    return std::string("#!/bin/sh\n") +
           "if [ -n \"$CODEX_HOME\" ] && [ ! -e \"$CODEX_HOME/config.toml\" ]; then\n"
           "  printf '%s' '" +
           offline_codex_config +
           "' > \"$CODEX_HOME/config.toml\" || exit 1\n"
           "fi\n"
           "exec '" +
           real.string() + "' \"$@\"\n";
}

class SignInPeer : public tests::PeerWorkspaceTest {
protected:
    SignInPeer() : PeerWorkspaceTest("sign-in") {}

    void SetUp() override {
        PeerWorkspaceTest::SetUp();
        if (HasFatalFailure()) return;
        m_root = m_workspace->root();
        m_wrapper = m_root / "bin" / "codex";
        fs::create_directories(m_wrapper.parent_path());
        fs::create_directories(m_root / "home" / ".codex");
        {
            std::ofstream out(m_wrapper, std::ios::binary | std::ios::trunc);
            out << offline_wrapper(m_executable);
            ASSERT_TRUE(out.good());
        }
        ASSERT_EQ(::chmod(m_wrapper.c_str(), 0755), 0);
        auto registry = profile_registry::CodexProfileRegistry::load(m_root / "config");
        ASSERT_TRUE(registry);
        auto service = ProviderRuntimeService::unavailable(common::unix_ms_now());
        service.client = codex_app_server::CodexAppServerClient{m_wrapper, tests::peer_request_timeout};
        m_state = ProviderRuntimeState::from_controller(
            ProviderRuntimeController(std::move(service), std::move(*registry), m_root / "home" / ".codex"));
    }
    void TearDown() override {
        m_state.reset();
        PeerWorkspaceTest::TearDown();
    }

    fs::path m_root;
    fs::path m_wrapper;
    std::unique_ptr<ProviderRuntimeState> m_state;
    tests::FakeDesktopSide m_desktop{std::make_shared<tests::DesktopSideRecord>()};
    tests::FakeCliSide m_cli{std::make_shared<tests::CliSideRecord>()};
};

TEST_F(SignInPeer, BeginWaitsForTheBrowserAPollFindsItPendingAndCancelEndsIt) {
    ASSERT_TRUE(can_bind_sign_in_port()) << "something else holds 127.0.0.1:" << sign_in_port;
    std::vector<std::string> opened;
    const auto begun = begin_codex_profile_login(*m_state, {"Peer"}, [&opened](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->status, CodexProfileLoginStatus::BrowserOpened);
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_TRUE(codex_sessions::is_allowed_auth_url(opened.front())) << opened.front();
    EXPECT_FALSE(can_bind_sign_in_port());  // the program is waiting for the browser
    const fs::path home = profile_registry::CodexProfileRegistry::profile_home(m_root / "config", begun->account_id);
    EXPECT_TRUE(fs::is_regular_file(home / "config.toml"));
    const pid_t child = m_state->lock().value()->pending_login->session.connection().child_pid();
    const domain::AccountId account = domain::AccountId::create(begun->account_id).value();

    const auto polled = poll_codex_profile_login(*m_state, m_desktop, m_cli, account, m_root / "home");
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ(polled->status, CodexProfileLoginStatus::Pending);

    const auto cancelled = cancel_codex_profile_login(*m_state, account);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, (CodexProfileLoginResponseDto{begun->account_id, CodexProfileLoginStatus::Cancelled}));
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(codex_app_server::running_app_server_children(), 0U);
    // The listener goes with the child; the kernel may take a moment to release the port.
    EXPECT_TRUE(tests::eventually([] { return can_bind_sign_in_port(); }));
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(m_state->lock().value()->pending_login);
}

}  // namespace
}  // namespace wrenfold::commands
