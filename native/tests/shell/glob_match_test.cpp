/*
 * Runs glob_match over a table of patterns and texts and compares its answer with the one each row
 * expects. The rows pin down the pattern language: a star stands for any run of characters,
 * slashes included and possibly empty, while other characters, even a question mark or brackets,
 * stand for themselves. A match has to use up the whole text. Each GlobCase row becomes a test of
 * its own through the parameterized GlobMatch suite.
 */
#include "shell/url_scope.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <string>

namespace wrenfold::shell {
namespace {

using tests::PrintTo;

struct GlobCase {
    const char* name;
    const char* pattern;
    const char* text;
    bool matches;
};

class GlobMatch : public testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, MatchesTheWholeText) {
    const auto& row = GetParam();
    EXPECT_EQ(glob_match(row.pattern, row.text), row.matches) << '"' << row.pattern << "\" vs \"" << row.text << '"';
}

// The backtracking rows need a matcher that can return to a star and let it take more. For "*aab"
// against "aaab", an empty star matches "aa" and then meets an "a" where "b" is wanted; with the
// star taking one "a", the remaining "aab" fits. In "long_text_no_end" the text holds no "z", so
// the answer must be false however the two stars divide it.
INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobMatch,
    testing::Values(
        GlobCase{"empty_pattern_empty_text", "", "", true}, GlobCase{"empty_pattern_any_text", "", "a", false},
        GlobCase{"star_alone_empty_text", "*", "", true},
        GlobCase{"star_alone_any_text", "*", "https://a.b/c?d#e", true},
        GlobCase{"star_crosses_slashes", "a*z", "a/b/c/z", true}, GlobCase{"literal_equal", "abc", "abc", true},
        GlobCase{"literal_text_longer", "abc", "abcd", false}, GlobCase{"literal_text_shorter", "abcd", "abc", false},
        GlobCase{"literal_is_not_a_substring_match", "bc", "abc", false},
        GlobCase{"literal_case_matters", "abc", "ABC", false}, GlobCase{"trailing_star_empty_rest", "a*", "a", true},
        GlobCase{"leading_star", "*a", "ba", true},
        GlobCase{"leading_star_needs_the_last_character", "*a", "ab", false},
        GlobCase{"star_in_the_middle_empty", "a*c", "ac", true},
        GlobCase{"multiple_stars_backtrack", "a*b*c", "aXbYbZc", true},
        GlobCase{"multiple_stars_adjacent_letters", "a*b*c", "abc", true},
        GlobCase{"multiple_stars_missing_end", "a*b*c", "aXbYbZ", false},
        GlobCase{"multiple_stars_trailing_text", "a*b*c", "aXbYcZ", false},
        GlobCase{"star_backtracks_over_a_repeat", "*aab", "aaab", true},
        GlobCase{"star_backtracks_inside", "a*ab", "aaab", true}, GlobCase{"doubled_star", "a**b", "ab", true},
        GlobCase{"stars_only", "***", "xyz", true},
        GlobCase{"pattern_longer_than_text_after_star", "a*bc", "ab", false},
        GlobCase{"question_mark_is_literal", "a?c", "abc", false},
        GlobCase{"question_mark_matches_itself", "a?c", "a?c", true},
        GlobCase{"brackets_are_literal", "[a]", "a", false},
        GlobCase{"long_text_single_star", "x*y", "xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay", true},
        GlobCase{"long_text_no_end", "x*y*z", "xaaaaaaaaaaaaaaaaaaaayaaaaaaaaaaaaaaaaa", false}),
    tests::RowName{});

}  // namespace
}  // namespace wrenfold::shell
