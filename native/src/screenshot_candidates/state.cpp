#include "screenshot_candidates/screenshot_candidates.h"

#include "common/fd_io.h"
#include "common/private_files.h"
#include "common/strict_json.h"
#include "common/utf8.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace wrenfold::screenshot_candidates {
namespace {

namespace fs = std::filesystem;

// Writers flush the file and its folder while they hold the lock, which under several processes
// at once takes longer than the lock's default wait.
constexpr std::chrono::milliseconds store_lock_patience{5000};

std::optional<fs::path> canonical_directory(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path result(resolved);
    std::free(resolved);
    struct stat info {};
    if (::stat(result.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return result;
}

FolderTime folder_time(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

std::vector<ScreenshotCandidateDto> first_candidates(const std::vector<DiscoveredScreenshot>& files) {
    std::vector<ScreenshotCandidateDto> candidates;
    for (const auto& file : files) {
        if (candidates.size() == max_candidates) break;
        candidates.push_back({candidate_id(file), file.name, common::lossy_utf8(file.path.native()), file.modified_ms});
    }
    return candidates;
}

ConfiguredFolder folder_from(fs::path root, FolderTime modified, const std::vector<DiscoveredScreenshot>& files) {
    ConfiguredFolder folder{std::move(root), modified, first_candidates(files), {}, false};
    for (const auto& file : files) folder.seen[file.path] = {file.size, file.modified_ms};
    return folder;
}

ScreenshotCandidateScanDto ready(const ConfiguredFolder& folder) {
    return {true, ScanStatus::Ready, folder_display_name(folder.root), folder.candidates};
}

// Creates the folder when missing, with its parents; an existing one must be a directory and not
// a link. Either way it ends owner-only.
Result<void, std::string> ensure_store_directory(const fs::path& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) return fail("cannot examine " + directory.string() + ": " + std::strerror(errno));
        std::error_code error;
        fs::create_directories(directory, error);
        if (error) return fail("cannot create " + directory.string() + ": " + error.message());
    } else if (!S_ISDIR(info.st_mode)) {
        return fail(std::string(display_text(ScreenshotStoreError::DirectoryUnsafe)));
    }
    if (auto restricted = common::restrict_directory_to_owner(directory); !restricted) {
        return fail(restricted.error() == common::PrivateFileError::UnsafePath
                        ? std::string(display_text(ScreenshotStoreError::DirectoryUnsafe))
                        : "cannot make " + directory.string() +
                              " private: " + std::string(common::display_text(restricted.error())));
    }
    return {};
}

// The folder that "folder.json" names, when the file is acceptable: a regular file (not a link)
// with one name and 1 to 16,384 bytes, whose bits are set to 0600 before it is read, holding
// schema version 1 and a directory that resolves to one.
std::optional<fs::path> read_configured_folder(const fs::path& file) {
    auto examined = common::ExaminedFile::open(file);
    if (!examined) return std::nullopt;
    const struct stat& info = examined->info();
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (!examined->is_regular() || info.st_nlink != 1 || size < 1 || size > config_file_cap) return std::nullopt;
    if (!examined->restrict_mode(0600)) return std::nullopt;
    const auto text = examined->read_up_to(config_file_cap + 1);
    if (!text || text->empty() || text->size() > config_file_cap) return std::nullopt;
    auto document = common::read_json<nlohmann::json>(*text, common::lenient_outside_options);
    if (!document || !document->is_object()) return std::nullopt;
    const auto version = document->find("schemaVersion");
    const auto directory = document->find("directory");
    if (version == document->end() || !version->is_number_integer() || *version != 1) return std::nullopt;
    if (directory == document->end() || !directory->is_string()) return std::nullopt;
    const auto& path = directory->get_ref<const std::string&>();
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    return canonical_directory(path);
}

// The process that wrote a temporary of the earlier scheme, ".<file>.<pid>.<sequence>.tmp".
std::optional<pid_t> earlier_temporary_owner(std::string_view entry, std::string_view file_name) {
    const auto take = [&](std::string_view expected) {
        if (!entry.starts_with(expected)) return false;
        entry.remove_prefix(expected.size());
        return true;
    };
    const auto take_number = [&]() -> std::optional<std::uint64_t> {
        std::size_t digits = 0;
        std::uint64_t value = 0;
        while (digits < entry.size() && digits < 18 && entry[digits] >= '0' && entry[digits] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(entry[digits] - '0');
            ++digits;
        }
        if (digits == 0 || (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9')) {
            return std::nullopt;
        }
        entry.remove_prefix(digits);
        return value;
    };
    if (!take(".") || !take(file_name) || !take(".")) return std::nullopt;
    const auto pid = take_number();
    if (!pid || !take(".") || !take_number() || entry != ".tmp") return std::nullopt;
    if (*pid < 1 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// Removes the temporaries that writers of `file` left when they were killed between creating one
// and renaming it: those of the common scheme and those of the scheme earlier builds used, when
// their process is certainly gone. Best effort: a failure only leaves a file behind.
void remove_abandoned_store_temporaries(const fs::path& file) {
    common::remove_abandoned_temporaries(file);
    const fs::path directory = file.parent_path();
    const std::string file_name = file.filename().native();
    std::error_code error;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
        const auto owner = earlier_temporary_owner(entry->path().filename().native(), file_name);
        // EPERM means the process lives under another user.
        if (!owner || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        (void)::unlink(entry->path().c_str());
    }
}

// The document's text: two-space indentation, keys in order.
std::string config_document(const std::string& folder) {
    const nlohmann::ordered_json document{{"schemaVersion", 1}, {"directory", folder}};
    return document.dump(2);
}

}  // namespace

Result<void, ScreenshotStoreError> persist_candidate_config(const fs::path& file, const fs::path& folder) {
    if (!file.has_parent_path() || file.parent_path().empty()) return fail(ScreenshotStoreError::NoParentDirectory);
    const fs::path directory = file.parent_path();
    if (auto prepared = ensure_store_directory(directory); !prepared)
        return fail(ScreenshotStoreError::DirectoryUnsafe);
    struct stat target {};
    const bool target_present = ::lstat(file.c_str(), &target) == 0;
    if (target_present && !S_ISREG(target.st_mode)) return fail(ScreenshotStoreError::FileUnsafe);
    if (!common::is_valid_utf8(folder.native())) return fail(ScreenshotStoreError::NotPersistable);
    const std::string document = config_document(folder.native());
    if (document.size() > config_file_cap) return fail(ScreenshotStoreError::TooLarge);

    // Held until the rename, so that the sweep of a store being opened, which runs under it,
    // never takes this temporary while it is being written.
    auto store_lock = common::FileLock::acquire(file, store_lock_patience);
    if (!store_lock) return fail(ScreenshotStoreError::Busy);
    auto temporary = common::PrivateTemporary::create(directory, file.filename().native());
    if (!temporary) return fail(ScreenshotStoreError::TemporaryNotCreated);
    const auto abandon = [&](ScreenshotStoreError error) -> Result<void, ScreenshotStoreError> {
        (void)temporary->close();
        ::unlink(temporary->path().c_str());
        return fail(error);
    };
    // The temporary was created with its bits set on its descriptor; the renamed file keeps them,
    // so nothing is changed by path.
    if (!common::write_all(temporary->fd(), document) || ::fsync(temporary->fd()) != 0 || !temporary->close()) {
        return abandon(ScreenshotStoreError::WriteFailed);
    }
    if (::lstat(file.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
        return abandon(ScreenshotStoreError::FileUnsafe);
    if (::rename(temporary->path().c_str(), file.c_str()) != 0) return abandon(ScreenshotStoreError::WriteFailed);
    if (!common::sync_directory(directory)) return fail(ScreenshotStoreError::WriteFailed);
    return {};
}

Result<std::unique_ptr<ScreenshotCandidateState>, std::string> ScreenshotCandidateState::from_config_dir(
    const fs::path& config_dir) {
    const fs::path directory = config_dir / store_folder_name;
    if (auto prepared = ensure_store_directory(directory); !prepared) return fail(prepared.error());
    std::unique_ptr<ScreenshotCandidateState> state(new ScreenshotCandidateState(directory / config_file_name));
    // Every writer holds the lock from creating its temporary to renaming it, so under the lock
    // none of them is between the two steps. A lock held too long only postpones the sweep.
    if (auto store_lock = common::FileLock::acquire(state->m_config_path, store_lock_patience)) {
        remove_abandoned_store_temporaries(state->m_config_path);
    }
    if (const auto root = read_configured_folder(state->m_config_path)) {
        const FolderTime modified = folder_time(*root);
        if (auto files = discover(*root)) state->m_folder = folder_from(*root, modified, *files);
    }
    return state;
}

std::optional<fs::path> ScreenshotCandidateState::configured_root() const {
    const Guard folder = lock();
    if (folder.poisoned() || !*folder) return std::nullopt;
    return (*folder)->root;
}

ScreenshotCandidateScanDto ScreenshotCandidateState::scan() {
    const Guard folder = lock();
    if (folder.poisoned() || !*folder) return disabled_scan();
    ConfiguredFolder& configured = **folder;
    const FolderTime modified = folder_time(configured.root);
    if (modified == configured.modified && !configured.rescan_needed) return ready(configured);

    auto files = discover(configured.root);
    if (!files) {
        return {true,
                files.error() == DiscoveryError::PermissionDenied ? ScanStatus::PermissionRequired
                                                                  : ScanStatus::Unavailable,
                folder_display_name(configured.root),
                {}};
    }
    std::vector<DiscoveredScreenshot> settled;
    bool rescan_needed = false;
    decltype(configured.seen) seen;
    for (const auto& file : *files) {
        const auto before = configured.seen.find(file.path);
        const bool unchanged = before != configured.seen.end() &&
                               before->second == std::pair(file.size, file.modified_ms);
        if (!unchanged) {
            rescan_needed = true;
        } else if (settled.size() < max_candidates) {
            settled.push_back(file);
        }
        seen[file.path] = {file.size, file.modified_ms};
    }
    configured.seen = std::move(seen);
    configured.modified = modified;
    configured.rescan_needed = rescan_needed;
    configured.candidates = first_candidates(settled);
    return ready(configured);
}

Result<ScreenshotCandidateScanDto, ScreenshotCandidateError> ScreenshotCandidateState::configure(
    std::string_view directory, shell::AssetScope& scope) {
    if (directory.empty() || directory.find('\0') != std::string_view::npos) {
        return fail(ScreenshotCandidateError::InvalidFolder);
    }
    const auto root = canonical_directory(fs::path(std::string(directory)));
    if (!root) return fail(ScreenshotCandidateError::FolderUnavailable);
    const FolderTime modified = folder_time(*root);
    auto files = discover(*root);
    if (!files) {
        return fail(files.error() == DiscoveryError::PermissionDenied ? ScreenshotCandidateError::PermissionRequired
                                                                      : ScreenshotCandidateError::ListingUnavailable);
    }
    // The user has just chosen the folder: what it holds now is offered at once.
    ConfiguredFolder chosen = folder_from(*root, modified, *files);

    const Guard folder = lock();
    if (folder.poisoned()) return fail(ScreenshotCandidateError::DetectionUnavailable);
    if (!persist_candidate_config(m_config_path, *root)) return fail(ScreenshotCandidateError::CouldNotBeSaved);
    // The page may load files from the chosen folder only: the grant moves with the choice, so a
    // folder chosen before is no longer readable through the asset scheme.
    if (*folder) scope.withdraw_directory((*folder)->root.native(), shell::Recursive::No);
    // A folder removed since it was resolved has nothing to serve; its next scan says so.
    (void)scope.allow_directory(root->native(), shell::Recursive::No);
    *folder = std::move(chosen);
    return ready(**folder);
}

Result<ScreenshotCandidateScanDto, ScreenshotCandidateError> ScreenshotCandidateState::clear(shell::AssetScope& scope) {
    const Guard folder = lock();
    if (folder.poisoned()) return fail(ScreenshotCandidateError::DetectionUnavailable);
    // Under the store's lock, so that the removal is ordered with another process's write.
    auto store_lock = common::FileLock::acquire(m_config_path, store_lock_patience);
    if (!store_lock) return fail(ScreenshotCandidateError::SettingNotRemoved);
    bool flushed = true;
    if (::unlink(m_config_path.c_str()) == 0) {
        flushed = common::sync_directory(m_config_path.parent_path()).has_value();
    } else if (errno != ENOENT) {
        return fail(ScreenshotCandidateError::SettingNotRemoved);
    }
    if (*folder) scope.withdraw_directory((*folder)->root.native(), shell::Recursive::No);
    *folder = std::nullopt;
    if (!flushed) return fail(ScreenshotCandidateError::SettingNotRemoved);
    return disabled_scan();
}

}  // namespace wrenfold::screenshot_candidates
