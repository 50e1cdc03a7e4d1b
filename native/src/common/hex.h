#pragma once

// Lower-case hexadecimal: digests, random tokens and the escapes of control bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wrenfold::common {

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hex_text(std::span<const std::uint8_t> bytes);

// Appends the two lower-case hexadecimal digits of one byte.
void append_hex(std::string& text, std::uint8_t byte);

// Whether `text` could be `hex_text` of `byte_count` bytes: exactly twice that many digits, all
// lower-case, as the random tokens are written.
[[nodiscard]] bool is_hex_token(std::string_view text, std::size_t byte_count) noexcept;

}  // namespace wrenfold::common
