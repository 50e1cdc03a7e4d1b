/*
 * Checks which JSON texts are read and which are refused under each reading option, and that an
 * accepted text gives the same value as nlohmann's own parser. A table pairs a text and its
 * options with either an error or an expected value, and one parameterised test runs each row for
 * both the sorted and the ordered JSON type. Separate tests then cover what the table's comparison
 * would let pass, namely number types and exact output, and nesting far deeper than a row could
 * show.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/row_name.h"

namespace wrenfold::common {
namespace {

using namespace std::string_literals;
using tests::PrintTo;

// The defaults refuse repeated keys, a byte order mark and a NUL byte after the value. They set no
// small bound on depth: ten thousand nested arrays still read.
constexpr JsonReadOptions strict{};
constexpr JsonReadOptions keep_last{.repeated_keys = RepeatedKeys::KeepLast};
constexpr JsonReadOptions report{.repeated_keys = RepeatedKeys::KeepLastAndReport};
constexpr JsonReadOptions skip_mark{.byte_order_mark = ByteOrderMark::Skip};
// A NUL byte ends the text wherever it stands, so what comes before it has to be a complete value:
// "[1]\0]" reads as [1], but "[1,\0 2]" is cut off within the array.
constexpr JsonReadOptions nul_ends{.nul_byte = NulByte::EndsText};
// Depth counts the arrays and objects open at once, and a scalar adds nothing: [{}] has depth 2
// and [{"a":[]}] has depth 3. With a bound of zero, only a scalar can be read.
constexpr JsonReadOptions depth_two{.max_depth = 2};
constexpr JsonReadOptions depth_zero{.max_depth = 0};

struct ReadRow {
    const char* name;
    // A std::string and not a char pointer, because some texts contain NUL bytes. Those rows need
    // the s suffix on the literal, or the text would stop at the first NUL.
    std::string text;
    JsonReadOptions options;
    std::optional<JsonReadError> error;  // else the value is `expected`
    // Must be set in each row without an error, since the test parses it; a null pointer here is
    // never looked at in a refused row.
    const char* expected = nullptr;
    // One entry for each repetition, in the order met, with the depth of the object that holds the
    // key. In {"a":1,"n":{"b":1,"b":2},"a":3,"a":4} the inner "b" comes first at depth 2, then "a"
    // twice at depth 1.
    std::vector<RepeatedKey> repeated = {};
};

// Some rows have two possible faults and fix which one is reported. "[[[" is unfinished as well as
// too deep, but the third bracket passes the bound of 2 before the end is reached, so the answer
// is TooDeep.
const ReadRow read_rows[] = {
    {"Object", R"({"a":[1,-2,3.5,"x",true,null],"b":{}})", strict, std::nullopt,
     R"({"a":[1,-2,3.5,"x",true,null],"b":{}})"},
    {"Scalar", "  7\n", strict, std::nullopt, "7"},

    {"RepeatedTopLevelRefused", R"({"a":1,"a":2})", strict, JsonReadError::RepeatedKey},
    {"RepeatedNestedRefused", R"({"a":[{"b":1,"b":2}]})", strict, JsonReadError::RepeatedKey},
    {"EqualKeysInSiblingsAreNoRepetition", R"([{"a":1},{"a":2}])", strict, std::nullopt, R"([{"a":1},{"a":2}])"},
    {"RepeatedTopLevelKeepsLast", R"({"a":1,"b":0,"a":2})", keep_last, std::nullopt, R"({"a":2,"b":0})"},
    {"RepeatedNestedKeepsLast", R"({"a":{"b":1,"b":{"c":2}}})", keep_last, std::nullopt, R"({"a":{"b":{"c":2}}})"},
    {"RepeatedKeysReported",
     R"({"a":1,"n":{"b":1,"b":2},"a":3,"a":4})",
     report,
     std::nullopt,
     R"({"a":4,"n":{"b":2}})",
     {{2, "b"}, {1, "a"}, {1, "a"}}},

    {"ByteOrderMarkRefused", "\xEF\xBB\xBF{}", strict, JsonReadError::ByteOrderMark},
    {"ByteOrderMarkSkipped", "\xEF\xBB\xBF{}", skip_mark, std::nullopt, "{}"},
    {"ByteOrderMarkAfterWhiteSpace", " \xEF\xBB\xBF{}", skip_mark, JsonReadError::Malformed},
    {"PartOfAByteOrderMark", "\xEF\xBB{}", skip_mark, JsonReadError::Malformed},

    {"TrailingWhiteSpace", "{} \t\r\n", strict, std::nullopt, "{}"},
    {"TrailingValue", "{} {}", strict, JsonReadError::Malformed},
    {"TrailingByte", "{}x", strict, JsonReadError::Malformed},
    {"TrailingNulRefused", "{}\0"s, strict, JsonReadError::Malformed},
    {"TrailingNulEndsTheText", "{} \0"s, nul_ends, std::nullopt, "{}"},
    {"NothingAfterANulIsRead", "[1]\0]\xFF{"s, nul_ends, std::nullopt, "[1]"},
    {"NulInsideAValueEndsItTooEarly", "[1,\0 2]"s, nul_ends, JsonReadError::Malformed},
    {"NulInAStringRefused", "[\"a\0b\"]"s, nul_ends, JsonReadError::Malformed},
    {"NulBeforeTheValue", "\0{}"s, nul_ends, JsonReadError::Malformed},
    {"EscapedNulInAString", R"(["a\u0000b"])", strict, std::nullopt, R"(["a\u0000b"])"},

    {"DepthAtTheBound", "[{}]", depth_two, std::nullopt, "[{}]"},
    {"DepthOverTheBound", "[{\"a\":[]}]", depth_two, JsonReadError::TooDeep},
    {"DepthOverTheBoundInALaterMember", "[1,[2],[[3]]]", depth_two, JsonReadError::TooDeep},
    {"DepthOverTheBoundInBrokenText", "[[[", depth_two, JsonReadError::TooDeep},
    {"ScalarAtDepthZero", "\"x\"", depth_zero, std::nullopt, "\"x\""},
    {"ArrayOverDepthZero", "[]", depth_zero, JsonReadError::TooDeep},

    {"InvalidUtf8InAString", "[\"\xC3\x28\"]", strict, JsonReadError::Malformed},
    {"SurrogateInAString", "[\"\xED\xA0\x80\"]", strict, JsonReadError::Malformed},
    {"LoneEscapedSurrogate", R"(["\ud800"])", strict, JsonReadError::Malformed},
    {"InvalidUtf8OutsideAString", "[1]\xFF", strict, JsonReadError::Malformed},

    {"Empty", "", strict, JsonReadError::Malformed},
    {"WhiteSpaceOnly", " \n", strict, JsonReadError::Malformed},
    {"Unfinished", R"({"a":)", strict, JsonReadError::Malformed},
    {"Comment", "/* c */ {}", strict, JsonReadError::Malformed},
    {"NumberOutOfRange", "[1e999]", strict, JsonReadError::Malformed},
};

class StrictJsonRead : public testing::TestWithParam<ReadRow> {};

TEST_P(StrictJsonRead, ReadsOrRefusesAsAsked) {
    const auto& row = GetParam();
    const auto document = read_json_document<nlohmann::json>(row.text, row.options);
    // The two types store objects differently, so the same text and options must be tried on both.
    const auto ordered = read_json_document<nlohmann::ordered_json>(row.text, row.options);
    if (row.error) {
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error(), *row.error) << display_text(document.error());
        ASSERT_FALSE(ordered);
        EXPECT_EQ(ordered.error(), *row.error);
        return;
    }
    ASSERT_TRUE(document) << display_text(document.error());
    EXPECT_EQ(document->value, nlohmann::json::parse(row.expected));
    EXPECT_EQ(document->repeated_keys, row.repeated);
    ASSERT_TRUE(ordered) << display_text(ordered.error());
    // An ordered object compares equal only if its keys stand in the same order, so this also
    // checks their places: {"a":1,"b":0,"a":2} must give "a" before "b".
    EXPECT_EQ(ordered->value, nlohmann::ordered_json::parse(row.expected));
    EXPECT_EQ(ordered->repeated_keys, row.repeated);
}

INSTANTIATE_TEST_SUITE_P(Rows, StrictJsonRead, testing::ValuesIn(read_rows), tests::RowName{});

// The value is the one nlohmann's own parser builds, down to the number types and the order of
// an ordered object: a repeated key keeps its first place and takes its last value.
TEST(StrictJsonValue, MatchesTheLibraryParser) {
    // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed one.
    // The key "z" stands first and is repeated last, which shows whether the ordered object moves
    // it.
    const std::string text = R"({"z":1,"a":{"k":[1,-1,18446744073709551615,2.5e3,"s"]},"m":false,"z":[null]})";
    const auto value = read_json<nlohmann::json>(text, keep_last);
    ASSERT_TRUE(value);
    // The printed texts are compared because nlohmann treats 1 and 1.0 as equal values, so ==
    // would miss a changed number type.
    EXPECT_EQ(value->dump(), nlohmann::json::parse(text).dump());
    EXPECT_TRUE(value->at("a").at("k").at(2).is_number_unsigned());
    EXPECT_TRUE(value->at("a").at("k").at(1).is_number_integer());
    // 2.5e3 is a whole number but is written as a fraction with an exponent, so it stays floating
    // point and prints as 2500.0.
    EXPECT_TRUE(value->at("a").at("k").at(3).is_number_float());
    const auto ordered = read_json<nlohmann::ordered_json>(text, keep_last);
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump());
    EXPECT_EQ(ordered->dump(), R"({"z":[null],"a":{"k":[1,-1,18446744073709551615,2500.0,"s"]},"m":false})");
}

// A bound of 512 reads a value nested 512 deep and refuses one a level deeper; a text of a
// million brackets is refused without being built.
TEST(StrictJsonDepth, TheBoundOfOutsideInput) {
    constexpr JsonReadOptions bounded{.max_depth = 512};
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(read_json<nlohmann::json>(nested(512), bounded));
    EXPECT_EQ(read_json<nlohmann::json>(nested(513), bounded).error(), JsonReadError::TooDeep);
    // These brackets are never closed, so reading to the end would give Malformed. TooDeep shows
    // that reading stopped at the bound.
    EXPECT_EQ(read_json<nlohmann::json>(std::string(1'000'000, '['), bounded).error(), JsonReadError::TooDeep);
    EXPECT_TRUE(read_json<nlohmann::json>(nested(10'000), strict));
}

}  // namespace
}  // namespace wrenfold::common
