#pragma once

#include <cstdint>
#include <span>

namespace wrenfold::common {

// Fills `bytes` from the kernel's random source, waiting for it to be seeded and repeating
// interrupted and partial reads. False only when the kernel refuses.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> bytes) noexcept;

}  // namespace wrenfold::common
