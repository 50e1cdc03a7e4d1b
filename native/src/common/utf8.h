#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::common {

// Whether the bytes are well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing
// above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// What a byte allows as the start of a sequence: the sequence's length and the range its second
// byte must lie in (the bytes after it are 0x80 to 0xBF). ASCII has length 1; a byte that starts
// no well-formed sequence has length 0.
struct Utf8Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};
[[nodiscard]] constexpr Utf8Lead utf8_lead(unsigned char lead) noexcept {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2};
    // No overlong forms, no UTF-16 surrogates, nothing above U+10FFFF.
    if (lead >= 0xE0 && lead <= 0xEF) {
        return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by one U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// One decoded code point of a UTF-8 text with where it sits.
struct CodePoint {
    std::uint32_t value;
    std::size_t offset;
    std::size_t length;
};

// The code points of `text`, or nothing when it is not well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
[[nodiscard]] std::optional<std::vector<CodePoint>> decode_utf8(std::string_view text);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(std::uint32_t value) noexcept;

// `text` without white space at either end; nothing when it is not UTF-8.
[[nodiscard]] std::optional<std::string_view> trim_white_space(std::string_view text);

}  // namespace wrenfold::common
