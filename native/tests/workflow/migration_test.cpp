// Legacy custom commands: how they are read, and the workflows they become.

#include "support/row_name.h"
#include "workflow/json_form.h"
#include "workflow/migration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace wrenfold::workflow {
namespace {

using common::read_json_text;
using common::read_json_value;
using wrenfold::tests::PrintTo;
using wrenfold::tests::RowName;

// Builds legacy custom commands, in C++ and as JSON text, and checks what reading and migrating
// them gives. The first half hands commands built by the small helpers straight to the migration
// and compares the workflow, its ids or its error with expected values. The second half runs JSON
// through the text and value readers, and its last test passes what was read on to the migration,
// joining the two stages. Expected texts are compared exactly, so a change of wording, member
// order or step numbering shows up here. The tests share only helpers and constants, so they do
// not depend on running in a given order.
LegacyAction legacy_launch(std::string path) { return LegacyAction{LegacyAction::LaunchApp{std::move(path)}}; }
LegacyAction legacy_open_url(std::string url) { return LegacyAction{LegacyAction::OpenUrl{std::move(url)}}; }
LegacyAction legacy_open_path(std::string path) { return LegacyAction{LegacyAction::OpenPath{std::move(path)}}; }
LegacyAction custom(std::string name, std::vector<LegacyAction> actions) {
    return LegacyAction{LegacyAction::CustomCommand{std::move(name), std::move(actions)}};
}

// `levels` custom commands, one inside the other, around one launch action.
LegacyAction nested(std::size_t levels) {
    // The launch action is a level of its own, and so is the command that later holds the result.
    // nested(14) inside a command is therefore 14 + 2 = 16 levels, and nested(15) is 17.
    LegacyAction action = legacy_launch("/Applications/Deep.app");
    // Wraps from the inside out, so `Level 0` is the innermost group. The braces copy the action
    // into the new group before the assignment replaces it.
    for (std::size_t level = 0; level < levels; ++level) action = custom("Level " + std::to_string(level), {action});
    return action;
}

// Legacy commands carry no policy, so each migrated step is expected to have this same one: a
// single attempt, no timeout, stop on error.
constexpr std::string_view default_policy_member =
    R"("policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"})";

// Completes a step from its leading members, given without braces or a trailing comma. The policy
// goes last because the comparison is on text, where member order counts.
std::string step(std::string_view head) {
    return "{" + std::string(head) + "," + std::string(default_policy_member) + "}";
}

TEST(Migration, MakesAParallelRootOverTheStepsInTheOrderTheyAreMade) {
    // The middle action is a group, so this input covers numbering at two depths: its children
    // become 2-1 and 2-2, while the action after it is still 3.
    const auto migrated = migrate_legacy_custom_command(
        {"Morning Setup",
         {legacy_launch("/Applications/Mail.app"),
          custom("Research", {legacy_open_url("https://example.com"), legacy_open_path("/Users/me/Notes")}),
          legacy_open_path("C:\\Reports")}});
    // Asserting rather than expecting ends the test here on failure, before the result is
    // dereferenced below.
    ASSERT_TRUE(migrated) << migrated.error();
    // Children are written before the group that names them, so the order is 1, 2-1, 2-2, 2, 3 and
    // the root comes last. In the raw string the two backslashes of `C:\\Reports` are JSON
    // escaping for the single one that the input holds.
    EXPECT_EQ(
        write_json(*migrated, Layout::Compact),
        R"({"schema_version":1,"id":"legacy-morning-setup","name":"Morning Setup","root_step_id":"legacy-root","steps":[)" +
            step(
                R"("type":"action","id":"legacy-step-1","action":{"kind":"launch_app","path":"/Applications/Mail.app"})") +
            "," +
            step(R"("type":"action","id":"legacy-step-2-1","action":{"kind":"open_url","url":"https://example.com"})") +
            "," +
            step(R"("type":"action","id":"legacy-step-2-2","action":{"kind":"open_path","path":"/Users/me/Notes"})") +
            "," + step(R"("type":"parallel","id":"legacy-step-2","children":["legacy-step-2-1","legacy-step-2-2"])") +
            "," + step(R"("type":"action","id":"legacy-step-3","action":{"kind":"open_path","path":"C:\\Reports"})") +
            "," +
            step(
                R"("type":"parallel","id":"legacy-root","children":["legacy-step-1","legacy-step-2","legacy-step-3"])") +
            "]}");
}

// Guards against ids or order that depend on anything but the command, such as a counter kept
// between calls or a random id.
TEST(Migration, TwiceGivesEqualWorkflows) {
    const LegacyCustomCommand command{"Same", {nested(3), legacy_launch("/a")}};
    const auto first = migrate_legacy_custom_command(command);
    const auto second = migrate_legacy_custom_command(command);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
}

struct SlugCase {
    const char* name;
    std::string command_name;
    std::string id;
};

class Slugs : public testing::TestWithParam<SlugCase> {};

// The single valid action is only there to let the migration succeed, so that the name alone
// decides the outcome.
TEST_P(Slugs, MakeTheWorkflowId) {
    const auto migrated = migrate_legacy_custom_command({GetParam().command_name, {legacy_launch("/a")}});
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(migrated->id, GetParam().id);
    EXPECT_EQ(migrated->name, GetParam().command_name) << "the name is kept as it is";
}

// ASCII letters are lowered and digits kept; each run of other characters becomes one hyphen, and
// none is left at either end. In the third row the accented letter and the space after it merge
// into one hyphen, giving `caf-d-j-vu`. A name with nothing left to use falls back to
// `custom-command`.
const SlugCase slug_cases[] = {
    {"CapitalsSpacesAndAMark", "  Open My Project!", "legacy-open-my-project"},
    {"PunctuationOnly", "!!! ???", "legacy-custom-command"},
    {"NonAsciiLettersSeparate", "Caf\u00e9 D\u00e9j\u00e0 vu", "legacy-caf-d-j-vu"},
    {"HyphensAndUnderscoresCollapse", "--Build__and--Run--", "legacy-build-and-run"},
    {"DigitsKept", "Deploy 2 Prod 10", "legacy-deploy-2-prod-10"},
    {"Emoji", "\xF0\x9F\x9A\x80 Launch", "legacy-launch"},
};
INSTANTIATE_TEST_SUITE_P(Cases, Slugs, testing::ValuesIn(slug_cases), RowName());

struct RefusalCase {
    const char* name;
    LegacyCustomCommand command;
    // The whole displayed text, so a change of wording in the migration needs a change here too.
    std::string text;
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, GiveTheMigrationText) {
    const auto migrated = migrate_legacy_custom_command(GetParam().command);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().display_text(), GetParam().text);
}

// Has to stay above the table: both are initialized at run time in the order they are defined, and
// the rows copy this string.
const std::string limit_text = "legacy custom command exceeds the migration depth or step limit";

// Blank means Unicode white space too, as the ideographic space in the first row shows, and
// messages quote a name untrimmed. Problems are reported one at a time, in the order of the
// actions. Groups and the root count as steps: 200 + 54 launches, two groups and the root make
// 257, one too many, just as 256 plain actions and the root do.
const RefusalCase refusal_cases[] = {
    {"BlankName", {" \t\u3000", {legacy_launch("/a")}}, "legacy custom command name must not be empty"},
    {"NoActions", {" Empty one ", {}}, "legacy custom command ` Empty one ` has no actions"},
    {"NestedBlankName",
     {"Outer", {legacy_launch("/a"), custom("  ", {legacy_launch("/b")})}},
     "legacy custom command name must not be empty"},
    {"NestedNoActions", {"Outer", {custom("Inner", {})}}, "legacy custom command `Inner` has no actions"},
    {"TheFirstProblemHidesLaterOnes",
     {"Outer", {custom("First", {}), custom("", {legacy_launch("/b")})}},
     "legacy custom command `First` has no actions"},
    {"TwoHundredFiftySixActions", {"Many", std::vector<LegacyAction>(256, legacy_launch("/a"))}, limit_text},
    {"SeventeenLevels", {"Deep", {nested(15)}}, limit_text},
    {"TooManyInsideGroups",
     {"Grouped",
      {custom("g1", std::vector<LegacyAction>(200, legacy_launch("/a"))),
       custom("g2", std::vector<LegacyAction>(54, legacy_launch("/a")))}},
     limit_text},
    {"InvalidResult", {"Web", {legacy_open_url("example.com")}}, "legacy custom command produced an invalid workflow"},
};
INSTANTIATE_TEST_SUITE_P(Cases, Refusals, testing::ValuesIn(refusal_cases), RowName());

// The largest command that still fits, next to the refused row with 256 actions. The root takes
// the last of the 256 places, so index 254 holds the 255th action.
TEST(Migration, TwoHundredFiftyFiveActionsMakeTwoHundredFiftySixSteps) {
    const auto migrated = migrate_legacy_custom_command({"Many", std::vector<LegacyAction>(255, legacy_launch("/a"))});
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(migrated->steps.size(), 256u);
    EXPECT_EQ(migrated->steps.back().id, "legacy-root");
    EXPECT_EQ(migrated->steps[254].id, "legacy-step-255");
    // With the groups counted: 199 actions in a group and 55 more, 256 steps in all.
    EXPECT_TRUE(migrate_legacy_custom_command({"Grouped",
                                               {custom("g1", std::vector<LegacyAction>(199, legacy_launch("/a"))),
                                                custom("g2", std::vector<LegacyAction>(54, legacy_launch("/a")))}}));
}

TEST(Migration, SixteenLevelsMigrate) {
    const auto migrated = migrate_legacy_custom_command({"Deep", {nested(14)}});
    ASSERT_TRUE(migrated) << migrated.error();
    // The first step is the innermost launch action, since children precede their group. Its id
    // has one number for its place in the command and one more for each of the 14 groups around
    // it, hence 14 times `-1` after `legacy-step-1`.
    EXPECT_EQ(
        migrated->steps.front().id, "legacy-step-1" + [] {
            std::string suffix;
            for (int level = 0; level < 14; ++level) suffix += "-1";
            return suffix;
        }());
}

TEST(Migration, InvalidContentCarriesTheValidationIssues) {
    // The overlong name spoils two things, the workflow name and the id made from it. The first
    // action is valid and must add no issue, which shows that the step ids in the issues point at
    // the right actions.
    const auto migrated = migrate_legacy_custom_command(
        {std::string(4097, 'n'),
         {legacy_open_url("https://example.com"), legacy_open_path("relative/notes.txt"), legacy_open_url("ftp://h")}});
    ASSERT_FALSE(migrated);
    ASSERT_EQ(migrated.error().kind(), MigrationError::Kind::InvalidResult);
    std::vector<std::string> found;
    // Issues about the workflow as a whole have no step id and show as `-`.
    for (const auto& issue : migrated.error().issues()) found.push_back(issue.code + " " + issue.step_id.value_or("-"));
    EXPECT_EQ(found,
              (std::vector<std::string>{"invalid_workflow_id -", "invalid_workflow_name -",
                                        "relative_action_path legacy-step-2", "unsafe_url_scheme legacy-step-3"}));
}

// ---- Reading ------------------------------------------------------------------------------------

struct MigrationReadCase {
    const char* name;
    std::string text;
    // Set when both readers must succeed with this value; without it both must fail with the
    // message.
    std::optional<LegacyCustomCommand> command;
    std::string message;
};

class LegacyReading : public testing::TestWithParam<MigrationReadCase> {};

TEST_P(LegacyReading, FollowsTheRulesOfTheWorkflowRecords) {
    const auto& row = GetParam();
    const auto from_text = read_json_text<LegacyCustomCommand>(row.text);
    // This parse throws on malformed JSON, so each row's text has to be well formed even when the
    // command in it is not.
    const auto from_value = read_json_value<LegacyCustomCommand>(nlohmann::json::parse(row.text));
    if (row.command) {
        ASSERT_TRUE(from_text) << from_text.error();
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_text, *row.command);
        EXPECT_EQ(*from_value, *row.command);
    } else {
        ASSERT_FALSE(from_text);
        ASSERT_FALSE(from_value);
        // An error from text also has a position in its display text, so only the bare message is
        // compared. An error from a parsed value has no position, and its display text must equal
        // that message.
        EXPECT_EQ(from_text.error().message(), row.message);
        EXPECT_EQ(from_value.error().display_text(), row.message);
    }
}

// The rows fix the accepted forms: members in either order with unknown ones ignored, or arrays
// with the fields by position. An action's array starts with its type, which is not counted as an
// element, so `["openPath"]` has length 0 while `["N"]` has length 1. Type names are
// case-sensitive. Reading neither trims nor checks contents: a URL without a scheme is read here
// and refused only by the migration.
const MigrationReadCase legacy_cases[] = {
    {"Object",
     R"({"name":"N","actions":[{"value":"/a","type":"launchApp"},{"type":"openURL","value":"u"}],"icon":"x"})",
     LegacyCustomCommand{"N", {legacy_launch("/a"), legacy_open_url("u")}}, ""},
    {"Arrays", R"(["N",[["openPath","/p"],["customCommand","G",[{"type":"launchApp","value":"/b"}]]]])",
     LegacyCustomCommand{"N", {legacy_open_path("/p"), custom("G", {legacy_launch("/b")})}}, ""},
    {"TextsKeptAsGiven", R"({"name":"  N  ","actions":[{"type":"openURL","value":" example.com "}]})",
     LegacyCustomCommand{"  N  ", {legacy_open_url(" example.com ")}}, ""},
    {"MissingActions", R"({"name":"N"})", std::nullopt, "missing field `actions`"},
    {"MissingValue", R"({"name":"N","actions":[{"type":"openPath"}]})", std::nullopt, "missing field `value`"},
    {"NestedMissingName", R"({"name":"N","actions":[{"type":"customCommand","actions":[]}]})", std::nullopt,
     "missing field `name`"},
    {"UnknownType", R"({"name":"N","actions":[{"type":"LaunchApp","value":"/a"}]})", std::nullopt,
     "unknown variant `LaunchApp`, expected one of `launchApp`, `openURL`, `openPath`, `customCommand`"},
    {"TypeAsIndex", R"({"name":"N","actions":[{"type":0,"value":"/a"}]})", std::nullopt,
     "invalid type: integer `0`, expected variant identifier"},
    {"ActionArrayTooShort", R"({"name":"N","actions":[["openPath"]]})", std::nullopt,
     "invalid length 0, expected struct variant LegacyAction::OpenPath with 1 element"},
    {"CommandArrayTooShort", R"(["N"])", std::nullopt,
     "invalid length 1, expected struct LegacyCustomCommand with 2 elements"},
    {"CommandAsText", R"("N")", std::nullopt, "invalid type: string \"N\", expected struct LegacyCustomCommand"},
    {"ActionAsText", R"({"name":"N","actions":["launchApp"]})", std::nullopt,
     "invalid type: string \"launchApp\", expected internally tagged enum LegacyAction"},
    {"ValueNotText", R"({"name":"N","actions":[{"type":"openURL","value":7}]})", std::nullopt,
     "invalid type: integer `7`, expected a string"},
};
INSTANTIATE_TEST_SUITE_P(Cases, LegacyReading, testing::ValuesIn(legacy_cases), RowName());

// Only the text reader can be tested for this, because a parsed JSON object holds one value per
// key. Column 18 is the closing quote of the second `name`.
TEST(LegacyReadingText, RefusesARepeatedKeyWithItsPosition) {
    const auto read = read_json_text<LegacyCustomCommand>(R"({"name":"N","name":"M","actions":[]})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display_text(), "duplicate field `name` at line 1 column 18");
}

// A command whose one action is `levels` custom commands, one inside the other, around `inner`.
std::string nested_text(int levels, std::string_view inner) {
    std::string text = R"({"name":"N","actions":[)";
    std::string tail;
    for (int level = 0; level < levels; ++level) {
        text += R"({"type":"customCommand","name":"G","actions":[)";
        // Each level opens an object and an array, so the tail closes them in reverse. It is the
        // same for each level and can simply be appended.
        tail += "]}";
    }
    return text + std::string(inner) + tail + "]}";
}

TEST(LegacyReadingText, CommandsNestedPastTheLimitAreRefusedWithoutExhaustingTheStack) {
    // Makes 10002 levels of nesting, two for the command and two for each group, so the reader has
    // to stop at its limit long before the innermost array.
    const auto read = read_json_text<LegacyCustomCommand>(nested_text(5000, ""));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "recursion limit exceeded");
}

TEST(LegacyReadingText, CommandsNestedWithinTheLimitReadAndAreRefusedByTheMigration) {
    // 62 custom commands, two levels of nesting each, inside the command's own two and around the
    // launch action's object: 127 levels.
    const auto read = read_json_text<LegacyCustomCommand>(nested_text(62, R"({"type":"launchApp","value":"/a"})"));
    ASSERT_TRUE(read) << read.error();
    // Reading allows far more depth than migrating: 62 groups, the command and the launch action
    // are 64 levels, against the 16 that migrate.
    const auto migrated = migrate_legacy_custom_command(std::move(*read));
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind(), MigrationError::Kind::LimitExceeded);
}

}  // namespace
}  // namespace wrenfold::workflow
