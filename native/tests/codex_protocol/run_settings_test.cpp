/*
 * Checks the readers and writers for the companion's run settings, and the limits put on
 * permission profiles. The policy tables parse a JSON text, read it into a typed value and compare
 * the written form byte for byte; a row without an expected text must fail with Protocol. The run
 * settings table edits a complete resume result and looks for fragments in a text built with the
 * same writers. The profile table feeds generated JSON to the validator, mostly in pairs that sit
 * on a limit and just past it. Helper functions build these inputs anew for each use, so rows do
 * not influence each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/run_settings.h"
#include "support/row_name.h"

namespace wrenfold::codex_protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tests::PrintTo;
using tests::RowName;

// A row reads `input`; `written` is what the writer makes of the value read, or nothing when the
// read must fail with `Protocol`.
struct ReadWriteRow {
    // RowName receives the row to produce the test name, and gtest requires such names to be
    // unique within a suite and free of characters such as spaces or hyphens, hence the
    // underscores.
    const char* name;
    // Has to be well-formed JSON, because json::parse throws on a syntax error before the reader
    // under test is reached. A bare name therefore carries its own quotes inside the raw string.
    const char* input;
    // Compared as text, so member order and compact spacing count as well as the values.
    std::optional<std::string> written;
};

// The row types are declared in the unnamed namespace, and the using-declaration of PrintTo there
// lets gtest find the printer for them by argument-dependent lookup.
class SandboxPolicyReadTest : public testing::TestWithParam<ReadWriteRow> {};

TEST_P(SandboxPolicyReadTest, ReadsExactlyTheVariantsAndWritesTypeFirst) {
    const auto& row = GetParam();
    const auto policy = read_companion_sandbox_policy(json::parse(row.input));
    if (!row.written) {
        // ASSERT rather than EXPECT: error() may only be asked for when the result really holds an
        // error, and a fatal failure leaves the test before that call.
        ASSERT_FALSE(policy.has_value());
        EXPECT_EQ(policy.error(), CodexAppServerError::Protocol);
        return;
    }
    ASSERT_TRUE(policy.has_value());
    // "type" before "networkAccess" is not alphabetical, so the writer has to return JSON that
    // keeps insertion order; a plain nlohmann::json would sort the keys and miss the expected
    // text.
    EXPECT_EQ(companion_sandbox_policy_json(*policy).dump(), *row.written);
}

// Strictness depends on the variant. With dangerFullAccess the reader ignores other members, even
// a nonsense networkAccess, and the writer drops them. The other variants need exactly their own
// members, so one missing or one extra fails. The type of networkAccess differs too: a boolean for
// readOnly and workspaceWrite, but the string "enabled" or "restricted" for externalSandbox. Names
// are case-sensitive, and writable roots keep their order, so ["/b","/a"] is not sorted.
INSTANTIATE_TEST_SUITE_P(
    Rows, SandboxPolicyReadTest,
    testing::Values(
        ReadWriteRow{"danger_from_type_alone", R"({"type":"dangerFullAccess"})", R"({"type":"dangerFullAccess"})"},
        ReadWriteRow{"danger_ignores_further_members",
                     R"({"networkAccess":"nonsense","type":"dangerFullAccess","x":1})",
                     R"({"type":"dangerFullAccess"})"},
        ReadWriteRow{"read_only_with_network", R"({"networkAccess":true,"type":"readOnly"})",
                     R"({"type":"readOnly","networkAccess":true})"},
        ReadWriteRow{"read_only_without_network", R"({"type":"readOnly"})", std::nullopt},
        ReadWriteRow{"read_only_further_member", R"({"type":"readOnly","networkAccess":false,"x":null})", std::nullopt},
        ReadWriteRow{"read_only_network_as_string", R"({"type":"readOnly","networkAccess":"enabled"})", std::nullopt},
        ReadWriteRow{"external_enabled", R"({"networkAccess":"enabled","type":"externalSandbox"})",
                     R"({"type":"externalSandbox","networkAccess":"enabled"})"},
        ReadWriteRow{"external_restricted", R"({"type":"externalSandbox","networkAccess":"restricted"})",
                     R"({"type":"externalSandbox","networkAccess":"restricted"})"},
        ReadWriteRow{"external_network_boolean", R"({"type":"externalSandbox","networkAccess":true})", std::nullopt},
        ReadWriteRow{"external_network_other_case", R"({"type":"externalSandbox","networkAccess":"Enabled"})",
                     std::nullopt},
        ReadWriteRow{"external_network_object_form", R"({"type":"externalSandbox","networkAccess":{"enabled":null}})",
                     std::nullopt},
        ReadWriteRow{
            "workspace_empty_roots",
            R"({"excludeSlashTmp":false,"excludeTmpdirEnvVar":false,"networkAccess":false,"type":"workspaceWrite","writableRoots":[]})",
            R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})"},
        ReadWriteRow{
            "workspace_roots_kept_in_order",
            R"({"type":"workspaceWrite","writableRoots":["/b","/a"],"networkAccess":true,"excludeTmpdirEnvVar":true,"excludeSlashTmp":false})",
            R"({"type":"workspaceWrite","writableRoots":["/b","/a"],"networkAccess":true,"excludeTmpdirEnvVar":true,"excludeSlashTmp":false})"},
        ReadWriteRow{
            "workspace_missing_exclude_slash_tmp",
            R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false})",
            std::nullopt},
        ReadWriteRow{
            "workspace_further_member",
            R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false,"readOnlyAccess":{}})",
            std::nullopt},
        ReadWriteRow{
            "workspace_root_not_string",
            R"({"type":"workspaceWrite","writableRoots":[7],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})",
            std::nullopt},
        ReadWriteRow{
            "workspace_roots_not_array",
            R"({"type":"workspaceWrite","writableRoots":"/a","networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})",
            std::nullopt},
        ReadWriteRow{"unknown_type", R"({"type":"fullAccess"})", std::nullopt},
        ReadWriteRow{"type_in_other_case", R"({"type":"DangerFullAccess"})", std::nullopt},
        ReadWriteRow{"type_missing", R"({"networkAccess":true})", std::nullopt},
        ReadWriteRow{"type_not_string", R"({"type":1})", std::nullopt},
        ReadWriteRow{"bare_string", R"("dangerFullAccess")", std::nullopt}, ReadWriteRow{"null", "null", std::nullopt}),
    RowName{});

class ApprovalPolicyReadTest : public testing::TestWithParam<ReadWriteRow> {};

// A named policy comes back as a bare string and a granular one as an object with a single
// "granular" member, whichever accepted form was read.
TEST_P(ApprovalPolicyReadTest, ReadsNamedThenGranularAndWritesFlagsInOrder) {
    const auto& row = GetParam();
    const auto policy = read_companion_approval_policy(json::parse(row.input));
    if (!row.written) {
        ASSERT_FALSE(policy.has_value());
        EXPECT_EQ(policy.error(), CodexAppServerError::Protocol);
        return;
    }
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(companion_approval_policy_json(*policy).dump(), *row.written);
}

// A named policy may arrive as a string or as an object with that one key and a null value, so
// "never" and {"never":null} give the same result, while {"never":true} fails. The granular form
// takes exactly five boolean flags inside an envelope with no second member. Its first row lists
// the flags alphabetically and expects them in the writer's order, which shows that each value
// follows its name and not its position.
INSTANTIATE_TEST_SUITE_P(
    Rows, ApprovalPolicyReadTest,
    testing::Values(
        ReadWriteRow{"untrusted", R"("untrusted")", R"("untrusted")"},
        ReadWriteRow{"on_request", R"("on-request")", R"("on-request")"},
        ReadWriteRow{"never", R"("never")", R"("never")"},
        ReadWriteRow{"named_as_object_with_null", R"({"never":null})", R"("never")"},
        ReadWriteRow{"named_object_with_value", R"({"never":true})", std::nullopt},
        ReadWriteRow{
            "granular_all_five",
            R"({"granular":{"mcp_elicitations":true,"request_permissions":false,"rules":true,"sandbox_approval":false,"skill_approval":true}})",
            R"({"granular":{"sandbox_approval":false,"rules":true,"skill_approval":true,"request_permissions":false,"mcp_elicitations":true}})"},
        ReadWriteRow{
            "granular_without_rules",
            R"({"granular":{"sandbox_approval":true,"skill_approval":true,"request_permissions":true,"mcp_elicitations":true}})",
            std::nullopt},
        ReadWriteRow{
            "granular_with_sixth_flag",
            R"({"granular":{"sandbox_approval":true,"rules":true,"skill_approval":true,"request_permissions":true,"mcp_elicitations":true,"extra":true}})",
            std::nullopt},
        ReadWriteRow{
            "granular_flag_not_boolean",
            R"({"granular":{"sandbox_approval":1,"rules":true,"skill_approval":true,"request_permissions":true,"mcp_elicitations":true}})",
            std::nullopt},
        ReadWriteRow{
            "envelope_with_second_member",
            R"({"granular":{"sandbox_approval":true,"rules":true,"skill_approval":true,"request_permissions":true,"mcp_elicitations":true},"x":1})",
            std::nullopt},
        ReadWriteRow{"granular_null", R"({"granular":null})", std::nullopt},
        ReadWriteRow{"granular_as_string", R"("granular")", std::nullopt},
        ReadWriteRow{"other_name", R"("on-failure")", std::nullopt},
        ReadWriteRow{"name_in_other_case", R"("Never")", std::nullopt},
        ReadWriteRow{"name_with_underscore", R"("on_request")", std::nullopt},
        ReadWriteRow{"empty_object", "{}", std::nullopt}, ReadWriteRow{"boolean", "true", std::nullopt},
        ReadWriteRow{"null", "null", std::nullopt}),
    RowName{});

// Shares ReadWriteRow with the two policy suites; a separate fixture class is needed because gtest
// ties each set of rows to a suite name.
class ApprovalsReviewerReadTest : public testing::TestWithParam<ReadWriteRow> {};

TEST_P(ApprovalsReviewerReadTest, ReadsOnlyTheExactNames) {
    const auto& row = GetParam();
    const auto reviewer = read_companion_approvals_reviewer(json::parse(row.input));
    if (!row.written) {
        ASSERT_FALSE(reviewer.has_value());
        EXPECT_EQ(reviewer.error(), CodexAppServerError::Protocol);
        return;
    }
    ASSERT_TRUE(reviewer.has_value());
    EXPECT_EQ(companion_approvals_reviewer_json(*reviewer).dump(), *row.written);
}

// The object form with a null value is accepted here as well, but only with one member.
// "guardian_subagent" is written back under its own name and not folded into "auto_review".
// Changes of case, a hyphen or camel case all fail, so the reader does no normalising.
INSTANTIATE_TEST_SUITE_P(
    Rows, ApprovalsReviewerReadTest,
    testing::Values(ReadWriteRow{"user", R"("user")", R"("user")"},
                    ReadWriteRow{"auto_review", R"("auto_review")", R"("auto_review")"},
                    ReadWriteRow{"guardian_subagent", R"("guardian_subagent")", R"("guardian_subagent")"},
                    ReadWriteRow{"object_with_null", R"({"auto_review":null})", R"("auto_review")"},
                    ReadWriteRow{"user_capitalised", R"("User")", std::nullopt},
                    ReadWriteRow{"auto_review_other_case", R"("AUTO_REVIEW")", std::nullopt},
                    ReadWriteRow{"auto_review_hyphen", R"("auto-review")", std::nullopt},
                    ReadWriteRow{"auto_review_camel", R"("autoReview")", std::nullopt},
                    ReadWriteRow{"two_member_object", R"({"user":null,"auto_review":null})", std::nullopt},
                    ReadWriteRow{"number", "0", std::nullopt}),
    RowName{});

// Starts from values made in C++ and not from parsed text, so it fixes what a default-built
// workspace policy means: no extra writable roots, and network access and both exclusions off.
TEST(CompanionPolicyWriterTest, PolicyBuiltInCodeWritesItsFixedForm) {
    EXPECT_EQ(
        companion_sandbox_policy_json(CodexCompanionSandboxPolicy{CodexCompanionWorkspaceWrite{}}).dump(),
        R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})");
    EXPECT_EQ(companion_approval_policy_json(CodexCompanionApprovalPolicy{CodexCompanionNamedApprovalPolicy::OnRequest})
                  .dump(),
              R"("on-request")");
    // On a line to the app-server the same value is written with sorted keys.
    const json sorted = companion_sandbox_policy_json(
        CodexCompanionSandboxPolicy{CodexCompanionExternalSandbox{CodexCompanionNetworkAccess::Enabled}});
    EXPECT_EQ(sorted.dump(), R"({"networkAccess":"enabled","type":"externalSandbox"})");
}

// Write and read have to be inverses for each kind of sandbox and for both kinds of approval
// policy. The mixed booleans matter: with all flags equal, two flags swapped on one side only
// would go unnoticed.
TEST(CompanionPolicyWriterTest, EveryWrittenPolicyReadsBackEqual) {
    const std::vector<CodexCompanionSandboxPolicy> sandboxes{
        CodexCompanionDangerFullAccess{},
        CodexCompanionReadOnly{true},
        CodexCompanionExternalSandbox{CodexCompanionNetworkAccess::Restricted},
        CodexCompanionWorkspaceWrite{{"/work", "/tmp/x"}, true, false, true},
    };
    for (const auto& sandbox : sandboxes) {
        const auto written = companion_sandbox_policy_json(sandbox);
        SCOPED_TRACE(written.dump());
        // Converting to plain json sorts the keys, so the reader gets a different member order
        // from the one written and must look members up by name.
        const auto read = read_companion_sandbox_policy(json(written));
        // A fatal failure here ends the whole test, so the remaining sandboxes and all approval
        // policies below would not run either.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, sandbox);
    }
    const std::vector<CodexCompanionApprovalPolicy> policies{
        CodexCompanionNamedApprovalPolicy::Untrusted,
        CodexCompanionNamedApprovalPolicy::Never,
        CodexCompanionGranularApprovalPolicyEnvelope{{true, false, true, false, true}},
        CodexCompanionGranularApprovalPolicyEnvelope{{false, true, false, true, false}},
    };
    // The two granular values are complements with alternating flags, so reading a flag from its
    // neighbour's member changes the result.
    for (const auto& policy : policies) {
        const auto written = companion_approval_policy_json(policy);
        SCOPED_TRACE(written.dump());
        const auto read = read_companion_approval_policy(json(written));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, policy);
    }
}

// A "thread/resume" result as the app-server sends it: the run settings beside the thread.
json resume_result() {
    // Parsed anew on every call, so a row can edit its copy freely. The members "thread", "cwd"
    // and "modelProvider" are there for realism of shape: settings_text has no counterpart for
    // them.
    return json::parse(R"({
        "thread": {"id": "t-1", "status": {"type": "idle"}, "cwd": "/work", "turns": []},
        "cwd": "/work",
        "model": "gpt-5.1-codex",
        "modelProvider": "openai",
        "serviceTier": null,
        "approvalPolicy": "on-request",
        "approvalsReviewer": "user",
        "sandbox": {"type": "workspaceWrite", "writableRoots": ["/work"], "networkAccess": false,
                    "excludeTmpdirEnvVar": false, "excludeSlashTmp": false},
        "reasoningEffort": "high"
    })");
}

// The settings in one comparable text, in the page's key order.
std::string settings_text(const CodexCompanionRunSettings& settings) {
    // Insertion order is kept by ordered_json, so the assignments below fix the key order that
    // base_settings and the other fragments rely on. Moving one of them would break the whole-text
    // rows.
    ordered_json out = ordered_json::object();
    out["model"] = settings.model;
    // An empty optional turns into JSON null, the form a default-constructed ordered_json has. The
    // key is thus always written, and a row can tell "none" from a value.
    out["reasoningEffort"] = settings.reasoning_effort ? ordered_json(*settings.reasoning_effort) : ordered_json();
    out["serviceTier"] = settings.service_tier ? ordered_json(*settings.service_tier) : ordered_json();
    out["approvalPolicy"] = companion_approval_policy_json(settings.approval_policy);
    out["approvalsReviewer"] = companion_approvals_reviewer_json(settings.approvals_reviewer);
    out["sandbox"] = companion_sandbox_policy_json(settings.sandbox);
    return out.dump();
}

// The index makes every entry distinct: a count of 3 with the prefix "/r" gives "/r0", "/r1",
// "/r2". The caller's prefix decides whether the paths are absolute.
json roots(std::size_t count, const std::string& prefix) {
    json out = json::array();
    for (std::size_t index = 0; index < count; ++index) {
        out.push_back(prefix + std::to_string(index));
    }
    return out;
}

struct RunSettingsRow {
    const char* name;
    // Receives the complete, valid result and changes it in place, so the edit is the only
    // possible cause of a failing read.
    std::function<void(json&)> edit;
    // Fragments expected in the settings text, or nothing when the read fails with `Protocol`.
    std::optional<std::vector<std::string>> expected;
};

class CompanionRunSettingsTest : public testing::TestWithParam<RunSettingsRow> {};

TEST_P(CompanionRunSettingsTest, ReadsTheSixMembersOfAResumeResult) {
    const auto& row = GetParam();
    json result = resume_result();
    // The edit has to run before the read, on a local copy that is discarded with the test.
    row.edit(result);
    const auto settings = read_companion_run_settings(result);
    if (!row.expected) {
        ASSERT_FALSE(settings.has_value());
        EXPECT_EQ(settings.error(), CodexAppServerError::Protocol);
        return;
    }
    ASSERT_TRUE(settings.has_value());
    const auto text = settings_text(*settings);
    // Searching for fragments lets a row name just the member it touched. The fragments include
    // the key and its punctuation, so "fast" could not match inside some other value.
    for (const auto& fragment : *row.expected) {
        EXPECT_NE(text.find(fragment), std::string::npos) << fragment << " not in " << text;
    }
}

// Runs from the opening to the closing brace, so finding it amounts to comparing the entire text.
// The thread_members_ignored row uses it to show that a broken "thread" changes nothing.
const std::string base_settings =
    R"({"model":"gpt-5.1-codex","reasoningEffort":"high","serviceTier":null,"approvalPolicy":"on-request",)"
    R"("approvalsReviewer":"user","sandbox":{"type":"workspaceWrite","writableRoots":["/work"],)"
    R"("networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false}})";

// All six members must be present: a null tier or effort means none, but a missing key fails. The
// tiers "priority" and "fast" both become "fast", "default" becomes none, and other tiers fail. An
// effort of blanks fails, yet " xhigh " keeps its spaces. A model may take 512 bytes but not 513,
// and no control character. Roots must be absolute, non-empty and without a ".." step, 64 at most;
// the accepted row looks for the first root and for "/r63" followed by the closing bracket, so
// neither end was cut.
INSTANTIATE_TEST_SUITE_P(
    Rows, CompanionRunSettingsTest,
    testing::Values(
        RunSettingsRow{"as_sent", [](json&) {}, std::vector<std::string>{base_settings}},
        RunSettingsRow{"not_an_object", [](json& r) { r = json::array(); }, std::nullopt},
        RunSettingsRow{"tier_priority_is_fast", [](json& r) { r["serviceTier"] = "priority"; },
                       std::vector<std::string>{R"("serviceTier":"fast")"}},
        RunSettingsRow{"tier_fast", [](json& r) { r["serviceTier"] = "fast"; },
                       std::vector<std::string>{R"("serviceTier":"fast")"}},
        RunSettingsRow{"tier_default_is_none", [](json& r) { r["serviceTier"] = "default"; },
                       std::vector<std::string>{R"("serviceTier":null)"}},
        RunSettingsRow{"tier_fast_capitalised", [](json& r) { r["serviceTier"] = "Fast"; }, std::nullopt},
        RunSettingsRow{"tier_flex", [](json& r) { r["serviceTier"] = "flex"; }, std::nullopt},
        RunSettingsRow{"tier_number", [](json& r) { r["serviceTier"] = 1; }, std::nullopt},
        RunSettingsRow{"tier_missing", [](json& r) { r.erase("serviceTier"); }, std::nullopt},
        RunSettingsRow{"effort_null_is_none", [](json& r) { r["reasoningEffort"] = nullptr; },
                       std::vector<std::string>{R"("reasoningEffort":null)"}},
        RunSettingsRow{"effort_kept_with_spaces", [](json& r) { r["reasoningEffort"] = " xhigh "; },
                       std::vector<std::string>{R"("reasoningEffort":" xhigh ")"}},
        RunSettingsRow{"effort_number", [](json& r) { r["reasoningEffort"] = 3; }, std::nullopt},
        RunSettingsRow{"effort_blank", [](json& r) { r["reasoningEffort"] = "  "; }, std::nullopt},
        RunSettingsRow{"effort_missing", [](json& r) { r.erase("reasoningEffort"); }, std::nullopt},
        RunSettingsRow{"model_512_bytes", [](json& r) { r["model"] = std::string(512, 'm'); },
                       std::vector<std::string>{R"("model":")" + std::string(512, 'm') + "\""}},
        RunSettingsRow{"model_513_bytes", [](json& r) { r["model"] = std::string(513, 'm'); }, std::nullopt},
        RunSettingsRow{"model_with_control", [](json& r) { r["model"] = "gpt\n5"; }, std::nullopt},
        RunSettingsRow{"model_null", [](json& r) { r["model"] = nullptr; }, std::nullopt},
        RunSettingsRow{"model_missing", [](json& r) { r.erase("model"); }, std::nullopt},
        RunSettingsRow{"approval_policy_missing", [](json& r) { r.erase("approvalPolicy"); }, std::nullopt},
        RunSettingsRow{"approval_policy_null", [](json& r) { r["approvalPolicy"] = nullptr; }, std::nullopt},
        RunSettingsRow{"approval_policy_granular",
                       [](json& r) {
                           // Plain json stores these flags in alphabetical order, while the
                           // expected fragment begins with sandbox_approval, so this row also
                           // covers the reordering done by the writer.
                           r["approvalPolicy"] = json::parse(
                               R"({"granular":{"sandbox_approval":true,"rules":false,"skill_approval":false,"request_permissions":true,"mcp_elicitations":false}})");
                       },
                       std::vector<std::string>{
                           R"("approvalPolicy":{"granular":{"sandbox_approval":true,"rules":false,"skill_approval":false,"request_permissions":true,"mcp_elicitations":false}})"}},
        RunSettingsRow{"reviewer_capitalised", [](json& r) { r["approvalsReviewer"] = "User"; }, std::nullopt},
        RunSettingsRow{"reviewer_missing", [](json& r) { r.erase("approvalsReviewer"); }, std::nullopt},
        RunSettingsRow{"sandbox_missing", [](json& r) { r.erase("sandbox"); }, std::nullopt},
        RunSettingsRow{"sandbox_unknown_member", [](json& r) { r["sandbox"]["extra"] = true; }, std::nullopt},
        RunSettingsRow{"sandbox_64_roots", [](json& r) { r["sandbox"]["writableRoots"] = roots(64, "/r"); },
                       std::vector<std::string>{R"("/r0",)", R"("/r63"])"}},
        RunSettingsRow{"sandbox_65_roots", [](json& r) { r["sandbox"]["writableRoots"] = roots(65, "/r"); },
                       std::nullopt},
        RunSettingsRow{"sandbox_relative_root", [](json& r) { r["sandbox"]["writableRoots"] = json{"/a", "work"}; },
                       std::nullopt},
        RunSettingsRow{"sandbox_root_with_parent_step",
                       [](json& r) { r["sandbox"]["writableRoots"] = json{"/work/../etc"}; }, std::nullopt},
        RunSettingsRow{"sandbox_root_empty", [](json& r) { r["sandbox"]["writableRoots"] = json{""}; }, std::nullopt},
        RunSettingsRow{"danger_with_never",
                       [](json& r) {
                           // Replaces the sandbox object as a whole, so no workspaceWrite members
                           // remain. The inner braces form a pair whose first element is a string,
                           // which nlohmann turns into an object and not an array.
                           r["sandbox"] = json{{"type", "dangerFullAccess"}};
                           r["approvalPolicy"] = "never";
                       },
                       std::vector<std::string>{R"("approvalPolicy":"never")", R"("sandbox":{"type":"dangerFullAccess"})"}},
        RunSettingsRow{"thread_members_ignored", [](json& r) { r["thread"] = 42; },
                       std::vector<std::string>{base_settings}}),
    RowName{});

// Both conditions are needed together. The cases hold one side at its most permissive value and
// vary the other, so a check that looked at the policy or at the sandbox alone would fail at least
// one of them.
TEST(CompanionAccessTest, NeitherApprovalsNorSandboxOnlyForNeverWithDangerFullAccess) {
    struct Case {
        const char* name;
        CodexCompanionApprovalPolicy policy;
        CodexCompanionSandboxPolicy sandbox;
        bool expected;
    };
    // All five flags are off, yet this still does not count as Never: the check goes by the kind
    // of policy and does not evaluate the flags.
    const CodexCompanionGranularApprovalPolicyEnvelope nothing_asked{{false, false, false, false, false}};
    const std::vector<Case> cases{
        {"never_danger", CodexCompanionNamedApprovalPolicy::Never, CodexCompanionDangerFullAccess{}, true},
        {"never_read_only", CodexCompanionNamedApprovalPolicy::Never, CodexCompanionReadOnly{true}, false},
        {"never_external", CodexCompanionNamedApprovalPolicy::Never,
         CodexCompanionExternalSandbox{CodexCompanionNetworkAccess::Enabled}, false},
        {"on_request_danger", CodexCompanionNamedApprovalPolicy::OnRequest, CodexCompanionDangerFullAccess{}, false},
        {"granular_danger", nothing_asked, CodexCompanionDangerFullAccess{}, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(runs_without_approvals_or_sandbox(item.policy, item.sandbox), item.expected);
        // Wraps the same pair in complete settings, because the overload taking settings must
        // agree with the one taking two arguments. The model, the absent effort and tier, and the
        // reviewer are filler that must not affect the answer.
        const CodexCompanionRunSettings settings{
            "m", std::nullopt, std::nullopt, item.policy, CodexCompanionApprovalsReviewer::User, item.sandbox};
        EXPECT_EQ(runs_without_approvals_or_sandbox(settings), item.expected);
    }
}

// `levels` arrays nested in each other, the innermost holding `inner` when given.
json nested_arrays(std::size_t levels, std::optional<json> inner = std::nullopt) {
    // This array is the innermost level and is made before the loop, so levels must be at least 1;
    // passing 0 would still return one array.
    json value = json::array();
    if (inner) {
        // The inner value lies one level deeper than the innermost array. With 15 levels starting
        // at depth 2, that array is at depth 16 and the value at depth 17.
        value.push_back(*inner);
    }
    // Counting starts at 1 because the first array exists already, so 15 levels take 14 rounds of
    // wrapping.
    for (std::size_t level = 1; level < levels; ++level) {
        json outer = json::array();
        // Moving keeps each round cheap. Copying would duplicate the whole nest at every level,
        // which is far too much work for the row with 100,000 levels.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// Wraps a value in the smallest profile that holds it, so a rejection comes from the value and not
// from its surroundings. Each inner pair starts with a string, which makes nlohmann build objects
// here. The argument is moved inwards, which avoids copying large or deep inputs.
json file_system_read(json read) { return json{{"fileSystem", json{{"read", std::move(read)}}}}; }

// A profile {"fileSystem": {"read": [nine strings]}} whose compact JSON takes exactly `bytes`.
json profile_of_bytes(std::size_t bytes) {
    // Several strings are needed because one string may hold only 4,096 bytes. Nine strings of up
    // to 4,000 bytes give room for 36,000, enough for both sizes the tests ask for.
    constexpr std::size_t strings = 9;
    // Measured from the real output and not written as a constant: {"fileSystem":{"read":[]}}
    // takes 26 bytes.
    const std::size_t frame = file_system_read(json::array()).dump().size();
    const std::size_t overhead = strings * 2 + (strings - 1);  // quotes and commas
    // For 32,768 bytes this leaves 32,768 - 26 - 26 = 32,716 letters to hand out. The subtraction
    // is unsigned, so bytes must be at least 52, or the result wraps round to a huge number.
    std::size_t remaining = bytes - frame - overhead;
    json read = json::array();
    for (std::size_t index = 0; index < strings; ++index) {
        // The first eight strings take 4,000 bytes each and the last takes what is left: 716 for a
        // total of 32,768, or 717 for 32,769. All stay under the string limit, so only the total
        // size can cause a rejection.
        const std::size_t length = index + 1 == strings ? remaining : std::min<std::size_t>(remaining, 4000);
        // The letter needs no escaping, so each character adds exactly one byte to the written
        // form.
        read.push_back(std::string(length, 'p'));
        remaining -= length;
    }
    return file_system_read(std::move(read));
}

json object_with_members(std::size_t count) {
    json out = json::object();
    for (std::size_t index = 0; index < count; ++index) {
        // Keys must be distinct, since a repeated key would overwrite a member and lower the
        // count. They are also short: 2,049 members take less than 20,000 bytes, so the member
        // limit is reached well before the size limit.
        out["k" + std::to_string(index)] = 0;
    }
    return out;
}

struct PermissionRow {
    const char* name;
    // A function and not a ready value, so the large and deeply nested inputs are built only when
    // their own test runs, and the row itself stays small to copy.
    std::function<json()> profile;
    bool accepted;
};

class PermissionProfileTest : public testing::TestWithParam<PermissionRow> {};

// Rejections must arrive as a returned error and not as an exception. This matters for the row
// with invalid UTF-8, because dump() with its default settings throws on such a string.
TEST_P(PermissionProfileTest, AcceptsOnlyTheBoundedShape) {
    const auto& row = GetParam();
    const auto checked = validate_permission_profile(row.profile());
    if (row.accepted) {
        EXPECT_TRUE(checked.has_value());
    } else {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), CodexAppServerError::Protocol);
    }
}

// Null counts as absent for the known members, and unknown members fail at the top, in "network"
// and in "fileSystem". The glob depth must be a positive integer: 0, -1, 2.5 and "3" fail, and so
// does 3.0, which the parser stores as a float. Limit rows come in pairs: 2,048 elements or
// members pass and 2,049 fail, strings stop at 4,096 bytes and the compact text at 32,768. Each
// oversized input stays inside the other limits, so it tests one rule.
INSTANTIATE_TEST_SUITE_P(
    Rows, PermissionProfileTest,
    testing::Values(
        PermissionRow{"network_and_file_system",
                      [] {
                          return json::parse(
                              R"({"network":{"enabled":true},"fileSystem":{"read":["/work"],"globScanMaxDepth":3}})");
                      },
                      true},
        PermissionRow{"empty_object", [] { return json::object(); }, true},
        PermissionRow{"both_null", [] { return json::parse(R"({"network":null,"fileSystem":null})"); }, true},
        PermissionRow{
            "inner_members_null",
            [] {
                // The both_null row covers null for the two outer members; this one covers the
                // members inside them, which the validator checks separately.
                return json::parse(
                    R"({"network":{"enabled":null},"fileSystem":{"read":null,"write":null,"entries":null,"globScanMaxDepth":null}})");
            },
            true},
        PermissionRow{
            "entries_of_objects",
            [] { return json::parse(R"({"fileSystem":{"entries":[{"path":"/a","access":"write"}],"write":[]}})"); },
            true},
        PermissionRow{"glob_depth_zero", [] { return json::parse(R"({"fileSystem":{"globScanMaxDepth":0}})"); }, false},
        PermissionRow{"glob_depth_fraction", [] { return json::parse(R"({"fileSystem":{"globScanMaxDepth":2.5}})"); },
                      false},
        PermissionRow{"glob_depth_whole_float",
                      [] { return json::parse(R"({"fileSystem":{"globScanMaxDepth":3.0}})"); }, false},
        PermissionRow{"glob_depth_negative", [] { return json::parse(R"({"fileSystem":{"globScanMaxDepth":-1}})"); },
                      false},
        PermissionRow{"glob_depth_string", [] { return json::parse(R"({"fileSystem":{"globScanMaxDepth":"3"}})"); },
                      false},
        PermissionRow{"third_member", [] { return json::parse(R"({"network":null,"macos":{}})"); }, false},
        PermissionRow{"network_boolean", [] { return json::parse(R"({"network":true})"); }, false},
        PermissionRow{"network_other_member", [] { return json::parse(R"({"network":{"enabled":true,"proxy":"x"}})"); },
                      false},
        PermissionRow{"network_enabled_string", [] { return json::parse(R"({"network":{"enabled":"yes"}})"); }, false},
        PermissionRow{"file_system_array", [] { return json::parse(R"({"fileSystem":[]})"); }, false},
        PermissionRow{"file_system_other_member", [] { return json::parse(R"({"fileSystem":{"execute":[]}})"); },
                      false},
        PermissionRow{"read_object", [] { return json::parse(R"({"fileSystem":{"read":{}}})"); }, false},
        PermissionRow{"write_string", [] { return json::parse(R"({"fileSystem":{"write":"/a"}})"); }, false},
        PermissionRow{"not_an_object", [] { return json::array(); }, false},
        PermissionRow{"null", [] { return json(); }, false},
        PermissionRow{"float_deep_inside",
                      [] {
                          // A float is refused even where the surrounding content is free-form,
                          // while the negative integer in the next row passes. The ban is
                          // therefore on floats, and the positive range applies to the glob depth
                          // alone.
                          return file_system_read(json::array({json::object({{"n", 1.5}})}));
                      },
                      false},
        PermissionRow{"negative_integer_inside", [] { return file_system_read(json::array({-7})); }, true},
        PermissionRow{"compact_32768_bytes", [] { return profile_of_bytes(32'768); }, true},
        PermissionRow{"compact_32769_bytes", [] { return profile_of_bytes(32'769); }, false},
        PermissionRow{"array_2048_elements", [] { return file_system_read(json(std::vector<int>(2048, 0))); }, true},
        PermissionRow{"array_2049_elements", [] { return file_system_read(json(std::vector<int>(2049, 0))); }, false},
        PermissionRow{"object_2048_members", [] { return file_system_read(json::array({object_with_members(2048)})); },
                      true},
        PermissionRow{"object_2049_members", [] { return file_system_read(json::array({object_with_members(2049)})); },
                      false},
        PermissionRow{"string_4096_bytes", [] { return file_system_read(json::array({std::string(4096, 's')})); },
                      true},
        PermissionRow{"string_4097_bytes", [] { return file_system_read(json::array({std::string(4097, 's')})); },
                      false},
        PermissionRow{"string_with_nul", [] { return file_system_read(json::array({std::string("a\0b", 3)})); }, false},
        PermissionRow{"key_512_bytes",
                      [] {
                          // Keys have a lower limit than string values: 512 bytes against 4,096.
                          return file_system_read(json::array({json::object({{std::string(512, 'k'), 1}})}));
                      },
                      true},
        PermissionRow{"key_513_bytes",
                      [] {
                          // A value of this length would pass, so this row fails only if keys are
                          // measured by their own limit.
                          return file_system_read(json::array({json::object({{std::string(513, 'k'), 1}})}));
                      },
                      false},
        PermissionRow{"key_with_nul",
                      [] {
                          // The explicit length of 2 keeps the NUL in the key. Built from the
                          // literal alone, the string would end at the NUL and leave the
                          // acceptable key "k".
                          return file_system_read(json::array({json::object({{std::string("k\0", 2), 1}})}));
                      },
                      false},
        // The top is depth 0, "fileSystem" 1 and "read" 2, so 15 arrays from "read" down put the
        // innermost empty one 16 levels below the top.
        PermissionRow{"empty_array_16_below_top", [] { return file_system_read(nested_arrays(15)); }, true},
        PermissionRow{"null_17_below_top", [] { return file_system_read(nested_arrays(15, json())); }, false},
        PermissionRow{"empty_array_17_below_top", [] { return file_system_read(nested_arrays(16)); }, false},
        PermissionRow{"hostile_nesting", [] { return file_system_read(nested_arrays(100'000)); }, false},
        PermissionRow{"string_not_utf8", [] { return file_system_read(json::array({std::string("\xff\xfe")})); },
                      false}),
    RowName{});

// The second argument is the depth of the value passed in, so a caller can start in the middle of
// a document. Depth 16 is the last one allowed.
TEST(PermissionBoundsTest, BoundedCheckCountsDepthFromTheCaller) {
    EXPECT_TRUE(validate_bounded_permission_json(json(), 16).has_value());
    EXPECT_TRUE(validate_bounded_permission_json(json::array(), 16).has_value());
    // The array itself sits at the permitted depth 16, but its element is at 17. The empty array
    // above passes because nothing lies below it.
    EXPECT_FALSE(validate_bounded_permission_json(json::array({1}), 16).has_value());
    // Even a plain scalar is refused past the limit, so depth is checked for every value and not
    // just for containers.
    const auto too_deep = validate_bounded_permission_json(true, 17);
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error(), CodexAppServerError::Protocol);
    // The bounded check alone does not restrict which members an object has.
    EXPECT_TRUE(
        validate_bounded_permission_json(json::parse(R"({"anything":[1,"x",null,{"y":false}]})"), 0).has_value());
}

// Covers the size limit where the length of the strings in memory and the length of the written
// text differ, which the plain letters from profile_of_bytes cannot show.
TEST(PermissionBoundsTest, SizeBoundHoldsForTheWrittenFormOfTheValue) {
    const auto at_bound = profile_of_bytes(32'768);
    // Verifies the helper itself: if its arithmetic drifted, the two compact-size rows in the
    // table would no longer test the limit and the byte after it.
    ASSERT_EQ(at_bound.dump().size(), 32'768u);
    ASSERT_EQ(profile_of_bytes(32'769).dump().size(), 32'769u);
    // Control characters take six bytes each once written, so a profile can be over the bound in
    // its written form while its strings are short.
    json read = json::array();
    // Eight strings of 4,202 bytes, seven commas and the 26-byte frame make 33,649 bytes, 881 over
    // the limit, although the strings hold just 5,600 bytes in memory.
    for (int index = 0; index < 8; ++index) {
        read.push_back(std::string(700, '\x01'));  // 700 bytes in memory, 4,202 once written
    }
    const auto escaped = file_system_read(std::move(read));
    // Guards the expectation below: it stops the test if the input is not over the limit, so a
    // rejection cannot be credited to size by mistake.
    ASSERT_GT(escaped.dump().size(), 32'768u);
    EXPECT_FALSE(validate_permission_profile(escaped).has_value());
}

}  // namespace
}  // namespace wrenfold::codex_protocol
