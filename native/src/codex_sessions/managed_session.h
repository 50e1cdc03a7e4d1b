#pragma once

// One live conversation with an app-server child on behalf of one managed Codex profile, and the
// start-up probe of every profile.

#include "codex_sessions/account.h"
#include "codex_sessions/realtime.h"
#include "codex_app_server/codex_app_server.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wrenfold::codex_sessions {

using codex_app_server::AppServerConnection;
using codex_app_server::CodexAppServerClient;
using codex_protocol::CodexApprovalDecision;
using codex_protocol::CodexApprovalSummary;
using codex_protocol::CodexAppServerError;
using codex_protocol::CodexCompanionResumedThread;
using codex_protocol::CodexCompanionThreadBinding;
using codex_protocol::CodexForkHandle;
using codex_protocol::CodexFuzzyFileResult;
using codex_protocol::CodexModelCapability;
using codex_protocol::CodexProfileSpec;
using codex_protocol::CodexRequestId;
using codex_protocol::CodexReviewHandle;
using codex_protocol::CodexServiceTier;
using codex_protocol::CodexSkillMetadata;
using codex_protocol::CodexThreadHandle;
using codex_protocol::CodexTurnHandle;
using codex_protocol::PendingApprovals;
using codex_protocol::ResolvedApprovalRing;

// Summary of a whole session.
enum class CodexManagedState : std::uint8_t { Idle, Running, RequiresInput, Complete, Error };

// "idle", "running", "requires_input", "complete", "error".
[[nodiscard]] std::string_view managed_state_text(CodexManagedState state);

// The options of a turn start.
struct CodexTurnOptions {
    std::optional<std::string> effort;
    std::optional<CodexServiceTier> service_tier;
};

// One drained message as the provider runtime sees it, with the session's state after it.
struct CodexManagedLifecycleEvent {
    std::string method;
    std::optional<std::string> thread_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> item_id;
    std::optional<std::string> status;
    // The server request's id, or for "serverRequest/resolved" the id that was resolved.
    std::optional<CodexRequestId> request_id;
    // Only on approval requests.
    std::optional<CodexApprovalSummary> approval;
    CodexManagedState state = CodexManagedState::Idle;
    // The event began the thread's running turn: a "turn/started" of a turn that had not ended.
    bool starts_turn = false;
};

// What a drain made: the events of the messages it took, in order, and the failure that ended it
// early, if one did. The events made before a failure are handed back with it: the session
// changes they describe have been applied and stay applied.
struct CodexLifecycleDrain {
    std::vector<CodexManagedLifecycleEvent> events;
    std::optional<CodexAppServerError> failure;
};

struct OpenedManagedSession;

// Owns the connection (and so the child), the profile it serves and the ledger of what it did on
// the server: the threads it owns, the turn running on each, the approvals the server waits for
// and the last 256 resolved approval ids. It has no lock: its owner gives it to one caller at a
// time. Every operation checks its arguments and the ledger before anything is written, makes one
// round trip, checks the answer and only then changes the ledger.
class CodexManagedSession {
public:
    CodexManagedSession(CodexManagedSession&&) noexcept = default;
    CodexManagedSession& operator=(CodexManagedSession&&) = delete;

    // Reads the profile again on the session's next two ids. A counter that is negative or could
    // not take two more ids is `Protocol` with nothing written; a failure leaves the session and
    // its connection open.
    [[nodiscard]] Result<CodexLiveProfile, CodexAppServerError> refresh(UnixMillis fetched_at);

    // Replaces the profile with a newly verified one of the same account: codex_managed, with an
    // expected principal fingerprint, the same account id, Codex home (by path components) and
    // credential generation. Otherwise `ProfileMismatch` and the profile stays.
    [[nodiscard]] Result<void, CodexAppServerError> bind_verified_profile(CodexProfileSpec spec);

    // One round trip on the session's next id (used up whatever happens): the answer's "result".
    [[nodiscard]] Result<nlohmann::json, CodexAppServerError> request(std::string_view method, nlohmann::json params);

    // A thread this session may act on: it passes the identifier check and is owned; otherwise
    // `RejectedInput`.
    [[nodiscard]] Result<std::string, CodexAppServerError> owned_thread_id(std::string_view thread_id) const;

    // ---- threads and turns ----
    [[nodiscard]] Result<CodexThreadHandle, CodexAppServerError> start_thread(
        std::string_view working_directory, std::optional<std::string_view> model = std::nullopt,
        std::optional<std::string_view> service_tier = std::nullopt);
    [[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> start_turn(std::string_view thread_id,
                                                                          std::string_view text,
                                                                          std::optional<std::string> effort);
    [[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> start_turn_with_options(std::string_view thread_id,
                                                                                       std::string_view text,
                                                                                       const CodexTurnOptions& options);
    // The inputs are user-input items the caller built. The thread need not be idle: a running
    // turn is replaced in the ledger by the new one.
    [[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> start_turn_with_inputs(
        std::string_view thread_id, std::vector<nlohmann::json> inputs, const CodexTurnOptions& options);
    [[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> start_skill_turn_with_options(
        std::string_view thread_id, std::string_view prompt, std::string_view skill_name, std::string_view skill_path,
        const CodexTurnOptions& options);
    [[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> steer_turn(std::string_view thread_id,
                                                                          std::string_view expected_turn_id,
                                                                          std::string_view text);
    // Success means the server took the interrupt; the turn stays recorded until the drain reads
    // its end.
    [[nodiscard]] Result<void, CodexAppServerError> interrupt_turn(std::string_view thread_id,
                                                                   std::string_view turn_id);
    [[nodiscard]] Result<CodexForkHandle, CodexAppServerError> fork_thread(
        std::string_view thread_id, std::optional<std::string_view> last_turn_id = std::nullopt);
    [[nodiscard]] Result<void, CodexAppServerError> archive_thread(std::string_view thread_id);
    [[nodiscard]] Result<CodexReviewHandle, CodexAppServerError> start_uncommitted_changes_review(
        std::string_view thread_id);
    // Asks the server for one thread of its list, so that it reloads the catalog it shares with
    // the desktop app; the answer is not looked at.
    [[nodiscard]] Result<void, CodexAppServerError> synchronize_shared_thread_catalog();
    // Whether a thread may leave this session for another account's: a managed session, an owned
    // thread, no running turn and no pending approval. Nothing is sent.
    [[nodiscard]] Result<void, CodexAppServerError> validate_idle_managed_thread_transfer_source(
        std::string_view thread_id) const;

    [[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> start_skill_turn(std::string_view thread_id,
                                                                                std::string_view prompt,
                                                                                std::string_view skill_name,
                                                                                std::string_view skill_path,
                                                                                std::optional<std::string> effort);

    // ---- what the server offers ----

    // Every model of the server's catalogue, in its order, read page by page (at most 32 pages
    // and 1,024 models); the whole list or a failure, never part of it.
    [[nodiscard]] Result<std::vector<CodexModelCapability>, CodexAppServerError> list_model_capabilities(
        bool include_hidden);
    [[nodiscard]] Result<std::vector<CodexSkillMetadata>, CodexAppServerError> list_skills(
        std::string_view working_directory, bool force_reload);
    [[nodiscard]] Result<std::vector<CodexFuzzyFileResult>, CodexAppServerError> fuzzy_file_search(
        std::string_view root, std::string_view query);

    // ---- realtime voice ----

    // Starts realtime voice on an owned thread with the caller's offer and waits, up to the
    // request timeout after the start was answered, for the server's answer for that thread.
    // The server's realtime error for the thread ends the wait at once with `Rejected`.
    [[nodiscard]] Result<std::string, CodexAppServerError> start_realtime_voice(std::string_view thread_id,
                                                                                std::string_view offer);
    [[nodiscard]] Result<void, CodexAppServerError> stop_realtime_voice(std::string_view thread_id);

    // ---- moving an idle thread between two accounts' sessions that share a SQLite home ----

    // On the target: resumes the thread (owned here or not) and takes it over once the answer
    // shows the same thread, idle, in the requested directory with every turn ended. Only a managed
    // session whose profile names both homes may.
    [[nodiscard]] Result<std::string, CodexAppServerError> resume_idle_thread_for_transfer(
        std::string_view thread_id, std::string_view working_directory);
    // Forgets a thread that passes the transfer-source checks. Nothing is sent.
    [[nodiscard]] Result<void, CodexAppServerError> release_idle_thread_after_transfer(std::string_view thread_id);
    // On the target, after the first turn on a moved thread failed to start: resumes the thread and
    // interrupts the one turn the server still runs on it, if any. The thread stays owned here.
    [[nodiscard]] Result<void, CodexAppServerError> recover_failed_thread_transfer_start(
        std::string_view thread_id, std::string_view working_directory);

    // ---- threads of the Codex desktop app, on a companion session ----

    // Resumes a desktop thread (its id and working directory checked first) and, once the answer
    // shows that very thread in that directory in a consistent state, binds it into the session.
    [[nodiscard]] Result<CodexCompanionThreadBinding, CodexAppServerError> resume_companion_thread_for_followup(
        std::string_view thread_id, std::string_view working_directory);
    // The same, also reading the thread's run settings from the answer; the thread is bound only
    // when both the settings and the acceptance pass.
    [[nodiscard]] Result<CodexCompanionResumedThread, CodexAppServerError>
    resume_companion_thread_for_followup_with_settings(std::string_view thread_id, std::string_view working_directory);
    // Takes an accepted thread into the ledger; the state follows that thread alone.
    CodexCompanionThreadBinding bind_companion_followup_thread(std::string thread_id,
                                                               std::optional<std::string> active_turn_id);
    // Starts a follow-up turn with params built by `companion_turn_params_with_inputs_and_options`
    // on an owned desktop thread that runs no turn.
    [[nodiscard]] Result<CodexTurnHandle, CodexAppServerError> start_companion_turn_with_params(
        std::string_view thread_id, nlohmann::json params);

    // ---- what the server reports, and approvals ----

    // Takes every message delivered so far and turns each into an event, keeping the ledger
    // current. Responses nobody waited for are queued again. A failure ends the drain: the
    // failing message is gone, the messages after it stay queued.
    [[nodiscard]] CodexLifecycleDrain drain_lifecycle_events();

    // Answers a pending approval with one line and waits for nothing (a reply to a server request
    // gets no answer). A refused answer changes nothing and writes nothing; once the checks pass
    // the approval is resolved, even when the write then fails.
    [[nodiscard]] Result<void, CodexAppServerError> respond_to_approval(CodexRequestId request_id,
                                                                        std::string_view thread_id,
                                                                        std::string_view turn_id,
                                                                        std::string_view item_id,
                                                                        CodexApprovalDecision decision);

    // The automatic answer a companion session gives to a request for user input or an MCP
    // elicitation it cannot put in front of the user: an empty answer or a decline.
    [[nodiscard]] Result<CodexManagedLifecycleEvent, CodexAppServerError> auto_resolve_unsupported_companion_input(
        std::string_view method, CodexRequestId request_id, std::optional<std::string> thread_id,
        std::optional<std::string> turn_id, std::optional<std::string> item_id);

    void remember_resolved_approval(CodexRequestId request_id);

    // Whether `turn_id` ended on `thread_id` lately. Codex can report a turn's start or its items
    // after its end, and a turn that ended never runs again.
    [[nodiscard]] bool turn_finished(std::string_view thread_id, std::string_view turn_id) const;

    [[nodiscard]] const CodexProfileSpec& profile() const noexcept { return m_profile; }
    [[nodiscard]] std::int64_t next_request_id() const noexcept { return m_next_request_id; }
    [[nodiscard]] CodexManagedState state() const noexcept { return m_state; }
    [[nodiscard]] const std::set<std::string>& owned_threads() const noexcept { return m_owned_threads; }
    [[nodiscard]] const std::map<std::string, std::string>& active_turns() const noexcept { return m_active_turns; }
    [[nodiscard]] const PendingApprovals& pending_approvals() const noexcept { return m_pending_approvals; }
    [[nodiscard]] const ResolvedApprovalRing& resolved_approvals() const noexcept { return m_resolved_approvals; }
    [[nodiscard]] AppServerConnection& connection() noexcept { return m_connection; }

private:
    friend Result<OpenedManagedSession, CodexAppServerError> open_managed_session(const CodexAppServerClient& client,
                                                                                  CodexProfileSpec spec,
                                                                                  std::uint64_t fetched_at);
    friend Result<CodexManagedSession, CodexAppServerError> open_companion_control_session(
        const CodexAppServerClient& client, const std::filesystem::path& codex_home,
        const std::filesystem::path& sqlite_home);
    friend class LifecycleDrainer;

    CodexManagedSession(AppServerConnection connection, CodexProfileSpec profile, std::int64_t next_request_id);

    bool has_pending_approval_for(std::string_view thread_id) const;
    // The checks and the "thread/resume" round trip that both follow-up resumes begin with.
    [[nodiscard]] Result<nlohmann::json, CodexAppServerError> resume_desktop_thread(std::string_view thread_id,
                                                                                    std::string_view working_directory);
    // requires_input while an approval is pending, else running while a turn is, else idle.
    void recompute_state();
    // Keeps the last `max_finished_turns` turns that ended.
    void remember_finished_turn(const std::string& thread_id, const std::string& turn_id);

    AppServerConnection m_connection;
    CodexProfileSpec m_profile;
    ResolvedApprovalRing m_resolved_approvals;
    std::set<std::string> m_owned_threads;
    std::map<std::string, std::string> m_active_turns;
    PendingApprovals m_pending_approvals;
    // The turns that ended lately, oldest first, as (thread, turn).
    std::deque<std::pair<std::string, std::string>> m_finished_turns;
    // The files of the file changes under way, by item id, oldest first: an approval of a file
    // change names only its item.
    std::deque<std::pair<std::string, std::vector<std::string>>> m_file_changes;
    std::int64_t m_next_request_id;
    CodexManagedState m_state = CodexManagedState::Idle;
    // The state the last turn to end left, for when nothing runs or waits any more.
    CodexManagedState m_settled_state = CodexManagedState::Idle;
};

// `CodexManagedSession { profile: …, connection: [REDACTED LIVE PROCESS], next_request_id: 4,
// state: Idle, owned_thread_count: 0, pending_approval_count: 0 }`: never the child or the ids.
[[nodiscard]] std::string debug_text(const CodexManagedSession& session);
std::ostream& operator<<(std::ostream& out, const CodexManagedSession& session);

struct OpenedManagedSession {
    CodexManagedSession session;
    CodexLiveProfile profile;
};

// Connects, reads the profile with the ids 2 and 3 and drops the connection, which ends the
// child, whatever the reading gave. `fetched_at` is Unix milliseconds.
[[nodiscard]] Result<CodexLiveProfile, CodexAppServerError> probe(const CodexAppServerClient& client,
                                                                  CodexProfileSpec spec, std::uint64_t fetched_at);

// A managed profile's session: `Rejected` before anything starts for a profile that is not
// codex_managed or has no Codex home; otherwise connects and reads the profile with the ids 2
// and 3. A failure ends the child.
[[nodiscard]] Result<OpenedManagedSession, CodexAppServerError> open_managed_session(const CodexAppServerClient& client,
                                                                                     CodexProfileSpec spec,
                                                                                     std::uint64_t fetched_at);

// A session on the account the Codex desktop app uses: the current companion profile with
// these homes and the file credential store. No account is read, so its ids go on at 2.
// `RejectedInput` for a Codex home that cannot be made canonical, `ProfileMismatch` when the
// server reports another home.
[[nodiscard]] Result<CodexManagedSession, CodexAppServerError> open_companion_control_session(
    const CodexAppServerClient& client, const std::filesystem::path& codex_home,
    const std::filesystem::path& sqlite_home);

// What probing one profile at start-up found.
struct ProbedProfile {
    CodexLiveProfile profile;
};
using DiscoveredCodexProfile = std::variant<OpenedManagedSession, ProbedProfile>;

// The probe of one profile: the discovered executable with a 5 s timeout, then `probe` for a
// companion profile or `open_managed_session` for a managed one.
[[nodiscard]] Result<DiscoveredCodexProfile, CodexAppServerError> probe_profile(CodexProfileSpec spec,
                                                                                UnixMillis fetched_at);
// The same with a client of the caller's.
[[nodiscard]] Result<DiscoveredCodexProfile, CodexAppServerError> probe_profile(const CodexAppServerClient& client,
                                                                                CodexProfileSpec spec,
                                                                                UnixMillis fetched_at);

// Probes every profile at once, one thread each, all started before any is waited for, so
// start-up waits for the slowest profile rather than the sum. The outcomes come in the order of
// `specs`. A thread that cannot be started, or whose probe ends by an exception, gives its
// profile `Launch`.
[[nodiscard]] std::vector<Result<DiscoveredCodexProfile, CodexAppServerError>> probe_profiles(
    std::vector<CodexProfileSpec> specs, UnixMillis fetched_at);

}  // namespace wrenfold::codex_sessions
