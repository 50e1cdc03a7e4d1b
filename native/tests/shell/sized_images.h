#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wrenfold::tests {

// Image sizes at the edges of an uncompressed meta-block's length field: the length is written
// in four, five or six nibbles, and each row is the last or first size of one width.
struct SizedImage {
    const char* name;
    std::size_t size;
};

inline constexpr std::array<SizedImage, 4> sized_images{{
    {"last-of-four-nibbles.png", std::size_t{1} << 16},
    {"first-of-five-nibbles.png", (std::size_t{1} << 16) + 1},
    {"last-of-five-nibbles.png", std::size_t{1} << 20},
    {"first-of-six-nibbles.png", (std::size_t{1} << 20) + 1},
}};

// Incompressible, reproducible bytes, so the test can rebuild what the build wrote.
inline std::string sized_image_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ size;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

}  // namespace wrenfold::tests
