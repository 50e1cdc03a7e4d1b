#pragma once

#include <cstddef>
#include <string_view>

#include "common/utf8.h"

// Character-level helpers for the display texts, on UTF-8 bytes. A byte that starts no
// well-formed sequence is taken as one character of its own, so a stray byte is kept as it is
// and a cut never falls inside a well-formed sequence.
namespace wrenfold::codex_desktop_activity::unicode {

struct DecodedChar {
    char32_t code = 0;
    std::size_t length = 1;
};

[[nodiscard]] constexpr DecodedChar decode_at(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    const common::Utf8Lead shape = common::utf8_lead(lead);
    if (shape.length == 1) return {lead, 1};
    if (shape.length == 0 || at + shape.length > text.size()) return {0xFFFD, 1};
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < shape.low || second > shape.high) return {0xFFFD, 1};
    const unsigned char lead_mask = shape.length == 2 ? 0x1F : shape.length == 3 ? 0x0F : 0x07;
    char32_t code = lead & lead_mask;
    for (std::size_t i = 1; i < shape.length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (i > 1 && (byte < 0x80 || byte > 0xBF)) return {0xFFFD, 1};
        code = (code << 6) | (byte & 0x3Fu);
    }
    return {code, shape.length};
}

// U+0000 to U+001F and U+007F to U+009F.
[[nodiscard]] constexpr bool is_control(char32_t code) noexcept {
    return code <= 0x1F || (code >= 0x7F && code <= 0x9F);
}

// The characters with the Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t code) noexcept {
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
           (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
           code == 0x3000;
}

// What the page's scripts count for the character.
[[nodiscard]] constexpr std::size_t utf16_units(char32_t code) noexcept { return code >= 0x10000 ? 2 : 1; }

// The number of UTF-16 code units of the UTF-8 text, as the page's scripts count it; a stray
// byte counts as one.
[[nodiscard]] std::size_t utf16_length(std::string_view text) noexcept;

// `text` without the white space at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace wrenfold::codex_desktop_activity::unicode
