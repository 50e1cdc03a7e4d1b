#pragma once

// A temporary HOME with the fake Codex program installed as $HOME/.local/bin/codex, its scenario
// and log files, and a Codex home, for the tests that talk to an app-server child.

#include "codex_app_server/connection.h"

#include "fakes/fake_codex_scenario.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace wrenfold::codex_app_server {

// Whether a child of ours has been reaped: waitpid then refuses it.
inline bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// How long a test waits for an answer: short when the test expects the wait to run out, long
// otherwise, so that a loaded machine (sanitizers, parallel tests) never turns a late answer
// into a time-out.
inline std::chrono::milliseconds wait_expecting(std::optional<CodexAppServerError> error) {
    return error == CodexAppServerError::Timeout ? std::chrono::milliseconds{500} : std::chrono::milliseconds{10'000};
}

class FakeCodexTest : public testing::Test {
protected:
    void SetUp() override {
        m_executable = tests::fake_codex::install(m_home.path());
        std::filesystem::create_directories(m_codex_home);
        if (const char* home = std::getenv("HOME")) m_saved_home = home;
        ::setenv("HOME", m_home.path().c_str(), 1);
        ::setenv(tests::fake_codex::log_variable, m_log.c_str(), 1);
        ::setenv(tests::fake_codex::scenario_variable, m_scenario.c_str(), 1);
        ::setenv("CODEX_HOME", m_codex_home.c_str(), 1);
        m_spec.codex_home = m_codex_home;
    }
    void TearDown() override {
        ::unsetenv(tests::fake_codex::log_variable);
        ::unsetenv(tests::fake_codex::scenario_variable);
        ::unsetenv("CODEX_HOME");
        if (m_saved_home) {
            ::setenv("HOME", m_saved_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    void scenario(const nlohmann::json& value) const { tests::fake_codex::write_scenario(m_scenario, value); }
    [[nodiscard]] CodexAppServerClient client(std::chrono::milliseconds timeout = std::chrono::milliseconds{
                                                  10'000}) const {
        return CodexAppServerClient{m_executable, timeout};
    }
    [[nodiscard]] Result<AppServerConnection, CodexAppServerError> connect(
        std::chrono::milliseconds timeout = std::chrono::milliseconds{10'000}) const {
        return client(timeout).connect(m_spec);
    }
    // Every line the fake received, the handshake's included.
    [[nodiscard]] std::vector<std::string> received() const { return tests::fake_codex::received_lines(m_log); }
    // Every message the fake has written to the client, its handshake answer included.
    [[nodiscard]] std::vector<std::string> sent() const { return tests::fake_codex::sent_lines(m_log); }
    // The lines received after the handshake ("initialize" and "initialized").
    [[nodiscard]] std::vector<std::string> received_after_handshake() const {
        auto lines = received();
        lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
        return lines;
    }
    // The same once at least `count` lines have arrived (or when `tests::eventually` gives up):
    // a call that fails early can return before the fake has read everything it was sent.
    [[nodiscard]] std::vector<std::string> received_after_handshake(std::size_t count) const {
        std::vector<std::string> lines;
        (void)tests::eventually([&] {
            lines = received_after_handshake();
            return lines.size() >= count;
        });
        return lines;
    }

    tests::TempDir m_home;
    std::optional<std::string> m_saved_home;
    std::filesystem::path m_executable;
    std::filesystem::path m_codex_home = m_home.path() / "codex-home";
    std::filesystem::path m_log = m_home.path() / "fake.log";
    std::filesystem::path m_scenario = m_home.path() / "scenario.json";
    CodexProfileSpec m_spec = CodexProfileSpec::current_companion();
};

}  // namespace wrenfold::codex_app_server
