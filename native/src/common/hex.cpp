/*
 * Turns bytes into hexadecimal digits, high half first, and checks the shape of a token without
 * decoding it.
 */
#include "common/hex.h"

namespace wrenfold::common {

void append_hex(std::string& text, std::uint8_t byte, HexCase letters) {
    // 0x3f gives '3' from the shift, then 'f' from the mask.
    text.push_back(hex_digit(byte >> 4U, letters));
    text.push_back(hex_digit(byte & 0x0FU, letters));
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) append_hex(text, byte);
    return text;
}

bool is_hex_token(std::string_view text, std::size_t byte_count) noexcept {
    if (text.size() != 2 * byte_count) return false;
    for (const char c : text) {
        // is_hex_digit accepts both cases, so capitals are refused separately.
        if (!is_hex_digit(c) || (c >= 'A' && c <= 'F')) return false;
    }
    return true;
}

}  // namespace wrenfold::common
