#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_desktop_activity/conversation_records.h"
#include "codex_desktop_activity/rollout_scan.h"
#include "codex_desktop_activity/tail_cache.h"

// The conversation of a root task, read from the "message" records of its rollout: the user's
// requests with the images they attached, and the assistant's answers with the images Codex
// generated, each text made safe and bounded. It is built backwards once from the file's end and
// then extended line by line as the file grows.
namespace wrenfold::codex_desktop_activity {

// A message's visible text and its images, in order.
struct ConversationParts {
    std::string text;
    std::vector<CodexDesktopConversationImageDto> images;

    bool operator==(const ConversationParts&) const = default;
};

// The "input_text" parts of a user message's content joined with "\n", and the images it
// attached. An attached image (a header naming its absolute path, the image as a data URL, the
// closing tag) gives no text; it is taken only when the data URL holds an image of its declared
// type and the file at the path holds exactly those bytes. At most 16 per message.
[[nodiscard]] ConversationParts user_conversation_parts(const nlohmann::json& content);

// The assistant's text without the Markdown images it links from the "generated_images" folder
// beside the rollout's "sessions" folder (each in a folder named like a thread), and those
// images. Image syntax inside a fenced block stays text, as does an image that is not such a
// file; blank lines go. At most 16 per message.
[[nodiscard]] ConversationParts assistant_conversation_parts(std::string_view text,
                                                             const std::filesystem::path& rollout_path);

// Whether a line may hold a message record at all, before it is parsed.
[[nodiscard]] bool may_hold_message(std::string_view line) noexcept;

// The conversation message a rollout record gives: a user's request (not injected context) or
// an assistant's answer, with its images; nothing for any other record or an empty message.
[[nodiscard]] std::optional<CodexDesktopConversationMessageDto> conversation_message_candidate(
    const nlohmann::json& record, const std::filesystem::path& rollout_path);
[[nodiscard]] std::optional<CodexDesktopConversationMessageDto> conversation_message_candidate_from_rollout_line(
    std::string_view line, const std::filesystem::path& rollout_path);

// Adds a message appended to the rollout, dropping the oldest messages or images beyond the
// bounds and marking the conversation truncated when it does.
void append_to_conversation(ConversationCache& conversation, CodexDesktopConversationMessageDto message);

// The conversation of the first `length` bytes of the rollout, built backwards from there until
// a bound is reached. A file longer than the scan window, or a line too long to read, marks it
// truncated.
[[nodiscard]] RolloutResult<ConversationCache> conversation_from_tail(const std::filesystem::path& rollout_path,
                                                                      std::uint64_t length);

// The conversation of the thread's cache entry, built the first time it is asked for from the
// bytes the entry has processed, and extended by the entry's updates after. Empty and truncated
// when the cache has no entry for this rollout or the file cannot be read.
[[nodiscard]] CodexDesktopConversationDto conversation_for_row(std::string_view thread_id,
                                                               const std::filesystem::path& rollout_path,
                                                               TailCache& cache);

}  // namespace wrenfold::codex_desktop_activity
