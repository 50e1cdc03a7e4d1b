#pragma once

// SipHash-1-3 (one compression round, three finalisation rounds) with a zero key and a 64-bit
// result, through libcrypto's MAC: a stable short fingerprint of bytes, the same in every
// process and every run, for identifiers the system derives from what it sees. Not for secrets:
// the key is known.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace wrenfold::common {

// The fingerprint of the concatenation of `parts`, as the little-endian number the MAC's eight
// output bytes spell; nothing only when libcrypto cannot compute it at all.
[[nodiscard]] std::optional<std::uint64_t> siphash13_zero_key(std::initializer_list<std::string_view> parts);

}  // namespace wrenfold::common
