/*
 * Keeps the runtime behind the follow-up commands: one companion session, the turns and approvals
 * it reported, the reserved threads, and the flags for an account switch and for reconciliation.
 * It lives in one shared block behind a mutex; member functions take the guard and check it for
 * poisoning, then pass the runtime to free functions that expect the mutex to be held. Commands
 * that depend on what is running drain the session's events first. Reservations share the block
 * and undo their entry when destroyed. A switch begins with its reservation, verifies its
 * sessions, and clears reconciliation while that reservation still lives.
 */
#include "codex_desktop_followup/state.h"

#include "codex_desktop_activity/codex_desktop_activity.h"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

namespace wrenfold::codex_desktop_followup {

using codex_cli_sessions::CodexCliSessionError;
using codex_cli_sessions::ReconciliationMarkerState;

namespace {

std::string error_text(CodexDesktopFollowupError error) { return std::string(display_text(error)); }

std::string registry_unavailable_text() {
    return std::string(codex_cli_sessions::display_text(CodexCliSessionError::RegistryUnavailable));
}

// True for the failures after which the session itself is of no more use. A refused request, input
// or approval says nothing against the connection, so it gives false and the session can stay
// open.
bool connection_kind(CodexAppServerError kind) {
    switch (kind) {
        case CodexAppServerError::Launch:
        case CodexAppServerError::Timeout:
        case CodexAppServerError::Protocol:
        case CodexAppServerError::NoAccount:
        case CodexAppServerError::ProfileMismatch: return true;
        case CodexAppServerError::Rejected:
        case CodexAppServerError::RejectedInput:
        case CodexAppServerError::ApprovalNotPending:
        case CodexAppServerError::ApprovalBindingMismatch:
        case CodexAppServerError::ApprovalResolved: return false;
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets a
    // compiler warn when a new kind is not sorted into either group.
    return false;
}

// Discovery runs again on each call; the result is not cached here.
CodexAppServerClient discovered_client() {
    return CodexAppServerClient{codex_app_server::discover_codex_executable(), companion_request_timeout};
}

// A canonical existing directory, or nothing.
std::optional<std::filesystem::path> canonical_directory(const std::filesystem::path& path) {
    // The error_code overloads turn a missing or unreadable path into nothing instead of an
    // exception. canonical fails for a path that does not exist and resolves symbolic links, so
    // two spellings of one directory compare equal afterwards.
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error || !std::filesystem::is_directory(canonical, error) || error) return std::nullopt;
    return canonical;
}

// Records one approval request; false when it cannot be recorded (an id missing, or a 65th).
bool record_approval(FollowupRuntime& runtime, const codex_sessions::CodexManagedLifecycleEvent& event) {
    // The caller must have checked event.approval, which is dereferenced below without a test.
    if (!event.request_id || !event.thread_id || !event.turn_id || !event.item_id) return false;
    auto& approvals = runtime.pending_approvals;
    // The limit counts distinct request ids. With the map full, a repeated report of a known id
    // still replaces its entry, because that does not make the map grow.
    if (approvals.size() >= max_pending_approvals && !approvals.contains(*event.request_id)) return false;
    approvals.insert_or_assign(
        *event.request_id, PendingApprovalBinding{*event.thread_id, *event.turn_id, *event.item_id, *event.request_id,
                                                  event.approval->reason, event.approval->kind});
    return true;
}

// Applies the events in order. An approval that cannot be recorded is skipped and reported, so
// that the events after it still reach the maps: the session has applied them already, and a
// turn that ended must not stay "running" here.
bool apply_events(FollowupRuntime& runtime, const std::vector<codex_sessions::CodexManagedLifecycleEvent>& events) {
    bool all_recorded = true;
    for (const auto& event : events) {
        if (event.method == "serverRequest/resolved") {
            // Erasing an id that is not in the map does nothing, so a resolution for an approval
            // never recorded is harmless.
            if (event.request_id) runtime.pending_approvals.erase(*event.request_id);
        } else if (event.method == "turn/completed") {
            if (!event.thread_id) continue;
            // A late report of an older turn's end leaves the turn that runs now.
            const auto active = runtime.active_turns.find(*event.thread_id);
            // With turn "b" active, the end of "a" is skipped and the thread's approvals stay too.
            // If the event names no turn, or no turn is known for the thread, it goes on and
            // clears the thread's approvals.
            if (active != runtime.active_turns.end() && event.turn_id && active->second != *event.turn_id) continue;
            if (active != runtime.active_turns.end()) runtime.active_turns.erase(active);
            std::erase_if(runtime.pending_approvals,
                          [&](const auto& entry) { return entry.second.thread_id == *event.thread_id; });
        } else if (event.method == "turn/started") {
            // The session takes no turn that already ended as running again.
            if (event.thread_id && event.turn_id && event.starts_turn)
                runtime.active_turns.insert_or_assign(*event.thread_id, *event.turn_id);
        } else if (event.approval) {
            // Failure is only noted, and the loop goes on to the next event; drain_runtime turns
            // the result into an error once the batch is applied.
            if (!record_approval(runtime, event)) all_recorded = false;
        }
    }
    return all_recorded;
}

// Writes whichever type the id holds, so a numeric id leaves as a JSON number and does not turn
// into text.
nlohmann::ordered_json request_id_json(const CodexRequestId& id) {
    return std::visit([](const auto& value) { return nlohmann::ordered_json(value); }, id.value());
}

}  // namespace

// ---- writers ----

void to_json(nlohmann::ordered_json& out, const CodexDesktopFollowupApprovalDto& approval) {
    out = nlohmann::ordered_json::object();
    out["requestId"] = request_id_json(approval.request_id);
    out["threadId"] = approval.thread_id;
    out["turnId"] = approval.turn_id;
    out["itemId"] = approval.item_id;
    out["kind"] = codex_protocol::approval_kind_text(approval.kind);
    // A missing reason is written as null, so the key is present in every approval.
    out["reason"] = approval.reason ? nlohmann::ordered_json(*approval.reason) : nlohmann::ordered_json(nullptr);
    out["external"] = approval.external;
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopFollowupStatusDto& status) {
    out = nlohmann::ordered_json::object();
    out["pendingApprovals"] = nlohmann::ordered_json::array();
    for (const auto& approval : status.pending_approvals) out["pendingApprovals"].push_back(approval);
    out["activeThreadIds"] = status.active_thread_ids;
    out["unknownDeliveryThreadIds"] = status.unknown_delivery_thread_ids;
}

// ---- reservations ----

CodexDesktopHandoffReservation::~CodexDesktopHandoffReservation() {
    // Without shared state there is nothing to release. Otherwise this locks the runtime mutex, so
    // a reservation must not be destroyed by a thread that still holds the guard.
    if (!m_shared) return;
    RuntimeGuard runtime(m_shared->mutex, &m_shared->runtime);
    // Frees the thread for the next handoff. Since the entry is removed by name, a thread may have
    // no more than one live reservation, which the insert checks at the reserving side ensure.
    if (!runtime.poisoned()) runtime->reserved_threads.erase(m_thread_id);
}

CodexDesktopAccountSwitchReservation::~CodexDesktopAccountSwitchReservation() {
    if (!m_shared) return;
    RuntimeGuard runtime(m_shared->mutex, &m_shared->runtime);
    // Ends the switch whether it succeeded or not. The reconciliation flag is left alone: if the
    // switch set it and never cleared it, follow-ups stay blocked after this.
    if (!runtime.poisoned()) runtime->account_switch_in_progress = false;
}

// ---- construction ----

CodexDesktopFollowupState CodexDesktopFollowupState::from_codex_homes_with_reconciliation_store(
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home,
    codex_cli_sessions::CodexCliSessionRegistry store) {
    return from_codex_homes_with_reconciliation_store(discovered_client(), codex_home, sqlite_home, std::move(store));
}

CodexDesktopFollowupState CodexDesktopFollowupState::from_codex_homes_with_reconciliation_store(
    CodexAppServerClient client, const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home,
    codex_cli_sessions::CodexCliSessionRegistry store) {
    // Only a checkpoint known to be absent lets follow-ups and handoffs run: one that is there,
    // half written or unreadable means a switch may have stopped midway. A registry lock that is
    // already poisoned tells nothing either, and the store is kept so a later switch can clear it.
    bool reconciliation_required = true;
    // The registry lock covers just the marker read and is let go at the end of this block, before
    // the store is moved into the state below.
    if (auto held = store.lock().acquire()) {
        const auto marker = codex_cli_sessions::reconciliation_marker_state(store.root());
        reconciliation_required = !(marker && *marker == ReconciliationMarkerState::Absent);
    }
    return from_codex_homes_with_optional_reconciliation_store(std::move(client), codex_home, sqlite_home,
                                                               reconciliation_required,
                                                               CodexCliReconciliationStore(std::move(store)));
}

CodexDesktopFollowupState CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home, bool reconciliation_required,
    std::optional<CodexCliReconciliationStore> store) {
    return from_codex_homes_with_optional_reconciliation_store(discovered_client(), codex_home, sqlite_home,
                                                               reconciliation_required, std::move(store));
}

CodexDesktopFollowupState CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
    CodexAppServerClient client, const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home,
    bool reconciliation_required, std::optional<CodexCliReconciliationStore> store) {
    // Shared ownership lets a reservation outlive the state object that made it and still find the
    // runtime to release its entry in. No guard is needed while filling it, as no one else can see
    // the block yet.
    auto shared = std::make_shared<detail::SharedFollowupState>();
    shared->runtime.client = std::move(client);
    shared->runtime.codex_home = codex_home;
    shared->runtime.sqlite_home = sqlite_home;
    shared->runtime.reconciliation_required = reconciliation_required;
    shared->reconciliation_store = std::move(store);
    return CodexDesktopFollowupState(std::move(shared));
}

CodexSystemUsageState CodexSystemUsageState::from_codex_home(const std::filesystem::path& home) {
    return from_codex_home(discovered_client(), home);
}

CodexSystemUsageState CodexSystemUsageState::from_codex_home(CodexAppServerClient client,
                                                             const std::filesystem::path& home) {
    // One home serves as both directories. There is no store, so reconciliation starts as not
    // required and no marker on disk is read or written for this state.
    return CodexSystemUsageState(CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
        std::move(client), home, home, false, std::nullopt));
}

RuntimeGuard CodexDesktopFollowupState::lock() const { return RuntimeGuard(m_shared->mutex, &m_shared->runtime); }

// ---- operations ----

Result<void, std::string> CodexDesktopFollowupState::warm_composer_runtime() const {
    // Gets the slow parts done ahead of the first follow-up: it opens the companion if needed and
    // fills the model cache, whose contents are not returned.
    auto runtime = lock();
    if (runtime.poisoned()) return fail(error_text(CodexDesktopFollowupError::RuntimeUnavailable));
    if (runtime->account_switch_in_progress || runtime->reconciliation_required) {
        return fail(error_text(CodexDesktopFollowupError::TargetChanged));
    }
    // Draining comes before opening because it may find the old session dead and drop it. If
    // nothing was in flight then, the drain succeeds and the next line opens a new session.
    if (auto drained = drain_runtime(*runtime); !drained) return fail(error_text(drained.error()));
    if (auto opened = ensure_companion_session(*runtime); !opened) return fail(error_text(opened.error()));
    if (auto models = cached_model_capabilities(*runtime); !models) return fail(error_text(models.error()));
    return {};
}

Result<CodexDesktopHandoffReservation, std::string> CodexDesktopFollowupState::reserve_handoff(
    std::string_view thread_id) const {
    auto runtime = lock();
    if (runtime.poisoned()) return fail(error_text(CodexDesktopFollowupError::RuntimeUnavailable));
    if (runtime->account_switch_in_progress || runtime->reconciliation_required) {
        return fail(std::string(switch_in_progress_text));
    }
    // Events waiting in the session may report the end of a turn or a resolved approval; without
    // applying them first, an idle thread could be refused as busy.
    if (auto drained = drain_runtime(*runtime); !drained) return fail(error_text(drained.error()));
    const std::string thread(thread_id);
    if (runtime->active_turns.contains(thread) || has_pending_approval_for_thread(runtime->pending_approvals, thread)) {
        return fail(std::string(owned_turn_running_text));
    }
    // The insert is check and claim in one step: it reports false when the thread is already
    // there, so a second handoff of the same thread is refused without touching the first one's
    // entry.
    if (!runtime->reserved_threads.insert(thread).second) return fail(std::string(handoff_in_progress_text));
    return CodexDesktopHandoffReservation(thread, m_shared);
}

namespace {

// What a resume reported of the thread: the turn running on it, or none.
void record_resumed_turn(FollowupRuntime& runtime, const std::string& thread,
                         const codex_protocol::CodexCompanionResumedThread& resumed) {
    // The resume is newer than what the map holds, so it overrides the map both ways: a reported
    // turn replaces the entry, and no turn removes it.
    if (const auto& turn = resumed.binding.active_turn_id) {
        runtime.active_turns.insert_or_assign(thread, *turn);
    } else {
        runtime.active_turns.erase(thread);
    }
}

// Resumes the thread on the companion (opened for the runtime's homes when none is) with its run
// settings and records the turn running on it, if any; a failed resume closes the companion.
Result<codex_protocol::CodexCompanionResumedThread, std::string> resume_with_settings(
    FollowupRuntime& runtime, const std::string& thread, const std::filesystem::path& directory) {
    if (auto opened = ensure_companion_session(runtime); !opened) return fail(error_text(opened.error()));
    if (!runtime.companion) return fail(error_text(CodexDesktopFollowupError::RuntimeUnavailable));
    auto resumed = runtime.companion->resume_companion_thread_for_followup_with_settings(thread, directory.string());
    if (!resumed) {
        // Only the session is closed; turns and approvals stay recorded. The model cache is reset
        // when ensure_companion_session opens the next session.
        runtime.companion.reset();
        return fail(error_text(followup_error_for_app_server_kind(resumed.error())));
    }
    record_resumed_turn(runtime, thread, *resumed);
    return std::move(*resumed);
}

}  // namespace

// Claims a thread for a CLI session after resuming it on the companion, and reports with the claim
// whether its settings run without approvals or sandbox. The runtime mutex is held throughout,
// including the round trip of the resume.
Result<CodexCliSessionReservation, std::string> CodexDesktopFollowupState::reserve_cli_session(
    std::string_view thread_id, const std::filesystem::path& directory, bool as_task_handoff,
    bool for_account_switch) const {
    auto runtime = lock();
    if (runtime.poisoned()) return fail(error_text(CodexDesktopFollowupError::RuntimeUnavailable));
    if (for_account_switch) {
        // The switch itself moves its sessions while the checkpoint is written.
        if (!runtime->account_switch_in_progress) return fail(std::string(switch_reservation_unavailable_text));
    } else if (runtime->account_switch_in_progress || runtime->reconciliation_required) {
        return fail(std::string(switch_or_reconciliation_text));
    }
    if (auto drained = drain_runtime(*runtime); !drained) return fail(error_text(drained.error()));
    const std::string thread(thread_id);
    // Only a task handoff needs an idle thread. Other callers, the switch among them, may reserve
    // one with a running turn, an approval or a realtime session.
    if (as_task_handoff && (runtime->active_turns.contains(thread) ||
                            has_pending_approval_for_thread(runtime->pending_approvals, thread) ||
                            runtime->realtime_threads.contains(thread))) {
        return fail(std::string(owned_turn_running_text));
    }
    // Asked before the resume so that a thread already claimed costs no round trip.
    if (runtime->reserved_threads.contains(thread)) return fail(std::string(handoff_in_progress_text));
    auto resumed = resume_with_settings(*runtime, thread, directory);
    if (!resumed) return fail(std::move(resumed.error()));
    // The earlier check knew only the turns this runtime had recorded. The resume can reveal one
    // it had not heard of, so the question is put again with the server's answer.
    if (as_task_handoff && resumed->binding.active_turn_id) return fail(std::string(owned_turn_running_text));
    const bool yolo = codex_protocol::runs_without_approvals_or_sandbox(resumed->settings);
    // The claim comes last, so the failures above leave no entry behind that would have to be
    // undone.
    if (!runtime->reserved_threads.insert(thread).second) return fail(std::string(handoff_in_progress_text));
    return CodexCliSessionReservation{CodexDesktopHandoffReservation(thread, m_shared), yolo};
}

// Resumes a thread the switch has already reserved and returns what the server reports of it. The
// work is in three parts: take the companion out under the mutex, talk to it without the mutex,
// then lock again to put it back and record the turn.
Result<codex_protocol::CodexCompanionResumedThread, std::string>
CodexDesktopFollowupState::verify_cli_session_for_switch(std::string_view thread_id,
                                                         const std::filesystem::path& directory) const {
    const std::string thread(thread_id);
    // While the switch flag stands every other command that would use the companion refuses, so
    // the switch is its only user: it is taken out and its round trips run without the runtime
    // mutex, and a follow-up command arriving meanwhile gets its answer at once.
    std::optional<CodexManagedSession> companion;
    // Copies are taken because the runtime must not be read once the guard below is gone.
    CodexAppServerClient client;
    std::filesystem::path codex_home;
    std::filesystem::path sqlite_home;
    {
        auto runtime = lock();
        if (runtime.poisoned()) return fail(error_text(CodexDesktopFollowupError::RuntimeUnavailable));
        // Both conditions are needed: the flag keeps other commands away from the companion, and
        // the reservation shows that the thread belongs to this switch.
        if (!runtime->account_switch_in_progress || !runtime->reserved_threads.contains(thread)) {
            return fail(std::string(switch_reservation_unavailable_text));
        }
        if (auto drained = drain_runtime(*runtime); !drained) return fail(error_text(drained.error()));
        if (runtime->companion) {
            // Moving out of the optional leaves it engaged with a moved-from session, so it is
            // reset at once; a later test of runtime->companion then correctly sees none.
            companion.emplace(std::move(*runtime->companion));
            runtime->companion.reset();
        }
        client = runtime->client;
        codex_home = runtime->codex_home;
        sqlite_home = runtime->sqlite_home;
    }
    // Remembered now, because the companion is set in either case later on and the model cache
    // must be dropped only for a new session.
    const bool opened_here = !companion;
    if (opened_here) {
        auto session = codex_sessions::open_companion_control_session(client, codex_home, sqlite_home);
        if (!session) return fail(error_text(followup_error_for_app_server_kind(session.error())));
        companion.emplace(std::move(*session));
    }
    auto resumed = companion->resume_companion_thread_for_followup_with_settings(thread, directory.string());

    // The mutex was free during the round trips, so the runtime may have changed and is checked
    // again from the start.
    auto runtime = lock();
    if (runtime.poisoned()) return fail(error_text(CodexDesktopFollowupError::RuntimeUnavailable));
    // A failed resume closes the companion: it is not put back.
    if (!resumed) return fail(error_text(followup_error_for_app_server_kind(resumed.error())));
    // The session goes back only if the slot is still empty and the homes are the ones it was
    // opened for. If rebind_codex_homes ran meanwhile, a session on the old homes is closed here
    // instead of being used for the new ones.
    if (!runtime->companion && runtime->codex_home == codex_home && runtime->sqlite_home == sqlite_home) {
        if (opened_here) runtime->model_capabilities.reset();
        runtime->companion.emplace(std::move(*companion));
    }
    record_resumed_turn(*runtime, thread, *resumed);
    return std::move(*resumed);
}

// A standing reconciliation flag does not refuse a switch, because
// clear_reconciliation_after_verified_switch works only inside one. Refusing here would leave no
// way to clear the flag through these functions.
Result<CodexDesktopAccountSwitchReservation, std::string> CodexDesktopFollowupState::begin_account_switch() const {
    auto runtime = lock();
    if (runtime.poisoned()) return fail(error_text(CodexDesktopFollowupError::RuntimeUnavailable));
    // Running turns and pending approvals do not block a switch: they belong to the desktop app,
    // which the switch restarts; a handoff in flight would lose its thread.
    if (runtime->account_switch_in_progress || !runtime->reserved_threads.empty()) {
        return fail(std::string(handoff_or_switch_running_text));
    }
    runtime->account_switch_in_progress = true;
    // The flag stands as long as the returned reservation lives; dropping the result early would
    // end the switch at once.
    return CodexDesktopAccountSwitchReservation(m_shared);
}

Result<void, CodexAppServerError> CodexDesktopFollowupState::rebind_codex_homes(
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home) const {
    const auto canonical_codex_home = canonical_directory(codex_home);
    const auto canonical_sqlite_home = canonical_directory(sqlite_home);
    // Both homes are resolved before the mutex is taken or anything is changed, so one bad path
    // leaves the old homes and the open companion in place.
    if (!canonical_codex_home || !canonical_sqlite_home) return fail(CodexAppServerError::RejectedInput);
    auto runtime = lock();
    if (runtime.poisoned()) return fail(CodexAppServerError::Protocol);
    // The session was opened for the old homes, and the turns, approvals and realtime threads
    // cleared below were known through them. Reserved threads and unknown deliveries are kept.
    runtime->companion.reset();
    runtime->codex_home = *canonical_codex_home;
    runtime->sqlite_home = *canonical_sqlite_home;
    runtime->active_turns.clear();
    runtime->pending_approvals.clear();
    runtime->realtime_threads.clear();
    return {};
}

Result<void, std::string> CodexDesktopFollowupState::mark_reconciliation_required() const {
    // A poisoned runtime is remembered and not returned at once, so that the marker is still
    // written and a later start finds it on disk even though the flag in memory could not be set.
    std::optional<std::string> poisoned;
    {
        auto runtime = lock();
        if (runtime.poisoned()) {
            poisoned = error_text(CodexDesktopFollowupError::RuntimeUnavailable);
        } else {
            runtime->reconciliation_required = true;
            runtime->companion.reset();
            runtime->realtime_threads.clear();
        }
    }
    // The registry lock is taken only after the runtime mutex is let go: a Terminal launch holds
    // the registry lock for seconds, and nothing may wait for it with the runtime held.
    std::optional<std::string> store_failure;
    if (const auto& store = m_shared->reconciliation_store) {
        // The guard is held until the marker is written. A lock that cannot be had and a failed
        // write give the same error.
        auto held = store->lock().acquire();
        if (!held || !codex_cli_sessions::write_reconciliation_marker(store->root())) {
            store_failure = registry_unavailable_text();
        }
    }
    // When both parts failed, the runtime's error is the one reported.
    if (poisoned) return fail(std::move(*poisoned));
    if (store_failure) return fail(std::move(*store_failure));
    return {};
}

// Lifts the block left by mark_reconciliation_required. The caller must still hold the switch
// reservation, and has to have verified the sessions itself, as nothing here checks that.
Result<void, std::string> CodexDesktopFollowupState::clear_reconciliation_after_verified_switch() const {
    auto runtime = lock();
    if (runtime.poisoned()) return fail(error_text(CodexDesktopFollowupError::RuntimeUnavailable));
    if (!runtime->account_switch_in_progress) return fail(std::string(recovery_transaction_unavailable_text));
    if (const auto& store = m_shared->reconciliation_store) {
        auto held = store->lock().acquire();
        if (!held) return fail(registry_unavailable_text());
        if (!codex_cli_sessions::clear_reconciliation_marker(store->root())) return fail(registry_unavailable_text());
    }
    // Set only after the marker is gone. If removing it fails, the function returns earlier and
    // the flag still agrees with the disk, so the call can be repeated.
    runtime->reconciliation_required = false;
    return {};
}

Result<CodexDesktopFollowupStatusDto, CodexDesktopFollowupError> CodexDesktopFollowupState::drain() const {
    auto runtime = lock();
    if (runtime.poisoned()) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    if (auto drained = drain_runtime(*runtime); !drained) return fail(drained.error());
    return status_for(*runtime);
}

// ---- the locked runtime ----

Result<void, CodexDesktopFollowupError> ensure_companion_session(FollowupRuntime& runtime) {
    // An open session is kept as it is without testing whether it still answers; a dead one is
    // found by a drain or by the next request.
    if (runtime.companion) return {};
    // The cached models came from an earlier session. They are dropped before the attempt, so a
    // failed opening does not leave them behind either.
    runtime.model_capabilities.reset();
    auto session = codex_sessions::open_companion_control_session(runtime.client, runtime.codex_home,
                                                                  runtime.sqlite_home);
    if (!session) return fail(followup_error_for_app_server_kind(session.error()));
    runtime.companion.emplace(std::move(*session));
    return {};
}

// Forgets the session together with what was known through it. Unknown deliveries and reserved
// threads are kept, since they must outlast a lost connection.
void drop_companion(FollowupRuntime& runtime) {
    runtime.companion.reset();
    runtime.model_capabilities.reset();
    runtime.active_turns.clear();
    runtime.pending_approvals.clear();
}

void invalidate_control_session(FollowupRuntime& runtime, CodexAppServerError kind) {
    // For example, Timeout drops the session and its maps, while Rejected changes nothing.
    if (connection_kind(kind)) drop_companion(runtime);
}

// One entry in any of these containers, or either flag, makes the runtime busy. Unknown deliveries
// are not counted. The events are not drained here, so the answer is as fresh as the last drain.
bool system_refresh_runtime_is_idle(const FollowupRuntime& runtime) {
    return !runtime.account_switch_in_progress && !runtime.reconciliation_required && runtime.active_turns.empty() &&
           runtime.pending_approvals.empty() && runtime.reserved_threads.empty() && runtime.realtime_threads.empty();
}

// Brings the maps up to date with the session's events. An error means that work in flight was
// lost or an approval could not be recorded, and callers stop there; without a session there is
// nothing to do.
Result<void, CodexDesktopFollowupError> drain_runtime(FollowupRuntime& runtime) {
    if (!runtime.companion) return {};
    auto drained = runtime.companion->drain_lifecycle_events();
    // What the session reported before a failure has happened on the server, so it is applied
    // first: the threads then marked unknown are those last known to be in flight.
    const bool all_recorded = apply_events(runtime, drained.events);
    if (drained.failure) {
        // A set, because one thread can have a turn and several approvals: a turn on "x" and two
        // approvals on "x" mark it once.
        std::set<std::string> in_flight;
        for (const auto& [thread, turn] : runtime.active_turns) in_flight.insert(thread);
        for (const auto& [id, binding] : runtime.pending_approvals) in_flight.insert(binding.thread_id);
        bool remembered_all = true;
        for (const auto& thread : in_flight) {
            // Fails only when the list is full and the thread is new to it. The threads marked
            // before that stay marked.
            if (!remember_unknown_delivery(runtime, thread)) {
                remembered_all = false;
                break;
            }
        }
        // Must follow the collection above, since it empties the two maps the threads are gathered
        // from.
        drop_companion(runtime);
        // Losing an idle session is no error, and the caller may simply open another. With a
        // thread in flight it is one even if each was remembered, because the outcome of its work
        // is not known.
        if (!remembered_all || !in_flight.empty() || !all_recorded) {
            return fail(CodexDesktopFollowupError::RuntimeUnavailable);
        }
        return {};
    }
    // The session itself is sound here and stays open with its other events applied; only the
    // approval that did not fit is reported.
    if (!all_recorded) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    return {};
}

Result<void, CodexDesktopFollowupError> remember_unknown_delivery(FollowupRuntime& runtime,
                                                                  std::string_view thread_id) {
    const std::string thread(thread_id);
    // Tested before the limit, so marking a thread that is already listed succeeds even when the
    // list is full.
    if (runtime.unknown_deliveries.contains(thread)) return {};
    if (runtime.unknown_deliveries.size() >= max_unknown_deliveries) {
        return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    }
    runtime.unknown_deliveries.insert(thread);
    return {};
}

CodexDesktopFollowupStatusDto status_for(const FollowupRuntime& runtime) {
    CodexDesktopFollowupStatusDto status;
    for (const auto& [id, binding] : runtime.pending_approvals) {
        // The last value is the external flag: approvals held in this map came through the
        // companion, so it is false for each.
        status.pending_approvals.push_back(CodexDesktopFollowupApprovalDto{binding.request_id, binding.thread_id,
                                                                           binding.turn_id, binding.item_id,
                                                                           binding.kind, binding.reason, false});
    }
    // The map is ordered by request id, but the page gets approvals grouped by thread, turn and
    // item. The stable sort keeps the map's order where all three are equal, so repeated calls
    // give the same list.
    std::stable_sort(status.pending_approvals.begin(), status.pending_approvals.end(),
                     [](const auto& left, const auto& right) {
                         return std::tie(left.thread_id, left.turn_id, left.item_id) <
                                std::tie(right.thread_id, right.turn_id, right.item_id);
                     });
    // The maps and sets are ordered by the bytes of their keys already.
    for (const auto& [thread, turn] : runtime.active_turns) status.active_thread_ids.push_back(thread);
    status.unknown_delivery_thread_ids.assign(runtime.unknown_deliveries.begin(), runtime.unknown_deliveries.end());
    return status;
}

Result<std::vector<CodexModelCapability>, CodexDesktopFollowupError> cached_model_capabilities(
    FollowupRuntime& runtime) {
    // The cache answers without asking for a session; the companion is needed only on the first
    // call after a reset.
    if (runtime.model_capabilities) return *runtime.model_capabilities;
    if (!runtime.companion) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    auto models = runtime.companion->list_model_capabilities(true);
    if (!models) {
        // Nothing is cached on failure, so the next call asks again. For a connection failure the
        // session is dropped too, and the caller has to open one first.
        invalidate_control_session(runtime, models.error());
        return fail(followup_error_for_app_server_kind(models.error()));
    }
    // Copied into the cache first, because the return below moves the list out.
    runtime.model_capabilities = *models;
    return std::move(*models);
}

bool has_pending_approval_for_thread(const PendingApprovalBindings& approvals, std::string_view thread_id) {
    // The map is keyed by request id, so finding a thread means walking the entries; their number
    // is capped by max_pending_approvals.
    return std::any_of(approvals.begin(), approvals.end(),
                       [&](const auto& entry) { return entry.second.thread_id == thread_id; });
}

// Gives the directory recorded for the thread, in canonical form. An unknown thread and a
// directory since removed or replaced by a file both count as a changed target, so nothing is
// started in a guessed place.
Result<std::filesystem::path, CodexDesktopFollowupError> exact_observed_thread_cwd(
    const codex_desktop_activity::CodexDesktopActivityState& activity, std::string_view thread_id) {
    auto recorded = activity.known_observed_thread_cwd(thread_id);
    if (!recorded) return fail(CodexDesktopFollowupError::TargetChanged);
    auto directory = canonical_directory(*recorded);
    if (!directory) return fail(CodexDesktopFollowupError::TargetChanged);
    return std::move(*directory);
}

}  // namespace wrenfold::codex_desktop_followup
