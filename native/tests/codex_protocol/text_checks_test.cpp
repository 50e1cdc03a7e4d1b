/*
 * Pins down two families of text functions. control_value, control_path and text_user_input accept
 * a text with its content unchanged or refuse it with RejectedInput, while bounded_text,
 * bounded_block and display_identifier have no error case and return a reshaped string. The first
 * two bound bytes, the two bounded shapers count characters, and the rows for text_user_input
 * probe both measures. Tables feed either parameterised suites or plain loops with a trace for
 * each row. Valid characters beyond ASCII come mostly from utf8(), malformed ones from raw byte
 * escapes.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "codex_protocol/text_checks.h"
#include "support/row_name.h"

namespace wrenfold::codex_protocol {
namespace {

using tests::PrintTo;

// U+XXXX as UTF-8.
std::string utf8(char32_t scalar) {
    // The lead byte carries the top bits and each later byte six more. Pass a Unicode scalar value
    // only; the row with an encoded surrogate spells out its bytes as a literal instead.
    std::string out;
    if (scalar < 0x80) {
        // Appending a char and not a C string lets U+0000 give a string of one NUL byte, which the
        // control character test needs.
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        // U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        // U+3000 becomes 0xE3 0x80 0x80: the top four bits are 3 and the other twelve are zero.
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        // U+1F600 becomes 0xF0 0x9F 0x98 0x80: the shift by 18 leaves 0 for the lead byte, and the
        // next groups are 0x1F, 0x18 and 0.
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

struct ControlValueRow {
    const char* name;
    std::string text;
    // Counts UTF-8 bytes, so "caf" followed by U+00E9 needs 5 and is refused at 4.
    std::size_t maximum_bytes;
    bool accepted;
};

class ControlValueTest : public testing::TestWithParam<ControlValueRow> {};

// Outer spaces are neither trimmed nor free: " abc " passes at 5 bytes and fails at 4. Blank
// includes Unicode white space such as U+3000. The bytes ED A0 80 would decode to the surrogate
// U+D800, which is not valid UTF-8, so that row is refused as malformed.
INSTANTIATE_TEST_SUITE_P(
    Rows, ControlValueTest,
    testing::Values(ControlValueRow{"spaces_kept_within_bound", " abc ", 5, true},
                    ControlValueRow{"spaces_count_against_bound", " abc ", 4, false},
                    ControlValueRow{"three_spaces_blank", "   ", 10, false}, ControlValueRow{"empty", "", 10, false},
                    ControlValueRow{"ideographic_space_blank", utf8(0x3000), 10, false},
                    ControlValueRow{"tab", "a\tb", 10, false},
                    ControlValueRow{"next_line_u0085", "a" + utf8(0x85) + "b", 10, false},
                    ControlValueRow{"no_break_space_is_not_control", "a" + utf8(0xA0) + "b", 10, true},
                    ControlValueRow{"accent_two_bytes_fits", "caf" + utf8(0xE9), 5, true},
                    ControlValueRow{"accent_two_bytes_over", "caf" + utf8(0xE9), 4, false},
                    ControlValueRow{"exactly_256", std::string(256, 'x'), 256, true},
                    ControlValueRow{"bytes_257", std::string(257, 'x'), 256, false},
                    ControlValueRow{"invalid_utf8", "ab\xc3", 10, false},
                    ControlValueRow{"surrogate_encoded", "a\xed\xa0\x80", 10, false},
                    ControlValueRow{"path_like_value", "/tmp/file name.txt", 4096, true}),
    tests::RowName{});

TEST_P(ControlValueTest, AcceptsUnchangedOrRefuses) {
    const auto& row = GetParam();
    const auto checked = control_value(row.text, row.maximum_bytes);
    if (row.accepted) {
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(*checked, row.text);
    } else {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), CodexAppServerError::RejectedInput);
    }
}

TEST(ControlCharacterTest, EveryC0AndC1ControlIsRefusedByBothChecks) {
    // Runs one past the last C1 control, so that U+00A0 shows where acceptance starts again.
    for (char32_t scalar = 0; scalar <= 0xA0; ++scalar) {
        const bool control = scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F);
        // The cast makes the trace print the scalar as a number; since C++20 a narrow stream does
        // not accept a char32_t.
        SCOPED_TRACE(static_cast<unsigned>(scalar));
        // The letters on both sides keep the text from being blank when the scalar is a space. In
        // the path, "." gives "/dir/a.b" and "/" gives "/dir/a/b", neither of which is a parent
        // step.
        const std::string inner = "a" + utf8(scalar) + "b";
        EXPECT_EQ(control_value(inner, 64).has_value(), !control);
        EXPECT_EQ(control_path("/dir/" + inner).has_value(), !control);
    }
}

struct ControlPathRow {
    const char* name;
    std::string path;
    bool accepted;
};

class ControlPathTest : public testing::TestWithParam<ControlPathRow> {};

// Only a step that is exactly ".." is refused; "..b" and "c.." are ordinary names. The 4096 bytes
// include the leading slash. The bytes C0 AF are an overlong form of "/": a lenient decoder would
// read that row as "/a/..", so it must fail as malformed UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rows, ControlPathTest,
    testing::Values(ControlPathRow{"absolute", "/Users/a/project", true}, ControlPathRow{"root", "/", true},
                    ControlPathRow{"dot_step_kept", "/a/./b", true}, ControlPathRow{"trailing_dot", "/a/.", true},
                    ControlPathRow{"repeated_and_trailing_separator_kept", "/a//b/", true},
                    ControlPathRow{"dots_inside_a_name", "/a/..b/c..", true},
                    ControlPathRow{"white_space_in_name", "/My Files/ x ", true},
                    ControlPathRow{"unicode_name", "/home/" + utf8(0x00E9) + utf8(0x1F600), true},
                    ControlPathRow{"exactly_4096", "/" + std::string(4095, 'p'), true},
                    ControlPathRow{"bytes_4097", "/" + std::string(4096, 'p'), false},
                    ControlPathRow{"relative", "relative/path", false}, ControlPathRow{"dot_relative", "./a", false},
                    ControlPathRow{"empty", "", false}, ControlPathRow{"parent_inside", "/a/../b", false},
                    ControlPathRow{"parent_of_root", "/..", false}, ControlPathRow{"trailing_parent", "/a/..", false},
                    ControlPathRow{"parent_before_separator", "/a/../", false},
                    ControlPathRow{"invalid_utf8", "/a/\xff", false},
                    ControlPathRow{"overlong_utf8_slash", "/a\xc0\xaf..", false},
                    ControlPathRow{"line_feed", "/a\nb", false}),
    tests::RowName{});

TEST_P(ControlPathTest, AcceptsUnchangedOrRefuses) {
    const auto& row = GetParam();
    const auto checked = control_path(row.path);
    if (row.accepted) {
        ASSERT_TRUE(checked.has_value());
        // Equality shows that nothing is normalised: "/a/./b" and "/a//b/" come back with their
        // dot step and doubled separator.
        EXPECT_EQ(*checked, row.path);
    } else {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), CodexAppServerError::RejectedInput);
    }
}

struct BoundedTextRow {
    const char* name;
    std::string text;
    std::size_t maximum_characters;
    std::string expected;
};

class BoundedTextTest : public testing::TestWithParam<BoundedTextRow> {};

// One character but three bytes in UTF-8. It counts towards a character bound, so a cut text keeps
// one character fewer than the bound.
const std::string ellipsis = "\u2026";

// White space collapses before counting: "  a   b  " becomes "a b", which fits 3 and is not cut.
// "ab cd" has 5 characters, so at 4 it keeps "ab " with its space and adds the ellipsis. A bound
// of 1 leaves the ellipsis alone, and 0 leaves nothing. The literal with the invalid byte is split
// because "b" is a hex digit and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, BoundedTextTest,
    testing::Values(BoundedTextRow{"collapses_white_space", "  hello\n\tworld  ", 20, "hello world"},
                    BoundedTextRow{"unicode_white_space_collapses",
                                   utf8(0x3000) + "a" + utf8(0x2028) + utf8(0xA0) + "b", 20, "a b"},
                    BoundedTextRow{"cut_ends_in_ellipsis", "abcdef", 4, "abc" + ellipsis},
                    BoundedTextRow{"bound_one_is_ellipsis", "abcdef", 1, ellipsis},
                    BoundedTextRow{"bound_zero_is_empty", "abcdef", 0, ""},
                    BoundedTextRow{"exact_bound_not_cut", "abcd", 4, "abcd"},
                    BoundedTextRow{"exact_after_collapse_not_cut", "  a   b  ", 3, "a b"},
                    BoundedTextRow{"one_over_bound", "abcde", 4, "abc" + ellipsis},
                    BoundedTextRow{"counts_characters_not_bytes", utf8(0xE9) + utf8(0xE9) + utf8(0x1F600) + "x", 3,
                                   utf8(0xE9) + utf8(0xE9) + ellipsis},
                    BoundedTextRow{"multibyte_exactly_at_bound", utf8(0x1F600) + utf8(0x1F600), 2,
                                   utf8(0x1F600) + utf8(0x1F600)},
                    BoundedTextRow{"cut_after_space_keeps_it", "ab cd", 4, "ab " + ellipsis},
                    BoundedTextRow{"all_blank", " \t\n ", 5, ""}, BoundedTextRow{"empty", "", 0, ""},
                    BoundedTextRow{"invalid_byte_replaced",
                                   "a\xff"
                                   "b",
                                   10, "a" + utf8(0xFFFD) + "b"}),
    tests::RowName{});

TEST_P(BoundedTextTest, ShapesTheText) {
    const auto& row = GetParam();
    EXPECT_EQ(bounded_text(row.text, row.maximum_characters), row.expected);
}

// Unlike bounded_text, inner line breaks, tabs and indentation survive, and only the outer blanks
// go. They go before the count, so "abcd" with trailing blanks fits 4 without an ellipsis. Escape,
// carriage return and invalid bytes each become U+FFFD.
TEST(BoundedBlockTest, KeepsTheLinesOfTheText) {
    const struct {
        const char* name;
        std::string text;
        std::size_t maximum_characters;
        std::string expected;
    } rows[] = {
        {"lines_and_tabs_kept", "  cat <<EOF\n\tone\n  two\nEOF\n  ", 100, "cat <<EOF\n\tone\n  two\nEOF"},
        {"controls_shown", "a\x1b[31mb\rc", 100, "a" + utf8(0xFFFD) + "[31mb" + utf8(0xFFFD) + "c"},
        {"invalid_byte_shown", "a\xff", 100, "a" + utf8(0xFFFD)},
        {"cut_ends_in_ellipsis", "abcdef", 4, "abc" + ellipsis},
        {"trailing_blank_is_not_a_cut", "abcd \n\n ", 4, "abcd"},
        {"counts_characters", utf8(0x1F600) + utf8(0x1F600) + "x", 2, utf8(0x1F600) + ellipsis},
        {"all_blank", " \n\t", 5, ""},
        {"bound_zero_is_empty", "abc", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bounded_block(row.text, row.maximum_characters), row.expected);
    }
}

// Runs of "_" and "-" act as one separator, and those at the ends vanish. Only the first character
// of a word changes, so "CODEX" stays as it is, and it takes its full upper-case form: U+00DF
// becomes "SS" and U+FB01 becomes "FI".
TEST(DisplayIdentifierTest, SplitsAndCapitalises) {
    const struct {
        const char* name;
        std::string identifier;
        std::string expected;
    } rows[] = {
        {"single", "plus", "Plus"},
        {"underscore", "pro_lite", "Pro Lite"},
        {"weekly", "weekly_limit", "Weekly Limit"},
        {"mixed_separators", "__a--b__", "A B"},
        {"empty", "", ""},
        {"only_separators", "_-_", ""},
        {"rest_unchanged", "gpt-5_CODEX_mini", "Gpt 5 CODEX Mini"},
        {"digits_unchanged", "primary_2", "Primary 2"},
        {"accented_first", utf8(0xE9) + "t" + utf8(0xE9), utf8(0xC9) + "t" + utf8(0xE9)},
        {"sharp_s_full_form", utf8(0xDF) + "x", "SSx"},
        {"ligature_full_form", utf8(0xFB01) + "ne", "FIne"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(display_identifier(row.identifier), row.expected);
    }
}

// The text is built when the row runs: the rows at the bounds hold megabytes, and a table of
// values is copied several times over when the program starts.
struct UserInputRow {
    const char* name;
    // Only a lambda without captures converts to this pointer, so a row must build its text from
    // constants and free functions.
    std::string (*text)();
    bool accepted;
};

class TextUserInputTest : public testing::TestWithParam<UserInputRow> {};

// Reserves the exact size first, so 1,048,576 copies of a four-byte character fill 4,194,304 bytes
// without regrowing.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t index = 0; index < count; ++index) out += unit;
    return out;
}

// Tabs and other controls are allowed here, unlike in control_value, but NUL is not. The character
// bound is 1,048,576. That many four-byte characters make 4,194,304 bytes and still pass; one more
// "a" brings the text to 1,048,577 characters and 4,194,305 bytes, and it is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, TextUserInputTest,
    testing::Values(
        UserInputRow{"spaces_kept", [] { return std::string("  hi  "); }, true},
        UserInputRow{"two_lines", [] { return std::string("first\nsecond"); }, true},
        UserInputRow{"tab_and_other_controls_allowed",
                     [] {
                         // Split in two because "c" is a hex digit: written in one piece, the
                         // escape would be read as the single byte 0x1C.
                         return std::string(
                             "a\tb\x01"
                             "c\x7f");
                     },
                     true},
        UserInputRow{"blank", [] { return std::string(" \n\t "); }, false},
        UserInputRow{"empty", [] { return std::string(); }, false},
        UserInputRow{"nul", [] { return std::string("a\0b", 3); }, false},
        UserInputRow{"invalid_utf8", [] { return std::string("hi\xff"); }, false},
        UserInputRow{"characters_at_bound", [] { return std::string(1'048'576, 'a'); }, true},
        UserInputRow{"characters_over_bound", [] { return std::string(1'048'577, 'a'); }, false},
        UserInputRow{"four_byte_characters_at_byte_bound", [] { return repeated(utf8(0x1F600), 1'048'576); }, true},
        UserInputRow{"one_byte_over_byte_bound", [] { return repeated(utf8(0x1F600), 1'048'576) + "a"; }, false},
        UserInputRow{"two_byte_characters_under_both", [] { return repeated(utf8(0xE9), 1'048'576); }, true}),
    tests::RowName{});

TEST_P(TextUserInputTest, BuildsTheItemOrRefuses) {
    const auto& row = GetParam();
    const std::string text = row.text();
    const auto item = text_user_input(text);
    if (!row.accepted) {
        ASSERT_FALSE(item.has_value());
        EXPECT_EQ(item.error(), CodexAppServerError::RejectedInput);
        // A refused text has no item, so the checks below must not run.
        return;
    }
    ASSERT_TRUE(item.has_value());
    // Compares values, so the order of keys does not matter here; the next test covers the written
    // order.
    EXPECT_EQ(*item, (nlohmann::json{{"type", "text"}, {"text", text}, {"text_elements", nlohmann::json::array()}}));
}

// The rows above register as "Rows/TextUserInputTest", so this plain TEST is a suite of its own
// and has no parameter. In the sorted output "text" comes before "text_elements" because it is a
// prefix of it.
TEST(TextUserInputTest, ItemIsWrittenWithSortedKeys) {
    const auto item = text_user_input(" hi ");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->dump(), R"({"text":" hi ","text_elements":[],"type":"text"})");
}

}  // namespace
}  // namespace wrenfold::codex_protocol
