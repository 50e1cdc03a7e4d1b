#pragma once

// The terminal layer: each Codex command-line session this system opens runs in a session of a
// private tmux server of our own, whose socket lives in a private folder, and a terminal window
// attached to it is opened for the user when there is a display to open it on. A launch answers
// like a terminal application asked to open a tab: the reply line names the window, the tab and
// the terminal device of the new session.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/result.h"

namespace wrenfold::platform {

inline constexpr std::string_view terminal_reply_tag = "VELLUMGATE_TERMINAL_V1";
// The word the predecessor wait wrapper runs under, which tells a waiting session from Codex.
inline constexpr std::string_view wait_wrapper_name = "vellumgate-wait";
// The launcher runs while the session registry is locked, so it may not take for ever.
inline constexpr std::chrono::milliseconds default_launcher_timeout{30'000};

// A terminal emulator: its program and the words before the program it is to run, as in
// "x-terminal-emulator -e program arguments…".
struct TerminalEmulator {
    std::filesystem::path program;  // absolute
    std::vector<std::string> arguments = {"-e"};

    friend bool operator==(const TerminalEmulator&, const TerminalEmulator&) = default;
};

// How a launch finds the emulator its window opens in.
enum class EmulatorLookup {
    None,  // `emulator` as it is, or no window
    AtLaunch,  // `find_terminal_emulator` at each launch, so a terminal installed later is found
};

struct TerminalLayer {
    std::filesystem::path folder;  // private; holds the server's socket
    std::filesystem::path tmux;  // absolute
    // The emulator a window is opened in; with neither it nor a lookup no window opens.
    std::optional<TerminalEmulator> emulator;
    EmulatorLookup lookup = EmulatorLookup::None;
    std::chrono::milliseconds launcher_timeout = default_launcher_timeout;
    // Where the emulator is started from and what it inherits.
    common::Environment environment;

    [[nodiscard]] std::filesystem::path socket() const { return folder / "server"; }
};

// The layer over `folder` for this process: tmux from the system's own folders, and the emulator
// looked up at each launch when DISPLAY or WAYLAND_DISPLAY is set.
[[nodiscard]] TerminalLayer default_terminal_layer(std::filesystem::path folder, common::Environment environment);

// The terminal emulator as desktops find one: the "x-terminal-emulator" alternative on PATH, then
// the program $TERMINAL names (on PATH or by its absolute path), both taking "-e"; then the
// terminal that the desktop's default applications name, the "exec" and "exec-arg" keys of
// "org.gnome.desktop.default-applications.terminal" as the system's gsettings program reads them.
// Nothing when none of these is an executable program.
[[nodiscard]] std::optional<TerminalEmulator> find_terminal_emulator(const common::Environment& environment);

struct TerminalLaunchRequest {
    std::filesystem::path working_directory;
    std::string title;
    std::filesystem::path codex_home;
    std::filesystem::path sqlite_home;
    std::string session_id;
    std::string thread_id;  // empty: no thread to resume
    bool yolo = false;
    std::optional<pid_t> predecessor;
    std::filesystem::path codex_executable;
};

enum class TerminalError {
    LauncherFailed,  // the folder, the launcher's start, its exit status or its time limit
};

// The program and arguments the new session runs. A shell with a fixed script checks that Codex
// is executable, changes to the working directory, exports CODEX_HOME, CODEX_SQLITE_HOME and
// VELLUMGATE_CLI_SESSION_ID, and replaces itself with Codex ("--yolo", "resume" and the thread as
// asked) or, with a predecessor, with the wait wrapper that polls until the predecessor has gone
// and then replaces itself with Codex. Every value is an argument of its own and never part of a
// script, so no path or id can change what the shell runs.
[[nodiscard]] std::vector<std::string> session_command(const TerminalLaunchRequest& request);

struct TerminalLaunch {
    // The tag, the window id (tmux's window number plus one, never 0), the tab index (the pane's
    // position, 1-based) and the pane's terminal device, separated by tabs; or a launcher output
    // of another form as it is, for the caller to refuse.
    std::string reply;
    // Whether a terminal window on the session was opened: the emulator started and did not fail
    // at once.
    bool window_opened = false;
    // What the user runs in a terminal to attach one to the session, as shell words.
    std::string attach_command;
};

// How long an emulator that fails (no display it may use, a broken installation) takes to end.
inline constexpr std::chrono::milliseconds emulator_failure_wait{400};

// Starts the session on the private server and opens a terminal window on it when the layer has
// an emulator.
[[nodiscard]] Result<TerminalLaunch, TerminalError> launch_terminal_session(const TerminalLayer& layer,
                                                                            const TerminalLaunchRequest& request);

}  // namespace wrenfold::platform
