// The workflow records' two goals:
// - the strict reader takes a registry text of about 1 MiB in at most twice the time
//   `nlohmann::json::parse` takes to parse the same text;
// - `validate_workflow` of a 256-step workflow takes under 1 ms.
// Prints the figures; `make bench` puts the goals beside them and never fails on them.

#include "workflow/workflow.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace wrenfold::workflow;
using wrenfold::common::FieldShape;
using wrenfold::common::read_json_text;
using wrenfold::common::RecordReader;
using wrenfold::common::StructShape;

// The registry file's envelope, read by the same rules as every workflow record.
struct Registry {
    std::uint32_t schema_version = 1;
    std::vector<Workflow> workflows;
};

// The order matters: `read` gets a field as its position in this list, so `schema_version` has to
// stay at 0 and `workflows` at 1.
constexpr FieldShape registry_fields[] = {{"schema_version"}, {"workflows"}};
constexpr StructShape registry_shape{"struct WorkflowRegistryEnvelope", registry_fields};

// Position 0 fills the version and any other position is taken as the workflow list, so a third
// field would need its own branch here.
bool read(RecordReader& reader, Registry& registry) {
    return reader.read_struct(registry_shape, [&](std::size_t field) {
        return field == 0 ? reader.read_u32(registry.schema_version) : reader.read_list(registry.workflows);
    });
}

// A workflow of `steps` steps of every kind: a parallel root over sequences of leaves.
Workflow sample_workflow(const std::string& id, std::size_t steps) {
    Workflow workflow{1, id, "Sample workflow " + id, "root", {}};
    std::vector<std::string> groups;
    // Counts the root from the start, though it is inserted last, so the total comes out at
    // exactly `steps`. A full group adds 7 (itself and 6 leaves): 256 steps are the root, 36 full
    // groups and a last group with 2 leaves. When one step remains, the last group has no
    // children.
    std::size_t made = 1;
    for (std::size_t group = 0; made < steps; ++group) {
        const std::string group_id = "group-" + std::to_string(group);
        std::vector<std::string> children;
        // An index, not a reference, because pushing the leaves can reallocate `steps`.
        const std::size_t group_at = workflow.steps.size();
        workflow.steps.push_back(WorkflowStep{group_id, WorkflowStep::Sequence{}, ExecutionPolicy{}});
        ++made;
        for (std::size_t leaf = 0; leaf < 6 && made < steps; ++leaf, ++made) {
            const std::string leaf_id = group_id + "-leaf-" + std::to_string(leaf);
            children.push_back(leaf_id);
            WorkflowStep::Kind kind;
            // A group cut short by the step count gets just the first kinds: the last group of 256
            // steps has an `OpenUrl` and an `OpenPath`.
            switch (leaf) {
                case 0: kind = WorkflowStep::Action{{WorkflowAction::OpenUrl{"https://example.com/" + leaf_id}}}; break;
                case 1: kind = WorkflowStep::Action{{WorkflowAction::OpenPath{"/Users/me/Projects/" + leaf_id}}}; break;
                case 2: kind = WorkflowStep::Delay{250}; break;
                case 3: kind = WorkflowStep::ApprovalGate{"Go on with " + leaf_id + "?"}; break;
                case 4:
                    kind = WorkflowStep::Action{{WorkflowAction::Provider{
                        "codex", "start_turn",
                        nlohmann::json{{"prompt", "Summarise " + leaf_id}, {"effort", "high"}}}}};
                    break;
                default: kind = WorkflowStep::Action{{WorkflowAction::LaunchApp{"/Applications/Notes.app"}}}; break;
            }
            ExecutionPolicy policy;
            policy.retry = RetryPolicy{2, 500};
            policy.timeout_ms = 30'000;
            workflow.steps.push_back(WorkflowStep{leaf_id, std::move(kind), policy});
        }
        // The group was pushed with no children so that it stands before its leaves; their ids are
        // filled in once all are known.
        std::get<WorkflowStep::Sequence>(workflow.steps[group_at].kind).children = std::move(children);
        groups.push_back(group_id);
    }
    // Has to follow the loop: the root needs the full list of groups, and inserting it in front
    // shifts every index, which would make `group_at` wrong.
    workflow.steps.insert(workflow.steps.begin(),
                          WorkflowStep{"root", WorkflowStep::Parallel{groups}, ExecutionPolicy{}});
    return workflow;
}

// An indented registry file of about 1 MiB, as the store writes it.
const std::string& registry_text() {
    // Built on the first call and kept, so both parsing benchmarks read the same bytes.
    static const std::string text = [] {
        nlohmann::ordered_json envelope = {{"schema_version", 1}, {"workflows", nlohmann::ordered_json::array()}};
        std::string written;
        // The whole envelope is written again after each added workflow, so the size tested is
        // that of the real text. It ends with the first text of 1,048,576 bytes or more.
        for (int index = 0; written.size() < 1024 * 1024; ++index) {
            envelope["workflows"].push_back(to_json_value(sample_workflow("workflow-" + std::to_string(index), 40)));
            written = dump_json(envelope, Layout::Indented);
        }
        return written;
    }();
    return text;
}

void StrictReaderOnTheRegistry(benchmark::State& state) {
    const std::string& text = registry_text();
    for (auto _ : state) {
        // The result is destroyed at the end of each pass, so freeing the records is timed too, as
        // freeing the tree is in the benchmark below.
        auto registry = read_json_text<Registry>(text);
        if (!registry) {
            state.SkipWithError(registry.error().display_text().c_str());
            return;
        }
        benchmark::DoNotOptimize(registry);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StrictReaderOnTheRegistry)->Unit(benchmark::kMillisecond);

void NlohmannParseOfTheRegistry(benchmark::State& state) {
    const std::string& text = registry_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParseOfTheRegistry)->Unit(benchmark::kMillisecond);

void ValidateTwoHundredFiftySixSteps(benchmark::State& state) {
    const Workflow workflow = sample_workflow("valid", 256);
    const ValidationLimits limits;
    // Checked before the timed loop, since a rejected workflow could return early and give a time
    // that says nothing about the goal.
    if (workflow.steps.size() != 256 || !validate_workflow(workflow, limits)) {
        state.SkipWithError("the sample is not a valid workflow of 256 steps");
        return;
    }
    for (auto _ : state) {
        auto checked = validate_workflow(workflow, limits);
        benchmark::DoNotOptimize(checked);
    }
}
// In microseconds, the goal of 1 ms reads as 1000.
BENCHMARK(ValidateTwoHundredFiftySixSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
