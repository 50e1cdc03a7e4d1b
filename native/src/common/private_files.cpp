#include "private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

#include "fd_io.h"

namespace wrenfold::common {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> temporary_file_sequence{0};

// lstat: 0 or the errno of the failure.
int look(const fs::path& path, struct stat& info) noexcept { return ::lstat(path.c_str(), &info) == 0 ? 0 : errno; }

void close_quietly(int fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool write_view(int fd, const void* context) noexcept {
    const auto* bytes = static_cast<const std::string_view*>(context);
    return write_all(fd, *bytes);
}

// The existing-file half of the private-location check: absent passes.
Result<void, PrivateFileError> check_private_file_if_present(const fs::path& path) {
    struct stat info {};
    const int error = look(path, info);
    if (error == ENOENT) {
        return {};
    }
    if (error != 0) {
        return fail(PrivateFileError::IoFailed);
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(PrivateFileError::UnsafePath);
    }
    if (!permits(PermissionRule::Private, info.st_mode)) {
        return fail(PrivateFileError::UnsafePermissions);
    }
    return {};
}

Result<void, PrivateFileError> check_private_parent(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) {
        return fail(PrivateFileError::UnsafePath);
    }
    if (!permits(PermissionRule::Private, info.st_mode)) {
        return fail(PrivateFileError::UnsafePermissions);
    }
    return {};
}

void sleep_ms(int milliseconds) noexcept {
    timespec delay{0, static_cast<long>(milliseconds) * 1000000L};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {}
}

bool same_file(const struct stat& left, const struct stat& right) noexcept {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// Creates `path` as a new file, never through a link, opened with `access` (O_WRONLY or
// O_RDWR). The creation mode passes through the umask, so the bits are then set to exactly owner
// read-write; a file that cannot be given them is removed again. The descriptor, or -1 with
// errno set (EEXIST when the name is taken).
int create_new_private_file(const fs::path& path, int access) noexcept {
    const int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        close_quietly(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Opens a lock file that already exists for reading and writing, never through a link. A holder
// killed between creating the file and setting its bits leaves it with whatever the umask gave
// (0400, 0000, 0200, 0644, ...); such a file of our own is given exactly owner read-write first, so
// it never blocks later holders. The bits are set through a path-only descriptor of the file
// itself, which needs no access to its content and cannot be redirected by a link swapped in. A
// file of another owner is never changed: the caller judges its bits. The descriptor, or -1 with
// errno set (ENOENT when the name went away or changed meanwhile, EPERM when our own file's bits
// could not be set, EINVAL when it is not a regular file).
int open_existing_lock_file(const fs::path& path) noexcept {
    // With O_NOFOLLOW a path-only open of a link gives the link itself, caught by the type check.
    const int handle = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return -1;
    }
    struct stat found {};
    if (::fstat(handle, &found) != 0) {
        const int error = errno;
        close_quietly(handle);
        errno = error;
        return -1;
    }
    if (!S_ISREG(found.st_mode)) {
        close_quietly(handle);
        errno = EINVAL;
        return -1;
    }
    if (found.st_uid == ::geteuid() && (found.st_mode & 07777) != 0600) {
        // fchmod refuses a path-only descriptor; its /proc name reaches the same file.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(handle);
        if (::chmod(by_descriptor.c_str(), 0600) != 0) {
            close_quietly(handle);
            errno = EPERM;
            return -1;
        }
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_error = errno;
    close_quietly(handle);
    if (fd < 0) {
        errno = open_error;
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !same_file(found, opened)) {
        close_quietly(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

// The kept lock file as its last holder left it: a regular file with exactly owner read-write,
// opened for reading and writing in one step, never through a link, with what fstat says of it
// in `info`. -1 for anything else (absent, a link, other bits), which the full way of
// `open_existing_lock_file` then judges, and repairs where the file is our own.
int open_kept_lock_file(const fs::path& path, struct stat& info) noexcept {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != 0600) {
        close_quietly(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string_view display_text(PrivateFileError error) {
    switch (error) {
        case PrivateFileError::UnsafePath: return "the private file's path is unsafe";
        case PrivateFileError::UnsafePermissions: return "the private file's permissions are unsafe";
        case PrivateFileError::SizeOutOfRange: return "the private file is empty or too large";
        case PrivateFileError::Busy: return "the private file is locked by another process";
        case PrivateFileError::IoFailed: return "the private file could not be read or written";
    }
    return {};
}

bool single_line_text(std::string_view text, std::size_t max_bytes) noexcept {
    return !text.empty() && text.size() <= max_bytes &&
           text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool valid_path_text(std::string_view text, std::size_t max_bytes) noexcept {
    return single_line_text(text, max_bytes) && is_valid_utf8(text);
}

bool valid_absolute_path_text(std::string_view text, std::size_t max_bytes) noexcept {
    return valid_path_text(text, max_bytes) && text.front() == '/';
}

std::uint64_t next_file_sequence() noexcept { return temporary_file_sequence.fetch_add(1, std::memory_order_relaxed); }

Result<void, PrivateFileError> validate_private_location(const fs::path& path) {
    if (!path.is_absolute() || !path.has_filename() || !path.has_parent_path()) {
        return fail(PrivateFileError::UnsafePath);
    }
    const fs::path parent = path.parent_path();
    if (!parent.is_absolute()) {
        return fail(PrivateFileError::UnsafePath);
    }
    struct stat info {};
    const int error = look(parent, info);
    if (error == ENOENT) {
        return fail(PrivateFileError::UnsafePath);
    }
    if (error != 0) {
        return fail(PrivateFileError::IoFailed);
    }
    if (auto parent_ok = check_private_parent(info); !parent_ok) {
        return parent_ok;
    }
    return check_private_file_if_present(path);
}

Result<bool, PrivateFileError> private_file_exists(const fs::path& path) {
    if (!path.has_parent_path()) {
        return fail(PrivateFileError::UnsafePath);
    }
    const fs::path parent = path.parent_path();
    struct stat info {};
    int error = look(parent, info);
    if (error == ENOENT) {
        return false;
    }
    if (error != 0) {
        return fail(PrivateFileError::IoFailed);
    }
    if (!parent.is_absolute()) {
        return fail(PrivateFileError::UnsafePath);
    }
    if (auto parent_ok = check_private_parent(info); !parent_ok) {
        return fail(parent_ok.error());
    }
    error = look(path, info);
    if (error == ENOENT) {
        return false;
    }
    if (error != 0) {
        return fail(PrivateFileError::IoFailed);
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(PrivateFileError::UnsafePath);
    }
    if (!permits(PermissionRule::Private, info.st_mode)) {
        return fail(PrivateFileError::UnsafePermissions);
    }
    return true;
}

Result<std::string, PrivateFileError> read_bounded_file(const fs::path& path, std::uint64_t cap, PermissionRule rule) {
    struct stat looked {};
    if (look(path, looked) != 0) {
        return fail(PrivateFileError::IoFailed);
    }
    if (!S_ISREG(looked.st_mode)) {
        return fail(PrivateFileError::UnsafePath);
    }
    if (!permits(rule, looked.st_mode)) {
        return fail(PrivateFileError::UnsafePermissions);
    }
    const auto looked_size = static_cast<std::uint64_t>(looked.st_size);
    if (looked_size < 1 || looked_size > cap) {
        return fail(PrivateFileError::SizeOutOfRange);
    }
    // No link is followed and a swapped-in FIFO cannot stall the open; either swap is caught by
    // the identity check below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return fail(errno == ELOOP ? PrivateFileError::UnsafePath : PrivateFileError::IoFailed);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        close_quietly(fd);
        return fail(PrivateFileError::IoFailed);
    }
    if (!same_file(looked, opened)) {
        close_quietly(fd);
        return fail(PrivateFileError::UnsafePath);
    }
    // One spare byte lets the end-of-file read land without growing the buffer; growth happens
    // only when the file grew after the look, and never past cap + 1 bytes.
    const std::uint64_t limit = cap + 1;
    std::string buffer;
    buffer.resize(static_cast<std::size_t>(looked_size + 1));
    std::size_t total = 0;
    while (true) {
        if (total == buffer.size()) {
            if (buffer.size() >= limit) {
                break;
            }
            const std::uint64_t doubled = static_cast<std::uint64_t>(buffer.size()) * 2;
            buffer.resize(static_cast<std::size_t>(doubled < limit ? doubled : limit));
        }
        const ssize_t got = ::read(fd, buffer.data() + total, buffer.size() - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            close_quietly(fd);
            return fail(PrivateFileError::IoFailed);
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    close_quietly(fd);
    if (total < 1 || total > cap) {
        return fail(PrivateFileError::SizeOutOfRange);
    }
    buffer.resize(total);
    return buffer;
}

PrivateTemporary::PrivateTemporary(PrivateTemporary&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)) {}

PrivateTemporary& PrivateTemporary::operator=(PrivateTemporary&& other) noexcept {
    if (this != &other) {
        close_quietly(m_fd);
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

PrivateTemporary::~PrivateTemporary() { close_quietly(m_fd); }

Result<void, PrivateFileError> PrivateTemporary::close() {
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0) {
        return fail(PrivateFileError::IoFailed);
    }
    return {};
}

Result<PrivateTemporary, PrivateFileError> PrivateTemporary::create(const fs::path& directory,
                                                                    std::string_view file_name) {
    const std::string process = std::to_string(::getpid());
    for (int attempt = 0; attempt < temporary_create_attempts; ++attempt) {
        std::string name;
        name.reserve(file_name.size() + process.size() + 40);
        name += '.';
        name += file_name;
        name += ".vellumgate-";
        name += process;
        name += '-';
        name += std::to_string(next_file_sequence());
        name += ".tmp";
        fs::path candidate = directory / name;
        const int fd = create_new_private_file(candidate, O_WRONLY);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return fail(PrivateFileError::IoFailed);
        }
        return PrivateTemporary(std::move(candidate), fd);
    }
    return fail(PrivateFileError::IoFailed);
}

Result<PrivateTemporary, int> PrivateTemporary::create_exact(const fs::path& path) {
    const int fd = create_new_private_file(path, O_WRONLY);
    if (fd < 0) return fail(errno);
    return PrivateTemporary(path, fd);
}

Result<void, PrivateFileError> write_new_private_file(const fs::path& path, std::string_view bytes) {
    const int fd = create_new_private_file(path, O_WRONLY);
    if (fd < 0) {
        return fail(PrivateFileError::IoFailed);
    }
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // The file is ours, created above; a partial one would be taken for a whole one.
        (void)::unlink(path.c_str());
        return fail(PrivateFileError::IoFailed);
    }
    return {};
}

namespace {

// The pid of a temporary of `file_name`, ".<file_name>.vellumgate-<pid>-<sequence>.tmp" with both
// numbers plain decimal, or nothing for any other name.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view file_name) {
    const auto take = [&entry](std::string_view part) {
        if (!entry.starts_with(part)) return false;
        entry.remove_prefix(part.size());
        return true;
    };
    const auto take_number = [&entry]() -> std::optional<std::uint64_t> {
        std::size_t digits = 0;
        std::uint64_t value = 0;
        while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') {
            const auto digit = static_cast<std::uint64_t>(entry[digits] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
            ++digits;
        }
        if (digits == 0 || (digits > 1 && entry.front() == '0')) return std::nullopt;
        entry.remove_prefix(digits);
        return value;
    };
    if (!take(".") || !take(file_name) || !take(".vellumgate-")) return std::nullopt;
    const auto pid = take_number();
    if (!pid || !take("-") || !take_number() || entry != ".tmp") return std::nullopt;
    if (*pid < 1 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// The owner of a temporary of any file: ".<name>.vellumgate-<pid>-<sequence>.tmp".
std::optional<pid_t> any_temporary_owner(std::string_view entry) {
    const std::size_t marker = entry.rfind(".vellumgate-");
    if (entry.size() < 2 || entry.front() != '.' || marker == std::string_view::npos || marker < 2) {
        return std::nullopt;
    }
    return temporary_owner(entry, entry.substr(1, marker - 1));
}

}  // namespace

void remove_files_of_gone_processes(const fs::path& directory_path, FileOwner owner_of, const void* context) noexcept {
    const int directory_fd = ::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_fd < 0) {
        return;
    }
    DIR* directory = ::fdopendir(directory_fd);
    if (directory == nullptr) {
        close_quietly(directory_fd);
        return;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const auto owner = owner_of(std::string_view(entry->d_name), context);
        if (!owner) {
            continue;
        }
        // Only a process that is certainly gone gives up its file; EPERM means it lives.
        if (::kill(*owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat info {};
        if (::fstatat(directory_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        (void)::unlinkat(directory_fd, entry->d_name, 0);
    }
    ::closedir(directory);  // closes directory_fd too
}

void remove_abandoned_temporaries(const fs::path& path) noexcept {
    const fs::path name_part = path.filename();
    const std::string file_name = name_part.native();
    if (file_name.empty() || !path.has_parent_path()) {
        return;
    }
    remove_files_of_gone_processes(
        path.parent_path(),
        [](std::string_view entry, const void* context) {
            return temporary_owner(entry, *static_cast<const std::string*>(context));
        },
        &file_name);
}

void remove_abandoned_temporaries_in(const fs::path& directory) noexcept {
    remove_files_of_gone_processes(
        directory, [](std::string_view entry, const void*) { return any_temporary_owner(entry); }, nullptr);
}

Result<void, PrivateFileError> atomic_private_write(const fs::path& path, std::string_view bytes,
                                                    Durability durability) {
    return atomic_private_write_with(path, &write_view, &bytes, durability);
}

Result<void, PrivateFileError> atomic_private_write_with(const fs::path& path, ContentWriter write, const void* context,
                                                         Durability durability) {
    const bool flushed = durability == Durability::Flushed;
    if (auto location = validate_private_location(path); !location) {
        return location;
    }
    const fs::path parent = path.parent_path();
    const fs::path name_part = path.filename();
    const std::string& file_name = name_part.native();
    if (file_name.empty() || !is_valid_utf8(file_name)) {
        return fail(PrivateFileError::UnsafePath);
    }
    auto temporary = PrivateTemporary::create(parent, file_name);
    if (!temporary) {
        return fail(temporary.error());
    }
    // Until the rename, the target is untouched; every failure removes the temporary.
    auto abandon = [&](PrivateFileError error) -> Result<void, PrivateFileError> {
        (void)temporary->close();
        ::unlink(temporary->path().c_str());
        return fail(error);
    };
    if (!write(temporary->fd(), context) || (flushed && ::fsync(temporary->fd()) != 0)) {
        return abandon(PrivateFileError::IoFailed);
    }
    if (!temporary->close()) {
        return abandon(PrivateFileError::IoFailed);
    }
    // The target may have been replaced by a link or a foreign file while we wrote.
    if (auto location = validate_private_location(path); !location) {
        return abandon(location.error());
    }
    if (::rename(temporary->path().c_str(), path.c_str()) != 0) {
        return abandon(PrivateFileError::IoFailed);
    }
    if (auto placed = check_private_file_if_present(path); !placed) {
        return placed;
    }
    if (!flushed) return {};
    return sync_directory(parent);
}

Result<void, PrivateFileError> sync_directory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return fail(PrivateFileError::IoFailed);
    }
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        return fail(PrivateFileError::IoFailed);
    }
    return {};
}

Result<void, PrivateFileError> remove_private_file(const fs::path& path) {
    if (auto location = validate_private_location(path); !location) {
        return location;
    }
    if (::unlink(path.c_str()) != 0) {
        return fail(PrivateFileError::IoFailed);
    }
    if (!path.has_parent_path()) {
        return fail(PrivateFileError::UnsafePath);
    }
    return sync_directory(path.parent_path());
}

namespace {

// "/a/b/" and "/a/b//" name the directory "/a/b", and a trailing slash would make lstat follow
// a link.
fs::path without_trailing_slashes(const fs::path& directory) {
    std::string text = directory.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

// The private-directory verdict of what lstat said: a directory (not a link) of this user with
// no group or other bits.
Result<void, PrivateFileError> check_own_private_directory(const struct stat& info) {
    if (auto parent_ok = check_private_parent(info); !parent_ok) {
        return parent_ok;
    }
    if (info.st_uid != ::geteuid()) {
        return fail(PrivateFileError::UnsafePermissions);
    }
    return {};
}

}  // namespace

Result<void, PrivateFileError> ensure_private_directory(const fs::path& directory_in, MissingAncestors ancestors) {
    if (!directory_in.is_absolute()) {
        return fail(PrivateFileError::UnsafePath);
    }
    const fs::path directory = without_trailing_slashes(directory_in);
    struct stat info {};
    int error = look(directory, info);
    if (error == 0) {
        if (!S_ISDIR(info.st_mode)) {
            return fail(PrivateFileError::UnsafePath);
        }
    } else if (error == ENOENT) {
        if (!directory.has_parent_path() || !directory.parent_path().is_absolute() ||
            directory.parent_path() == directory) {
            return fail(PrivateFileError::UnsafePath);
        }
        const fs::path parent_path = directory.parent_path();
        if (ancestors == MissingAncestors::Create) {
            std::error_code ignored;
            // What cannot be made shows in the look below.
            fs::create_directories(parent_path, ignored);
        }
        // The ancestors are not ours to judge beyond this: they may be links, as a configuration
        // folder kept elsewhere often is.
        struct stat parent {};
        if (::stat(parent_path.c_str(), &parent) != 0) {
            return fail(errno == ENOENT || errno == ENOTDIR ? PrivateFileError::UnsafePath
                                                            : PrivateFileError::IoFailed);
        }
        if (!S_ISDIR(parent.st_mode)) {
            return fail(PrivateFileError::UnsafePath);
        }
        if (!permits(PermissionRule::NotSharedWritable, parent.st_mode)) {
            return fail(PrivateFileError::UnsafePermissions);
        }
        // Another process starting at the same time may make it between our look and our
        // mkdir; the checks below then judge the directory it made.
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(PrivateFileError::IoFailed);
        }
    } else {
        return fail(PrivateFileError::IoFailed);
    }
    if (auto restricted = restrict_directory_to_owner(directory); !restricted) {
        return restricted;
    }
    return check_private_directory(directory);
}

Result<void, PrivateFileError> check_private_directory(const fs::path& directory_in) {
    if (!directory_in.is_absolute()) {
        return fail(PrivateFileError::UnsafePath);
    }
    struct stat info {};
    const int error = look(without_trailing_slashes(directory_in), info);
    if (error == ENOENT) {
        return fail(PrivateFileError::UnsafePath);
    }
    if (error != 0) {
        return fail(PrivateFileError::IoFailed);
    }
    return check_own_private_directory(info);
}

Result<void, PrivateFileError> restrict_directory_to_owner(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int open_error = errno;
        return fail(open_error == ENOENT || open_error == ELOOP || open_error == ENOTDIR ? PrivateFileError::UnsafePath
                                                                                         : PrivateFileError::IoFailed);
    }
    const bool changed = ::fchmod(fd, 0700) == 0;
    close_quietly(fd);
    if (!changed) {
        return fail(PrivateFileError::UnsafePermissions);
    }
    return {};
}

Result<fs::path, PrivateFileError> canonical_candidate(const fs::path& path) {
    if (!path.has_parent_path() || !path.has_filename()) {
        return fail(PrivateFileError::UnsafePath);
    }
    std::error_code error;
    fs::path parent = fs::canonical(path.parent_path(), error);
    if (error) {
        return fail(PrivateFileError::UnsafePath);
    }
    parent /= path.filename();
    return parent;
}

Result<fs::path, PrivateFileError> canonical_private_candidate(const fs::path& path) {
    if (auto location = validate_private_location(path); !location) {
        return fail(location.error());
    }
    return canonical_candidate(path);
}

Result<fs::path, PrivateFileError> canonical_existing_private_file(const fs::path& path) {
    if (auto location = validate_private_location(path); !location) {
        return fail(location.error());
    }
    struct stat info {};
    if (look(path, info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(PrivateFileError::UnsafePath);
    }
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) {
        return fail(PrivateFileError::UnsafePath);
    }
    return canonical;
}

Result<fs::path, PrivateFileError> canonical_executable(const fs::path& path) {
    if (!valid_absolute_path_text(path.native())) {
        return fail(PrivateFileError::UnsafePath);
    }
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) {
        return fail(PrivateFileError::UnsafePath);
    }
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(PrivateFileError::UnsafePath);
    }
    return canonical;
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_lock_path(std::move(other.m_lock_path)),
      m_token(std::move(other.m_token)),
      m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        m_lock_path = std::move(other.m_lock_path);
        m_token = std::move(other.m_token);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

ExaminedFile::ExaminedFile(ExaminedFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_info(other.m_info) {}

ExaminedFile& ExaminedFile::operator=(ExaminedFile&& other) noexcept {
    if (this != &other) {
        close_quietly(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_info = other.m_info;
    }
    return *this;
}

ExaminedFile::~ExaminedFile() { close_quietly(m_fd); }

Result<ExaminedFile, int> ExaminedFile::open(const fs::path& path) {
    // With O_NOFOLLOW a path-only open of a link gives the link itself, which its type shows.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        close_quietly(fd);
        return fail(error);
    }
    return ExaminedFile(fd, info);
}

bool ExaminedFile::is_regular() const noexcept { return S_ISREG(m_info.st_mode); }

bool ExaminedFile::restrict_mode(mode_t mode) const noexcept {
    // fchmod refuses a path-only descriptor; its /proc name reaches the same file.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(m_fd);
    return is_regular() && ::chmod(by_descriptor.c_str(), mode) == 0;
}

std::optional<std::string> ExaminedFile::read_up_to(std::size_t limit) const {
    if (!is_regular()) return std::nullopt;
    // Reopening the /proc name opens the examined file itself, whatever its path names now.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(m_fd);
    const int fd = ::open(by_descriptor.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    while (bytes.size() < limit) {
        const std::size_t want = std::min(sizeof(chunk), limit - bytes.size());
        const ssize_t got = ::read(fd, chunk, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            close_quietly(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    close_quietly(fd);
    return bytes;
}

Result<FileLock, PrivateFileError> FileLock::acquire(const fs::path& file) {
    return acquire(file, std::chrono::milliseconds(file_lock_attempts * file_lock_retry_ms));
}

Result<FileLock, PrivateFileError> FileLock::acquire(const fs::path& file, std::chrono::milliseconds patience,
                                                     LockFileLife life) {
    const int attempts = std::max(1, static_cast<int>(patience.count() / file_lock_retry_ms));
    const fs::path name_part = file.filename();
    const std::string& file_name = name_part.native();
    if (!file.has_parent_path() || file_name.empty() || !is_valid_utf8(file_name)) {
        return fail(PrivateFileError::UnsafePath);
    }
    std::string lock_name;
    lock_name.reserve(file_name.size() + 18);
    lock_name += '.';
    lock_name += file_name;
    lock_name += ".vellumgate-lock";
    fs::path lock_path = file.parent_path() / lock_name;

    const bool kept = life == LockFileLife::Kept;
    std::string token;
    if (!kept) {
        token = std::to_string(::getpid());
        token += ':';
        token += std::to_string(next_file_sequence());
        token += '\n';
    }

    for (int attempt = 0; attempt < attempts; ++attempt) {
        bool created = false;
        struct stat opened {};
        // A kept lock file is nearly always there already, as its last holder left it.
        int fd = kept ? open_kept_lock_file(lock_path, opened) : -1;
        const bool looked = fd >= 0;  // `opened` describes it already
        if (fd < 0) {
            created = true;
            // Exactly owner read-write, whatever the umask: later holders must be able to open it.
            fd = create_new_private_file(lock_path, O_RDWR);
        }
        if (fd < 0) {
            if (errno != EEXIST) {
                return fail(PrivateFileError::IoFailed);
            }
            created = false;
            // A lock file left by an earlier holder, alive or dead; the flock below decides.
            fd = open_existing_lock_file(lock_path);
            if (fd < 0) {
                if (errno == ENOENT) {
                    continue;  // its holder just removed it, or another file took its name
                }
                if (errno == EPERM) {
                    return fail(PrivateFileError::UnsafePermissions);
                }
                struct stat info {};
                if (look(lock_path, info) != 0) {
                    return fail(PrivateFileError::IoFailed);
                }
                if (!S_ISREG(info.st_mode)) {
                    return fail(PrivateFileError::UnsafePath);
                }
                if (!permits(PermissionRule::Private, info.st_mode)) {
                    return fail(PrivateFileError::UnsafePermissions);
                }
                return fail(PrivateFileError::IoFailed);
            }
        }

        if (!looked && ::fstat(fd, &opened) != 0) {
            close_quietly(fd);
            return fail(PrivateFileError::IoFailed);
        }
        if (!S_ISREG(opened.st_mode)) {
            close_quietly(fd);
            return fail(PrivateFileError::UnsafePath);
        }
        if (!permits(PermissionRule::Private, opened.st_mode)) {
            close_quietly(fd);
            return fail(PrivateFileError::UnsafePermissions);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int lock_error = errno;
            close_quietly(fd);
            if (lock_error == EWOULDBLOCK || lock_error == EINTR) {
                sleep_ms(file_lock_retry_ms);
                continue;
            }
            if (created) {
                ::unlink(lock_path.c_str());
            }
            return fail(PrivateFileError::IoFailed);
        }
        // The holder before us deletes the lock file while still holding its flock; if we opened
        // that file before the deletion, our flock guards nothing and we must start again.
        struct stat current {};
        if (look(lock_path, current) != 0 || !same_file(current, opened)) {
            close_quietly(fd);
            continue;
        }
        // A kept file is never written: its next holder has nothing to clear. A file we created is
        // empty; truncating only a taken-over one matters, because on some file systems closing a
        // truncated file forces a flush of its data.
        if (!kept && ((!created && ::ftruncate(fd, 0) != 0) || !write_all(fd, token))) {
            ::unlink(lock_path.c_str());
            close_quietly(fd);
            return fail(PrivateFileError::IoFailed);
        }
        return FileLock(std::move(lock_path), std::move(token), fd);
    }
    return fail(PrivateFileError::Busy);
}

void FileLock::release() noexcept {
    if (m_fd < 0) {
        return;
    }
    if (!removes_file()) {
        close_quietly(m_fd);
        m_fd = -1;
        return;
    }
    // Delete only our own lock file, identified by inode and by the token we wrote into it; one
    // that was replaced (by hand, or by another writer) stays. The flock is dropped last, so no
    // other process can take the lock on a file about to be deleted and keep it.
    struct stat current {};
    struct stat held {};
    if (look(m_lock_path, current) == 0 && S_ISREG(current.st_mode) && ::fstat(m_fd, &held) == 0 &&
        same_file(current, held) && static_cast<std::uint64_t>(held.st_size) == m_token.size()) {
        char content[64];
        if (m_token.size() <= sizeof content) {
            const ssize_t got = ::pread(m_fd, content, m_token.size(), 0);
            if (got == static_cast<ssize_t>(m_token.size()) && std::string_view(content, m_token.size()) == m_token) {
                ::unlink(m_lock_path.c_str());
            }
        }
    }
    close_quietly(m_fd);
    m_fd = -1;
}

}  // namespace wrenfold::common
