/*
 * Checks two text helpers: one turns arbitrary bytes into valid UTF-8 by putting U+FFFD in place
 * of what is broken, the other trims Unicode white space from both ends and gives no result for
 * invalid UTF-8. The first is driven by named rows, the second by a loop over pairs.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <string>

#include "support/row_name.h"

namespace wrenfold::common {
namespace {

using namespace std::string_literals;
using tests::PrintTo;

struct LossyRow {
    const char* name;
    std::string bytes;
    std::string text;
};

class LossyUtf8Test : public testing::TestWithParam<LossyRow> {};

// A cut-off but possible beginning of a character becomes one U+FFFD, so E2 82 gives one. In ED A0
// 80 the second byte can never follow ED, so no two bytes belong together and each gives its own,
// three in all.
TEST_P(LossyUtf8Test, ReplacesEachMaximalBadSubpart) { EXPECT_EQ(lossy_utf8(GetParam().bytes), GetParam().text); }

// A macro, because only literals join at compile time. The joining also ends a hex escape: in
// "\x82A" the A would be taken as a further hex digit.
#define U_FFFD "\xEF\xBF\xBD"

INSTANTIATE_TEST_SUITE_P(Bytes, LossyUtf8Test,
                         testing::Values(LossyRow{"Ascii", "plain text", "plain text"},
                                         LossyRow{"ValidMultibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                                  "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                                         LossyRow{"NulKept", "a\0b"s, "a\0b"s}, LossyRow{"Empty", "", ""},
                                         LossyRow{"LoneContinuation", "a\x80z", "a" U_FFFD "z"},
                                         LossyRow{"TruncatedAtEnd", "ab\xE2\x82", "ab" U_FFFD},
                                         LossyRow{"TruncatedBeforeAscii",
                                                  "\xE2\x82"
                                                  "A",
                                                  U_FFFD "A"},
                                         LossyRow{"TruncatedFourByte", "\xF0\x9F\x98x", U_FFFD "x"},
                                         LossyRow{"TruncatedThenValid", "\xE2\x82\xE2\x82\xAC", U_FFFD "\xE2\x82\xAC"},
                                         LossyRow{"OverlongTwoByte", "\xC0\xAF", U_FFFD U_FFFD},
                                         LossyRow{"OverlongThreeByte", "\xE0\x80\xAF", U_FFFD U_FFFD U_FFFD},
                                         LossyRow{"Surrogate", "\xED\xA0\x80", U_FFFD U_FFFD U_FFFD},
                                         LossyRow{"AboveMaximum", "\xF4\x90\x80\x80", U_FFFD U_FFFD U_FFFD U_FFFD},
                                         LossyRow{"InvalidLeads", "\xF5\xFF\xC1", U_FFFD U_FFFD U_FFFD},
                                         LossyRow{"LeadBeforeLead", "\xC3\xC3\xA9", U_FFFD "\xC3\xA9"}),
                         tests::RowName());

#undef U_FFFD

TEST(TrimWhiteSpace, TakesUnicodeWhiteSpaceFromBothEndsOnly) {
    // An empty optional means the text is refused, which differs from an empty string: white space
    // alone trims to "" and is a success.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"  de_DE\t", "de_DE"},     {"\u3000\u00a0a b\u2028\u0085", "a b"},
        {"\u200b x", "\u200b x"},  // a zero-width space is not white space
        {" \n\r\v\f", ""},          {"", ""},
        {"bad \xff", std::nullopt},
    };
    for (const auto& [text, trimmed] : rows) {
        SCOPED_TRACE(text);
        const auto got = trim_white_space(text);
        // Compared apart from the text, so that a row fails if only one side has a value; the
        // contents are looked at only when both do.
        EXPECT_EQ(got.has_value(), trimmed.has_value());
        if (got && trimmed) {
            EXPECT_EQ(std::string(*got), *trimmed);
        }
    }
}

}  // namespace
}  // namespace wrenfold::common
