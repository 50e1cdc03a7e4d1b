/*
 * Decides whether a local file may be shown as a conversation image, gives it an id and a name,
 * and remembers per root task where each id leads. A file passes tests on its path and metadata,
 * then link resolution and the root test, then a bounded read from one descriptor, and last a
 * comparison of extension and leading bytes. The image record is built from the resulting
 * canonical path and bytes; its id and source have the types the registry stores. The registry
 * takes no lock, so threads sharing one must take turns.
 */
#include "codex_desktop_activity/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "codex_desktop_activity/redaction.h"
#include "codex_desktop_activity/unicode.h"
#include "common/digest.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace wrenfold::codex_desktop_activity {
namespace {

namespace fs = std::filesystem;

// Holds no NUL byte, so the length taken from the literal covers all eight bytes.
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
// What an image's id is derived from, before its path and digest.
constexpr std::string_view image_id_domain = std::string_view("wrenfold-conversation-image-v1\0", 31);
constexpr std::size_t image_name_units = 160;
constexpr std::string_view unnamed_image = "image";

[[nodiscard]] bool is_image_size(std::uint64_t size) noexcept { return size >= 1 && size <= max_image_bytes; }

// Whether `path` lies inside `root`, both canonical, compared component by component.
[[nodiscard]] bool lies_inside(const fs::path& path, const fs::path& root) {
    // With root /a/b, /a/b/c.png is inside and /a/bc/d.png is not, since "b" and "bc" differ as
    // components though the text prefix matches. A path equal to the root counts as inside.
    auto inner = path.begin();
    for (const auto& component : root) {
        if (component.empty()) continue;  // the empty last part of a root written with a trailing "/"
        // The end test comes first because the end iterator must not be dereferenced; it is met
        // when the path is shorter than the root.
        if (inner == path.end() || *inner != component) return false;
        ++inner;
    }
    return true;
}

// Resolves links, "." and "..". The error_code overload turns a missing file or an unreadable
// directory into nothing instead of an exception.
[[nodiscard]] std::optional<fs::path> resolved_path(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

// Owns one descriptor and closes it on every way out of the reader. It cannot be copied, since a
// second owner would close the same number twice; a negative number stands for a failed open and
// is left alone.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(int fd) noexcept : m_fd(fd) {}
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int fd() const noexcept { return m_fd; }

private:
    int m_fd;
};

// The bytes of the regular file at `path`, opened without following a final link: at most one
// byte more than an image may have, so that a larger file is told by its size alone.
[[nodiscard]] std::optional<std::string> read_image_file(const fs::path& path) {
    int fd = -1;
    do {
        // O_NONBLOCK keeps the open from waiting for a writer if the path has become a FIFO,
        // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
        // descriptor out of programs started meanwhile.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    const ReadOnlyFile file(fd);
    if (file.fd() < 0) return std::nullopt;
    struct stat opened {};
    // Asked of the descriptor rather than the path, so the answer is about the very file read
    // below. The size test also bounds the buffer allocated next.
    if (::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !is_image_size(static_cast<std::uint64_t>(opened.st_size))) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(opened.st_size) + 1, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One read may return fewer bytes than asked, so the loop goes on until the end of the
        // file or a full buffer.
        const ssize_t got = ::read(file.fd(), bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    // The size may have changed since fstat: a file emptied meanwhile gives 0 bytes and is
    // refused.
    if (!is_image_size(bytes.size())) return std::nullopt;
    return bytes;
}

// Control characters, "/" and "\" become spaces, so that a name never reads as a path.
[[nodiscard]] std::string name_without_separators(std::string_view text) {
    std::string name;
    name.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const unicode::DecodedChar c = unicode::decode_at(text, at);
        if (unicode::is_control(c.code) || c.code == '/' || c.code == '\\') {
            name += ' ';
        } else {
            name.append(text.substr(at, c.length));
        }
        at += c.length;
    }
    return name;
}

}  // namespace

std::optional<std::string_view> detected_image_mime(std::string_view bytes) noexcept {
    if (bytes.size() < 3) return std::nullopt;
    if (bytes.starts_with(png_signature)) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
    // The size test must come before substr(8, 4), which throws when the text is shorter than 8
    // bytes, and an exception here would end the program. Bytes 4 to 7 hold the RIFF chunk size
    // and are not compared.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

// "photo.JPG" gives "jpg" and so JPEG. "photo." has only a dot as its extension and ".png" has
// none at all, so both give nothing.
std::optional<std::string_view> image_mime_from_file_name(const fs::path& path) {
    const std::string extension = path.extension().string();
    if (extension.size() < 2 || !common::is_valid_utf8(extension)) return std::nullopt;
    std::string lower = extension.substr(1);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "gif") return "image/gif";
    if (lower == "webp") return "image/webp";
    return std::nullopt;
}

std::optional<ValidatedLocalImage> read_validated_local_image(const fs::path& path,
                                                              const std::optional<fs::path>& root) {
    if (path.native().size() > max_image_path_bytes || !path.is_absolute()) return std::nullopt;
    struct stat own {};
    // lstat looks at the given path itself. This must happen before the path is resolved, because
    // resolving would replace a final link by its target and hide that it was a link.
    if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode) ||
        !is_image_size(static_cast<std::uint64_t>(own.st_size))) {
        return std::nullopt;
    }
    auto canonical_path = resolved_path(path);
    if (!canonical_path) return std::nullopt;
    std::optional<fs::path> canonical_root;
    if (root) {
        canonical_root = resolved_path(*root);
        // Links in parent directories are followed, so only the two resolved paths can show
        // whether the file really lies under the root. A root that cannot be resolved refuses the
        // image.
        if (!canonical_root || !lies_inside(*canonical_path, *canonical_root)) return std::nullopt;
    }
    const auto named = image_mime_from_file_name(*canonical_path);
    if (!named) return std::nullopt;
    auto bytes = read_image_file(*canonical_path);
    if (!bytes) return std::nullopt;
    const auto detected = detected_image_mime(*bytes);
    // A JPEG saved as photo.png is refused here: the name says image/png, the bytes say
    // image/jpeg.
    if (!detected || *detected != *named) return std::nullopt;
    return ValidatedLocalImage{std::move(*canonical_path), std::move(*bytes), *named, std::move(canonical_root)};
}

CodexDesktopConversationImageDto conversation_image_dto(const fs::path& canonical_path,
                                                        const std::optional<fs::path>& root, std::string_view mime_type,
                                                        std::string_view bytes,
                                                        std::optional<std::string_view> alternative_text) {
    const common::Sha256Digest digest = common::sha256(bytes);
    const std::string path_text = common::lossy_utf8(canonical_path.native());
    // The prefix's explicit length of 31 includes its closing NUL byte, which a view made from the
    // plain literal would drop. Changing the prefix, the path text or their order changes every
    // id.
    const common::Sha256Digest id = common::sha256(
        {image_id_domain, path_text, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())});

    std::optional<std::string> name;
    if (alternative_text) {
        name = std::string(*alternative_text);
    } else if (const std::string file_name = canonical_path.filename().native(); common::is_valid_utf8(file_name)) {
        // A file name that is not valid UTF-8 leaves the name unset, and the fallback name is used
        // below.
        name = file_name;
    }
    std::optional<std::string> safe_name;
    if (name) safe_name = safe_bounded_message(name_without_separators(*name), image_name_units);

    CodexDesktopConversationImageDto image;
    image.id = common::hex_text(id);
    // A given alternative text that yields no safe name also ends here; the file's name is not
    // tried in its place.
    image.name = safe_name.value_or(std::string(unnamed_image));
    image.mime_type = mime_type;
    image.source = ConversationImageSource{canonical_path, root, digest};
    return image;
}

// Tests the form only. Upper case passes here, while the registry compares letters exactly, so a
// well-formed id may still not be found.
bool is_image_id_shape(std::string_view image_id) noexcept {
    return image_id.size() == 64 && std::all_of(image_id.begin(), image_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// `root_thread_id` must not point into roots(): the erase below would destroy that text before it
// is used again.
void ConversationImageRegistry::replace_root(std::string_view root_thread_id,
                                             std::vector<std::pair<std::string, ConversationImageSource>> images) {
    std::map<std::string, ConversationImageSource, std::less<>> by_id;
    for (auto& [id, source] : images) by_id.insert_or_assign(std::move(id), std::move(source));
    m_images.insert_or_assign(std::string(root_thread_id), std::move(by_id));
    // Removing the old entry first keeps each root in the deque once. A leftover entry would later
    // reach the front and take the root's current images with it.
    std::erase(m_roots, root_thread_id);
    m_roots.emplace_back(root_thread_id);
    // With 32 roots held, a new one makes 33 and the front one goes; listing a held root again
    // stays at 32 and drops none.
    while (m_roots.size() > image_registry_roots) {
        m_images.erase(m_roots.front());
        m_roots.pop_front();
    }
}

// Returns a copy, so the result stays valid when a later replace_root discards the entry.
std::optional<ConversationImageSource> ConversationImageRegistry::find(std::string_view root_thread_id,
                                                                       std::string_view image_id) const {
    const auto root = m_images.find(root_thread_id);
    if (root == m_images.end()) return std::nullopt;
    const auto image = root->second.find(image_id);
    if (image == root->second.end()) return std::nullopt;
    return image->second;
}

}  // namespace wrenfold::codex_desktop_activity
