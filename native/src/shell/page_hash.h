#pragma once

#include <cstdint>
#include <string_view>

namespace wrenfold::shell {

// The hash of the embedded page table. The build-time generator searches for a seed under
// which every key lands in its own slot, so a lookup is one hash and one comparison.
constexpr std::uint64_t page_key_hash(std::string_view key, std::uint64_t seed) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return hash;
}

}  // namespace wrenfold::shell
