#include "screenshot_candidates/screenshot_candidates.h"

#include "common/private_store.h"
#include "common/strict_json.h"
#include "common/utf8.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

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

// The folder that "folder.json" names, when the file is acceptable: a regular file (not a link)
// with one name and 1 to 16,384 bytes, whose bits are set to 0600 before it is read, holding
// schema version 1 and a directory that resolves to one.
std::optional<fs::path> read_configured_folder(const common::PrivateStore& store) {
    // A second name could be anywhere: the repair of its bits would reach that name too.
    const auto text = store.read(config_file_name, common::ReadRule{.cap = config_file_cap,
                                                                    .bits = common::FoundBits::Repair,
                                                                    .other_names = common::OtherNames::Refused});
    if (!text || !*text || (*text)->empty()) return std::nullopt;
    auto document = common::read_json<nlohmann::json>(**text, common::lenient_outside_options);
    if (!document || !document->is_object()) return std::nullopt;
    const auto version = document->find("schemaVersion");
    const auto directory = document->find("directory");
    if (version == document->end() || !version->is_number_integer() || *version != 1) return std::nullopt;
    if (directory == document->end() || !directory->is_string()) return std::nullopt;
    const auto& path = directory->get_ref<const std::string&>();
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    return canonical_directory(path);
}

// The document's text: two-space indentation, keys in order.
std::string config_document(const std::string& folder) {
    const nlohmann::ordered_json document{{"schemaVersion", 1}, {"directory", folder}};
    return document.dump(2);
}

}  // namespace

Result<void, ScreenshotStoreError> persist_candidate_config(const common::PrivateStore& store, const fs::path& folder) {
    if (!common::is_valid_utf8(folder.native())) return fail(ScreenshotStoreError::NotPersistable);
    const std::string document = config_document(folder.native());
    if (document.size() > config_file_cap) return fail(ScreenshotStoreError::TooLarge);
    // Held until the rename, so that the sweep of a store being opened, which runs under it,
    // never takes this temporary while it is being written.
    auto store_lock = store.lock(config_file_name, store_lock_patience);
    if (!store_lock) return fail(ScreenshotStoreError::Busy);
    if (auto written = store.replace(config_file_name, document); !written) {
        return fail(written.error() == common::PrivateFileError::UnsafePath ? ScreenshotStoreError::FileUnsafe
                                                                            : ScreenshotStoreError::WriteFailed);
    }
    return {};
}

Result<std::unique_ptr<ScreenshotCandidateState>, std::string> ScreenshotCandidateState::from_config_dir(
    const fs::path& config_dir) {
    const fs::path directory = config_dir / store_folder_name;
    common::StoreOptions options;
    options.folder = common::FolderSetup::Make;
    options.file_name = std::string(config_file_name);
    // Every writer holds the lock from creating its temporary to renaming it, so under the lock
    // none of them is between the two steps. A lock held too long only postpones the sweep.
    options.sweep_lock = common::SweepLock{std::string(config_file_name), store_lock_patience,
                                           common::HeldSweepLock::PostponesTheSweep};
    // Earlier builds named their temporaries ".folder.json.<pid>.<sequence>.tmp".
    options.earlier_temporaries = {{common::EarlierTemporaries::Form::DottedProcess, std::string(config_file_name)}};
    auto store = common::PrivateStore::open(directory, std::move(options));
    if (!store) {
        if (store.error() == common::PrivateFileError::UnsafePath) {
            return fail(std::string(display_text(ScreenshotStoreError::DirectoryUnsafe)));
        }
        return fail("cannot make " + directory.string() +
                    " private: " + std::string(common::display_text(store.error())));
    }
    std::unique_ptr<ScreenshotCandidateState> state(new ScreenshotCandidateState(std::move(*store)));
    if (const auto root = read_configured_folder(state->m_store)) {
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
    if (!persist_candidate_config(m_store, *root)) return fail(ScreenshotCandidateError::CouldNotBeSaved);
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
    auto store_lock = m_store.lock(config_file_name, store_lock_patience);
    if (!store_lock) return fail(ScreenshotCandidateError::SettingNotRemoved);
    const auto removed = m_store.remove(config_file_name);
    if (!removed) return fail(ScreenshotCandidateError::SettingNotRemoved);
    const bool flushed = !*removed || m_store.flush().has_value();
    if (*folder) scope.withdraw_directory((*folder)->root.native(), shell::Recursive::No);
    *folder = std::nullopt;
    if (!flushed) return fail(ScreenshotCandidateError::SettingNotRemoved);
    return disabled_scan();
}

}  // namespace wrenfold::screenshot_candidates
