#pragma once

// Lower-case hexadecimal: digests, random tokens and the escapes of control bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wrenfold::common {

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hex_text(std::span<const std::uint8_t> bytes);

// Appends the two lower-case hexadecimal digits of one byte.
void append_hex(std::string& text, std::uint8_t byte);

}  // namespace wrenfold::common
