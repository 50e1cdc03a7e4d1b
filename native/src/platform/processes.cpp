#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <system_error>

#include "common/utf8.h"

namespace wrenfold::platform {
namespace {

// A stat line is a few hundred bytes (the command name is at most 16); anything near this is
// not a stat line.
constexpr std::size_t max_stat_bytes = 16'384;
// The boot id is a 36-byte UUID and a line feed.
constexpr std::size_t max_boot_id_bytes = 256;
// Longer executable paths than the kernel's own path limit cannot be resolved anyway.
constexpr std::size_t max_executable_bytes = PATH_MAX;

// Field 22 of the stat line (the start time) is the 20th word after the command name.
constexpr std::size_t stat_words_needed = 20;

// Unix98 pseudo-terminal slaves, and the virtual consoles below the serial lines on major 4.
constexpr unsigned pty_slave_first_major = 136;
constexpr unsigned pty_slave_last_major = 143;
constexpr unsigned pty_slaves_per_major = 256;
constexpr unsigned console_major = 4;
constexpr unsigned console_minor_limit = 64;

// Owns one descriptor; inspection keeps the process's /proc folder open so that every file is
// read from the same process even if its id is reused meanwhile.
class ScopedFd {
public:
    explicit ScopedFd(int fd) noexcept : m_fd(fd) {}
    ~ScopedFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }

private:
    int m_fd;
};

class ScopedDir {
public:
    explicit ScopedDir(DIR* dir) noexcept : m_dir(dir) {}
    ~ScopedDir() {
        if (m_dir != nullptr) {
            ::closedir(m_dir);
        }
    }
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;

    [[nodiscard]] DIR* get() const noexcept { return m_dir; }

private:
    DIR* m_dir;
};

// A process that has ended (or whose id names nothing) makes /proc answer ENOENT or ESRCH;
// anything else, permission first, means we may not look.
InspectError error_from_errno(int error) noexcept {
    return error == ENOENT || error == ESRCH ? InspectError::Gone : InspectError::Unreadable;
}

enum class ReadFailure { System, TooLarge };

struct ReadError {
    ReadFailure failure;
    int error;
};

// The whole of a /proc file, which reports no size, read until its end; more than `limit`
// bytes is refused rather than cut, since a cut environment would read as a different one.
Result<std::string, ReadError> read_bounded(int directory, const char* name, std::size_t limit) {
    const ScopedFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(ReadError{ReadFailure::System, errno});
    }
    std::string bytes;
    char chunk[65'536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(ReadError{ReadFailure::System, errno});
        }
        if (n == 0) {
            return bytes;
        }
        if (static_cast<std::size_t>(n) > limit - bytes.size()) {
            return fail(ReadError{ReadFailure::TooLarge, 0});
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

InspectError inspect_error(const ReadError& error) noexcept {
    return error.failure == ReadFailure::TooLarge ? InspectError::Malformed : error_from_errno(error.error);
}

template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
    Number value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

bool is_ascii_alphanumeric(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool all_of(std::string_view text, bool (*accept)(char) noexcept) noexcept {
    for (const char c : text) {
        if (!accept(c)) {
            return false;
        }
    }
    return true;
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The kernel's 32-bit device number of a controlling terminal, split as the kernel packs it:
// the major in bits 8 to 19, the minor in bits 0 to 7 and 20 to 31.
unsigned device_major(std::uint64_t tty_device) noexcept { return static_cast<unsigned>((tty_device >> 8) & 0xfff); }
unsigned device_minor(std::uint64_t tty_device) noexcept {
    return static_cast<unsigned>((tty_device & 0xff) | ((tty_device >> 12) & 0xfff00));
}

bool same_device(std::uint64_t tty_device, dev_t device) noexcept {
    return device_major(tty_device) == major(device) && device_minor(tty_device) == minor(device);
}

// Whether the path names a character device that is this terminal. A terminal on a device we
// cannot name (a serial line, or a pseudo-terminal of another devpts mount) does not count.
bool path_is_device(const std::string& path, std::uint64_t tty_device) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && same_device(tty_device, info.st_rdev);
}

std::optional<std::string> terminal_path(std::uint64_t tty_device) {
    if (tty_device == 0) {
        return std::nullopt;
    }
    const unsigned device_major_number = device_major(tty_device);
    const unsigned device_minor_number = device_minor(tty_device);
    std::string path;
    if (device_major_number >= pty_slave_first_major && device_major_number <= pty_slave_last_major) {
        path = "/dev/pts/" + std::to_string((device_major_number - pty_slave_first_major) * pty_slaves_per_major +
                                            device_minor_number);
    } else if (device_major_number == console_major && device_minor_number < console_minor_limit) {
        path = "/dev/tty" + std::to_string(device_minor_number);
    } else {
        return std::nullopt;
    }
    if (!valid_terminal_path(path) || !path_is_device(path, tty_device)) {
        return std::nullopt;
    }
    return path;
}

Result<ProcessStat, InspectError> read_stat(int directory) {
    auto line = read_bounded(directory, "stat", max_stat_bytes);
    if (!line) {
        return fail(inspect_error(line.error()));
    }
    auto stat = parse_process_stat(*line);
    if (!stat) {
        return fail(InspectError::Malformed);
    }
    return *stat;
}

// The machine's boot id, which changes at every boot, so that start ticks from two boots are
// never confused.
Result<std::string, InspectError> boot_id() {
    const ScopedFd proc(::open("/proc/sys/kernel/random", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) {
        return fail(InspectError::Unreadable);
    }
    auto bytes = read_bounded(proc.get(), "boot_id", max_boot_id_bytes);
    if (!bytes) {
        return fail(InspectError::Unreadable);
    }
    std::string_view text = *bytes;
    constexpr std::string_view white_space = " \t\r\n";
    const auto first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos) {
        return fail(InspectError::Unreadable);
    }
    text = text.substr(first, text.find_last_not_of(white_space) - first + 1);
    return std::string(text);
}

Result<std::string, InspectError> read_executable(int directory) {
    std::string path(max_executable_bytes + 1, '\0');
    const ssize_t n = ::readlinkat(directory, "exe", path.data(), path.size());
    if (n < 0) {
        // A zombie keeps its /proc folder but has no executable any more: it has ended.
        return fail(error_from_errno(errno));
    }
    if (static_cast<std::size_t>(n) >= path.size()) {
        return fail(InspectError::Malformed);
    }
    path.resize(static_cast<std::size_t>(n));
    return path;
}

}  // namespace

bool valid_terminal_path(std::string_view path) noexcept {
    constexpr std::string_view tty_prefix = "/dev/tty";
    constexpr std::string_view pts_prefix = "/dev/pts/";
    constexpr std::size_t max_tty_name = 32;
    constexpr std::size_t max_pts_digits = 10;
    if (path.starts_with(pts_prefix)) {
        const std::string_view number = path.substr(pts_prefix.size());
        return !number.empty() && number.size() <= max_pts_digits && all_of(number, is_ascii_digit);
    }
    if (path.starts_with(tty_prefix)) {
        const std::string_view name = path.substr(tty_prefix.size());
        return !name.empty() && name.size() <= max_tty_name && all_of(name, is_ascii_alphanumeric);
    }
    return false;
}

std::optional<ProcessStat> parse_process_stat(std::string_view line) {
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || open < 2 ||
        line[open - 1] != ' ') {
        return std::nullopt;
    }
    ProcessStat stat;
    if (auto pid = parse_decimal<pid_t>(line.substr(0, open - 1))) {
        stat.pid = *pid;
    } else {
        return std::nullopt;
    }
    std::string_view rest = line.substr(close + 1);
    if (!rest.starts_with(' ')) {
        return std::nullopt;
    }
    rest.remove_prefix(1);

    // The kernel writes the fields after the name separated by single spaces.
    std::string_view words[stat_words_needed];
    std::size_t count = 0;
    while (count < stat_words_needed) {
        const auto space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        if (word.empty()) {
            return std::nullopt;
        }
        words[count++] = word;
        if (space == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(space + 1);
    }
    if (count < stat_words_needed) {
        return std::nullopt;
    }
    if (words[0].size() != 1) {
        return std::nullopt;
    }
    const auto group = parse_decimal<pid_t>(words[2]);
    // The kernel prints the device number as a signed int; its bits are the number.
    const auto tty = parse_decimal<std::int32_t>(words[4]);
    const auto foreground = parse_decimal<pid_t>(words[5]);
    const auto start = parse_decimal<std::uint64_t>(words[19]);
    if (!group || !tty || !foreground || !start) {
        return std::nullopt;
    }
    stat.state = words[0].front();
    stat.process_group_id = *group;
    stat.tty_device = static_cast<std::uint32_t>(*tty);
    stat.terminal_foreground_group = *foreground;
    stat.start_ticks = *start;
    return stat;
}

std::optional<std::vector<std::string>> parse_arguments(std::string_view bytes) {
    if (bytes.empty() || !bytes.ends_with('\0')) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        if (arguments.size() == max_process_arguments) {
            return std::nullopt;
        }
        const auto end = bytes.find('\0', start);
        arguments.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::optional<std::map<std::string, std::string, std::less<>>> parse_environment(std::string_view bytes) {
    std::map<std::string, std::string, std::less<>> environment;
    std::size_t start = 0;
    while (start < bytes.size()) {
        if (bytes[start] == '\0') {
            ++start;
            continue;
        }
        auto end = bytes.find('\0', start);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        const std::string_view entry = bytes.substr(start, end - start);
        start = end;
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return std::nullopt;
        }
        const std::string_view name = entry.substr(0, equals);
        if (!common::is_valid_utf8(name)) {
            return std::nullopt;
        }
        environment.insert_or_assign(std::string(name), common::lossy_utf8(entry.substr(equals + 1)));
    }
    return environment;
}

Result<ProcessIdentity, InspectError> inspect_process(pid_t pid) {
    if (pid < lowest_accepted_process_id) {
        return fail(InspectError::Malformed);
    }
    const std::string folder = "/proc/" + std::to_string(pid);
    const ScopedFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return fail(error_from_errno(errno));
    }

    auto first = read_stat(directory.get());
    if (!first) {
        return fail(first.error());
    }
    if (first->pid != pid || first->process_group_id < lowest_accepted_process_id) {
        return fail(InspectError::Malformed);
    }
    // Before the terminal: a process that has ended has lost its terminal too, and is gone
    // rather than malformed.
    auto executable = read_executable(directory.get());
    if (!executable) {
        return fail(executable.error());
    }
    auto tty = terminal_path(first->tty_device);
    if (!tty) {
        return fail(InspectError::Malformed);
    }
    // Arguments and environment share one bound, as they share the new program's stack.
    auto argument_bytes = read_bounded(directory.get(), "cmdline", max_process_text_bytes);
    if (!argument_bytes) {
        return fail(inspect_error(argument_bytes.error()));
    }
    auto environment_bytes = read_bounded(directory.get(), "environ", max_process_text_bytes - argument_bytes->size());
    if (!environment_bytes) {
        return fail(inspect_error(environment_bytes.error()));
    }
    auto boot = boot_id();
    if (!boot) {
        return fail(boot.error());
    }

    // The folder pins the process it was opened for; if that one ended, its stat is gone, and a
    // different start time would mean its id now names another process.
    auto last = read_stat(directory.get());
    if (!last) {
        return fail(last.error() == InspectError::Malformed ? InspectError::Malformed : InspectError::Gone);
    }
    if (last->start_ticks != first->start_ticks) {
        return fail(InspectError::Gone);
    }

    auto arguments = parse_arguments(*argument_bytes);
    auto environment = parse_environment(*environment_bytes);
    if (!arguments || !environment) {
        return fail(InspectError::Malformed);
    }

    ProcessIdentity identity;
    identity.pid = pid;
    identity.process_group_id = first->process_group_id;
    identity.tty = std::move(*tty);
    identity.start_signature = std::to_string(first->start_ticks) + " " + *boot;
    identity.executable = std::move(*executable);
    identity.arguments = std::move(*arguments);
    identity.environment = std::move(*environment);
    return identity;
}

bool process_exists(pid_t pid) {
    if (pid < lowest_accepted_process_id) {
        return false;
    }
    if (::kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    const std::string folder = "/proc/" + std::to_string(pid);
    const ScopedFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return errno != ENOENT;
    }
    const auto stat = read_stat(directory.get());
    if (!stat) {
        return stat.error() != InspectError::Gone;
    }
    return stat->state != 'Z' && stat->state != 'X';
}

std::optional<pid_t> terminal_foreground_group(std::string_view tty) {
    if (!valid_terminal_path(tty)) {
        return std::nullopt;
    }
    const std::string path(tty);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return std::nullopt;
    }
    // Asking the terminal itself works only for our own controlling terminal, so the answer is
    // taken from a process that has this terminal as its own.
    const ScopedDir proc(::opendir("/proc"));
    if (proc.get() == nullptr) {
        return std::nullopt;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name = entry->d_name;
        if (name.empty() || !all_of(name, is_ascii_digit)) {
            continue;
        }
        const ScopedFd directory(::openat(::dirfd(proc.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.valid()) {
            continue;  // ended since the listing
        }
        auto stat = read_stat(directory.get());
        if (!stat || stat->tty_device == 0 || !same_device(stat->tty_device, info.st_rdev)) {
            continue;
        }
        if (stat->terminal_foreground_group < lowest_accepted_process_id) {
            return std::nullopt;
        }
        return stat->terminal_foreground_group;
    }
    return std::nullopt;
}

bool terminate_process_group(pid_t group) noexcept {
    // Our own group would take this process down with the session it meant to stop.
    if (group < lowest_accepted_process_id || group == own_process_group()) {
        return false;
    }
    return ::kill(-group, SIGTERM) == 0;
}

pid_t own_process_group() noexcept { return ::getpgrp(); }

std::optional<uid_t> socket_peer_user_id(int socket_fd) noexcept {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    // A socket that was never connected reports the invalid id rather than failing.
    if (credentials.uid == static_cast<uid_t>(-1)) return std::nullopt;
    return credentials.uid;
}

}  // namespace wrenfold::platform
