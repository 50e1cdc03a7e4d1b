// The files and folders the registry owns under its root: reading without following links,
// exclusive creation, the credential backup and restore, the retained-history marker and the
// removal of a managed home.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/child_process.h"
#include "common/private_files.h"
#include "profile_registry/detail.h"

namespace wrenfold::profile_registry {

namespace fs = std::filesystem;

namespace {

using detail::Error;

constexpr mode_t private_file_mode = 0600;
// Removal is tried again for a while: Codex, or a process it started, may still be writing in a
// home when the registry deletes it.
constexpr int removal_attempts = 20;
constexpr auto removal_retry_delay = std::chrono::milliseconds(50);
// A Codex home nests a handful of levels. The removal holds one descriptor per level, so a tree
// deeper than this is refused instead of being walked without bound.
constexpr std::size_t max_removal_depth = 256;

// Opens for reading the regular file that `seen` describes; a link, or a file swapped in since
// the look, is refused.
common::UniqueFd open_seen_file(const fs::path& path, const struct stat& seen) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return fd;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
        opened.st_ino != seen.st_ino) {
        return common::UniqueFd();
    }
    return fd;
}

// Reads up to `capacity` bytes into `buffer`, repeating interrupted and partial reads; the
// number read, or nothing on a failure.
std::optional<std::size_t> read_up_to(int fd, char* buffer, std::size_t capacity) {
    std::size_t total = 0;
    while (total < capacity) {
        const ssize_t got = ::read(fd, buffer + total, capacity - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

// The file open as `fd`, whole, when it holds at most `max_bytes`.
std::optional<std::string> read_bounded(int fd, std::uint64_t max_bytes) {
    std::string text;
    std::array<char, 65536> chunk{};
    while (true) {
        const auto got = read_up_to(fd, chunk.data(), chunk.size());
        if (!got) return std::nullopt;
        if (*got == 0) return text;
        text.append(chunk.data(), *got);
        if (text.size() > max_bytes) return std::nullopt;
    }
}

std::string marker_content(std::string_view account_id, detail::HomeMarker marker) {
    std::string content(marker == detail::HomeMarker::RetainedHistory ? "vellumgate-retained-history-v1\n"
                                                                      : "vellumgate-sign-in-pending-v1\n");
    content += account_id;
    content += '\n';
    return content;
}

// One try at deleting the directory `name` under `parent_fd` with everything in it. Each level
// is opened without following a link, so a link inside the tree is deleted as an entry and its
// target is never reached. 0 or the errno of the first failure.
int remove_tree_at(int parent_fd, const char* name, std::size_t depth) {
    if (depth > max_removal_depth) {
        return ELOOP;
    }
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // Listed first and deleted afterwards, so the listing never runs over a changing directory.
    std::vector<std::pair<std::string, bool>> entries;  // name, whether it is a directory
    int error = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                is_directory = S_ISDIR(info.st_mode);
            }
        }
        entries.emplace_back(entry_name, is_directory);
        errno = 0;
    }
    if (errno != 0) {
        error = errno;
    }
    for (const auto& [entry_name, is_directory] : entries) {
        if (error != 0) break;
        int result = 0;
        if (is_directory) {
            result = remove_tree_at(::dirfd(directory), entry_name.c_str(), depth + 1);
        } else if (::unlinkat(::dirfd(directory), entry_name.c_str(), 0) != 0) {
            result = errno;
        }
        // An entry that went away by itself is as good as deleted.
        if (result != 0 && result != ENOENT) {
            error = result;
        }
    }
    ::closedir(directory);
    if (error != 0) {
        return error;
    }
    return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// One try at deleting the entry at `path`, by the kind it was seen as.
int remove_entry(const fs::path& path, bool is_directory) {
    if (!is_directory) {
        // unlink never follows a link: the link goes and its target stays.
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    }
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const common::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) {
        return errno;
    }
    return remove_tree_at(parent_fd.get(), path.filename().c_str(), 0);
}

}  // namespace

// ---- The credential backup ----

AuthFileBackup::AuthFileBackup(std::size_t size) : m_bytes(new char[size]()), m_size(size) {}

AuthFileBackup::AuthFileBackup(AuthFileBackup&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_size(std::exchange(other.m_size, 0)) {}

AuthFileBackup& AuthFileBackup::operator=(AuthFileBackup&& other) noexcept {
    if (this != &other) {
        clear();
        m_bytes = std::move(other.m_bytes);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

AuthFileBackup::~AuthFileBackup() { clear(); }

void AuthFileBackup::clear() noexcept {
    if (m_bytes) {
        // OPENSSL_cleanse is a zeroing the compiler may not drop as a dead store before the free.
        OPENSSL_cleanse(m_bytes.get(), m_size);
    }
    m_bytes.reset();
    m_size = 0;
}

namespace detail {

Result<std::optional<struct stat>, Error> look(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::optional<struct stat>{};
        }
        return fail(Error::Unavailable);
    }
    return std::optional<struct stat>{info};
}

Result<std::optional<std::string>, Error> read_optional_file(const fs::path& path, std::uint64_t max_bytes) {
    auto seen = look(path);
    if (!seen) {
        return fail(seen.error());
    }
    if (!*seen) {
        return std::optional<std::string>{};
    }
    if (!S_ISREG((*seen)->st_mode) || static_cast<std::uint64_t>((*seen)->st_size) > max_bytes) {
        return fail(Error::Unavailable);
    }
    const common::UniqueFd fd = open_seen_file(path, **seen);
    if (!fd.valid()) {
        return fail(Error::Unavailable);
    }
    auto text = read_bounded(fd.get(), max_bytes);
    if (!text) {
        return fail(Error::Unavailable);
    }
    return std::optional<std::string>{std::move(*text)};
}

Result<void, Error> remove_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(Error::Unavailable);
    }
    return {};
}

Result<void, Error> write_new_file(const FileOperations& operations, const fs::path& path, std::string_view bytes,
                                   PartialFile partial) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file_mode);
    if (fd < 0) {
        return fail(Error::Unavailable);
    }
    // The mode is set again because the umask may have taken bits from the one asked for.
    const bool written = ::fchmod(fd, private_file_mode) == 0 && operations.write_all(fd, path, bytes) &&
                         operations.sync_file(fd, path);
    const bool closed = ::close(fd) == 0;
    if (!written) {
        if (partial == PartialFile::Delete) {
            (void)::unlink(path.c_str());
        }
        return fail(Error::Unavailable);
    }
    if (!closed) {
        return fail(Error::Unavailable);
    }
    return {};
}

Result<std::optional<AuthFileBackup>, Error> back_up_auth_file(const fs::path& home) {
    const fs::path path = home / auth_file_name;
    auto seen = look(path);
    if (!seen) {
        return fail(seen.error());
    }
    if (!*seen) {
        return std::optional<AuthFileBackup>{};
    }
    const struct stat& info = **seen;
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > max_auth_file_bytes) {
        return fail(Error::Unavailable);
    }
    const common::UniqueFd fd = open_seen_file(path, info);
    if (!fd.valid() || ::fchmod(fd.get(), private_file_mode) != 0) {
        return fail(Error::Unavailable);
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    AuthFileBackup backup(size);
    const auto got = read_up_to(fd.get(), backup.data(), size);
    // One byte more than was seen means the file grew while it was read.
    char extra = 0;
    const auto more = read_up_to(fd.get(), &extra, 1);
    OPENSSL_cleanse(&extra, 1);
    if (!got || *got != size || !more || *more != 0) {
        return fail(Error::Unavailable);
    }
    return std::optional<AuthFileBackup>{std::move(backup)};
}

Result<void, Error> restore_owned_profile_auth(const FileOperations& operations, const fs::path& home,
                                               const AuthFileBackup& backup) {
    auto home_seen = look(home);
    if (!home_seen || !*home_seen || !S_ISDIR((*home_seen)->st_mode)) {
        return fail(Error::Unavailable);
    }
    const fs::path path = home / auth_file_name;
    // Whatever is there now is newer than the backup and is never overwritten.
    auto auth_seen = look(path);
    if (!auth_seen || *auth_seen) {
        return fail(Error::Unavailable);
    }
    if (auto written = write_new_file(operations, path, backup.view(), PartialFile::Delete); !written) {
        return written;
    }
    if (!operations.sync_directory(home)) {
        return fail(Error::Unavailable);
    }
    return {};
}

Result<void, Error> remove_owned_profile_home(const fs::path& path) {
    auto seen = look(path);
    if (!seen) {
        return fail(seen.error());
    }
    if (!*seen) {
        return {};
    }
    const mode_t kind = (*seen)->st_mode;
    if (!S_ISDIR(kind) && !S_ISLNK(kind) && !S_ISREG(kind)) {
        return fail(Error::Unavailable);
    }
    for (int attempt = 1; attempt <= removal_attempts; ++attempt) {
        const int result = remove_entry(path, S_ISDIR(kind));
        if (result == 0 || result == ENOENT) {
            return {};
        }
        if (attempt < removal_attempts) {
            std::this_thread::sleep_for(removal_retry_delay);
        }
    }
    return fail(Error::Unavailable);
}

std::string_view marker_file_name(HomeMarker marker) noexcept {
    return marker == HomeMarker::RetainedHistory ? ".vellumgate-retained-history" : ".vellumgate-sign-in-pending";
}

Result<bool, Error> home_marker_exists(const fs::path& home, std::string_view account_id, HomeMarker marker) {
    const fs::path path = home / marker_file_name(marker);
    auto seen = look(path);
    if (!seen) {
        return fail(seen.error());
    }
    if (!*seen) {
        return false;
    }
    const std::string expected = marker_content(account_id, marker);
    const struct stat& info = **seen;
    // Anything at the marker's name that is not this marker keeps the load from deleting the
    // home: it is an error, never "no marker".
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected.size()) {
        return fail(Error::Unavailable);
    }
    const common::UniqueFd fd = open_seen_file(path, info);
    if (!fd.valid() || ::fchmod(fd.get(), private_file_mode) != 0) {
        return fail(Error::Unavailable);
    }
    const auto text = read_bounded(fd.get(), expected.size());
    if (!text || *text != expected) {
        return fail(Error::Unavailable);
    }
    return true;
}

Result<void, Error> create_home_marker(const FileOperations& operations, const fs::path& home,
                                       std::string_view account_id, HomeMarker marker) {
    if (auto written = write_new_file(operations, home / marker_file_name(marker), marker_content(account_id, marker),
                                      PartialFile::Delete);
        !written) {
        return written;
    }
    if (!operations.sync_directory(home)) {
        return fail(Error::Unavailable);
    }
    return {};
}

Result<void, Error> remove_home_marker(const FileOperations& operations, const fs::path& home, HomeMarker marker) {
    const fs::path path = home / marker_file_name(marker);
    auto seen = look(path);
    if (!seen) {
        return fail(seen.error());
    }
    if (!*seen) {
        return {};
    }
    if (auto removed = remove_if_present(path); !removed) {
        return removed;
    }
    if (!operations.sync_directory(home)) {
        return fail(Error::Unavailable);
    }
    return {};
}

}  // namespace detail

}  // namespace wrenfold::profile_registry
