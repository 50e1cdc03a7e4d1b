#pragma once

// The screenshot folder the user chose, and the recent images in it that the prompt composer
// offers as attachments. The choice lives in "folder.json" in the private folder
// "screenshot-candidates"; a scan answers at most three recent images that have settled: seen
// with the same size and time by an earlier scan (or by the choice itself), so a screenshot
// still being written is never offered. The page may load files directly inside the chosen
// folder through the asset scheme, and only while it is the chosen one.

#include "common/poison_lock.h"
#include "common/private_store.h"
#include "common/result.h"
#include "screenshot_candidates/errors.h"
#include "shell/asset_scope.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenfold::screenshot_candidates {

inline constexpr std::string_view store_folder_name = "screenshot-candidates";
inline constexpr std::string_view config_file_name = "folder.json";
inline constexpr std::uint64_t config_file_cap = 16'384;
inline constexpr std::uint64_t max_image_bytes = 20'971'520;
inline constexpr std::size_t max_discovered = 512;
inline constexpr std::size_t max_candidates = 3;

// One image file found by discovery.
struct DiscoveredScreenshot {
    std::filesystem::path path;  // canonical
    std::string name;  // the file name, as lossy UTF-8
    std::uint64_t size = 0;
    // Milliseconds since the Unix epoch; 0 when unknown, before the epoch or too large.
    std::uint64_t modified_ms = 0;

    friend bool operator==(const DiscoveredScreenshot&, const DiscoveredScreenshot&) = default;
};

struct ScreenshotCandidateDto {
    std::string id;
    std::string name;
    std::string path;
    std::uint64_t created_at_unix_ms = 0;

    friend bool operator==(const ScreenshotCandidateDto&, const ScreenshotCandidateDto&) = default;
};

enum class ScanStatus { Ready, PermissionRequired, Unavailable };

struct ScreenshotCandidateScanDto {
    bool enabled = false;
    ScanStatus status = ScanStatus::Unavailable;
    std::optional<std::string> folder_name;
    std::vector<ScreenshotCandidateDto> candidates;

    friend bool operator==(const ScreenshotCandidateScanDto&, const ScreenshotCandidateScanDto&) = default;
};

// The answer with no folder configured.
[[nodiscard]] ScreenshotCandidateScanDto disabled_scan();

// {"enabled", "status", "folderName", "candidates": [{"id", "name", "path", "createdAtUnixMs"}]}.
[[nodiscard]] std::string scan_json(const ScreenshotCandidateScanDto& scan);

enum class DiscoveryError { PermissionDenied, Unavailable };

// The image files directly in `folder` (canonical), newest first, equal times by file name; at
// most `max_discovered`, the oldest dropped. A file counts when it is itself a regular file (not
// a link), its extension is an image's, its canonical path lies directly in the folder, and it
// is at most `max_image_bytes`. Only a folder that cannot be listed fails.
[[nodiscard]] Result<std::vector<DiscoveredScreenshot>, DiscoveryError> discover(const std::filesystem::path& folder);

// "screenshot-" and 16 hexadecimal digits that fingerprint the path, size and time: the same in
// every process while the file is unchanged.
[[nodiscard]] std::string candidate_id(const DiscoveredScreenshot& file);

// The folder's last path component when it is UTF-8 and not empty, else the whole path.
[[nodiscard]] std::string folder_display_name(const std::filesystem::path& folder);

// Writes `{"schemaVersion": 1, "directory": folder}` into the store's "folder.json" atomically,
// owner-only, under the lock beside the file that every process using the store takes (`Busy`
// when another holds it for the whole wait). The value never depends on the file's earlier
// content, so nothing is read back first: the last choice made in any process is the one stored.
[[nodiscard]] Result<void, ScreenshotStoreError> persist_candidate_config(const common::PrivateStore& store,
                                                                          const std::filesystem::path& folder);

// A folder's modification time; nothing when it cannot be read.
using FolderTime = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The configured folder as the state remembers it.
struct ConfiguredFolder {
    std::filesystem::path root;
    FolderTime modified;
    std::vector<ScreenshotCandidateDto> candidates;
    // Each discovered file's (size, time), to tell a settled file from one still changing.
    std::map<std::filesystem::path, std::pair<std::uint64_t, std::uint64_t>> seen;
    bool rescan_needed = false;
};

// The managed state. Every operation holds its lock for its whole run, a scan while it lists the
// folder; an operation that an internal fault ended part way poisons it, and from then on a scan
// answers as if no folder were configured and a change is refused. Any thread may use it.
class ScreenshotCandidateState {
public:
    // Prepares the private folder (its failure is the start's), removes the temporaries that
    // writers killed part way left in it, and restores the configured folder from "folder.json";
    // a file that is missing, unsafe or invalid leaves none configured and is left as it is.
    [[nodiscard]] static Result<std::unique_ptr<ScreenshotCandidateState>, std::string> from_config_dir(
        const std::filesystem::path& config_dir);

    ScreenshotCandidateState(const ScreenshotCandidateState&) = delete;
    ScreenshotCandidateState& operator=(const ScreenshotCandidateState&) = delete;

    // The configured folder; nothing when none is, or the lock is poisoned.
    [[nodiscard]] std::optional<std::filesystem::path> configured_root() const;
    [[nodiscard]] std::filesystem::path config_path() const { return m_store.path(config_file_name); }

    [[nodiscard]] ScreenshotCandidateScanDto scan();
    // Chooses the folder at `directory`; the page may then load the files directly in it, and no
    // longer those of the folder chosen before.
    [[nodiscard]] Result<ScreenshotCandidateScanDto, ScreenshotCandidateError> configure(std::string_view directory,
                                                                                         shell::AssetScope& scope);
    // Forgets the folder; the page may no longer load its files.
    [[nodiscard]] Result<ScreenshotCandidateScanDto, ScreenshotCandidateError> clear(shell::AssetScope& scope);

private:
    explicit ScreenshotCandidateState(common::PrivateStore store) : m_store(std::move(store)) {}
    using Guard = common::PoisonGuard<std::optional<ConfiguredFolder>>;
    [[nodiscard]] Guard lock() const { return Guard(m_mutex, &m_folder); }

    common::PrivateStore m_store;  // holds "folder.json"
    mutable common::PoisonableMutex m_mutex;  // guards m_folder
    mutable std::optional<ConfiguredFolder> m_folder;
};

}  // namespace wrenfold::screenshot_candidates
