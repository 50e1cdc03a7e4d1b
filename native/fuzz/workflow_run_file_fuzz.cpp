// A run's record file as a process that ended left it, read by the workflow service of a later
// start whose registry holds the run's workflow. Nothing runs the record any more, so the
// service must answer its status at once, in a final phase and without an approval to give;
// an approval is never taken, a cancel leaves it final, and a resume either is refused or
// starts a new run (whose thread is refused here, so that it fails at once).

#include "workflow/workflow.h"
#include "workflow_service/workflow_service.h"

#include "fuzz_folder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace wrenfold;
using workflow_service::WorkflowRunPhase;
using workflow_service::WorkflowRunRecord;

// Run ids are 32 hexadecimal digits, as the service draws them.
constexpr std::string_view run_id = "0123456789abcdef0123456789abcdef";
constexpr std::string_view process_ended = "workflow run was interrupted: the process running it ended";

// A workflow with one approval gate before an action: the shape of a run that waits for an
// answer when its process ends.
constexpr std::string_view registry_text =
    R"({"schema_version":1,"workflows":[{"schema_version":1,"id":"gated","name":"Gated","root_step_id":"s",)"
    R"("steps":[{"type":"sequence","id":"s","children":["g","after"]},)"
    R"({"type":"approval_gate","id":"g","prompt":"Ship it?"},)"
    R"({"type":"action","id":"after","action":{"kind":"open_url","url":"https://ok.test/"}}]}]})";

class NothingOpens final : public workflow::WorkflowActionExecutor {
public:
    [[nodiscard]] Result<void, workflow::RuntimeError> execute(const workflow::WorkflowAction&,
                                                               const workflow::ExecutionContext&) const override {
        return fail(workflow::RuntimeError("nothing is opened here"));
    }
};

[[nodiscard]] std::optional<WorkflowRunRecord> stored(std::string_view text) {
    auto record = common::read_json_text<WorkflowRunRecord>(text);
    if (!record || record->schema_version != 1 || record->run_id != run_id) return std::nullopt;
    return std::move(*record);
}

// Whether the service answers `record` for the run again.
[[nodiscard]] bool answers(const workflow_service::WorkflowService& service, const WorkflowRunRecord& record) {
    const auto again = service.run_status(std::string(run_id));
    return again && *again == record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto base = fuzz::fuzz_folder().fresh_private_folder("workflow-engine", "runs");
    (void)fuzz::fuzz_folder().write("workflow-engine/workflows.json", registry_text);
    (void)fuzz::fuzz_folder().write("workflow-engine/runs/" + std::string(run_id) + ".json", text);

    workflow_service::ServiceSeams seams;
    seams.start_thread = [](std::function<void(std::stop_token)>) { return std::optional<std::jthread>(); };
    auto made = workflow_service::WorkflowService::create(base, std::make_shared<NothingOpens>(), std::move(seams));
    if (!made) std::abort();
    auto& service = **made;
    const std::string id(run_id);
    const auto before = stored(text);

    const auto status = service.run_status(id);
    if (before.has_value() != status.has_value()) std::abort();
    if (!status) return 0;
    if (!workflow_service::is_final(status->phase) || status->pending_approval) std::abort();
    if (workflow_service::is_final(before->phase)) {
        // As stored, but for an approval that no gate waits for.
        WorkflowRunRecord expected = *before;
        expected.pending_approval.reset();
        if (!(*status == expected)) std::abort();
    } else if (status->phase != WorkflowRunPhase::Failed || status->error != process_ended) {
        std::abort();
    }
    // And so again, from the file.
    if (!answers(service, *status)) std::abort();

    const std::string approval_id = before->pending_approval ? before->pending_approval->approval_id : "approval-1";
    if (service.respond_to_approval(id, approval_id, true)) std::abort();
    (void)service.cancel_workflow(id);
    if (!answers(service, *status)) std::abort();

    const auto resumed = service.resume_workflow(id, {});
    const bool resumable = status->phase == WorkflowRunPhase::CompletedWithErrors ||
                           status->phase == WorkflowRunPhase::Failed || status->phase == WorkflowRunPhase::Cancelled;
    if (resumed && (!resumable || resumed->run_id == id || resumed->phase != WorkflowRunPhase::Failed)) std::abort();
    if (!answers(service, *status)) std::abort();
    return 0;
}
