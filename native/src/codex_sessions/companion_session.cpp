// A companion session's hold on threads of the Codex desktop app: resuming one, binding it, and
// starting a follow-up turn on it.

#include "codex_sessions/managed_session.h"

namespace wrenfold::codex_sessions {

using codex_protocol::accept_companion_followup_resume_with_settings;
using codex_protocol::check_companion_followup_resume_arguments;
using codex_protocol::check_companion_session_mode;
using codex_protocol::check_companion_turn_params_thread;
using codex_protocol::companion_followup_resume_params;
using codex_protocol::same_path_components;
using codex_protocol::turn_start_handle;
using codex_protocol::validate_companion_followup_resume_response;

// Connects with a companion spec pointed at the given homes and hands the connection over to the
// new session. The server must report the same home that was asked for, otherwise the session
// would act on another home's threads.
Result<CodexManagedSession, CodexAppServerError> open_companion_control_session(
    const CodexAppServerClient& client, const std::filesystem::path& codex_home,
    const std::filesystem::path& sqlite_home) {
    CodexProfileSpec spec = CodexProfileSpec::current_companion();
    spec.codex_home = codex_home;
    spec.sqlite_home = sqlite_home;
    spec.force_file_credentials_store = true;
    auto connection = client.connect(spec);
    if (!connection) return fail(connection.error());
    std::error_code error;
    // The error-code form reports a home that cannot be resolved as `RejectedInput` instead of
    // throwing. Resolving links first lets a linked path match the real one it leads to.
    const std::filesystem::path canonical = std::filesystem::canonical(codex_home, error);
    if (error) return fail(CodexAppServerError::RejectedInput);
    if (!same_path_components(canonical, connection->codex_home())) return fail(CodexAppServerError::ProfileMismatch);
    // Only the handshake has used an id.
    return CodexManagedSession{std::move(*connection), std::move(spec), 2};
}

// The shared first half of both resumes: it checks the mode and arguments, then returns the
// server's answer unread. The working directory is not passed to the request parameters; the
// callers check the answer against it.
Result<nlohmann::json, CodexAppServerError> CodexManagedSession::resume_desktop_thread(
    std::string_view thread_id, std::string_view working_directory) {
    if (auto mode = check_companion_session_mode(m_profile.mode); !mode) return fail(mode.error());
    if (auto arguments = check_companion_followup_resume_arguments(thread_id, working_directory); !arguments) {
        return fail(arguments.error());
    }
    auto params = companion_followup_resume_params(thread_id);
    if (!params) return fail(params.error());
    return request("thread/resume", std::move(*params));
}

// The thread is bound only after the answer passed its check, so a refused answer leaves the
// session's owned threads and turns as they were.
Result<CodexCompanionThreadBinding, CodexAppServerError> CodexManagedSession::resume_companion_thread_for_followup(
    std::string_view thread_id, std::string_view working_directory) {
    auto result = resume_desktop_thread(thread_id, working_directory);
    if (!result) return fail(result.error());
    auto accepted = validate_companion_followup_resume_response(*result, thread_id, working_directory);
    if (!accepted) return fail(accepted.error());
    return bind_companion_followup_thread(std::move(accepted->thread_id), std::move(accepted->active_turn_id));
}

Result<CodexCompanionResumedThread, CodexAppServerError>
CodexManagedSession::resume_companion_thread_for_followup_with_settings(std::string_view thread_id,
                                                                        std::string_view working_directory) {
    auto result = resume_desktop_thread(thread_id, working_directory);
    if (!result) return fail(result.error());
    auto resumed = accept_companion_followup_resume_with_settings(*result, thread_id, working_directory);
    if (!resumed) return fail(resumed.error());
    // Binding passes the accepted ids through the ledger and puts them back, so this route records
    // the same ownership and turn as the plain resume.
    resumed->binding = bind_companion_followup_thread(std::move(resumed->binding.thread_id),
                                                      std::move(resumed->binding.active_turn_id));
    return resumed;
}

// Makes the thread one the session owns, which `start_companion_turn_with_params` and the drain
// both require. The session's single state is set from this thread alone, whatever other threads
// run. Binding again is harmless: the turn is replaced, or cleared when the thread now reports
// none.
CodexCompanionThreadBinding CodexManagedSession::bind_companion_followup_thread(
    std::string thread_id, std::optional<std::string> active_turn_id) {
    m_owned_threads.insert(thread_id);
    // The desktop thread's own state is what the follow-up runtime asks about next.
    if (active_turn_id) {
        m_active_turns.insert_or_assign(thread_id, *active_turn_id);
        m_state = CodexManagedState::Running;
    } else {
        m_active_turns.erase(thread_id);
        m_state = CodexManagedState::Idle;
    }
    // The strings are moved last because the ledger above takes copies of them.
    return CodexCompanionThreadBinding{std::move(thread_id), std::move(active_turn_id)};
}

// The thread must have been bound before and have no recorded turn. The parameters name a thread
// of their own, so it is compared with the owned one before anything is sent.
Result<CodexTurnHandle, CodexAppServerError> CodexManagedSession::start_companion_turn_with_params(
    std::string_view thread_id, nlohmann::json params) {
    if (auto mode = check_companion_session_mode(m_profile.mode); !mode) return fail(mode.error());
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    if (m_active_turns.contains(*thread)) return fail(CodexAppServerError::RejectedInput);
    if (auto matches = check_companion_turn_params_thread(params, *thread); !matches) return fail(matches.error());
    auto result = request("turn/start", std::move(params));
    if (!result) return fail(result.error());
    auto handle = turn_start_handle(*result);
    if (!handle) return fail(handle.error());
    // Recorded from the answer, so the drain can match later events to this turn. A failed request
    // or an unreadable answer returns earlier and records no turn.
    m_active_turns.insert_or_assign(*thread, handle->turn_id);
    m_state = CodexManagedState::Running;
    return handle;
}

}  // namespace wrenfold::codex_sessions
