/*
 * Puts a CodexManagedSession behind the ManagedCodexControl interface, so callers can hold it
 * without naming the concrete type. managed_codex_control moves a session into a heap-allocated
 * SessionControl and returns that as the interface. Each call is then passed straight to the owned
 * session, and its result or error comes back unchanged. The adapter keeps no state besides the
 * session and adds no checks, locking or retries, so any rule on call order or threads is the
 * session's own.
 */
#include "codex_sessions/managed_control.h"

namespace wrenfold::codex_sessions {

namespace {

// Every operation is the session's own; the interface only hides the concrete type.
class SessionControl final : public ManagedCodexControl {
public:
    // Takes the session by value and moves it in, so the control becomes its sole holder and the
    // caller's object is left moved-from.
    explicit SessionControl(CodexManagedSession session) : m_session(std::move(session)) {}

    // Returns the state by value, so the caller holds a snapshot that does not follow later
    // changes.
    CodexManagedState current_state() const override { return m_session.state(); }
    Result<void, CodexAppServerError> synchronize_shared_thread_catalog() override {
        return m_session.synchronize_shared_thread_catalog();
    }
    Result<CodexLiveProfile, CodexAppServerError> refresh_profile(UnixMillis fetched_at) override {
        // The time comes from the caller; no clock is read here.
        return m_session.refresh(fetched_at);
    }
    Result<CodexThreadHandle, CodexAppServerError> start_thread(std::string_view working_directory,
                                                                std::optional<std::string_view> model,
                                                                std::optional<std::string_view> service_tier) override {
        // An empty optional is passed on as such, so the choice of a default model or service tier
        // is not made at this level. The views are not copied here either, and the text behind
        // them must live at least until the call returns.
        return m_session.start_thread(working_directory, model, service_tier);
    }
    Result<CodexTurnHandle, CodexAppServerError> start_turn(std::string_view thread_id, std::string_view text,
                                                            std::optional<std::string> effort) override {
        // `effort` is an owned string, unlike the views beside it, so it is moved on to spare a
        // copy.
        return m_session.start_turn(thread_id, text, std::move(effort));
    }
    Result<CodexTurnHandle, CodexAppServerError> start_turn_with_options(std::string_view thread_id,
                                                                         std::string_view text,
                                                                         const CodexTurnOptions& options) override {
        // The options go by reference and stay the caller's, so one set can serve several turns.
        return m_session.start_turn_with_options(thread_id, text, options);
    }
    Result<void, CodexAppServerError> validate_idle_thread_transfer_source(std::string_view thread_id) const override {
        // The session's method has a longer name than the interface's. It is called from a const
        // method and so has to be const in the session as well.
        return m_session.validate_idle_managed_thread_transfer_source(thread_id);
    }
    Result<std::string, CodexAppServerError> resume_idle_thread_for_transfer(
        std::string_view thread_id, std::string_view working_directory) override {
        // The string in the result is handed back as the session gives it, without being
        // interpreted here.
        return m_session.resume_idle_thread_for_transfer(thread_id, working_directory);
    }
    Result<void, CodexAppServerError> recover_failed_thread_transfer_start(
        std::string_view thread_id, std::string_view working_directory) override {
        // Nothing here remembers an earlier failed start, so the caller has to decide when
        // recovery applies and name the thread and directory again.
        return m_session.recover_failed_thread_transfer_start(thread_id, working_directory);
    }
    Result<void, CodexAppServerError> release_idle_thread_after_transfer(std::string_view thread_id) override {
        return m_session.release_idle_thread_after_transfer(thread_id);
    }
    Result<CodexForkHandle, CodexAppServerError> fork_thread(std::string_view thread_id,
                                                             std::optional<std::string_view> last_turn_id) override {
        // A missing `last_turn_id` stays distinct from an empty one, because the optional is
        // passed on whole.
        return m_session.fork_thread(thread_id, last_turn_id);
    }
    Result<void, CodexAppServerError> archive_thread(std::string_view thread_id) override {
        return m_session.archive_thread(thread_id);
    }
    Result<std::vector<CodexModelCapability>, CodexAppServerError> list_model_capabilities(
        bool include_hidden) override {
        return m_session.list_model_capabilities(include_hidden);
    }
    Result<CodexTurnHandle, CodexAppServerError> start_skill_turn(std::string_view thread_id, std::string_view text,
                                                                  std::string_view skill_name,
                                                                  std::string_view skill_path,
                                                                  std::optional<std::string> effort) override {
        // Four neighbouring arguments share the type string_view, so the compiler would accept
        // them in the wrong order; keep thread, text, skill name, skill path.
        return m_session.start_skill_turn(thread_id, text, skill_name, skill_path, std::move(effort));
    }
    Result<CodexTurnHandle, CodexAppServerError> start_skill_turn_with_options(
        std::string_view thread_id, std::string_view text, std::string_view skill_name, std::string_view skill_path,
        const CodexTurnOptions& options) override {
        // Same argument order as start_skill_turn, with the options object in place of the single
        // effort value.
        return m_session.start_skill_turn_with_options(thread_id, text, skill_name, skill_path, options);
    }
    Result<CodexTurnHandle, CodexAppServerError> steer_turn(std::string_view thread_id,
                                                            std::string_view expected_turn_id,
                                                            std::string_view text) override {
        // Here the expected turn comes before the text. Both are string_view, so a swap would
        // compile and send the text as a turn id.
        return m_session.steer_turn(thread_id, expected_turn_id, text);
    }
    Result<void, CodexAppServerError> interrupt_turn(std::string_view thread_id, std::string_view turn_id) override {
        return m_session.interrupt_turn(thread_id, turn_id);
    }
    Result<std::string, CodexAppServerError> start_realtime_voice(std::string_view thread_id,
                                                                  std::string_view offer) override {
        // Success carries a string from the session, whereas stopping reports only success or an
        // error.
        return m_session.start_realtime_voice(thread_id, offer);
    }
    Result<void, CodexAppServerError> stop_realtime_voice(std::string_view thread_id) override {
        return m_session.stop_realtime_voice(thread_id);
    }
    Result<std::vector<CodexSkillMetadata>, CodexAppServerError> list_skills(std::string_view working_directory,
                                                                             bool force_reload) override {
        return m_session.list_skills(working_directory, force_reload);
    }
    Result<CodexReviewHandle, CodexAppServerError> start_uncommitted_changes_review(
        std::string_view thread_id) override {
        return m_session.start_uncommitted_changes_review(thread_id);
    }
    // There is no Result here, so an error could reach the caller only inside the drain value
    // itself.
    CodexLifecycleDrain drain_lifecycle_events() override { return m_session.drain_lifecycle_events(); }
    Result<void, CodexAppServerError> respond_to_approval(CodexRequestId request_id, std::string_view thread_id,
                                                          std::string_view turn_id, std::string_view item_id,
                                                          CodexApprovalDecision decision) override {
        // The request id is taken by value and moved on, so it must not be read after this call.
        // The three views that follow share one type and must keep the order thread, turn, item.
        return m_session.respond_to_approval(std::move(request_id), thread_id, turn_id, item_id, decision);
    }

    // The namespace qualifier is needed: inside the class, plain debug_text finds this member,
    // which takes no argument and hides the free function.
    std::string debug_text() const override { return codex_sessions::debug_text(m_session); }

private:
    // Held by value, so destroying the control destroys the session too. The const methods above
    // can reach only its const operations.
    CodexManagedSession m_session;
};

}  // namespace

// SessionControl is local to this source file, so other sources obtain one through this function.
// A caller holding a named session has to move it in, and the returned pointer then owns it.
std::unique_ptr<ManagedCodexControl> managed_codex_control(CodexManagedSession session) {
    return std::make_unique<SessionControl>(std::move(session));
}

}  // namespace wrenfold::codex_sessions
