#pragma once

// A managed session that talks to no child, for tests of the provider runtime: every operation
// refuses, except the few a test counts. Its record says what was asked of it and whether it is
// still alive, so a test can see that the runtime kept or dropped it.

#include "codex_sessions/codex_sessions.h"
#include "codex_sessions/managed_control.h"
#include "commands/runtime_service.h"
#include "domain/domain.h"
#include "usage/usage.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace wrenfold::tests {

using codex_protocol::CodexAppServerError;
using codex_sessions::CodexLiveProfile;

struct ScriptedRecord {
    std::atomic<int> synchronized{0};
    std::atomic<bool> alive{true};
};

class ScriptedControl final : public codex_sessions::ManagedCodexControl {
public:
    explicit ScriptedControl(std::shared_ptr<ScriptedRecord> record) : m_record(std::move(record)) {}
    ~ScriptedControl() override { m_record->alive = false; }

    [[nodiscard]] codex_sessions::CodexManagedState current_state() const override {
        return codex_sessions::CodexManagedState::Idle;
    }
    Result<void, CodexAppServerError> synchronize_shared_thread_catalog() override {
        ++m_record->synchronized;
        return {};
    }
    Result<CodexLiveProfile, CodexAppServerError> refresh_profile(codex_sessions::UnixMillis) override {
        return refused();
    }
    Result<codex_protocol::CodexThreadHandle, CodexAppServerError> start_thread(
        std::string_view, std::optional<std::string_view>, std::optional<std::string_view>) override {
        return refused();
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> start_turn(std::string_view, std::string_view,
                                                                            std::optional<std::string>) override {
        return refused();
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> start_turn_with_options(
        std::string_view, std::string_view, const codex_sessions::CodexTurnOptions&) override {
        return refused();
    }
    Result<void, CodexAppServerError> validate_idle_thread_transfer_source(std::string_view) const override {
        return refused();
    }
    Result<std::string, CodexAppServerError> resume_idle_thread_for_transfer(std::string_view,
                                                                             std::string_view) override {
        return refused();
    }
    Result<void, CodexAppServerError> recover_failed_thread_transfer_start(std::string_view,
                                                                           std::string_view) override {
        return refused();
    }
    Result<void, CodexAppServerError> release_idle_thread_after_transfer(std::string_view) override {
        return refused();
    }
    Result<codex_protocol::CodexForkHandle, CodexAppServerError> fork_thread(std::string_view,
                                                                             std::optional<std::string_view>) override {
        return refused();
    }
    Result<void, CodexAppServerError> archive_thread(std::string_view) override { return refused(); }
    Result<std::vector<codex_protocol::CodexModelCapability>, CodexAppServerError> list_model_capabilities(
        bool) override {
        return refused();
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> start_skill_turn(std::string_view, std::string_view,
                                                                                  std::string_view, std::string_view,
                                                                                  std::optional<std::string>) override {
        return refused();
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> start_skill_turn_with_options(
        std::string_view, std::string_view, std::string_view, std::string_view,
        const codex_sessions::CodexTurnOptions&) override {
        return refused();
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> steer_turn(std::string_view, std::string_view,
                                                                            std::string_view) override {
        return refused();
    }
    Result<void, CodexAppServerError> interrupt_turn(std::string_view, std::string_view) override { return refused(); }
    Result<std::string, CodexAppServerError> start_realtime_voice(std::string_view, std::string_view) override {
        return refused();
    }
    Result<void, CodexAppServerError> stop_realtime_voice(std::string_view) override { return refused(); }
    Result<std::vector<codex_protocol::CodexSkillMetadata>, CodexAppServerError> list_skills(std::string_view,
                                                                                             bool) override {
        return refused();
    }
    Result<codex_protocol::CodexReviewHandle, CodexAppServerError> start_uncommitted_changes_review(
        std::string_view) override {
        return refused();
    }
    codex_sessions::CodexLifecycleDrain drain_lifecycle_events() override { return {}; }
    Result<void, CodexAppServerError> respond_to_approval(codex_protocol::CodexRequestId, std::string_view,
                                                          std::string_view, std::string_view,
                                                          codex_protocol::CodexApprovalDecision) override {
        return refused();
    }
    [[nodiscard]] std::string debug_text() const override { return "ScriptedControl"; }

private:
    static Unexpected<CodexAppServerError> refused() { return fail(CodexAppServerError::Rejected); }
    std::shared_ptr<ScriptedRecord> m_record;
};

}  // namespace wrenfold::tests
