#pragma once

// SHA-256 over byte texts, fed in parts so callers need not join what they hash. Backed by
// libcrypto's low-level SHA-256 routines, which never fail for in-memory input.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace wrenfold::common {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of the concatenation of `parts`.
[[nodiscard]] Sha256Digest sha256(std::initializer_list<std::string_view> parts);
[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

}  // namespace wrenfold::common
