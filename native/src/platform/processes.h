#pragma once

// What the system may know of another process, read from /proc or from a socket's peer
// credentials, and the two actions it may take on one: a null signal to see whether it exists,
// and SIGTERM to a whole group. Nothing here decides whether a process is ours; that is the
// receipts' job.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wrenfold::platform {

// Lowest process id, process group or foreground group that is ever accepted: 0 and 1 are the
// kernel's and init's, and a group id below 2 passed to kill() would signal far too much.
inline constexpr pid_t lowest_accepted_process_id = 2;

// Bounds of what is read of a process's arguments and environment.
inline constexpr std::size_t max_process_text_bytes = 4'194'304;
inline constexpr std::size_t max_process_arguments = 4'096;

// A terminal device path we accept: "/dev/tty" followed by 1 to 32 ASCII letters or digits
// (9 to 40 bytes in all), or "/dev/pts/" followed by 1 to 10 decimal digits, Linux's
// pseudo-terminals.
[[nodiscard]] bool valid_terminal_path(std::string_view path) noexcept;

// One inspected process.
struct ProcessIdentity {
    pid_t pid = 0;
    pid_t process_group_id = 0;
    std::string tty;  // a `valid_terminal_path`
    std::string start_signature;  // identifies this process among every one the id has named
    std::string executable;  // bytes of the resolved executable path
    std::vector<std::string> arguments;  // argv, the first the program name
    std::map<std::string, std::string, std::less<>> environment;  // as the process was started
};

// Why a process could not be inspected. Never shown: callers only learn that it cannot be.
enum class InspectError {
    Gone,  // no such process, or it ended while being read
    Unreadable,  // its /proc files cannot be read (another user's process, for one)
    Malformed,  // what was read breaks the rules below (no terminal, bad environment, bounds)
};

// The process's id, group, terminal, start signature, executable, arguments and environment.
// The start signature is "<start time in clock ticks since boot> <boot id>", so an id reused
// after the process ended, even across a reboot, never carries the same signature. A process
// without a terminal, with an id or group below 2, or whose environment breaks the rules of
// `parse_environment` cannot be inspected.
[[nodiscard]] Result<ProcessIdentity, InspectError> inspect_process(pid_t pid);

// The fields of /proc/<pid>/stat that inspection uses.
struct ProcessStat {
    pid_t pid = 0;
    pid_t process_group_id = 0;
    std::uint64_t tty_device = 0;  // the controlling terminal's device number, 0 when none
    pid_t terminal_foreground_group = 0;  // of the controlling terminal, -1 or 0 when none
    std::uint64_t start_ticks = 0;
    char state = '?';  // "R", "S", …; "Z" and "X" once it has ended, before it is reaped
};

// Parses one stat line. The command name is the text between the first "(" and the last ")",
// since it may itself hold spaces and parentheses.
[[nodiscard]] std::optional<ProcessStat> parse_process_stat(std::string_view line);

// NUL-ended arguments (/proc/<pid>/cmdline): 1 to `max_process_arguments` of them, the last
// ended by its NUL; an empty argument is kept.
[[nodiscard]] std::optional<std::vector<std::string>> parse_arguments(std::string_view bytes);

// NUL-separated "NAME=value" entries (/proc/<pid>/environ). Runs of NUL bytes between entries
// are skipped. Each entry needs "=" after a non-empty UTF-8 name; values that are not UTF-8
// have their bad bytes replaced by U+FFFD; a later entry replaces an earlier one of the same
// name. Any entry breaking the rules makes the whole environment invalid.
[[nodiscard]] std::optional<std::map<std::string, std::string, std::less<>>> parse_environment(std::string_view bytes);

// Whether a process with this id is still running: false below 2, and false for one that has
// ended but that its parent has not reaped yet, which a null signal alone would still find.
// Where /proc cannot tell, a null signal that succeeds, or fails only because we may not
// signal it, counts as running.
[[nodiscard]] bool process_exists(pid_t pid);

// The foreground process group of a terminal, given its device path: the path must be a
// `valid_terminal_path` naming a character device; the group is read from a process whose
// controlling terminal it is (every such process reports the terminal's foreground group).
// Nothing when there is no such process or the group is below 2.
[[nodiscard]] std::optional<pid_t> terminal_foreground_group(std::string_view tty);

// SIGTERM to every process of the group; false when it cannot be sent or the group is below 2.
[[nodiscard]] bool terminate_process_group(pid_t group) noexcept;

// This process's own group, which is never signalled.
[[nodiscard]] pid_t own_process_group() noexcept;

// The user id of the process at the other end of a connected Unix-domain socket, as the kernel
// recorded it when the connection was made (or, for a listening peer, when it began to listen);
// nothing when the descriptor is no such socket or the credentials cannot be read.
[[nodiscard]] std::optional<uid_t> socket_peer_user_id(int socket_fd) noexcept;

}  // namespace wrenfold::platform
