#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The user's requests and the assistant's answers as rollout "message" records hold them, reduced
// to the texts the task summaries show.
namespace wrenfold::codex_desktop_activity {

// A record that holds a request or an answer. Its text is absent when nothing visible is left.
struct MessageCandidate {
    std::optional<std::string> text;

    bool operator==(const MessageCandidate&) const = default;
};

// The absolute path of the image that a user message's content parts `at` to `at + 2` attach:
// the header <image name=[NAME] path="PATH">, the "input_image" part with its "image_url", and the
// closing tag. Nothing when those parts are not such an image.
[[nodiscard]] std::optional<std::string_view> attached_image_path(const nlohmann::json& content, std::size_t at);

// The text a user typed into a message's "content" parts: the "input_text" parts joined with
// "\n". An attached image (a header naming its absolute path, the image part, the closing tag)
// gives no text; the image itself is never looked at here.
[[nodiscard]] std::string user_message_text(const nlohmann::json& content);

// Whether the text is a context block Codex injects into a user turn rather than something the
// user typed.
[[nodiscard]] bool is_internal_user_context(std::string_view text);

// The request without the list of mentioned files that may precede it; line ends become "\n".
[[nodiscard]] std::string strip_user_file_manifest(std::string_view text);

// The "text" of every "output_text" part, joined with "\n".
[[nodiscard]] std::string combined_message_text(const nlohmann::json& content);

// A user "message" record with typed text that is not injected context; its text bounded to
// 16,000 UTF-16 code units. Absent when the record is no such request.
[[nodiscard]] std::optional<MessageCandidate> latest_user_request_candidate(const nlohmann::json& record);
[[nodiscard]] std::optional<MessageCandidate> latest_user_request_candidate_from_line(std::string_view line);

// An assistant "message" record; its text is the safe completion message of its output text.
[[nodiscard]] std::optional<MessageCandidate> assistant_completion_candidate(const nlohmann::json& record);
[[nodiscard]] std::optional<MessageCandidate> assistant_completion_candidate_from_line(std::string_view line);

// `assistant_completion_candidate_from_line` read straight from the line's text without building
// a value, for a line whose text is plain JSON (see `PlainJsonReader`).
struct PlainLineAnswer {
    // Whether the line was plain; when not, only `assistant_completion_candidate_from_line` tells.
    bool read = false;
    std::optional<MessageCandidate> answer;
};
[[nodiscard]] PlainLineAnswer plain_assistant_answer(std::string_view line);

}  // namespace wrenfold::codex_desktop_activity
