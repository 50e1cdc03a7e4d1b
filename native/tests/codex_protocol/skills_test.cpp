/*
 * Checks both directions of two protocol calls, "skills/list" and "fuzzyFileSearch": the params
 * built from a directory or a query, and the typed list read back from a JSON result. Small
 * builders put together results of the usual shape, while rows that need a missing member or the
 * array form parse raw JSON. Params come out exactly as written or are refused with RejectedInput;
 * results convert or are refused with Protocol. The two result readers treat a bad element
 * differently: one bad skill fails its whole list, whereas a match whose values fail their checks
 * is left out and its neighbours stay.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/skills.h"
#include "codex_protocol/protocol_fixtures.h"
#include "support/row_name.h"

namespace wrenfold::codex_protocol {
namespace {

using nlohmann::json;
using tests::PrintTo;

using fixtures::protocol;
using fixtures::rejected;

// Repeats a piece that may be several bytes long, which std::string(count, char) cannot do. The
// rows use it to tell bytes from characters: 256 copies of "é" make 512 bytes, and 171 copies of
// "€" make 513.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Takes its arguments in the order of the array form: name, path, description, enabled, scope.
// CodexSkillMetadata puts scope before enabled, so an expected value lists the last two the other
// way round: skill("a", "/s/a", "off", false, "repo") converts to {"a", "/s/a", "off", "repo",
// false}.
json skill(std::string name, std::string path, std::string description = "Does a thing", bool enabled = true,
           std::string scope = "user") {
    // nlohmann::json turns a braced list into an object only when every item is a pair that starts
    // with a string. If one item lost its key, the whole list would become an array.
    return json{{"name", std::move(name)},
                {"path", std::move(path)},
                {"description", std::move(description)},
                {"enabled", enabled},
                {"scope", std::move(scope)}};
}

// Each inner vector becomes one entry, so {{x}, {y}} is two entries of one skill and {{x, y}} is
// one entry of two. An empty inner vector gives an entry whose skills are an empty array.
json skills_answer(std::vector<std::vector<json>> entries) {
    json data = json::array();
    // The reference is not const so that the skills can be moved out of this function's own copy;
    // with const auto& the move would quietly turn into a copy.
    for (auto& skills : entries) {
        data.push_back(json{{"cwd", "/work/p"}, {"skills", std::move(skills)}, {"errors", json::array()}});
    }
    return json{{"data", std::move(data)}};
}

// --- "skills/list" params -------------------------------------------------------------------

TEST(SkillsListParams, AreTheDirectoryAsTheOnlyCwdAndTheFlag) {
    // dump() writes no spaces and nlohmann::json sorts object keys, so the expected text is stable
    // and a member added to the params would show up here.
    const auto reload = skills_list_params("/work/project", true);
    ASSERT_TRUE(reload.has_value());
    EXPECT_EQ(reload->dump(), R"({"cwds":["/work/project"],"forceReload":true})");
    // The space and the trailing slash must come through as given: the directory is checked, not
    // normalised.
    const auto cached = skills_list_params("/work/project dir/", false);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->dump(), R"({"cwds":["/work/project dir/"],"forceReload":false})");
}

// The length bound is 4096 bytes with the leading slash counted: "/" and 4096 letters make 4097
// and are refused, while the last check shows that "/" and 4095 letters still pass.
TEST(SkillsListParams, RefuseADirectoryThatIsNotAnAbsolutePath) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"relative", "work/project"},
        {"parent_step", "/work/../etc"},
        {"control_character", "/work/pro\x01ject"},
        {"line_feed", "/work/pro\nject"},
        {"malformed_utf8", "/work/\xff"},
        {"too_long", "/" + std::string(4096, 'a')},
    };
    for (const auto& [name, directory] : cases) {
        // The loop is a single test, so the trace tells which case failed. A failing ASSERT leaves
        // the test, and the cases after it do not run.
        SCOPED_TRACE(name);
        const auto params = skills_list_params(directory, true);
        ASSERT_FALSE(params.has_value());
        EXPECT_EQ(params.error(), rejected);
    }
    EXPECT_TRUE(skills_list_params("/" + std::string(4095, 'a'), true).has_value());
}

// --- "skills/list" results ------------------------------------------------------------------

struct SkillsRow {
    // GoogleTest wants the names of parameterised tests to be unique within an instantiation and
    // made of letters, digits and underscores; the row names keep to that.
    const char* name;
    // Held as json and not built by the test, so that a row can carry shapes skills_answer cannot
    // make, such as null or nested arrays.
    json result;
    std::optional<std::vector<CodexSkillMetadata>> accepted;  // nothing: refused with Protocol
};

// Adds no state: each row becomes a separate test that reads it through GetParam(), so a failing
// row does not stop the others.
class SkillsResultTest : public testing::TestWithParam<SkillsRow> {};

TEST_P(SkillsResultTest, ConvertsTheWholeListOrRefusesItWithProtocol) {
    const SkillsRow& row = GetParam();
    const auto skills = skills_from_result(row.result);
    // Asks whether a list is expected, not whether it holds something: "no_entries" expects an
    // empty list and takes this branch, while std::nullopt asks for a refusal.
    if (row.accepted) {
        // A failing ASSERT leaves the test here, so the next line does not dereference a result
        // that holds an error.
        ASSERT_TRUE(skills.has_value());
        EXPECT_EQ(*skills, *row.accepted);
    } else {
        ASSERT_FALSE(skills.has_value());
        EXPECT_EQ(skills.error(), protocol);
    }
}

// A skill that converts. Rows also place it beside a bad one, to show that a single failure
// refuses the list even when another skill is fine.
const json good = skill("review", "/home/u/.codex/skills/review/SKILL.md");
// The expected form of the skill above. Its description, scope and enabled flag repeat the
// defaults of skill(), as do several rows below, so a changed default must be carried over to
// them.
const CodexSkillMetadata good_metadata{"review", "/home/u/.codex/skills/review/SKILL.md", "Does a thing", "user", true};

// Names and scopes are refused beyond 512 bytes, whereas a description is reshaped: white space
// collapses, and 600 characters become 511 and an ellipsis, 512 in all. That bound counts
// characters, so 512 "é" (1024 bytes) stay uncut. Two skills named "b" both stay. In "array_forms"
// the brackets are, from the outside, the result, its data, one entry, the entry's skills and one
// skill; the entry has no cwd or errors. A missing enabled, skills or data member refuses the list
// instead of falling back to a default.
INSTANTIATE_TEST_SUITE_P(
    Rows, SkillsResultTest,
    testing::Values(
        SkillsRow{"no_entries", json{{"data", json::array()}}, std::vector<CodexSkillMetadata>{}},
        SkillsRow{"many_empty_entries", skills_answer({{}, {}, {}, {}}), std::vector<CodexSkillMetadata>{}},
        SkillsRow{"one_skill", skills_answer({{good}}), std::vector<CodexSkillMetadata>{good_metadata}},
        SkillsRow{"entries_then_skills_in_order_nothing_dropped_or_merged",
                  skills_answer({{skill("b", "/s/b"), skill("a", "/s/a", "off", false, "repo")},
                                 {},
                                 {skill("b", "/s/b2", "again", true, "system")}}),
                  std::vector<CodexSkillMetadata>{{"b", "/s/b", "Does a thing", "user", true},
                                                  {"a", "/s/a", "off", "repo", false},
                                                  {"b", "/s/b2", "again", "system", true}}},
        // The result, each entry and each skill as arrays of their values in declared order.
        SkillsRow{"array_forms", json::parse(R"([[[[["n","/s/n","d",false,"admin"]]]]])"),
                  std::vector<CodexSkillMetadata>{{"n", "/s/n", "d", "admin", false}}},
        SkillsRow{"name_and_scope_kept_untrimmed", skills_answer({{skill(" n ", "/s/n", "d", true, " user ")}}),
                  std::vector<CodexSkillMetadata>{{" n ", "/s/n", "d", " user ", true}}},
        SkillsRow{"name_and_scope_of_512_bytes",
                  skills_answer({{skill(std::string(512, 'n'), "/s/n", "d", true, std::string(512, 's'))}}),
                  std::vector<CodexSkillMetadata>{{std::string(512, 'n'), "/s/n", "d", std::string(512, 's'), true}}},
        SkillsRow{"description_collapsed", skills_answer({{skill("n", "/s/n", "  Fix\t\tthe\n\n build  ")}}),
                  std::vector<CodexSkillMetadata>{{"n", "/s/n", "Fix the build", "user", true}}},
        SkillsRow{"description_of_white_space_only_is_empty", skills_answer({{skill("n", "/s/n", " \t \t ")}}),
                  std::vector<CodexSkillMetadata>{{"n", "/s/n", "", "user", true}}},
        SkillsRow{"description_of_600_characters_cut_to_512",
                  skills_answer({{skill("n", "/s/n", std::string(600, 'd'))}}),
                  std::vector<CodexSkillMetadata>{{"n", "/s/n", std::string(511, 'd') + "…", "user", true}}},
        SkillsRow{"description_bound_counts_characters_not_bytes",
                  skills_answer({{skill("n", "/s/n", repeated("é", 512))}}),
                  std::vector<CodexSkillMetadata>{{"n", "/s/n", repeated("é", 512), "user", true}}},
        SkillsRow{"relative_path_fails_the_whole_list", skills_answer({{good}, {skill("n", "skills/n/SKILL.md")}}),
                  std::nullopt},
        SkillsRow{"path_with_parent_step", skills_answer({{skill("n", "/s/../n")}}), std::nullopt},
        SkillsRow{"empty_path", skills_answer({{skill("n", "")}}), std::nullopt},
        SkillsRow{"name_of_513_bytes", skills_answer({{good, skill(std::string(513, 'n'), "/s/n")}}), std::nullopt},
        SkillsRow{"blank_name", skills_answer({{skill("  ", "/s/n")}}), std::nullopt},
        SkillsRow{"name_with_tab", skills_answer({{skill("a\tb", "/s/n")}}), std::nullopt},
        SkillsRow{"scope_of_513_bytes", skills_answer({{skill("n", "/s/n", "d", true, std::string(513, 's'))}}),
                  std::nullopt},
        SkillsRow{"empty_scope", skills_answer({{skill("n", "/s/n", "d", true, "")}}), std::nullopt},
        SkillsRow{"enabled_missing", json::parse(R"({"data":[{"skills":[
                      {"name":"n","path":"/s/n","description":"d","scope":"user"}]}]})"),
                  std::nullopt},
        SkillsRow{"enabled_as_string", json::parse(R"({"data":[{"skills":[
                      {"name":"n","path":"/s/n","description":"d","enabled":"true","scope":"user"}]}]})"),
                  std::nullopt},
        SkillsRow{"description_null", json::parse(R"({"data":[{"skills":[
                      {"name":"n","path":"/s/n","description":null,"enabled":true,"scope":"user"}]}]})"),
                  std::nullopt},
        SkillsRow{"skill_array_form_too_short", json::parse(R"({"data":[{"skills":[["n","/s/n","d",true]]}]})"),
                  std::nullopt},
        SkillsRow{"entry_without_skills", json::parse(R"({"data":[{"cwd":"/work/p"}]})"), std::nullopt},
        SkillsRow{"skills_not_an_array", json::parse(R"({"data":[{"skills":{}}]})"), std::nullopt},
        SkillsRow{"data_missing", json::parse(R"({"skills":[]})"), std::nullopt},
        SkillsRow{"data_null", json::parse(R"({"data":null})"), std::nullopt},
        SkillsRow{"result_null", json(nullptr), std::nullopt}),
    tests::RowName{});

TEST(SkillsResult, AcceptsAThousandAndTwentyFourSkillsInAllAndRefusesOneMore) {
    const auto answer_with = [](std::size_t total) {
        // Spread over three entries, so the bound is seen to count all entries together.
        std::vector<std::vector<json>> entries(3);
        // Of 1024 skills the first entry gets s0, s3 and so on up to s1023, 342 in all, and the
        // other two get 341 each. They share one path, so the size check also shows that equal
        // paths are not merged.
        for (std::size_t i = 0; i < total; ++i) entries[i % 3].push_back(skill("s" + std::to_string(i), "/s/x"));
        return skills_answer(std::move(entries));
    };
    const auto at_bound = skills_from_result(answer_with(1024));
    ASSERT_TRUE(at_bound.has_value());
    EXPECT_EQ(at_bound->size(), 1024U);
    // The list is read entry by entry, so it runs s0, s3, s6 and not by number; s1023 ends the
    // first entry and is not the last skill.
    EXPECT_EQ(at_bound->front().name, "s0");
    EXPECT_EQ(at_bound->back().name, "s1022");  // the last skill of the third entry
    // With 1025 skills the fullest entry still holds just 342, so no limit of 1024 on a single
    // entry could refuse this answer.
    const auto over = skills_from_result(answer_with(1025));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), protocol);
}

// --- "fuzzyFileSearch" params ---------------------------------------------------------------

struct SearchParamsRow {
    const char* name;
    std::string root;
    // A std::string and not a C string, because two rows hold a NUL byte that must count as part
    // of the query.
    std::string query;
    std::optional<std::string> sent;  // the params as written; nothing: refused with RejectedInput
};

class FuzzyFileSearchParamsTest : public testing::TestWithParam<SearchParamsRow> {};

// The function takes the root first, but the written params show the query before the roots
// because the keys are sorted.
TEST_P(FuzzyFileSearchParamsTest, AreExactlyTheQueryAndTheRootOrARefusal) {
    const SearchParamsRow& row = GetParam();
    const auto params = fuzzy_file_search_params(row.root, row.query);
    if (row.sent) {
        ASSERT_TRUE(params.has_value());
        // Comparing the written text also checks that cancellationToken is sent as null and not
        // left out.
        EXPECT_EQ(params->dump(), *row.sent);
    } else {
        ASSERT_FALSE(params.has_value());
        EXPECT_EQ(params.error(), rejected);
    }
}

// The query is bounded in bytes, not characters: 256 "é" fill the 512 exactly, while 171 "€" take
// 3 × 171 = 513 and are refused. In the tab row the query holds a real tab, but the expected raw
// literal holds a backslash and a t, which is how dump() escapes it. The row with a NUL inside
// passes the length 5 to std::string; without it the text would end at the NUL and become the
// ordinary query "ma". An empty query is valid, an empty root is not.
INSTANTIATE_TEST_SUITE_P(
    Rows, FuzzyFileSearchParamsTest,
    testing::Values(
        SearchParamsRow{"plain", "/work/p", "main.cpp",
                        R"({"cancellationToken":null,"query":"main.cpp","roots":["/work/p"]})"},
        SearchParamsRow{"empty_query_is_sent", "/work/p", "",
                        R"({"cancellationToken":null,"query":"","roots":["/work/p"]})"},
        SearchParamsRow{"query_not_trimmed_and_tab_kept", "/work/p", " a\tb ",
                        R"({"cancellationToken":null,"query":" a\tb ","roots":["/work/p"]})"},
        SearchParamsRow{"query_of_512_bytes", "/r", std::string(512, 'q'),
                        R"({"cancellationToken":null,"query":")" + std::string(512, 'q') + R"(","roots":["/r"]})"},
        SearchParamsRow{"query_of_256_two_byte_characters", "/r", repeated("é", 256),
                        R"({"cancellationToken":null,"query":")" + repeated("é", 256) + R"(","roots":["/r"]})"},
        SearchParamsRow{"query_of_513_bytes", "/r", std::string(513, 'q'), std::nullopt},
        SearchParamsRow{"query_of_171_characters_in_513_bytes", "/r", repeated("€", 171), std::nullopt},
        SearchParamsRow{"query_with_nul", "/r", std::string("ma\0in", 5), std::nullopt},
        SearchParamsRow{"query_of_one_nul", "/r", std::string(1, '\0'), std::nullopt},
        SearchParamsRow{"query_malformed_utf8", "/r", "ma\xc3", std::nullopt},
        SearchParamsRow{"root_relative", "work/p", "q", std::nullopt},
        SearchParamsRow{"root_empty", "", "q", std::nullopt},
        SearchParamsRow{"root_with_parent_step", "/work/../p", "q", std::nullopt},
        SearchParamsRow{"root_with_control_character", "/work/\x7fp", "q", std::nullopt}),
    tests::RowName{});

// --- "fuzzyFileSearch" results --------------------------------------------------------------

json match(std::string root, std::string path, std::string file_name, json score) {
    // The score is taken as json so that a row can pass a string or null where a number belongs.
    // The indices are fixed, and no expected result lists them.
    return json{{"root", std::move(root)},
                {"path", std::move(path)},
                {"file_name", std::move(file_name)},
                {"score", std::move(score)},
                {"indices", json::array({0, 1})}};
}

// An empty vector gives an empty files array, which is a valid answer with no matches and not an
// error.
json files_answer(std::vector<json> files) { return json{{"files", std::move(files)}}; }

struct SearchResultRow {
    const char* name;
    json result;
    std::optional<std::vector<CodexFuzzyFileResult>> accepted;  // nothing: refused with Protocol
};

// Rows work as in SkillsResultTest, but an empty accepted list has a second meaning here: the
// answer held a match and it was left out.
class FuzzyFileSearchResultTest : public testing::TestWithParam<SearchResultRow> {};

TEST_P(FuzzyFileSearchResultTest, KeepsEachMatchThatConvertsOrRefusesTheListWithProtocol) {
    const SearchResultRow& row = GetParam();
    const auto matches = file_search_matches_from_result(row.result);
    if (row.accepted) {
        ASSERT_TRUE(matches.has_value());
        EXPECT_EQ(*matches, *row.accepted);
    } else {
        ASSERT_FALSE(matches.has_value());
        EXPECT_EQ(matches.error(), protocol);
    }
}

// Two kinds of bad match are kept apart. A missing member or a score that is not a number refuses
// the whole list. A match with members of the right type but a value that fails its check is left
// out, which is why "path_of_4097_bytes" expects an empty list and not std::nullopt. Paths may be
// relative or absolute, but the root must be absolute. Matches keep the order of the answer and
// are not sorted by score: 3, -2.25, 100 stay in that order, and the integers become doubles.
INSTANTIATE_TEST_SUITE_P(
    Rows, FuzzyFileSearchResultTest,
    testing::Values(
        SearchResultRow{"no_matches", files_answer({}), std::vector<CodexFuzzyFileResult>{}},
        SearchResultRow{"path_relative_to_the_root", files_answer({match("/work/p", "src/main.cpp", "main.cpp", 0.5)}),
                        std::vector<CodexFuzzyFileResult>{{"/work/p", "src/main.cpp", "main.cpp", 0.5}}},
        SearchResultRow{"path_absolute", files_answer({match("/work/p", "/work/p/src/main.cpp", "main.cpp", 0.5)}),
                        std::vector<CodexFuzzyFileResult>{{"/work/p", "/work/p/src/main.cpp", "main.cpp", 0.5}}},
        SearchResultRow{
            "order_kept_integer_and_negative_scores",
            files_answer({match("/r", "b", "b", 3), match("/r", "a", "a", -2.25), match("/r", "c", "c", 100)}),
            std::vector<CodexFuzzyFileResult>{{"/r", "b", "b", 3.0}, {"/r", "a", "a", -2.25}, {"/r", "c", "c", 100.0}}},
        SearchResultRow{"array_forms", json::parse(R"([[["/r","x/y","y",1]]])"),
                        std::vector<CodexFuzzyFileResult>{{"/r", "x/y", "y", 1.0}}},
        SearchResultRow{"path_of_4096_bytes", files_answer({match("/r", std::string(4096, 'p'), "p", 1)}),
                        std::vector<CodexFuzzyFileResult>{{"/r", std::string(4096, 'p'), "p", 1.0}}},
        SearchResultRow{"path_of_4097_bytes", files_answer({match("/r", std::string(4097, 'p'), "p", 1)}),
                        std::vector<CodexFuzzyFileResult>{}},
        SearchResultRow{"blank_path", files_answer({match("/r", " ", "p", 1)}), std::vector<CodexFuzzyFileResult>{}},
        SearchResultRow{"path_with_line_feed", files_answer({match("/r", "a\nb", "b", 1)}),
                        std::vector<CodexFuzzyFileResult>{}},
        SearchResultRow{"file_name_of_513_bytes", files_answer({match("/r", "p", std::string(513, 'f'), 1)}),
                        std::vector<CodexFuzzyFileResult>{}},
        SearchResultRow{"empty_file_name", files_answer({match("/r", "p", "", 1)}),
                        std::vector<CodexFuzzyFileResult>{}},
        SearchResultRow{"relative_root_is_left_out_alone",
                        files_answer({match("/r", "a", "a", 1), match("r", "b", "b", 1)}),
                        std::vector<CodexFuzzyFileResult>{{"/r", "a", "a", 1.0}}},
        SearchResultRow{"root_with_parent_step", files_answer({match("/r/..", "a", "a", 1)}),
                        std::vector<CodexFuzzyFileResult>{}},
        SearchResultRow{"score_as_string", files_answer({match("/r", "a", "a", "1")}), std::nullopt},
        SearchResultRow{"score_null", files_answer({match("/r", "a", "a", nullptr)}), std::nullopt},
        SearchResultRow{"file_name_missing", json::parse(R"({"files":[{"root":"/r","path":"a","score":1}]})"),
                        std::nullopt},
        SearchResultRow{"files_not_an_array", json::parse(R"({"files":{}})"), std::nullopt},
        SearchResultRow{"files_missing", json::parse(R"({"data":[]})"), std::nullopt},
        SearchResultRow{"result_a_string", json("files"), std::nullopt}),
    tests::RowName{});

// JSON text has no way to write NaN or infinity, but a json value in memory can hold them, so
// these scores are passed in directly and not parsed.
TEST(FuzzyFileSearchResult, RefusesAScoreThatIsNotFinite) {
    const std::vector<std::pair<const char*, double>> cases{
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"negative_infinity", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& [name, score] : cases) {
        SCOPED_TRACE(name);
        // Converts the single match on its own first, because the list reader leaves such a match
        // out and gives no error to check.
        const auto converted = fuzzy_file_result({"/r", "a", "a", score});
        ASSERT_FALSE(converted.has_value());
        EXPECT_EQ(converted.error(), protocol);
        // The same value inside a result leaves that match out and keeps the other.
        const auto listed = file_search_matches_from_result(
            files_answer({match("/r", "b", "b", 1), match("/r", "a", "a", score)}));
        ASSERT_TRUE(listed.has_value());
        // The extra parentheses are needed: without them the preprocessor would take the commas
        // inside the braces as separators between macro arguments.
        EXPECT_EQ(*listed, (std::vector<CodexFuzzyFileResult>{{"/r", "b", "b", 1.0}}));
    }
    // lowest() is the most negative finite double, whereas min() would be the smallest positive
    // normal one. It must pass and come back exactly, since the check is about being finite and
    // not about size.
    const auto lowest = fuzzy_file_result({"/r", "a", "a", std::numeric_limits<double>::lowest()});
    ASSERT_TRUE(lowest.has_value());
    EXPECT_EQ(lowest->score, std::numeric_limits<double>::lowest());
}

// A project may hold a file of any name; one whose texts fail their checks must not take every
// other match of the search with it. A match that is no match record still refuses the list: the
// answer is then not one this side can read at all.
TEST(FuzzyFileSearchResult, AMatchThatFailsItsConversionIsLeftOutAndTheOthersAreKept) {
    struct Row {
        const char* name;
        json bad;
    };
    // Apart from the first row, which has the line feed in both path and file name, each row
    // breaks one value and leaves the others valid, so the omission can be traced to it.
    // nlohmann::json stores string bytes without checking them, so malformed UTF-8 reaches the
    // reader; dump() would throw on it by default.
    const Row rows[] = {
        {"file_name_with_line_feed", match("/r", "docs/a\nb.md", "a\nb.md", 2)},
        {"file_name_with_carriage_return", match("/r", "docs/a.md", "a\r.md", 2)},
        {"file_name_with_delete", match("/r", "docs/a.md", "a\x7f.md", 2)},
        {"file_name_malformed_utf8", match("/r", "docs/a.md", "a\xc3.md", 2)},
        {"file_name_of_513_bytes", match("/r", "docs/a.md", std::string(513, 'f'), 2)},
        {"empty_file_name", match("/r", "docs/a.md", "", 2)},
        {"path_with_line_feed", match("/r", "docs\n/a.md", "a.md", 2)},
        {"path_with_tab", match("/r", "docs\t/a.md", "a.md", 2)},
        {"path_of_4097_bytes", match("/r", std::string(4097, 'p'), "a.md", 2)},
        {"blank_path", match("/r", " ", "a.md", 2)},
        {"relative_root", match("r", "docs/a.md", "a.md", 2)},
        {"root_with_parent_step", match("/r/..", "docs/a.md", "a.md", 2)},
        {"root_with_line_feed", match("/r\n", "docs/a.md", "a.md", 2)},
        {"score_not_finite", match("/r", "docs/a.md", "a.md", std::numeric_limits<double>::infinity())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The bad match sits in the middle, so the result shows both that reading goes on past it
        // and that the match before it is not lost.
        const auto matches = file_search_matches_from_result(files_answer(
            {match("/r", "src/main.cpp", "main.cpp", 3), row.bad, match("/r", "README.md", "README.md", 1)}));
        ASSERT_TRUE(matches.has_value());
        EXPECT_EQ(*matches, (std::vector<CodexFuzzyFileResult>{{"/r", "src/main.cpp", "main.cpp", 3.0},
                                                               {"/r", "README.md", "README.md", 1.0}}));
    }
}

// One match too many refuses the answer as a whole; the list is not cut down to 1024.
TEST(FuzzyFileSearchResult, AcceptsAThousandAndTwentyFourMatchesAndRefusesOneMore) {
    const auto answer_with = [](std::size_t total) {
        std::vector<json> files;
        // Only the path differs between matches. Numbering starts at f0, so the last of 1024 is
        // f1023.
        for (std::size_t i = 0; i < total; ++i) files.push_back(match("/r", "f" + std::to_string(i), "f", 1));
        return files_answer(std::move(files));
    };
    const auto at_bound = file_search_matches_from_result(answer_with(1024));
    ASSERT_TRUE(at_bound.has_value());
    EXPECT_EQ(at_bound->size(), 1024U);
    EXPECT_EQ(at_bound->back().path, "f1023");
    const auto over = file_search_matches_from_result(answer_with(1025));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), protocol);
}

}  // namespace
}  // namespace wrenfold::codex_protocol
