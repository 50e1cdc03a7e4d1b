#pragma once

#include <string_view>

namespace wrenfold::common {

// Writes every byte to the descriptor: an interrupted write is repeated, and a write that fails
// or takes nothing ends it with false, so a caller never mistakes a short write for a whole one.
[[nodiscard]] bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace wrenfold::common
