#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codex_protocol/errors.h"
#include "common/result.h"

// The checks applied to every text that crosses the boundary with a Codex app-server child. They
// are pure functions: the checks return the accepted text unchanged, so what is sent or stored is
// exactly what was given; only `bounded_text` and `display_identifier` make new text.
//
// A refusal is always `RejectedInput`. Callers that check a value from the app-server report it as
// `Protocol` themselves; callers that check their own caller's input pass `RejectedInput` on and
// send nothing.
namespace wrenfold::codex_protocol {

// Bounds used with `control_value`.
inline constexpr std::size_t app_server_identifier_bytes = 256;  // thread, turn, item and request ids
inline constexpr std::size_t app_server_name_bytes = 512;  // model ids, efforts, tiers, skill names
inline constexpr std::size_t app_server_path_value_bytes = 4096;  // paths of file-search results

// The longest path `control_path` accepts, in bytes.
inline constexpr std::size_t control_path_maximum_bytes = 4096;

// Bounds of `text_user_input`.
inline constexpr std::size_t user_input_maximum_bytes = 4'194'304;
inline constexpr std::size_t user_input_maximum_characters = 1'048'576;

// An identifier or a name: not blank after trimming white space, at most `maximum_bytes` bytes
// (untrimmed), well-formed UTF-8 and free of control characters (U+0000 to U+001F, U+007F to
// U+009F). Returns a copy of the text, white space at both ends kept.
[[nodiscard]] Result<std::string, CodexAppServerError> control_value(std::string_view text, std::size_t maximum_bytes);

// An absolute path: begins with "/", has no ".." component, is well-formed UTF-8, 1 to 4,096
// bytes long and free of control characters. A "." step, a repeated separator and a trailing
// separator are kept; nothing is resolved against the file system. Returns a copy of the text.
[[nodiscard]] Result<std::string, CodexAppServerError> control_path(std::string_view path);

// Free text for display: runs of white space collapsed to single spaces (none at the ends), then
// cut to `maximum_characters` Unicode scalar values, the last kept one replaced by "…" when
// anything was cut. Bytes that are not well-formed UTF-8 become U+FFFD, so the result always is.
[[nodiscard]] std::string bounded_text(std::string_view text, std::size_t maximum_characters);

// Text whose lines matter, such as a command line, for display: line breaks and tabs kept, any
// other control character and any byte that is not well-formed UTF-8 shown as U+FFFD, white
// space at both ends dropped, then cut to `maximum_characters` Unicode scalar values, the last
// kept one replaced by "…" when anything was cut.
[[nodiscard]] std::string bounded_block(std::string_view text, std::size_t maximum_characters);

// A wire identifier as a label: split at every "_" and "-", empty pieces dropped, the first
// character of each piece upper-cased, the pieces joined with single spaces ("pro_lite" gives
// "Pro Lite"). Bytes that are not well-formed UTF-8 become U+FFFD.
[[nodiscard]] std::string display_identifier(std::string_view identifier);

// The turn input item {"text": text, "text_elements": [], "type": "text"} for a user's prompt,
// with the text exactly as given. Refuses a blank text, more than 4,194,304 bytes, more than
// 1,048,576 characters, a U+0000 character and bytes that are not well-formed UTF-8; line breaks,
// tabs and other control characters are allowed.
[[nodiscard]] Result<nlohmann::json, CodexAppServerError> text_user_input(std::string_view text);

}  // namespace wrenfold::codex_protocol
