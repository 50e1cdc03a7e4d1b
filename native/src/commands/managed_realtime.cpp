// Realtime voice on a managed task's thread: the page's offer goes to Codex and its answer comes
// back; the audio then runs outside the backend. The task record keeps which of its threads have
// realtime voice, so that no turn starts on them and no task with one moves to another account.

#include "commands/managed_commands.h"

#include "commands/managed_scope.h"

namespace wrenfold::commands {

CommandReply managed_codex_start_realtime_voice(ProviderRuntimeState& state,
                                                const ManagedCodexRealtimeStartRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    auto index = bound_task(scope->controller(), request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return fail(index.error());
    ManagedCodexTaskRecord& record = scope->controller().managed_tasks[*index];
    if (record.realtime_threads.contains(request.thread_id)) return fail(binding_refusal);
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    auto answer = session->start_realtime_voice(request.thread_id, request.sdp);
    if (!answer) return fail(control_failure_error(answer.error()));
    // Neither the task's state nor its place among the tasks changes: nothing ran yet.
    record.realtime_threads.insert(request.thread_id);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["sdp"] = std::move(*answer);
    return reply;
}

CommandReply managed_codex_stop_realtime_voice(ProviderRuntimeState& state, const ManagedCodexThreadRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    auto index = bound_task(scope->controller(), request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return fail(index.error());
    ManagedCodexTaskRecord& record = scope->controller().managed_tasks[*index];
    if (!record.realtime_threads.contains(request.thread_id)) return fail(binding_refusal);
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    if (auto stopped = session->stop_realtime_voice(request.thread_id); !stopped) {
        return fail(control_failure_error(stopped.error()));
    }
    record.realtime_threads.erase(request.thread_id);
    return nlohmann::ordered_json(nullptr);
}

}  // namespace wrenfold::commands
