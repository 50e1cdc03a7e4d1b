#pragma once

// The follow-up state: the one piece of shared state behind every action the widget takes on a
// task of the Codex desktop app. It owns the companion session (an app-server child on the
// active account's Codex home) and what the system remembers of the companion's work: the turns
// running on desktop threads, the approvals waiting, the deliveries whose outcome is unknown, the
// threads reserved for a handoff and those in realtime voice. It also keeps follow-ups, handoffs
// and account switches apart, and carries the reconciliation flag that a switch raises before it
// touches Codex and lowers once it is verified.
//
// Locks, always in this order: the provider runtime's coordinator (held by a switch), this
// state's runtime mutex, the CLI session registry's lock. The runtime mutex is held for a whole
// operation, app-server round trips and the desktop IPC exchange included, so that no two
// follow-up actions interleave. The one exception is a switch's check of its threads, which runs
// its round trips on a companion it takes out of the runtime: every other user of the companion
// refuses while the switch runs, and a follow-up command must not wait for those round trips to
// be told so. A holder that leaves by an exception poisons the mutex for good.

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_desktop_followup/errors.h"
#include "codex_desktop_followup/payloads.h"
#include "codex_protocol/codex_protocol.h"
#include "codex_sessions/codex_sessions.h"
#include "common/poison_lock.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::codex_desktop_activity {
class CodexDesktopActivityState;
}

namespace wrenfold::codex_desktop_followup {

using codex_app_server::CodexAppServerClient;
using codex_protocol::CodexApprovalKind;
using codex_protocol::CodexAppServerError;
using codex_protocol::CodexModelCapability;
using codex_protocol::CodexRequestId;
using codex_sessions::CodexManagedSession;

// The bound of each app-server request of the companion.
inline constexpr std::chrono::milliseconds companion_request_timeout{5'000};
// Approvals the companion may wait for at once, and threads remembered with an unknown delivery.
inline constexpr std::size_t max_pending_approvals = 64;
inline constexpr std::size_t max_unknown_deliveries = 64;

// Texts of the reservation and reconciliation operations.
inline constexpr std::string_view switch_in_progress_text = "a Codex account switch is in progress";
inline constexpr std::string_view owned_turn_running_text = "the Wrenfold-owned turn must finish before task handoff";
inline constexpr std::string_view handoff_in_progress_text = "the Codex task handoff is already in progress";
inline constexpr std::string_view switch_or_reconciliation_text =
    "a Codex account switch or reconciliation is in progress";
inline constexpr std::string_view switch_reservation_unavailable_text =
    "the Codex account switch reservation is unavailable";
inline constexpr std::string_view handoff_or_switch_running_text =
    "a Codex task handoff or account switch is already in progress";
inline constexpr std::string_view recovery_transaction_unavailable_text =
    "the verified Codex recovery transaction is unavailable";

// An approval the companion waits for, keyed by its request id.
struct PendingApprovalBinding {
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    CodexRequestId request_id{std::int64_t{0}};
    std::optional<std::string> reason;
    CodexApprovalKind kind = CodexApprovalKind::Command;
    bool operator==(const PendingApprovalBinding&) const = default;
};

using PendingApprovalBindings = std::map<CodexRequestId, PendingApprovalBinding>;

// Everything the runtime mutex guards.
struct FollowupRuntime {
    CodexAppServerClient client;
    std::filesystem::path codex_home;  // the active account's; the companion runs on it
    std::filesystem::path sqlite_home;  // holds the state database and "ipc/ipc.sock"
    std::optional<CodexManagedSession> companion;  // absent until needed and after a failure
    std::optional<std::vector<CodexModelCapability>> model_capabilities;
    std::map<std::string, std::string> active_turns;  // thread id to turn id
    PendingApprovalBindings pending_approvals;  // at most 64
    std::set<std::string> unknown_deliveries;  // at most 64; never emptied while the process runs
    std::set<std::string> reserved_threads;
    std::set<std::string> realtime_threads;
    bool account_switch_in_progress = false;
    bool reconciliation_required = false;
};

using RuntimeGuard = common::PoisonGuard<FollowupRuntime>;

// Where the reconciliation checkpoint lives: the CLI session registry's folder, and its lock,
// shared with the registry.
class CodexCliReconciliationStore {
public:
    explicit CodexCliReconciliationStore(codex_cli_sessions::CodexCliSessionRegistry registry)
        : m_registry(std::move(registry)) {}
    [[nodiscard]] const std::filesystem::path& root() const noexcept { return m_registry.root(); }
    [[nodiscard]] codex_cli_sessions::RegistryLock& lock() const noexcept { return m_registry.lock(); }

private:
    codex_cli_sessions::CodexCliSessionRegistry m_registry;
};

// One pending approval as the page sees it.
struct CodexDesktopFollowupApprovalDto {
    CodexRequestId request_id{std::int64_t{0}};
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    CodexApprovalKind kind = CodexApprovalKind::Command;
    std::optional<std::string> reason;
    bool external = false;
    bool operator==(const CodexDesktopFollowupApprovalDto&) const = default;
};

// What the page polls: approvals by thread, turn and item id, the other two lists sorted.
struct CodexDesktopFollowupStatusDto {
    std::vector<CodexDesktopFollowupApprovalDto> pending_approvals;
    std::vector<std::string> active_thread_ids;
    std::vector<std::string> unknown_delivery_thread_ids;
    bool operator==(const CodexDesktopFollowupStatusDto&) const = default;
};

// {"requestId" (as the app-server sent it), "threadId", "turnId", "itemId", "kind", "reason",
// "external"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopFollowupApprovalDto& approval);
// {"pendingApprovals", "activeThreadIds", "unknownDeliveryThreadIds"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopFollowupStatusDto& status);

namespace detail {
struct SharedFollowupState {
    common::PoisonableMutex mutex;
    FollowupRuntime runtime;
    std::optional<CodexCliReconciliationStore> reconciliation_store;
};
}  // namespace detail

// A thread held for a handoff (opening it in the desktop app, or in a command-line session).
// Dropping it releases the thread unless the runtime mutex is poisoned by then.
class CodexDesktopHandoffReservation {
public:
    CodexDesktopHandoffReservation(CodexDesktopHandoffReservation&&) noexcept = default;
    CodexDesktopHandoffReservation& operator=(CodexDesktopHandoffReservation&&) = delete;
    CodexDesktopHandoffReservation(const CodexDesktopHandoffReservation&) = delete;
    CodexDesktopHandoffReservation& operator=(const CodexDesktopHandoffReservation&) = delete;
    ~CodexDesktopHandoffReservation();

    [[nodiscard]] const std::string& thread_id() const noexcept { return m_thread_id; }

private:
    friend class CodexDesktopFollowupState;
    CodexDesktopHandoffReservation(std::string thread_id, std::shared_ptr<detail::SharedFollowupState> shared)
        : m_thread_id(std::move(thread_id)), m_shared(std::move(shared)) {}

    std::string m_thread_id;
    std::shared_ptr<detail::SharedFollowupState> m_shared;  // shared with the state and other reservations
};

// A command-line reservation, with whether the thread runs with neither approvals nor a sandbox.
struct CodexCliSessionReservation {
    CodexDesktopHandoffReservation reservation;
    bool yolo = false;
};

// Held by an account switch from its start to its end, on every path; dropping it lowers the
// switch flag unless the runtime mutex is poisoned by then.
class CodexDesktopAccountSwitchReservation {
public:
    CodexDesktopAccountSwitchReservation(CodexDesktopAccountSwitchReservation&&) noexcept = default;
    CodexDesktopAccountSwitchReservation& operator=(CodexDesktopAccountSwitchReservation&&) = delete;
    CodexDesktopAccountSwitchReservation(const CodexDesktopAccountSwitchReservation&) = delete;
    CodexDesktopAccountSwitchReservation& operator=(const CodexDesktopAccountSwitchReservation&) = delete;
    ~CodexDesktopAccountSwitchReservation();

private:
    friend class CodexDesktopFollowupState;
    explicit CodexDesktopAccountSwitchReservation(std::shared_ptr<detail::SharedFollowupState> shared)
        : m_shared(std::move(shared)) {}

    std::shared_ptr<detail::SharedFollowupState> m_shared;
};

// The state under management. Every operation runs on its caller's thread and blocks it for as
// long as the companion's round trips take.
class CodexDesktopFollowupState {
public:
    // Start-up: the active account's Codex home, the system home and the CLI session registry.
    // A checkpoint that is there, half written or unreadable, or a registry lock already
    // poisoned, starts the state with the reconciliation flag raised. Opens nothing.
    [[nodiscard]] static CodexDesktopFollowupState from_codex_homes_with_reconciliation_store(
        const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home,
        codex_cli_sessions::CodexCliSessionRegistry store);
    // The same with a client of the caller's, for tests.
    [[nodiscard]] static CodexDesktopFollowupState from_codex_homes_with_reconciliation_store(
        CodexAppServerClient client, const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home,
        codex_cli_sessions::CodexCliSessionRegistry store);
    // The homes as given (not made canonical), the discovered executable with a 5 s timeout.
    [[nodiscard]] static CodexDesktopFollowupState from_codex_homes_with_optional_reconciliation_store(
        const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home, bool reconciliation_required,
        std::optional<CodexCliReconciliationStore> store);
    [[nodiscard]] static CodexDesktopFollowupState from_codex_homes_with_optional_reconciliation_store(
        CodexAppServerClient client, const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home,
        bool reconciliation_required, std::optional<CodexCliReconciliationStore> store);

    CodexDesktopFollowupState(CodexDesktopFollowupState&&) noexcept = default;
    CodexDesktopFollowupState& operator=(CodexDesktopFollowupState&&) = delete;

    // The runtime under its mutex; the holder asks `poisoned()` before it looks at anything.
    [[nodiscard]] RuntimeGuard lock() const;
    [[nodiscard]] const std::optional<CodexCliReconciliationStore>& reconciliation_store() const noexcept {
        return m_shared->reconciliation_store;
    }

    // Opens the companion and fills the model cache, so that the composer's first request finds
    // both ready. Run once after start-up on the blocking pool; its answer is dropped.
    [[nodiscard]] Result<void, std::string> warm_composer_runtime() const;

    // Before a thread is opened in the desktop app.
    [[nodiscard]] Result<CodexDesktopHandoffReservation, std::string> reserve_handoff(std::string_view thread_id) const;
    // Before a thread is resumed in a command-line session; by an account switch for each owned
    // session it moves. The thread is resumed on the companion to learn its run settings.
    [[nodiscard]] Result<CodexCliSessionReservation, std::string> reserve_cli_session(
        std::string_view thread_id, const std::filesystem::path& directory, bool as_task_handoff,
        bool for_account_switch) const;
    [[nodiscard]] Result<CodexDesktopAccountSwitchReservation, std::string> begin_account_switch() const;
    // One check of an owned CLI session's thread by an account switch, after the runtime was
    // rebound to the new account's homes: only while the switch runs and the thread is reserved
    // for it, the thread is resumed on the companion (opened for the current homes if needed)
    // with its run settings, and its running turn, if any, is recorded. A failed resume closes
    // the companion. The runtime mutex is not held during the round trips.
    [[nodiscard]] Result<codex_protocol::CodexCompanionResumedThread, std::string> verify_cli_session_for_switch(
        std::string_view thread_id, const std::filesystem::path& directory) const;
    // Points the runtime at the new account's homes (made canonical first, both directories).
    [[nodiscard]] Result<void, CodexAppServerError> rebind_codex_homes(const std::filesystem::path& codex_home,
                                                                       const std::filesystem::path& sqlite_home) const;
    // Raises the flag, then writes the checkpoint under the registry lock after the runtime
    // mutex is released.
    [[nodiscard]] Result<void, std::string> mark_reconciliation_required() const;
    // Removes the checkpoint and lowers the flag; only inside a switch.
    [[nodiscard]] Result<void, std::string> clear_reconciliation_after_verified_switch() const;

    // Applies what the companion reported and gives the page's status.
    [[nodiscard]] Result<CodexDesktopFollowupStatusDto, CodexDesktopFollowupError> drain() const;

    // Delivers a follow-up prompt to the thread, whose working directory the caller has looked up
    // again: by steering its running turn, through the desktop app's router when the desktop app
    // runs on the companion's home, or as a companion turn. The inputs are checked and folded
    // into the prompt before the runtime mutex is taken.
    [[nodiscard]] Result<CodexDesktopFollowupSendResultDto, CodexDesktopFollowupError> send_with_inputs_and_config(
        std::string_view thread_id, const std::filesystem::path& working_directory, std::string_view text,
        const std::vector<CodexDesktopComposerInputDto>& inputs,
        const std::optional<CodexDesktopRunConfigRequest>& run_config) const;

private:
    explicit CodexDesktopFollowupState(std::shared_ptr<detail::SharedFollowupState> shared)
        : m_shared(std::move(shared)) {}

    std::shared_ptr<detail::SharedFollowupState> m_shared;  // shared with the reservations
};

// The companion session the usage refresh of the system account reuses: a follow-up state of its
// own over the system Codex home, with its own mutex and no reconciliation store.
class CodexSystemUsageState {
public:
    [[nodiscard]] static CodexSystemUsageState from_codex_home(const std::filesystem::path& home);
    [[nodiscard]] static CodexSystemUsageState from_codex_home(CodexAppServerClient client,
                                                               const std::filesystem::path& home);

    [[nodiscard]] const CodexDesktopFollowupState& followups() const noexcept { return m_state; }
    [[nodiscard]] RuntimeGuard lock() const { return m_state.lock(); }

private:
    explicit CodexSystemUsageState(CodexDesktopFollowupState state) : m_state(std::move(state)) {}
    CodexDesktopFollowupState m_state;
};

// ---- operations on a locked runtime ----

// Opens the companion when there is none (emptying the model cache first).
[[nodiscard]] Result<void, CodexDesktopFollowupError> ensure_companion_session(FollowupRuntime& runtime);
// A connection failure (launch, time-out, protocol, no account, another profile) drops the
// companion with the model cache, the running turns and the pending approvals; any other kind
// changes nothing.
void invalidate_control_session(FollowupRuntime& runtime, CodexAppServerError kind);
// Drops the companion with the model cache, the running turns and the pending approvals.
void drop_companion(FollowupRuntime& runtime);
// No flag raised and nothing in flight, reserved or in realtime voice; unknown deliveries do
// not count.
[[nodiscard]] bool system_refresh_runtime_is_idle(const FollowupRuntime& runtime);
// Applies the companion's queued events; a failed companion drain makes every thread in flight
// an unknown delivery and drops the companion.
[[nodiscard]] Result<void, CodexDesktopFollowupError> drain_runtime(FollowupRuntime& runtime);
[[nodiscard]] Result<void, CodexDesktopFollowupError> remember_unknown_delivery(FollowupRuntime& runtime,
                                                                                std::string_view thread_id);
[[nodiscard]] CodexDesktopFollowupStatusDto status_for(const FollowupRuntime& runtime);
// The companion's model list, cached; hidden models included.
[[nodiscard]] Result<std::vector<CodexModelCapability>, CodexDesktopFollowupError> cached_model_capabilities(
    FollowupRuntime& runtime);
// Whether any pending approval belongs to `thread_id`, byte for byte.
[[nodiscard]] bool has_pending_approval_for_thread(const PendingApprovalBindings& approvals,
                                                   std::string_view thread_id);

// The canonical working directory of a known root task or of a live thread below one, which
// must be a directory; `TargetChanged` otherwise.
[[nodiscard]] Result<std::filesystem::path, CodexDesktopFollowupError> exact_observed_thread_cwd(
    const codex_desktop_activity::CodexDesktopActivityState& activity, std::string_view thread_id);

}  // namespace wrenfold::codex_desktop_followup
