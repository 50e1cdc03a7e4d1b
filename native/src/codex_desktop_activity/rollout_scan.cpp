/*
 * Reads a file by byte offsets and walks its lines from the end to the beginning. The scan fixes
 * its range once, then reads chunk after chunk towards the start and searches each for line feeds
 * from the right. What stands before a chunk's first line feed is carried over to the next,
 * earlier chunk, which holds the rest of that line. A failed read ends the scan with its error.
 */
#include "codex_desktop_activity/rollout_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "codex_desktop_activity/lifecycle.h"

namespace wrenfold::codex_desktop_activity {
namespace {

// Must be called straight after the failed call, before another one changes errno.
[[nodiscard]] std::error_code last_error() { return {errno, std::generic_category()}; }

[[nodiscard]] std::error_code short_read_error() { return std::make_error_code(std::errc::io_error); }

// The last line feed among the first `end` bytes of `text`. memrchr, where `rfind` would look at
// one byte at a time: the scan walks every byte of a long turn this way.
[[nodiscard]] std::size_t last_feed_before(std::string_view text, std::size_t end) noexcept {
    // `end` is exclusive, so passing the position of one line feed finds the one before it; 0
    // finds nothing.
    const void* found = ::memrchr(text.data(), '\n', end);
    return found == nullptr ? std::string_view::npos
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

}  // namespace

RolloutResult<RolloutFile> RolloutFile::open(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_error());
    return RolloutFile(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RolloutFile::RolloutFile(RolloutFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

RolloutFile::~RolloutFile() {
    if (m_fd >= 0) ::close(m_fd);
}

RolloutResult<std::uint64_t> RolloutFile::size() const {
    struct stat status {};
    if (::fstat(m_fd, &status) != 0) return fail(last_error());
    return static_cast<std::uint64_t>(status.st_size);
}

// pread may return fewer bytes than asked for, so it is repeated from where it stopped. After a
// failure `into` has its new size, but its content must not be used.
RolloutResult<void> RolloutFile::read_exact(std::uint64_t offset, std::size_t size, std::string& into) const {
    into.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(m_fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (got == 0) return fail(short_read_error());
        done += static_cast<std::size_t>(got);
    }
    return {};
}

RolloutResult<ReverseScanReport> reverse_line_scan(const std::filesystem::path& path,
                                                   std::optional<std::uint64_t> length,
                                                   const std::function<bool(std::string_view line)>& consider) {
    auto file = RolloutFile::open(path);
    if (!file) return fail(file.error());
    std::uint64_t size = 0;
    if (length) {
        size = *length;
    } else {
        auto measured = file->size();
        if (!measured) return fail(measured.error());
        size = *measured;
    }

    ReverseScanReport report;
    report.beginning_unread = size > reverse_scan_window;
    // With 130 MiB to scan the floor is at 2 MiB; with 128 MiB or less it is 0.
    const std::uint64_t floor = report.beginning_unread ? size - reverse_scan_window : 0;

    // Offers one line unless it is too long to parse; true when the consider step is done.
    const auto offer = [&](std::string_view line) {
        if (line.size() > max_rollout_line_bytes) {
            report.dropped_overlong_line = true;
            return false;
        }
        return consider(line);
    };

    std::string chunk;
    // The beginning of a line whose end lies in a later chunk, and whether that line has grown
    // too long to keep.
    std::string carry;
    std::string joined;
    bool overflow = false;
    for (std::uint64_t end = size; end > floor;) {
        // A range of 600 KiB is read as [344, 600), [88, 344) and [0, 88) KiB.
        const std::uint64_t start = end - floor > reverse_scan_chunk ? end - reverse_scan_chunk : floor;
        if (auto read = file->read_exact(start, static_cast<std::size_t>(end - start), chunk); !read) {
            return fail(read.error());
        }
        end = start;

        const std::size_t last_feed = last_feed_before(chunk, chunk.size());
        if (last_feed == std::string::npos) {
            if (!overflow) {
                // The whole chunk lies inside one line and comes earlier in the file than the
                // carry, so it goes in front.
                carry.insert(0, chunk);
                if (carry.size() > max_rollout_line_bytes) {
                    carry.clear();
                    overflow = true;
                    report.dropped_overlong_line = true;
                }
            }
            continue;
        }

        // This line feed stands before the overlong line, whose beginning is the chunk's tail;
        // that is dropped too.
        if (overflow) {
            report.dropped_overlong_line = true;
        } else {
            // When the range ends with a line feed this tail is empty, so `consider` is first
            // offered an empty line.
            const std::string_view tail = std::string_view(chunk).substr(last_feed + 1);
            std::string_view line = tail;
            if (!carry.empty()) {
                joined.assign(tail);
                joined += carry;
                line = joined;
            }
            if (offer(line)) return report;
        }
        // For the chunk "ab\ncd\nef\ngh" the tail "gh" is done; `line_end` goes from 8 to 5 to 2,
        // offering "ef" and "cd", and "ab" is carried.
        std::size_t line_end = last_feed;
        while (line_end > 0) {
            const std::size_t feed = last_feed_before(chunk, line_end);
            if (feed == std::string::npos) break;
            if (offer(std::string_view(chunk).substr(feed + 1, line_end - feed - 1))) return report;
            line_end = feed;
        }
        // `line_end` is now the chunk's first line feed.
        if (line_end > max_rollout_line_bytes) {
            carry.clear();
            overflow = true;
            report.dropped_overlong_line = true;
        } else {
            carry.assign(chunk, 0, line_end);
            overflow = false;
        }
    }
    // The file's first line has no line feed before it, so it is still in the carry. With a floor
    // above 0 the carry may be only part of a line and is not offered.
    if (floor == 0 && !overflow) offer(carry);
    return report;
}

}  // namespace wrenfold::codex_desktop_activity
