#pragma once

// The records the workflow service keeps and answers: a run's record with its phase and pending
// approval, the registry file's envelope, and the two requests the page sends. Run records and
// requests use camelCase keys, the records they embed keep their own snake_case form. Written with
// every key in its fixed order; read by the workflow reader's rules (keys in any order, unknown
// keys skipped, a key twice or a required key missing refused), except the two requests, which
// refuse keys they do not have.

#include "common/result.h"
#include "workflow/errors.h"
#include "common/record_reader.h"
#include "workflow/model.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::workflow_service {

// In their significant order: the service compares phases by it, and every phase from
// `Completed` on is final.
enum class WorkflowRunPhase {
    Queued,
    Running,
    WaitingApproval,
    Cancelling,
    Completed,
    CompletedWithErrors,
    Failed,
    Cancelled,
};

inline constexpr std::array<std::string_view, 8> run_phase_names = {
    "queued", "running", "waiting_approval", "cancelling", "completed", "completed_with_errors", "failed", "cancelled"};

[[nodiscard]] constexpr std::string_view name_of(WorkflowRunPhase phase) noexcept {
    return run_phase_names[static_cast<std::size_t>(phase)];
}
[[nodiscard]] constexpr bool is_final(WorkflowRunPhase phase) noexcept { return phase >= WorkflowRunPhase::Completed; }

struct PendingWorkflowApproval {
    std::string approval_id;
    std::string gate_id;
    std::string prompt;
    friend bool operator==(const PendingWorkflowApproval&, const PendingWorkflowApproval&) = default;
};

struct WorkflowRunRecord {
    std::uint32_t schema_version = 1;
    std::string run_id;
    std::string workflow_id;
    WorkflowRunPhase phase = WorkflowRunPhase::Queued;
    std::uint64_t started_at_ms = 0;
    std::optional<std::uint64_t> finished_at_ms;
    std::optional<PendingWorkflowApproval> pending_approval;
    std::optional<workflow::WorkflowCheckpoint> checkpoint;
    // The engine's report once the run ended with one; the only place its events are kept.
    std::optional<workflow::ExecutionReport> report;
    // The engine's error when the run ended without a report.
    std::optional<std::string> error;
    friend bool operator==(const WorkflowRunRecord&, const WorkflowRunRecord&) = default;
};

struct WorkflowRegistryEnvelope {
    std::uint32_t schema_version = 1;
    std::vector<workflow::Workflow> workflows;
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const PendingWorkflowApproval& approval);
[[nodiscard]] nlohmann::ordered_json to_json_value(const WorkflowRunRecord& record);
[[nodiscard]] nlohmann::ordered_json to_json_value(const WorkflowRegistryEnvelope& envelope);

[[nodiscard]] bool read(common::RecordReader& reader, WorkflowRunPhase& phase);
[[nodiscard]] bool read(common::RecordReader& reader, PendingWorkflowApproval& approval);
[[nodiscard]] bool read(common::RecordReader& reader, WorkflowRunRecord& record);
[[nodiscard]] bool read(common::RecordReader& reader, WorkflowRegistryEnvelope& envelope);

// The "request" of "workflow_start".
struct StartWorkflowRequest {
    std::string workflow_id;
    std::map<std::string, std::string> variables;
    std::optional<workflow::WorkflowCheckpoint> checkpoint;
};

// The "request" of "workflow_respond_approval".
struct RespondWorkflowApprovalRequest {
    std::string run_id;
    std::string approval_id;
    bool approved = false;
};

// Both requests refuse a key they do not have with "unknown field `{}`, expected one of …",
// before anything else of the value is read.
[[nodiscard]] bool read(common::RecordReader& reader, StartWorkflowRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, RespondWorkflowApprovalRequest& request);

}  // namespace wrenfold::workflow_service
