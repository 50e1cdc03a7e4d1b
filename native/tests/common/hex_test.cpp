/*
 * Pins down hex text in both directions: bytes to digits in either case, one character back to its
 * value, and whether a text is a token of a given byte count. The two tables feed parameterized
 * suites, which run one test per row.
 */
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
    // The byte is added behind what the string already holds, so the escape's prefix survives.
    append_hex(text, 0x1b);
    EXPECT_EQ(text, "\\x1b");
}

TEST(HexText, UpperCaseDigitsForPercentEscapes) {
    std::string text = "%";
    append_hex(text, 0xaf, HexCase::Upper);
    append_hex(text, 0x0b, HexCase::Upper);
    EXPECT_EQ(text, "%AF0B");
    EXPECT_EQ(hex_digit(9), '9');
    EXPECT_EQ(hex_digit(12), 'c');
    EXPECT_EQ(hex_digit(15, HexCase::Upper), 'F');
}

struct DigitRow {
    const char* name;
    char digit;
    int value;  // -1: not a hexadecimal digit
};

// The refused characters include the direct neighbours of the accepted ranges: '/' and ':' around
// the digits, '@' and 'G' around A to F, '`' and 'g' around a to f.
const DigitRow digit_rows[] = {
    {"Zero", '0', 0},    {"Nine", '9', 9},      {"LowerA", 'a', 10}, {"LowerF", 'f', 15},      {"UpperA", 'A', 10},
    {"UpperF", 'F', 15}, {"LowerG", 'g', -1},   {"UpperG", 'G', -1}, {"Slash", '/', -1},       {"Colon", ':', -1},
    {"At", '@', -1},     {"Backtick", '`', -1}, {"Nul", '\0', -1},   {"HighByte", '\xc3', -1},
};

class HexDigit : public testing::TestWithParam<DigitRow> {};

TEST_P(HexDigit, IsReadInEitherCase) {
    const auto& row = GetParam();
    EXPECT_EQ(hex_digit_value(row.digit), row.value);
    EXPECT_EQ(is_hex_digit(row.digit), row.value >= 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, HexDigit, testing::ValuesIn(digit_rows), tests::RowName{});

struct TokenRow {
    const char* name;
    std::string text;
    bool token;  // of 4 bytes
};

// The last row gives its length, 8, because a plain literal would end at the NUL; it has the right
// size and fails on that character alone.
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
