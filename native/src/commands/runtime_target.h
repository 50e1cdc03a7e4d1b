#pragma once

// Moving what runs outside the provider runtime to an account's Codex homes: the Codex desktop
// app, relaunched under them, and the Codex command-line sessions this system launched and keeps
// receipts of. A recovery checkpoint is recorded before anything is touched and cleared only
// after a verified move; a failure says how far it got, so that the caller can undo it.
//
// The application reaches its two neighbours only through `RuntimeDesktopSide` (the follow-up
// state and the desktop relaunch) and `RuntimeCliSide` (the CLI session registry), so that every
// outcome of theirs can be scripted. Lock order, inside the caller's switch coordinator: the
// follow-up state's mutex, then the CLI registry's lock. The application never calls the desktop
// side while it holds the CLI lock; the desktop side's marker operations take that lock inside
// their own mutex.

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "codex_desktop_relaunch/codex_desktop_relaunch.h"
#include "codex_protocol/run_settings.h"
#include "commands/errors.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::commands {

// The Codex home and the SQLite home an account's Codex runs under.
struct CodexRuntimeTarget {
    std::filesystem::path codex_home;
    std::filesystem::path sqlite_home;

    bool operator==(const CodexRuntimeTarget&) const = default;
};

// How far a failed application got: `error` is what the page is told once recovery succeeds.
struct RuntimeTargetFailure {
    CommandError error;
    // Codex Desktop may have been quit or relaunched: recovery relaunches it under the previous
    // target.
    bool desktop_touched = false;
    // Owned CLI sessions could not be put back: recovery cannot be complete.
    bool cli_unrecoverable = false;
    // The checkpoint step was reached: recovery must clear the marker.
    bool checkpoint_attempted = false;

    bool operator==(const RuntimeTargetFailure&) const = default;
};

// The three access modes of a desktop thread's run settings.
enum class CodexAccessMode : std::uint8_t { Inherit, Ask, FullAccess };

// "inherit", "ask", "full-access".
[[nodiscard]] std::string_view access_mode_text(CodexAccessMode mode);

// Full access: the named policy "never" with "dangerFullAccess"; ask: "on-request" reviewed by the
// user in a workspace-write sandbox; inherit: anything else.
[[nodiscard]] CodexAccessMode access_mode_of(const codex_protocol::CodexCompanionRunSettings& settings);

// What verifying one owned CLI session's thread under the new homes found.
struct VerifiedCliRestartResolution {
    codex_cli_sessions::CodexCliYoloResolution yolo;
    // How the companion session bound the thread: its key and the value bound to it (none when
    // the thread was reported unbound).
    std::string thread_key;
    std::optional<std::string> bound_value;
    std::filesystem::path cwd;
    CodexAccessMode access_mode = CodexAccessMode::Inherit;

    bool operator==(const VerifiedCliRestartResolution&) const = default;
};

// Something held until it is dropped: a reservation, a lock.
class RuntimeHold {
public:
    virtual ~RuntimeHold() = default;
};

// What relaunching Codex Desktop under a pair of homes ended with.
using DesktopRelaunchOutcome = codex_desktop_relaunch::CodexDesktopRelaunchResult;

// A CLI handoff reservation of one thread, and whether the thread runs with full access now.
struct CliHandoffReservation {
    std::unique_ptr<RuntimeHold> hold;
    bool full_access = false;
};

// A thread resumed on the companion session under the current homes: how it was bound and its
// run settings.
struct CompanionThreadCheck {
    std::string thread_key;
    std::optional<std::string> bound_value;
    codex_protocol::CodexCompanionRunSettings settings;
};

// The Codex desktop side of an application. The error texts are inner reasons, never shown.
class RuntimeDesktopSide {
public:
    virtual ~RuntimeDesktopSide() = default;

    // Sets the follow-up state's switch flag until the hold is dropped.
    [[nodiscard]] virtual Result<std::unique_ptr<RuntimeHold>, std::string> begin_account_switch() = 0;
    // Reserves the thread for a CLI handoff as part of the switch, without the running-turn check.
    [[nodiscard]] virtual Result<CliHandoffReservation, std::string> reserve_cli_session_for_switch(
        std::string_view thread_id, const std::filesystem::path& cwd) = 0;
    [[nodiscard]] virtual Result<void, std::string> mark_reconciliation_required() = 0;
    [[nodiscard]] virtual Result<void, std::string> clear_reconciliation_after_verified_switch() = 0;
    [[nodiscard]] virtual Result<void, std::string> rebind_codex_homes(const std::filesystem::path& codex_home,
                                                                       const std::filesystem::path& sqlite_home) = 0;
    // One verification item: under the follow-up state's mutex, with the switch flag set and the
    // thread reserved, drains the companion runtime, opens the companion session if none is open,
    // resumes the thread with its run settings and records its binding.
    [[nodiscard]] virtual Result<CompanionThreadCheck, std::string> verify_cli_thread(
        std::string_view thread_id, const std::filesystem::path& cwd) = 0;
    [[nodiscard]] virtual DesktopRelaunchOutcome relaunch_codex_desktop(const std::filesystem::path& codex_home,
                                                                        const std::filesystem::path& sqlite_home) = 0;
};

// The CLI session registry's side of an application. The caller holds the lock around the other
// four.
class RuntimeCliSide {
public:
    virtual ~RuntimeCliSide() = default;

    // The registry's lock; an error when it is poisoned.
    [[nodiscard]] virtual Result<std::unique_ptr<RuntimeHold>, codex_cli_sessions::CodexCliSessionError> lock() = 0;
    [[nodiscard]] virtual codex_cli_sessions::LoadedReceipts load_receipts() = 0;
    [[nodiscard]] virtual Result<codex_cli_sessions::OwnedReceiptPartition, codex_cli_sessions::CodexCliSessionError>
    partition(std::vector<codex_cli_sessions::CodexCliSessionReceipt> receipts) = 0;
    [[nodiscard]] virtual Result<void, codex_cli_sessions::CodexCliSessionError> remove_receipt(
        std::string_view session_id) = 0;
    [[nodiscard]] virtual Result<void, codex_cli_sessions::CodexCliSessionError> replace_owned_sessions(
        const std::vector<codex_cli_sessions::CodexCliSessionReceipt>& owned, const std::filesystem::path& codex_home,
        const std::filesystem::path& sqlite_home, const codex_cli_sessions::YoloMap& replacement_yolo,
        const codex_cli_sessions::YoloMap& restore_yolo) = 0;
};

// The production desktop side over the follow-up state, which must outlive it, and the desktop
// app's relaunch (on this desktop's controller, which finds no app on Linux).
[[nodiscard]] std::unique_ptr<RuntimeDesktopSide> followup_desktop_side(
    const codex_desktop_followup::CodexDesktopFollowupState& followups);

// The production CLI side over the registry (which it copies; copies share the lock).
[[nodiscard]] std::unique_ptr<RuntimeCliSide> registry_cli_side(codex_cli_sessions::CodexCliSessionRegistry registry);

// The most owned CLI sessions one application moves.
inline constexpr std::size_t max_moved_cli_sessions = 32;

// The code and text of a CLI session error.
[[nodiscard]] CommandError cli_session_command_error(codex_cli_sessions::CodexCliSessionError error);

// The code and text of a relaunch outcome other than `Relaunched`.
[[nodiscard]] CommandError relaunch_command_error(DesktopRelaunchOutcome outcome);

// Whether a relaunch counts as done. No desktop app at all (none is registered, nothing was asked
// to quit) counts too: there is nothing to move, and without it no live switch could succeed where
// the app does not exist.
[[nodiscard]] bool relaunch_done(DesktopRelaunchOutcome outcome);

// Moves Codex Desktop and the owned CLI sessions from `previous` to `next` (equal for a relaunch
// under the same homes).
[[nodiscard]] Result<void, RuntimeTargetFailure> apply_codex_runtime_target(RuntimeDesktopSide& desktop,
                                                                            RuntimeCliSide& cli,
                                                                            const CodexRuntimeTarget& previous,
                                                                            const CodexRuntimeTarget& next);

enum class SwitchedBack : std::uint8_t { No, Yes };

// Whether a failed application was undone: after a switch, only when the router was switched
// back; Codex Desktop relaunched and rebound under `previous` when it was touched; and the CLI
// sessions recoverable.
[[nodiscard]] bool recover_failed_runtime_target(const RuntimeTargetFailure& failure, SwitchedBack switched_back,
                                                 RuntimeDesktopSide& desktop, const CodexRuntimeTarget& previous);
// The Desktop-only form, for the relaunch under the active account's own target.
[[nodiscard]] bool recover_failed_runtime_target(const RuntimeTargetFailure& failure, RuntimeDesktopSide& desktop,
                                                 const CodexRuntimeTarget& target);

}  // namespace wrenfold::commands
