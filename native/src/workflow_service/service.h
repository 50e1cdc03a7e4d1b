#pragma once

// The backend of the workflow commands: the saved workflows in memory and in the store, every run
// started since the application started, each on a thread of its own with the engine, its record
// kept current in memory and in its file, its approval slot, its cancellation and its resumption.
// The service owns the runs' threads and joins them: a run's as soon as a later start finds it
// ended, every other one at the service's end. Commands call it on the command lane; runs call
// their `RunRuntime` on their own threads.
//
// Locks: the registry lock, the live-run map lock, the run-thread lock, and per run the record
// lock, the approval slot lock and the write lock of its file. Only a status query holds two at
// once, the map lock and then a record lock; every other operation takes one at a time, so a
// run's approval slot and record are never held together, and a record's file is written after
// its lock is released. The engine's execution lock (per run) is taken before a record lock,
// never after. The locks are poisoned by an exception that unwinds through them, and a poisoned
// lock answers `Persistence` (or the runtime texts below) from then on.

#include "common/clock.h"
#include "common/poison_lock.h"
#include "common/result.h"
#include "workflow/engine.h"
#include "workflow/model.h"
#include "workflow_service/errors.h"
#include "workflow_service/records.h"
#include "workflow_service/store.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace wrenfold::workflow_service {

// The answer of one approval, under the lock of its run's condition: the one the run's
// cancellation wakes, so that a gate waits for its answer and its cancel at once.
struct ApprovalAnswer {
    std::optional<workflow::ApprovalDecision> decision;
    bool sender_gone = false;
    bool receiver_gone = false;
};

// The sending end of an approval's answer. Only its first `send` counts; dropping it unsent tells
// the gate that no answer will come.
class ApprovalSender {
public:
    ApprovalSender(std::shared_ptr<const workflow::CancellationNode> run, std::shared_ptr<ApprovalAnswer> answer)
        : m_run(std::move(run)), m_answer(std::move(answer)) {}
    ApprovalSender(ApprovalSender&& other) noexcept = default;
    ApprovalSender& operator=(ApprovalSender&& other) noexcept {
        if (this != &other) {
            close();
            m_run = std::move(other.m_run);
            m_answer = std::move(other.m_answer);
        }
        return *this;
    }
    ApprovalSender(const ApprovalSender&) = delete;
    ApprovalSender& operator=(const ApprovalSender&) = delete;
    ~ApprovalSender() { close(); }

    // False when an answer was given already or the gate has stopped waiting; the decision is
    // dropped.
    [[nodiscard]] bool send(workflow::ApprovalDecision decision);

private:
    void close() noexcept;

    std::shared_ptr<const workflow::CancellationNode> m_run;  // keeps the run's condition
    std::shared_ptr<ApprovalAnswer> m_answer;
};

// The approval a run waits for: the sending end of its answer, and what the record shows of it.
struct PendingApprovalChannel {
    ApprovalSender sender;
    std::string approval_id;
    std::string gate_id;
    std::string prompt;
};

// One run, shared by the live-run map, the run's thread and its runtime.
class RunControl {
public:
    explicit RunControl(WorkflowRunRecord record)
        : m_record(std::move(record)), m_cancellation(std::make_shared<workflow::CancellationNode>()) {}

    [[nodiscard]] common::PoisonGuard<WorkflowRunRecord> lock_record() { return {m_record_mutex, &m_record}; }
    [[nodiscard]] common::PoisonGuard<std::optional<PendingApprovalChannel>> lock_approval() {
        return {m_approval_mutex, &m_approval};
    }
    // The root of the run's cancellation chain: setting it cancels the whole run.
    [[nodiscard]] const std::shared_ptr<workflow::CancellationNode>& cancellation() const noexcept {
        return m_cancellation;
    }

    // A copy of the record right after a change, numbered in the order of the changes. Taken
    // under the record lock, written after it is released, so that a status query never waits
    // for the disk.
    struct Snapshot {
        WorkflowRunRecord record;
        std::uint64_t version = 0;
    };
    [[nodiscard]] Snapshot snapshot(const WorkflowRunRecord& record) { return {record, ++m_version}; }
    // Writes the snapshot unless a later one was written already, so the file only moves
    // forward; a final record too large for its file is cut down as `write_run_fitting` says.
    [[nodiscard]] Result<void, WorkflowServiceError> persist(const WorkflowStore& store, const Snapshot& snapshot);
    // Whether the run is final and its last record was written (or failed to be): nothing of the
    // run is left to write.
    [[nodiscard]] bool settled();
    // Keeps the run's lock across processes until its final record is written.
    void hold_until_final(common::FileLock lock);

private:
    std::atomic<std::uint64_t> m_version{0};  // raised under the record lock
    std::mutex m_write_mutex;  // taken alone, after the record lock is released
    std::uint64_t m_written = 0;  // under the write mutex
    std::optional<common::FileLock> m_owner_lock;  // under the write mutex
    common::PoisonableMutex m_record_mutex;
    WorkflowRunRecord m_record;
    std::shared_ptr<workflow::CancellationNode> m_cancellation;
    common::PoisonableMutex m_approval_mutex;
    std::optional<PendingApprovalChannel> m_approval;
};

// How the service reaches the system where a test needs it otherwise: the wall clock of its time
// stamps, the random source of run and approval ids, and the starting of threads (the runs' own
// and the engine's).
struct ServiceSeams {
    common::Clocks clocks;
    std::function<bool(std::span<std::uint8_t> bytes)> fill_random;
    workflow::ThreadStarter start_thread;
    StoreSeams store;
};

// What the service and its runs share.
struct ServiceParts {
    std::shared_ptr<const WorkflowStore> store;
    std::shared_ptr<const workflow::WorkflowActionExecutor> executor;
    ServiceSeams seams;
};

// The engine's runtime for one run: approvals through the run's slot, checkpoints into its record
// and file.
class RunRuntime : public workflow::WorkflowRuntime {
public:
    RunRuntime(std::shared_ptr<const ServiceParts> parts, std::shared_ptr<RunControl> control)
        : workflow::WorkflowRuntime(*parts->seams.clocks.steady),
          m_parts(std::move(parts)),
          m_control(std::move(control)) {}

    [[nodiscard]] const workflow::WorkflowActionExecutor& executor() const { return *m_parts->executor; }
    [[nodiscard]] Result<workflow::ApprovalDecision, workflow::RuntimeError> request_approval(
        std::string_view gate_id, std::string_view prompt, const workflow::ExecutionContext& context);
    [[nodiscard]] Result<void, workflow::RuntimeError> checkpoint_updated(
        const workflow::WorkflowCheckpoint& checkpoint);
    [[nodiscard]] std::optional<std::jthread> start_thread(std::function<void(std::stop_token)> work) const {
        return m_parts->seams.start_thread(std::move(work));
    }

private:
    void clear_pending();

    std::shared_ptr<const ServiceParts> m_parts;
    std::shared_ptr<RunControl> m_control;
};

class WorkflowService {
public:
    // Opens the store in `base` and loads the registry; the live-run map starts empty.
    [[nodiscard]] static Result<std::unique_ptr<WorkflowService>, WorkflowServiceError> create(
        const std::filesystem::path& base, std::shared_ptr<const workflow::WorkflowActionExecutor> executor,
        ServiceSeams seams = {});

    WorkflowService(const WorkflowService&) = delete;
    WorkflowService& operator=(const WorkflowService&) = delete;
    // Stops every run still under way, as a cancel does, and joins its thread: no run outlives
    // the store, the executor and the seams it uses. Such a run's record ends cancelled.
    ~WorkflowService();

    [[nodiscard]] Result<std::vector<workflow::Workflow>, WorkflowServiceError> list_workflows() const;
    [[nodiscard]] Result<void, WorkflowServiceError> save_workflow(const workflow::Workflow& workflow);
    [[nodiscard]] Result<void, WorkflowServiceError> delete_workflow(const std::string& id);
    // Every issue of the workflow; empty when it is valid.
    [[nodiscard]] static std::vector<workflow::ValidationIssue> workflow_validate(const workflow::Workflow& workflow);
    // The new run's record, phase "queued" (or "failed" when its thread could not start).
    [[nodiscard]] Result<WorkflowRunRecord, WorkflowServiceError> start_workflow(
        const std::string& workflow_id, std::map<std::string, std::string> variables,
        std::optional<workflow::WorkflowCheckpoint> checkpoint);
    [[nodiscard]] Result<WorkflowRunRecord, WorkflowServiceError> run_status(const std::string& run_id) const;
    [[nodiscard]] Result<void, WorkflowServiceError> cancel_workflow(const std::string& run_id);
    [[nodiscard]] Result<void, WorkflowServiceError> respond_to_approval(const std::string& run_id,
                                                                         const std::string& approval_id, bool approved);
    [[nodiscard]] Result<WorkflowRunRecord, WorkflowServiceError> resume_workflow(
        const std::string& previous_run_id, std::map<std::string, std::string> variables);

    [[nodiscard]] Result<std::shared_ptr<RunControl>, WorkflowServiceError> live_run(const std::string& run_id) const;
    // A run of no live control here, from its file; one that no process runs any more is
    // recorded as failed for its interruption first, without its approval.
    [[nodiscard]] Result<WorkflowRunRecord, WorkflowServiceError> stored_run(const std::string& run_id) const;
    // Whether a run started since the application started has not reached a final phase yet, or
    // its final record is still being written.
    [[nodiscard]] bool has_unfinished_runs() const;

private:
    using LiveRuns = std::unordered_map<std::string, std::shared_ptr<RunControl>>;
    // A run's own thread, and the flag it sets as its last act.
    struct RunThreadSlot {
        std::shared_ptr<std::atomic<bool>> ended;
        std::jthread thread;
    };

    // Joins the threads of the runs that have ended, then keeps `slot`.
    void keep_run_thread(RunThreadSlot slot);

    WorkflowService(std::shared_ptr<const ServiceParts> parts, WorkflowRegistry registry)
        : m_parts(std::move(parts)), m_registry(std::move(registry)) {}

    std::shared_ptr<const ServiceParts> m_parts;
    // Taken before the registry file's lock across processes, never after it.
    mutable common::PoisonableMutex m_registry_mutex;
    // The registry as last read from its file: every read and change reads the file again, as
    // another process may have changed it since.
    mutable WorkflowRegistry m_registry;
    mutable common::PoisonableMutex m_live_runs_mutex;
    LiveRuns m_live_runs;
    std::mutex m_run_threads_mutex;  // taken alone
    std::vector<RunThreadSlot> m_run_threads;  // under m_run_threads_mutex
};

// The name of a run's own thread, as a debugger and /proc show it.
inline constexpr std::string_view run_thread_name = "wrenfold-run";

// Writes a run's record, with the final record cut down when it does not fit its file: first
// without the report (its error then says the limit was reached), then without the checkpoint
// too, so that a finished run never stays "running" on disk. The record in memory stays whole.
[[nodiscard]] Result<void, WorkflowServiceError> write_run_fitting(const WorkflowStore& store,
                                                                   const WorkflowRunRecord& record);

}  // namespace wrenfold::workflow_service
