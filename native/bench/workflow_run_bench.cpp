// The workflow service's two goals, measured on a temporary folder with an executor that does
// nothing:
// - a 256-step sequence runs from its start to its final record (every step's checkpoint is
//   written to the run file on the way);
// - `workflow_cancel` of a run that waits in a delay brings it to its final phase in at most
//   20 ms.
// Prints the medians of several runs; `make bench` never fails on them.

#include "workflow_service/workflow_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace wrenfold;
using Clock = std::chrono::steady_clock;

class NothingExecutor final : public workflow::WorkflowActionExecutor {
public:
    Result<void, workflow::RuntimeError> execute(const workflow::WorkflowAction&,
                                                 const workflow::ExecutionContext&) const override {
        return {};
    }
};

workflow::Workflow sequence_of(std::size_t steps) {
    workflow::Workflow flow{1, "long", "Long", "root", {}};
    std::vector<std::string> children;
    for (std::size_t i = 1; i < steps; ++i) {
        const std::string id = "s" + std::to_string(i);
        children.push_back(id);
        flow.steps.push_back(workflow::WorkflowStep{
            id, workflow::WorkflowStep::Action{{workflow::WorkflowAction::OpenUrl{"https://example.com/" + id}}}, {}});
    }
    flow.steps.insert(flow.steps.begin(),
                      workflow::WorkflowStep{"root", workflow::WorkflowStep::Sequence{children}, {}});
    return flow;
}

workflow::Workflow waiting() {
    return {1, "wait", "Wait", "d", {workflow::WorkflowStep{"d", workflow::WorkflowStep::Delay{60'000}, {}}}};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Polls the run's record until it is final; the time it was first seen so.
Clock::time_point await_final(workflow_service::WorkflowService& service, const std::string& run_id) {
    for (;;) {
        auto record = service.run_status(run_id);
        if (!record) {
            std::fprintf(stderr, "status failed: %s\n", record.error().display_text().c_str());
            std::exit(1);
        }
        if (workflow_service::is_final(record->phase)) return Clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

int main() {
    const fs::path base = fs::temp_directory_path() / ("workflow-run-bench-" + std::to_string(::getpid()));
    auto made = workflow_service::WorkflowService::create(base, std::make_shared<NothingExecutor>());
    if (!made || !(*made)->save_workflow(sequence_of(256)) || !(*made)->save_workflow(waiting())) {
        std::fprintf(stderr, "the service could not be set up\n");
        return 1;
    }
    auto& service = **made;

    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const auto started = Clock::now();
        auto run = service.start_workflow("long", {}, std::nullopt);
        if (!run) return 1;
        const auto ended = await_final(service, run->run_id);
        runs.push_back(std::chrono::duration<double, std::milli>(ended - started).count());
    }

    std::vector<double> cancels;
    for (int i = 0; i < 9; ++i) {
        auto run = service.start_workflow("wait", {}, std::nullopt);
        if (!run) return 1;
        for (;;) {
            auto record = service.run_status(run->run_id);
            if (record && record->phase == workflow_service::WorkflowRunPhase::Running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const auto asked = Clock::now();
        if (!service.cancel_workflow(run->run_id)) return 1;
        const auto ended = await_final(service, run->run_id);
        cancels.push_back(std::chrono::duration<double, std::milli>(ended - asked).count());
    }

    std::printf("a 256-step sequence from start to its final record: %.1f ms (median of 5)\n", median(runs));
    std::printf("workflow_cancel during a delay to the final phase: %.1f ms (median of 9; goal: at most 20 ms)\n",
                median(cancels));
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
