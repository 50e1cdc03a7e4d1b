#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/digest.h"

// The conversation of a root task as the page receives it, and the bounded form in which a tail
// cache entry keeps it.
namespace wrenfold::codex_desktop_activity {

// Where an image's bytes live: the file's canonical path, the canonical folder it must stay in
// (for an image Codex generated), and the digest of the bytes it had when it was listed.
struct ConversationImageSource {
    std::filesystem::path canonical_path;
    std::optional<std::filesystem::path> root;
    std::optional<common::Sha256Digest> digest;

    bool operator==(const ConversationImageSource&) const = default;
};

// An image of a conversation message. The page gets its id, name and type; the source stays here.
struct CodexDesktopConversationImageDto {
    // 64 lower-case hexadecimal digits.
    std::string id;
    std::string name;
    std::string mime_type;
    ConversationImageSource source;

    bool operator==(const CodexDesktopConversationImageDto&) const = default;
};

struct CodexDesktopConversationMessageDto {
    // "assistant" or "user".
    std::string role;
    std::string text;
    // Written only when there is one at least.
    std::vector<CodexDesktopConversationImageDto> images;

    bool operator==(const CodexDesktopConversationMessageDto&) const = default;
};

// A conversation keeps at most 64 messages, 64,000 UTF-16 units of text and 16 images; what
// goes beyond is left out, oldest first.
inline constexpr std::size_t conversation_message_limit = 64;
inline constexpr std::size_t conversation_unit_limit = 64'000;
inline constexpr std::size_t conversation_image_limit = 16;

// The bounded conversation of one thread, oldest message first.
struct ConversationCache {
    std::vector<CodexDesktopConversationMessageDto> messages;
    // The UTF-16 length of all message texts.
    std::size_t text_units = 0;
    std::size_t image_count = 0;
    // Older content, an over-long line or excess images were left out.
    bool truncated = false;

    bool operator==(const ConversationCache&) const = default;
};

// The conversation of a root task as a listing gives it.
struct CodexDesktopConversationDto {
    std::vector<CodexDesktopConversationMessageDto> messages;
    // Whether messages were left out, or could not be read.
    bool truncated = true;

    bool operator==(const CodexDesktopConversationDto&) const = default;
};

}  // namespace wrenfold::codex_desktop_activity
