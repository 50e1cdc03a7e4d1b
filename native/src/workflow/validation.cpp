/*
 * Checks a workflow against a set of limits and reports what is wrong as a sorted list of issues.
 * validate_workflow passes one issue list through all the checks: first the document's own fields,
 * then each step with its action, then the graph the steps form through their child ids. A failed
 * check adds an issue and the next one runs, so one call can report several problems. The step map
 * built during the second stage feeds the graph checks, which look steps up by id. url_to_open
 * applies the URL tests of the step check on their own.
 */
#include "workflow/validation.h"

#include "common/json_text.h"
#include "workflow/text.h"
#include "workflow/url.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <utility>
#include <variant>

namespace wrenfold::workflow {

namespace {

using Issues = std::vector<ValidationIssue>;
using StepId = std::optional<std::string>;

constexpr std::uint32_t supported_schema_version = 1;

using common::backquoted;

[[nodiscard]] bool is_identifier_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepts a leading slash, two leading backslashes, or a drive such as "C:\" or "C:/", on any
// platform. "C:notes" is refused, since Windows reads it relative to the drive's current
// directory. The size test comes first so that the three characters exist when they are read.
[[nodiscard]] bool is_absolute_local_path(std::string_view path) {
    if (path.starts_with('/') || path.starts_with("\\\\")) return true;
    const bool drive_letter = path.size() >= 3 &&
                              ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    return drive_letter && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

[[nodiscard]] bool is_safe_url(const ParsedUrl& url) {
    if (url.scheme == "http" || url.scheme == "https") return url.host.has_value() && !url.host->empty();
    // The path of these schemes keeps a space or a backslash as written, where every other form
    // of a URL escapes it; neither belongs in an address or a number, and a handler may split
    // the target there.
    if (url.scheme == "mailto" || url.scheme == "tel") {
        return has_text_beyond_white_space(url.path) && url.path.find_first_of(" \\") == std::string::npos;
    }
    return false;
}

// Adds issues under the step's id and goes on after a failure, so one action can give several. The
// branches test the action's alternatives in turn with no final else: an action kind that has no
// branch gets no checks.
void check_action(const WorkflowAction& action, const StepId& step_id, const ValidationLimits& limits, Issues& issues) {
    const auto add = [&](std::string_view code, std::string message) { issues.emplace_back(code, step_id, message); };
    const auto check_path = [&](const std::string& path) {
        validate_text(path, "action_path", step_id, limits, issues);
        if (!is_absolute_local_path(path)) {
            add("relative_action_path", "launch/open path actions require an absolute local path");
        }
    };
    if (const auto* launch = std::get_if<WorkflowAction::LaunchApp>(&action.kind)) {
        check_path(launch->path);
    } else if (const auto* open_path = std::get_if<WorkflowAction::OpenPath>(&action.kind)) {
        check_path(open_path->path);
    } else if (const auto* open_url = std::get_if<WorkflowAction::OpenUrl>(&action.kind)) {
        validate_text(open_url->url, "action_url", step_id, limits, issues);
        const auto url = parse_url(open_url->url);
        if (!url || !is_safe_url(*url)) {
            add("unsafe_url_scheme", "URL actions require a valid https/http host or non-empty mailto/tel target");
        } else if (!is_written_as_serialized(open_url->url, *url)) {
            // The desktop opener reads the text, not the parse; refused rather than rewritten, so
            // that the stored workflow shows what is opened.
            add("noncanonical_url",
                "URL actions require the URL written as it is opened: " + backquoted(serialize_url(*url)));
        }
    } else if (const auto* provider = std::get_if<WorkflowAction::Provider>(&action.kind)) {
        validate_identifier(provider->provider, "provider", step_id, limits, issues);
        validate_identifier(provider->operation, "provider_operation", step_id, limits, issues);
    } else if (const auto* command = std::get_if<WorkflowAction::RunCommand>(&action.kind)) {
        validate_text(command->executable, "command_executable", step_id, limits, issues);
        // The executable is looked up exactly as the step spells it, with no trimming, case
        // folding or path resolution.
        if (!limits.command_allowlist.contains(command->executable)) {
            add("command_not_allowlisted",
                "executable " + backquoted(command->executable) + " is not explicitly allowlisted");
        }
        if (command->arguments.size() > limits.max_arguments) {
            add("argument_limit_exceeded", "command has " + std::to_string(command->arguments.size()) +
                                               " arguments; maximum is " + std::to_string(limits.max_arguments));
        }
        for (const auto& argument : command->arguments) {
            // An empty argument passes, which validate_text would refuse. NUL is refused because
            // it ends a C string, the form in which programs receive their arguments.
            if (argument.find('\0') != std::string::npos || argument.size() > limits.max_text_bytes) {
                // One issue per bad argument; identical ones merge when the list is ordered.
                add("invalid_command_argument", "command argument contains a NUL byte or exceeds the text limit");
            }
        }
    }
}

void check_step(const WorkflowStep& step, const ValidationLimits& limits, Issues& issues) {
    const StepId step_id = step.id;
    const auto add = [&](std::string_view code, std::string message) { issues.emplace_back(code, step_id, message); };
    const RetryPolicy& retry = step.policy.retry;
    if (retry.max_attempts == 0 || retry.max_attempts > limits.max_retry_attempts) {
        add("retry_attempts_out_of_bounds",
            "retry max_attempts must be between 1 and " + std::to_string(limits.max_retry_attempts));
    }
    if (retry.backoff_ms > limits.max_backoff_ms) {
        add("retry_backoff_out_of_bounds",
            "retry backoff must not exceed " + std::to_string(limits.max_backoff_ms) + " milliseconds");
    }
    if (const auto timeout = step.policy.timeout_ms; timeout && (*timeout == 0 || *timeout > limits.max_timeout_ms)) {
        add("timeout_out_of_bounds",
            "timeout must be between 1 and " + std::to_string(limits.max_timeout_ms) + " milliseconds");
    }
    std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            // The branches are chosen at compile time, and the last one takes the remaining kinds:
            // a new kind of step without an action member fails to compile until it gets a branch.
            if constexpr (std::is_same_v<Kind, WorkflowStep::Sequence> ||
                          std::is_same_v<Kind, WorkflowStep::Parallel>) {
                if (kind.children.empty()) {
                    add("empty_group", "sequence and parallel groups must contain at least one child");
                }
            } else if constexpr (std::is_same_v<Kind, WorkflowStep::Delay>) {
                if (kind.milliseconds == 0 || kind.milliseconds > limits.max_delay_ms) {
                    add("delay_out_of_bounds",
                        "delay must be between 1 and " + std::to_string(limits.max_delay_ms) + " milliseconds");
                }
            } else if constexpr (std::is_same_v<Kind, WorkflowStep::Condition>) {
                validate_identifier(kind.variable, "condition_variable", step_id, limits, issues);
            } else if constexpr (std::is_same_v<Kind, WorkflowStep::ApprovalGate>) {
                validate_text(kind.prompt, "approval_prompt", step_id, limits, issues);
            } else {
                check_action(kind.action, step_id, limits, issues);
            }
        },
        step.kind);
}

// Steps by id, ordered byte-wise; of two steps with one id the later is kept.
using StepPointersById = std::map<std::string_view, const WorkflowStep*>;

void check_parents(const StepPointersById& steps, std::string_view root, Issues& issues) {
    // Counts references, not distinct parents: a step that lists the same child twice counts as 2
    // and leads to "multiple_parents". Children that do not exist are reported and not counted, so
    // the entries here are ids present in steps.
    std::map<std::string_view, std::size_t> parents;
    for (const auto& [id, step] : steps) {
        for (const auto child : step->child_ids()) {
            if (steps.contains(child)) {
                ++parents[child];
            } else {
                issues.emplace_back("missing_child_step", std::string(id),
                                    "step references missing child " + backquoted(child));
            }
        }
    }
    if (const auto root_parents = parents.find(root); root_parents != parents.end() && root_parents->second > 0) {
        issues.emplace_back("root_has_parent", std::string(root), "root step must not be referenced by another step");
    }
    for (const auto& [id, count] : parents) {
        if (count >= 2) {
            issues.emplace_back("multiple_parents", std::string(id),
                                "step " + backquoted(id) + " is referenced by " + std::to_string(count) + " parents");
        }
    }
}

// Depth first, in id order, with a stack of its own: the walk is as deep as the longest chain of
// steps, and the step count is not capped before it runs. It visits as the recursive walk would,
// so the cycles are found in the same order.
void detect_cycles(const StepPointersById& steps, Issues& issues) {
    // A step without a state has not been visited. Visiting means its frame is on the stack, Done
    // that all below it has been walked.
    enum class Visit { Visiting, Done };
    std::map<std::string_view, Visit> states;
    struct Frame {
        std::string_view id;
        std::vector<std::string_view> children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    const auto visit = [&](std::string_view id, const WorkflowStep& step) {
        states[id] = Visit::Visiting;
        stack.push_back(Frame{id, step.child_ids()});
    };
    // Starting from each step, not just the root, also finds cycles that the root does not lead
    // to.
    for (const auto& [start, start_step] : steps) {
        if (states.contains(start)) continue;
        visit(start, *start_step);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.children.size()) {
                states[frame.id] = Visit::Done;
                stack.pop_back();
                continue;
            }
            // Advances before a child is pushed, since the frame reference may be invalid
            // afterwards and the child must not be taken again on return.
            const std::string_view child = frame.children[frame.next++];
            const auto child_step = steps.find(child);
            if (child_step == steps.end()) continue;
            const auto state = states.find(child);
            if (state == states.end()) {
                // `frame` may move when the stack grows.
                visit(child, *child_step->second);
            } else if (state->second == Visit::Visiting) {
                // The child is still on the stack, so this edge closes a loop: with a to b and b
                // to a, the issue is put on b and names a. A child that is Done was reached by
                // another way, which is no cycle.
                issues.emplace_back("cycle_detected", std::string(frame.id),
                                    "step " + backquoted(frame.id) + " creates a cycle through " + backquoted(child));
            }
        }
    }
}

// Breadth first from the root, so that each step is judged at the lowest level it is reached at.
void check_depth_and_reach(const StepPointersById& steps, std::string_view root, const ValidationLimits& limits,
                           Issues& issues) {
    // The root is level 1, so with a max_depth of 2 a grandchild of the root, at level 3, is the
    // first to be reported. The root must be in steps, or the lookup with at() below throws.
    std::deque<std::pair<std::string_view, std::uint64_t>> queue{{root, 1}};
    std::set<std::string_view> reached;
    while (!queue.empty()) {
        const auto [id, level] = queue.front();
        queue.pop_front();
        // A step can be queued more than once, through several parents or a cycle. The first
        // arrival has the lowest level; skipping the later ones also makes the loop end.
        if (!reached.insert(id).second) continue;
        // The children of a step that is too deep are still queued: they get issues of their own
        // and are not mistaken for unreachable steps.
        if (level > limits.max_depth) {
            issues.emplace_back("depth_limit_exceeded", std::string(id),
                                "workflow depth exceeds maximum " + std::to_string(limits.max_depth));
        }
        const std::uint64_t next_level = level == std::numeric_limits<std::uint64_t>::max() ? level : level + 1;
        for (const auto child : steps.at(id)->child_ids()) {
            if (steps.contains(child)) queue.emplace_back(child, next_level);
        }
    }
    for (const auto& [id, step] : steps) {
        if (!reached.contains(id)) {
            issues.emplace_back("unreachable_step", std::string(id),
                                "step " + backquoted(id) + " is not reachable from the root");
        }
    }
}

void order(Issues& issues) {
    // Sorts by code, then step id, then message, so the result does not depend on the order of the
    // checks. Equal issues end up side by side, which std::unique needs to remove duplicates.
    std::stable_sort(issues.begin(), issues.end(), [](const ValidationIssue& left, const ValidationIssue& right) {
        if (left.code != right.code) return left.code < right.code;
        // No step id sorts before any step id.
        if (left.step_id != right.step_id) return !left.step_id || (right.step_id && *left.step_id < *right.step_id);
        return left.message < right.message;
    });
    issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
}

}  // namespace

void validate_text(std::string_view value, std::string_view field, const std::optional<std::string>& step_id,
                   const ValidationLimits& limits, std::vector<ValidationIssue>& issues) {
    // One issue covers all three failures and is named after the field: "action_path" gives
    // "invalid_action_path". The NUL test stands apart because NUL is not white space and would
    // count as text. The limit is in bytes, not characters.
    if (has_text_beyond_white_space(value) && value.size() <= limits.max_text_bytes &&
        value.find('\0') == std::string_view::npos) {
        return;
    }
    issues.emplace_back("invalid_" + std::string(field), step_id,
                        std::string(field) + " must be non-empty, contain no NUL byte, and fit within " +
                            std::to_string(limits.max_text_bytes) + " bytes");
}

void validate_identifier(std::string_view value, std::string_view field, const std::optional<std::string>& step_id,
                         const ValidationLimits& limits, std::vector<ValidationIssue>& issues) {
    // The test for empty is needed, as std::all_of is true for an empty range.
    if (!value.empty() && value.size() <= limits.max_text_bytes &&
        std::all_of(value.begin(), value.end(), is_identifier_character)) {
        return;
    }
    issues.emplace_back("invalid_" + std::string(field), step_id,
                        std::string(field) + " must use 1..=" + std::to_string(limits.max_text_bytes) +
                            " ASCII letters, numbers, '-' or '_'");
}

std::optional<std::string> url_to_open(std::string_view text) {
    const auto url = parse_url(text);
    if (!url || !is_safe_url(*url) || !is_written_as_serialized(text, *url)) return std::nullopt;
    return serialize_url(*url);
}

// The workflow must stay unchanged during the call, as the step map holds pointers into its list
// of steps and views of their ids.
Result<void, std::vector<ValidationIssue>> validate_workflow(const Workflow& workflow, const ValidationLimits& limits) {
    Issues issues;

    // The document.
    if (workflow.schema_version != supported_schema_version) {
        issues.emplace_back("unsupported_schema_version", std::nullopt,
                            "workflow schema version " + std::to_string(workflow.schema_version) +
                                " is unsupported; expected " + std::to_string(supported_schema_version));
    }
    validate_identifier(workflow.id, "workflow_id", std::nullopt, limits, issues);
    validate_text(workflow.name, "workflow_name", std::nullopt, limits, issues);

    // Every step, in document order.
    StepPointersById steps;
    if (workflow.steps.empty()) {
        issues.emplace_back("empty_graph", std::nullopt, "workflow must contain at least one step");
    } else if (workflow.steps.size() > limits.max_steps) {
        issues.emplace_back("step_limit_exceeded", std::nullopt,
                            "workflow contains " + std::to_string(workflow.steps.size()) + " steps; maximum is " +
                                std::to_string(limits.max_steps));
    }
    for (const auto& step : workflow.steps) {
        validate_identifier(step.id, "step_id", step.id, limits, issues);
        // With a repeated id the later step replaces the earlier, so the graph checks see the
        // children of the last one, though check_step runs for both. Three steps with one id add
        // two equal issues, which order merges.
        const auto [slot, inserted] = steps.insert_or_assign(step.id, &step);
        if (!inserted) {
            issues.emplace_back("duplicate_step_id", step.id,
                                "step id " + backquoted(step.id) + " appears more than once");
        }
        check_step(step, limits, issues);
    }

    // The root.
    const std::string_view root = workflow.root_step_id;
    const bool root_exists = steps.contains(root);
    if (root.empty()) {
        if (!workflow.steps.empty()) {
            issues.emplace_back("missing_root_step", std::nullopt, "root_step_id must not be empty");
        }
    } else if (!root_exists) {
        issues.emplace_back("missing_root_step", workflow.root_step_id,
                            "root_step_id does not reference an existing step");
    }

    // The graph.
    check_parents(steps, root, issues);
    detect_cycles(steps, issues);
    // Without a root in the map the walk would throw, and there would be no start from which to
    // judge reach.
    if (root_exists) check_depth_and_reach(steps, root, limits, issues);

    if (issues.empty()) return {};
    order(issues);
    return fail(std::move(issues));
}

}  // namespace wrenfold::workflow
