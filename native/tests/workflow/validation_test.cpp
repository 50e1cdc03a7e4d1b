// Validation: every code and message, the bounds, the graph stages and the order of the report.

#include "support/row_name.h"
#include "workflow/validation.h"
#include "workflow_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace wrenfold::workflow {
namespace {

using namespace tests;
using wrenfold::tests::PrintTo;
using wrenfold::tests::RowName;
using Issues = std::vector<ValidationIssue>;

Issues issues_of(const Workflow& checked, const ValidationLimits& limits = {}) {
    const auto result = validate_workflow(checked, limits);
    if (result) return {};
    EXPECT_FALSE(result.error().empty()) << "a refusal always lists its issues";
    return result.error();
}

// A valid workflow whose root runs `leaf` after a delay.
Workflow around(WorkflowStep leaf) {
    return workflow("root", {sequence("root", {"first", leaf.id}), delay("first"), leaf});
}

ValidationIssue issue(std::string code, std::optional<std::string> step_id, std::string message) {
    return ValidationIssue(code, std::move(step_id), message);
}

TEST(Validation, AValidWorkflowPasses) {
    EXPECT_TRUE(validate_workflow(around(delay("leaf")), ValidationLimits{}));
    EXPECT_TRUE(validate_workflow(workflow("root", {condition("root", "a", "b"), delay("a"), delay("b")}), {}));
}

TEST(Validation, TheDocumentsFields) {
    Workflow checked = around(delay("leaf"));
    checked.schema_version = 2;
    checked.id = "my workflow";
    checked.name = " \t\u3000 ";
    EXPECT_EQ(issues_of(checked),
              (Issues{issue("invalid_workflow_id", std::nullopt,
                            "workflow_id must use 1..=4096 ASCII letters, numbers, '-' or '_'"),
                      issue("invalid_workflow_name", std::nullopt,
                            "workflow_name must be non-empty, contain no NUL byte, and fit within 4096 bytes"),
                      issue("unsupported_schema_version", std::nullopt,
                            "workflow schema version 2 is unsupported; expected 1")}));
}

struct TextCase {
    const char* name;
    std::string value;
    bool passes_as_text;
    bool passes_as_identifier;
};

class TextChecks : public testing::TestWithParam<TextCase> {};

TEST_P(TextChecks, JudgeTextsAndIdentifiers) {
    const auto& row = GetParam();
    const ValidationLimits limits;
    Issues issues;
    validate_text(row.value, "workflow_name", std::nullopt, limits, issues);
    EXPECT_EQ(issues.empty(), row.passes_as_text);
    issues.clear();
    validate_identifier(row.value, "step_id", "s", limits, issues);
    EXPECT_EQ(issues.empty(), row.passes_as_identifier);
    if (!issues.empty()) {
        EXPECT_EQ(
            issues,
            (Issues{issue("invalid_step_id", "s", "step_id must use 1..=4096 ASCII letters, numbers, '-' or '_'")}));
    }
}

const TextCase text_cases[] = {
    {"Plain", "Build_and-run-2", true, true},
    {"Empty", "", false, false},
    {"SpacesOnly", "   ", false, false},
    {"UnicodeWhiteSpaceOnly", "\u00a0\u2003\u3000\u2028\u0085", false, false},
    {"SpacesAroundText", "  a  ", true, false},
    {"NonBreakingSpaceBeforeText", "\u00a0x", true, false},
    {"WithSpace", "a b", true, false},
    {"NonAsciiLetter", "caf\u00e9", true, false},
    {"WithNul", std::string("a\0b", 3), false, false},
    {"ExactlyTheLimit", std::string(4096, 'a'), true, true},
    {"OneByteOver", std::string(4097, 'a'), false, false},
    {"OverTheLimitOnlyWithItsSpaces", std::string(4096, 'a') + " ", false, false},
    {"TwoByteCharactersOverTheLimit",
     [] {
         std::string text;
         for (int i = 0; i < 2049; ++i) text += "\u00e9";
         return text;
     }(),
     false, false},
    {"Punctuation", "a.b", true, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, TextChecks, testing::ValuesIn(text_cases), RowName());

TEST(Validation, AnEmptyGraphWithAnEmptyRootIsOnlyThat) {
    EXPECT_EQ(issues_of(workflow("", {})),
              (Issues{issue("empty_graph", std::nullopt, "workflow must contain at least one step")}));
}

TEST(Validation, AnEmptyGraphWithARootAlsoMissesTheRoot) {
    EXPECT_EQ(issues_of(workflow("r", {})),
              (Issues{issue("empty_graph", std::nullopt, "workflow must contain at least one step"),
                      issue("missing_root_step", "r", "root_step_id does not reference an existing step")}));
}

TEST(Validation, AnEmptyRootOrOneThatNamesNoStepReportsNoDepthOrReach) {
    const std::vector<WorkflowStep> steps = {sequence("a", {"b"}), delay("b")};
    EXPECT_EQ(issues_of(workflow("", steps)),
              (Issues{issue("missing_root_step", std::nullopt, "root_step_id must not be empty")}));
    EXPECT_EQ(issues_of(workflow("zz", steps)),
              (Issues{issue("missing_root_step", "zz", "root_step_id does not reference an existing step")}));
}

struct PolicyCase {
    const char* name;
    ExecutionPolicy policy;
    std::vector<std::string> codes;  // of the issues on the leaf
};

class PolicyBounds : public testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyBounds, AreCheckedOnEveryStep) {
    WorkflowStep leaf = delay("leaf");
    leaf.policy = GetParam().policy;
    Issues expected;
    for (const auto& code : GetParam().codes) {
        if (code == "retry_attempts_out_of_bounds") {
            expected.push_back(issue(code, "leaf", "retry max_attempts must be between 1 and 5"));
        } else if (code == "retry_backoff_out_of_bounds") {
            expected.push_back(issue(code, "leaf", "retry backoff must not exceed 10000 milliseconds"));
        } else {
            expected.push_back(issue(code, "leaf", "timeout must be between 1 and 300000 milliseconds"));
        }
    }
    EXPECT_EQ(issues_of(around(leaf)), expected);
}

const PolicyCase policy_cases[] = {
    {"OneAttempt", {{1, 0}, std::nullopt, OnError::Stop}, {}},
    {"FiveAttempts", {{5, 0}, std::nullopt, OnError::Stop}, {}},
    {"NoAttempt", {{0, 0}, std::nullopt, OnError::Stop}, {"retry_attempts_out_of_bounds"}},
    {"SixAttempts", {{6, 0}, std::nullopt, OnError::Stop}, {"retry_attempts_out_of_bounds"}},
    {"LongestBackoff", {{1, 10'000}, std::nullopt, OnError::Continue}, {}},
    {"BackoffOneOver", {{1, 10'001}, std::nullopt, OnError::Stop}, {"retry_backoff_out_of_bounds"}},
    {"ShortestTimeout", {{1, 0}, 1, OnError::Stop}, {}},
    {"LongestTimeout", {{1, 0}, 300'000, OnError::Stop}, {}},
    {"ZeroTimeout", {{1, 0}, 0, OnError::Stop}, {"timeout_out_of_bounds"}},
    {"TimeoutOneOver", {{1, 0}, 300'001, OnError::Stop}, {"timeout_out_of_bounds"}},
    {"AllThree",
     {{9, 99'999}, 0, OnError::Stop},
     {"retry_attempts_out_of_bounds", "retry_backoff_out_of_bounds", "timeout_out_of_bounds"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, PolicyBounds, testing::ValuesIn(policy_cases), RowName());

struct LeafCase {
    const char* name;
    WorkflowStep leaf;
    Issues issues;
};

class LeafRules : public testing::TestWithParam<LeafCase> {};

TEST_P(LeafRules, GiveTheirIssues) { EXPECT_EQ(issues_of(around(GetParam().leaf)), GetParam().issues); }

const std::string empty_group_text = "sequence and parallel groups must contain at least one child";
const std::string delay_text = "delay must be between 1 and 60000 milliseconds";
const std::string relative_text = "launch/open path actions require an absolute local path";
const std::string url_text = "URL actions require a valid https/http host or non-empty mailto/tel target";

WorkflowStep gate(std::string prompt) {
    return WorkflowStep{"leaf", WorkflowStep::ApprovalGate{std::move(prompt)}, {}};
}
WorkflowStep launch(std::string path) { return action("leaf", WorkflowAction::LaunchApp{std::move(path)}); }
WorkflowStep open_path(std::string path) { return action("leaf", WorkflowAction::OpenPath{std::move(path)}); }
WorkflowStep open_url(std::string url) { return action("leaf", WorkflowAction::OpenUrl{std::move(url)}); }

const LeafCase leaf_cases[] = {
    {"EmptySequence", sequence("leaf", {}), {issue("empty_group", "leaf", empty_group_text)}},
    {"EmptyParallel", parallel("leaf", {}), {issue("empty_group", "leaf", empty_group_text)}},
    {"ShortestDelay", delay("leaf", 1), {}},
    {"LongestDelay", delay("leaf", 60'000), {}},
    {"NoDelay", delay("leaf", 0), {issue("delay_out_of_bounds", "leaf", delay_text)}},
    {"DelayOneOver", delay("leaf", 60'001), {issue("delay_out_of_bounds", "leaf", delay_text)}},
    {"ConditionVariable",
     WorkflowStep{"leaf", WorkflowStep::Condition{"my var", "", "first", std::nullopt}, {}},
     {issue("invalid_condition_variable", "leaf",
            "condition_variable must use 1..=4096 ASCII letters, numbers, '-' or '_'"),
      issue("multiple_parents", "first", "step `first` is referenced by 2 parents")}},
    {"BlankPrompt",
     gate("  "),
     {issue("invalid_approval_prompt", "leaf",
            "approval_prompt must be non-empty, contain no NUL byte, and fit within 4096 bytes")}},
    {"Prompt", gate("Deploy now?"), {}},
    {"LaunchAbsolute", launch("/Applications/Notes.app"), {}},
    {"OpenPathDriveBackslash", open_path("C:\\Users\\me"), {}},
    {"OpenPathDriveSlash", open_path("d:/data"), {}},
    {"OpenPathTwoBackslashes", open_path("\\\\server\\share"), {}},
    {"DriveLetterAlone", open_path("C:"), {issue("relative_action_path", "leaf", relative_text)}},
    {"DriveLetterAndName", open_path("C:name"), {issue("relative_action_path", "leaf", relative_text)}},
    {"Tilde", launch("~/Applications/X.app"), {issue("relative_action_path", "leaf", relative_text)}},
    {"BareFileName", open_path("notes.txt"), {issue("relative_action_path", "leaf", relative_text)}},
    {"DigitColonSlash", open_path("1:/x"), {issue("relative_action_path", "leaf", relative_text)}},
    {"EmptyPath",
     open_path(""),
     {issue("invalid_action_path", "leaf",
            "action_path must be non-empty, contain no NUL byte, and fit within 4096 bytes"),
      issue("relative_action_path", "leaf", relative_text)}},
    {"Https", open_url("https://example.com/a?b#c"), {}},
    {"UpperCaseScheme", open_url("HTTPS://EXAMPLE.COM"), {}},
    {"Http", open_url("http://localhost:8080"), {}},
    {"MailtoWithTarget", open_url("mailto:someone@example.com"), {}},
    {"TelWithNumber", open_url("tel:+15551234567"), {}},
    {"HttpsWithoutHost", open_url("https://"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"HttpsOnlySlashes", open_url("https:///"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"MailtoEmpty", open_url("mailto:"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"MailtoSpaceBeforeQuery", open_url("mailto: ?subject=x"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"FileUrl", open_url("file:///etc/passwd"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"JavascriptUrl", open_url("javascript:alert(1)"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"FtpUrl", open_url("ftp://example.com"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"NoScheme", open_url("example.com"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"BadPort", open_url("https://example.com:99999"), {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"BlankUrl",
     open_url(" "),
     {issue("invalid_action_url", "leaf",
            "action_url must be non-empty, contain no NUL byte, and fit within 4096 bytes"),
      issue("unsafe_url_scheme", "leaf", url_text)}},
    {"Provider", action("leaf", WorkflowAction::Provider{"codex", "start_turn", nlohmann::json(3)}), {}},
    {"ProviderNames",
     action("leaf", WorkflowAction::Provider{"co dex", "", std::nullopt}),
     {issue("invalid_provider", "leaf", "provider must use 1..=4096 ASCII letters, numbers, '-' or '_'"),
      issue("invalid_provider_operation", "leaf",
            "provider_operation must use 1..=4096 ASCII letters, numbers, '-' or '_'")}},
    {"CommandNeverAllowlisted",
     action("leaf", WorkflowAction::RunCommand{"/bin/echo", {"", "a"}}),
     {issue("command_not_allowlisted", "leaf", "executable `/bin/echo` is not explicitly allowlisted")}},
    {"CommandArguments",
     action("leaf", WorkflowAction::RunCommand{"  ",
                                               [] {
                                                   std::vector<std::string> arguments(65, "ok");
                                                   arguments[3] = std::string("a\0b", 3);
                                                   arguments[9] = std::string(4097, 'x');
                                                   return arguments;
                                               }()}),
     {issue("argument_limit_exceeded", "leaf", "command has 65 arguments; maximum is 64"),
      issue("command_not_allowlisted", "leaf", "executable `  ` is not explicitly allowlisted"),
      issue("invalid_command_argument", "leaf", "command argument contains a NUL byte or exceeds the text limit"),
      issue("invalid_command_executable", "leaf",
            "command_executable must be non-empty, contain no NUL byte, and fit within 4096 bytes")}},
};
INSTANTIATE_TEST_SUITE_P(Cases, LeafRules, testing::ValuesIn(leaf_cases), RowName());

struct UrlFormCase {
    const char* name;
    std::string url;
    // What the executor opens; none when the URL is refused.
    std::optional<std::string> opened;
    Issues issues;
};

class UrlForms : public testing::TestWithParam<UrlFormCase> {};

TEST_P(UrlForms, AreOpenedOnlyAsTheyWereChecked) {
    const auto& row = GetParam();
    EXPECT_EQ(issues_of(around(open_url(row.url))), row.issues);
    EXPECT_EQ(url_to_open(row.url), row.opened);
    // What validation takes is what is opened, and the other way round.
    EXPECT_EQ(row.issues.empty(), row.opened.has_value());
}

ValidationIssue written_as(std::string serialized) {
    return issue("noncanonical_url", "leaf",
                 "URL actions require the URL written as it is opened: `" + serialized + "`");
}

// The parser cleans each refused text into a clean URL; none of them may reach the opener as
// written, and none is rewritten behind the user's back. Case in the scheme and the host, and the
// "/" of an empty http(s) path, are the only differences taken, since every reader agrees on them.
const UrlFormCase url_form_cases[] = {
    {"LeadingSpaces", "  https://b.example", std::nullopt, {written_as("https://b.example/")}},
    {"Backslash", "https:\\c.example", std::nullopt, {written_as("https://c.example/")}},
    {"ThreeSlashes", "https:///d", std::nullopt, {written_as("https://d/")}},
    {"ControlInPath", "https://e.example/\x01x", std::nullopt, {written_as("https://e.example/%01x")}},
    {"NewlineBeforeAFileUrl",
     "https://a.example/\nfile:///etc/passwd",
     std::nullopt,
     {written_as("https://a.example/file:///etc/passwd")}},
    {"TrailingSpace", "https://example.com/ ", std::nullopt, {written_as("https://example.com/")}},
    {"TabInHost", "https://exa\tmple.com/", std::nullopt, {written_as("https://example.com/")}},
    {"SpaceInPath", "https://example.com/a b", std::nullopt, {written_as("https://example.com/a%20b")}},
    {"DotSegments", "https://example.com/a/../b", std::nullopt, {written_as("https://example.com/b")}},
    {"DefaultPort", "https://example.com:443/", std::nullopt, {written_as("https://example.com/")}},
    {"PercentEncodedHost", "https://%65xample.com/", std::nullopt, {written_as("https://example.com/")}},
    {"NumberedHost", "https://0x7f.1/", std::nullopt, {written_as("https://127.0.0.1/")}},
    {"HostNotAscii", "https://b\u00fccher.de/", std::nullopt, {written_as("https://xn--bcher-kva.de/")}},
    {"SpaceInQuery", "https://example.com/?q=a b", std::nullopt, {written_as("https://example.com/?q=a%20b")}},
    {"MailtoTrailingNewline", "mailto:someone@example.com\n", std::nullopt, {written_as("mailto:someone@example.com")}},
    {"Serialized", "https://example.com/path?q=1#f", "https://example.com/path?q=1#f", {}},
    {"EmptyPath", "https://example.com", "https://example.com/", {}},
    {"EmptyPathBeforeQuery", "http://localhost:8080?q=1", "http://localhost:8080/?q=1", {}},
    {"UpperCaseSchemeAndHost", "HTTPS://EXAMPLE.COM/Path", "https://example.com/Path", {}},
    {"Credentials", "https://user:pass@example.com/", "https://user:pass@example.com/", {}},
    {"Ipv6", "https://[::1]:8443/", "https://[::1]:8443/", {}},
    {"Punycode", "https://xn--bcher-kva.de/", "https://xn--bcher-kva.de/", {}},
    {"Mailto", "mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi", {}},
    {"Tel", "tel:+15551234567", "tel:+15551234567", {}},
    {"TelWithSeparators", "tel:+1-555-123-4567", "tel:+1-555-123-4567", {}},
    // A mailto or tel target keeps a space or a backslash unescaped, so the text is as it
    // serializes; the target is refused instead.
    {"SpaceInMailtoTarget",
     "mailto:someone@example.com other@example.com",
     std::nullopt,
     {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"BackslashInMailtoTarget",
     "mailto:some\\one@example.com",
     std::nullopt,
     {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"SpaceInTelNumber", "tel:+1 555 1234", std::nullopt, {issue("unsafe_url_scheme", "leaf", url_text)}},
    // A refused scheme gives that issue alone: how it would be written does not matter.
    {"FileUrl", "file:///etc/passwd", std::nullopt, {issue("unsafe_url_scheme", "leaf", url_text)}},
    {"FtpWithUpperCase", " FTP://Example.com", std::nullopt, {issue("unsafe_url_scheme", "leaf", url_text)}},
};
INSTANTIATE_TEST_SUITE_P(Cases, UrlForms, testing::ValuesIn(url_form_cases), RowName());

TEST(Validation, AnAllowlistedCommandPassesByExactBytes) {
    ValidationLimits limits;
    limits.command_allowlist = {"/bin/echo"};
    const Workflow checked = around(action("leaf", WorkflowAction::RunCommand{"/bin/echo", {std::string(64, 'a')}}));
    EXPECT_TRUE(validate_workflow(checked, limits));
    const Workflow other = around(action("leaf", WorkflowAction::RunCommand{"/bin/echo ", {}}));
    EXPECT_EQ(
        issues_of(other, limits),
        (Issues{issue("command_not_allowlisted", "leaf", "executable `/bin/echo ` is not explicitly allowlisted")}));
}

TEST(Validation, MissingChildren) {
    EXPECT_EQ(
        issues_of(workflow("root", {sequence("root", {"ghost", "b"}), condition("b", "c", "nobody"), delay("c")})),
        (Issues{issue("missing_child_step", "b", "step references missing child `nobody`"),
                issue("missing_child_step", "root", "step references missing child `ghost`")}));
}

TEST(Validation, AStepListingItselfAsTheRoot) {
    EXPECT_EQ(issues_of(workflow("root", {sequence("root", {"root"})})),
              (Issues{issue("cycle_detected", "root", "step `root` creates a cycle through `root`"),
                      issue("root_has_parent", "root", "root step must not be referenced by another step")}));
}

TEST(Validation, ReferencesAreCountedNotParents) {
    EXPECT_EQ(
        issues_of(workflow("root", {parallel("root", {"a", "g", "x"}), sequence("a", {"shared"}),
                                    sequence("g", {"twice", "twice"}), condition("x", "both", "both"), delay("shared"),
                                    parallel("shared2", {"shared"}), delay("twice"), delay("both")})),
        (Issues{issue("multiple_parents", "both", "step `both` is referenced by 2 parents"),
                issue("multiple_parents", "shared", "step `shared` is referenced by 2 parents"),
                issue("multiple_parents", "twice", "step `twice` is referenced by 2 parents"),
                issue("unreachable_step", "shared2", "step `shared2` is not reachable from the root")}));
}

TEST(Validation, ACycleOutOfReachIsBothACycleAndUnreachable) {
    EXPECT_EQ(issues_of(workflow("root", {delay("root"), sequence("b", {"a"}), sequence("a", {"b"})})),
              (Issues{issue("cycle_detected", "b", "step `b` creates a cycle through `a`"),
                      issue("unreachable_step", "a", "step `a` is not reachable from the root"),
                      issue("unreachable_step", "b", "step `b` is not reachable from the root")}));
}

TEST(Validation, ACycleWithinReach) {
    EXPECT_EQ(issues_of(workflow(
                  "root", {sequence("root", {"a"}), sequence("a", {"b"}), condition("b", "a", "c"), delay("c")})),
              (Issues{issue("cycle_detected", "b", "step `b` creates a cycle through `a`"),
                      issue("multiple_parents", "a", "step `a` is referenced by 2 parents")}));
}

TEST(Validation, ChainsOfSixteenLevelsPassAndEachDeeperStepIsReported) {
    EXPECT_TRUE(validate_workflow(chain(16), {}));
    EXPECT_EQ(issues_of(chain(17)),
              (Issues{issue("depth_limit_exceeded", "s17", "workflow depth exceeds maximum 16")}));
    EXPECT_EQ(issues_of(chain(18)),
              (Issues{issue("depth_limit_exceeded", "s17", "workflow depth exceeds maximum 16"),
                      issue("depth_limit_exceeded", "s18", "workflow depth exceeds maximum 16")}));
}

TEST(Validation, AStepIsJudgedAtTheLowestLevelItIsReachedAt) {
    // s17 hangs at level 17 of the chain and at level 2 under the root's condition.
    Workflow checked = chain(17);
    checked.steps[0] = WorkflowStep{"root", WorkflowStep::Sequence{{"s2", "direct"}}, {}};
    checked.steps.push_back(condition("direct", "s17", std::nullopt));
    const Issues issues = issues_of(checked);
    EXPECT_EQ(issues, (Issues{issue("multiple_parents", "s17", "step `s17` is referenced by 2 parents")}));
}

TEST(Validation, TooManyStepsStillGetEveryCheck) {
    std::vector<std::string> children;
    std::vector<WorkflowStep> steps;
    for (int i = 0; i < 256; ++i) {
        const std::string id = "d" + std::to_string(i);
        children.push_back(id);
        steps.push_back(delay(id, i % 100 == 0 ? 0 : 10));
    }
    steps.insert(steps.begin(), parallel("root", children));
    ASSERT_EQ(steps.size(), 257u);
    EXPECT_EQ(issues_of(workflow("root", steps)),
              (Issues{issue("delay_out_of_bounds", "d0", delay_text), issue("delay_out_of_bounds", "d100", delay_text),
                      issue("delay_out_of_bounds", "d200", delay_text),
                      issue("step_limit_exceeded", std::nullopt, "workflow contains 257 steps; maximum is 256")}));
    steps.pop_back();
    children.pop_back();
    steps.front() = parallel("root", children);
    EXPECT_EQ(issues_of(workflow("root", steps)).size(), 3u) << "256 steps are within the limit";
}

TEST(Validation, RepeatedIdsGiveOneIssueAndTheGraphSeesTheLast) {
    EXPECT_EQ(
        issues_of(workflow("root", {sequence("root", {"d"}), sequence("d", {"ghost"}), delay("d", 0), delay("d")})),
        (Issues{issue("delay_out_of_bounds", "d", delay_text),
                issue("duplicate_step_id", "d", "step id `d` appears more than once")}));
}

TEST(Validation, TheReportIsSortedAndTheSameForEveryOrderOfTheSteps) {
    std::vector<WorkflowStep> steps = {sequence("root", {"b", "ghost"}), delay("b", 0), sequence("a", {}),
                                       parallel("c", {"a", "root"}),     gate(""),      delay("z", 99'999)};
    steps[4].id = "g";
    const Workflow checked = workflow("root", steps);
    const Issues first = issues_of(checked);
    EXPECT_EQ(first, issues_of(checked)) << "two runs give the same list";
    EXPECT_TRUE(
        std::is_sorted(first.begin(), first.end(), [](const ValidationIssue& left, const ValidationIssue& right) {
            return std::tie(left.code, left.step_id, left.message) < std::tie(right.code, right.step_id, right.message);
        }));
    EXPECT_EQ(first, (Issues{issue("delay_out_of_bounds", "b", delay_text),
                             issue("delay_out_of_bounds", "z", delay_text), issue("empty_group", "a", empty_group_text),
                             issue("invalid_approval_prompt", "g",
                                   "approval_prompt must be non-empty, contain no NUL byte, and fit within 4096 bytes"),
                             issue("missing_child_step", "root", "step references missing child `ghost`"),
                             issue("root_has_parent", "root", "root step must not be referenced by another step"),
                             issue("unreachable_step", "a", "step `a` is not reachable from the root"),
                             issue("unreachable_step", "c", "step `c` is not reachable from the root"),
                             issue("unreachable_step", "g", "step `g` is not reachable from the root"),
                             issue("unreachable_step", "z", "step `z` is not reachable from the root")}));
    std::mt19937 shuffle_order(30);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(steps.begin(), steps.end(), shuffle_order);
        EXPECT_EQ(issues_of(workflow("root", steps)), first);
    }
}

TEST(Validation, AChainOfAHundredThousandStepsIsCheckedWithoutExhaustingTheStack) {
    const Workflow checked = chain(100'000);
    const Issues issues = issues_of(checked);
    // Every step below level 16 is too deep, and there are too many steps.
    ASSERT_EQ(issues.size(), 100'000u - 16u + 1u);
    EXPECT_EQ(issues.front(), issue("depth_limit_exceeded", "s100", "workflow depth exceeds maximum 16"));
    EXPECT_EQ(issues.back(),
              issue("step_limit_exceeded", std::nullopt, "workflow contains 100000 steps; maximum is 256"));
}

}  // namespace
}  // namespace wrenfold::workflow
