#pragma once

#include <optional>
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

}  // namespace wrenfold::codex_desktop_activity
