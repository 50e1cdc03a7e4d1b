// The fingerprint is SipHash with one compression and three finalisation rounds and a zero key:
// checked against a plain implementation of the algorithm written out here, so that a MAC set up
// with other rounds, another key or another output size is caught.

#include "common/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wrenfold::common {
namespace {

std::uint64_t rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
}

std::uint64_t reference_siphash13(const std::string& bytes) {
    // With a zero key the state starts from the algorithm's constants alone.
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t word = 0;
        for (int b = 7; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[i + b]);
        v3 ^= word;
        round(v0, v1, v2, v3);
        v0 ^= word;
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
    }
    v3 ^= last;
    round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SipHash13, MatchesTheAlgorithmWithOneAndThreeRoundsAndAZeroKey) {
    std::vector<std::string> inputs = {"", "a", "screenshot", "/home/me/Screenshots/Shot 1.png"};
    std::string bytes;
    for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i * 7 + 3);
    for (std::size_t length = 0; length <= bytes.size(); length += 5) inputs.push_back(bytes.substr(0, length));
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        EXPECT_EQ(siphash13_zero_key({input}), reference_siphash13(input));
    }
}

TEST(SipHash13, FingerprintsTheConcatenationOfItsParts) {
    EXPECT_EQ(siphash13_zero_key({"/a/b", "\xff", std::string(8, '\x01')}),
              siphash13_zero_key({"/a/b\xff" + std::string(8, '\x01')}));
    EXPECT_NE(siphash13_zero_key({"/a/b"}), siphash13_zero_key({"/a/c"}));
}

}  // namespace
}  // namespace wrenfold::common
