// The saved workflows' file as a start finds it, read by two workflow services on one store, as
// two processes hold them. A file either service takes is listed as it reads; a change of one
// is kept by the other's later change, whatever each read before; and what they leave is listed
// by a third as the two changes on top of the file.

#include "workflow/workflow.h"
#include "workflow_service/workflow_service.h"

#include "fuzz_folder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace wrenfold;
using workflow_service::WorkflowService;

class NothingRuns final : public workflow::WorkflowActionExecutor {
public:
    [[nodiscard]] Result<void, workflow::RuntimeError> execute(const workflow::WorkflowAction&,
                                                               const workflow::ExecutionContext&) const override {
        return fail(workflow::RuntimeError("nothing runs here"));
    }
};

[[nodiscard]] std::unique_ptr<WorkflowService> open_service(const std::filesystem::path& base) {
    auto made = WorkflowService::create(base, std::make_shared<NothingRuns>());
    return made ? std::move(*made) : nullptr;
}

[[nodiscard]] workflow::Workflow saved(std::string id) {
    return workflow::Workflow{
        1,
        std::move(id),
        "Saved",
        "wait",
        {workflow::WorkflowStep{"wait", workflow::WorkflowStep::Delay{10}, workflow::ExecutionPolicy{}}}};
}

[[nodiscard]] bool lists(const WorkflowService& service, const std::vector<workflow::Workflow>& expected) {
    const auto listed = service.list_workflows();
    return listed && *listed == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto base = fuzz::fuzz_folder().fresh_private_folder("workflow-engine");
    (void)fuzz::fuzz_folder().write("workflow-engine/workflows.json", text);

    const auto first = open_service(base);
    const auto second = open_service(base);
    if (static_cast<bool>(first) != static_cast<bool>(second)) std::abort();
    if (!first) return 0;
    const auto read = first->list_workflows();
    if (!read || !lists(*second, *read)) std::abort();

    // Each saves a workflow of its own: the second never read the first's.
    const auto one = first->save_workflow(saved("fuzz-first"));
    const auto other = second->save_workflow(saved("fuzz-second"));
    std::vector<workflow::Workflow> expected = *read;
    const auto put = [&](const workflow::Workflow& workflow) {
        std::erase_if(expected, [&](const workflow::Workflow& held) { return held.id == workflow.id; });
        expected.push_back(workflow);
    };
    if (one) put(saved("fuzz-first"));
    if (other) put(saved("fuzz-second"));
    std::sort(expected.begin(), expected.end(),
              [](const workflow::Workflow& a, const workflow::Workflow& b) { return a.id < b.id; });
    const auto third = open_service(base);
    if (!third || !lists(*third, expected) || !lists(*first, expected)) std::abort();
    // Only the limit on saved workflows refuses a save.
    if ((!one || !other) && read->size() + 2 <= workflow_service::max_saved_workflows) std::abort();
    return 0;
}
