#pragma once

// The requests of the managed-task commands and their readers. Every request is one JSON object:
// the identity's keys beside the command's own, nothing else. A reader refuses, in this order, a
// value that is no object (naming the request's struct), a key the request does not declare, a
// missing identity key or an identity value that breaks its rules, then the request's own keys
// in their declared order: a missing required key, a value of the wrong JSON type or one outside
// its type's values. The refusal is the description the shell puts in its argument error; the
// command body then never runs.
//
// A parsed `nlohmann::json` no longer shows a key given twice, so the caller reads the request
// text with repeated keys refused (the dispatcher's `Invocation::strict_value`); such a request
// never reaches a reader.
//
// Texts other than task ids are taken as the page sent them: the managed session checks them,
// and refuses what it cannot send to Codex.

#include "codex_protocol/codex_protocol.h"
#include "commands/identity_request.h"
#include "common/result.h"
#include "domain/domain.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace wrenfold::commands {

using codex_protocol::CodexApprovalDecision;
using codex_protocol::CodexRequestId;
using codex_protocol::CodexServiceTier;

// {"text", "effort"}: the first turn of a new thread.
struct ManagedCodexInitialTurnRequest {
    std::string text;
    std::optional<std::string> effort;

    bool operator==(const ManagedCodexInitialTurnRequest&) const = default;
};

// "taskId", "cwd", "model", "serviceTier", "initialTurn". The service tier is any text, handed on
// to Codex unchanged.
struct ManagedCodexStartThreadRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string cwd;
    std::optional<std::string> model;
    std::optional<std::string> service_tier;
    std::optional<ManagedCodexInitialTurnRequest> initial_turn;

    bool operator==(const ManagedCodexStartThreadRequest&) const = default;
};

// "taskId", "threadId", "text", "effort", "serviceTier" ("fast" or null).
struct ManagedCodexStartTurnRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;
    std::string text;
    std::optional<std::string> effort;
    std::optional<CodexServiceTier> service_tier;

    bool operator==(const ManagedCodexStartTurnRequest&) const = default;
};

// "taskId", "threadId", "expectedTurnId", "text".
struct ManagedCodexSteerTurnRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;
    std::string expected_turn_id;
    std::string text;

    bool operator==(const ManagedCodexSteerTurnRequest&) const = default;
};

// "taskId", "threadId", "turnId".
struct ManagedCodexInterruptTurnRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;
    std::string turn_id;

    bool operator==(const ManagedCodexInterruptTurnRequest&) const = default;
};

// "taskId", "threadId", "newTaskId", "lastTurnId".
struct ManagedCodexForkThreadRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;
    domain::TaskId new_task_id;
    std::optional<std::string> last_turn_id;

    bool operator==(const ManagedCodexForkThreadRequest&) const = default;
};

// "taskId", "threadId": one thread of one task. Archiving, starting a review and stopping realtime
// voice take this shape, each under its own struct name.
struct ManagedCodexThreadRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;

    bool operator==(const ManagedCodexThreadRequest&) const = default;
};
using ManagedCodexArchiveThreadRequest = ManagedCodexThreadRequest;
using ManagedCodexStartReviewRequest = ManagedCodexThreadRequest;
using ManagedCodexRealtimeStopRequest = ManagedCodexThreadRequest;

// The identity alone.
struct ManagedCodexDrainEventsRequest {
    ManagedCodexIdentityRequest identity;

    bool operator==(const ManagedCodexDrainEventsRequest&) const = default;
};

// "taskId", "requestId" (a string or an integer, kept in its form), "threadId", "turnId",
// "itemId", "decision".
struct ManagedCodexApprovalResponseRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    CodexRequestId request_id{std::int64_t{0}};
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    CodexApprovalDecision decision = CodexApprovalDecision::Decline;

    bool operator==(const ManagedCodexApprovalResponseRequest&) const = default;
};

// "includeHidden", false when absent.
struct ManagedCodexListModelsRequest {
    ManagedCodexIdentityRequest identity;
    bool include_hidden = false;

    bool operator==(const ManagedCodexListModelsRequest&) const = default;
};

// "cwd", "forceReload", both required.
struct ManagedCodexListSkillsRequest {
    ManagedCodexIdentityRequest identity;
    std::string cwd;
    bool force_reload = false;

    bool operator==(const ManagedCodexListSkillsRequest&) const = default;
};

// "taskId", "threadId", "text", "skillName", "skillPath", "effort".
struct ManagedCodexStartSkillTurnRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;
    std::string text;
    std::string skill_name;
    std::string skill_path;
    std::optional<std::string> effort;

    bool operator==(const ManagedCodexStartSkillTurnRequest&) const = default;
};

// "taskId", "threadId", "text", "skillName", "effort", "serviceTier" ("fast" or null).
struct ManagedCodexStartNamedSkillTurnRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;
    std::string text;
    std::string skill_name;
    std::optional<std::string> effort;
    std::optional<CodexServiceTier> service_tier;

    bool operator==(const ManagedCodexStartNamedSkillTurnRequest&) const = default;
};

// "taskId", "threadId", "sdp" (the page's offer).
struct ManagedCodexRealtimeStartRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;
    std::string sdp;

    bool operator==(const ManagedCodexRealtimeStartRequest&) const = default;
};

template <typename Request>
using RequestReading = Result<Request, std::string>;

[[nodiscard]] RequestReading<ManagedCodexStartThreadRequest> read_start_thread_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexStartTurnRequest> read_start_turn_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexSteerTurnRequest> read_steer_turn_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexInterruptTurnRequest> read_interrupt_turn_request(
    const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexForkThreadRequest> read_fork_thread_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexArchiveThreadRequest> read_archive_thread_request(
    const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexStartReviewRequest> read_start_review_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexRealtimeStopRequest> read_realtime_stop_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexDrainEventsRequest> read_drain_events_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexApprovalResponseRequest> read_approval_response_request(
    const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexListModelsRequest> read_list_models_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexListSkillsRequest> read_list_skills_request(const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexStartSkillTurnRequest> read_start_skill_turn_request(
    const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexStartNamedSkillTurnRequest> read_start_named_skill_turn_request(
    const nlohmann::json& request);
[[nodiscard]] RequestReading<ManagedCodexRealtimeStartRequest> read_realtime_start_request(
    const nlohmann::json& request);

}  // namespace wrenfold::commands
