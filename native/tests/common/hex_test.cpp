#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "support/row_name.h"

namespace wrenfold::common {
namespace {

using tests::PrintTo;

TEST(HexText, TwoLowerCaseDigitsPerByte) {
    const std::array<std::uint8_t, 6> bytes{0x00, 0x09, 0x0a, 0x7f, 0xa5, 0xff};
    EXPECT_EQ(hex_text(bytes), "00090a7fa5ff");
    EXPECT_EQ(hex_text({}), "");
    std::string text = "\\x";
    append_hex(text, 0x1b);
    EXPECT_EQ(text, "\\x1b");
}

struct TokenRow {
    const char* name;
    std::string text;
    bool token;  // of 4 bytes
};

const TokenRow token_rows[] = {
    {"EightLowerCaseDigits", "0123abcd", true},
    {"AllDigits", "98765432", true},
    {"UpperCase", "0123ABCD", false},
    {"NotHex", "0123abcg", false},
    {"OneShort", "0123abc", false},
    {"OneOver", "0123abcd0", false},
    {"Empty", "", false},
    {"Nul", std::string("0123abc\0", 8), false},
};

class HexToken : public testing::TestWithParam<TokenRow> {};

TEST_P(HexToken, IsTheTextOfThatManyBytes) { EXPECT_EQ(is_hex_token(GetParam().text, 4), GetParam().token); }

INSTANTIATE_TEST_SUITE_P(Rows, HexToken, testing::ValuesIn(token_rows), tests::RowName{});

}  // namespace
}  // namespace wrenfold::common
