#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

// Reading rollout files: exact reads of a byte range, and the backward scan that walks a file's
// lines from its end, newest first, so that a task's state is found without reading the whole
// file.
namespace wrenfold::codex_desktop_activity {

template <typename T>
using RolloutResult = Result<T, std::error_code>;

// A scan reads no more than the last 128 MiB of a file, in chunks of 256 KiB.
inline constexpr std::uint64_t reverse_scan_window = std::uint64_t{128} * 1024 * 1024;
inline constexpr std::uint64_t reverse_scan_chunk = std::uint64_t{256} * 1024;

// A rollout file opened for reading; closed when the object goes.
class RolloutFile {
public:
    [[nodiscard]] static RolloutResult<RolloutFile> open(const std::filesystem::path& path);

    RolloutFile(RolloutFile&& other) noexcept;
    RolloutFile& operator=(RolloutFile&&) = delete;
    RolloutFile(const RolloutFile&) = delete;
    RolloutFile& operator=(const RolloutFile&) = delete;
    ~RolloutFile();

    // The size of the open file.
    [[nodiscard]] RolloutResult<std::uint64_t> size() const;
    // Exactly the bytes [offset, offset + size) into `into`, replacing what it held. A file that
    // ends before them is an I/O error: a caller never takes a short read for the whole range.
    [[nodiscard]] RolloutResult<void> read_exact(std::uint64_t offset, std::size_t size, std::string& into) const;

private:
    explicit RolloutFile(int fd) noexcept : m_fd(fd) {}
    int m_fd;
};

// What a backward scan left out, for readers that must say their view is incomplete.
struct ReverseScanReport {
    // A line longer than 4 MiB was passed over.
    bool dropped_overlong_line = false;
    // The file is longer than the scan window, so its beginning was never read.
    bool beginning_unread = false;
};

// Offers the lines of `path` to `consider`, newest first, until it answers true (done). The
// scan covers the bytes [0, length) (the whole open file when `length` is absent), at most the
// last 128 MiB of them; a line is the bytes between two line feeds, and the partial line at the
// start of the window is never offered. Lines longer than 4 MiB are passed over. An I/O error,
// including a file shorter than `length`, ends the scan with that error.
[[nodiscard]] RolloutResult<ReverseScanReport> reverse_line_scan(
    const std::filesystem::path& path, std::optional<std::uint64_t> length,
    const std::function<bool(std::string_view line)>& consider);

}  // namespace wrenfold::codex_desktop_activity
