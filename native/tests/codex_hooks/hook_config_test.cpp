/*
 * Tests how the relay command is added to a Codex hook configuration, recognised there and taken
 * out again. The bytes of a file go through plan_codex_hook_install, and the planned bytes are
 * then compared with literal text, judged by semantic_ownership or handed to
 * plan_codex_hook_removal. One relay text runs through these steps and is built into the expected
 * fragments, so planning and judging must be given the same one. The last group works on real
 * files in temporary folders and follows the order read, plan, write, with the mode that was read
 * passed on to the write.
 */
#include "codex_hooks/hook_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tests::mode_of;
using tests::PrintTo;
using tests::TempDir;

constexpr std::string_view owner = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Written out by hand, not built by build_codex_hook_relay_command, so a mistake in the builder
// cannot carry over into the plan tests. It must stay above the strings that include it, because
// these constants are initialised from top to bottom.
const std::string relay =
    "'/opt/wren fold/wrenfold' codex-hook-relay '--vellumgate-owner=" + std::string{owner} +
    "' '--vellumgate-store=/state/latest-lifecycle.json' '--vellumgate-receipt=/state/install-receipt.json'";

// One event member holding only the owned group, as written at the event's indentation (4).
std::string owned_event(std::string_view event) {
    // The member names stand in alphabetical order because the JSON library sorts object keys.
    // There is no trailing comma or line break, so callers join events with ",\n" themselves.
    return "    \"" + std::string{event} +
           "\": [\n"
           "      {\n"
           "        \"hooks\": [\n"
           "          {\n"
           "            \"command\": \"" +
           relay +
           "\",\n"
           "            \"statusMessage\": \"Updating Wrenfold agent state\",\n"
           "            \"timeout\": 5,\n"
           "            \"type\": \"command\"\n"
           "          }\n"
           "        ]\n"
           "      }\n"
           "    ]";
}

// The same group without its event name, for an event where a user's group comes first in the
// array. Its text has to stay in step with owned_event.
const std::string owned_group_text =
    "      {\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"command\": \"" +
    relay +
    "\",\n"
    "            \"statusMessage\": \"Updating Wrenfold agent state\",\n"
    "            \"timeout\": 5,\n"
    "            \"type\": \"command\"\n"
    "          }\n"
    "        ]\n"
    "      }";

// The seven owned events in key order, as members of "hooks".
const std::string all_owned_events = owned_event("PermissionRequest") + ",\n" + owned_event("PostToolUse") + ",\n" +
                                     owned_event("PreToolUse") + ",\n" + owned_event("SessionStart") + ",\n" +
                                     owned_event("Stop") + ",\n" + owned_event("SubagentStop") + ",\n" +
                                     owned_event("UserPromptSubmit");

struct PlanRow {
    const char* name;
    std::optional<std::string> original;
    std::string expected;
};

class PlanInstall : public testing::TestWithParam<PlanRow> {};

TEST_P(PlanInstall, WritesTheExactDocumentAndIsIdempotent) {
    const PlanRow& row = GetParam();
    auto plan = plan_codex_hook_install(row.original, relay);
    ASSERT_TRUE(plan) << debug_text(plan.error());
    // A missing file is planned as if it held {}, and that text is also what the plan reports as
    // the original.
    EXPECT_EQ(plan->original_bytes, row.original.value_or("{}"));
    EXPECT_EQ(plan->installed_bytes, row.expected);

    // Planning over the first result must give the same bytes. A planner that appended its group
    // without looking for it first would leave two under Stop here.
    auto again = plan_codex_hook_install(plan->installed_bytes, relay);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->installed_bytes, plan->installed_bytes);
    EXPECT_EQ(semantic_ownership(json::parse(plan->installed_bytes), relay), HookOwnership::Owned);
}

// The third row shows the merge. Top-level keys come out sorted, so zeta moves from first to last;
// the user's echo group keeps its place and the owned group goes after it under Stop. Stop2 keeps
// its object value because it is not one of the seven owned events, whereas an object under Stop
// itself is refused in the PlanRefusal rows.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlanInstall,
    testing::Values(PlanRow{"MissingFile", std::nullopt, "{\n  \"hooks\": {\n" + all_owned_events + "\n  }\n}"},
                    PlanRow{"EmptyObject", std::string{"{}"}, "{\n  \"hooks\": {\n" + all_owned_events + "\n  }\n}"},
                    PlanRow{
                        "ForeignGroupsAndMembers",
                        std::string{R"({"zeta": 1.5, "hooks": {"Stop": [{"matcher": "x", "hooks": [{"type": "command",)"
                                    R"( "command": "echo hi"}]}], "Custom": [], "Stop2": {}}, "alpha": [true, null]})"},
                        "{\n"
                        "  \"alpha\": [\n    true,\n    null\n  ],\n"
                        "  \"hooks\": {\n"
                        "    \"Custom\": [],\n" +
                            owned_event("PermissionRequest") + ",\n" + owned_event("PostToolUse") + ",\n" +
                            owned_event("PreToolUse") + ",\n" + owned_event("SessionStart") + ",\n" +
                            "    \"Stop\": [\n"
                            "      {\n"
                            "        \"hooks\": [\n"
                            "          {\n"
                            "            \"command\": \"echo hi\",\n"
                            "            \"type\": \"command\"\n"
                            "          }\n"
                            "        ],\n"
                            "        \"matcher\": \"x\"\n"
                            "      },\n" +
                            owned_group_text +
                            "\n    ],\n"
                            "    \"Stop2\": {},\n" +
                            owned_event("SubagentStop") + ",\n" + owned_event("UserPromptSubmit") +
                            "\n  },\n"
                            "  \"zeta\": 1.5\n"
                            "}"},
                    PlanRow{"AlreadyInstalledIsUnchanged", "{\n  \"hooks\": {\n" + all_owned_events + "\n  }\n}",
                            "{\n  \"hooks\": {\n" + all_owned_events + "\n  }\n}"}),
    tests::RowName{});

// A group that already runs the relay counts for its event even if the user gave it a matcher, so
// Stop gets no second group. The six other events still receive theirs.
TEST(PlanInstall, GroupRunningTheRelayWithAMatcherServesItsEvent) {
    const std::string original = R"({"hooks": {"Stop": [{"matcher": "m", "hooks": [{"type": "command", "command": ")" +
                                 relay + R"("}]}]}})";
    auto plan = plan_codex_hook_install(original, relay);
    ASSERT_TRUE(plan);
    const json installed = json::parse(plan->installed_bytes);
    ASSERT_EQ(installed["hooks"]["Stop"].size(), 1U);
    EXPECT_EQ(installed["hooks"]["Stop"][0]["matcher"], "m");
    EXPECT_EQ(installed["hooks"]["SessionStart"].size(), 1U);
    // The kept group differs from the owned one by its matcher and its absent timeout and status
    // message, so a successful plan can still be judged Mixed.
    EXPECT_EQ(semantic_ownership(installed, relay), HookOwnership::Mixed);
}

struct RefusalRow {
    const char* name;
    std::optional<std::string> original;
    std::string command;
    CodexHookError error;
    const char* text;
};

class PlanRefusal : public testing::TestWithParam<RefusalRow> {};

TEST_P(PlanRefusal, RefusesWithTheExactError) {
    const RefusalRow& row = GetParam();
    auto plan = plan_codex_hook_install(row.original, row.command);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), row.error);
    EXPECT_EQ(display_text(plan.error()), row.text);
}

constexpr const char* invalid_config = "Codex hook configuration is invalid";
constexpr const char* invalid_command = "Codex hook relay command is invalid";

// Two lengths need care. The text with the NUL is given as 23 bytes (12, the NUL, then 10) because
// a string built from the literal alone would stop at the NUL and leave a valid document.
// Oversized is 2 + 1048575 = 1048577 bytes, one above the cap. Among the numbers,
// -9223372036854775809 is one below the smallest signed 64-bit integer, 1e400 is above the largest
// double and -2.5e-400 would round to zero. A repeated key is refused because a parsed object
// holds one value per key.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlanRefusal,
    testing::Values(
        RefusalRow{"NotJson", std::string{"{"}, relay, CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"EmptyBytes", std::string{}, relay, CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"BytesAfterANul", std::string{"{\"hooks\":{}}\0{\"user\":1}", 23}, relay,
                   CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"TopLevelArray", std::string{"[]"}, relay, CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"TopLevelString", std::string{"\"x\""}, relay, CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"HooksArray", std::string{R"({"hooks": []})"}, relay, CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"StopObject", std::string{R"({"hooks": {"Stop": {}}})"}, relay, CodexHookError::InvalidConfig,
                   invalid_config},
        RefusalRow{"Oversized", "{}" + std::string(1048575, ' '), relay, CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"TooDeeplyNested", "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}", relay,
                   CodexHookError::InvalidConfig, invalid_config},
        // A rewrite would change these values: each is refused rather than lost.
        RefusalRow{"IntegerBeyond64Bits", std::string{R"({"n": 123456789012345678901234567890})"}, relay,
                   CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"NegativeIntegerBeyond64Bits", std::string{R"({"n": [-9223372036854775809]})"}, relay,
                   CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"FloatBeyondRange", std::string{R"({"hooks": {}, "n": 1e400})"}, relay,
                   CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"FloatReadAsZero", std::string{R"({"n": {"m": -2.5e-400}})"}, relay, CodexHookError::InvalidConfig,
                   invalid_config},
        RefusalRow{"RepeatedTopLevelKey", std::string{R"({"a": 1, "hooks": {}, "a": "second"})"}, relay,
                   CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"RepeatedKeyInAGroup",
                   std::string{R"({"hooks": {"Stop": [{"matcher": "x", "matcher": "y", "hooks": []}]}})"}, relay,
                   CodexHookError::InvalidConfig, invalid_config},
        RefusalRow{"CommandWithLineFeed", std::nullopt, "'/a\n' codex-hook-relay", CodexHookError::InvalidCommand,
                   invalid_command},
        RefusalRow{"EmptyCommand", std::nullopt, "", CodexHookError::InvalidCommand, invalid_command},
        RefusalRow{"CommandOf4097Bytes", std::nullopt, std::string(4097, 'x'), CodexHookError::InvalidCommand,
                   invalid_command}),
    tests::RowName{});

// 2 + 1048574 = 1048576 bytes, exactly 1 MiB, is still accepted. The padding is not kept, so the
// result equals the one for a bare {}.
TEST(PlanInstall, AcceptsExactlyTheSizeCap) {
    auto plan = plan_codex_hook_install("{}" + std::string(1048574, ' '), relay);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->installed_bytes, "{\n  \"hooks\": {\n" + all_owned_events + "\n  }\n}");
}

// Spellings that keep the value are read, and written out in the library's own spelling.
TEST(PlanInstall, ReadsEveryNumberThatKeepsItsValue) {
    const std::string original = "\xEF\xBB\xBF" +
                                 std::string{R"({"n": [1e2, 18446744073709551615, -9223372036854775808, 0.1, )"
                                             R"(-0.0, 1.5e-300, 4.9e-324, 1.7976931348623157e308], "s": "\u00e9"})"};
    auto plan = plan_codex_hook_install(original, relay);
    ASSERT_TRUE(plan);
    const auto installed = json::parse(plan->installed_bytes);
    // The values match although the spelling differs: 1e2 becomes 100.0 and stays a float, and
    // 4.9e-324 and 5e-324 both name the smallest positive double. The two long integers are the
    // limits of the unsigned and signed 64-bit ranges.
    EXPECT_EQ(installed["n"].dump(),
              "[100.0,18446744073709551615,-9223372036854775808,0.1,-0.0,1.5e-300,5e-324,1.7976931348623157e+308]");
    EXPECT_EQ(installed["s"], "\u00e9");
}

struct CommandRow {
    const char* name;
    std::string executable;
    std::string store;
    std::string receipt;
    std::string owner_token;
    std::optional<std::string> expected;  // none: refused with InvalidCommand
};

class RelayCommand : public testing::TestWithParam<CommandRow> {};

TEST_P(RelayCommand, BuildsTheExactQuotedText) {
    const CommandRow& row = GetParam();
    auto command = build_codex_hook_relay_command(row.executable, row.store, row.receipt, row.owner_token);
    if (!row.expected) {
        ASSERT_FALSE(command);
        EXPECT_EQ(display_text(command.error()), invalid_command);
        return;
    }
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, *row.expected);
}

const std::string o{owner};

// An apostrophe cannot be escaped inside single quotes, so it closes them, adds an escaped
// apostrophe and opens them again. Line feeds and carriage returns are refused instead of quoted.
// StoreEqualsReceipt uses /s/a and /s//a, which differ as text but compare equal as paths. In
// LongerThan4096Bytes the executable has just 4001 bytes; with its quotes (4003), the spaced
// subcommand (18) and the quoted owner option (85) the text already reaches 4106 bytes before the
// store and receipt are added.
INSTANTIATE_TEST_SUITE_P(
    Rows, RelayCommand,
    testing::Values(CommandRow{"Spaces", "/opt/wren fold/wrenfold", "/s d/latest-lifecycle.json",
                               "/s d/install-receipt.json", o,
                               "'/opt/wren fold/wrenfold' codex-hook-relay '--vellumgate-owner=" + o +
                                   "' '--vellumgate-store=/s d/latest-lifecycle.json' '--vellumgate-receipt=/s "
                                   "d/install-receipt.json'"},
                    CommandRow{"Apostrophes", "/opt/it's/w", "/a'b/store", "/a'b/receipt", o,
                               "'/opt/it'\\''s/w' codex-hook-relay '--vellumgate-owner=" + o +
                                   "' '--vellumgate-store=/a'\\''b/store' '--vellumgate-receipt=/a'\\''b/receipt'"},
                    CommandRow{"DollarBacktickAndDoubleQuote", "/o/$HOME/`id`/\"w\"", "/x/$(id)", "/x/r\\n", o,
                               "'/o/$HOME/`id`/\"w\"' codex-hook-relay '--vellumgate-owner=" + o +
                                   "' '--vellumgate-store=/x/$(id)' '--vellumgate-receipt=/x/r\\n'"},
                    CommandRow{"LineFeedInExecutable", "/opt/a\nb", "/s/a", "/s/b", o, std::nullopt},
                    CommandRow{"CarriageReturnInStore", "/opt/w", "/s/a\r", "/s/b", o, std::nullopt},
                    CommandRow{"RelativeExecutable", "opt/w", "/s/a", "/s/b", o, std::nullopt},
                    CommandRow{"EmptyReceipt", "/opt/w", "/s/a", "", o, std::nullopt},
                    CommandRow{"InvalidUtf8", "/opt/\xff", "/s/a", "/s/b", o, std::nullopt},
                    CommandRow{"StoreEqualsReceipt", "/opt/w", "/s/a", "/s//a", o, std::nullopt},
                    CommandRow{"UpperCaseOwner", "/opt/w", "/s/a", "/s/b", std::string(64, 'A'), std::nullopt},
                    CommandRow{"ShortOwner", "/opt/w", "/s/a", "/s/b", std::string(63, 'a'), std::nullopt},
                    CommandRow{"LongerThan4096Bytes", "/" + std::string(4000, 'e'), "/s/a", "/s/b", o, std::nullopt}),
    tests::RowName{});

TEST(RelayCommand, QuotesTheEmptyTextAndApostrophes) {
    EXPECT_EQ(posix_quote(""), "''");
    EXPECT_EQ(posix_quote("it's"), "'it'\\''s'");
}

// The shell that Codex hands the command to must see exactly our arguments, whatever the paths hold.
TEST(RelayCommand, ShellSplitsItIntoExactlyTheIntendedArguments) {
    TempDir dir;
    // These characters would act if they got out of the quotes: $HOME and the backticks would
    // expand, the space would split the word, and the ;echo x in the file name would start a
    // second command.
    const fs::path folder = dir.path() / "we'ird $HOME `true` \"dir\"";
    const fs::path program = folder / "relay;echo x";
    tests::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done\n", 0700);
    const fs::path store = folder / "$(echo store)";
    const fs::path receipt = folder / "a'b";
    auto command = build_codex_hook_relay_command(program, store, receipt, owner);
    ASSERT_TRUE(command);
    FILE* pipe = ::popen(command->c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    std::size_t got = 0;
    // Reading to the end of the stream before pclose lets the script finish writing; closing early
    // could end it with a broken pipe and a status other than zero.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(output, "<codex-hook-relay><--vellumgate-owner=" + o + "><--vellumgate-store=" + store.native() +
                          "><--vellumgate-receipt=" + receipt.native() + ">");
}

// EXPECT_TRUE is used because the ASSERT macros return without a value and cannot stand in a
// function that returns json. The check after it keeps a failed plan from being dereferenced and
// gives a JSON null instead.
json installed_from(const std::string& original) {
    auto plan = plan_codex_hook_install(original, relay);
    EXPECT_TRUE(plan);
    if (!plan) return {};
    return json::parse(plan->installed_bytes);
}

struct OwnershipRow {
    const char* name;
    json config;
    HookOwnership expected;
    // True when a command holds an owner option, whichever installation it belongs to; it says
    // nothing about whether the groups are complete.
    bool marked;
};

class Ownership : public testing::TestWithParam<OwnershipRow> {};

TEST_P(Ownership, JudgesTheConfiguration) {
    const OwnershipRow& row = GetParam();
    EXPECT_EQ(semantic_ownership(row.config, relay), row.expected) << debug_text(semantic_ownership(row.config, relay));
    EXPECT_EQ(config_contains_vellumgate_owner(row.config), row.marked);
}

json with(json config, const std::function<void(json&)>& edit) {
    edit(config);
    return config;
}

const std::string foreign_owner_command = "'/w' codex-hook-relay '--vellumgate-owner=" + std::string(64, 'b') + "'";

INSTANTIATE_TEST_SUITE_P(
    Rows, Ownership,
    testing::Values(
        OwnershipRow{"Owned", installed_from("{}"), HookOwnership::Owned, true},
        OwnershipRow{
            "OwnedBesideForeignGroups",
            installed_from(R"({"x": 1, "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "echo"}]}]}})"),
            HookOwnership::Owned, true},
        OwnershipRow{"EmptyObject", json::object(), HookOwnership::Absent, false},
        OwnershipRow{"EmptyHooks", json::parse(R"({"hooks": {}})"), HookOwnership::Absent, false},
        OwnershipRow{"OnlyForeign", json::parse(R"({"hooks": {"Stop": [{"hooks": [{"command": "echo"}]}]}})"),
                     HookOwnership::Absent, false},
        OwnershipRow{"NotAnObject", json::array(), HookOwnership::Mixed, false},
        OwnershipRow{"HooksNotAnObject", json::parse(R"({"hooks": []})"), HookOwnership::Mixed, false},
        OwnershipRow{"MissingOneEvent", with(installed_from("{}"), [](json& c) { c["hooks"].erase("Stop"); }),
                     HookOwnership::Mixed, true},
        OwnershipRow{
            "DuplicatedGroup",
            with(installed_from("{}"), [](json& c) { c["hooks"]["Stop"].push_back(owned_matcher_group(relay)); }),
            HookOwnership::Mixed, true},
        OwnershipRow{"FloatTimeout",
                     with(installed_from("{}"), [](json& c) { c["hooks"]["Stop"][0]["hooks"][0]["timeout"] = 5.0; }),
                     HookOwnership::Mixed, true},
        OwnershipRow{
            "ChangedStatusMessage",
            with(installed_from("{}"), [](json& c) { c["hooks"]["PreToolUse"][0]["hooks"][0]["statusMessage"] = "x"; }),
            HookOwnership::Mixed, true},
        OwnershipRow{"GroupWithMatcher",
                     with(installed_from("{}"), [](json& c) { c["hooks"]["Stop"][0]["matcher"] = "*"; }),
                     HookOwnership::Mixed, true},
        OwnershipRow{"OtherInstallationUnderAnotherEvent",
                     with(installed_from("{}"),
                          [](json& c) {
                              // Notification is not one of the seven events, so the search for
                              // other installations has to look beyond those. The brace depth
                              // matters: the library reads a list of string-led pairs as an
                              // object, and with one level fewer the group would become an array.
                              c["hooks"]["Notification"] = json::array(
                                  {{{"hooks", json::array({{{"command", foreign_owner_command}}})}}});
                          }),
                     HookOwnership::Mixed, true},
        OwnershipRow{
            "OnlyAnotherInstallation",
            json{
                {"hooks", {{"Stop", json::array({{{"hooks", json::array({{{"command", foreign_owner_command}}})}}})}}}},
            HookOwnership::Mixed, true}),
    tests::RowName{});

struct RemovalRow {
    const char* name;
    std::string original;
    std::string expected;
};

class Removal : public testing::TestWithParam<RemovalRow> {};

TEST_P(Removal, DropsExactlyTheOwnedGroups) {
    const RemovalRow& row = GetParam();
    const json original = json::parse(row.original);
    const json installed = installed_from(row.original);
    // The removal needs the configuration from before the install next to the current one, because
    // the installed form alone cannot tell whether an empty hooks object or event array was there
    // before.
    auto removed = plan_codex_hook_removal(installed, original, relay);
    ASSERT_TRUE(removed) << debug_text(removed.error());
    auto bytes = write_hook_config_document(*removed);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, row.expected);
    EXPECT_EQ(semantic_ownership(*removed, relay), HookOwnership::Absent);
}

// What becomes of an emptied container depends on the original. Starting from {}, hooks did not
// exist and goes away with the last owned group; starting from {"hooks": {}} it stays, empty. In
// the third row Stop was an empty array and stays one, PreToolUse keeps its echo group, and the
// five other events vanish.
INSTANTIATE_TEST_SUITE_P(
    Rows, Removal,
    testing::Values(RemovalRow{"FromEmpty", "{}", "{}"},
                    RemovalRow{"KeepsEmptyHooksOfTheOriginal", R"({"hooks": {}})", "{\n  \"hooks\": {}\n}"},
                    RemovalRow{"KeepsUserEventsAndGroups",
                               R"({"z": 0, "hooks": {"Stop": [], "PreToolUse": [{"hooks": [{"command": "echo"}]}]}})",
                               "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n"
                               "          {\n            \"command\": \"echo\"\n          }\n        ]\n      }\n"
                               "    ],\n    \"Stop\": []\n  },\n  \"z\": 0\n}"}),
    tests::RowName{});

TEST(Removal, KeepsGroupsAddedSinceAndRefusesDrift) {
    json installed = installed_from("{}");
    installed["hooks"]["Stop"].push_back(json{{"hooks", json::array({{{"command", "later"}}})}});
    auto removed = plan_codex_hook_removal(installed, json::object(), relay);
    ASSERT_TRUE(removed);
    // hooks and Stop survive even though the original had neither, because the later group still
    // lives in them.
    EXPECT_EQ(*removed, json::parse(R"({"hooks": {"Stop": [{"hooks": [{"command": "later"}]}]}})"));

    struct Case {
        const char* name;
        json current;
        json original;
        CodexHookError error;
    };
    // The error tells which input was at fault: a bad original points to the receipt, a bad
    // current value to the configuration. A well-formed configuration that lacks an owned group is
    // drift, and the removal is refused instead of taking out what is left.
    const std::vector<Case> cases = {
        {"OriginalNotObject", installed_from("{}"), json::array(), CodexHookError::InvalidReceipt},
        {"CurrentNotObject", json::array(), json::object(), CodexHookError::InvalidConfig},
        {"HooksMissing", json::object(), json::object(), CodexHookError::DriftDetected},
        {"EventNotArray", with(installed_from("{}"), [](json& c) { c["hooks"]["Stop"] = json::object(); }),
         json::object(), CodexHookError::DriftDetected},
        {"EventMissing", with(installed_from("{}"), [](json& c) { c["hooks"].erase("Stop"); }), json::object(),
         CodexHookError::DriftDetected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = plan_codex_hook_removal(c.current, c.original, relay);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(HookConfigFile, ReadsMissingAndExistingFiles) {
    TempDir dir;
    const fs::path path = dir.path() / "hooks.json";
    // A missing file is not an error: it reads as {} with no mode and existed false, so its bytes
    // can go straight into planning and the flag still tells it apart from a real {}.
    auto missing = read_hook_config(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->bytes, "{}");
    EXPECT_EQ(missing->value, json::object());
    EXPECT_FALSE(missing->mode);
    EXPECT_FALSE(missing->existed);

    tests::write_file(path, R"({"hooks": {}, "a": 1})", 0644);
    auto existing = read_hook_config(path);
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->bytes, R"({"hooks": {}, "a": 1})");
    EXPECT_EQ(existing->value, json::parse(R"({"a": 1, "hooks": {}})"));
    EXPECT_EQ(existing->mode, std::optional<mode_t>{0644});
    EXPECT_TRUE(existing->existed);
}

TEST(HookConfigFile, RefusesBadFilesWithTheirErrors) {
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        CodexHookError error;
        const char* text;
    };
    // The contents of the GroupWritable case are valid, so its refusal comes from mode 0664; the
    // test above accepts 0644.
    const std::vector<Case> cases = {
        {"Empty", "", 0600, CodexHookError::InvalidConfig, invalid_config},
        {"NotJson", "{hooks", 0600, CodexHookError::InvalidConfig, invalid_config},
        {"NotAnObject", "[1]", 0600, CodexHookError::InvalidConfig, invalid_config},
        {"Oversized", "{}" + std::string(1048575, ' '), 0600, CodexHookError::InvalidConfig, invalid_config},
        {"GroupWritable", "{}", 0664, CodexHookError::UnsafePermissions, "Codex hook storage permissions are unsafe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "hooks.json";
        tests::write_file(path, c.bytes, c.mode);
        auto result = read_hook_config(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(display_text(result.error()), c.text);
    }

    TempDir dir;
    // The link points to a valid file with mode 0600, so the link itself is the one reason left to
    // refuse it.
    tests::write_file(dir.path() / "real.json", "{}", 0600);
    fs::create_symlink(dir.path() / "real.json", dir.path() / "hooks.json");
    auto link = read_hook_config(dir.path() / "hooks.json");
    ASSERT_FALSE(link);
    EXPECT_EQ(display_text(link.error()), "Codex hook storage path is unsafe");
    auto relative = read_hook_config("hooks.json");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), CodexHookError::UnsafePath);
    auto no_parent = read_hook_config(dir.path() / "absent" / "hooks.json");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error(), CodexHookError::UnsafePath);
}

TEST(HookConfigFile, WritesAtomicallyKeepingTheUsersMode) {
    TempDir dir;
    const fs::path fresh = dir.path() / "new" / "hooks.json";
    fs::create_directory(dir.path() / "new");
    // Permissions are set outright because the mode of a new folder depends on the umask. 0755 is
    // accepted, whereas the group-writable 0775 further down is refused.
    fs::permissions(dir.path() / "new", fs::perms(0755));
    ASSERT_TRUE(atomic_hook_config_write(fresh, "{\n  \"a\": 1\n}", std::nullopt));
    EXPECT_EQ(tests::read_file(fresh), "{\n  \"a\": 1\n}");
    EXPECT_EQ(mode_of(fresh), 0600U);

    const fs::path existing = dir.path() / "hooks.json";
    tests::write_file(existing, "{}", 0644);
    auto snapshot = read_hook_config(existing);
    ASSERT_TRUE(snapshot);
    auto plan = plan_codex_hook_install(snapshot->bytes, relay);
    ASSERT_TRUE(plan);
    // The mode that was read is passed on, so a file the user made readable to others does not end
    // up with the 0600 of a new file.
    ASSERT_TRUE(atomic_hook_config_write(existing, plan->installed_bytes, snapshot->mode));
    EXPECT_EQ(tests::read_file(existing), plan->installed_bytes);
    EXPECT_EQ(mode_of(existing), 0644U);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no temporary left

    TempDir shared;
    fs::permissions(shared.path(), fs::perms(0775));
    auto refused = atomic_hook_config_write(shared.path() / "hooks.json", "{}", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CodexHookError::UnsafePermissions);
    EXPECT_FALSE(fs::exists(shared.path() / "hooks.json"));
}

TEST(HookConfigFile, BindsAndRemoves) {
    TempDir dir;
    // A link above the folder is resolved; the folder itself being a link is refused.
    fs::create_directories(dir.path() / "real" / "home");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    const fs::path through_link = dir.path() / "link" / "home" / "hooks.json";
    const fs::path canonical = dir.path() / "real" / "home" / "hooks.json";
    fs::create_directory_symlink(dir.path() / "real" / "home", dir.path() / "home_link");
    auto linked_folder = canonical_config_binding(dir.path() / "home_link" / "hooks.json", false);
    ASSERT_FALSE(linked_folder);
    EXPECT_EQ(linked_folder.error(), CodexHookError::UnsafePath);

    // With false an absent file is allowed and the resolved path is returned; with true the same
    // absent file is refused, and the binding succeeds once the file has been written.
    auto absent = canonical_config_binding(through_link, false);
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, canonical);
    auto claimed = canonical_config_binding(through_link, true);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), CodexHookError::UnsafePath);

    tests::write_file(canonical, "{}", 0644);
    auto existing = canonical_config_binding(through_link, true);
    ASSERT_TRUE(existing);
    EXPECT_EQ(*existing, canonical);

    // Removal also works through the link above the folder. It is not silent about a file that is
    // already gone: the second call fails with PersistenceFailed.
    ASSERT_TRUE(remove_hook_config_file(through_link));
    EXPECT_FALSE(fs::exists(canonical));
    auto again = remove_hook_config_file(through_link);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CodexHookError::PersistenceFailed);
}

}  // namespace
}  // namespace wrenfold::codex_hooks
