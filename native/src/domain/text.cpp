/*
 * Decodes UTF-8 strictly and builds white-space trimming, the blank test and e-mail keys on top of
 * it. `is_blank` and `email_key` both go through `trim_white_space`, which steps through the text
 * with `decode_utf8_at`. Malformed bytes never cause a failure there; they count as visible
 * content.
 */
#include "domain/domain.h"

#include <algorithm>

namespace wrenfold::domain {

std::optional<Utf8Scalar> decode_utf8_at(std::string_view text, std::size_t offset) noexcept {
    if (offset >= text.size()) {
        return std::nullopt;
    }
    const auto byte_at = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte_at(offset);
    if (lead < 0x80) {
        return Utf8Scalar{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return std::nullopt;  // a continuation byte, an overlong two-byte lead or past U+10FFFF
    }
    // Subtracting is safe from wrapping because `offset` is below the size here, and it stops the
    // loop from reading past the end.
    if (text.size() - offset < length) {
        return std::nullopt;
    }
    for (std::size_t index = 1; index < length; ++index) {
        const unsigned char next = byte_at(offset + index);
        if ((next & 0xC0u) != 0x80u) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits. For "é", bytes C3 A9: C3 leaves 3, shifted to C0,
        // and A9 adds 29, giving U+00E9.
        value = (value << 6) | (next & 0x3Fu);
    }
    // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below its minimum of 0x800;
    // F4 90 80 80 gives 0x110000; ED A0 80 gives the surrogate 0xD800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8Scalar{value, length};
}

bool is_white_space(char32_t scalar) noexcept {
    return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20 || scalar == 0x85 || scalar == 0xA0 ||
           scalar == 0x1680 || (scalar >= 0x2000 && scalar <= 0x200A) || scalar == 0x2028 || scalar == 0x2029 ||
           scalar == 0x202F || scalar == 0x205F || scalar == 0x3000;
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

// One forward pass: `begin` keeps the first visible offset and `end` moves past each later one.
// For " a b " they finish at 1 and 4, giving "a b". With nothing visible `begin` stays at the size
// and `end` at 0, so the result is empty. The result views the caller's text and must not outlive
// it.
std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto scalar = decode_utf8_at(text, offset);
        const std::size_t length = scalar ? scalar->length : 1;
        if (!scalar || !is_white_space(scalar->value)) {
            begin = std::min(begin, offset);
            end = offset + length;
        }
        offset += length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string email_key(std::string_view email) {
    std::string key(trim_white_space(email));
    for (char& c : key) {
        // Only ASCII letters are folded; bytes of multi-byte characters are left alone, so the key
        // stays as well formed as its input.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace wrenfold::domain
