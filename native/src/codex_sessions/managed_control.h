/*
 * Declares the calls that open threads, run and steer turns, answer approvals and move an idle
 * thread between sessions, all as pure virtual functions on one abstract class. Ids tie the calls
 * together: a thread id from start_thread, fork_thread or a resume is what later calls take, and a
 * turn id from a start is what steer_turn and interrupt_turn expect. Most calls report failure
 * through the returned Result, so a caller has to look at it before using the handle. The factory
 * at the end turns a concrete session into this interface and takes it over.
 */
#pragma once

// The interface through which the provider runtime drives the managed session of each account,
// without seeing the session's concrete type.

#include "codex_sessions/managed_session.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::codex_sessions {

using codex_protocol::CodexApprovalDecision;
using codex_protocol::CodexAppServerError;
using codex_protocol::CodexForkHandle;
using codex_protocol::CodexModelCapability;
using codex_protocol::CodexRequestId;
using codex_protocol::CodexReviewHandle;
using codex_protocol::CodexSkillMetadata;
using codex_protocol::CodexThreadHandle;
using codex_protocol::CodexTurnHandle;

// One live account's session. Used by one caller at a time, under the provider runtime's locks.
class ManagedCodexControl {
public:
    // Virtual because managed_codex_control hands out a unique_ptr to this base class, and
    // deleting the concrete object through it needs the derived destructor to run.
    virtual ~ManagedCodexControl() = default;

    [[nodiscard]] virtual CodexManagedState current_state() const = 0;
    [[nodiscard]] virtual Result<void, CodexAppServerError> synchronize_shared_thread_catalog() = 0;
    // Reads the account and its rate limits again on the next two request ids.
    [[nodiscard]] virtual Result<CodexLiveProfile, CodexAppServerError> refresh_profile(UnixMillis fetched_at) = 0;
    // CodexManagedSession leaves an empty model or service tier out of the request altogether
    // instead of sending a null.
    [[nodiscard]] virtual Result<CodexThreadHandle, CodexAppServerError> start_thread(
        std::string_view working_directory, std::optional<std::string_view> model,
        std::optional<std::string_view> service_tier) = 0;
    [[nodiscard]] virtual Result<CodexTurnHandle, CodexAppServerError> start_turn(
        std::string_view thread_id, std::string_view text, std::optional<std::string> effort) = 0;
    [[nodiscard]] virtual Result<CodexTurnHandle, CodexAppServerError> start_turn_with_options(
        std::string_view thread_id, std::string_view text, const CodexTurnOptions& options) = 0;
    // A transfer has a source and a destination session. This check belongs to the source:
    // CodexManagedSession wants the thread owned, with no active turn and no pending approval, and
    // sends nothing to find out.
    [[nodiscard]] virtual Result<void, CodexAppServerError> validate_idle_thread_transfer_source(
        std::string_view thread_id) const = 0;
    // Runs on the destination, which need not own the thread beforehand; success makes it an
    // owner.
    [[nodiscard]] virtual Result<std::string, CodexAppServerError> resume_idle_thread_for_transfer(
        std::string_view thread_id, std::string_view working_directory) = 0;
    // Unlike the resume above, this one needs the thread to be owned already. It interrupts a turn
    // that the server reports as still running.
    [[nodiscard]] virtual Result<void, CodexAppServerError> recover_failed_thread_transfer_start(
        std::string_view thread_id, std::string_view working_directory) = 0;
    // Source side again: the session gives up ownership, after which calls that need an owned
    // thread refuse this id.
    [[nodiscard]] virtual Result<void, CodexAppServerError> release_idle_thread_after_transfer(
        std::string_view thread_id) = 0;
    [[nodiscard]] virtual Result<CodexForkHandle, CodexAppServerError> fork_thread(
        std::string_view thread_id, std::optional<std::string_view> last_turn_id) = 0;
    [[nodiscard]] virtual Result<void, CodexAppServerError> archive_thread(std::string_view thread_id) = 0;
    [[nodiscard]] virtual Result<std::vector<CodexModelCapability>, CodexAppServerError> list_model_capabilities(
        bool include_hidden) = 0;
    [[nodiscard]] virtual Result<CodexTurnHandle, CodexAppServerError> start_skill_turn(
        std::string_view thread_id, std::string_view text, std::string_view skill_name, std::string_view skill_path,
        std::optional<std::string> effort) = 0;
    [[nodiscard]] virtual Result<CodexTurnHandle, CodexAppServerError> start_skill_turn_with_options(
        std::string_view thread_id, std::string_view text, std::string_view skill_name, std::string_view skill_path,
        const CodexTurnOptions& options) = 0;
    // The expected turn id guards against steering a turn that has since been replaced; a mismatch
    // with the recorded active turn is refused.
    [[nodiscard]] virtual Result<CodexTurnHandle, CodexAppServerError> steer_turn(std::string_view thread_id,
                                                                                  std::string_view expected_turn_id,
                                                                                  std::string_view text) = 0;
    [[nodiscard]] virtual Result<void, CodexAppServerError> interrupt_turn(std::string_view thread_id,
                                                                           std::string_view turn_id) = 0;
    // The returned string is the answer to `offer`, which the session waits for after the start
    // request itself has succeeded.
    [[nodiscard]] virtual Result<std::string, CodexAppServerError> start_realtime_voice(std::string_view thread_id,
                                                                                        std::string_view offer) = 0;
    [[nodiscard]] virtual Result<void, CodexAppServerError> stop_realtime_voice(std::string_view thread_id) = 0;
    [[nodiscard]] virtual Result<std::vector<CodexSkillMetadata>, CodexAppServerError> list_skills(
        std::string_view working_directory, bool force_reload) = 0;
    [[nodiscard]] virtual Result<CodexReviewHandle, CodexAppServerError> start_uncommitted_changes_review(
        std::string_view thread_id) = 0;
    [[nodiscard]] virtual CodexLifecycleDrain drain_lifecycle_events() = 0;
    // The ids must describe the pending approval being answered. CodexManagedSession marks it
    // resolved before writing, so a failed result is no licence to answer again.
    [[nodiscard]] virtual Result<void, CodexAppServerError> respond_to_approval(CodexRequestId request_id,
                                                                                std::string_view thread_id,
                                                                                std::string_view turn_id,
                                                                                std::string_view item_id,
                                                                                CodexApprovalDecision decision) = 0;

    // The session's debug rendering, which never shows the child, the homes or the ids.
    [[nodiscard]] virtual std::string debug_text() const = 0;
};

// The interface over `session`, which it owns from now on.
[[nodiscard]] std::unique_ptr<ManagedCodexControl> managed_codex_control(CodexManagedSession session);

}  // namespace wrenfold::codex_sessions
