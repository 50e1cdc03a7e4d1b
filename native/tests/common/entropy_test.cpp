/*
 * Checks that random hex tokens hold two lower-case digits per byte, from no bytes up to 300, and
 * that two calls give different tokens.
 */
#include "common/entropy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace wrenfold::common {
namespace {

TEST(RandomHexToken, TwiceAsManyLowerCaseDigitsAsBytes) {
    for (const std::size_t bytes :
         {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{32}, std::size_t{300}}) {
        SCOPED_TRACE(bytes);
        const auto token = random_hex_token(bytes);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 2 * bytes);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(RandomHexToken, EachCallDrawsAgain) {
    const auto first = random_hex_token(16);
    const auto second = random_hex_token(16);
    ASSERT_TRUE(first && second);
    // Sixteen bytes are 128 bits, so two equal draws by chance are practically ruled out.
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace wrenfold::common
