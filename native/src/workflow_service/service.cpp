#include "workflow_service/service.h"

#include "common/entropy.h"
#include "common/hex.h"
#include "common/thread_name.h"
#include "workflow/validation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <stop_token>
#include <utility>

namespace wrenfold::workflow_service {

namespace {

using Kind = WorkflowServiceError::Kind;
using workflow::ApprovalDecision;
using workflow::RuntimeError;

constexpr std::string_view thread_refused = "workflow run could not be started";
constexpr std::string_view process_ended = "workflow run was interrupted: the process running it ended";

// A run that a later process found without its owner and ended.
bool was_interrupted(const WorkflowRunRecord& record) {
    return record.phase == WorkflowRunPhase::Failed && record.error == process_ended;
}
constexpr std::string_view limit_reached = "workflow limit reached";

std::optional<std::string> random_id(const ServiceSeams& seams) {
    std::array<std::uint8_t, 16> bytes{};
    if (!seams.fill_random(bytes)) return std::nullopt;
    return common::hex_text(bytes);
}

bool same_identity(const workflow::Workflow& workflow, const workflow::WorkflowCheckpoint& checkpoint) {
    return checkpoint.schema_version == 1 && checkpoint.workflow_id == workflow.id &&
           checkpoint.workflow_schema_version == workflow.schema_version;
}

WorkflowRunPhase phase_of(const workflow::ExecutionOutcome& outcome) {
    switch (outcome.status.index()) {
        case 0: return WorkflowRunPhase::Completed;
        case 1: return WorkflowRunPhase::CompletedWithErrors;
        case 2: return WorkflowRunPhase::Failed;
        default: return WorkflowRunPhase::Cancelled;
    }
}

// One change of a run's record: the record lock is held while the change is made, and `commit`
// releases it before the changed record is written, so that a status query on the main thread
// never waits for the disk. Nothing may be changed after `commit`.
class RecordChange {
public:
    RecordChange(RunControl& control, const WorkflowStore& store)
        : m_control(control), m_store(store), m_guard(control.lock_record()) {}

    [[nodiscard]] bool poisoned() const { return m_guard->poisoned(); }
    [[nodiscard]] WorkflowRunRecord& operator*() const { return **m_guard; }
    [[nodiscard]] WorkflowRunRecord* operator->() const { return &**m_guard; }

    [[nodiscard]] Result<void, WorkflowServiceError> commit() {
        m_snapshot = m_control.snapshot(**m_guard);
        m_guard.reset();
        return m_control.persist(m_store, *m_snapshot);
    }
    // The record as `commit` wrote it.
    [[nodiscard]] const WorkflowRunRecord& committed() const { return m_snapshot->record; }

private:
    RunControl& m_control;
    const WorkflowStore& m_store;
    std::optional<common::PoisonGuard<WorkflowRunRecord>> m_guard;
    std::optional<RunControl::Snapshot> m_snapshot;
};

// Everything a run's thread holds.
struct RunThread {
    std::shared_ptr<const ServiceParts> parts;
    std::shared_ptr<RunControl> control;
    workflow::Workflow workflow;
    std::map<std::string, std::string> variables;
    std::optional<workflow::WorkflowCheckpoint> checkpoint;

    void finish(const std::function<void(WorkflowRunRecord&)>& change) const {
        RecordChange record(*control, *parts->store);
        if (record.poisoned()) return;
        change(*record);
        record->finished_at_ms = common::unix_ms_now(*parts->seams.clocks.wall);
        record->pending_approval.reset();
        (void)record.commit();
    }

    void operator()() const {
        {
            RecordChange record(*control, *parts->store);
            if (!record.poisoned()) {
                record->phase = WorkflowRunPhase::Running;
                (void)record.commit();
            }
        }
        workflow::ExecutionContext context(variables, control->cancellation());
        workflow::WorkflowEngine<RunRuntime> engine(std::make_shared<RunRuntime>(parts, control),
                                                    workflow::ValidationLimits{});
        auto result = engine.execute(workflow, context, checkpoint);
        if (result) {
            finish([&](WorkflowRunRecord& record) {
                record.phase = phase_of(result->outcome);
                record.checkpoint = result->checkpoint;
                record.report = std::move(*result);
                record.error.reset();
            });
        } else {
            const bool cancelled = control->cancellation()->is_cancelled();
            finish([&](WorkflowRunRecord& record) {
                record.phase = cancelled ? WorkflowRunPhase::Cancelled : WorkflowRunPhase::Failed;
                record.error = result.error().display_text();
            });
        }
    }

    // A fault on the run's own thread ends the run as the root's worker would have.
    void run() const {
        try {
            (*this)();
        } catch (...) {
            try {
                finish([&](WorkflowRunRecord& record) {
                    record.phase = WorkflowRunPhase::Failed;
                    record.error = workflow::WorkflowError::worker_panicked(workflow.root_step_id).display_text();
                });
            } catch (...) {}
        }
    }
};

}  // namespace

Result<void, WorkflowServiceError> write_run_fitting(const WorkflowStore& store, const WorkflowRunRecord& record) {
    auto written = store.write_run(record);
    if (written || written.error().kind() != Kind::WorkflowLimit || !is_final(record.phase)) return written;
    WorkflowRunRecord smaller = record;
    smaller.report.reset();
    smaller.error = std::string(limit_reached);
    written = store.write_run(smaller);
    if (written || written.error().kind() != Kind::WorkflowLimit) return written;
    smaller.checkpoint.reset();
    return store.write_run(smaller);
}

Result<void, WorkflowServiceError> RunControl::persist(const WorkflowStore& store, const Snapshot& snapshot) {
    std::lock_guard lock(m_write_mutex);
    if (snapshot.version <= m_written) return {};
    // A failed write counts as done too: an earlier snapshot must never replace what came after.
    m_written = snapshot.version;
    auto written = write_run_fitting(store, snapshot.record);
    // Once the final record is on disk no other process needs to tell whether this one lives.
    if (is_final(snapshot.record.phase)) m_owner_lock.reset();
    return written;
}

void RunControl::hold_until_final(common::FileLock lock) {
    std::lock_guard guard(m_write_mutex);
    m_owner_lock.emplace(std::move(lock));
}

bool RunControl::settled() {
    std::uint64_t version = 0;
    {
        auto record = lock_record();
        if (record.poisoned()) return true;
        if (!is_final(record->phase)) return false;
        version = m_version.load();
    }
    // Writes are made under the write lock, so holding it means every numbered one has ended.
    std::lock_guard lock(m_write_mutex);
    return m_written >= version;
}

// ---- The runtime of one run ---------------------------------------------------------------------

Result<ApprovalDecision, RuntimeError> RunRuntime::request_approval(std::string_view gate_id, std::string_view prompt,
                                                                    const workflow::ExecutionContext& context) {
    // The late work of an abandoned timed attempt may still reach a gate; it finds itself
    // cancelled here and never shows an approval on a record that may be final.
    if (context.is_cancelled()) return fail(RuntimeError("workflow cancelled while awaiting approval"));
    const auto approval_id = random_id(m_parts->seams);
    if (!approval_id) return fail(RuntimeError("approval id failed"));
    auto answer = std::make_shared<ApprovalAnswer>();
    {
        auto slot = m_control->lock_approval();
        if (slot.poisoned()) return fail(RuntimeError("approval state is unavailable"));
        if (*slot) return fail(RuntimeError("another approval is already pending"));
        *slot = PendingApprovalChannel{ApprovalSender(m_control->cancellation(), answer), *approval_id,
                                       std::string(gate_id), std::string(prompt)};
    }
    {
        RecordChange record(*m_control, *m_parts->store);
        if (!record.poisoned() && !is_final(record->phase)) {
            record->phase = WorkflowRunPhase::WaitingApproval;
            record->pending_approval = PendingWorkflowApproval{*approval_id, std::string(gate_id), std::string(prompt)};
            (void)record.commit();
        }
    }
    // A gate waits for as long as it takes: only an answer, a cancel or the end of its sender
    // ends the wait.
    std::optional<ApprovalDecision> decision;
    context.node().condition().wait([&] {
        if (!answer->decision && !answer->sender_gone && !context.is_cancelled()) return false;
        answer->receiver_gone = true;
        decision = answer->decision;
        return true;
    });
    if (context.is_cancelled()) {
        // An answer that came meanwhile has cleared the approval already.
        if (!decision) clear_pending();
        return fail(RuntimeError("workflow cancelled while awaiting approval"));
    }
    if (decision) return *decision;
    clear_pending();
    return fail(RuntimeError("approval response channel closed"));
}

bool ApprovalSender::send(ApprovalDecision decision) {
    if (!m_answer) return false;
    bool sent = false;
    m_run->condition().notify([&] {
        if (m_answer->decision || m_answer->receiver_gone) return;
        m_answer->decision = decision;
        sent = true;
    });
    return sent;
}

void ApprovalSender::close() noexcept {
    if (!m_answer) return;
    m_run->condition().notify([this] { m_answer->sender_gone = true; });
    m_answer.reset();
    m_run.reset();
}

void RunRuntime::clear_pending() {
    {
        auto slot = m_control->lock_approval();
        slot->reset();
    }
    RecordChange record(*m_control, *m_parts->store);
    if (record.poisoned()) return;
    record->pending_approval.reset();
    (void)record.commit();
}

Result<void, RuntimeError> RunRuntime::checkpoint_updated(const workflow::WorkflowCheckpoint& checkpoint) {
    RecordChange record(*m_control, *m_parts->store);
    if (record.poisoned()) return fail(RuntimeError("run checkpoint state is unavailable"));
    record->checkpoint = checkpoint;
    if (!record.commit()) return fail(RuntimeError("run checkpoint could not be persisted"));
    return {};
}

// ---- The service ----------------------------------------------------------------------------------

Result<std::unique_ptr<WorkflowService>, WorkflowServiceError> WorkflowService::create(
    const std::filesystem::path& base, std::shared_ptr<const workflow::WorkflowActionExecutor> executor,
    ServiceSeams seams) {
    if (!seams.fill_random)
        seams.fill_random = [](std::span<std::uint8_t> bytes) { return common::fill_random(bytes); };
    if (!seams.start_thread) seams.start_thread = workflow::start_system_thread;
    auto store = WorkflowStore::open(base, seams.store);
    if (!store) return fail(store.error());
    auto registry = store->load_registry();
    if (!registry) return fail(registry.error());
    auto parts = std::make_shared<ServiceParts>(
        ServiceParts{std::make_shared<const WorkflowStore>(std::move(*store)), std::move(executor), std::move(seams)});
    return std::unique_ptr<WorkflowService>(new WorkflowService(std::move(parts), std::move(*registry)));
}

WorkflowService::~WorkflowService() {
    std::vector<RunThreadSlot> threads;
    {
        std::lock_guard lock(m_run_threads_mutex);
        threads.swap(m_run_threads);
    }
    // Every run is stopped before the first is joined, so that they end together.
    for (auto& slot : threads) slot.thread.request_stop();
    threads.clear();
}

void WorkflowService::keep_run_thread(RunThreadSlot slot) {
    std::vector<RunThreadSlot> ended;
    {
        std::lock_guard lock(m_run_threads_mutex);
        const auto still_running = std::partition(m_run_threads.begin(), m_run_threads.end(),
                                                  [](const RunThreadSlot& kept) { return !kept.ended->load(); });
        ended.insert(ended.end(), std::make_move_iterator(still_running), std::make_move_iterator(m_run_threads.end()));
        m_run_threads.erase(still_running, m_run_threads.end());
        m_run_threads.push_back(std::move(slot));
    }
    // Joined outside the lock; each has set its flag as its last act, so each join is short.
}

Result<std::vector<workflow::Workflow>, WorkflowServiceError> WorkflowService::list_workflows() const {
    common::PoisonGuard<WorkflowRegistry> registry(m_registry_mutex, &m_registry);
    if (registry.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
    // Another process (the command runner, a second window's process) may have changed the file.
    auto current = m_parts->store->load_registry();
    if (!current) return fail(current.error());
    *registry = std::move(*current);
    std::vector<workflow::Workflow> workflows;
    workflows.reserve(registry->size());
    for (const auto& [id, saved] : *registry) workflows.push_back(saved);
    return workflows;
}

Result<void, WorkflowServiceError> WorkflowService::save_workflow(const workflow::Workflow& workflow) {
    if (auto checked = workflow::validate_workflow(workflow, workflow::ValidationLimits{}); !checked) {
        return fail(WorkflowServiceError::validation(std::move(checked.error())));
    }
    common::PoisonGuard<WorkflowRegistry> registry(m_registry_mutex, &m_registry);
    if (registry.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
    // The change is made to the file as it is now, under the lock of every process that writes
    // it: from what this process read earlier, it would write over another's saves.
    auto lock = m_parts->store->lock_registry();
    if (!lock) return fail(lock.error());
    auto changed = m_parts->store->load_registry();
    if (!changed) return fail(changed.error());
    if (!changed->contains(workflow.id) && changed->size() >= max_saved_workflows) {
        return fail(WorkflowServiceError(Kind::WorkflowLimit));
    }
    // The copy is written first, so that a failed write leaves memory as the file is.
    changed->insert_or_assign(workflow.id, workflow);
    if (auto written = m_parts->store->write_registry(*changed); !written) return written;
    *registry = std::move(*changed);
    return {};
}

Result<void, WorkflowServiceError> WorkflowService::delete_workflow(const std::string& id) {
    common::PoisonGuard<WorkflowRegistry> registry(m_registry_mutex, &m_registry);
    if (registry.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
    auto lock = m_parts->store->lock_registry();
    if (!lock) return fail(lock.error());
    auto changed = m_parts->store->load_registry();
    if (!changed) return fail(changed.error());
    if (!changed->contains(id)) return fail(WorkflowServiceError::unknown_workflow(id));
    changed->erase(id);
    if (auto written = m_parts->store->write_registry(*changed); !written) return written;
    *registry = std::move(*changed);
    return {};
}

std::vector<workflow::ValidationIssue> WorkflowService::workflow_validate(const workflow::Workflow& workflow) {
    auto checked = workflow::validate_workflow(workflow, workflow::ValidationLimits{});
    if (checked) return {};
    return std::move(checked.error());
}

Result<WorkflowRunRecord, WorkflowServiceError> WorkflowService::start_workflow(
    const std::string& workflow_id, std::map<std::string, std::string> variables,
    std::optional<workflow::WorkflowCheckpoint> checkpoint) {
    workflow::Workflow workflow;
    {
        common::PoisonGuard<WorkflowRegistry> registry(m_registry_mutex, &m_registry);
        if (registry.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
        auto current = m_parts->store->load_registry();
        if (!current) return fail(current.error());
        *registry = std::move(*current);
        const auto found = registry->find(workflow_id);
        if (found == registry->end()) return fail(WorkflowServiceError::unknown_workflow(workflow_id));
        workflow = found->second;
    }
    if (checkpoint && !same_identity(workflow, *checkpoint)) return fail(WorkflowServiceError(Kind::RunNotResumable));
    auto run_id = random_id(m_parts->seams);
    if (!run_id) return fail(WorkflowServiceError(Kind::Persistence));

    WorkflowRunRecord record;
    record.run_id = std::move(*run_id);
    record.workflow_id = workflow.id;
    record.phase = WorkflowRunPhase::Queued;
    record.started_at_ms = common::unix_ms_now(*m_parts->seams.clocks.wall);
    record.checkpoint = checkpoint ? *checkpoint : workflow::WorkflowCheckpoint::fresh(workflow);
    // Held from before the first record until the final one, so that another process reads a
    // record as interrupted only when this one has ended.
    auto owner = m_parts->store->lock_run(record.run_id, std::chrono::milliseconds(100));
    if (!owner) return fail(owner.error());
    if (auto written = m_parts->store->write_run(record); !written) return fail(written.error());

    auto control = std::make_shared<RunControl>(record);
    control->hold_until_final(std::move(*owner));
    {
        common::PoisonGuard<LiveRuns> runs(m_live_runs_mutex, &m_live_runs);
        if (runs.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
        runs->emplace(record.run_id, control);
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto thread = m_parts->seams.start_thread(
        [body = RunThread{m_parts, control, std::move(workflow), std::move(variables), std::move(checkpoint)},
         ended](const std::stop_token& stop) {
            common::name_current_thread(run_thread_name);
            // The service's end stops the run as a cancel would.
            const std::stop_callback cancel_on_stop(stop, [&body] { body.control->cancellation()->cancel(); });
            body.run();
            ended->store(true);
        });
    if (thread) {
        keep_run_thread(RunThreadSlot{std::move(ended), std::move(*thread)});
        return record;
    }
    // A run that never got its thread is over at once, so that nothing waits on it as queued.
    RecordChange held(*control, *m_parts->store);
    if (held.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
    held->phase = WorkflowRunPhase::Failed;
    held->finished_at_ms = common::unix_ms_now(*m_parts->seams.clocks.wall);
    held->error = std::string(thread_refused);
    (void)held.commit();
    return held.committed();
}

Result<WorkflowRunRecord, WorkflowServiceError> WorkflowService::run_status(const std::string& run_id) const {
    {
        common::PoisonGuard<const LiveRuns> runs(m_live_runs_mutex, &m_live_runs);
        if (runs.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
        if (const auto found = runs->find(run_id); found != runs->end()) {
            auto record = found->second->lock_record();
            if (record.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
            return *record;
        }
    }
    return stored_run(run_id);
}

Result<WorkflowRunRecord, WorkflowServiceError> WorkflowService::stored_run(const std::string& run_id) const {
    auto record = m_parts->store->read_run(run_id);
    if (!record) return record;
    if (is_final(record->phase)) {
        // No run of this service ends with an approval on its record; one that a file still
        // carries has no gate waiting for it, and must not be offered.
        record->pending_approval.reset();
        return record;
    }
    // A run of no process of this one's is under way in another process, or was when that
    // process ended: then nothing will move it on, and no one can answer its approval.
    auto owner = m_parts->store->lock_run(run_id, std::chrono::milliseconds(0));
    if (!owner) return record;
    auto current = m_parts->store->read_run(run_id);
    if (!current || is_final(current->phase)) return current;
    current->phase = WorkflowRunPhase::Failed;
    current->finished_at_ms = common::unix_ms_now(*m_parts->seams.clocks.wall);
    current->pending_approval.reset();
    current->error = std::string(process_ended);
    if (auto written = write_run_fitting(*m_parts->store, *current); !written) return fail(written.error());
    return current;
}

Result<std::shared_ptr<RunControl>, WorkflowServiceError> WorkflowService::live_run(const std::string& run_id) const {
    common::PoisonGuard<const LiveRuns> runs(m_live_runs_mutex, &m_live_runs);
    if (runs.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
    const auto found = runs->find(run_id);
    if (found == runs->end()) return fail(WorkflowServiceError::unknown_run(run_id));
    return found->second;
}

bool WorkflowService::has_unfinished_runs() const {
    common::PoisonGuard<const LiveRuns> runs(m_live_runs_mutex, &m_live_runs);
    for (const auto& [id, control] : *runs) {
        if (!control->settled()) return true;
    }
    return false;
}

Result<void, WorkflowServiceError> WorkflowService::cancel_workflow(const std::string& run_id) {
    auto control = live_run(run_id);
    if (!control && control.error().kind() == Kind::UnknownRun) {
        // A run of an earlier start that did not end: an interrupted one is over once read, and
        // one that another process runs is that process's to cancel.
        auto before = m_parts->store->read_run(run_id);
        if (!before || (is_final(before->phase) && !was_interrupted(*before))) return fail(control.error());
        auto stored = stored_run(run_id);
        if (!stored) return fail(stored.error());
        if (is_final(stored->phase)) return {};
        return fail(WorkflowServiceError::run_in_another_process(run_id));
    }
    if (!control) return fail(control.error());
    {
        auto record = (*control)->lock_record();
        if (record.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
        if (is_final(record->phase)) return {};
    }
    (*control)->cancellation()->cancel();
    RecordChange record(**control, *m_parts->store);
    if (record.poisoned() || is_final(record->phase)) return {};
    record->phase = WorkflowRunPhase::Cancelling;
    (void)record.commit();
    return {};
}

Result<void, WorkflowServiceError> WorkflowService::respond_to_approval(const std::string& run_id,
                                                                        const std::string& approval_id, bool approved) {
    auto control = live_run(run_id);
    if (!control && control.error().kind() == Kind::UnknownRun) {
        // The approval of an interrupted run has no one left to receive it.
        auto before = m_parts->store->read_run(run_id);
        if (!before || (is_final(before->phase) && !was_interrupted(*before))) return fail(control.error());
        auto stored = stored_run(run_id);
        if (!stored) return fail(stored.error());
        if (is_final(stored->phase)) return fail(WorkflowServiceError(Kind::ApprovalMismatch));
        return fail(WorkflowServiceError::run_in_another_process(run_id));
    }
    if (!control) return fail(control.error());
    std::optional<PendingApprovalChannel> taken;
    {
        auto slot = (*control)->lock_approval();
        if (slot.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
        if (!*slot || (*slot)->approval_id != approval_id) return fail(WorkflowServiceError(Kind::ApprovalMismatch));
        taken = std::exchange(*slot, std::nullopt);
    }
    {
        RecordChange record(**control, *m_parts->store);
        if (record.poisoned()) return fail(WorkflowServiceError(Kind::Persistence));
        record->phase = WorkflowRunPhase::Running;
        record->pending_approval.reset();
        // On a failure the taken channel goes with this frame, and the gate learns it was closed.
        if (auto written = record.commit(); !written) return written;
    }
    if (!taken->sender.send(approved ? ApprovalDecision::Approved : ApprovalDecision::Denied)) {
        return fail(WorkflowServiceError(Kind::ApprovalMismatch));
    }
    return {};
}

Result<WorkflowRunRecord, WorkflowServiceError> WorkflowService::resume_workflow(
    const std::string& previous_run_id, std::map<std::string, std::string> variables) {
    auto previous = run_status(previous_run_id);
    if (!previous) return fail(previous.error());
    switch (previous->phase) {
        case WorkflowRunPhase::CompletedWithErrors:
        case WorkflowRunPhase::Failed:
        case WorkflowRunPhase::Cancelled: break;
        case WorkflowRunPhase::Queued:
        case WorkflowRunPhase::Running:
        case WorkflowRunPhase::WaitingApproval:
        case WorkflowRunPhase::Cancelling:
        case WorkflowRunPhase::Completed: return fail(WorkflowServiceError(Kind::RunNotResumable));
    }
    return start_workflow(previous->workflow_id, std::move(variables), std::move(previous->checkpoint));
}

}  // namespace wrenfold::workflow_service
