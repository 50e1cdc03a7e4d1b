/*
 * Lists the image files of one folder as a bounded, ordered set of records, and turns records and
 * scan results into the ids, folder names and JSON text that stand for them. `discover` tests each
 * directory entry in turn by extension, by its own type, by its resolved path and by size, and
 * skips an entry that fails instead of failing the listing. The path, size and time it records are
 * exactly what `candidate_id` hashes, so a change to any of the three gives the file a new id.
 * Nothing is remembered between calls.
 */
#include "screenshot_candidates/screenshot_candidates.h"

#include "common/siphash.h"
#include "common/utf8.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

namespace wrenfold::screenshot_candidates {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> image_extensions = {"png", "jpg", "jpeg", "gif", "webp"};

// Only the text after the last dot counts: "Shot.PNG" passes, "shot.png.txt" does not, and "shot."
// has an empty extension that matches nothing. Letters are lowered by hand, for ASCII only, so the
// locale has no influence.
bool has_image_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name that is only an extension (".png") has none, as a hidden file's name.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string extension(name.substr(dot + 1));
    for (char& letter : extension) {
        if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
    }
    return std::find(image_extensions.begin(), image_extensions.end(), extension) != image_extensions.end();
}

// Whole seconds become milliseconds and the nanoseconds are cut, not rounded: 5 s and 1'999'999 ns
// give 5001.
std::uint64_t modified_ms(const struct stat& info) {
    const std::int64_t seconds = info.st_mtim.tv_sec;
    if (seconds < 0) return 0;
    // One second below the limit, so that adding up to 999 ms after the multiplication still fits
    // a signed 64-bit integer.
    constexpr std::int64_t most_seconds = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    if (seconds > most_seconds) return 0;
    return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec / 1'000'000);
}

std::optional<fs::path> canonical_path(const fs::path& path) {
    // Given a null buffer, `realpath` allocates the result itself, so it must be released with
    // `free` once copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path result(resolved);
    std::free(resolved);
    return result;
}

// Newest first; equal times by the file name's bytes.
bool newer(const DiscoveredScreenshot& left, const DiscoveredScreenshot& right) {
    if (left.modified_ms != right.modified_ms) return left.modified_ms > right.modified_ms;
    return left.path.filename().native() < right.path.filename().native();
}

// Keeps the newest `max_discovered` of the list, in order.
void keep_newest(std::vector<DiscoveredScreenshot>& files) {
    if (files.size() <= max_discovered) {
        std::sort(files.begin(), files.end(), newer);
        return;
    }
    // Moves the newest `max_discovered` to the front in no particular order, so only those need
    // the full sort below. Dropping the rest while a listing still runs loses nothing: each
    // dropped file already has 512 ahead of it, and later entries can only add more.
    std::nth_element(files.begin(), files.begin() + max_discovered, files.end(), newer);
    files.resize(max_discovered);
    std::sort(files.begin(), files.end(), newer);
}

// Shifting fixes the byte order whatever the machine's own is: 0x0102 is appended as 02 01 and six
// zero bytes.
void append_le64(std::string& bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

ScreenshotCandidateScanDto disabled_scan() { return {false, ScanStatus::Unavailable, std::nullopt, {}}; }

std::string scan_json(const ScreenshotCandidateScanDto& scan) {
    using nlohmann::ordered_json;
    ordered_json candidates = ordered_json::array();
    for (const auto& candidate : scan.candidates) {
        candidates.push_back(ordered_json{{"id", candidate.id},
                                          {"name", candidate.name},
                                          {"path", candidate.path},
                                          {"createdAtUnixMs", candidate.created_at_unix_ms}});
    }
    // Stays in force for a status value outside the enum, which no case below would match.
    const char* status = "unavailable";
    switch (scan.status) {
        case ScanStatus::Ready: status = "ready"; break;
        case ScanStatus::PermissionRequired: status = "permission_required"; break;
        case ScanStatus::Unavailable: status = "unavailable"; break;
    }
    const ordered_json reply{{"enabled", scan.enabled},
                             {"status", status},
                             {"folderName", scan.folder_name ? ordered_json(*scan.folder_name) : ordered_json(nullptr)},
                             {"candidates", std::move(candidates)}};
    // Names and paths were made valid UTF-8 when they were read.
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<DiscoveredScreenshot>, DiscoveryError> discover(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        // `errno` is read before any other call can overwrite it.
        return fail(errno == EACCES || errno == EPERM ? DiscoveryError::PermissionDenied : DiscoveryError::Unavailable);
    }
    std::vector<DiscoveredScreenshot> files;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !has_image_extension(name)) continue;
        const fs::path path = folder / entry->d_name;
        struct stat own {};
        // `lstat` looks at the entry itself, so a link is skipped here even when it points to an
        // image.
        if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) continue;
        const auto canonical = canonical_path(path);
        // The comparison is by path text, so `folder` must already be canonical; given through a
        // link, it would match no file and the result would be empty.
        if (!canonical || canonical->parent_path() != folder) continue;
        struct stat info {};
        // Size and time come from the resolved path, which is the one recorded. A file that
        // vanished since the first look is skipped.
        if (::stat(canonical->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size > max_image_bytes) continue;
        files.push_back(DiscoveredScreenshot{*canonical, common::lossy_utf8(name), size, modified_ms(info)});
        // Bounded however large the folder is: trimmed back whenever it holds twice the bound.
        if (files.size() >= 2 * max_discovered) keep_newest(files);
    }
    ::closedir(listing);
    // Needed even when the loop never trimmed, as it also does the sorting: `readdir` promises no
    // order.
    keep_newest(files);
    return files;
}

std::string candidate_id(const DiscoveredScreenshot& file) {
    // The path's bytes end with a byte that UTF-8 text never holds, so no path is the prefix of
    // another's input; the two numbers follow as little-endian 64-bit integers.
    std::string numbers;
    // Size first, then time: swapping them would change the ids of existing files.
    append_le64(numbers, file.size);
    append_le64(numbers, file.modified_ms);
    const std::uint64_t fingerprint = common::siphash13_zero_key({file.path.native(), "\xFF", numbers}).value_or(0);
    // Sixteen digits and the terminator. The format pads with zeros, so every id has the same
    // length.
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(fingerprint));
    return "screenshot-" + std::string(digits);
}

std::string folder_display_name(const fs::path& folder) {
    // The root "/" has an empty last component and is therefore shown whole.
    const std::string last = folder.filename().native();
    if (!last.empty() && common::is_valid_utf8(last)) return last;
    return common::lossy_utf8(folder.native());
}

}  // namespace wrenfold::screenshot_candidates
