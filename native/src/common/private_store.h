#pragma once

// The one private store: a folder of the application's own, made (or only looked at) and checked
// once when the store is opened, and the files in it, each read whole within its bound and
// replaced atomically through a `PrivateTemporary` (".<name>.vellumgate-<pid>-<sequence>.tmp"),
// the one name scheme of temporaries, which the opening sweeps for those of writers that died.
// Every store of the application's own keeps its files through one of these and maps
// `PrivateFileError` to its own error type. A store holds its folder's path and its writer only,
// so a copy may be used on any thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/private_files.h"
#include "common/result.h"

namespace wrenfold::common {

// Writes all of `bytes` into `fd`; false on a failure. The seam through which a store's
// temporaries get their content, so that a test can make a write fail partway.
using StoreWriter = std::function<bool(int fd, std::string_view bytes)>;

// The writer of a full disk: the first `limit` bytes are written, and a write of more fails.
[[nodiscard]] StoreWriter writer_failing_after(std::size_t limit);

// How an opening treats the store's folder.
enum class FolderSetup {
    // Made when missing, its ancestors too, and set to 0700 when it exists.
    Make,
    // Made when missing, in a parent that must exist; set to 0700 when it exists.
    MakeInExistingParent,
    // Only looked at: a folder that is missing or not private fails the opening, and nothing is
    // changed. For a read at start that must leave a folder it cannot trust as it found it.
    LookOnly,
};

// What an opening does when the lock its sweep runs under stays held by another process.
enum class HeldSweepLock {
    FailsTheOpening,  // `Busy`
    PostponesTheSweep,  // to the next opening; the store opens
};

// The lock that every writer of the folder holds from creating its temporary to renaming it, so
// that under it no writer is between the two steps and the sweep cannot take a temporary that is
// being written, even one of a process in another process namespace.
struct SweepLock {
    std::string file_name;  // the file whose lock it is
    std::chrono::milliseconds patience;
    HeldSweepLock when_held = HeldSweepLock::PostponesTheSweep;
};

// A scheme of temporary names that earlier builds used, which the opening still sweeps.
struct EarlierTemporaries {
    enum class Form {
        // "<prefix><32 hex digits>.tmp", with no process in the name: one that has not changed for
        // ten minutes cannot be a write under way.
        RandomToken,
        // ".<file name>.<pid>.<sequence>.tmp": taken once its process is gone.
        DottedProcess,
    };
    Form form;
    std::string name;  // the prefix of a `RandomToken` name, the file name of a `DottedProcess` one
};

// Whether the store's writers make temporaries, which the opening then sweeps.
enum class StoreTemporaries {
    SweptAtOpening,
    // Each writer sweeps those of its file under the lock it holds for the whole change
    // (`remove_abandoned_temporaries`): for a store that each process opens for one change.
    SweptByWriters,
    // Its files are only ever created whole under their own names (`create`), which leaves no
    // temporary behind: the opening reads no listing.
    NeverMade,
};

struct StoreOptions {
    FolderSetup folder = FolderSetup::Make;
    StoreTemporaries temporaries = StoreTemporaries::SweptAtOpening;
    // The one file whose temporaries the opening removes; empty for a store of many records, whose
    // sweep takes the temporaries of every name in the folder.
    std::string file_name;
    // Empty when writers take no lock: every write then replaces the whole file with one
    // process's content, so the last writer wins as it would under a lock, and the sweep takes
    // only the temporaries of processes that are gone.
    std::optional<SweepLock> sweep_lock;
    std::vector<EarlierTemporaries> earlier_temporaries;
    // Empty: every byte is written.
    StoreWriter writer;
};

// How a read treats the permission bits of the file it finds.
enum class FoundBits {
    // A file whose bits earlier builds, a backup or the user may have opened: they are set to
    // exactly 0600 before it is read, through the descriptor of the file that was looked at, so a
    // file swapped for a link meanwhile cannot have another file's bits changed. A file whose
    // bits cannot be set (another owner's) is `UnsafePermissions`.
    Repair,
    // Only a file without group or other bits is read; any other is `UnsafePermissions`.
    MustBePrivate,
};

// Whether a read takes a file that has other names too (hard links elsewhere).
enum class OtherNames { Allowed, Refused };

struct ReadRule {
    std::uint64_t cap = 0;  // most bytes; a larger file is `SizeOutOfRange`
    FoundBits bits = FoundBits::MustBePrivate;
    OtherNames other_names = OtherNames::Allowed;  // refused, a second name is `UnsafePath`
};

class PrivateStore {
public:
    // Makes or looks at the folder as `options.folder` says, then removes the temporaries that
    // writers left when they died between creating one and renaming it: those of the one scheme
    // whose process is gone, and those of the earlier schemes, under the sweep lock when the
    // store has one. A failure of the sweep only leaves a file behind.
    [[nodiscard]] static Result<PrivateStore, PrivateFileError> open(const std::filesystem::path& folder,
                                                                     StoreOptions options = {});

    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return m_folder; }
    // The path of the file `name` in the folder.
    [[nodiscard]] std::filesystem::path path(std::string_view name) const { return m_folder / name; }

    // The whole file `name`, or nothing when no entry has that name. A link, or anything but a
    // regular file, is `UnsafePath`; a file over the cap (when looked at or while read) is
    // `SizeOutOfRange`. The bytes read are those of the file looked at, never of one swapped in.
    [[nodiscard]] Result<std::optional<std::string>, PrivateFileError> read(std::string_view name,
                                                                            const ReadRule& rule) const;

    // Replaces the file `name` atomically: the bytes go into a temporary of the one scheme
    // through the store's writer, which is flushed and closed, renamed over the file, and the
    // folder is flushed. On any failure the temporary is removed and the file keeps its previous
    // content. A target that is a link or not private is refused, never replaced. `Unflushed`
    // leaves out both flushes, for a file that is only a hint.
    [[nodiscard]] Result<void, PrivateFileError> replace(std::string_view name, std::string_view bytes,
                                                         Durability durability = Durability::Flushed) const;

    // Writes a new file `name` once, with exactly mode 0600, flushed; an existing entry of that
    // name is never replaced or followed (`IoFailed`). The folder is not flushed.
    [[nodiscard]] Result<void, PrivateFileError> create(std::string_view name, std::string_view bytes) const;

    // Deletes the file `name`: true when it was there, false when no entry had the name. A
    // directory is refused (`IoFailed`) and a link goes without its target.
    [[nodiscard]] Result<bool, PrivateFileError> remove(std::string_view name) const;

    // Flushes the folder, so that the files created, renamed or deleted in it last survive a
    // power cut.
    [[nodiscard]] Result<void, PrivateFileError> flush() const;

    // The lock guarding the file `name` across processes (see `FileLock`).
    [[nodiscard]] Result<FileLock, PrivateFileError> lock(std::string_view name, std::chrono::milliseconds patience,
                                                          LockFileLife life = LockFileLife::RemovedOnRelease) const;

    // The sweep of the opening again, for a store whose writers each open it once and then hold
    // its lock long enough to sweep under it. Only the temporaries of `name` whose process is gone.
    void remove_abandoned_temporaries(std::string_view name) const noexcept;

private:
    PrivateStore(std::filesystem::path folder, StoreWriter writer)
        : m_folder(std::move(folder)), m_writer(std::move(writer)) {}

    std::filesystem::path m_folder;
    StoreWriter m_writer;
};

// A file name of a store: one component, neither "." nor "..", with no slash or NUL, valid UTF-8.
[[nodiscard]] bool valid_store_file_name(std::string_view name) noexcept;

}  // namespace wrenfold::common
