/*
 * Converts run records, the workflow registry and the page's requests between their C++ types and
 * JSON. Writing fills an ordered object key by key, so the keys come out in the order of the
 * assignments. Reading gives a `RecordReader` a table of keys and a callback that picks the member
 * to fill by the key's position in that table. Each table and its callback therefore have to
 * change together, and so does the writer where the type has one.
 */
#include "workflow_service/records.h"

#include "workflow/json_form.h"

namespace wrenfold::workflow_service {

namespace {

using ordered = nlohmann::ordered_json;
using common::FieldShape;
using common::RecordReader;
using common::StructShape;
using common::UnitEnumShape;

constexpr auto defaulted = common::Presence::Defaulted;

// The position of a name here becomes the phase's numeric value in `read`, so `run_phase_names`
// has to follow the order of the enumerators.
constexpr UnitEnumShape phase_shape{"enum WorkflowRunPhase", run_phase_names};

constexpr FieldShape approval_fields[] = {{"approvalId"}, {"gateId"}, {"prompt"}};
constexpr StructShape approval_shape{"struct PendingWorkflowApproval", approval_fields};

// The positions are the case numbers in the record's `read`: "phase" is entry 3 and is read by
// case 3. A key inserted in the middle shifts every later case, while reordering two keys of the
// same type would swap their values without a compile error.
constexpr FieldShape record_fields[] = {
    {"schemaVersion"},
    {"runId"},
    {"workflowId"},
    {"phase"},
    {"startedAtMs"},
    {"finishedAtMs", defaulted},
    {"pendingApproval", defaulted},
    {"checkpoint", defaulted},
    {"report", defaulted},
    {"error", defaulted},
};
constexpr StructShape record_shape{"struct WorkflowRunRecord", record_fields};

// These two keys are in snake case, unlike the camel case of the other tables, and the writer
// below spells them the same way.
constexpr FieldShape envelope_fields[] = {{"schema_version"}, {"workflows"}};
constexpr StructShape envelope_shape{"struct WorkflowRegistryEnvelope", envelope_fields};

// The page's requests name no key they do not declare.
constexpr common::RecordRules request_rules{.unknown_keys = common::UnknownKeys::RefuseFirst};

constexpr FieldShape start_fields[] = {{"workflowId"}, {"variables", defaulted}, {"checkpoint", defaulted}};
constexpr StructShape start_shape{"struct StartWorkflowRequest", start_fields, request_rules};

constexpr FieldShape respond_fields[] = {{"runId"}, {"approvalId"}, {"approved"}};
constexpr StructShape respond_shape{"struct RespondWorkflowApprovalRequest", respond_fields, request_rules};

}  // namespace

ordered to_json_value(const PendingWorkflowApproval& approval) {
    ordered json = ordered::object();
    json["approvalId"] = approval.approval_id;
    json["gateId"] = approval.gate_id;
    json["prompt"] = approval.prompt;
    return json;
}

ordered to_json_value(const WorkflowRunRecord& record) {
    ordered json = ordered::object();
    json["schemaVersion"] = record.schema_version;
    json["runId"] = record.run_id;
    json["workflowId"] = record.workflow_id;
    json["phase"] = name_of(record.phase);
    json["startedAtMs"] = record.started_at_ms;
    // An empty optional is written as null, not left out, so a record has all ten keys. The test
    // is for presence, not value: a time of 0 is written as 0. Both branches are wrapped in
    // `ordered` because the conditional needs one common type.
    json["finishedAtMs"] = record.finished_at_ms ? ordered(*record.finished_at_ms) : ordered(nullptr);
    json["pendingApproval"] = record.pending_approval ? to_json_value(*record.pending_approval) : ordered(nullptr);
    json["checkpoint"] = record.checkpoint ? workflow::to_json_value(*record.checkpoint) : ordered(nullptr);
    json["report"] = record.report ? workflow::to_json_value(*record.report) : ordered(nullptr);
    json["error"] = record.error ? ordered(*record.error) : ordered(nullptr);
    return json;
}

ordered to_json_value(const WorkflowRegistryEnvelope& envelope) {
    ordered json = ordered::object();
    json["schema_version"] = envelope.schema_version;
    // Starting from an explicit array makes an empty registry come out as [] and not as null. The
    // workflows keep the order they have in the envelope.
    ordered workflows = ordered::array();
    for (const auto& saved : envelope.workflows) workflows.push_back(workflow::to_json_value(saved));
    json["workflows"] = std::move(workflows);
    return json;
}

bool read(RecordReader& reader, WorkflowRunPhase& phase) {
    std::size_t index = 0;
    // The index goes through a local variable, so `phase` keeps its earlier value when the name is
    // not accepted.
    if (!reader.read_unit_enum(phase_shape, index)) return false;
    phase = static_cast<WorkflowRunPhase>(index);
    return true;
}

bool read(RecordReader& reader, PendingWorkflowApproval& approval) {
    return reader.read_struct(approval_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_string(approval.approval_id);
            case 1: return reader.read_string(approval.gate_id);
            default: return reader.read_string(approval.prompt);
        }
    });
}

// Members are filled in place as their keys are read, so a failed read can leave the record partly
// filled; use it only when this returns true.
bool read(RecordReader& reader, WorkflowRunRecord& record) {
    return reader.read_struct(record_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_u32(record.schema_version);
            case 1: return reader.read_string(record.run_id);
            case 2: return reader.read_string(record.workflow_id);
            case 3: return read(reader, record.phase);
            case 4: return reader.read_u64(record.started_at_ms);
            case 5: return reader.read_optional_u64(record.finished_at_ms);
            case 6: return reader.read_optional(record.pending_approval);
            case 7: return reader.read_optional(record.checkpoint);
            case 8: return reader.read_optional(record.report);
            // The last key is handled by `default` so that every path of the callback returns a
            // value. An eleventh key added to the table without its own case would arrive as 10,
            // land here and be read into `error`.
            default: return reader.read_optional_string(record.error);
        }
    });
}

bool read(RecordReader& reader, WorkflowRegistryEnvelope& envelope) {
    return reader.read_struct(envelope_shape, [&](std::size_t field) {
        switch (field) {
            // The version is only read here; no comparison with a supported number is made at this
            // point.
            case 0: return reader.read_u32(envelope.schema_version);
            default: return reader.read_list(envelope.workflows);
        }
    });
}

bool read(RecordReader& reader, StartWorkflowRequest& request) {
    return reader.read_struct(start_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_string(request.workflow_id);
            case 1: {
                // Absent or null: no variables.
                if (reader.next_is_null()) {
                    // The null still has to be consumed from the reader, and reading it as an
                    // optional string into a throwaway does that. `request.variables` is not
                    // touched on this path, so it keeps what the caller's object held.
                    std::optional<std::string> none;
                    return reader.read_optional_string(none);
                }
                return reader.read_string_map(request.variables);
            }
            default: return reader.read_optional(request.checkpoint);
        }
    });
}

bool read(RecordReader& reader, RespondWorkflowApprovalRequest& request) {
    return reader.read_struct(respond_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_string(request.run_id);
            case 1: return reader.read_string(request.approval_id);
            default: return reader.read_boolean(request.approved);
        }
    });
}

}  // namespace wrenfold::workflow_service
