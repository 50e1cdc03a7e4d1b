/*
 * Turns the lines of a rollout file into a bounded list of chat messages with their images. A line
 * passes a cheap text test, is parsed, and becomes a message through
 * conversation_message_candidate, which splits images from text before the text is made safe. A
 * backward scan uses this path to fill a ConversationCache from the newest message to the oldest,
 * while append_to_conversation adds newer messages to such a cache and evicts old ones. Both keep
 * the same message, text and image bounds, and rely on the cache's running totals matching its
 * messages. conversation_for_row ties this to the tail cache, building an entry's conversation on
 * first request.
 */
#include "codex_desktop_activity/conversation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_activity/images.h"
#include "codex_desktop_activity/lifecycle.h"
#include "common/json_members.h"
#include "codex_desktop_activity/redaction.h"
#include "codex_desktop_activity/rollout_messages.h"
#include "codex_desktop_activity/unicode.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using common::member;
using common::text_member;
using common::text_member_is;
using nlohmann::json;
namespace fs = std::filesystem;

// Bounds a single message, apart from conversation_image_limit, which bounds the whole
// conversation.
constexpr std::size_t message_image_limit = 16;
// The shortest line that can hold a message record, and the two texts every one of them holds.
constexpr std::size_t shortest_message_line = 13;
// Its 13 characters are what shortest_message_line counts, so a shorter line cannot contain it.
constexpr std::string_view message_record_type = "response_item";
constexpr std::string_view message_payload_type = "message";

// An attached image travels as a data URL of one of the four types, with at most 4 MiB of Base64.
struct DataUrlPrefix {
    std::string_view prefix;
    std::string_view mime_type;
};
constexpr std::array<DataUrlPrefix, 4> data_url_prefixes = {{
    {"data:image/png;base64,", "image/png"},
    {"data:image/gif;base64,", "image/gif"},
    {"data:image/jpeg;base64,", "image/jpeg"},
    {"data:image/webp;base64,", "image/webp"},
}};
// The length of the PNG and GIF prefixes: "data:image/png;base64," has 22 characters. A URL of
// just a prefix passes this bound and is refused later for its empty Base64.
constexpr std::size_t shortest_data_url = 22;
// 4,194,304 characters decode to at most 3,145,728 bytes, and the length fits the int that
// EVP_DecodeBlock takes.
constexpr std::size_t max_data_url_base64 = std::size_t{4} * 1024 * 1024;

constexpr std::string_view images_folder = "generated_images";
constexpr std::string_view sessions_folder = "sessions";
constexpr std::string_view fence = "```";

// The value of a character of the standard Base64 alphabet; -1 for any other byte.
[[nodiscard]] constexpr int base64_value(char c) noexcept {
    // "A" gives 0, "a" gives 26 and "0" gives 52. "=" falls through to -1, which is how padding in
    // the middle of the text is caught.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The bytes of standard Base64 written exactly as an encoder writes it: whole groups of four, at
// most two "=" at the very end, and no bit set beyond the last byte. libcrypto's block decoder
// checks none of that, so it is checked here first.
[[nodiscard]] std::optional<std::string> canonical_base64_bytes(std::string_view text) {
    // Whole groups of four also make the output size below exact.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // Two "=" are tested before one, since text ending in "==" also ends in "=". For "====" the
    // padding is 2, and the alphabet check then refuses the first two characters.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    const std::size_t data = text.size() - padding;
    // EVP_DecodeBlock skips white space at the ends, so without this loop several spellings would
    // decode to the same bytes.
    for (std::size_t at = 0; at < data; ++at) {
        if (base64_value(text[at]) < 0) return std::nullopt;
    }
    // Three characters carry 18 bits for two bytes, so the last two bits must be zero. "TWE="
    // passes ("E" is 4) and gives "Ma"; "TWF=" is refused ("F" is 5).
    if (padding == 1 && (base64_value(text[data - 1]) & 0x03) != 0) return std::nullopt;
    // Two characters carry 12 bits for one byte, leaving four spare bits. "TQ==" passes ("Q" is
    // 16); "TR==" is refused ("R" is 17).
    if (padding == 2 && (base64_value(text[data - 1]) & 0x0F) != 0) return std::nullopt;
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) return std::nullopt;
    // The decoder counts padding as zero bytes: "TQ==" comes back as three bytes, of which one is
    // data.
    bytes.resize(bytes.size() - padding);
    return bytes;
}

// The image a user attached, when its data URL and the file at its path hold the same image.
[[nodiscard]] std::optional<CodexDesktopConversationImageDto> attached_image(std::string_view path,
                                                                             std::string_view url) {
    if (url.size() < shortest_data_url) return std::nullopt;
    const auto declared = std::find_if(data_url_prefixes.begin(), data_url_prefixes.end(),
                                       [&](const DataUrlPrefix& known) { return url.starts_with(known.prefix); });
    if (declared == data_url_prefixes.end()) return std::nullopt;
    const std::string_view base64 = url.substr(declared->prefix.size());
    if (base64.size() > max_data_url_base64) return std::nullopt;
    auto decoded = canonical_base64_bytes(base64);
    if (!decoded || decoded->empty() || decoded->size() > max_image_bytes) return std::nullopt;
    // The type found in the bytes must agree with the one the URL declares, so a GIF labelled as
    // PNG is refused.
    if (detected_image_mime(*decoded) != declared->mime_type) return std::nullopt;
    // The file is read last, so a URL that fails the checks above costs no disk access. No root is
    // passed, as an attached image may lie outside the images folder.
    auto file = read_validated_local_image(fs::path(std::string(path)), std::nullopt);
    if (!file || file->mime_type != declared->mime_type || file->bytes != *decoded) return std::nullopt;
    return conversation_image_dto(file->canonical_path, std::nullopt, file->mime_type, file->bytes, std::nullopt);
}

// Splits at line feeds into views that borrow from the text, which must outlive them. A text with
// n feeds gives n + 1 lines, so empty text gives one empty line and a final feed gives a last
// empty one.
[[nodiscard]] std::vector<std::string_view> message_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        const std::size_t feed = text.find('\n', at);
        std::string_view line = text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
        // A carriage return goes only as part of "\r\n"; one at the very end of the text, with no
        // feed after it, stays.
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) return lines;
        at = feed + 1;
    }
}

// The "generated_images" folder of the Codex home whose "sessions" folder holds the rollout of a
// thread; nothing when the rollout is not such a file.
[[nodiscard]] std::optional<fs::path> generated_images_folder(const fs::path& rollout_path) {
    const std::string stem = rollout_path.stem().native();
    // The length test comes first because the subtraction would wrap for a stem shorter than 36
    // bytes.
    if (!common::is_valid_utf8(stem) || stem.size() < 36 ||
        !is_codex_thread_id(std::string_view(stem).substr(stem.size() - 36))) {
        return std::nullopt;
    }
    // Walks upwards, so the nearest "sessions" folder wins: "/h/sessions/2025/01/x.jsonl" leads to
    // "/h/generated_images". The loop ends at the filesystem root or at an empty path.
    for (fs::path folder = rollout_path.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        if (folder.filename() == sessions_folder) return folder.parent_path() / images_folder;
    }
    return std::nullopt;
}

// A generated image: a file the reader accepts inside the images folder, in a folder of it named
// like a thread.
[[nodiscard]] std::optional<CodexDesktopConversationImageDto> generated_image(std::string_view path,
                                                                              const fs::path& images,
                                                                              std::string_view alternative_text) {
    auto file = read_validated_local_image(fs::path(std::string(path)), images);
    if (!file || !file->root) return std::nullopt;
    const fs::path relative = file->canonical_path.lexically_relative(*file->root);
    auto component = relative.begin();
    if (component == relative.end() || !is_codex_thread_id(component->native())) return std::nullopt;
    // The path below the root must have exactly two components: the first step has to land on the
    // file name and the second on the end. "<thread id>/a.png" passes; "<thread id>/sub/a.png"
    // does not.
    if (++component == relative.end() || ++component != relative.end()) return std::nullopt;
    return conversation_image_dto(file->canonical_path, file->root, file->mime_type, file->bytes, alternative_text);
}

[[nodiscard]] bool is_blank(std::string_view text) noexcept { return unicode::trim_white_space(text).empty(); }

// Takes the Markdown images of one line out of it, left to right, while the message has room.
[[nodiscard]] std::string take_line_images(std::string_view line, const fs::path& images, ConversationParts& parts) {
    // Collects the text that stays. With an accepted image, "See ![a](/p.png) now" becomes "See
    // now", keeping the spaces on both sides.
    std::string kept;
    std::size_t at = 0;
    while (parts.images.size() < message_image_limit) {
        const std::size_t open = line.find("![", at);
        if (open == std::string_view::npos) break;
        const std::size_t middle = line.find("](", open + 2);
        // The first ")" after "](" closes the image, so a path that itself contains ")" is cut
        // there.
        const std::size_t close = middle == std::string_view::npos ? middle : line.find(')', middle + 2);
        // Unfinished syntax ends the scan; the append after the loop then keeps the rest of the
        // line unchanged.
        if (close == std::string_view::npos) break;
        kept.append(line.substr(at, open - at));
        const std::string_view alternative = line.substr(open + 2, middle - open - 2);
        const std::string_view path = unicode::trim_white_space(line.substr(middle + 2, close - middle - 2));
        if (auto image = generated_image(path, images, alternative)) {
            parts.images.push_back(std::move(*image));
        } else {
            // A refused image is copied back exactly as written, and the scan resumes after its
            // ")".
            kept.append(line.substr(open, close + 1 - open));
        }
        at = close + 1;
    }
    kept.append(line.substr(at));
    return kept;
}

[[nodiscard]] std::optional<CodexDesktopConversationMessageDto> message_of(std::string role, ConversationParts parts,
                                                                           std::optional<std::string> text) {
    // Missing text and empty text count the same: a message with images survives with empty text,
    // and one with neither is dropped.
    if ((!text || text->empty()) && parts.images.empty()) return std::nullopt;
    return CodexDesktopConversationMessageDto{std::move(role), std::move(text).value_or(std::string()),
                                              std::move(parts.images)};
}

// Stops at zero, because an unsigned total that wrapped would become huge and look beyond its
// limit.
template <typename Count>
void subtract(Count& total, Count amount) noexcept {
    total = amount > total ? 0 : total - amount;
}

// One backward build: messages newest first, until a bound is met.
class ReverseConversationSearch {
public:
    explicit ReverseConversationSearch(const fs::path& rollout_path) : m_rollout_path(rollout_path) {}

    // True when done.
    bool consider(std::string_view line) {
        auto message = conversation_message_candidate_from_rollout_line(line, m_rollout_path);
        if (!message) return false;
        const std::size_t units = unicode::utf16_length(message->text);
        // A message that does not fit ends the scan instead of being skipped, so no smaller, older
        // message is taken across the gap. With 40,000 units held, one of 30,000 stops it;
        // reaching exactly 64,000 is allowed.
        if (m_conversation.messages.size() >= conversation_message_limit ||
            m_conversation.text_units + units > conversation_unit_limit) {
            m_conversation.truncated = true;
            return true;
        }
        // Cannot wrap, since image_count is raised by no more than this remainder.
        const std::size_t free_images = conversation_image_limit - m_conversation.image_count;
        if (message->images.size() > free_images) {
            // Keeps the message's first images. The scan goes on afterwards, as older messages can
            // still contribute text.
            message->images.resize(free_images);
            m_conversation.truncated = true;
            // The page refuses a message with neither text nor an image.
            if (message->text.empty() && message->images.empty()) return false;
        }
        m_conversation.text_units += units;
        m_conversation.image_count += message->images.size();
        m_conversation.messages.push_back(std::move(*message));
        return false;
    }

    [[nodiscard]] ConversationCache finish(const ReverseScanReport& report) && {
        ConversationCache conversation = std::move(m_conversation);
        // Messages were gathered newest first, while the cache holds them oldest first so that
        // appending goes at the end.
        std::reverse(conversation.messages.begin(), conversation.messages.end());
        conversation.text_units = 0;
        conversation.image_count = 0;
        for (const auto& message : conversation.messages) {
            conversation.text_units += unicode::utf16_length(message.text);
            conversation.image_count += message.images.size();
        }
        // These losses happen inside the scan and do not reach consider, so they are taken from
        // its report.
        if (report.dropped_overlong_line || report.beginning_unread) conversation.truncated = true;
        return conversation;
    }

private:
    // A reference, so the path must outlive the search.
    const fs::path& m_rollout_path;
    ConversationCache m_conversation;
};

}  // namespace

ConversationParts user_conversation_parts(const json& content) {
    ConversationParts parts;
    if (!content.is_array()) return parts;
    // Advances by one part, or by three for an attached image, which spans a header, the image and
    // a closing tag.
    for (std::size_t at = 0; at < content.size();) {
        const json& part = content[at];
        if (!text_member_is(part, "type", "input_text")) {
            ++at;
            continue;
        }
        if (const auto path = attached_image_path(content, at)) {
            if (parts.images.size() < message_image_limit) {
                // Both lookups throw on a missing or non-string value, so this relies on
                // attached_image_path having matched the three parts.
                const std::string& url = content[at + 1].at("image_url").get_ref<const std::string&>();
                if (auto image = attached_image(*path, url)) parts.images.push_back(std::move(*image));
            }
            // All three parts are skipped even when the image is refused or the message is full,
            // which keeps the header and tag out of the text.
            at += 3;
            continue;
        }
        if (const std::string* text = text_member(part, "text")) {
            // The test looks at the text so far: "" then "a" gives "a", while "a", "", "b" gives
            // "a\n\nb".
            if (!parts.text.empty()) parts.text += '\n';
            parts.text += *text;
        }
        ++at;
    }
    return parts;
}

ConversationParts assistant_conversation_parts(std::string_view text, const fs::path& rollout_path) {
    ConversationParts parts;
    const auto images = generated_images_folder(rollout_path);
    // Without an images folder no link can be accepted, so the text passes through whole, blank
    // lines included.
    if (!images) {
        parts.text = text;
        return parts;
    }
    bool fenced = false;
    // A flag is used because a kept line may be blank, and the text would then still be empty when
    // the next line needs its separator.
    bool first = true;
    const auto keep = [&](std::string_view line) {
        if (!first) parts.text += '\n';
        parts.text += line;
        first = false;
    };
    for (const std::string_view line : message_lines(text)) {
        if (unicode::trim_white_space(line).starts_with(fence)) {
            // Any line starting with three backticks flips the state, whatever follows them. A
            // block left open keeps the remaining lines as text.
            fenced = !fenced;
            keep(line);
        } else if (fenced || parts.images.size() >= message_image_limit) {
            // Lines inside a block, or after the image limit is reached, are kept unscanned, so
            // their blank lines survive.
            keep(line);
        } else if (const std::string scanned = take_line_images(line, *images, parts); !is_blank(scanned)) {
            // Reached when something visible remains; a line that held just images vanishes
            // without leaving a gap.
            keep(scanned);
        }
    }
    return parts;
}

// A cheap filter that may let other records through, since both words can occur anywhere in the
// line. The exact fields are checked after parsing.
bool may_hold_message(std::string_view line) noexcept {
    return line.size() >= shortest_message_line && line.size() <= max_rollout_line_bytes &&
           line.find(message_record_type) != std::string_view::npos &&
           line.find(message_payload_type) != std::string_view::npos;
}

std::optional<CodexDesktopConversationMessageDto> conversation_message_candidate(const json& record,
                                                                                 const fs::path& rollout_path) {
    const json* payload = member(record, "payload");
    if (!text_member_is(record, "type", message_record_type) || payload == nullptr ||
        !text_member_is(*payload, "type", message_payload_type)) {
        return std::nullopt;
    }
    const json* content = member(*payload, "content");
    const std::string* role = text_member(*payload, "role");
    if (content == nullptr || !content->is_array() || role == nullptr) return std::nullopt;
    if (*role == "assistant") {
        // Images are taken out first, while the paths are still as written; the text is made safe
        // afterwards. If that yields no text, the images alone can still form a message.
        ConversationParts parts = assistant_conversation_parts(combined_message_text(*content), rollout_path);
        auto text = safe_completion_message(parts.text);
        return message_of(*role, std::move(parts), std::move(text));
    }
    if (*role == "user") {
        ConversationParts parts = user_conversation_parts(*content);
        // Tested on the joined text before the file manifest is stripped, and a match discards the
        // attached images too.
        if (is_internal_user_context(parts.text)) return std::nullopt;
        auto text = safe_bounded_message(strip_user_file_manifest(parts.text), request_text_limit);
        return message_of(*role, std::move(parts), std::move(text));
    }
    return std::nullopt;
}

std::optional<CodexDesktopConversationMessageDto> conversation_message_candidate_from_rollout_line(
    std::string_view line, const fs::path& rollout_path) {
    if (!may_hold_message(line)) return std::nullopt;
    const auto record = parse_rollout_line(line);
    if (!record) return std::nullopt;
    return conversation_message_candidate(*record, rollout_path);
}

void append_to_conversation(ConversationCache& conversation, CodexDesktopConversationMessageDto message) {
    const std::size_t units = unicode::utf16_length(message.text);
    // A message too long on its own is left out and the older ones stay. This also lets the next
    // loop end: once the list is empty, the newcomer fits.
    if (units > conversation_unit_limit) {
        conversation.truncated = true;
        return;
    }
    auto& messages = conversation.messages;
    // Evicts whole messages from the front. With 60,000 units held and 5,000 arriving, it goes on
    // until at most 59,000 remain.
    while (messages.size() >= conversation_message_limit || conversation.text_units + units > conversation_unit_limit) {
        // The totals are lowered before the erase, while the front message can still be measured.
        subtract(conversation.text_units, unicode::utf16_length(messages.front().text));
        subtract(conversation.image_count, messages.front().images.size());
        messages.erase(messages.begin());
        conversation.truncated = true;
    }
    // Older images give way to newer ones, a whole message's at a time. With 15 held, 3 arriving
    // and 4 in the oldest message that has some, 11 remain and the total becomes 14.
    while (conversation.image_count + message.images.size() > conversation_image_limit) {
        const auto oldest = std::find_if(messages.begin(), messages.end(),
                                         [](const auto& kept) { return !kept.images.empty(); });
        // No kept message has images left, so the newcomer alone exceeds the limit and is cut to
        // its first 16.
        if (oldest == messages.end()) {
            message.images.resize(conversation_image_limit);
            conversation.truncated = true;
            break;
        }
        subtract(conversation.image_count, oldest->images.size());
        oldest->images.clear();
        conversation.truncated = true;
        // The page refuses a message with neither text nor an image.
        if (oldest->text.empty()) messages.erase(oldest);
    }
    conversation.text_units += units;
    conversation.image_count += message.images.size();
    messages.push_back(std::move(message));
}

RolloutResult<ConversationCache> conversation_from_tail(const fs::path& rollout_path, std::uint64_t length) {
    ReverseConversationSearch search(rollout_path);
    // The scan stops once consider returns true; a read error is passed on and the partial result
    // discarded.
    auto scanned = reverse_line_scan(rollout_path, length,
                                     [&](std::string_view line) { return search.consider(line); });
    if (!scanned) return fail(scanned.error());
    return std::move(search).finish(*scanned);
}

CodexDesktopConversationDto conversation_for_row(std::string_view thread_id, const fs::path& rollout_path,
                                                 TailCache& cache) {
    const auto found = cache.entries.find(thread_id);
    // An entry for the same thread but another rollout path does not count as found.
    if (found == cache.entries.end() || found->second.rollout_path != rollout_path) {
        return CodexDesktopConversationDto{{}, true};
    }
    TailCacheEntry& entry = found->second;
    if (!entry.conversation) {
        // Only the bytes the entry has processed: lines appended since reach the conversation
        // with the entry's next update, and would otherwise come twice.
        auto built = conversation_from_tail(entry.rollout_path, entry.processed_length);
        // A failed build is stored as well, so later calls return the empty, truncated
        // conversation without scanning again.
        entry.conversation = built ? std::move(*built) : ConversationCache{{}, 0, 0, true};
    }
    // The messages are copied, leaving the cached conversation in place for later appends.
    return CodexDesktopConversationDto{entry.conversation->messages, entry.conversation->truncated};
}

}  // namespace wrenfold::codex_desktop_activity
