#include "codex_desktop_activity/record_shape.h"

#include <cstring>

namespace wrenfold::codex_desktop_activity {
namespace {

// A reader over the raw text that walks one object's members and steps over every value it is not
// asked for without building it. Each step answers false where the text is not as simple as it
// reads it, and the caller then gives no shape at all.
class ShapeReader {
public:
    explicit ShapeReader(std::string_view text) noexcept : m_text(text) {}

    // Calls `member(key)` at each member's value of the object that starts here; `member` reads
    // or steps over the value and answers whether it could.
    template <typename Member>
    [[nodiscard]] bool object(Member&& member) noexcept {
        if (!take('{')) return false;
        skip_white_space();
        if (take('}')) return true;
        for (;;) {
            std::string_view key;
            if (!plain_text(key)) return false;
            skip_white_space();
            if (!take(':')) return false;
            skip_white_space();
            if (!member(key)) return false;
            skip_white_space();
            if (take('}')) return true;
            if (!take(',')) return false;
            skip_white_space();
        }
    }

    // A text member's value, which must hold no escape; a second one of the same name is refused,
    // since the parser would keep it instead of the first.
    [[nodiscard]] bool text_once(std::optional<std::string_view>& slot) noexcept {
        if (slot) return false;
        std::string_view text;
        if (!plain_text(text)) return false;
        slot = text;
        return true;
    }

    [[nodiscard]] bool skip_value() noexcept {
        if (at_end()) return false;
        const char c = m_text[m_at];
        if (c == '"') return skip_string();
        if (c == '{' || c == '[') return skip_nested();
        // A number, true, false or null: whatever runs to the next delimiter.
        const std::size_t start = m_at;
        while (!at_end() && !is_delimiter(m_text[m_at])) ++m_at;
        return m_at > start;
    }

    [[nodiscard]] bool next_is(char c) const noexcept { return !at_end() && m_text[m_at] == c; }

    void skip_white_space() noexcept {
        while (!at_end() && is_white_space(m_text[m_at])) ++m_at;
    }

private:
    [[nodiscard]] static bool is_white_space(char c) noexcept {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    [[nodiscard]] static bool is_delimiter(char c) noexcept {
        return c == ',' || c == '}' || c == ']' || c == ':' || c == '"' || is_white_space(c);
    }

    [[nodiscard]] bool at_end() const noexcept { return m_at >= m_text.size(); }

    [[nodiscard]] bool take(char c) noexcept {
        if (!next_is(c)) return false;
        ++m_at;
        return true;
    }

    // Steps over the string that starts here: its end is the first quote after an even run of
    // backslashes. Each backslash is counted once, for the quote that follows it.
    [[nodiscard]] bool skip_string() noexcept {
        const std::size_t content = m_at + 1;
        std::size_t from = content;
        for (;;) {
            if (from >= m_text.size()) return false;
            const void* found = std::memchr(m_text.data() + from, '"', m_text.size() - from);
            if (found == nullptr) return false;
            const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - m_text.data());
            std::size_t backslashes = 0;
            while (quote - backslashes > content && m_text[quote - backslashes - 1] == '\\') ++backslashes;
            if (backslashes % 2 == 0) {
                m_at = quote + 1;
                return true;
            }
            from = quote + 1;
        }
    }

    // A string without any escape, its content into `text`.
    [[nodiscard]] bool plain_text(std::string_view& text) noexcept {
        if (!next_is('"')) return false;
        const std::size_t content = m_at + 1;
        if (!skip_string()) return false;
        text = m_text.substr(content, m_at - 1 - content);
        return text.find('\\') == std::string_view::npos;
    }

    [[nodiscard]] bool skip_nested() noexcept {
        std::size_t depth = 0;
        while (!at_end()) {
            const char c = m_text[m_at];
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++m_at;
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return true;
            }
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

std::optional<RecordShape> record_shape(std::string_view line) noexcept {
    ShapeReader reader(line);
    RecordShape shape;
    bool payload_seen = false;
    reader.skip_white_space();
    const bool read = reader.object([&](std::string_view key) {
        if (key == "type") return reader.text_once(shape.type);
        if (key != "payload") return reader.skip_value();
        if (payload_seen || !reader.next_is('{')) return false;
        payload_seen = true;
        return reader.object([&](std::string_view payload_key) {
            if (payload_key == "type") return reader.text_once(shape.payload_type);
            if (payload_key == "role") return reader.text_once(shape.payload_role);
            if (payload_key == "name") return reader.text_once(shape.payload_name);
            return reader.skip_value();
        });
    });
    if (!read) return std::nullopt;
    return shape;
}

}  // namespace wrenfold::codex_desktop_activity
