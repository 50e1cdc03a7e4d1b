#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace wrenfold::common {

// Fills `bytes` from the kernel's random source, waiting for it to be seeded and repeating
// interrupted and partial reads. False only when the kernel refuses.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> bytes) noexcept;

// `byte_count` random bytes as lower-case hexadecimal (twice as many digits); nothing when the
// kernel refuses.
[[nodiscard]] std::optional<std::string> random_hex_token(std::size_t byte_count);

}  // namespace wrenfold::common
