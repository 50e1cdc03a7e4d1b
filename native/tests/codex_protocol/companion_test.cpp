/*
 * Checks the JSON that a companion session sends for user input, turns and thread resumes, and
 * what it accepts back from a resume. Most tests walk a table whose rows hold either the expected
 * output or a refusal, so a bound is usually shown by one row on it and one just past it. Input
 * items are tested alone first, then as parts of turn params. Those params also carry a random
 * message id, which is checked against a UUID pattern and removed before the rest is compared. The
 * resume tests cover the request, its arguments, and a result that has to match the thread,
 * directory and run settings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/companion.h"
#include "codex_protocol/protocol_fixtures.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_protocol {
namespace {

using nlohmann::json;
using tests::PrintTo;

using fixtures::protocol;
using fixtures::rejected;

// Accepts the whole string or nothing, in lowercase only. The third group has to start with 4, the
// version, and the fourth with 8, 9, a or b, the values that the two variant bits leave possible.
// The pattern is static, so it is compiled once and reused by the tests that call this in a loop.
bool is_version4_uuid(const std::string& text) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

// "ab€cd": "€" takes bytes 2 to 4, so 3 and 4 are inside it and 7 is the end of the text.
const std::string euro_text =
    "ab\xE2\x82\xAC"
    "cd";

// Keeps the text fixed so that rows differ only in their elements. Each element is written as
// start, end and optional placeholder, with offsets counted in bytes and the end exclusive: {2, 5}
// covers exactly the euro sign.
CodexCompanionUserInput text_with(std::vector<CodexCompanionTextElement> elements) {
    return CodexCompanionTextInput{euro_text, std::move(elements)};
}

// --- One input item ------------------------------------------------------------------------

struct InputRow {
    const char* name;
    CodexCompanionUserInput input;
    std::optional<std::string> item;  // nothing: refused with RejectedInput
};

class CompanionUserInputTest : public testing::TestWithParam<InputRow> {};

TEST_P(CompanionUserInputTest, WritesTheItemOrRefusesTheInput) {
    const InputRow& row = GetParam();
    const auto item = companion_user_input(row.input);
    // The presence of an expected item selects the branch. Each branch asserts the state of the
    // result before reading from it, because the item exists only on success and the error only on
    // refusal.
    if (row.item) {
        ASSERT_TRUE(item.has_value());
        // Parsing the expected text and dumping it again sorts its object keys, so rows may write
        // keys in whatever order reads best. Array order survives this, so the order of text
        // elements is still checked.
        EXPECT_EQ(item->dump(), json::parse(*row.item).dump());
    } else {
        ASSERT_FALSE(item.has_value());
        EXPECT_EQ(item.error(), rejected);
    }
}

// Ranges index the seven bytes of the euro text. {0, 3} ends and {4, 5} starts inside the euro
// sign, {5, 8} passes the end, and {2, 2} is empty, so each is refused. One bad element refuses
// the whole input, even after a good one. Elements need not be sorted: 2-5, 0-2, 5-7 come out in
// that order. A missing placeholder is written as null, but a missing image detail leaves its key
// out. Placeholders of 512 bytes pass and 513 fail. The NUL row passes a length of 3, since a
// plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, CompanionUserInputTest,
    testing::Values(
        InputRow{"text_without_elements", CodexCompanionTextInput{"  Fix the test\n\tplease ", {}},
                 R"({"text":"  Fix the test\n\tplease ","text_elements":[],"type":"text"})"},
        InputRow{"text_elements_in_order_end_at_length",
                 text_with({{2, 5, "[euro]"}, {0, 2, std::nullopt}, {5, 7, std::nullopt}}),
                 R"({"text":"ab€cd","type":"text","text_elements":[)"
                 R"({"byteRange":{"start":2,"end":5},"placeholder":"[euro]"},)"
                 R"({"byteRange":{"start":0,"end":2},"placeholder":null},)"
                 R"({"byteRange":{"start":5,"end":7},"placeholder":null}]})"},
        InputRow{"text_element_whole_text", text_with({{0, 7, std::nullopt}}),
                 R"({"text":"ab€cd","type":"text","text_elements":[)"
                 R"({"byteRange":{"start":0,"end":7},"placeholder":null}]})"},
        InputRow{"text_element_start_equals_end", text_with({{2, 2, std::nullopt}}), std::nullopt},
        InputRow{"text_element_reversed", text_with({{5, 2, std::nullopt}}), std::nullopt},
        InputRow{"text_element_end_beyond_text", text_with({{5, 8, std::nullopt}}), std::nullopt},
        InputRow{"text_element_end_inside_character", text_with({{0, 3, std::nullopt}}), std::nullopt},
        InputRow{"text_element_start_inside_character", text_with({{4, 5, std::nullopt}}), std::nullopt},
        InputRow{"text_second_element_refused", text_with({{0, 2, std::nullopt}, {2, 4, std::nullopt}}), std::nullopt},
        InputRow{"text_placeholder_blank", text_with({{0, 2, " "}}), std::nullopt},
        InputRow{"text_placeholder_control_character", text_with({{0, 2, "a\nb"}}), std::nullopt},
        InputRow{"text_placeholder_512_bytes", text_with({{0, 2, std::string(512, 'p')}}),
                 R"({"text":"ab€cd","type":"text","text_elements":[)"
                 R"({"byteRange":{"start":0,"end":2},"placeholder":")" +
                     std::string(512, 'p') + R"("}]})"},
        InputRow{"text_placeholder_513_bytes", text_with({{0, 2, std::string(513, 'p')}}), std::nullopt},
        InputRow{"text_blank", CodexCompanionTextInput{" \n\t", {}}, std::nullopt},
        InputRow{"text_with_nul", CodexCompanionTextInput{std::string("a\0b", 3), {}}, std::nullopt},
        InputRow{"text_not_utf8", CodexCompanionTextInput{"a\xC3", {}}, std::nullopt},
        InputRow{"image_without_detail", CodexCompanionLocalImageInput{"/pictures/shot one.png", std::nullopt},
                 R"({"path":"/pictures/shot one.png","type":"localImage"})"},
        InputRow{"image_detail_low", CodexCompanionLocalImageInput{"/a.png", "low"},
                 R"({"detail":"low","path":"/a.png","type":"localImage"})"},
        InputRow{"image_detail_original", CodexCompanionLocalImageInput{"/a.png", "original"},
                 R"({"detail":"original","path":"/a.png","type":"localImage"})"},
        InputRow{"image_detail_auto", CodexCompanionLocalImageInput{"/a.png", "auto"},
                 R"({"detail":"auto","path":"/a.png","type":"localImage"})"},
        InputRow{"image_detail_high", CodexCompanionLocalImageInput{"/a.png", "high"},
                 R"({"detail":"high","path":"/a.png","type":"localImage"})"},
        InputRow{"image_detail_medium", CodexCompanionLocalImageInput{"/a.png", "medium"}, std::nullopt},
        InputRow{"image_detail_other_case", CodexCompanionLocalImageInput{"/a.png", "High"}, std::nullopt},
        InputRow{"image_detail_empty", CodexCompanionLocalImageInput{"/a.png", ""}, std::nullopt},
        InputRow{"image_relative_path", CodexCompanionLocalImageInput{"a.png", std::nullopt}, std::nullopt},
        InputRow{"image_parent_step", CodexCompanionLocalImageInput{"/pictures/../a.png", std::nullopt}, std::nullopt},
        InputRow{"skill", CodexCompanionSkillInput{"code-review", "/skills/code-review/SKILL.md"},
                 R"({"name":"code-review","path":"/skills/code-review/SKILL.md","type":"skill"})"},
        InputRow{"skill_blank_name", CodexCompanionSkillInput{"  ", "/skills/a/SKILL.md"}, std::nullopt},
        InputRow{"skill_name_513_bytes", CodexCompanionSkillInput{std::string(513, 's'), "/skills/a/SKILL.md"},
                 std::nullopt},
        InputRow{"skill_relative_path", CodexCompanionSkillInput{"a", "skills/a/SKILL.md"}, std::nullopt}),
    tests::RowName{});

TEST(CompanionUserInput, TakesTextUpToItsByteBoundAndNotOneByteMore) {
    // Four-byte characters reach the byte bound at exactly the character bound, so the byte bound
    // is what the longest text meets.
    const std::string grin = "\xF0\x9F\x98\x80";
    // Built by repeating a four-byte character, so the text holds 4,194,304 / 4 = 1,048,576
    // characters when it reaches the bound.
    std::string longest;
    // The extra byte leaves room for the 'a' appended at the end of the test, so that step does
    // not have to move the whole text.
    longest.reserve(user_input_maximum_bytes + 1);
    while (longest.size() < user_input_maximum_bytes) longest += grin;
    // The loop stops at the first size that is not below the bound, so it would overshoot if the
    // bound were not a multiple of four. Pinning the number here also keeps the literal offsets
    // expected further down valid.
    ASSERT_EQ(longest.size(), std::size_t{4'194'304});

    // The element covers the last character, bytes 4,194,300 to 4,194,304. This shows that range
    // checks still work at the far end of the longest text, with the end equal to the length.
    const std::size_t end = longest.size();
    const auto item = companion_user_input(CodexCompanionTextInput{longest, {{end - 4, end, std::nullopt}}});
    ASSERT_TRUE(item.has_value());
    // Compares through a reference, which avoids copying the four-megabyte string out of the JSON
    // value.
    EXPECT_EQ(item->at("text").get_ref<const std::string&>(), longest);
    EXPECT_EQ(item->at("text_elements").dump(),
              R"([{"byteRange":{"end":4194304,"start":4194300},"placeholder":null}])");

    // Moving the end back by one byte leaves it inside the last four-byte character. The text is
    // the same one accepted just before, so the range alone causes the refusal.
    const auto inside_last = companion_user_input(CodexCompanionTextInput{longest, {{end - 4, end - 1, std::nullopt}}});
    ASSERT_FALSE(inside_last.has_value());
    EXPECT_EQ(inside_last.error(), rejected);

    // One ASCII byte brings the text to 4,194,305 bytes. It is still valid UTF-8 and no elements
    // are passed, so its length is the only reason left for refusing it.
    longest += 'a';
    const auto too_long = companion_user_input(CodexCompanionTextInput{longest, {}});
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), rejected);
}

// --- Message ids ---------------------------------------------------------------------------

TEST(CompanionMessageId, SetsTheVersionAndVariantBitsAndWritesLowercaseGroups) {
    struct Row {
        const char* name;
        std::array<std::uint8_t, 16> bytes;
        const char* text;
    };
    // Only bytes 6 and 8 change, counting from 0. Byte 6 keeps its low four bits and gets 4 as its
    // high digit; byte 8 keeps its low six bits and gets binary 10 on top. In the last row 0xBA
    // becomes 0x4A, and 0x7A becomes 0x3A + 0x80 = 0xBA. The zeros and ones rows show that these
    // bits are both set and cleared as needed.
    const std::vector<Row> rows{
        {"zeros", {}, "00000000-0000-4000-8000-000000000000"},
        {"ones",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {"counting",
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
         "00010203-0405-4607-8809-0a0b0c0d0e0f"},
        {"version_and_variant_replaced",
         {0xDE, 0xAD, 0xBE, 0xEF, 0xCA, 0xFE, 0xBA, 0xBE, 0x7A, 0xCE, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
         "deadbeef-cafe-4abe-bace-123456789abc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(version4_uuid_text(row.bytes), row.text);
    }
}

TEST(CompanionMessageId, EveryRandomIdIsFreshAndOfVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = random_version4_uuid();
        // Making an id can fail, and the lines below dereference it, so the test has to stop here
        // if there is none.
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(is_version4_uuid(*id)) << *id;
        seen.insert(*id);
    }
    // The set drops duplicates, so a size of 64 means that no two of the 64 ids were equal.
    EXPECT_EQ(seen.size(), std::size_t{64});
}

// --- Turn params ---------------------------------------------------------------------------

const CodexCompanionUserInput prompt = CodexCompanionTextInput{"Go on", {}};
// The item that the prompt above turns into. Expected params are assembled around this text, so
// the two have to be changed together.
constexpr const char* prompt_item = R"({"text":"Go on","text_elements":[],"type":"text"})";

struct TurnParamsRow {
    const char* name;
    std::string thread_id;
    std::vector<CodexCompanionUserInput> inputs;
    // Model, effort, service tier and access, in that order. Empty braces stand for no model or
    // effort, and for tier and access choices that add no keys to the params.
    CodexCompanionTurnOptions options;
    std::optional<std::string> params;  // without "clientUserMessageId"; nothing: refused
};

class CompanionTurnParamsTest : public testing::TestWithParam<TurnParamsRow> {};

TEST_P(CompanionTurnParamsTest, BuildsTheParamsOrRefusesBeforeAnythingIsSent) {
    const TurnParamsRow& row = GetParam();
    // Not const, because the message id is erased from the params before they are compared.
    auto params = companion_turn_params_with_inputs_and_options(row.thread_id, row.inputs, row.options);
    if (!row.params) {
        ASSERT_FALSE(params.has_value());
        EXPECT_EQ(params.error(), rejected);
        // A refused result holds no params, so the checks below must not run for it.
        return;
    }
    ASSERT_TRUE(params.has_value());
    ASSERT_TRUE(params->contains("clientUserMessageId"));
    ASSERT_TRUE(params->at("clientUserMessageId").is_string());
    EXPECT_TRUE(is_version4_uuid(params->at("clientUserMessageId").get<std::string>()));
    // The id is random and cannot appear in a row's expected text. It is removed only after its
    // presence, type and form have been checked, so the comparison then covers exactly the
    // remaining keys.
    params->erase("clientUserMessageId");
    EXPECT_EQ(params->dump(), json::parse(*row.params).dump());
}

using Tier = CodexCompanionServiceTierChoice;
using Access = CodexCompanionAccessChoice;

// Settings left alone are omitted, which differs from null: Keep writes no serviceTier, Standard
// writes null and Fast writes "priority". Inherit writes no access keys, Ask writes a policy, a
// reviewer and a workspace sandbox, and FullAccess writes a policy and sandbox but no reviewer. A
// thread id is sent as given, so " th-1 " keeps its spaces, while a blank one is refused. Its
// limit is 256 bytes; a model of 513 bytes is refused. One refused input refuses the whole turn,
// even after a good one.
INSTANTIATE_TEST_SUITE_P(
    Rows, CompanionTurnParamsTest,
    testing::Values(
        TurnParamsRow{"keep_and_inherit_say_nothing",
                      "th-1",
                      {prompt},
                      {},
                      std::string(R"({"input":[)") + prompt_item + R"(],"threadId":"th-1"})"},
        TurnParamsRow{"inputs_kept_in_order",
                      " th-1 ",
                      {CodexCompanionSkillInput{"lint", "/skills/lint/SKILL.md"},
                       CodexCompanionLocalImageInput{"/a.png", "auto"}, prompt},
                      {},
                      std::string(R"({"threadId":" th-1 ","input":[)") +
                          R"({"name":"lint","path":"/skills/lint/SKILL.md","type":"skill"},)" +
                          R"({"detail":"auto","path":"/a.png","type":"localImage"},)" + prompt_item + "]}"},
        TurnParamsRow{"model_and_effort",
                      "th-1",
                      {prompt},
                      {"gpt-5.1-codex", "high", Tier::Keep, Access::Inherit},
                      std::string(R"({"effort":"high","input":[)") + prompt_item +
                          R"(],"model":"gpt-5.1-codex","threadId":"th-1"})"},
        TurnParamsRow{"standard_tier_is_null",
                      "th-1",
                      {prompt},
                      {std::nullopt, std::nullopt, Tier::Standard, {}},
                      std::string(R"({"input":[)") + prompt_item + R"(],"serviceTier":null,"threadId":"th-1"})"},
        TurnParamsRow{"fast_tier_is_priority",
                      "th-1",
                      {prompt},
                      {std::nullopt, std::nullopt, Tier::Fast, {}},
                      std::string(R"({"input":[)") + prompt_item + R"(],"serviceTier":"priority","threadId":"th-1"})"},
        TurnParamsRow{"ask_access",
                      "th-1",
                      {prompt},
                      {std::nullopt, std::nullopt, Tier::Keep, Access::Ask},
                      std::string(R"({"approvalPolicy":"on-request","approvalsReviewer":"user","input":[)") +
                          prompt_item +
                          R"(],"sandboxPolicy":{"excludeSlashTmp":false,"excludeTmpdirEnvVar":false,)"
                          R"("networkAccess":false,"type":"workspaceWrite","writableRoots":[]},"threadId":"th-1"})"},
        TurnParamsRow{"full_access",
                      "th-1",
                      {prompt},
                      {std::nullopt, std::nullopt, Tier::Fast, Access::FullAccess},
                      std::string(R"({"approvalPolicy":"never","input":[)") + prompt_item +
                          R"(],"sandboxPolicy":{"type":"dangerFullAccess"},"serviceTier":"priority",)"
                          R"("threadId":"th-1"})"},
        TurnParamsRow{
            "thread_id_256_bytes",
            std::string(256, 't'),
            {prompt},
            {},
            std::string(R"({"input":[)") + prompt_item + R"(],"threadId":")" + std::string(256, 't') + R"("})"},
        TurnParamsRow{"no_inputs", "th-1", {}, {}, std::nullopt},
        TurnParamsRow{"second_input_refused",
                      "th-1",
                      {prompt, CodexCompanionLocalImageInput{"/a.png", "medium"}},
                      {},
                      std::nullopt},
        TurnParamsRow{"thread_id_blank", "  ", {prompt}, {}, std::nullopt},
        TurnParamsRow{"thread_id_257_bytes", std::string(257, 't'), {prompt}, {}, std::nullopt},
        TurnParamsRow{"thread_id_control_character", "th\x01", {prompt}, {}, std::nullopt},
        TurnParamsRow{"model_blank", "th-1", {prompt}, {" ", std::nullopt, {}, {}}, std::nullopt},
        TurnParamsRow{"model_513_bytes", "th-1", {prompt}, {std::string(513, 'm'), std::nullopt, {}, {}}, std::nullopt},
        TurnParamsRow{"effort_control_character", "th-1", {prompt}, {std::nullopt, "hi\tgh", {}, {}}, std::nullopt}),
    tests::RowName{});

TEST(CompanionTurnParams, EveryCallMakesAFreshMessageIdAndNothingElseChanges) {
    const CodexCompanionTurnOptions options{"gpt-5.1-codex", "low", Tier::Fast, Access::Ask};
    auto first = companion_turn_params_with_inputs_and_options("th-1", {prompt}, options);
    auto second = companion_turn_params_with_inputs_and_options("th-1", {prompt}, options);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // Equal arguments still have to give different ids, so the id cannot be derived from the
    // thread, the inputs or the options.
    EXPECT_NE(first->at("clientUserMessageId"), second->at("clientUserMessageId"));
    first->erase("clientUserMessageId");
    second->erase("clientUserMessageId");
    // With the ids gone, the comparison covers everything else in both objects, including the tier
    // and access keys that these options add.
    EXPECT_EQ(*first, *second);
}

TEST(CompanionTurnParams, BuiltParamsNameOnlyTheirOwnThread) {
    const auto built = companion_turn_params_with_inputs_and_options("th-1", {prompt}, {});
    ASSERT_TRUE(built.has_value());
    struct Row {
        const char* name;
        json params;
        const char* thread_id;
        bool accepted;
    };
    // The match is exact in both type and text. " th-1" is not trimmed to fit, and the number 1
    // does not match the string "1". The last row holds the right id inside an array, which shows
    // that it has to be the threadId member of an object.
    const std::vector<Row> rows{
        {"built_for_the_thread", *built, "th-1", true},
        {"built_for_another_thread", *built, "th-2", false},
        {"untrimmed_is_another_thread", *built, " th-1", false},
        {"no_thread_id", json{{"input", json::array()}}, "th-1", false},
        {"thread_id_number", json{{"threadId", 1}}, "1", false},
        {"thread_id_null", json{{"threadId", nullptr}}, "th-1", false},
        {"params_not_an_object", json::array({"th-1"}), "th-1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = check_companion_turn_params_thread(row.params, row.thread_id);
        if (row.accepted) {
            EXPECT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), rejected);
        }
    }
}

// --- Resuming a desktop thread -------------------------------------------------------------

TEST(CompanionResume, OnlyTheSystemCompanionSessionActsOnDesktopThreads) {
    EXPECT_TRUE(check_companion_session_mode(domain::ProviderMode::CodexSystemCompanion).has_value());
    // Managed and desktop companion sessions are both refused, although the second has a name
    // close to the accepted mode.
    for (const auto mode : {domain::ProviderMode::CodexManaged, domain::ProviderMode::CodexDesktopCompanion}) {
        SCOPED_TRACE(domain::provider_mode_text(mode));
        const auto checked = check_companion_session_mode(mode);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), rejected);
    }
}

TEST(CompanionResume, ParamsAskForTheLatestTurnWithoutItems) {
    struct Row {
        const char* name;
        std::string thread_id;
        std::optional<std::string> line;  // nothing: refused with RejectedInput
    };
    // A limit of 1 in descending order asks for a single turn from the newest end, and
    // excludeTurns keeps the turn list out of the thread itself. Thread ids follow the same bounds
    // as in turn params: 256 bytes pass unchanged, while 257 bytes, blanks, control characters and
    // broken UTF-8 are refused.
    const std::vector<Row> rows{
        {"plain", "th-1",
         R"({"excludeTurns":true,"initialTurnsPage":{"itemsView":"notLoaded","limit":1,"sortDirection":"desc"},)"
         R"("threadId":"th-1"})"},
        {"kept_untrimmed", " th-1 ",
         R"({"excludeTurns":true,"initialTurnsPage":{"itemsView":"notLoaded","limit":1,"sortDirection":"desc"},)"
         R"("threadId":" th-1 "})"},
        {"256_bytes", std::string(256, 'x'),
         R"({"excludeTurns":true,"initialTurnsPage":{"itemsView":"notLoaded","limit":1,"sortDirection":"desc"},)"
         R"("threadId":")" +
             std::string(256, 'x') + R"("})"},
        {"257_bytes", std::string(257, 'x'), std::nullopt},
        {"blank", " \t", std::nullopt},
        {"line_feed", "th\n1", std::nullopt},
        {"not_utf8", "th\xFF", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto params = companion_followup_resume_params(row.thread_id);
        if (row.line) {
            ASSERT_TRUE(params.has_value());
            // Compared with the row's text directly, without parsing it first, so the rows have to
            // write their keys in sorted order and without spaces.
            EXPECT_EQ(params->dump(), *row.line);
        } else {
            ASSERT_FALSE(params.has_value());
            EXPECT_EQ(params.error(), rejected);
        }
    }
}

TEST(CompanionResume, ArgumentsNeedAnIdentifierAndAnAbsoluteDirectory) {
    struct Row {
        const char* name;
        std::string thread_id;
        std::string directory;
        bool accepted;
    };
    // A "." step is accepted but a ".." step is refused, even where the path stays absolute. The
    // test creates none of these directories, so it relies on the form of the path alone. 0x7F is
    // the DEL control character, which lies outside the range below 0x20.
    const std::vector<Row> rows{
        {"accepted", "th-1", "/home/user/project", true},
        {"directory_with_dot_step_kept", "th-1", "/home/./project", true},
        {"thread_blank", "", "/home/user/project", false},
        {"thread_257_bytes", std::string(257, 'x'), "/home/user/project", false},
        {"directory_relative", "th-1", "project", false},
        {"directory_parent_step", "th-1", "/home/user/../other", false},
        {"directory_empty", "th-1", "", false},
        {"directory_control_character", "th-1", "/home/\x7F", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = check_companion_followup_resume_arguments(row.thread_id, row.directory);
        if (row.accepted) {
            EXPECT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), rejected);
        }
    }
}

class CompanionResumeWithSettings : public testing::Test {
protected:
    // Both directories are created so that naming the other one in a result is a mismatch between
    // two real directories, not a reference to a missing one.
    CompanionResumeWithSettings() {
        std::filesystem::create_directory(m_dir.path() / "work");
        std::filesystem::create_directory(m_dir.path() / "other");
    }

    [[nodiscard]] std::string work() const { return m_dir.at("work"); }
    [[nodiscard]] std::string other() const { return m_dir.at("other"); }

    // The result a follow-up resume of the idle thread "th" in "work" gets, run settings beside it.
    [[nodiscard]] json result() const {
        // The directory appears twice, in the thread and beside it. The base value describes an
        // idle thread with an empty turns page, so it is accepted as it stands and each row below
        // needs to change only what it tests.
        return json{
            {"thread", {{"id", "th"}, {"status", {{"type", "idle"}}}, {"cwd", work()}, {"turns", json::array()}}},
            {"cwd", work()},
            {"initialTurnsPage", {{"data", json::array()}}},
            {"model", "gpt-5.1-codex"},
            {"reasoningEffort", "high"},
            {"serviceTier", "priority"},
            {"approvalPolicy", "on-request"},
            {"approvalsReviewer", "user"},
            {"sandbox",
             {{"type", "workspaceWrite"},
              {"writableRoots", {"/srv/cache"}},
              {"networkAccess", false},
              {"excludeTmpdirEnvVar", false},
              {"excludeSlashTmp", true}}},
        };
    }

    // The typed form of the run settings in result(), so an edit to one needs the same edit in the
    // other. In the sandbox, the final true matches excludeSlashTmp, and the two false values
    // match the network and TMPDIR flags.
    [[nodiscard]] static CodexCompanionRunSettings settings() {
        return CodexCompanionRunSettings{
            "gpt-5.1-codex",
            "high",
            std::string(companion_fast_service_tier),
            CodexCompanionNamedApprovalPolicy::OnRequest,
            CodexCompanionApprovalsReviewer::User,
            CodexCompanionWorkspaceWrite{{"/srv/cache"}, false, false, true},
        };
    }

    // Members are constructed before the constructor body runs, so the directory is ready when the
    // subdirectories are made in it. GoogleTest builds a new fixture object for each test.
    tests::TempDir m_dir;
};

// One entry of the turns page, with items marked as not loaded, just as the resume request asks
// for them.
json page_turn(const char* id, const char* status) {
    return {{"id", id}, {"status", status}, {"itemsView", "notLoaded"}};
}

TEST_F(CompanionResumeWithSettings, AcceptsTheThreadWithItsSettingsOrFailsWhole) {
    struct Row {
        const char* name;
        // Edits a fresh copy of the accepted result in place; the first row leaves it untouched.
        std::function<void(json&)> change;
        // A binding means that the resume is accepted, and an error means that it is refused with
        // exactly that error.
        std::variant<CodexCompanionThreadBinding, CodexAppServerError> outcome;
    };
    // The two errors separate kinds of failure. Unreadable settings, such as a missing tier or a
    // relative writable root, give protocol, while a readable result for another thread or
    // directory gives rejected.
    const std::vector<Row> rows{
        {"idle_thread", [](json&) {}, CodexCompanionThreadBinding{"th", std::nullopt}},
        {"running_thread",
         [](json& r) {
             // An active thread takes its running turn from the page, so the binding carries
             // "turn-2", whereas an idle thread binds with no turn. The two have to agree: the
             // last row keeps the status idle beside a turn in progress and is refused.
             r["thread"]["status"]["type"] = "active";
             r["initialTurnsPage"]["data"] = json::array({page_turn("turn-2", "inProgress")});
         },
         CodexCompanionThreadBinding{"th", "turn-2"}},
        {"another_thread", [](json& r) { r["thread"]["id"] = "th-other"; }, rejected},
        {"another_directory", [this](json& r) { r["cwd"] = other(); }, rejected},
        // The settings are read first, so a result that fails both is refused for its settings.
        {"settings_read_before_the_thread",
         [](json& r) {
             r["thread"]["id"] = "th-other";
             r["serviceTier"] = "flex";
         },
         protocol},
        {"service_tier_missing", [](json& r) { r.erase("serviceTier"); }, protocol},
        {"relative_writable_root", [](json& r) { r["sandbox"]["writableRoots"] = {"cache"}; }, protocol},
        {"page_with_two_turns",
         [](json& r) {
             // Both turns are completed, so neither conflicts with the idle status. The fault is
             // the count, since the request asks for one turn at most.
             r["initialTurnsPage"]["data"] = json::array({page_turn("a", "completed"), page_turn("b", "completed")});
         },
         protocol},
        {"idle_with_turn_in_progress",
         [](json& r) { r["initialTurnsPage"]["data"] = json::array({page_turn("a", "inProgress")}); }, rejected},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, because the change edits it and must not carry over into the
        // next row.
        json value = result();
        row.change(value);
        // The id and directory passed here are the ones that result() names, so a mismatch can
        // come only from the row's change.
        const auto accepted = accept_companion_followup_resume_with_settings(value, "th", work());
        if (const auto* binding = std::get_if<CodexCompanionThreadBinding>(&row.outcome)) {
            ASSERT_TRUE(accepted.has_value());
            EXPECT_EQ(accepted->binding, *binding);
            // Accepted rows do not touch the settings, so the same expected value serves both the
            // idle and the running thread.
            EXPECT_EQ(accepted->settings, settings());
        } else {
            ASSERT_FALSE(accepted.has_value());
            EXPECT_EQ(accepted.error(), std::get<CodexAppServerError>(row.outcome));
        }
    }
}

}  // namespace
}  // namespace wrenfold::codex_protocol
