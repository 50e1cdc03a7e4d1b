// The follow-up commands as the page calls them, through the command runner: a separate process
// whose HOME holds the desktop app's state database and the fake Codex program. A request that
// cannot be read is refused with the shell's argument error before anything reaches Codex.

#include "common/child_process.h"
#include "fakes/fake_codex_scenario.h"
#include "support/codex_home.h"
#include "support/runner_environment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;
namespace fake = tests::fake_codex;

// Runs the follow-up commands in a child process and compares its whole output with exact text.
// SetUp fills the fixture's home with the fake program and one known thread. A test first writes
// the fake's scenario file, then invoke hands the scenario and log paths to the child through its
// environment and captures what it prints. refused and answered build the two kinds of expected
// failure, an argument error and a command's own text, so the expected value also tells how far a
// request got. The log is read after the runs, to see which methods reached the fake.
class FollowupInvokeTest : public testing::Test {
protected:
    void SetUp() override {
        fake::install(m_home.home());
        std::filesystem::create_directories(m_project);
        // canonical needs a path that exists, so the folder is created first. The thread is then
        // recorded with the resolved path, the same one the resume answer of the companion test
        // gives back.
        m_project = std::filesystem::canonical(m_project);
        tests::CodexThreadFixture thread = tests::numbered_thread(1);
        thread.cwd = m_project.string();
        m_home.add_thread(thread);
    }
    struct Run {
        // Empty when the runner could not be run; output then holds a fixed sentence, so a failed
        // comparison says what happened.
        std::optional<int> status;
        std::string output;
    };
    // One command, its arguments given as this very text.
    [[nodiscard]] Run invoke(const std::string& command, const std::string& arguments) const {
        common::Environment environment = tests::runner_environment(m_home.home());
        // Both variables are set on the child's own environment, so the test process keeps its
        // environment unchanged and each run gets its paths afresh.
        environment[fake::scenario_variable] = m_scenario.string();
        environment[fake::log_variable] = m_log.string();
        common::ChildCommand child(WRENFOLD_INVOKE, std::move(environment));
        child.add_argument(command);
        child.add_argument(arguments);
        auto run = common::run_captured(child, std::chrono::seconds(30), 1024 * 1024);
        if (!run) return Run{std::nullopt, "the runner did not run"};
        return Run{run->exit.exit_code, std::move(run->output)};
    }
    [[nodiscard]] std::string send(const std::string& request) const {
        // The request is pasted in as raw text and not built as a json value. A json object keeps
        // one of two equal keys and sorts them, which would destroy the cases with a repeated key
        // and with the tag written last.
        return invoke("send_codex_desktop_followup", R"({"request":)" + request + "}").output;
    }
    [[nodiscard]] static std::string refused(const std::string& message) {
        // dump adds the outer quotes and escapes inner ones, so "fast" in a message appears as
        // \"fast\" in the expected output. The line break is the one the runner prints after its
        // answer.
        return json("invalid args `request` for command `send_codex_desktop_followup`: " + message).dump() + "\n";
    }
    // The same form without the argument prefix: the request was read and the command itself
    // refused it.
    [[nodiscard]] static std::string answered(const std::string& text) { return json(text).dump() + "\n"; }

    // Declared first because members are initialised in order of declaration and the three paths
    // below are built from this home.
    tests::CodexHomeFixture m_home{tests::CodexStateSchema::Minimum};
    std::string m_thread = tests::codex_thread_id(1);
    std::filesystem::path m_project = m_home.home() / "project";
    std::filesystem::path m_scenario = m_home.home() / "scenario.json";
    std::filesystem::path m_log = m_home.home() / "fake.log";
};

// Each expected answer tells which stage refused the request. One made by refused means that
// reading stopped; empty_prompt and bad_inputs mean that the whole request was read and a later
// check of the command turned it down. Those two therefore serve as proof that a form is accepted
// by the reader.
TEST_F(FollowupInvokeTest, TheRequestIsReadStrictlyBeforeTheBodyRuns) {
    fake::write_scenario(m_scenario, json::object());
    // The id carries its own quotes, so it can be pasted into the request texts both as a member's
    // value and as an array element.
    const std::string id = '"' + m_thread + '"';
    const std::string empty_prompt = answered("the follow-up prompt is empty or too large");
    const std::string bad_inputs = answered("one or more Codex composer inputs are invalid or unavailable");
    const std::string tier = refused("serviceTier must be exactly \"fast\" or null");
    struct Case {
        const char* name;
        // The raw JSON text of the request, and below it the runner's complete output with its
        // line break.
        std::string request;
        std::string answer;
    };
    // Absent and null are different here: a missing text passes the reader but a null one does
    // not, while a null modelId passes and a missing one does not. Records may also come as arrays
    // in field order, so [id] fills just threadId, and five elements are one more than the four
    // fields. In ["text","hello",[[[1]]]] the innermost [1] is the byte range, which has one
    // element where start and end are needed. A range from 3 to 1 holds two valid offsets, so the
    // reader lets it through and the input check refuses it.
    const std::vector<Case> cases = {
        {"only the thread", "{\"threadId\":" + id + "}", empty_prompt},
        {"only the text", R"({"text":"Go on"})", refused("missing field `threadId`")},
        {"a null text", "{\"threadId\":" + id + ",\"text\":null}", refused("invalid type: null, expected a string")},
        {"null inputs", "{\"threadId\":" + id + ",\"inputs\":null}",
         refused("invalid type: null, expected a sequence")},
        {"a null run config", "{\"threadId\":" + id + ",\"runConfig\":null}", empty_prompt},
        {"a run config of nulls",
         "{\"threadId\":" + id +
             R"(,"runConfig":{"modelId":null,"reasoningEffort":null,"serviceTier":null,"accessMode":"inherit"}})",
         empty_prompt},
        {"a run config without its model",
         "{\"threadId\":" + id + R"(,"runConfig":{"reasoningEffort":null,"serviceTier":null,"accessMode":"inherit"}})",
         refused("missing field `modelId`")},
        {"a tier in other letters",
         "{\"threadId\":" + id +
             R"(,"runConfig":{"modelId":null,"reasoningEffort":null,"serviceTier":"Fast","accessMode":"ask"}})",
         tier},
        {"a tier that is a number",
         "{\"threadId\":" + id +
             R"(,"runConfig":{"modelId":null,"reasoningEffort":null,"serviceTier":1,"accessMode":"ask"}})",
         tier},
        {"an access mode in other letters",
         "{\"threadId\":" + id +
             R"(,"runConfig":{"modelId":null,"reasoningEffort":null,"serviceTier":"fast","accessMode":"Ask"}})",
         refused("unknown variant `Ask`, expected one of `inherit`, `ask`, `full-access`")},
        {"an access mode with an underscore",
         "{\"threadId\":" + id +
             R"(,"runConfig":{"modelId":null,"reasoningEffort":null,"serviceTier":null,"accessMode":"full_access"}})",
         refused("unknown variant `full_access`, expected one of `inherit`, `ask`, `full-access`")},
        {"an access mode as an object",
         "{\"threadId\":" + id +
             R"(,"runConfig":{"modelId":null,"reasoningEffort":null,"serviceTier":null,"accessMode":{"ask":null}}})",
         empty_prompt},
        {"a null access mode",
         "{\"threadId\":" + id +
             R"(,"runConfig":{"modelId":null,"reasoningEffort":null,"serviceTier":null,"accessMode":null}})",
         refused("invalid type: null, expected enum CodexDesktopAccessMode")},
        {"a mention", "{\"threadId\":" + id + R"(,"inputs":[{"type":"mention","name":"a","path":"missing.txt"}]})",
         bad_inputs},
        {"a file without its path", "{\"threadId\":" + id + R"(,"inputs":[{"type":"file","name":"a"}]})",
         refused("missing field `path`")},
        {"a skill with a path", "{\"threadId\":" + id + R"(,"inputs":[{"type":"skill","name":"a","path":"b"}]})",
         refused("unknown field `path`, expected `name`")},
        {"an unknown tag", "{\"threadId\":" + id + R"(,"inputs":[{"type":"audio"}]})",
         refused("unknown variant `audio`, expected one of `text`, `localImage`, `skill`, `file`, `mention`")},
        {"the tag last", "{\"threadId\":" + id + R"(,"inputs":[{"text":"","type":"text"}]})", empty_prompt},
        {"spans in reverse pass the reader",
         "{\"threadId\":" + id +
             R"(,"inputs":[{"type":"text","text":"hello","textElements":[{"byteRange":{"start":3,"end":1}}]}]})",
         bad_inputs},
        {"a negative offset",
         "{\"threadId\":" + id +
             R"(,"inputs":[{"type":"text","text":"hello","textElements":[{"byteRange":{"start":-1,"end":1}}]}]})",
         refused("invalid value: integer `-1`, expected u64")},
        {"a fractional offset",
         "{\"threadId\":" + id +
             R"(,"inputs":[{"type":"text","text":"hello","textElements":[{"byteRange":{"start":1.5,"end":2}}]}]})",
         refused("invalid type: floating point `1.5`, expected u64")},
        {"an array in place of the object", "[" + id + "]", empty_prompt},
        {"an array too long", "[" + id + R"(,"",[],null,1])",
         refused("invalid length 5, expected struct CodexDesktopFollowupRequest with 4 elements")},
        {"a byte range as an array too short", "{\"threadId\":" + id + R"(,"inputs":[["text","hello",[[[1]]]]]})",
         refused("invalid length 1, expected struct CodexDesktopByteRangeDto with 2 elements")},
        {"a key given twice", "{\"threadId\":" + id + ",\"threadId\":" + id + "}",
         refused("duplicate field `threadId`")},
        {"a text", R"("Go on")",
         refused("invalid type: string \"Go on\", expected struct CodexDesktopFollowupRequest")},
        {"an unknown key", "{\"threadId\":" + id + R"(,"model":"x"})",
         refused("unknown field `model`, expected one of `threadId`, `text`, `inputs`, `runConfig`")},
    };
    // Each case starts a runner of its own, so a refused request cannot influence the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.request), c.answer);
    }
    // Only the start-up probe of the system account reached Codex.
    for (const auto& line : fake::received_lines(m_log)) {
        // A message without a method reads as an empty string, which matches none of the names
        // below, so it fails the check too.
        const auto method = json::parse(line).value("method", "");
        EXPECT_TRUE(method == "initialize" || method == "initialized" || method.starts_with("account/")) << line;
    }
}

// The two scripted replies mark the route of the send: the thread is resumed, a turn is started on
// it, and the id of that turn, turn-7, comes back next to the thread's id.
TEST_F(FollowupInvokeTest, AFollowUpWithoutADesktopAppBecomesACompanionTurn) {
    // The resumed thread is idle, has no turns and sits in the folder recorded for it in SetUp, so
    // nothing in this answer speaks against starting a new turn.
    const json resumed = {
        {"thread", {{"id", m_thread}, {"status", {{"type", "idle"}}}, {"cwd", m_project}, {"turns", json::array()}}},
        {"cwd", m_project},
        {"initialTurnsPage", {{"data", json::array()}}},
        {"model", "gpt-x"},
        {"serviceTier", nullptr},
        {"approvalPolicy", "on-request"},
        {"approvalsReviewer", "user"},
        {"sandbox", {{"type", "dangerFullAccess"}}},
        {"reasoningEffort", nullptr}};
    // Replies are listed by method, and each list here holds a single reply.
    fake::write_scenario(m_scenario,
                         json{{"requests",
                               {{"thread/resume", json::array({fake::result(resumed)})},
                                {"turn/start", json::array({fake::result(json{{"turn", {{"id", "turn-7"}}}})})}}}});
    // Called through invoke and not send, because send drops the exit status that is checked next.
    const auto run = invoke("send_codex_desktop_followup",
                            "{\"request\":{\"threadId\":\"" + m_thread + "\",\"text\":\"Go on\"}}");
    EXPECT_EQ(run.status, 0);
    // The ordered type keeps the keys as written, so the order of the two fields in the output is
    // checked as well.
    EXPECT_EQ(run.output, ordered({{"threadId", m_thread}, {"turnId", "turn-7"}}).dump() + "\n");
    // A thread the state database does not know is refused before Codex is asked.
    EXPECT_EQ(send(R"({"threadId":"00000000-0000-4000-8000-00000000ffff","text":"Go on"})"),
              answered("the exact Codex task or active turn changed; reopen it and try again"));

    // This is a new process, so nothing the earlier send held in memory can appear; all three
    // lists are expected empty.
    const auto drained = invoke("drain_codex_desktop_followups", "{}");
    EXPECT_EQ(drained.status, 0);
    EXPECT_EQ(drained.output, R"({"pendingApprovals":[],"activeThreadIds":[],"unknownDeliveryThreadIds":[]})"
                              "\n");
}

}  // namespace
}  // namespace wrenfold
