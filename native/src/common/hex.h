#pragma once

// Hexadecimal: digests, random tokens and the escapes of control bytes in lower case, the
// percent-escapes of addresses in upper case, and the digits read back in either case.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wrenfold::common {

enum class HexCase { Lower, Upper };

// The digit of `value` (0 to 15).
[[nodiscard]] constexpr char hex_digit(unsigned value, HexCase letters = HexCase::Lower) noexcept {
    const char first_letter = letters == HexCase::Lower ? 'a' : 'A';
    return value < 10 ? static_cast<char>('0' + value) : static_cast<char>(first_letter + (value - 10));
}

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hex_text(std::span<const std::uint8_t> bytes);

// Appends the two hexadecimal digits of one byte.
void append_hex(std::string& text, std::uint8_t byte, HexCase letters = HexCase::Lower);

// Whether `c` is a hexadecimal digit of either case.
[[nodiscard]] constexpr bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit of either case, or -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether `text` could be `hex_text` of `byte_count` bytes: exactly twice that many digits, all
// lower-case, as the random tokens are written.
[[nodiscard]] bool is_hex_token(std::string_view text, std::size_t byte_count) noexcept;

}  // namespace wrenfold::common
