#pragma once

// The migration of a legacy custom command, a named list of actions where an action may itself
// be such a list, into a workflow: every action becomes a step, every list a parallel group, and
// the result must pass validation with the default limits. Nothing is saved here.

#include "common/result.h"
#include "workflow/errors.h"
#include "common/record_reader.h"
#include "workflow/model.h"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace wrenfold::workflow {

struct LegacyAction {
    struct LaunchApp {
        std::string value;
        friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
    };
    struct OpenUrl {
        std::string value;
        friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
    };
    struct OpenPath {
        std::string value;
        friend bool operator==(const OpenPath&, const OpenPath&) = default;
    };
    struct CustomCommand {
        std::string name;
        std::vector<LegacyAction> actions;
        friend bool operator==(const CustomCommand&, const CustomCommand&) = default;
    };

    using Kind = std::variant<LaunchApp, OpenUrl, OpenPath, CustomCommand>;
    Kind kind;

    friend bool operator==(const LegacyAction&, const LegacyAction&) = default;
};

struct LegacyCustomCommand {
    std::string name;
    std::vector<LegacyAction> actions;

    friend bool operator==(const LegacyCustomCommand&, const LegacyCustomCommand&) = default;
};

// The steps made from actions stay within the bounds validation sets: at most 255 of them (256
// with the root), none deeper than level 16 (the root is level 1).
inline constexpr std::size_t max_migrated_action_steps = 255;
inline constexpr std::size_t max_migrated_level = 16;

// The workflow "legacy-" + the name's slug, rooted at the parallel group "legacy-root".
[[nodiscard]] Result<Workflow, MigrationError> migrate_legacy_custom_command(LegacyCustomCommand command);

// Appends the step made for `action`, after those of its own actions, with the id `step_id`, at
// `level`; `step_count` counts the steps made so far, the root included. Gives the step's id.
[[nodiscard]] Result<std::string, MigrationError> push_legacy_action(const LegacyAction& action, std::string step_id,
                                                                     std::vector<WorkflowStep>& steps,
                                                                     std::size_t level, std::size_t& step_count);

// The id part made of a name: ASCII letters lowered and digits kept, every run of anything else
// one hyphen, none at either end; "custom-command" when nothing is left.
[[nodiscard]] std::string legacy_slug(std::string_view name);

[[nodiscard]] bool read(common::RecordReader& reader, LegacyAction& action);
[[nodiscard]] bool read(common::RecordReader& reader, LegacyCustomCommand& command);

}  // namespace wrenfold::workflow
