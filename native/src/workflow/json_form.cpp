/*
 * Converts workflows, checkpoints, events, outcomes and execution reports between the C++ model
 * and JSON. Constant tables name the keys and variants. The writers build insertion-ordered
 * objects with literal keys and nest by calling each other, while the readers pass a table to a
 * RecordReader, which calls back with a field's position for the matching member to be filled in
 * place. A position in a table is therefore tied to a case in the reader, and a renamed or added
 * key has to change in the table, the writer and the reader together.
 */
#include "workflow/json_form.h"

#include "common/json_text.h"

#include <array>
#include <utility>

namespace wrenfold::workflow {

namespace {

using common::FieldShape;
using common::Presence;
using common::RecordReader;
using common::StructShape;
using common::TagForms;
using common::TaggedShape;
using common::UnitEnumShape;
using ordered = nlohmann::ordered_json;

// Merges several lambdas into one visitor, so std::visit picks the lambda by the type of the
// alternative held. The visits below have no catch-all lambda, so a new alternative without its
// own lambda fails to compile.
template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// Makes `variant` hold a fresh alternative number `index`.
template <typename Variant, std::size_t... Indices>
void emplace_alternative(Variant& variant, std::size_t index, std::index_sequence<Indices...> /*indices*/) {
    ((index == Indices ? static_cast<void>(variant.template emplace<Indices>()) : static_cast<void>(0)), ...);
}
// Supplies the list of compile-time indices that the run-time `index` is compared with. For a
// WorkflowAction and index 2 only emplace<2>() runs, which leaves an empty OpenPath. An index past
// the last alternative matches nothing and leaves the variant as it was.
template <typename Variant>
void emplace_alternative(Variant& variant, std::size_t index) {
    emplace_alternative(variant, index, std::make_index_sequence<std::variant_size_v<Variant>>());
}

constexpr auto defaulted = Presence::Defaulted;

// ---- Shapes, in the order of the keys written -------------------------------------------------

constexpr FieldShape retry_fields[] = {{"max_attempts"}, {"backoff_ms"}};
constexpr StructShape retry_shape{"struct RetryPolicy", retry_fields};

// The readers know a field only by its position here: retry is 0, timeout_ms is 1 and on_error is
// 2. Reordering a table without its read() would put values into the wrong members.
constexpr FieldShape policy_fields[] = {{"retry", defaulted}, {"timeout_ms", defaulted}, {"on_error", defaulted}};
constexpr StructShape policy_shape{"struct ExecutionPolicy", policy_fields};

// The position of a name is cast straight to OnError when read, so on_error_names has to follow
// the order of the enumerators, with values counting up from 0.
constexpr UnitEnumShape on_error_shape{"enum OnError", on_error_names};

// In the order of the alternatives of WorkflowAction::Kind: the writer looks a name up by the
// variant's index, and the reader turns the position of a name back into an alternative.
constexpr std::string_view action_names[] = {"launch_app", "open_url", "open_path", "provider", "run_command"};
constexpr TaggedShape action_tag{"kind", "internally tagged enum WorkflowAction", action_names, TagForms::NameOrIndex};
constexpr FieldShape launch_app_fields[] = {{"path"}};
constexpr FieldShape open_url_fields[] = {{"url"}};
constexpr FieldShape open_path_fields[] = {{"path"}};
constexpr FieldShape provider_fields[] = {{"provider"}, {"operation"}, {"input", defaulted}};
constexpr FieldShape run_command_fields[] = {{"executable"}, {"arguments", defaulted}};
// Indexed by the same variant number as action_names, so an entry's place matters as much as its
// content.
constexpr StructShape action_shapes[] = {
    {"struct variant WorkflowAction::LaunchApp", launch_app_fields},
    {"struct variant WorkflowAction::OpenUrl", open_url_fields},
    {"struct variant WorkflowAction::OpenPath", open_path_fields},
    {"struct variant WorkflowAction::Provider", provider_fields},
    {"struct variant WorkflowAction::RunCommand", run_command_fields},
};
// These checks catch an alternative added without its name or shape, but they compare counts only.
// Two swapped entries still compile, so the order has to be kept by hand.
static_assert(std::size(action_names) == std::variant_size_v<WorkflowAction::Kind>);
static_assert(std::size(action_shapes) == std::variant_size_v<WorkflowAction::Kind>);

// Every step's fields are its id, those of its kind, and its policy last.
constexpr std::string_view step_names[] = {"action", "sequence", "parallel", "delay", "condition", "approval_gate"};
constexpr TaggedShape step_tag{"type", "internally tagged enum WorkflowStep", step_names, TagForms::Name};
constexpr FieldShape action_step_fields[] = {{"id"}, {"action"}, {"policy", defaulted}};
// Serves both sequence and parallel steps, which differ in their tag but not in their fields.
constexpr FieldShape group_step_fields[] = {{"id"}, {"children"}, {"policy", defaulted}};
constexpr FieldShape delay_step_fields[] = {{"id"}, {"milliseconds"}, {"policy", defaulted}};
// The longest step shape: id is 0, the condition's own fields are 1 to 4 and policy is 5. The step
// reader's switch uses these positions.
constexpr FieldShape condition_step_fields[] = {
    {"id"}, {"variable"}, {"equals"}, {"then_step"}, {"else_step", defaulted}, {"policy", defaulted}};
constexpr FieldShape approval_step_fields[] = {{"id"}, {"prompt"}, {"policy", defaulted}};
constexpr StructShape step_shapes[] = {
    {"struct variant WorkflowStep::Action", action_step_fields},
    {"struct variant WorkflowStep::Sequence", group_step_fields},
    {"struct variant WorkflowStep::Parallel", group_step_fields},
    {"struct variant WorkflowStep::Delay", delay_step_fields},
    {"struct variant WorkflowStep::Condition", condition_step_fields},
    {"struct variant WorkflowStep::ApprovalGate", approval_step_fields},
};
// As with the actions, only the counts are checked; names and shapes must follow the order of
// WorkflowStep::Kind's alternatives.
static_assert(std::size(step_names) == std::variant_size_v<WorkflowStep::Kind>);
static_assert(std::size(step_shapes) == std::variant_size_v<WorkflowStep::Kind>);

constexpr FieldShape workflow_fields[] = {{"schema_version"}, {"id"}, {"name"}, {"root_step_id"}, {"steps"}};
constexpr StructShape workflow_shape{"struct Workflow", workflow_fields};

// Read by casting the position of the name to ExecutionEventKind, so the names need the order of
// the enumerators here too.
constexpr UnitEnumShape event_kind_shape{"enum ExecutionEventKind", execution_event_kind_names};
constexpr FieldShape event_fields[] = {{"sequence"}, {"step_id"}, {"kind"}, {"attempt"}};
constexpr StructShape event_shape{"struct ExecutionEvent", event_fields};

// The first two outcomes have no fields beside the status and so no shape below. The outcome
// reader refers to failed as 2 and cancelled as 3, so moving a name here means changing those
// numbers as well.
constexpr std::string_view outcome_names[] = {"completed", "completed_with_errors", "failed", "cancelled"};
constexpr TaggedShape outcome_tag{"status", "internally tagged enum ExecutionOutcome", outcome_names, TagForms::Name};
constexpr FieldShape failed_fields[] = {{"step_id"}, {"message"}};
constexpr StructShape failed_shape{"struct variant ExecutionOutcome::Failed", failed_fields};
constexpr FieldShape cancelled_fields[] = {{"step_id"}};
constexpr StructShape cancelled_shape{"struct variant ExecutionOutcome::Cancelled", cancelled_fields};
static_assert(std::size(outcome_names) == std::variant_size_v<ExecutionOutcome::Status>);

constexpr FieldShape checkpoint_fields[] = {{"schema_version"},
                                            {"workflow_id"},
                                            {"workflow_schema_version"},
                                            {"completed_step_ids", defaulted},
                                            {"failed_steps", defaulted}};
constexpr StructShape checkpoint_shape{"struct WorkflowCheckpoint", checkpoint_fields};

constexpr FieldShape report_fields[] = {{"outcome"}, {"checkpoint"}, {"events"}};
constexpr StructShape report_shape{"struct ExecutionReport", report_fields};

// Writes an absent value as null instead of leaving its key out, so the set of keys doesn't depend
// on which values are present.
template <typename Text>
ordered optional_value(const std::optional<Text>& value) {
    return value ? ordered(*value) : ordered(nullptr);
}

}  // namespace

// ---- Writing ----------------------------------------------------------------------------------

ordered to_json_value(const RetryPolicy& retry) {
    // An ordered_json object keeps its keys in the order of insertion, so the order of the
    // assignments in these writers is the order of the keys in the text.
    ordered json = ordered::object();
    json["max_attempts"] = retry.max_attempts;
    json["backoff_ms"] = retry.backoff_ms;
    return json;
}

ordered to_json_value(const ExecutionPolicy& policy) {
    ordered json = ordered::object();
    json["retry"] = to_json_value(policy.retry);
    json["timeout_ms"] = optional_value(policy.timeout_ms);
    json["on_error"] = name_of(policy.on_error);
    return json;
}

ordered to_json_value(const WorkflowAction& action) {
    ordered json = ordered::object();
    // The tag goes first, then the fields of the alternative held. An OpenUrl has index 1, so it
    // becomes "kind": "open_url" followed by its url.
    json["kind"] = action_names[action.kind.index()];
    std::visit(Overloaded{
                   [&](const WorkflowAction::LaunchApp& launch) { json["path"] = launch.path; },
                   [&](const WorkflowAction::OpenUrl& open) { json["url"] = open.url; },
                   [&](const WorkflowAction::OpenPath& open) { json["path"] = open.path; },
                   [&](const WorkflowAction::Provider& provider) {
                       json["provider"] = provider.provider;
                       json["operation"] = provider.operation;
                       // An absent input is written as null, so a provider action has its input
                       // key either way.
                       json["input"] = provider.input ? ordered(*provider.input) : ordered(nullptr);
                   },
                   [&](const WorkflowAction::RunCommand& command) {
                       json["executable"] = command.executable;
                       json["arguments"] = command.arguments;
                   },
               },
               action.kind);
    return json;
}

ordered to_json_value(const WorkflowStep& step) {
    ordered json = ordered::object();
    // Writes the same layout that the step shapes describe: the tag, the id, the fields of the
    // kind and then the policy, which is why the policy is added after the visit.
    json["type"] = step_names[step.kind.index()];
    json["id"] = step.id;
    std::visit(Overloaded{
                   [&](const WorkflowStep::Action& action) { json["action"] = to_json_value(action.action); },
                   [&](const WorkflowStep::Sequence& group) { json["children"] = group.children; },
                   [&](const WorkflowStep::Parallel& group) { json["children"] = group.children; },
                   [&](const WorkflowStep::Delay& delay) { json["milliseconds"] = delay.milliseconds; },
                   [&](const WorkflowStep::Condition& condition) {
                       json["variable"] = condition.variable;
                       json["equals"] = condition.equals;
                       json["then_step"] = condition.then_step;
                       // A condition without an else branch keeps the key, with null as its value.
                       json["else_step"] = optional_value(condition.else_step);
                   },
                   [&](const WorkflowStep::ApprovalGate& gate) { json["prompt"] = gate.prompt; },
               },
               step.kind);
    json["policy"] = to_json_value(step.policy);
    return json;
}

ordered to_json_value(const Workflow& workflow) {
    ordered json = ordered::object();
    json["schema_version"] = workflow.schema_version;
    json["id"] = workflow.id;
    json["name"] = workflow.name;
    json["root_step_id"] = workflow.root_step_id;
    // Starting from an explicit array makes a workflow without steps come out as [], where a
    // default-constructed value would be null. The steps keep the order they have in the workflow.
    ordered steps = ordered::array();
    for (const auto& step : workflow.steps) steps.push_back(to_json_value(step));
    json["steps"] = std::move(steps);
    return json;
}

ordered to_json_value(const ExecutionEvent& event) {
    ordered json = ordered::object();
    json["sequence"] = event.sequence;
    json["step_id"] = event.step_id;
    json["kind"] = name_of(event.kind);
    json["attempt"] = event.attempt;
    return json;
}

ordered to_json_value(const ExecutionOutcome& outcome) {
    ordered json = ordered::object();
    json["status"] = outcome_names[outcome.status.index()];
    // Only a failed or cancelled outcome has more than its status; a completed one, with or
    // without errors, is written as an object with that single key.
    if (const auto* failed = std::get_if<ExecutionOutcome::Failed>(&outcome.status)) {
        json["step_id"] = failed->step_id;
        json["message"] = failed->message;
    } else if (const auto* cancelled = std::get_if<ExecutionOutcome::Cancelled>(&outcome.status)) {
        json["step_id"] = cancelled->step_id;
    }
    return json;
}

ordered to_json_value(const WorkflowCheckpoint& checkpoint) {
    ordered json = ordered::object();
    json["schema_version"] = checkpoint.schema_version;
    json["workflow_id"] = checkpoint.workflow_id;
    json["workflow_schema_version"] = checkpoint.workflow_schema_version;
    // The ids are copied one by one into an explicit array, so a checkpoint with nothing completed
    // gives [] and not null.
    ordered completed = ordered::array();
    for (const auto& id : checkpoint.completed_step_ids) completed.push_back(id);
    json["completed_step_ids"] = std::move(completed);
    // Keyed by step id with the failure's message as the value. With no failed steps the explicit
    // object gives {} and not null.
    ordered failed = ordered::object();
    for (const auto& [id, message] : checkpoint.failed_steps) failed[id] = message;
    json["failed_steps"] = std::move(failed);
    return json;
}

ordered to_json_value(const ExecutionReport& report) {
    ordered json = ordered::object();
    json["outcome"] = to_json_value(report.outcome);
    json["checkpoint"] = to_json_value(report.checkpoint);
    // Events are written in the order the report holds them; their sequence numbers are neither
    // checked nor used for sorting here.
    ordered events = ordered::array();
    for (const auto& event : report.events) events.push_back(to_json_value(event));
    json["events"] = std::move(events);
    return json;
}

ordered to_json_value(const ValidationIssue& issue) {
    ordered json = ordered::object();
    json["code"] = issue.code;
    // Null for an issue that names no step.
    json["step_id"] = optional_value(issue.step_id);
    json["message"] = issue.message;
    return json;
}

ordered to_json_value(std::span<const ValidationIssue> issues) {
    // Gives [] for an empty span.
    ordered json = ordered::array();
    for (const auto& issue : issues) json.push_back(to_json_value(issue));
    return json;
}

std::string dump_json(const ordered& value, Layout layout) {
    switch (layout) {
        case Layout::Compact: return common::reply_json_text(value);
        // Indents by two spaces and leaves non-ASCII characters unescaped. The replace handler
        // puts U+FFFD in place of invalid UTF-8, where the library's default handler would throw.
        case Layout::Indented: return value.dump(2, ' ', false, ordered::error_handler_t::replace);
    }
    // Only a Layout value outside the two enumerators gets here, and it is written compactly.
    return common::reply_json_text(value);
}

// ---- Reading ----------------------------------------------------------------------------------

bool read(RecordReader& reader, OnError& value) {
    std::size_t index = 0;
    // Returns before the assignment, so a name that can't be read leaves `value` unchanged and the
    // cast sees only an index the reader reported as read.
    if (!reader.read_unit_enum(on_error_shape, index)) return false;
    value = static_cast<OnError>(index);
    return true;
}

// The pattern of the struct readers: the callback gets a field's position in the shape, reads into
// the matching member and passes on whether that worked. Members are filled directly, so after a
// false result the target may hold some new values beside old ones; use it only after true.
bool read(RecordReader& reader, RetryPolicy& retry) {
    return reader.read_struct(retry_shape, [&](std::size_t field) {
        return field == 0 ? reader.read_u8(retry.max_attempts) : reader.read_u64(retry.backoff_ms);
    });
}

bool read(RecordReader& reader, ExecutionPolicy& policy) {
    return reader.read_struct(policy_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return read(reader, policy.retry);
            case 1: return reader.read_optional_u64(policy.timeout_ms);
            // Stands for position 2, on_error. A field added to policy_fields would also land here
            // unless it gets a case of its own.
            default: return read(reader, policy.on_error);
        }
    });
}

// Reads in two stages: the first callback gets the variant number found from the tag, switches the
// action to that alternative and returns its shape; the second reads one field of that shape. The
// alternative has to be in place before a field is read, because the visit chooses by the type
// held.
bool read(RecordReader& reader, WorkflowAction& action) {
    return reader.read_tagged(
        action_tag,
        [&](std::size_t variant) {
            // Replaces whatever the action held, even one of the same kind, so no field of an
            // earlier value survives into the new one.
            emplace_alternative(action.kind, variant);
            return &action_shapes[variant];
        },
        [&](std::size_t field) {
            return std::visit(Overloaded{
                                  [&](WorkflowAction::LaunchApp& launch) { return reader.read_string(launch.path); },
                                  [&](WorkflowAction::OpenUrl& open) { return reader.read_string(open.url); },
                                  [&](WorkflowAction::OpenPath& open) { return reader.read_string(open.path); },
                                  [&](WorkflowAction::Provider& provider) {
                                      // The position counts within this alternative's own shape,
                                      // so 0 is the provider and 1 the operation; the tag has no
                                      // position. The single-field alternatives above don't need
                                      // to look at it.
                                      switch (field) {
                                          case 0: return reader.read_string(provider.provider);
                                          case 1: return reader.read_string(provider.operation);
                                          default: return reader.read_optional_any(provider.input);
                                      }
                                  },
                                  [&](WorkflowAction::RunCommand& command) {
                                      return field == 0 ? reader.read_string(command.executable)
                                                        : reader.read_string_list(command.arguments);
                                  },
                              },
                              action.kind);
        });
}

// Works like the action reader, but handles the id and the policy, which every step has, outside
// the visit, so the visitor sees only the fields of the kind.
bool read(RecordReader& reader, WorkflowStep& step) {
    return reader.read_tagged(
        step_tag,
        [&](std::size_t variant) {
            emplace_alternative(step.kind, variant);
            return &step_shapes[variant];
        },
        [&](std::size_t field) {
            if (field == 0) return reader.read_string(step.id);
            // The policy is recognised as the last field of the current shape, since its position
            // varies: for a delay with 3 fields it is 2, for a condition with 6 it is 5. A field
            // placed after policy in a shape would be read as the policy instead.
            if (field + 1 == step_shapes[step.kind.index()].fields.size()) return read(reader, step.policy);
            return std::visit(
                Overloaded{
                    [&](WorkflowStep::Action& action) { return read(reader, action.action); },
                    [&](WorkflowStep::Sequence& group) { return reader.read_string_list(group.children); },
                    [&](WorkflowStep::Parallel& group) { return reader.read_string_list(group.children); },
                    [&](WorkflowStep::Delay& delay) { return reader.read_u64(delay.milliseconds); },
                    [&](WorkflowStep::Condition& condition) {
                        // Counting starts at 1 because position 0, the id, was handled above; the
                        // default is position 4, else_step, as position 5 went to the policy.
                        switch (field) {
                            case 1: return reader.read_string(condition.variable);
                            case 2: return reader.read_string(condition.equals);
                            case 3: return reader.read_string(condition.then_step);
                            default: return reader.read_optional_string(condition.else_step);
                        }
                    },
                    [&](WorkflowStep::ApprovalGate& gate) { return reader.read_string(gate.prompt); },
                },
                step.kind);
        });
}

// Fills the members as they are read and compares nothing between them: whether root_step_id names
// one of the steps isn't looked at here.
bool read(RecordReader& reader, Workflow& workflow) {
    return reader.read_struct(workflow_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_u32(workflow.schema_version);
            case 1: return reader.read_string(workflow.id);
            case 2: return reader.read_string(workflow.name);
            case 3: return reader.read_string(workflow.root_step_id);
            default: return reader.read_list(workflow.steps);
        }
    });
}

bool read(RecordReader& reader, ExecutionEventKind& kind) {
    std::size_t index = 0;
    // As for OnError, a failed read leaves `kind` as it was.
    if (!reader.read_unit_enum(event_kind_shape, index)) return false;
    kind = static_cast<ExecutionEventKind>(index);
    return true;
}

bool read(RecordReader& reader, ExecutionEvent& event) {
    return reader.read_struct(event_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_u64(event.sequence);
            case 1: return reader.read_string(event.step_id);
            case 2: return read(reader, event.kind);
            default: return reader.read_u8(event.attempt);
        }
    });
}

bool read(RecordReader& reader, ExecutionOutcome& outcome) {
    // The return type is spelled out because the lambda returns both a shape's address and
    // nullptr, from which no common type would be deduced.
    return reader.read_tagged(
        outcome_tag,
        [&](std::size_t variant) -> const StructShape* {
            emplace_alternative(outcome.status, variant);
            if (variant == 2) return &failed_shape;
            if (variant == 3) return &cancelled_shape;
            // Completed and completed_with_errors have no fields of their own, so there is no
            // shape to return for them.
            return nullptr;
        },
        [&](std::size_t field) {
            if (auto* failed = std::get_if<ExecutionOutcome::Failed>(&outcome.status)) {
                return field == 0 ? reader.read_string(failed->step_id) : reader.read_string(failed->message);
            }
            // Relies on being called only for a variant that returned a shape: after Failed is
            // ruled out, std::get would throw for anything but Cancelled.
            return reader.read_string(std::get<ExecutionOutcome::Cancelled>(outcome.status).step_id);
        });
}

// Carries two versions that must not be mixed up: position 0 is the checkpoint's own schema
// version, position 2 that of the workflow it belongs to.
bool read(RecordReader& reader, WorkflowCheckpoint& checkpoint) {
    return reader.read_struct(checkpoint_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_u32(checkpoint.schema_version);
            case 1: return reader.read_string(checkpoint.workflow_id);
            case 2: return reader.read_u32(checkpoint.workflow_schema_version);
            case 3: return reader.read_string_set(checkpoint.completed_step_ids);
            default: return reader.read_string_map(checkpoint.failed_steps);
        }
    });
}

// Hands the outcome and the checkpoint to their own readers above, so a failure inside either of
// them makes that field's callback return false as well.
bool read(RecordReader& reader, ExecutionReport& report) {
    return reader.read_struct(report_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return read(reader, report.outcome);
            case 1: return read(reader, report.checkpoint);
            default: return reader.read_list(report.events);
        }
    });
}

}  // namespace wrenfold::workflow
