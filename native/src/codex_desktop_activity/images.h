#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex_desktop_activity/conversation_records.h"

// Conversation images: which local files may be shown in a conversation, how such a file is
// checked and named, and the registry through which the page fetches an image's bytes by its id.
namespace wrenfold::codex_desktop_activity {

// An image file holds 1 byte to 20 MiB; its path is at most 4,096 bytes.
inline constexpr std::size_t max_image_bytes = 20'971'520;
inline constexpr std::size_t max_image_path_bytes = 4'096;

// "image/png", "image/jpeg", "image/gif" or "image/webp" as the leading bytes name it; none
// for anything else.
[[nodiscard]] std::optional<std::string_view> detected_image_mime(std::string_view bytes) noexcept;

// One of the four image types by the extension of the file name, in any letter case.
[[nodiscard]] std::optional<std::string_view> image_mime_from_file_name(const std::filesystem::path& path);

// An image file that passed every check, with the bytes that were checked.
struct ValidatedLocalImage {
    std::filesystem::path canonical_path;
    std::string bytes;
    std::string_view mime_type;
    // The canonical root the file lies in, when one was given.
    std::optional<std::filesystem::path> root;
};

// The image at the absolute `path` when it is a regular file (not a link) of 1 byte to 20 MiB,
// inside `root` (both canonical) when one is given, whose extension and leading bytes name the
// same image type. The file read is the canonical path opened without following a final link and
// checked again once open, so a file swapped in after the checks is never read in its place.
// Nothing on any failure; the cause is not told.
[[nodiscard]] std::optional<ValidatedLocalImage> read_validated_local_image(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);

// The record of an image for the page: its id, derived from the canonical path and a digest of
// the bytes so that the same file with the same content has the same id everywhere; its name,
// from `alternative_text` when given, else from the file's name, made safe and at most 160 UTF-16
// units ("image" when nothing is left); its type; and where it came from.
[[nodiscard]] CodexDesktopConversationImageDto conversation_image_dto(const std::filesystem::path& canonical_path,
                                                                      const std::optional<std::filesystem::path>& root,
                                                                      std::string_view mime_type,
                                                                      std::string_view bytes,
                                                                      std::optional<std::string_view> alternative_text);

// Whether `image_id` could be an image's id: 64 hexadecimal digits in either case.
[[nodiscard]] bool is_image_id_shape(std::string_view image_id) noexcept;

// The images the page may fetch: for each of the 32 root tasks whose task list was built last,
// the images of its conversation by id.
class ConversationImageRegistry {
public:
    // The images of `root_thread_id`'s conversation become exactly `images` (a later pair with the
    // same id wins), and the root becomes the newest listed; the oldest beyond 32 roots go.
    void replace_root(std::string_view root_thread_id,
                      std::vector<std::pair<std::string, ConversationImageSource>> images);

    // Where the image `image_id` of `root_thread_id` lives, by exact comparison of both.
    [[nodiscard]] std::optional<ConversationImageSource> find(std::string_view root_thread_id,
                                                              std::string_view image_id) const;

    // The roots whose images are held, oldest listed first.
    [[nodiscard]] const std::deque<std::string>& roots() const noexcept { return m_roots; }

private:
    std::deque<std::string> m_roots;
    std::map<std::string, std::map<std::string, ConversationImageSource, std::less<>>, std::less<>> m_images;
};

inline constexpr std::size_t image_registry_roots = 32;

}  // namespace wrenfold::codex_desktop_activity
