#pragma once

// A follow-up state in a temporary HOME with the fake Codex program, a CLI session registry of
// its own and a project folder, and the fake's answers a companion needs.

#include "codex_app_server/fake_codex_fixture.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "fakes/fake_codex_scenario.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace wrenfold::codex_desktop_followup {

namespace fake = tests::fake_codex;
using nlohmann::json;

inline constexpr const char* desk_thread = "0a1b2c3d-0000-4000-8000-000000000001";
inline constexpr const char* other_thread = "0a1b2c3d-0000-4000-8000-000000000002";

// The refusals of a runtime that cannot be reached and of a task that changed under the call.
inline const std::string runtime_unavailable_refusal(display_text(CodexDesktopFollowupError::RuntimeUnavailable));
inline const std::string target_changed_refusal(display_text(CodexDesktopFollowupError::TargetChanged));

// A turn the resumed thread reports as still running.
inline json running_turn(const std::string& turn_id) {
    return json{{"id", turn_id}, {"status", "inProgress"}, {"itemsView", "notLoaded"}};
}

// A follow-up "thread/resume" answer for `thread` in `cwd`; `turns` is the page of at most one
// turn. The settings are those of a workspace that asks on request unless `full_access`.
inline json resume_answer(const std::string& thread, const std::string& cwd, json turns, bool full_access = false,
                          const std::string& model = "gpt-x") {
    const bool running = !turns.empty() && turns[0].value("status", "") == "inProgress";
    json sandbox = full_access ? json{{"type", "dangerFullAccess"}}
                               : json{{"type", "workspaceWrite"},
                                      {"writableRoots", json::array()},
                                      {"networkAccess", false},
                                      {"excludeTmpdirEnvVar", false},
                                      {"excludeSlashTmp", false}};
    return json{{"thread",
                 {{"id", thread},
                  {"status", running ? json{{"type", "active"}} : json{{"type", "idle"}}},
                  {"cwd", cwd},
                  {"turns", json::array()}}},
                {"cwd", cwd},
                {"initialTurnsPage", {{"data", std::move(turns)}}},
                {"model", model},
                {"serviceTier", nullptr},
                {"approvalPolicy", full_access ? "never" : "on-request"},
                {"approvalsReviewer", "user"},
                {"sandbox", std::move(sandbox)},
                {"reasoningEffort", "medium"}};
}

class FollowupTest : public codex_app_server::FakeCodexTest {
protected:
    void SetUp() override {
        FakeCodexTest::SetUp();
        std::filesystem::create_directories(m_project);
        m_project = std::filesystem::canonical(m_project);
    }

    [[nodiscard]] codex_cli_sessions::CodexCliSessionRegistry registry() const {
        auto made = codex_cli_sessions::CodexCliSessionRegistry::from_root(m_sessions);
        if (!made) throw std::runtime_error("the registry cannot be made");
        return *made;
    }
    // A state on the fake's Codex home, with the reconciliation store of `registry()`.
    [[nodiscard]] CodexDesktopFollowupState state() const {
        return CodexDesktopFollowupState::from_codex_homes_with_reconciliation_store(client(), m_codex_home,
                                                                                     m_codex_home, registry());
    }
    [[nodiscard]] std::filesystem::path marker() const { return m_sessions / "reconciliation-required"; }
    [[nodiscard]] std::filesystem::path pending_marker() const {
        return m_sessions / ".reconciliation-required.pending";
    }

    std::filesystem::path m_sessions = m_home.path() / "config" / "codex-cli-sessions";
    std::filesystem::path m_project = m_home.path() / "project";
};

// Poisons the runtime mutex the way a fault does: an exception leaving a critical section.
inline void poison(const CodexDesktopFollowupState& state) {
    try {
        auto held = state.lock();
        throw std::runtime_error("a fault inside the runtime");
    } catch (const std::runtime_error&) {}
}

}  // namespace wrenfold::codex_desktop_followup

namespace wrenfold::codex_desktop_followup::messages {

using nlohmann::json;

inline json turn_started(const std::string& thread, const std::string& turn) {
    return fake::notification("turn/started", json{{"threadId", thread}, {"turn", {{"id", turn}}}});
}
inline json turn_completed(const std::string& thread, const std::string& turn) {
    return fake::notification("turn/completed",
                              json{{"threadId", thread}, {"turn", {{"id", turn}, {"status", "completed"}}}});
}
inline json command_approval(json id, const std::string& thread, const std::string& turn, const std::string& item,
                             const std::string& method = "item/commandExecution/requestApproval") {
    return fake::server_request(std::move(id), method,
                                json{{"threadId", thread}, {"turnId", turn}, {"itemId", item}, {"reason", "run it"}});
}
inline json resolved(json id, const std::string& thread) {
    return fake::notification("serverRequest/resolved", json{{"threadId", thread}, {"requestId", std::move(id)}});
}

}  // namespace wrenfold::codex_desktop_followup::messages
