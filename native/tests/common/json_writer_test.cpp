/*
 * Compares what the streaming JSON writer produces with the JSON library's own result. Strings are
 * compared as exact text, while a nested document is parsed back and compared as a value.
 */
#include "common/json_writer.h"

#include "common/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace wrenfold::common {
namespace {

using nlohmann::ordered_json;
using namespace std::string_literals;

// Strings the writer escapes itself must come out exactly as the library writes them.
TEST(JsonWriter, StringsAreWrittenAsTheReplyWriterWritesThem) {
    // The s suffix keeps the NUL in the last row; a plain literal would stop there and test only
    // the text before it.
    const std::string rows[] = {
        "",
        "plain text",
        "quote \" and backslash \\",
        "controls \b\f\n\r\t \x01 \x1f \x7f"s,
        "non-ASCII: \u00e9\u4e2d\U0001F600",
        "bad bytes: \xff\xfe and a cut \xe2\x82",
        "a NUL \0 inside"s,
    };
    for (const auto& text : rows) {
        SCOPED_TRACE(text);
        JsonWriter out;
        out.string(text);
        EXPECT_EQ(out.text(), reply_json_text(ordered_json(text)));
    }
}

TEST(JsonWriter, ObjectsArraysAndScalarsReadAsTheSameValue) {
    JsonWriter out(64);
    out.begin_object();
    out.key("count");
    // The largest 64-bit count fits neither a signed integer nor a double exactly, so a detour
    // through either would change it.
    out.unsigned_number(std::numeric_limits<std::uint64_t>::max());
    out.key("ratios");
    out.begin_array();
    for (const double value : {0.42, 1.0, 0.0, 1e-5, 123456.5, 0.1 + 0.2}) out.number(value);
    out.end_array();
    out.key("empty");
    out.begin_object();
    out.end_object();
    out.key("none");
    out.begin_array();
    out.end_array();
    out.key("absent");
    out.optional_string(std::nullopt);
    out.key("flags");
    out.begin_array();
    out.boolean(true);
    out.boolean(false);
    out.null();
    out.end_array();
    out.end_object();

    ordered_json expected = ordered_json::object();
    expected["count"] = std::numeric_limits<std::uint64_t>::max();
    expected["ratios"] = {0.42, 1.0, 0.0, 1e-5, 123456.5, 0.1 + 0.2};
    expected["empty"] = ordered_json::object();
    expected["none"] = ordered_json::array();
    expected["absent"] = nullptr;
    expected["flags"] = {true, false, nullptr};
    // The library compares numbers by value, so 1 and 1.0 are equal here; the text search that
    // follows is what tells them apart.
    EXPECT_EQ(ordered_json::parse(out.text()), expected);
    // Whole numbers stay floating-point values, as the library writes them.
    EXPECT_NE(out.text().find("[0.42,1.0,0.0,"), std::string::npos) << out.text();
}

}  // namespace
}  // namespace wrenfold::common
