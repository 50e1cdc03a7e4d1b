// The workflow commands that keep state, through the command runner's `--lines` conversation in a
// scratch home: saved workflows and their file, runs that go on between lines, approvals,
// cancellation, resumption, runs of an earlier process, a start stopped by its registry, and every
// refusal's text.

#include "common/child_process.h"
#include "support/eventually.h"
#include "support/invoke_lines.h"
#include "support/runner_environment.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace wrenfold {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// An `ordered_json` object keeps its keys in the order they were written and compares them in that
// order too. Expected values throughout these tests therefore have to list their members as the
// runner does, or equal contents still count as different.
ordered_json ok(ordered_json value) { return {{"ok", true}, {"value", std::move(value)}}; }
ordered_json refused(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

// Spelled out in full, with the null timeout, because the answer to a list and the saved file are
// compared with the very workflow that was sent.
const ordered_json default_policy = ordered_json::parse(
    R"({"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"})");

// Works on its own copy of the step and adds the policy as the last key, which is where the
// comparisons expect it.
ordered_json with_policy(ordered_json step) {
    step["policy"] = default_policy;
    return step;
}

// A gate and then a short delay: the run waits for its answer, then completes.
ordered_json gated() {
    return {{"schema_version", 1},
            {"id", "gated"},
            {"name", "Gated"},
            {"root_step_id", "s"},
            {"steps",
             {with_policy({{"type", "sequence"}, {"id", "s"}, {"children", {"g", "d"}}}),
              with_policy({{"type", "approval_gate"}, {"id", "g"}, {"prompt", "Ship it?"}}),
              with_policy({{"type", "delay"}, {"id", "d"}, {"milliseconds", 1}})}}};
}

// Nested groups that retry a provider action, which fails without a session: far more events
// than a run file holds.
ordered_json oversized() {
    // Five attempts on each of five levels multiply: if every retry of a group runs its child
    // afresh, the leaf is tried 5 x 5 x 5 x 5 x 5 = 3125 times. The backoff of 0 keeps that quick.
    // The policy also leaves out `timeout_ms`, which saving accepts.
    const ordered_json retried = {{"retry", {{"max_attempts", 5}, {"backoff_ms", 0}}}, {"on_error", "stop"}};
    ordered_json steps = ordered_json::array();
    // Chains the groups: `l1` holds `l2`, and so on down to `l4`, which holds `leaf`. The root of
    // the workflow is `l1`, so the ids here and in the return below must agree.
    for (int level = 1; level <= 4; ++level) {
        steps.push_back({{"type", "sequence"},
                         {"id", "l" + std::to_string(level)},
                         {"children", {level == 4 ? std::string("leaf") : "l" + std::to_string(level + 1)}},
                         {"policy", retried}});
    }
    steps.push_back({{"type", "action"},
                     {"id", "leaf"},
                     {"action", {{"kind", "provider"}, {"provider", "codex"}, {"operation", "start_turn"}}},
                     {"policy", retried}});
    return {{"schema_version", 1}, {"id", "big"}, {"name", "Big"}, {"root_step_id", "l1"}, {"steps", steps}};
}

class WorkflowRuns : public ::testing::Test {
protected:
    // Where the runner keeps its workflow files below the scratch home. The tests read them
    // directly, so this path has to follow the application's own.
    fs::path engine_dir() const { return home.path() / ".config" / "com.wrenfold.desktop" / "workflow-engine"; }
    // Starts another process on the same home with every call, which lets a test close one runner
    // and see what the next finds on disk.
    std::unique_ptr<tests::InvokeLines> runner() const {
        return std::make_unique<tests::InvokeLines>(WRENFOLD_INVOKE, tests::runner_environment(home.path()));
    }
    // The record once `done` holds for it.
    static ordered_json await(tests::InvokeLines& lines, const std::string& run_id,
                              const std::function<bool(const ordered_json&)>& done) {
        ordered_json record;
        EXPECT_TRUE(tests::eventually([&] {
            const auto answer = lines.call("workflow_status", {{"runId", run_id}});
            record = answer.value("value", ordered_json());
            // The order matters: a refusal leaves `record` null, and `done` would then look for a
            // phase in something that is no object.
            return answer["ok"] == true && done(record);
        })) << record.dump();
        return record;
    }
    // True for every phase in which a run has ended, however it ended, so callers check afterwards
    // which one it was. The record must have a phase.
    static bool final_phase(const ordered_json& record) {
        const std::string phase = record["phase"];
        return phase == "completed" || phase == "completed_with_errors" || phase == "failed" || phase == "cancelled";
    }

    // A fresh home for each test. It outlives the runners, which are locals of the test bodies.
    tests::TempDir home;
};

TEST_F(WorkflowRuns, SavingListingAndDeletingWithTheirRefusals) {
    auto lines = runner();
    EXPECT_EQ(lines->call("workflow_list", ordered_json::object()), ok(ordered_json::array()));
    // Listing an empty store answers with an empty array and does not create the file; the first
    // save does.
    EXPECT_FALSE(fs::exists(engine_dir() / "workflows.json"));
    EXPECT_EQ(lines->call("workflow_save", {{"workflow", gated()}}), ok(nullptr));
    EXPECT_EQ(lines->call("workflow_list", ordered_json::object()), ok(ordered_json::array({gated()})));
    // The file is compared as parsed JSON, so its spacing and line breaks are free, but the order
    // of its keys is not.
    EXPECT_EQ(ordered_json::parse(tests::read_file(engine_dir() / "workflows.json")),
              (ordered_json{{"schema_version", 1}, {"workflows", {gated()}}}));

    ordered_json invalid = gated();
    // A root that names no step: the workflow still has the right form, so it gets past the
    // reading of the arguments and is refused by validation.
    invalid["root_step_id"] = "ghost";
    // Each entry is a command with its arguments, then the exact answer. All run in one process
    // with `gated` saved, and none may change what is stored, as the checks after the loop rely on
    // it. Thirty-two letters have the length of a real run id, so such a call gets as far as the
    // lookup and finds no run, while `../workflows` is refused as a path. The last entry names a
    // missing run as well, but its ill-typed variable is reported first: arguments are read before
    // any run is looked up.
    const std::pair<std::pair<const char*, ordered_json>, ordered_json> cases[] = {
        {{"workflow_save", {{"workflow", invalid}}}, refused("workflow validation failed")},
        {{"workflow_save", ordered_json::object()},
         refused("invalid args `workflow` for command `workflow_save`: command workflow_save missing required key "
                 "workflow")},
        {{"workflow_delete", {{"workflowId", "nope"}}}, refused("workflow `nope` does not exist")},
        {{"workflow_delete", {{"workflowId", 7}}},
         refused("invalid args `workflowId` for command `workflow_delete`: invalid type: integer `7`, expected a "
                 "string")},
        {{"workflow_start", {{"request", {{"workflowId", "gated"}, {"extra", 1}}}}},
         refused("invalid args `request` for command `workflow_start`: unknown field `extra`, expected one of "
                 "`workflowId`, `variables`, `checkpoint`")},
        {{"workflow_start", {{"request", {{"variables", ordered_json::object()}}}}},
         refused("invalid args `request` for command `workflow_start`: missing field `workflowId`")},
        {{"workflow_start", {{"request", {{"workflowId", "gated"}, {"variables", {{"mode", 1}}}}}}},
         refused("invalid args `request` for command `workflow_start`: invalid type: integer `1`, expected a string")},
        {{"workflow_start", {{"request", {{"workflowId", "nope"}}}}}, refused("workflow `nope` does not exist")},
        {{"workflow_start",
          {{"request",
            {{"workflowId", "gated"},
             {"checkpoint", {{"schema_version", 1}, {"workflow_id", "other"}, {"workflow_schema_version", 1}}}}}}},
         refused("workflow run cannot be resumed from its current state")},
        {{"workflow_respond_approval",
          {{"request", {{"runId", "r"}, {"approvalId", "a"}, {"approved", true}, {"x", 0}}}}},
         refused("invalid args `request` for command `workflow_respond_approval`: unknown field `x`, expected one of "
                 "`runId`, `approvalId`, `approved`")},
        {{"workflow_respond_approval", {{"request", {{"runId", std::string(32, 'a')}, {"approvalId", "a"}}}}},
         refused("invalid args `request` for command `workflow_respond_approval`: missing field `approved`")},
        {{"workflow_status", {{"runId", "../workflows"}}}, refused("workflow storage path is unsafe")},
        {{"workflow_status", {{"runId", std::string(32, 'a')}}},
         refused("workflow run `" + std::string(32, 'a') + "` does not exist")},
        {{"workflow_cancel", {{"runId", std::string(32, 'a')}}},
         refused("workflow run `" + std::string(32, 'a') + "` does not exist")},
        {{"workflow_resume", {{"previousRunId", std::string(32, 'a')}, {"variables", nullptr}}},
         refused("workflow run `" + std::string(32, 'a') + "` does not exist")},
        {{"workflow_resume", {{"previousRunId", std::string(32, 'a')}, {"variables", {{"a", false}}}}},
         refused("invalid args `variables` for command `workflow_resume`: invalid type: boolean `false`, expected a "
                 "string")},
    };
    for (const auto& [call, answer] : cases) {
        SCOPED_TRACE(call.first + std::string(" ") + call.second.dump());
        EXPECT_EQ(lines->call(call.first, call.second), answer);
    }
    // No refused start left a run behind.
    EXPECT_TRUE(fs::is_empty(engine_dir() / "runs"));

    // Succeeds only if `gated` came through all the refused calls, among them the save of an
    // invalid workflow with the same id.
    EXPECT_EQ(lines->call("workflow_delete", {{"workflowId", "gated"}}), ok(nullptr));
    EXPECT_EQ(lines->call("workflow_list", ordered_json::object()), ok(ordered_json::array()));
}

TEST_F(WorkflowRuns, ARunGoesOnBetweenLinesAndIsAnsweredCancelledAndResumed) {
    auto lines = runner();
    ASSERT_EQ(lines->call("workflow_save", {{"workflow", gated()}}), ok(nullptr));
    // The start answers with the record as it was queued and does not wait for the run, so
    // everything later has to be learnt by asking for the status.
    const auto started = lines->call("workflow_start",
                                     {{"request", {{"workflowId", "gated"}, {"variables", {{"a", "b"}}}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const ordered_json record = started["value"];
    EXPECT_EQ(record["phase"], "queued");
    const std::string run_id = record["runId"];
    EXPECT_EQ(run_id.size(), 32U);
    // The checkpoint names its workflow and that workflow's schema version from the beginning,
    // with no step completed or failed yet. The refused start in the test above gave a checkpoint
    // with another workflow's id.
    EXPECT_EQ(record["checkpoint"], (ordered_json{{"schema_version", 1},
                                                  {"workflow_id", "gated"},
                                                  {"workflow_schema_version", 1},
                                                  {"completed_step_ids", ordered_json::array()},
                                                  {"failed_steps", ordered_json::object()}}));
    // The gate is the first child of the sequence, so the run stops here until it is answered, and
    // the calls below cannot race with its end.
    const auto waiting = await(*lines, run_id, [](const auto& r) { return r["phase"] == "waiting_approval"; });
    // The approval has an id of its own beside the id of the gate, and it is this one that an
    // answer must carry.
    const std::string approval_id = waiting["pendingApproval"]["approvalId"];
    EXPECT_EQ(waiting["pendingApproval"]["gateId"], "g");
    EXPECT_EQ(waiting["pendingApproval"]["prompt"], "Ship it?");

    const auto respond = [&](const std::string& run, const std::string& approval) {
        return lines->call("workflow_respond_approval",
                           {{"request", {{"runId", run}, {"approvalId", approval}, {"approved", true}}}});
    };
    const ordered_json mismatch = refused("approval does not match the pending run request or was already consumed");
    // A wrong id is refused without using up the request, since the right one is accepted straight
    // after. The same id a second time gets the same refusal, whether or not the run has finished
    // by then.
    EXPECT_EQ(respond(run_id, "nope"), mismatch);
    EXPECT_EQ(respond(run_id, approval_id), ok(nullptr));
    EXPECT_EQ(respond(run_id, approval_id), mismatch);
    const auto done = await(*lines, run_id, final_phase);
    EXPECT_EQ(done["phase"], "completed");
    EXPECT_EQ(done["report"]["outcome"], (ordered_json{{"status", "completed"}}));
    // Cancelling a finished run is answered as a success and changes nothing: the file and the
    // later process are still compared with `done` below. Resuming it is refused, as it completed.
    EXPECT_EQ(lines->call("workflow_cancel", {{"runId", run_id}}), ok(nullptr));
    EXPECT_EQ(lines->call("workflow_resume", {{"previousRunId", run_id}}),
              refused("workflow run cannot be resumed from its current state"));

    // A second run is cancelled while its gate waits, then resumed from where it stopped.
    const auto second = lines->call("workflow_start", {{"request", {{"workflowId", "gated"}}}});
    const std::string second_id = second["value"]["runId"];
    (void)await(*lines, second_id, [](const auto& r) { return r["phase"] == "waiting_approval"; });
    // A run that is still waiting cannot be resumed either; it has to be cancelled first.
    EXPECT_EQ(lines->call("workflow_resume", {{"previousRunId", second_id}}),
              refused("workflow run cannot be resumed from its current state"));
    EXPECT_EQ(lines->call("workflow_cancel", {{"runId", second_id}}), ok(nullptr));
    // The cancel is answered with null and not with the new record, so the final phase is awaited
    // like any other.
    const auto cancelled = await(*lines, second_id, final_phase);
    EXPECT_EQ(cancelled["phase"], "cancelled");
    EXPECT_EQ(cancelled["pendingApproval"], nullptr);
    // The outcome names the step at which the run stopped, here the gate that was waiting.
    EXPECT_EQ(cancelled["report"]["outcome"], (ordered_json{{"status", "cancelled"}, {"step_id", "g"}}));
    const auto resumed = lines->call("workflow_resume", {{"previousRunId", second_id}, {"variables", {{"x", "y"}}}});
    ASSERT_EQ(resumed["ok"], true) << resumed.dump();
    EXPECT_EQ(resumed["value"]["phase"], "queued");
    // The resumed run starts from the checkpoint the cancelled one left behind, while the
    // variables are given anew with the call.
    EXPECT_EQ(resumed["value"]["checkpoint"], cancelled["checkpoint"]);

    // Each run's file holds its record as the page gets it.
    EXPECT_TRUE(tests::eventually(
        [&] { return ordered_json::parse(tests::read_file(engine_dir() / "runs" / (run_id + ".json"))) == done; }));
    lines->close();

    // A new process reads earlier runs from their files but reaches none of them.
    auto later = runner();
    // Status falls back on the file of a run this process never started, and gives the same
    // record. Cancelling needs a run that this process holds, so the run whose file is still there
    // is answered as one that does not exist.
    EXPECT_EQ(later->call("workflow_status", {{"runId", run_id}}), ok(done));
    EXPECT_EQ(later->call("workflow_cancel", {{"runId", second_id}}),
              refused("workflow run `" + second_id + "` does not exist"));
}

TEST_F(WorkflowRuns, AFinishedRunTooLargeForItsFileIsStoredFinalAndResumes) {
    auto lines = runner();
    ASSERT_EQ(lines->call("workflow_save", {{"workflow", oversized()}}), ok(nullptr));
    const auto started = lines->call("workflow_start", {{"request", {{"workflowId", "big"}}}});
    const std::string run_id = started["value"]["runId"];
    // While the process lives, the status gives the full record with its report; only the stored
    // copy below is cut down.
    const auto done = await(*lines, run_id, final_phase);
    EXPECT_EQ(done["phase"], "failed");
    EXPECT_TRUE(done["report"].is_object());
    lines->close();

    // The stored record keeps the phase and the finishing time but gives up the report and has an
    // error in its place. Without a final phase in the file, a later process would take the run
    // for unfinished.
    const auto stored = ordered_json::parse(tests::read_file(engine_dir() / "runs" / (run_id + ".json")));
    EXPECT_EQ(stored["phase"], "failed");
    EXPECT_EQ(stored["finishedAtMs"], done["finishedAtMs"]);
    EXPECT_EQ(stored["report"], nullptr);
    EXPECT_EQ(stored["error"], "workflow limit reached");

    auto later = runner();
    // The cut-down record is enough to resume from, in a process that never saw the full one.
    const auto resumed = later->call("workflow_resume", {{"previousRunId", run_id}});
    ASSERT_EQ(resumed["ok"], true) << resumed.dump();
    EXPECT_EQ(resumed["value"]["phase"], "queued");
}

TEST_F(WorkflowRuns, ActionsReachTheOpenerTheLauncherAndTheControlCentre) {
    const fs::path entry = home.path() / "Notes.desktop";
    tests::write_file(entry, "[Desktop Entry]\nType=Application\nName=Notes\nExec=true\n");
    // The space in the folder's name is there to show how a path is escaped when it is opened.
    fs::create_directories(home.path() / "Projects" / "My Work");
    common::Environment environment = tests::runner_environment(home.path());
    // These two variables name the files in which the test later finds the opened addresses and
    // the launched entries, one to a line.
    environment["WRENFOLD_INVOKE_OPENED_URLS"] = (home.path() / "opened").string();
    environment["WRENFOLD_INVOKE_LAUNCHED_ENTRIES"] = (home.path() / "launched").string();
    tests::InvokeLines lines(WRENFOLD_INVOKE, environment);
    const auto act = [](std::string id, ordered_json action) {
        return with_policy({{"type", "action"}, {"id", std::move(id)}, {"action", std::move(action)}});
    };
    const ordered_json workflow = {
        {"schema_version", 1},
        {"id", "desk"},
        {"name", "Desk"},
        {"root_step_id", "p"},
        {"steps",
         {with_policy({{"type", "parallel"}, {"id", "p"}, {"children", {"url", "folder", "app", "centre"}}}),
          act("url", {{"kind", "open_url"}, {"url", "https://example.com/"}}),
          act("folder", {{"kind", "open_path"}, {"path", (home.path() / "Projects" / "My Work").string()}}),
          act("app", {{"kind", "launch_app"}, {"path", entry.string()}}),
          act("centre", {{"kind", "provider"}, {"provider", "vellumgate"}, {"operation", "open_control_center"}})}}};
    ASSERT_EQ(lines.call("workflow_save", {{"workflow", workflow}}), ok(nullptr));
    const auto started = lines.call("workflow_start", {{"request", {{"workflowId", "desk"}}}});
    const std::string run_id = started["value"]["runId"];
    const auto done = await(lines, run_id, final_phase);
    // Plain `completed` means that all four branches succeeded, as `completed_with_errors` is a
    // phase of its own. For the control centre this is the only check, since it leaves nothing in
    // either file.
    EXPECT_EQ(done["phase"], "completed") << done.dump();
    std::string opened = tests::read_file(home.path() / "opened");
    // The branches ran side by side, so the two lines may come in either order.
    const std::string url = "https://example.com/\n";
    const std::string folder = "file://" + (home.path() / "Projects").string() + "/My%20Work\n";
    EXPECT_TRUE(opened == url + folder || opened == folder + url) << opened;
    EXPECT_EQ(tests::read_file(home.path() / "launched"), entry.string() + "\n");

    // A program that is no desktop entry is never launched, and the step fails with the fixed text.
    const ordered_json program = {{"schema_version", 1},
                                  {"id", "program"},
                                  {"name", "Program"},
                                  {"root_step_id", "run"},
                                  {"steps", {act("run", {{"kind", "launch_app"}, {"path", "/bin/sh"}})}}};
    ASSERT_EQ(lines.call("workflow_save", {{"workflow", program}}), ok(nullptr));
    // The workflow is valid and the start is accepted. The refusal comes only when the step runs,
    // so it is found in the report and not in this answer.
    const auto refused_run = lines.call("workflow_start", {{"request", {{"workflowId", "program"}}}});
    const auto failed = await(lines, refused_run["value"]["runId"], final_phase);
    EXPECT_EQ(
        failed["report"]["outcome"],
        (ordered_json{{"status", "failed"},
                      {"step_id", "run"},
                      {"message", "step `run` failed after 1 attempt(s): the selected path could not be opened"}}));
    // Still the single line from the first workflow: nothing was added for the program.
    EXPECT_EQ(tests::read_file(home.path() / "launched"), entry.string() + "\n");
}

TEST_F(WorkflowRuns, AnUnsafeOrCorruptRegistryStopsTheStart) {
    const std::pair<const char*, std::string> cases[] = {
        {"corrupt", "workflow storage is corrupt or uses an unsupported schema"},
        {"link", "workflow storage path is unsafe"},
    };
    for (const auto& [kind, text] : cases) {
        SCOPED_TRACE(kind);
        // Each kind gets a home of its own, apart from the fixture's, so the registry of one
        // cannot affect the other.
        tests::TempDir scratch;
        const fs::path engine = scratch.path() / ".config" / "com.wrenfold.desktop" / "workflow-engine";
        if (std::string(kind) == "corrupt") {
            // Well-formed JSON with a schema version other than the 1 that a save writes, which is
            // enough to be reported as corrupt or unsupported.
            tests::write_file(engine / "workflows.json", R"({"schema_version": 2, "workflows": []})", 0600);
        } else {
            tests::write_file(scratch.path() / "elsewhere.json", "{}", 0600);
            fs::create_directories(engine);
            // The target exists, so the link does not dangle: a registry that is a link is refused
            // for being one, with the text about the path.
            fs::create_symlink(scratch.path() / "elsewhere.json", engine / "workflows.json");
        }
        // The runner says why on its standard error.
        common::ChildCommand command("/bin/sh", tests::runner_environment(scratch.path()));
        command.add_argument("-c");
        // Joins standard error to the captured output, and gives the command directly instead of
        // through `--lines`. Even a plain list gets no answer, because the runner stops while it
        // is setting up.
        command.add_argument(R"(exec "$0" workflow_list 2>&1)");
        command.add_argument(WRENFOLD_INVOKE);
        auto run = common::run_captured(command, std::chrono::seconds(30), 1024 * 1024);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exit.exit_code, 101);
        // Looks for the message anywhere in the output, so other lines may stand around it.
        EXPECT_NE(run->output.find("Failed to setup app: " + text), std::string::npos) << run->output;
    }
}

}  // namespace
}  // namespace wrenfold
