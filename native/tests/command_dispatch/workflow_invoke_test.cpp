// The two workflow commands as the page gets them, through the command runner: one runner process
// in a scratch home answers every call of the table, and each answer is compared byte for byte.

#include "common/child_process.h"
#include "support/runner_environment.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace wrenfold {
namespace {

using nlohmann::json;

// A bare member without outer braces, to be pasted into a step of an expected answer. The
// migration writes this policy out on each step, while the workflows sent for validation below
// leave it out and are still accepted.
constexpr std::string_view default_policy =
    R"("policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"})";

// Pastes both arguments in as they stand: `steps` must already be a JSON array, and `root` must
// need no escaping. With the default root, one of the steps has to have the id `root`, or the
// answer gains issues the case did not mean to test.
std::string workflow_text(std::string_view steps, std::string_view root = "root") {
    return R"({"schema_version":1,"id":"w","name":"W","root_step_id":")" + std::string(root) + R"(","steps":)" +
           std::string(steps) + "}";
}

struct InvokeCase {
    const char* name;
    const char* command;
    // The arguments object, as the page sends it.
    std::string arguments;
    // The runner's line for the answer: {"ok":true,"value":…} or {"ok":false,"error":…}.
    std::string answer;
};

// The value is JSON text and goes in unquoted: `ok("[]")` gives {"ok":true,"value":[]}.
std::string ok(std::string_view value) { return R"({"ok":true,"value":)" + std::string(value) + "}"; }
// Takes plain text, unlike `ok`, and lets the JSON library quote and escape it, so a message
// holding "w" appears in the line as \"w\".
std::string refused(std::string_view text) { return R"({"ok":false,"error":)" + json(text).dump() + "}"; }

// Built once, on the first call, and then shared. The requests and the comparison both walk this
// same vector, so the answer at index i belongs to the row at index i; the order of the rows is
// otherwise free.
const std::vector<InvokeCase>& cases() {
    static const std::vector<InvokeCase> rows = {
        {"ValidWorkflow", "workflow_validate",
         R"({"workflow":)" +
             workflow_text(
                 R"([{"type":"sequence","id":"root","children":["a"]},{"type":"delay","id":"a","milliseconds":5}])") +
             "}",
         ok("[]")},
        {"ValidWorkflowInTheArrayForm", "workflow_validate",
         R"({"workflow":[1,"w","W","root",[["parallel","root",["a"]],["action","a",[1,"https://example.com"]]]]})",
         ok("[]")},
        {"InvalidWorkflowGivesTheSortedIssues", "workflow_validate",
         R"({"workflow":)" +
             workflow_text(
                 R"([{"type":"sequence","id":"root","children":["a","ghost"]},{"type":"delay","id":"a","milliseconds":0},)"
                 R"({"type":"action","id":"x","action":{"kind":"open_url","url":"file:///etc"}}])") +
             "}",
         ok(R"([{"code":"delay_out_of_bounds","step_id":"a","message":"delay must be between 1 and 60000 milliseconds"},)"
            R"({"code":"missing_child_step","step_id":"root","message":"step references missing child `ghost`"},)"
            R"({"code":"unreachable_step","step_id":"x","message":"step `x` is not reachable from the root"},)"
            R"({"code":"unsafe_url_scheme","step_id":"x","message":"URL actions require a valid https/http host or non-empty mailto/tel target"}])")},
        {"EmptyWorkflow", "workflow_validate",
         R"({"workflow":{"schema_version":2,"id":"","name":"W","root_step_id":"","steps":[]}})",
         ok(R"([{"code":"empty_graph","step_id":null,"message":"workflow must contain at least one step"},)"
            R"({"code":"invalid_workflow_id","step_id":null,"message":"workflow_id must use 1..=4096 ASCII letters, numbers, '-' or '_'"},)"
            R"({"code":"unsupported_schema_version","step_id":null,"message":"workflow schema version 2 is unsupported; expected 1"}])")},
        {"WorkflowAsString", "workflow_validate", R"({"workflow":"w"})",
         refused("invalid args `workflow` for command `workflow_validate`: invalid type: string \"w\", expected struct "
                 "Workflow")},
        {"WorkflowMissing", "workflow_validate", R"({"definition":{}})",
         refused("invalid args `workflow` for command `workflow_validate`: command workflow_validate missing required "
                 "key workflow")},
        {"WorkflowWithoutSteps", "workflow_validate",
         R"({"workflow":{"schema_version":1,"id":"w","name":"W","root_step_id":"r"}})",
         refused("invalid args `workflow` for command `workflow_validate`: missing field `steps`")},
        {"WorkflowWithAnUnknownStepType", "workflow_validate",
         R"({"workflow":)" + workflow_text(R"([{"type":"wait","id":"root"}])") + "}",
         refused("invalid args `workflow` for command `workflow_validate`: unknown variant `wait`, expected one of "
                 "`action`, `sequence`, `parallel`, `delay`, `condition`, `approval_gate`")},
        {"WorkflowNestedTooDeep", "workflow_validate",
         R"({"workflow":)" +
             workflow_text(
                 R"([{"type":"action","id":"root","action":{"kind":"provider","provider":"p","operation":"o","input":)" +
                 std::string(200, '[') + std::string(200, ']') + "}}]") +
             "}",
         refused("invalid args `workflow` for command `workflow_validate`: recursion limit exceeded")},
        {"Migration", "workflow_migrate_legacy",
         R"({"legacy":{"name":"Start Day!","actions":[{"type":"launchApp","value":"/Applications/Mail.app"},)"
         R"({"type":"customCommand","name":"Web","actions":[{"type":"openURL","value":"https://example.com"}]}]}})",
         ok(R"({"schema_version":1,"id":"legacy-start-day","name":"Start Day!","root_step_id":"legacy-root","steps":[)"
            R"({"type":"action","id":"legacy-step-1","action":{"kind":"launch_app","path":"/Applications/Mail.app"},)" +
            std::string(default_policy) +
            R"(},{"type":"action","id":"legacy-step-2-1","action":{"kind":"open_url","url":"https://example.com"},)" +
            std::string(default_policy) +
            R"(},{"type":"parallel","id":"legacy-step-2","children":["legacy-step-2-1"],)" +
            std::string(default_policy) +
            R"(},{"type":"parallel","id":"legacy-root","children":["legacy-step-1","legacy-step-2"],)" +
            std::string(default_policy) + "}]}")},
        {"MigrationOfABlankName", "workflow_migrate_legacy",
         R"({"legacy":{"name":"  ","actions":[{"type":"launchApp","value":"/a"}]}})",
         refused("legacy custom command name must not be empty")},
        {"MigrationWithoutActions", "workflow_migrate_legacy", R"({"legacy":["Nothing here",[]]})",
         refused("legacy custom command `Nothing here` has no actions")},
        {"MigrationOverTheStepLimit", "workflow_migrate_legacy",
         [] {
             std::string actions;
             // Writes 256 flat actions in the array form, with a comma before each but the first.
             // In the Migration case each action becomes a step and a root is added on top, so
             // this list would make 257 steps. Nothing is nested, so it is the number of steps and
             // not the depth that brings the refusal.
             for (int i = 0; i < 256; ++i) actions += std::string(i ? "," : "") + R"(["openPath","/tmp"])";
             return R"({"legacy":{"name":"Many","actions":[)" + actions + "]}}";
         }(),
         refused("legacy custom command exceeds the migration depth or step limit")},
        {"MigrationToAnInvalidWorkflow", "workflow_migrate_legacy",
         R"({"legacy":{"name":"Web","actions":[{"type":"openURL","value":"example.com"}]}})",
         refused("legacy custom command produced an invalid workflow")},
        {"MigrationOfAnUnknownAction", "workflow_migrate_legacy",
         R"({"legacy":{"name":"Web","actions":[{"type":"runScript","value":"x"}]}})",
         refused(
             "invalid args `legacy` for command `workflow_migrate_legacy`: unknown variant `runScript`, expected one "
             "of `launchApp`, `openURL`, `openPath`, `customCommand`")},
        {"MigrationOfAList", "workflow_migrate_legacy", R"({"legacy":[]})",
         refused("invalid args `legacy` for command `workflow_migrate_legacy`: invalid length 0, expected struct "
                 "LegacyCustomCommand with 2 elements")},
    };
    return rows;
}

// Every call of the table in one runner process, answered line by line in order.
std::vector<std::string> runner_answers(const tests::TempDir& home) {
    std::string lines;
    for (const auto& row : cases()) {
        // Parsing and dumping again puts each request on a single line, however the row was
        // written, which matters because a line break ends a request. A row whose arguments are
        // not valid JSON throws here, before the runner starts, so malformed JSON cannot be tested
        // through this table.
        lines += json{{"cmd", row.command}, {"args", json::parse(row.arguments)}}.dump() + "\n";
    }
    const auto requests = home.path() / "requests.jsonl";
    tests::write_file(requests, lines);

    common::ChildCommand command("/bin/sh", tests::runner_environment(home.path()));
    command.add_argument("-c");
    // The shell is there for the redirection. After `-c` and the script, the next argument becomes
    // `$0` and the one after it `$1`, so both paths arrive as quoted parameters and a space in
    // them does no harm. `exec` puts the runner in the shell's place, so the exit code checked
    // below is the runner's own.
    command.add_argument(R"(exec "$0" --lines < "$1")");
    command.add_argument(WRENFOLD_INVOKE);
    command.add_argument(requests.string());
    // The 60 seconds and the 16 MiB are for the whole table together, not for one call.
    auto run = common::run_captured(command, std::chrono::seconds(60), 16 * 1024 * 1024);
    if (!run || run->exit.exit_code != 0) {
        // A non-fatal failure, as the fatal macros cannot be used in a function that returns a
        // value. The empty result then stops the caller at its size check.
        ADD_FAILURE() << "the runner failed: " << (run ? run->output : "it did not start");
        return {};
    }
    std::vector<std::string> answers;
    std::istringstream output(run->output);
    // The line break at the end of the output adds no empty answer, but any other line the runner
    // printed would count as one.
    for (std::string line; std::getline(output, line);) answers.push_back(line);
    return answers;
}

TEST(WorkflowCommands, AnswerEachCallExactly) {
    const tests::TempDir home;
    const auto answers = runner_answers(home);
    // Checked before the loop, so that a missing or extra line shows up as a wrong count and not
    // as a row of mismatched answers, and so that no index runs past the table.
    ASSERT_EQ(answers.size(), cases().size()) << "one answer a call";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(cases()[i].name);
        // Compares text, not parsed JSON: the order of the keys, the spacing and the order of the
        // issues all have to match.
        EXPECT_EQ(answers[i], cases()[i].answer);
    }
}

}  // namespace
}  // namespace wrenfold
