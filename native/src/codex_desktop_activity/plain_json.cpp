#include "codex_desktop_activity/plain_json.h"

#include <cstdint>

#include "common/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wrenfold::codex_desktop_activity {
namespace {

// No number longer than this is taken: without an exponent, a number of at most 300 characters is
// below 10^300, well inside what the parser reads as a finite value.
constexpr std::size_t max_number_characters = 300;

// A byte a string's scan stops at: a quote, a backslash, a control character, or a byte that is
// not ASCII.
[[nodiscard]] bool is_string_mark(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || byte < 0x20 || byte >= 0x80;
}

// The first byte from `at` that a string's scan stops at; the text's size when there is none.
[[nodiscard]] std::size_t next_string_mark(std::string_view text, std::size_t at) noexcept {
#if defined(__SSE2__)
    // Sixteen bytes a step: a signed comparison with 0x20 takes the control characters and the
    // bytes from 0x80 up at once.
    for (; text.size() - at >= 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const __m128i marks = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
            _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
        if (const int found = _mm_movemask_epi8(marks); found != 0) {
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
        }
    }
#endif
    while (at < text.size() && !is_string_mark(text[at])) ++at;
    return at;
}

[[nodiscard]] bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The escapes other than \u that JSON has: \" \\ \/ \b \f \n \r \t.
[[nodiscard]] bool is_short_escape(char c) noexcept {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

[[nodiscard]] char decoded_escape(char c) noexcept {
    switch (c) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return c;
    }
}

}  // namespace

bool PlainJsonReader::raw_string(std::string_view& raw) noexcept {
    if (!take('"')) return false;
    const std::size_t start = m_at;
    for (;;) {
        m_at = next_string_mark(m_text, m_at);
        if (m_at >= m_text.size()) return false;
        const char c = m_text[m_at];
        if (c == '"') {
            raw = m_text.substr(start, m_at - start);
            ++m_at;
            return true;
        }
        if (c == '\\') {
            // A \u escape is left to the parser, which pairs surrogates and refuses lone ones.
            if (m_at + 1 >= m_text.size()) return false;
            const char escaped = m_text[m_at + 1];
            if (!is_short_escape(escaped)) return false;
            m_at += 2;
            continue;
        }
        const auto lead = static_cast<unsigned char>(c);
        if (lead < 0x20) return false;
        // Well-formed UTF-8 only, as the parser takes it.
        const common::Utf8Lead shape = common::utf8_lead(lead);
        if (shape.length == 0 || m_text.size() - m_at < shape.length) return false;
        const auto second = static_cast<unsigned char>(m_text[m_at + 1]);
        if (second < shape.low || second > shape.high) return false;
        for (std::size_t n = 2; n < shape.length; ++n) {
            const auto next = static_cast<unsigned char>(m_text[m_at + n]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        m_at += shape.length;
    }
}

bool PlainJsonReader::plain_key(std::string_view& key) noexcept {
    return raw_string(key) && key.find('\\') == std::string_view::npos;
}

bool PlainJsonReader::number() noexcept {
    const std::size_t start = m_at;
    static_cast<void>(take('-'));
    if (m_at >= m_text.size()) return false;
    if (m_text[m_at] == '0') {
        ++m_at;
    } else if (m_text[m_at] >= '1' && m_text[m_at] <= '9') {
        while (m_at < m_text.size() && is_digit(m_text[m_at])) ++m_at;
    } else {
        return false;
    }
    if (take('.')) {
        if (m_at >= m_text.size() || !is_digit(m_text[m_at])) return false;
        while (m_at < m_text.size() && is_digit(m_text[m_at])) ++m_at;
    }
    if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) return false;
    return m_at - start <= max_number_characters;
}

bool PlainJsonReader::literal(std::string_view word) noexcept {
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
}

bool PlainJsonReader::skip_value() noexcept {
    skip_white_space();
    if (m_at >= m_text.size()) return false;
    switch (m_text[m_at]) {
        case '"': {
            std::string_view raw;
            return raw_string(raw);
        }
        case '{': return object([&](std::string_view) { return skip_value(); });
        case '[': return array([&] { return skip_value(); });
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
    }
}

void append_decoded(std::string_view raw, std::string& into) {
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t escape = raw.find('\\', at);
        into.append(raw.substr(at, escape == std::string_view::npos ? std::string_view::npos : escape - at));
        if (escape == std::string_view::npos) return;
        into += decoded_escape(raw[escape + 1]);
        at = escape + 2;
    }
}

bool decoded_is(std::string_view raw, std::string_view text) {
    if (raw.find('\\') == std::string_view::npos) return raw == text;
    std::string decoded;
    append_decoded(raw, decoded);
    return decoded == text;
}

}  // namespace wrenfold::codex_desktop_activity
