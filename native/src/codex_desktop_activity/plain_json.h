#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reading JSON straight from its bytes, for texts simple enough that the reading is certain to
// agree with the parser: a reader of rollout lines then need not build a value of each record it
// looks at. Whatever the reader takes is JSON the parser takes, read as the parser reads it. What
// it cannot be as sure of it refuses rather than guesses: a \u escape, a number with an exponent
// (which the parser may find too large), a key with an escape, nesting deeper than 64 levels, a
// byte order mark. The caller then parses the text.
namespace wrenfold::codex_desktop_activity {

// A reader over one text, used by one thread. Each step answers false where the text is not plain
// JSON from there, and the reader is then of no more use.
class PlainJsonReader {
public:
    explicit PlainJsonReader(std::string_view text) noexcept : m_text(text) {}

    // Reads the object that starts here, after white space, calling `member(key)` at each member's
    // value; `member` reads or skips the value and answers whether it could.
    template <typename Member>
    [[nodiscard]] bool object(Member&& member) {
        skip_white_space();
        if (!take('{') || !enter()) return false;
        skip_white_space();
        if (take('}')) return leave();
        for (;;) {
            std::string_view key;
            if (!plain_key(key)) return false;
            skip_white_space();
            if (!take(':')) return false;
            skip_white_space();
            if (!member(key)) return false;
            skip_white_space();
            if (take('}')) return leave();
            if (!take(',')) return false;
            skip_white_space();
        }
    }

    // Reads the array that starts here, after white space, calling `element()` at each element.
    template <typename Element>
    [[nodiscard]] bool array(Element&& element) {
        skip_white_space();
        if (!take('[') || !enter()) return false;
        skip_white_space();
        if (take(']')) return leave();
        for (;;) {
            if (!element()) return false;
            skip_white_space();
            if (take(']')) return leave();
            if (!take(',')) return false;
            skip_white_space();
        }
    }

    // The string that starts here: its content between the quotes, escapes as they are written
    // (see `append_decoded`).
    [[nodiscard]] bool raw_string(std::string_view& raw) noexcept;

    // Steps over the value that starts here, after white space, checking it whole.
    [[nodiscard]] bool skip_value() noexcept;

    // Whether the next byte after white space is `c`.
    [[nodiscard]] bool next_is(char c) noexcept {
        skip_white_space();
        return m_at < m_text.size() && m_text[m_at] == c;
    }

    // Whether nothing but white space is left.
    [[nodiscard]] bool at_end() noexcept {
        skip_white_space();
        return m_at == m_text.size();
    }

private:
    void skip_white_space() noexcept {
        while (m_at < m_text.size() && is_white_space(m_text[m_at])) ++m_at;
    }
    [[nodiscard]] static bool is_white_space(char c) noexcept {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    [[nodiscard]] bool take(char c) noexcept {
        if (m_at >= m_text.size() || m_text[m_at] != c) return false;
        ++m_at;
        return true;
    }
    [[nodiscard]] bool enter() noexcept { return ++m_depth <= max_depth; }
    [[nodiscard]] bool leave() noexcept {
        --m_depth;
        return true;
    }
    [[nodiscard]] bool plain_key(std::string_view& key) noexcept;
    [[nodiscard]] bool number() noexcept;
    [[nodiscard]] bool literal(std::string_view word) noexcept;

    static constexpr std::size_t max_depth = 64;

    std::string_view m_text;
    std::size_t m_at = 0;
    std::size_t m_depth = 0;
};

// The text a string's raw content (from `raw_string`) stands for, appended to `into`.
void append_decoded(std::string_view raw, std::string& into);

// Whether the raw content stands for `text`.
[[nodiscard]] bool decoded_is(std::string_view raw, std::string_view text);

}  // namespace wrenfold::codex_desktop_activity
