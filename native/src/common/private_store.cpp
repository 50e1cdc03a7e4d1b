/*
 * Keeps small private files in one folder and turns file names into paths only after checking
 * them, so a name cannot lead outside the folder. Opening a store checks the configured names,
 * prepares the folder, settles on a writer and then, if asked to, sweeps leftover temporaries,
 * under a lock when one is configured. After that the folder path and the writer are the store's
 * entire state, and each operation goes back to the file system. A replacement passes its bytes
 * through a plain function pointer to the store's writer. The sweep helpers judge a leftover by
 * its name plus either its owning process or its age.
 */
#include "common/private_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>

#include "common/fd_io.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace wrenfold::common {

namespace fs = std::filesystem;

namespace {

// How long an earlier build's temporary, which names no process, must have stayed unchanged
// before the sweep takes it: no write of a small state file takes anywhere near as long.
constexpr std::time_t earlier_temporary_age_seconds = 600;
constexpr std::size_t random_token_digits = 32;

// Carries a writer and its bytes through the untyped context pointer of the atomic write. Both
// members are borrowed, so the writer and the bytes must outlive that call.
struct WriteThrough {
    const StoreWriter* writer;
    std::string_view bytes;
};

bool write_through(int fd, const void* context) {
    const auto* through = static_cast<const WriteThrough*>(context);
    return (*through->writer)(fd, through->bytes);
}

// A decimal number of at most 18 digits at the start of `entry`, taken off it; nothing when it
// has no digit or more than 18.
std::optional<std::uint64_t> take_short_number(std::string_view& entry) {
    // Eighteen digits give at most 999999999999999999, which fits in 64 bits, so the
    // multiplication below cannot overflow.
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < entry.size() && digits < 18 && entry[digits] >= '0' && entry[digits] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(entry[digits] - '0');
        ++digits;
    }
    // A digit still standing after eighteen means the number is longer, and it is refused whole
    // rather than split. `entry` is then left untouched.
    if (digits == 0 || (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9')) {
        return std::nullopt;
    }
    entry.remove_prefix(digits);
    return value;
}

// The process that wrote a temporary of the earlier dotted scheme, ".<file>.<pid>.<sequence>.tmp".
std::optional<pid_t> dotted_temporary_owner(std::string_view entry, const void* context) {
    // The context must point to a `std::string`, as `sweep` passes it; a pointer to another string
    // type would be misread by this cast.
    const std::string& file_name = *static_cast<const std::string*>(context);
    const auto take = [&entry](std::string_view expected) {
        if (!entry.starts_with(expected)) return false;
        entry.remove_prefix(expected.size());
        return true;
    };
    // With the file name "state", ".state.412.7.tmp" shrinks to "412.7.tmp" here, then pid 412 is
    // taken, then "." and 7, and exactly ".tmp" must remain. The file name is matched literally,
    // so dots inside it do no harm.
    if (!take(".") || !take(file_name) || !take(".")) return std::nullopt;
    const auto pid = take_short_number(entry);
    if (!pid || !take(".") || !take_short_number(entry) || entry != ".tmp") return std::nullopt;
    // Checked before the cast, since a larger number would change value when narrowed to `pid_t`
    // and name a different process.
    if (*pid < 1 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

bool random_token_temporary(std::string_view entry, std::string_view prefix) {
    constexpr std::string_view suffix = ".tmp";
    // The exact length leaves precisely 32 characters between prefix and suffix: a prefix of 6
    // needs an entry of 6 + 32 + 4 = 42. It also keeps the `substr` below in range.
    if (entry.size() != prefix.size() + random_token_digits + suffix.size() || !entry.starts_with(prefix) ||
        !entry.ends_with(suffix)) {
        return false;
    }
    const std::string_view token = entry.substr(prefix.size(), random_token_digits);
    for (const char c : token) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

// Removes the regular files of `directory` named "<prefix><32 hex digits>.tmp" that have not
// changed for ten minutes.
void remove_unchanged_token_temporaries(const fs::path& directory_path, std::string_view prefix) noexcept {
    // Entries are later examined and deleted relative to this descriptor, so renaming the folder
    // or swapping its path midway cannot redirect the sweep.
    const int directory_fd = ::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_fd < 0) return;
    // On success the stream owns the descriptor; on failure it still belongs to this function and
    // must be closed here.
    DIR* directory = ::fdopendir(directory_fd);
    if (directory == nullptr) {
        ::close(directory_fd);
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(directory)) {
        if (!random_token_temporary(entry->d_name, prefix)) continue;
        struct stat info {};
        // Not following links means a link with a matching name is seen as a link and skipped,
        // whatever it points to.
        if (::fstatat(directory_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        // An age of 599 seconds keeps the file and 600 lets it go. A modification time in the
        // future gives a negative age, which also keeps it.
        if (now - info.st_mtime < earlier_temporary_age_seconds) continue;
        (void)::unlinkat(directory_fd, entry->d_name, 0);
    }
    ::closedir(directory);  // closes directory_fd too
}

// Reports nothing, so a failed sweep cannot fail an opening. The current scheme is swept for one
// file or for the whole folder, then each earlier scheme by its own test.
void sweep(const PrivateStore& store, const StoreOptions& options) noexcept {
    if (options.file_name.empty()) {
        remove_abandoned_temporaries_in(store.folder());
    } else {
        store.remove_abandoned_temporaries(options.file_name);
    }
    for (const auto& earlier : options.earlier_temporaries) {
        switch (earlier.form) {
            case EarlierTemporaries::Form::RandomToken:
                remove_unchanged_token_temporaries(store.folder(), earlier.name);
                break;
            case EarlierTemporaries::Form::DottedProcess:
                remove_files_of_gone_processes(store.folder(), &dotted_temporary_owner, &earlier.name);
                break;
        }
    }
}

}  // namespace

StoreWriter writer_failing_after(std::size_t limit) {
    return [limit](int fd, std::string_view bytes) {
        // With a limit of 10, ten bytes succeed, while eleven leave ten in the file and report
        // failure.
        if (bytes.size() <= limit) return write_all(fd, bytes);
        (void)write_all(fd, bytes.substr(0, limit));
        return false;
    };
}

bool valid_store_file_name(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && is_valid_utf8(name);
}

Result<PrivateStore, PrivateFileError> PrivateStore::open(const fs::path& folder_in, StoreOptions options) {
    // Both configured names are checked before the folder is touched, so a bad option creates
    // nothing on disk.
    if (!options.file_name.empty() && !valid_store_file_name(options.file_name)) {
        return fail(PrivateFileError::UnsafePath);
    }
    if (options.sweep_lock && !valid_store_file_name(options.sweep_lock->file_name)) {
        return fail(PrivateFileError::UnsafePath);
    }
    // "/a/b/" names the folder "/a/b".
    std::string text = folder_in.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // A trailing slash would make the system resolve a link at the last component despite
    // `O_NOFOLLOW`. The size test above keeps "/" from becoming empty.
    fs::path folder(std::move(text));
    Result<void, PrivateFileError> ready;
    switch (options.folder) {
        case FolderSetup::Make: ready = ensure_private_directory(folder, MissingAncestors::Create); break;
        case FolderSetup::MakeInExistingParent:
            ready = ensure_private_directory(folder, MissingAncestors::Refuse);
            break;
        case FolderSetup::LookOnly: ready = check_private_directory(folder); break;
    }
    if (!ready) return fail(ready.error());
    StoreWriter writer = std::move(options.writer);
    // Calling an empty `std::function` throws, so a default is put in place here and `replace` can
    // call the writer without a test.
    if (!writer) writer = [](int fd, std::string_view bytes) { return write_all(fd, bytes); };
    PrivateStore store(std::move(folder), std::move(writer));
    if (options.temporaries != StoreTemporaries::SweptAtOpening) return store;
    if (!options.sweep_lock) {
        sweep(store, options);
        return store;
    }
    // `held` stays in scope until the function returns, which keeps the lock through the sweep
    // below.
    auto held = store.lock(options.sweep_lock->file_name, options.sweep_lock->patience);
    if (held) {
        sweep(store, options);
    } else if (options.sweep_lock->when_held == HeldSweepLock::FailsTheOpening) {
        // Any failure to take the lock ends up here, not just a lock that stayed held; under the
        // other setting the store opens unswept.
        return fail(held.error());
    }
    return store;
}

Result<std::optional<std::string>, PrivateFileError> PrivateStore::read(std::string_view name,
                                                                        const ReadRule& rule) const {
    if (!valid_store_file_name(name)) return fail(PrivateFileError::UnsafePath);
    auto examined = ExaminedFile::open(path(name));
    if (!examined) {
        // Absence is a successful read with no value, which callers can tell from an empty file, a
        // value of zero length.
        if (examined.error() == ENOENT) return std::optional<std::string>();
        return fail(PrivateFileError::IoFailed);
    }
    const struct stat& info = examined->info();
    if (!examined->is_regular()) return fail(PrivateFileError::UnsafePath);
    if (rule.other_names == OtherNames::Refused && info.st_nlink != 1) return fail(PrivateFileError::UnsafePath);
    if (static_cast<std::uint64_t>(info.st_size) > rule.cap) return fail(PrivateFileError::SizeOutOfRange);
    switch (rule.bits) {
        case FoundBits::Repair:
            // Comes after the type, link count and size checks, so a file refused by those keeps
            // its bits.
            if (!examined->restrict_mode(0600)) return fail(PrivateFileError::UnsafePermissions);
            break;
        case FoundBits::MustBePrivate:
            if (!permits(PermissionRule::Private, info.st_mode)) return fail(PrivateFileError::UnsafePermissions);
            break;
    }
    // One byte past the cap tells a file that grew since the look from one that fills it.
    const std::size_t limit = rule.cap < std::numeric_limits<std::size_t>::max() ? rule.cap + 1 : rule.cap;
    auto bytes = examined->read_up_to(limit);
    if (!bytes) return fail(PrivateFileError::IoFailed);
    // With a cap of 100 up to 101 bytes are requested: 100 pass, and 101 show that the file grew
    // after its size was checked.
    if (bytes->size() > rule.cap) return fail(PrivateFileError::SizeOutOfRange);
    return std::optional<std::string>(std::move(*bytes));
}

Result<void, PrivateFileError> PrivateStore::replace(std::string_view name, std::string_view bytes,
                                                     Durability durability) const {
    if (!valid_store_file_name(name)) return fail(PrivateFileError::UnsafePath);
    // Lives on this stack frame and points at the store's own writer, which suffices because the
    // write finishes before `replace` returns.
    const WriteThrough through{&m_writer, bytes};
    return atomic_private_write_with(path(name), &write_through, &through, durability);
}

Result<void, PrivateFileError> PrivateStore::create(std::string_view name, std::string_view bytes) const {
    if (!valid_store_file_name(name)) return fail(PrivateFileError::UnsafePath);
    // Does not go through the store's writer, so a writer made to fail has no effect on files
    // created this way.
    return write_new_private_file(path(name), bytes);
}

Result<bool, PrivateFileError> PrivateStore::remove(std::string_view name) const {
    if (!valid_store_file_name(name)) return fail(PrivateFileError::UnsafePath);
    // unlink never follows a link and refuses a directory.
    if (::unlink(path(name).c_str()) == 0) return true;
    // A file already gone counts as success, so removing the same name twice gives true, then
    // false.
    if (errno == ENOENT) return false;
    return fail(PrivateFileError::IoFailed);
}

Result<void, PrivateFileError> PrivateStore::flush() const { return sync_directory(m_folder); }

Result<FileLock, PrivateFileError> PrivateStore::lock(std::string_view name, std::chrono::milliseconds patience,
                                                      LockFileLife life) const {
    if (!valid_store_file_name(name)) return fail(PrivateFileError::UnsafePath);
    return FileLock::acquire(path(name), patience, life);
}

void PrivateStore::remove_abandoned_temporaries(std::string_view name) const noexcept {
    // There is no result to carry an error, so a bad name is ignored.
    if (!valid_store_file_name(name)) return;
    // The qualification is needed: unqualified, the name would find this member, not the free
    // function.
    common::remove_abandoned_temporaries(path(name));
}

}  // namespace wrenfold::common
