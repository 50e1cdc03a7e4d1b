/*
 * Flattens a tree of legacy actions into a list of steps in which groups name their children by
 * id. The readers at the end fill the legacy structs from a record. migrate_legacy_custom_command
 * then checks the outer command, has push_legacy_action walk each action depth first, appends the
 * root group last and validates the whole. One step counter is shared by the entire walk, so the
 * limit covers all branches together. The first error ends the walk, and the partly built workflow
 * is dropped with it.
 */
#include "workflow/migration.h"

#include "workflow/text.h"
#include "workflow/validation.h"

#include <utility>

namespace wrenfold::workflow {

namespace {

using common::FieldShape;
using common::RecordReader;
using common::StructShape;
using common::TagForms;
using common::TaggedShape;

constexpr std::string_view root_step_id = "legacy-root";
constexpr std::string_view top_level_step_prefix = "legacy-step-";

WorkflowStep parallel_group(std::string id, std::vector<std::string> children) {
    return WorkflowStep{std::move(id), WorkflowStep::Parallel{std::move(children)}, ExecutionPolicy{}};
}

WorkflowStep action_step(std::string id, WorkflowAction::Kind action) {
    return WorkflowStep{std::move(id), WorkflowStep::Action{WorkflowAction{std::move(action)}}, ExecutionPolicy{}};
}

// ---- Reading ----------------------------------------------------------------------------------

constexpr std::string_view legacy_action_names[] = {"launchApp", "openURL", "openPath", "customCommand"};
constexpr TaggedShape legacy_action_tag{"type", "internally tagged enum LegacyAction", legacy_action_names,
                                        TagForms::Name};
constexpr FieldShape value_fields[] = {{"value"}};
constexpr FieldShape command_fields[] = {{"name"}, {"actions"}};
// Indexed by the same variant number as legacy_action_names, the cases of legacy_action_kind and
// the alternatives of LegacyAction::Kind. A new kind needs the same position in all four; the
// assertion below compares only the number of names with the number of alternatives, not their
// order.
constexpr StructShape legacy_action_shapes[] = {
    {"struct variant LegacyAction::LaunchApp", value_fields},
    {"struct variant LegacyAction::OpenUrl", value_fields},
    {"struct variant LegacyAction::OpenPath", value_fields},
    {"struct variant LegacyAction::CustomCommand", command_fields},
};
static_assert(std::size(legacy_action_names) == std::variant_size_v<LegacyAction::Kind>);
constexpr StructShape legacy_command_shape{"struct LegacyCustomCommand", command_fields};

LegacyAction::Kind legacy_action_kind(std::size_t variant) {
    switch (variant) {
        case 0: return LegacyAction::LaunchApp{};
        case 1: return LegacyAction::OpenUrl{};
        case 2: return LegacyAction::OpenPath{};
        default: return LegacyAction::CustomCommand{};
    }
}

}  // namespace

std::string legacy_slug(std::string_view name) {
    std::string slug;
    // Works byte by byte. "Café 2!" gives "caf", one hyphen for the two UTF-8 bytes of é and the
    // space together, "2", and a hyphen for "!" that the last loop cuts off, so "caf-2". A
    // separator before the first letter or digit adds nothing because the slug is still empty.
    for (const char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
        } else if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if (!slug.empty() && slug.back() != '-') {
            // Any other character, each byte of a non-ASCII one included, is one separator.
            slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug.empty() ? std::string("custom-command") : slug;
}

Result<std::string, MigrationError> push_legacy_action(const LegacyAction& action, std::string step_id,
                                                       std::vector<WorkflowStep>& steps, std::size_t level,
                                                       std::size_t& step_count) {
    // The counter is tested before it is raised: with the root counted as 1, a call may enter at
    // 255 and leave at 256, and the next action fails. The level test also bounds the recursion,
    // since a list at level 16 fails on its first action.
    if (level > max_migrated_level || step_count > max_migrated_action_steps) {
        return fail(MigrationError::limit_exceeded());
    }
    ++step_count;
    if (const auto* launch = std::get_if<LegacyAction::LaunchApp>(&action.kind)) {
        steps.push_back(action_step(step_id, WorkflowAction::LaunchApp{launch->value}));
    } else if (const auto* open_url = std::get_if<LegacyAction::OpenUrl>(&action.kind)) {
        steps.push_back(action_step(step_id, WorkflowAction::OpenUrl{open_url->value}));
    } else if (const auto* open_path = std::get_if<LegacyAction::OpenPath>(&action.kind)) {
        steps.push_back(action_step(step_id, WorkflowAction::OpenPath{open_path->value}));
    } else {
        const auto& command = std::get<LegacyAction::CustomCommand>(action.kind);
        if (!has_text_beyond_white_space(command.name)) return fail(MigrationError::empty_name());
        if (command.actions.empty()) return fail(MigrationError::no_actions(command.name));
        std::vector<std::string> children;
        for (std::size_t k = 0; k < command.actions.size(); ++k) {
            // Ids spell the path of 1-based positions, which keeps them distinct: the third action
            // of "legacy-step-2" is "legacy-step-2-3".
            auto child = push_legacy_action(command.actions[k], step_id + "-" + std::to_string(k + 1), steps, level + 1,
                                            step_count);
            if (!child) return child;
            children.push_back(std::move(*child));
        }
        // The group is counted before its children but appended after them. For the actions A and
        // [B, C] the final order is legacy-step-1, legacy-step-2-1, legacy-step-2-2,
        // legacy-step-2, legacy-root, and the counter ends at 5. The nested command's name does
        // not reach the step.
        steps.push_back(parallel_group(step_id, std::move(children)));
    }
    return step_id;
}

Result<Workflow, MigrationError> migrate_legacy_custom_command(LegacyCustomCommand command) {
    if (!has_text_beyond_white_space(command.name)) return fail(MigrationError::empty_name());
    if (command.actions.empty()) return fail(MigrationError::no_actions(std::move(command.name)));

    Workflow workflow;
    workflow.schema_version = 1;
    workflow.id = "legacy-" + legacy_slug(command.name);
    workflow.root_step_id = std::string(root_step_id);
    // The root is the first step counted.
    std::size_t step_count = 1;
    std::vector<std::string> children;
    for (std::size_t n = 0; n < command.actions.size(); ++n) {
        auto child = push_legacy_action(command.actions[n], std::string(top_level_step_prefix) + std::to_string(n + 1),
                                        workflow.steps, 2, step_count);
        // The error is wrapped again because this Result carries a Workflow, while the child's
        // carries an id.
        if (!child) return fail(std::move(child).error());
        children.push_back(std::move(*child));
    }
    workflow.steps.push_back(parallel_group(std::string(root_step_id), std::move(children)));
    workflow.name = std::move(command.name);

    // Runs after the root and the name are in place, so that the complete document is judged; its
    // issues are handed on inside the error.
    if (auto checked = validate_workflow(workflow, ValidationLimits{}); !checked) {
        return fail(MigrationError::invalid_result(std::move(checked).error()));
    }
    return workflow;
}

bool read(RecordReader& reader, LegacyAction& action) {
    return reader.read_tagged(
        legacy_action_tag,
        [&](std::size_t variant) {
            // Choosing the variant replaces the action with an empty one of that kind, which the
            // field callback below then fills; `field` is an index into the shape returned here.
            action.kind = legacy_action_kind(variant);
            return &legacy_action_shapes[variant];
        },
        [&](std::size_t field) {
            if (auto* command = std::get_if<LegacyAction::CustomCommand>(&action.kind)) {
                return field == 0 ? reader.read_string(command->name) : reader.read_list(command->actions);
            }
            return std::visit(
                [&](auto& simple) {
                    if constexpr (requires { simple.value; }) {
                        return reader.read_string(simple.value);
                    } else {
                        // Only there so that the visitor compiles for CustomCommand, which has no
                        // `value` and was handled above.
                        return false;
                    }
                },
                action.kind);
        });
}

bool read(RecordReader& reader, LegacyCustomCommand& command) {
    return reader.read_struct(legacy_command_shape, [&](std::size_t field) {
        return field == 0 ? reader.read_string(command.name) : reader.read_list(command.actions);
    });
}

}  // namespace wrenfold::workflow
