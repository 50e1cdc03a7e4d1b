/*
 * Checks how request ids are read from JSON and written back. The table drives parse_request_id: a
 * row gives a value and either the JSON it must write back or nothing for a refusal. A second test
 * covers equality between integer and text ids and the page reader, which reports a refusal as
 * text instead of an error kind.
 */
#include "codex_protocol/messages.h"

#include "support/row_name.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace wrenfold::codex_protocol {
namespace {

using nlohmann::json;
using tests::PrintTo;

// ---- request ids ----

struct RequestIdRow {
    const char* name;
    json value;
    std::optional<json> written_back;  // nothing: refused with Protocol
};

class ParseRequestIdTest : public testing::TestWithParam<RequestIdRow> {};

TEST_P(ParseRequestIdTest, ReadsIntegersAndCheckedTexts) {
    const auto id = parse_request_id(GetParam().value);
    if (!GetParam().written_back) {
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), CodexAppServerError::Protocol);
        return;
    }
    ASSERT_TRUE(id);
    // Dumped text is compared because nlohmann's equality treats 3 and 3.0 as equal, so a change
    // of number type would pass unseen.
    EXPECT_EQ(id->to_json().dump(), GetParam().written_back->dump());
}

// 9223372036854775807 is the largest signed 64-bit integer, so the value one above it must be
// refused rather than wrapped.
INSTANTIATE_TEST_SUITE_P(
    Ids, ParseRequestIdTest,
    testing::Values(RequestIdRow{"LargestInteger", json(9223372036854775807LL), json(9223372036854775807LL)},
                    RequestIdRow{"NegativeInteger", json(-3), json(-3)},
                    RequestIdRow{"TextKeptUntrimmed", json(" req-1 "), json(" req-1 ")},
                    RequestIdRow{"IntegerTooLarge", json::parse("9223372036854775808"), std::nullopt},
                    RequestIdRow{"Fraction", json(1.5), std::nullopt},
                    RequestIdRow{"BlankText", json("  "), std::nullopt},
                    RequestIdRow{"TextWithControlCharacter", json("a\x01"), std::nullopt},
                    RequestIdRow{"TextTooLong", json(std::string(257, 'a')), std::nullopt},
                    RequestIdRow{"Null", json(nullptr), std::nullopt},
                    RequestIdRow{"Object", json::object(), std::nullopt}),
    tests::RowName());

TEST(CodexRequestId, FormsAreDistinctAndPageReaderTriesTextFirst) {
    EXPECT_NE(CodexRequestId(std::int64_t{1}), CodexRequestId(std::string("1")));
    // The quoted 5 is a JSON string and stays text; it is not turned into an integer.
    EXPECT_EQ(read_page_request_id(json("5"))->to_json(), json("5"));
    EXPECT_EQ(read_page_request_id(json(-7))->to_json().dump(), "-7");
    const auto refused = read_page_request_id(json(1.5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "data did not match any variant of untagged enum CodexRequestId");
}

}  // namespace
}  // namespace wrenfold::codex_protocol
