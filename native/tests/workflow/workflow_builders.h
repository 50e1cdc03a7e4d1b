/*
 * Inline helpers that each build one WorkflowStep, or wrap a list of steps in a Workflow. Steps
 * name their children by id only, so the ids given to a group must match those of steps in the
 * list passed to workflow(); nothing here checks it.
 */
#pragma once

// Steps and small workflows for the workflow engine's and service's tests.

#include "workflow/model.h"

#include <string>
#include <utility>
#include <vector>

namespace wrenfold::workflow::tests {

inline WorkflowStep delay(std::string id, std::uint64_t milliseconds = 10) {
    return WorkflowStep{std::move(id), WorkflowStep::Delay{milliseconds}, ExecutionPolicy{}};
}

inline WorkflowStep sequence(std::string id, std::vector<std::string> children) {
    return WorkflowStep{std::move(id), WorkflowStep::Sequence{std::move(children)}, ExecutionPolicy{}};
}

inline WorkflowStep parallel(std::string id, std::vector<std::string> children) {
    return WorkflowStep{std::move(id), WorkflowStep::Parallel{std::move(children)}, ExecutionPolicy{}};
}

// The first two fields are fixed, so conditions differ only in their branches; a nullopt else_step
// leaves out the second.
inline WorkflowStep condition(std::string id, std::string then_step, std::optional<std::string> else_step) {
    return WorkflowStep{std::move(id),
                        WorkflowStep::Condition{"mode", "fast", std::move(then_step), std::move(else_step)},
                        ExecutionPolicy{}};
}

inline WorkflowStep action(std::string id, WorkflowAction::Kind kind) {
    return WorkflowStep{std::move(id), WorkflowStep::Action{WorkflowAction{std::move(kind)}}, ExecutionPolicy{}};
}

// An action opening `url`, which the scripted executor answers by its address.
inline WorkflowStep open(std::string id, std::string url, ExecutionPolicy policy = {}) {
    WorkflowStep step = action(std::move(id), WorkflowAction::OpenUrl{std::move(url)});
    step.policy = policy;
    return step;
}

inline WorkflowStep gate(std::string id, std::string prompt = "Go on?") {
    return WorkflowStep{std::move(id), WorkflowStep::ApprovalGate{std::move(prompt)}, ExecutionPolicy{}};
}

// The id is fixed at "w", so saving a second such workflow in the same store replaces the first.
inline Workflow workflow(std::string root, std::vector<WorkflowStep> steps) {
    return Workflow{1, "w", "W", std::move(root), std::move(steps)};
}

// A chain root -> s2 -> ... -> s<levels>, each a sequence of the next, ending in a delay.
inline Workflow chain(std::size_t levels) {
    std::vector<WorkflowStep> steps;
    steps.reserve(levels);
    // With levels = 3 the steps are root -> s2 -> s3, and s3 is the delay.
    const auto id = [](std::size_t level) { return level == 1 ? std::string("root") : "s" + std::to_string(level); };
    // levels must be at least 1: with 0 the only step would be s0, and none would carry the root's
    // id.
    for (std::size_t level = 1; level < levels; ++level) steps.push_back(sequence(id(level), {id(level + 1)}));
    steps.push_back(delay(id(levels)));
    return workflow("root", std::move(steps));
}

}  // namespace wrenfold::workflow::tests
