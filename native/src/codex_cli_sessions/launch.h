#pragma once

// Opening a Codex command-line session in a terminal, proving that the process now running
// there is the one we started, and recording it with a receipt.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codex_cli_sessions/errors.h"
#include "codex_cli_sessions/registry.h"
#include "common/clock.h"
#include "common/result.h"
#include "platform/processes.h"
#include "platform/terminal.h"

namespace wrenfold::codex_cli_sessions {

inline constexpr std::chrono::milliseconds owned_process_wait{5000};

// What the terminal layer reports of the session it opened.
struct TerminalReceipt {
    std::uint64_t window_id = 0;  // not 0
    std::uint32_t tab_index = 0;  // not 0; 1-based
    std::string tty;  // a `platform::valid_terminal_path`

    friend bool operator==(const TerminalReceipt&, const TerminalReceipt&) = default;
};

// Whether the user sees a session: a terminal window was opened on it, or none could be, and then
// the command that attaches a terminal to it.
struct SessionWindow {
    bool opened = false;
    std::string attach_command;
};

// The reply line: the tag, the window id, the tab index and the terminal, separated by tabs,
// with white space allowed around the whole; `InvalidTerminalReceipt` for anything else.
[[nodiscard]] Result<TerminalReceipt, CodexCliSessionError> parse_terminal_receipt(std::string_view text);

// The canonical path of an existing directory that is not itself a symbolic link; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> canonical_directory(const std::filesystem::path& path);

// "Codex — " and the working directory's last component, or "Codex — Project" without one.
[[nodiscard]] std::string terminal_title(const std::filesystem::path& working_directory);

// Opens the session through the terminal layer with the trusted Codex program; `window`, when
// given, learns whether a window shows it.
[[nodiscard]] Result<TerminalReceipt, CodexCliSessionError> launch_terminal(
    const platform::TerminalLayer& layer, const std::filesystem::path& working_directory,
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home, std::string_view session_id,
    const std::optional<std::string>& thread_id, bool yolo, std::optional<pid_t> predecessor,
    SessionWindow* window = nullptr);

// The terminal's foreground process once it leads its own group on that terminal and carries the
// session's environment; `ProcessUnverified` when no look begun within 5 s found one (the bound
// is kept as the waits of ownership.h keep theirs).
[[nodiscard]] Result<platform::ProcessIdentity, CodexCliSessionError> wait_for_owned_process(
    const TerminalReceipt& terminal, const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home,
    std::string_view session_id, const common::SteadyClock& clock = common::real_steady_clock());

// A new session id, the launch, the proof, and the receipt. The caller holds the registry lock.
// A session whose receipt cannot be written is stopped again.
[[nodiscard]] Result<CodexCliSessionReceipt, CodexCliSessionError> launch_and_register(
    const CodexCliSessionRegistry& registry, const std::filesystem::path& working_directory,
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home, std::string_view thread_id,
    bool yolo, std::optional<pid_t> predecessor, SessionWindow* window = nullptr);

// Opens a thread in a new terminal session under the given homes, taking the registry lock for
// the whole launch, and answers whether a window shows it. Refuses while any saved session cannot
// be verified, or when the thread is already open in an owned session; stale receipts are removed
// first.
[[nodiscard]] Result<SessionWindow, CodexCliSessionError> launch_resume_with_options(
    const CodexCliSessionRegistry& registry, const std::filesystem::path& working_directory, std::string_view thread_id,
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home, bool yolo);

}  // namespace wrenfold::codex_cli_sessions
