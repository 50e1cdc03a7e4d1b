/*
 * Reduces one rollout record to the bounded text of a user's request or an assistant's answer. A
 * record first has to pass the checks of its type and role; then its content parts are joined into
 * one text, which is stripped and bounded through the functions of redaction.h. Answers can be had
 * by two routes, from a parsed value or from the raw line, and both must select and join the same
 * parts. An absent candidate means the record is no such message, while a candidate without text
 * means it is one with nothing to show. No state is kept between calls.
 */
#include "codex_desktop_activity/rollout_messages.h"

#include <algorithm>
#include <array>
#include <vector>

#include "codex_desktop_activity/lifecycle.h"
#include "codex_desktop_activity/plain_json.h"
#include "codex_desktop_activity/redaction.h"
#include "codex_desktop_activity/unicode.h"
#include "common/json_members.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using common::member;
using common::text_member;
using common::text_member_is;
using nlohmann::json;

constexpr std::size_t image_path_bytes = 4'096;

// These are matched byte for byte: a header with other spacing or letter case is not an image, and
// its parts count as ordinary text.
constexpr std::string_view image_header_prefix = "<image name=[";
constexpr std::string_view image_header_path_marker = "] path=\"";
constexpr std::string_view image_closing_tag = "</image>";

// The heading counts only at the start of a text, after white space; the marker counts anywhere
// behind it, and the first one wins.
constexpr std::string_view manifest_heading = "# Files mentioned by the user:";
constexpr std::string_view manifest_request_marker = "## My request for Codex:";

// What Codex puts at the start of the user turns it writes itself.
constexpr std::array<std::string_view, 12> internal_context_prefixes = {
    "<environment_context>",  "<skill>",
    "<recommended_plugins>",  "<permissions instructions>",
    "<app-context>",          "<apps_instructions>",
    "<plugins_instructions>", "<skills_instructions>",
    "<collaboration_mode>",   "<multi_agent_mode>",
    "<turn_aborted>",         "# AGENTS.md instructions for ",
};

// Steps by whole decoded characters, so white space of several bytes is dropped entirely. The
// result is a view into `text`, empty when there is nothing but white space.
[[nodiscard]] std::string_view trim_leading_white_space(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const unicode::DecodedChar c = unicode::decode_at(text, at);
        if (!unicode::is_white_space(c.code)) break;
        at += c.length;
    }
    return text.substr(at);
}

// The PATH of the header that opens an attached image, <image name=[NAME] path="PATH">, when
// the text is one: an absolute PATH of 1 to 4,096 bytes without a NUL byte.
[[nodiscard]] std::optional<std::string_view> image_header_path(std::string_view text) {
    const std::string_view header = unicode::trim_white_space(text);
    if (header.size() <= 12 || !header.starts_with(image_header_prefix) || !header.ends_with(">")) return std::nullopt;
    // The prefix alone is 13 bytes long, so `size() - 2` cannot wrap round here.
    if (header[header.size() - 2] != '"') return std::nullopt;
    const std::size_t marker = header.find(image_header_path_marker, image_header_prefix.size());
    if (marker == std::string_view::npos) return std::nullopt;
    const std::size_t path_begin = marker + image_header_path_marker.size();
    const std::size_t path_end = header.size() - 2;
    // The marker's own quote can be the closing one. In <image name=[a] path="> the marker is at
    // 14, so the path would begin at 22 and end at 21; without this test the length would wrap
    // round.
    if (path_end < path_begin) return std::nullopt;
    const std::string_view path = header.substr(path_begin, path_end - path_begin);
    if (path.empty() || path.size() > image_path_bytes || path.find('\0') != std::string_view::npos ||
        path.front() != '/') {
        return std::nullopt;
    }
    return path;
}

[[nodiscard]] bool is_part(const json& part, std::string_view type) { return text_member_is(part, "type", type); }

// A "\r\n" pair counts as one line end: "a\r\nb\rc" becomes "a\nb\nc". The result is never longer
// than the input, so the reserved size is enough.
[[nodiscard]] std::string normalise_line_ends(std::string_view text) {
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r') {
            normalised += '\n';
            if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
        } else {
            normalised += text[at];
        }
    }
    return normalised;
}

// Gives one line more than there are line feeds: "a\n\nb" gives "a", "" and "b", and an empty text
// gives one empty line. The lines are views, so the text must outlive them.
[[nodiscard]] std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (true) {
        const std::size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(at));
            return lines;
        }
        lines.push_back(text.substr(at, feed - at));
        at = feed + 1;
    }
}

// The record's payload when the record is a "response_item" "message" of `role`.
[[nodiscard]] const json* message_payload(const json& record, std::string_view role) {
    if (!text_member_is(record, "type", "response_item")) return nullptr;
    const json* payload = member(record, "payload");
    if (payload == nullptr || !text_member_is(*payload, "type", "message") || !text_member_is(*payload, "role", role)) {
        return nullptr;
    }
    return payload;
}

}  // namespace

std::optional<std::string_view> attached_image_path(const json& content, std::size_t at) {
    // The bound is tested before any part is indexed, because reading past the end of a constant
    // JSON array is undefined. With 5 parts the last possible start is 2.
    if (!content.is_array() || at + 2 >= content.size() || !is_part(content[at], "input_text")) return std::nullopt;
    const std::string* header = text_member(content[at], "text");
    const std::string* closing = text_member(content[at + 2], "text");
    if (header == nullptr || !is_part(content[at + 1], "input_image") ||
        text_member(content[at + 1], "image_url") == nullptr || !is_part(content[at + 2], "input_text") ||
        closing == nullptr || unicode::trim_white_space(*closing) != image_closing_tag) {
        return std::nullopt;
    }
    return image_header_path(*header);
}

// A line feed is added only once there is text, so empty parts at the front leave no blank line:
// "" and "a" give "a".
std::string user_message_text(const json& content) {
    std::string text;
    if (!content.is_array()) return text;
    for (std::size_t at = 0; at < content.size();) {
        const json& part = content[at];
        if (is_part(part, "input_text")) {
            if (attached_image_path(content, at)) {
                // Jumps over the header, the image and the closing tag together. For "a", those
                // three parts and "b", `at` goes from 1 to 4 and the text is "a\nb".
                at += 3;
                continue;
            }
            if (const std::string* part_text = text_member(part, "text")) {
                if (!text.empty()) text += '\n';
                text += *part_text;
            }
        }
        ++at;
    }
    return text;
}

// Only the beginning counts, so a message with typed text in front of such a block is still a
// request.
bool is_internal_user_context(std::string_view text) {
    const std::string_view start = trim_leading_white_space(text);
    return std::any_of(internal_context_prefixes.begin(), internal_context_prefixes.end(),
                       [&](std::string_view prefix) { return start.starts_with(prefix); });
}

std::string strip_user_file_manifest(std::string_view text) {
    std::string normalised = normalise_line_ends(text);
    // `start` and everything cut from it point into `normalised`, which must stay unchanged until
    // the result has been copied out.
    const std::string_view start = trim_leading_white_space(normalised);
    // Without the heading the text is returned whole, leading white space included.
    if (!start.starts_with(manifest_heading)) return normalised;

    const std::size_t marker = start.find(manifest_request_marker);
    if (marker != std::string_view::npos) {
        return std::string(trim_leading_white_space(start.substr(marker + manifest_request_marker.size())));
    }
    // Without the marker the request is whatever follows the list of files and its headings.
    const std::vector<std::string_view> lines = split_at_line_feeds(start);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view trimmed = unicode::trim_white_space(lines[i]);
        if (trimmed.empty() || trimmed.starts_with("## ")) continue;
        std::string request;
        for (std::size_t j = i; j < lines.size(); ++j) {
            if (j > i) request += '\n';
            request += lines[j];
        }
        return std::string(unicode::trim_white_space(request));
    }
    // Only headings and blank lines followed, so the request is empty and its candidate ends up
    // without text.
    return {};
}

// Separators depend on a flag and not on the text so far, so an empty first part still counts: ""
// and "a" give "\na". `plain_assistant_answer` has to join in the same way.
std::string combined_message_text(const json& content) {
    std::string combined;
    if (!content.is_array()) return combined;
    bool first = true;
    for (const json& part : content) {
        const std::string* text = text_member(part, "text");
        if (!is_part(part, "output_text") || text == nullptr) continue;
        if (!first) combined += '\n';
        combined += *text;
        first = false;
    }
    return combined;
}

std::optional<MessageCandidate> latest_user_request_candidate(const json& record) {
    const json* payload = message_payload(record, "user");
    if (payload == nullptr) return std::nullopt;
    const json* content = member(*payload, "content");
    if (content == nullptr || !content->is_array()) return std::nullopt;
    // A message without any "input_text" part is no request. One that holds just an attached image
    // passes, since its header and closing tag are such parts, and becomes a candidate without
    // text.
    if (std::none_of(content->begin(), content->end(), [](const json& part) { return is_part(part, "input_text"); })) {
        return std::nullopt;
    }
    const std::string text = user_message_text(*content);
    // Tested on the joined text before the file list is stripped, so what follows a file list is
    // not checked for these prefixes.
    if (is_internal_user_context(text)) return std::nullopt;
    return MessageCandidate{safe_bounded_message(strip_user_file_manifest(text), request_text_limit)};
}

std::optional<MessageCandidate> latest_user_request_candidate_from_line(std::string_view line) {
    // A line that does not parse gives the same answer as a record that is no request.
    const auto record = parse_rollout_line(line);
    if (!record) return std::nullopt;
    return latest_user_request_candidate(*record);
}

std::optional<MessageCandidate> assistant_completion_candidate(const json& record) {
    const json* payload = message_payload(record, "assistant");
    if (payload == nullptr) return std::nullopt;
    const json* content = member(*payload, "content");
    // Differs from the user's side: an assistant message without a content array is still an
    // answer, just one without text.
    if (content == nullptr || !content->is_array()) return MessageCandidate{};
    return MessageCandidate{safe_completion_message(combined_message_text(*content))};
}

std::optional<MessageCandidate> assistant_completion_candidate_from_line(std::string_view line) {
    const auto record = parse_rollout_line(line);
    if (!record) return std::nullopt;
    return assistant_completion_candidate(*record);
}

// Reads the line once, filling the slots below through nested callbacks, and judges them only when
// the whole line has proved plain. A plain line of another kind gives `read` true with no answer;
// an empty, overlong or not plain line gives `read` false.
PlainLineAnswer plain_assistant_answer(std::string_view line) {
    // The members `assistant_completion_candidate` looks at, each as the last of its name: the
    // parser keeps the last of two equal keys. A text is kept raw, and decoded only if used.
    struct Part {
        bool output_text = false;
        std::optional<std::string_view> text;
    };
    std::optional<std::string_view> type;
    bool payload_object = false;
    std::optional<std::string_view> payload_type;
    std::optional<std::string_view> role;
    bool content_array = false;
    std::vector<Part> parts;

    if (line.empty() || line.size() > max_rollout_line_bytes) return PlainLineAnswer{};
    PlainJsonReader reader(line);
    // The slot is emptied first, so a later member of another type also replaces an earlier
    // string: "role":"assistant" followed by "role":1 leaves the role absent.
    const auto text_or_other = [&](std::optional<std::string_view>& slot) {
        slot.reset();
        if (!reader.next_is('"')) return reader.skip_value();
        std::string_view raw;
        if (!reader.raw_string(raw)) return false;
        slot = raw;
        return true;
    };
    const auto part = [&] {
        if (!reader.next_is('{')) return reader.skip_value();
        // The reference holds while the object is read, because values nested in it are skipped
        // and cannot add to `parts`.
        Part& read = parts.emplace_back();
        return reader.object([&](std::string_view key) {
            if (key == "text") return text_or_other(read.text);
            if (key != "type") return reader.skip_value();
            std::optional<std::string_view> part_type;
            if (!text_or_other(part_type)) return false;
            read.output_text = part_type && decoded_is(*part_type, "output_text");
            return true;
        });
    };
    const auto payload_member = [&](std::string_view key) {
        if (key == "type") return text_or_other(payload_type);
        if (key == "role") return text_or_other(role);
        if (key != "content") return reader.skip_value();
        // A repeated "content" replaces the earlier one even when it is no array: an array
        // followed by null leaves no parts and an answer without text.
        parts.clear();
        content_array = reader.next_is('[');
        return content_array ? reader.array(part) : reader.skip_value();
    };
    const bool plain = reader.object([&](std::string_view key) {
        if (key == "type") return text_or_other(type);
        if (key != "payload") return reader.skip_value();
        // A repeated "payload" starts afresh; otherwise the role of one could be combined with the
        // content of another.
        payload_type.reset();
        role.reset();
        content_array = false;
        parts.clear();
        payload_object = reader.next_is('{');
        return payload_object ? reader.object(payload_member) : reader.skip_value();
    });
    // After a failed read the slots may be half filled, so none of them is used. Text behind the
    // object also makes the line unread.
    if (!plain || !reader.at_end()) return PlainLineAnswer{};

    const auto is = [](const std::optional<std::string_view>& raw, std::string_view text) {
        return raw && decoded_is(*raw, text);
    };
    // Judged only now because members come in any order: "payload" may stand before the record's
    // "type".
    if (!is(type, "response_item") || !payload_object || !is(payload_type, "message") || !is(role, "assistant")) {
        return PlainLineAnswer{.read = true, .answer = std::nullopt};
    }
    if (!content_array) return PlainLineAnswer{.read = true, .answer = MessageCandidate{}};
    std::string combined;
    bool first = true;
    for (const Part& read : parts) {
        // Texts are decoded only here, after the message is known to be an assistant's, and only
        // for the parts that are joined.
        if (!read.output_text || !read.text) continue;
        if (!first) combined += '\n';
        append_decoded(*read.text, combined);
        first = false;
    }
    return PlainLineAnswer{.read = true, .answer = MessageCandidate{safe_completion_message(combined)}};
}

}  // namespace wrenfold::codex_desktop_activity
