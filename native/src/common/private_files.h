#pragma once

// Owner-only state files: checks that a file or folder is private, bounded reads that re-check
// the file's identity after opening it, atomic replacement through a unique temporary in the
// same folder, and an advisory lock beside a file. Every store of the application's own builds
// on these; a store maps `PrivateFileError` to its own error type.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/utf8.h"

namespace wrenfold::common {

enum class PrivateFileError {
    UnsafePath,  // not absolute, not the expected type, a symbolic link, or swapped under us
    UnsafePermissions,  // group or other bits where none are allowed
    SizeOutOfRange,  // a bounded read found an empty file or one over its cap
    Busy,  // the lock stayed held by another process for the whole wait
    IoFailed,  // any other failure of the operating system
};

[[nodiscard]] std::string_view display_text(PrivateFileError error);

// Which permission bits a file may have.
enum class PermissionRule {
    Private,  // no group or other bit (mode & 077 == 0)
    NotSharedWritable,  // no group-write or other-write bit (mode & 022 == 0)
};

[[nodiscard]] constexpr bool permits(PermissionRule rule, mode_t mode) noexcept {
    switch (rule) {
        case PermissionRule::Private: return (mode & 077) == 0;
        case PermissionRule::NotSharedWritable: return (mode & 022) == 0;
    }
    return false;
}

inline constexpr std::size_t unbounded_text = std::numeric_limits<std::size_t>::max();

// 1 to `max_bytes` bytes, free of NUL, LF and CR (which would break the line-based records and
// the commands that carry paths).
[[nodiscard]] bool single_line_text(std::string_view text, std::size_t max_bytes = unbounded_text) noexcept;
// `single_line_text`, and valid UTF-8.
[[nodiscard]] bool valid_path_text(std::string_view text, std::size_t max_bytes = unbounded_text) noexcept;
// `valid_path_text`, and absolute.
[[nodiscard]] bool valid_absolute_path_text(std::string_view text, std::size_t max_bytes = unbounded_text) noexcept;

// The process-wide sequence of temporary names and lock tokens: each call returns a fresh value
// (one atomic fetch-and-add), starting from 0.
[[nodiscard]] std::uint64_t next_file_sequence() noexcept;

// The private-location check: an absolute path whose parent is a private directory and which is
// either absent or a private regular file. Links are never followed at the final component.
[[nodiscard]] Result<void, PrivateFileError> validate_private_location(const std::filesystem::path& path);

// False when the parent or the file is absent; otherwise the same rules as above.
[[nodiscard]] Result<bool, PrivateFileError> private_file_exists(const std::filesystem::path& path);

// A regular file of 1 to `cap` bytes whose bits satisfy `rule`, read whole. The size is checked
// before opening and while reading (never more than cap + 1 bytes), and the open file must be the
// one that was looked at (same device and inode), else `UnsafePath`.
[[nodiscard]] Result<std::string, PrivateFileError> read_bounded_file(const std::filesystem::path& path,
                                                                      std::uint64_t cap, PermissionRule rule);

// An open, exclusively created 0600 file named ".<name>.vellumgate-<pid>-<sequence>.tmp" in
// `directory`. Owns the descriptor; the file itself is not removed by the destructor.
class PrivateTemporary {
public:
    PrivateTemporary(PrivateTemporary&& other) noexcept;
    PrivateTemporary& operator=(PrivateTemporary&& other) noexcept;
    PrivateTemporary(const PrivateTemporary&) = delete;
    PrivateTemporary& operator=(const PrivateTemporary&) = delete;
    ~PrivateTemporary();

    [[nodiscard]] static Result<PrivateTemporary, PrivateFileError> create(const std::filesystem::path& directory,
                                                                           std::string_view file_name);
    // The same for a name of the caller's own: exactly `path`, created new. The errno of the
    // failure otherwise (EEXIST when the name is taken).
    [[nodiscard]] static Result<PrivateTemporary, int> create_exact(const std::filesystem::path& path);

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
    [[nodiscard]] int fd() const noexcept { return m_fd; }
    // Closes the descriptor; a failure of close is reported (it can carry a write error).
    [[nodiscard]] Result<void, PrivateFileError> close();

private:
    PrivateTemporary(std::filesystem::path path, int fd) noexcept : m_path(std::move(path)), m_fd(fd) {}
    std::filesystem::path m_path;
    int m_fd = -1;
};

// Writes `bytes` into a new file at `path` with exactly mode 0600, whatever the umask, flushed to
// stable storage and closed. An existing file or link of that name is never replaced or followed
// (`IoFailed`); on any failure after the creation the file is removed again.
[[nodiscard]] Result<void, PrivateFileError> write_new_private_file(const std::filesystem::path& path,
                                                                    std::string_view bytes);

// Writes the content of a replacement into `fd`; false on failure. The seam lets a caller stream
// the content and lets tests fail a write partway.
using ContentWriter = bool (*)(int fd, const void* context);

// Removes the temporaries that writers of `path` left when they died between creating one and
// renaming it: regular files named exactly ".<name>.vellumgate-<pid>-<sequence>.tmp" beside
// `path` whose process no longer exists. The temporary of a live process (or one whose liveness
// cannot be told), a link and any other name are kept. Best effort: a failure only leaves a file
// behind. Callers hold the lock guarding `path`, so no writer of theirs is between the two steps.
void remove_abandoned_temporaries(const std::filesystem::path& path) noexcept;
// The same for every file of `directory`: the temporaries of any name whose process is gone.
void remove_abandoned_temporaries_in(const std::filesystem::path& directory) noexcept;

// Whether a replacement must survive a crash of the system. A file that is only a hint, rebuilt
// whenever it is found missing, stale or torn, skips the two flushes, which cost more than
// writing it.
enum class Durability { Flushed, Unflushed };

// The process a file's name says wrote it, or nothing when the name is not one of those meant.
using FileOwner = std::optional<pid_t> (*)(std::string_view entry, const void* context);
// Removes the regular files of `directory` whose name `owner_of` ties to a process that is
// certainly gone; a link, the file of a live process (or one whose liveness cannot be told) and
// any other name are kept. Best effort, as the sweeps above, which it serves.
void remove_files_of_gone_processes(const std::filesystem::path& directory, FileOwner owner_of,
                                    const void* context) noexcept;

// Replaces the private file at `path` atomically: a unique temporary in the same folder gets the
// whole content, is flushed (data and metadata) and closed, the location is checked again, the
// temporary is renamed over the target and the folder is flushed. On any failure the temporary
// is deleted and the target keeps its previous content. `Durability::Unflushed` leaves out both
// flushes: other processes still see the old content or the new one whole, but after a crash of
// the system the target may hold either, or neither whole.
[[nodiscard]] Result<void, PrivateFileError> atomic_private_write(const std::filesystem::path& path,
                                                                  std::string_view bytes,
                                                                  Durability durability = Durability::Flushed);
[[nodiscard]] Result<void, PrivateFileError> atomic_private_write_with(const std::filesystem::path& path,
                                                                       ContentWriter write, const void* context,
                                                                       Durability durability = Durability::Flushed);

// Opens the directory read-only and flushes it to stable storage.
[[nodiscard]] Result<void, PrivateFileError> sync_directory(const std::filesystem::path& directory);

// Deletes a private file (absent is `IoFailed`) and flushes its folder.
[[nodiscard]] Result<void, PrivateFileError> remove_private_file(const std::filesystem::path& path);

// What making a private directory does when its parent is missing too.
enum class MissingAncestors {
    Refuse,  // `UnsafePath`: the directory goes only where a folder of the caller's choice exists
    Create,  // made as any program makes them (the umask decides): only the directory itself is private
};

// The one maker of the application's private folders. Creates the directory with mode 0700, or
// forces an existing one to 0700 (one that another process made meanwhile counts as existing),
// then checks that it is a private directory of this user. The directory itself is never a
// symbolic link (`UnsafePath`), while its ancestors may be; a parent that others may write is
// refused when the directory is made in it, since they could swap it (`UnsafePermissions`).
// Bits that cannot be changed and a directory of another owner are `UnsafePermissions`.
[[nodiscard]] Result<void, PrivateFileError> ensure_private_directory(
    const std::filesystem::path& directory, MissingAncestors ancestors = MissingAncestors::Refuse);

// The same check without any change: `directory` must already be a private directory of this
// user that is not a symbolic link.
[[nodiscard]] Result<void, PrivateFileError> check_private_directory(const std::filesystem::path& directory);

// Sets an existing directory to mode 0700 through a descriptor opened without following links,
// so a directory swapped for a link after a look cannot redirect the change. Absent, a link or
// not a directory is `UnsafePath`; bits that cannot be changed (another owner) are
// `UnsafePermissions`.
[[nodiscard]] Result<void, PrivateFileError> restrict_directory_to_owner(const std::filesystem::path& directory);

// The canonical parent (which must exist) joined with the unchanged file name.
[[nodiscard]] Result<std::filesystem::path, PrivateFileError> canonical_candidate(const std::filesystem::path& path);
// The private-location check (missing parent is `UnsafePath`), then `canonical_candidate`.
[[nodiscard]] Result<std::filesystem::path, PrivateFileError> canonical_private_candidate(
    const std::filesystem::path& path);
// The private-location check, then the existing regular file's canonical path.
[[nodiscard]] Result<std::filesystem::path, PrivateFileError> canonical_existing_private_file(
    const std::filesystem::path& path);
// The canonical path of an absolute path that resolves to a regular file (bits not checked).
[[nodiscard]] Result<std::filesystem::path, PrivateFileError> canonical_executable(const std::filesystem::path& path);

// An existing file looked at through a path-only descriptor opened without following a link,
// for a store that sets its file's bits before reading it: the bits and the read both reach the
// file that was looked at, so a file swapped for a link meanwhile cannot have another file's bits
// changed or be read in its place. Owns the descriptor.
class ExaminedFile {
public:
    ExaminedFile(ExaminedFile&& other) noexcept;
    ExaminedFile& operator=(ExaminedFile&& other) noexcept;
    ExaminedFile(const ExaminedFile&) = delete;
    ExaminedFile& operator=(const ExaminedFile&) = delete;
    ~ExaminedFile();

    // The errno of the failure when nothing can be looked at (ENOENT when the name is absent).
    // A symbolic link is examined itself: its type says so.
    [[nodiscard]] static Result<ExaminedFile, int> open(const std::filesystem::path& path);

    // What fstat said of it when it was opened.
    [[nodiscard]] const struct stat& info() const noexcept { return m_info; }
    [[nodiscard]] bool is_regular() const noexcept;
    // Sets exactly `mode`; false when that cannot be done.
    [[nodiscard]] bool restrict_mode(mode_t mode) const noexcept;
    // At most `limit` bytes of the file, read through a descriptor reopened from this one;
    // nothing when it cannot be opened or read.
    [[nodiscard]] std::optional<std::string> read_up_to(std::size_t limit) const;

private:
    ExaminedFile(int fd, const struct stat& info) noexcept : m_fd(fd), m_info(info) {}
    int m_fd = -1;
    struct stat m_info {};
};

// What becomes of a lock file when its holder lets go.
enum class LockFileLife {
    // The holder deletes it: for locks of many short-lived records, whose files would pile up.
    RemovedOnRelease,
    // It stays, empty, for the next holder: for the lock of one store taken on every change,
    // where creating and deleting a file each time costs more than the change itself (and adds
    // both to the folder's next flush).
    Kept,
};

// A held lock guarding `file`: the lock file ".<name>.vellumgate-lock" beside it. Mutual exclusion
// is an advisory `flock` on the lock file, so the kernel releases it when the holder dies and a
// lock file left by a dead holder never blocks anyone; the lock counts only once the name still
// names the file locked, so a file deleted or replaced meanwhile is never taken for it.
// A lock file of our own with other bits than 0600 (its creator died before setting them) is
// taken and given 0600; one of another owner is never changed, and refused unless private.
// Acquisition tries 50 times, 2 ms apart, then gives `Busy`. A lock file removed on release holds
// the token "<pid>:<sequence>\n" while held, and destruction deletes it only when it still holds
// this token, then releases the flock; a kept lock file is never written, and destruction only
// releases the flock.
class FileLock {
public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    [[nodiscard]] static Result<FileLock, PrivateFileError> acquire(const std::filesystem::path& file);
    // The same, trying for about `patience` instead of the default 100 ms: for a store whose
    // holders write and flush a file while they hold it, which under several processes at once
    // takes longer than that.
    [[nodiscard]] static Result<FileLock, PrivateFileError> acquire(const std::filesystem::path& file,
                                                                    std::chrono::milliseconds patience,
                                                                    LockFileLife life = LockFileLife::RemovedOnRelease);

    [[nodiscard]] const std::filesystem::path& lock_path() const noexcept { return m_lock_path; }
    // What the lock file holds while this lock is held; empty for a kept lock file.
    [[nodiscard]] const std::string& token() const noexcept { return m_token; }

private:
    FileLock(std::filesystem::path lock_path, std::string token, int fd) noexcept
        : m_lock_path(std::move(lock_path)), m_token(std::move(token)), m_fd(fd) {}
    // Whether this lock's file goes when it is released: only then does it hold a token.
    [[nodiscard]] bool removes_file() const noexcept { return !m_token.empty(); }
    void release() noexcept;

    std::filesystem::path m_lock_path;
    std::string m_token;
    int m_fd = -1;
};

inline constexpr int file_lock_attempts = 50;
inline constexpr int file_lock_retry_ms = 2;
inline constexpr int temporary_create_attempts = 32;

}  // namespace wrenfold::common
