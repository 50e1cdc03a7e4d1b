#include "common/hex.h"

namespace wrenfold::common {

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

}  // namespace

void append_hex(std::string& text, std::uint8_t byte) {
    text.push_back(hex_digits[byte >> 4]);
    text.push_back(hex_digits[byte & 0x0f]);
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
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace wrenfold::common
