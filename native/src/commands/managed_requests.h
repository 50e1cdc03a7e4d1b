#pragma once

// The requests of the managed-task commands, read by the record reader. Every request is one
// JSON object: the identity's keys beside the command's own, nothing else. Reading refuses, in
// this order, a value that is no object (naming the request's struct), a key the request does
// not declare, a missing identity key or an identity value that breaks its rules, then the
// request's own keys in their declared order: a missing required key, a value of the wrong JSON
// type or one outside its type's values. The refusal is the description the shell puts in its
// argument error; the command body then never runs.
//
// A parsed `nlohmann::json` no longer shows a key given twice, so the dispatcher reads the
// request with repeated keys in the call refused; such a request never reaches a reader.
//
// No request has an empty value (its identity and task ids only exist once read), so each is
// read into an optional: `common::read_json_value<std::optional<Request>>`.
//
// Texts other than task ids are taken as the page sent them: the managed session checks them,
// and refuses what it cannot send to Codex.

#include "codex_protocol/codex_protocol.h"
#include "commands/identity_request.h"
#include "common/record_reader.h"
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
// voice take this shape, each under its own struct name, which its refusals name.
struct ManagedCodexThreadRequest {
    ManagedCodexIdentityRequest identity;
    domain::TaskId task_id;
    std::string thread_id;

    bool operator==(const ManagedCodexThreadRequest&) const = default;
};
struct ManagedCodexArchiveThreadRequest : ManagedCodexThreadRequest {};
struct ManagedCodexStartReviewRequest : ManagedCodexThreadRequest {};
struct ManagedCodexRealtimeStopRequest : ManagedCodexThreadRequest {};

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

[[nodiscard]] bool read(common::RecordReader& reader, ManagedCodexInitialTurnRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexStartThreadRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexStartTurnRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexSteerTurnRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexInterruptTurnRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexForkThreadRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexArchiveThreadRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexStartReviewRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexRealtimeStopRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexDrainEventsRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexApprovalResponseRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexListModelsRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexListSkillsRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexStartSkillTurnRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexStartNamedSkillTurnRequest>& request);
[[nodiscard]] bool read(common::RecordReader& reader, std::optional<ManagedCodexRealtimeStartRequest>& request);

}  // namespace wrenfold::commands
