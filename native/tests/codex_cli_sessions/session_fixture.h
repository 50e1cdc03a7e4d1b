#pragma once

// A private tmux server, a temporary HOME with the fake Codex installed where discovery finds it,
// two accounts' homes and a project folder: what the tests of launching, stopping and moving
// sessions run real processes in. The server, and with it every session, ends with the fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codex_cli_sessions/registry.h"
#include "common/child_process.h"
#include "fakes/fake_codex_scenario.h"
#include "platform/terminal.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_cli_sessions {

using namespace std::chrono_literals;

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        wrenfold::tests::fake_codex::install(m_temp.path());
        for (const auto* folder : {"config", "codex-a", "codex-b", "sqlite-a", "sqlite-b", "project"}) {
            std::filesystem::create_directories(m_temp.path() / folder);
        }
        std::filesystem::permissions(m_temp.path() / "config", std::filesystem::perms::owner_all);
        auto environment = common::current_environment();
        environment["HOME"] = m_temp.path().string();
        m_layer = platform::default_terminal_layer(m_temp.path() / "config" / "codex-cli-terminal", environment);
        // No window in tests unless one asks for a stand-in emulator.
        m_layer.emulator.reset();
        m_layer.lookup = platform::EmulatorLookup::None;
        auto created = CodexCliSessionRegistry::from_root(m_temp.path() / "config" / "codex-cli-sessions", m_layer);
        ASSERT_TRUE(created.has_value());
        m_registry.emplace(std::move(*created));
    }

    void TearDown() override {
        common::ChildCommand command(m_layer.tmux, m_layer.environment);
        command.add_argument("-S");
        command.add_argument(m_layer.socket().string());
        command.add_argument("kill-server");
        (void)common::run_captured(command, 10s, 65536);
    }

    [[nodiscard]] const CodexCliSessionRegistry& registry() const { return *m_registry; }
    [[nodiscard]] std::filesystem::path path(const char* name) const { return m_temp.path() / name; }

    // A session under a home that ignores SIGTERM, as a session busy elsewhere might.
    void ignore_sigterm_in(const char* home) const {
        std::ofstream(path(home) / "fake-interactive.json") << R"({"ignore_sigterm": true})";
    }

    // The fake's own log of the sessions that ran under a home.
    [[nodiscard]] std::vector<nlohmann::json> session_log(const char* home) const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(path(home) / "fake-interactive.log");
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    // Waits until the fake has logged a start under the home with this pid.
    [[nodiscard]] bool session_started(const char* home, pid_t pid) const {
        return wrenfold::tests::eventually([&] {
            for (const auto& line : session_log(home)) {
                if (line.value("pid", 0) == pid && line.contains("argv")) return true;
            }
            return false;
        });
    }

    [[nodiscard]] LoadedReceipts receipts() const { return CodexCliSessionRegistry::load_receipts(registry().root()); }

    wrenfold::tests::TempDir m_temp;
    platform::TerminalLayer m_layer;
    std::optional<CodexCliSessionRegistry> m_registry;
};

inline constexpr const char* thread_one = "0199a3b2-1111-7000-8000-00000000aaaa";
inline constexpr const char* thread_two = "0199a3b2-2222-7000-8000-00000000bbbb";

}  // namespace wrenfold::codex_cli_sessions
