#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The names a rollout line gives its record, read from the raw text without building any value:
// most of a rollout's bytes are tool output that no reader of the lifecycle looks at, and this
// tells such a line apart at the speed of a scan for quotes.
namespace wrenfold::codex_desktop_activity {

// The record's "type" and its payload's "type", "role" and "name", each as the plain JSON text of its
// member (no escape in it), absent when the member is missing.
struct RecordShape {
    std::optional<std::string_view> type;
    std::optional<std::string_view> payload_type;
    std::optional<std::string_view> payload_role;
    std::optional<std::string_view> payload_name;
};

// The shape of the line's record, or nothing when the text cannot be read that simply: it is not
// a JSON object, a key or one of the texts above holds an escape, one of those members is not
// text or is named twice (the parser keeps the last), the payload is not an object, or a value
// does not end. A line without a shape can only be judged by parsing it. What follows the
// object is not looked at: a line the parser refuses matters to no reader either way.
[[nodiscard]] std::optional<RecordShape> record_shape(std::string_view line) noexcept;

// How many bytes a scan takes a step: 16 on every processor (one at a time where there are no
// vector instructions), 32 or 64 where the processor has the instructions.
enum class ScanWidth { Bytes16, Bytes32, Bytes64 };

// Which of a few names a line holds as a whole JSON text written plainly (a quote, the name, a
// quote), found in its raw bytes without reading its structure, at the speed of a scan for quotes.
//
// Inside a JSON text every quote follows a backslash, so a quote that follows a letter closes a
// text, and a plain text that is one of the names is always found. A record can spell a name
// otherwise only with a \u escape of one of its letters, and the finder says when the line holds
// such an escape. A line that holds none of the names and no such escape therefore holds them
// nowhere, whatever its structure, and whether or not it parses.
//
// A finder holds its names and a table of their endings, fixed once made, so any thread may use it.
class QuotedNameFinder {
public:
    // At most 64 names, each of two or more lowercase ASCII letters and underscores, ending in a
    // letter.
    explicit QuotedNameFinder(std::span<const std::string_view> names) noexcept;

    struct Found {
        // Bit n for `names[n]`. A name may be reported that only ends a longer text holding an
        // escaped quote before it; one the line holds is never missed.
        std::uint64_t names = 0;
        // A \u escape that may spell an ASCII letter or an underscore (\u0040 to \u007F), or
        // what looks like one after an escaped backslash.
        bool letter_escape = false;
    };

    // With the widest scan the processor runs.
    [[nodiscard]] Found find(std::string_view line) const noexcept;
    // With a scan of at most `width` bytes a step, so that each can be checked against the others.
    [[nodiscard]] Found find(std::string_view line, ScanWidth width) const noexcept;
    [[nodiscard]] static ScanWidth widest_scan() noexcept;

private:
    std::array<std::string_view, 64> m_names{};
    // For each pair of bytes that may end a name, the names that end in it.
    std::array<std::uint64_t, 28 * 28> m_ending_in{};
};

}  // namespace wrenfold::codex_desktop_activity
