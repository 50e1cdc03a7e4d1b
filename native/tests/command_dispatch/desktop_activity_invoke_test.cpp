// The desktop listings as the page gets them, through the command runner: a separate process
// whose HOME is a fixture home with the desktop app's state database and rollout files.

#include "common/child_process.h"
#include "support/codex_home.h"
#include "support/image_files.h"
#include "support/rollout_records.h"
#include "support/runner_environment.h"
#include "support/temp_dir.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold {
namespace {

using ordered = nlohmann::ordered_json;
using tests::codex_thread_id;
using tests::CodexHomeFixture;
using tests::CodexStateSchema;
using tests::CodexThreadFixture;
using tests::numbered_project_entry;
using tests::numbered_thread;
namespace rollout = tests::rollout;

// Starts the runner as a child process against a fixture home and compares its JSON with what is
// expected, mostly as exact text. One-shot runs go through invoke, which collects the exit status
// and the output. LinesRunner keeps one process alive over pipes, so what that process remembers
// carries over from one request to the next. Expected values are built as ordered JSON because key
// order counts once they are dumped. Two tests also compare the database file's bytes before and
// after, which requires the snapshot to be taken once the home is filled.
constexpr std::string_view started_at = rollout::default_timestamp;

// The runner, with its home at the fixture home.
[[nodiscard]] common::ChildCommand runner_command(const CodexHomeFixture& home) {
    return common::ChildCommand(WRENFOLD_INVOKE, tests::runner_environment(home.home()));
}

struct RunnerRun {
    // Empty when no run was captured. An empty optional equals neither 0 nor 1, so the status
    // checks fail and the output comparison shows the text set in its place.
    std::optional<int> status;
    std::string output;
};

[[nodiscard]] RunnerRun invoke(const CodexHomeFixture& home, const std::vector<std::string>& arguments) {
    common::ChildCommand command = runner_command(home);
    for (const auto& argument : arguments) command.add_argument(argument);
    // The run is bounded by 30 seconds and 16,777,216 bytes of output.
    auto run = common::run_captured(command, std::chrono::seconds(30), 16 * 1024 * 1024);
    if (!run) return RunnerRun{std::nullopt, "the runner did not run"};
    return RunnerRun{run->exit.exit_code, std::move(run->output)};
}

[[nodiscard]] std::string file_bytes(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// For the id "x" this gives {"rootThreadId":"x"}; dump also does the quoting, so a test may pass a
// malformed id unchanged.
[[nodiscard]] std::string root_argument(std::string_view id) { return ordered{{"rootThreadId", id}}.dump(); }

// These constants hold the part of an entry that depends on the task's state, with keys in output
// order. askPrompt is present even when null, while other fields are left out when they do not
// apply. Here liveOutput joins the two assistant messages of the open turn with a blank line.
const ordered running = {{"state", "running"},
                         {"askPrompt", nullptr},
                         {"latestUserRequest", "Fix the build"},
                         {"liveOutput", "Looking\n\nFound it"},
                         {"activeTurnId", "turn-1"},
                         {"activeTurnStartedAt", started_at}};
// The turn is over, so its id and start time are gone, and completionMessage stands where a
// running task has liveOutput: the earlier "Shipping" does not appear.
const ordered complete = {
    {"state", "complete"}, {"askPrompt", nullptr}, {"latestUserRequest", "Ship it"}, {"completionMessage", "Shipped."}};
// The approval event carries just a call id, so the prompt is a fixed sentence. The turn is still
// open and keeps its id.
const ordered approval = {{"state", "requires_input"},
                          {"askPrompt", "Approval required in Codex"},
                          {"latestUserRequest", "Run the tests"},
                          {"activeTurnId", "turn-3"},
                          {"activeTurnStartedAt", started_at}};
// Unlike an approval, a question supplies its own prompt, taken from the call's questions array.
const ordered asking = {{"state", "requires_input"},
                        {"askPrompt", "Which branch?"},
                        {"latestUserRequest", "Pick one"},
                        {"activeTurnId", "turn-4"},
                        {"activeTurnStartedAt", started_at}};
// An interrupted turn leaves neither an active turn nor a completion message, but the request
// stays.
const ordered idle = {{"state", "idle"}, {"askPrompt", nullptr}, {"latestUserRequest", "Stop soon"}};
// A root without a rollout file is still listed. With nothing to read there is no latest request
// either.
const ordered unreadable = {{"state", "error"}, {"askPrompt", nullptr}};

// Roots 1 to 6, one of each task state, newer as the number grows; root 1 has two subagents.
void add_one_root_of_each_state(CodexHomeFixture& home) {
    // Times are stored in seconds and listed in milliseconds: root 6 gets 1,700,000,006 and
    // appears as 1,700,000,006,000.
    for (std::uint64_t n = 1; n <= 6; ++n) home.add_thread(numbered_thread(n, 1'700'000'000 + std::int64_t(n)));
    home.append_rollout(
        codex_thread_id(1),
        rollout::rollout_text({rollout::user_message("Fix the build"), rollout::task_started("turn-1"),
                               rollout::assistant_message("Looking"), rollout::assistant_message("Found it")}));
    home.append_rollout(
        codex_thread_id(2),
        rollout::rollout_text({rollout::user_message("Ship it"), rollout::task_started("turn-2"),
                               rollout::assistant_message("Shipping"), rollout::task_complete("Shipped.")}));
    // No completion follows the approval event, so turn-3 stays open and the task waits for input.
    home.append_rollout(codex_thread_id(3),
                        rollout::rollout_text({rollout::user_message("Run the tests"), rollout::task_started("turn-3"),
                                               rollout::event("exec_approval_request", {{"call_id", "call-1"}})}));
    home.append_rollout(
        codex_thread_id(4),
        rollout::rollout_text({rollout::user_message("Pick one"), rollout::task_started("turn-4"),
                               rollout::request_user_input_call(R"({"questions":[{"question":"Which branch?"}]})")}));
    // The abort closes turn-5, which makes the task idle instead of running.
    home.append_rollout(codex_thread_id(5),
                        rollout::rollout_text({rollout::user_message("Stop soon"), rollout::task_started("turn-5"),
                                               rollout::turn_aborted("interrupted")}));
    // Root 6 has no rollout file.

    CodexThreadFixture sub = numbered_thread(7, 1'600'000'007);
    // This source keeps the thread out of the project list and makes it invalid as a root, which
    // the error test relies on.
    sub.thread_source = "subagent";
    sub.title = "Check the tests";
    sub.model = "gpt-5.2";
    home.add_thread(sub);
    // The grandchild gets no rollout, so its entry has state "error", and its label comes out as
    // "Task 8".
    CodexThreadFixture grandchild = numbered_thread(8, 1'600'000'008);
    grandchild.thread_source = "subagent";
    home.add_thread(grandchild);
    // The edges run from parent to child and form the chain 1, 7, 8. Root 1 counts both as its
    // subagents although it spawned just one directly.
    home.add_spawn_edge(codex_thread_id(1), sub.id);
    home.add_spawn_edge(sub.id, grandchild.id);
    home.append_rollout(sub.id, rollout::rollout_text({rollout::user_message("Check"), rollout::task_started("turn-7"),
                                                       rollout::task_complete("All green")}));
}

TEST(DesktopActivityThroughTheRunner, EachTaskStateAndATaskListAnswerExactly) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    add_one_root_of_each_state(home);
    // Taken after the home is complete and before the first run, so a later difference could come
    // from the runner alone.
    const std::string database = file_bytes(home.database_path());

    // Newest first, so root 6 leads. The trailing 2 on root 1 is its subagent count.
    const ordered projects = ordered::array({
        numbered_project_entry(6, 1'700'000'006'000, unreadable),
        numbered_project_entry(5, 1'700'000'005'000, idle),
        numbered_project_entry(4, 1'700'000'004'000, asking),
        numbered_project_entry(3, 1'700'000'003'000, approval),
        numbered_project_entry(2, 1'700'000'002'000, complete),
        numbered_project_entry(1, 1'700'000'001'000, running, 2),
    });
    for (const char* command : {"codex_desktop_projects", "list_codex_desktop_projects"}) {
        SCOPED_TRACE(command);
        const RunnerRun run = invoke(home, {command});
        EXPECT_EQ(run.status, 0);
        // The runner ends its answer with one newline. Comparing text and not parsed values also
        // pins the order of the keys and the absence of extra fields.
        EXPECT_EQ(run.output, projects.dump() + "\n");
    }

    // A root names itself as its parent, while a subagent names the thread that spawned it.
    ordered root = {{"threadId", codex_thread_id(1)},
                    {"model", nullptr},
                    {"reasoningEffort", nullptr},
                    {"parentThreadId", codex_thread_id(1)},
                    {"label", "t1"}};
    // Ordered JSON keeps insertion order, so the state fields must go in after the label and
    // before the conversation. Adding them last would dump different text and fail the comparison.
    for (const auto& [key, value] : running.items()) root[key] = value;
    // The conversation keeps the two assistant messages apart, although liveOutput joins them. The
    // subagent entries below carry no conversation.
    root["conversation"] = ordered::array({{{"role", "user"}, {"text", "Fix the build"}},
                                           {{"role", "assistant"}, {"text", "Looking"}},
                                           {{"role", "assistant"}, {"text", "Found it"}}});
    root["conversationTruncated"] = false;
    root["updatedAtUnixMs"] = 1'700'000'001'000;
    root["canFollowUp"] = true;
    // The root comes first although it would also sort there by time. The subagents follow newest
    // first: thread 8, at second 1,600,000,008, precedes its own parent, thread 7, at
    // 1,600,000,007. Just the root can take a follow-up.
    const ordered tasks = ordered::array({
        root,
        {{"threadId", codex_thread_id(8)},
         {"model", nullptr},
         {"reasoningEffort", nullptr},
         {"parentThreadId", codex_thread_id(7)},
         {"label", "Task 8"},
         {"state", "error"},
         {"askPrompt", nullptr},
         {"updatedAtUnixMs", 1'600'000'008'000},
         {"canFollowUp", false}},
        {{"threadId", codex_thread_id(7)},
         {"model", "gpt-5.2"},
         {"reasoningEffort", nullptr},
         {"parentThreadId", codex_thread_id(1)},
         {"label", "Check the tests"},
         {"state", "complete"},
         {"askPrompt", nullptr},
         {"latestUserRequest", "Check"},
         {"completionMessage", "All green"},
         {"updatedAtUnixMs", 1'600'000'007'000},
         {"canFollowUp", false}},
    });
    const RunnerRun run = invoke(home, {"list_codex_desktop_project_tasks", root_argument(codex_thread_id(1))});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, tasks.dump() + "\n");

    EXPECT_EQ(file_bytes(home.database_path()), database) << "the state database is never written";
}

TEST(DesktopActivityThroughTheRunner, AnswerEveryErrorWithItsText) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    add_one_root_of_each_state(home);
    CodexHomeFixture broken(CodexStateSchema::Minimum);
    // The home stays in place and loses just its database, which makes every command on it fail
    // for that one reason.
    std::filesystem::remove(broken.database_path());

    const std::string tasks = "list_codex_desktop_project_tasks";
    struct Row {
        const char* name;
        // A pointer lets the rows choose between the healthy home and the one without a database.
        const CodexHomeFixture* home;
        std::vector<std::string> arguments;
        std::string text;
    };
    // The first two rows look alike but fail at different points. The id ending in "g" is not
    // hexadecimal and is refused as malformed, while thread 99 is well formed and merely absent
    // from the home. Thread 7 exists but is a subagent, so it gets the same text as an unknown
    // one.
    const Row rows[] = {
        {"malformed_root",
         &home,
         {tasks, root_argument("00000000-0000-4000-8000-00000000000g")},
         "the Codex thread identifier is invalid"},
        {"unknown_root",
         &home,
         {tasks, root_argument(codex_thread_id(99))},
         "the Codex thread is not a known root task"},
        {"subagent_as_root",
         &home,
         {tasks, root_argument(codex_thread_id(7))},
         "the Codex thread is not a known root task"},
        {"missing_root",
         &home,
         {tasks, "{}"},
         "invalid args `rootThreadId` for command `list_codex_desktop_project_tasks`: command "
         "list_codex_desktop_project_tasks missing required key rootThreadId"},
        {"root_of_another_type",
         &home,
         {tasks, R"({"rootThreadId":7})"},
         "invalid args `rootThreadId` for command `list_codex_desktop_project_tasks`: invalid type: integer `7`, "
         "expected a string"},
        {"projects_without_database", &broken, {"codex_desktop_projects"}, "Codex Desktop activity is unavailable"},
        {"listed_projects_without_database",
         &broken,
         {"list_codex_desktop_projects"},
         "Codex Desktop activity is unavailable"},
        {"tasks_without_database",
         &broken,
         {tasks, root_argument(codex_thread_id(1))},
         "Codex Desktop activity is unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RunnerRun run = invoke(*row.home, row.arguments);
        // A refused command exits with 1 and still prints its text where a result would go, as a
        // JSON string with quotes and one newline.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, ordered(row.text).dump() + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(broken.database_path())) << "reading never creates the database";
}

// One runner process answering line by line, the way the page polls.
class LinesRunner {
public:
    // A failed start leaves m_child empty. call uses it without a check, so a test has to assert
    // started() first.
    explicit LinesRunner(const CodexHomeFixture& home) {
        common::ChildCommand command = runner_command(home);
        command.add_argument("--lines");
        auto child = common::ChildProcess::start(command, common::ChildInput::Pipe);
        if (child) m_child.emplace(std::move(*child));
    }
    ~LinesRunner() {
        // Runs on every way out of a test, including a fatal assertion, so the runner does not
        // outlive it.
        if (m_child) m_child->end();
    }
    // A copy would leave two owners for one child process, with the destructor of each ending it.
    LinesRunner(const LinesRunner&) = delete;
    LinesRunner& operator=(const LinesRunner&) = delete;

    [[nodiscard]] bool started() const { return m_child.has_value(); }

    // Sends one command and reads its answer line.
    [[nodiscard]] ordered call(const ordered& request) {
        // dump writes compact JSON and escapes newlines inside strings, so the one real newline
        // marks the end of the request.
        const std::string line = request.dump() + "\n";
        // A partial write counts as a failure and is not continued. Failures in this method come
        // back as JSON strings, which cannot equal the expected objects, so the reason shows up in
        // the failed comparison.
        if (::write(m_child->input_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "the request was not written";
        }
        // One deadline covers the whole answer, however many reads it takes. A fresh limit per
        // read would let a slow trickle go on without end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // The buffer is searched before reading, since an earlier read may already have
            // brought this answer in. Waiting in poll first could then block for bytes that are
            // not coming.
            if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
                const std::string answer = m_buffer.substr(0, end);
                // The newline goes too, and whatever follows it stays for the next call.
                m_buffer.erase(0, end + 1);
                // With exceptions turned off, a malformed line becomes a discarded value and fails
                // the comparison instead of throwing.
                return ordered::parse(answer, nullptr, false);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd ready{m_child->output_fd(), POLLIN, 0};
            // The time left is checked before poll because a negative timeout would make poll wait
            // forever. A poll result of 0 is a timeout and -1 an error; both end the call.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "no answer";
            // Long answers arrive in many pieces: the largest image below is 27,962,028 characters
            // in base64.
            char chunk[65536];
            const ssize_t got = ::read(m_child->output_fd(), chunk, sizeof chunk);
            // Zero means the runner closed its output, and a negative count means the read failed.
            if (got <= 0) return "the runner ended";
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    std::optional<common::ChildProcess> m_child;
    // Bytes read from the runner but not yet returned as an answer; it lives across calls.
    std::string m_buffer;
};

TEST(DesktopActivityThroughTheRunner, OneProcessFollowsTheTaskAsItsRolloutGrows) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    const CodexThreadFixture root = numbered_thread(1, 1'700'000'000);
    home.add_thread(root);
    // The rollout starts with a request and no turn, which the first step expects to be listed as
    // idle.
    home.append_rollout(root.id, rollout::rollout_text({rollout::user_message("Build it")}));
    const std::string database = file_bytes(home.database_path());

    LinesRunner runner(home);
    ASSERT_TRUE(runner.started());
    const ordered list = {{"cmd", "codex_desktop_projects"}, {"args", ordered::object()}};
    // Kept without its newline so that the steps can cut it in two: the first 20 characters, then
    // the rest with the newline.
    const std::string approval_line = rollout::event("exec_approval_request", {{"call_id", "call-1"}});

    struct Step {
        const char* name;
        std::string appended;
        ordered lifecycle;
    };
    // The steps build on one another, since each appends to the file the previous one left;
    // reordering them changes what is expected. Output that arrives after the approval request
    // leaves the prompt in place and adds no liveOutput. A new request after the completion
    // changes latestUserRequest alone, and the state stays complete until another turn starts.
    const Step steps[] = {
        {"only_the_request", "", {{"state", "idle"}, {"askPrompt", nullptr}, {"latestUserRequest", "Build it"}}},
        {"turn_started",
         rollout::rollout_text({rollout::task_started("turn-1")}),
         {{"state", "running"},
          {"askPrompt", nullptr},
          {"latestUserRequest", "Build it"},
          {"activeTurnId", "turn-1"},
          {"activeTurnStartedAt", started_at}}},
        {"assistant_output",
         rollout::rollout_text({rollout::assistant_message("Compiling")}),
         {{"state", "running"},
          {"askPrompt", nullptr},
          {"latestUserRequest", "Build it"},
          {"liveOutput", "Compiling"},
          {"activeTurnId", "turn-1"},
          {"activeTurnStartedAt", started_at}}},
        // Half a record changes nothing until its line ends.
        {"half_an_approval_request",
         approval_line.substr(0, 20),
         {{"state", "running"},
          {"askPrompt", nullptr},
          {"latestUserRequest", "Build it"},
          {"liveOutput", "Compiling"},
          {"activeTurnId", "turn-1"},
          {"activeTurnStartedAt", started_at}}},
        {"approval_request_complete",
         approval_line.substr(20) + "\n",
         {{"state", "requires_input"},
          {"askPrompt", "Approval required in Codex"},
          {"latestUserRequest", "Build it"},
          {"activeTurnId", "turn-1"},
          {"activeTurnStartedAt", started_at}}},
        {"more_output",
         rollout::rollout_text({rollout::assistant_message("Linking")}),
         {{"state", "requires_input"},
          {"askPrompt", "Approval required in Codex"},
          {"latestUserRequest", "Build it"},
          {"activeTurnId", "turn-1"},
          {"activeTurnStartedAt", started_at}}},
        {"turn_complete",
         rollout::rollout_text({rollout::task_complete("Built.")}),
         {{"state", "complete"},
          {"askPrompt", nullptr},
          {"latestUserRequest", "Build it"},
          {"completionMessage", "Built."}}},
        {"next_request",
         rollout::rollout_text({rollout::user_message("Now test it")}),
         {{"state", "complete"},
          {"askPrompt", nullptr},
          {"latestUserRequest", "Now test it"},
          {"completionMessage", "Built."}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The first step appends nothing and polls the file as it was before the runner started.
        if (!step.appended.empty()) home.append_rollout(root.id, step.appended);
        // The time stays at 1,700,000,000,000 through all steps: growing the rollout does not
        // touch the thread's time in the database.
        const ordered expected = {
            {"ok", true}, {"value", ordered::array({numbered_project_entry(1, 1'700'000'000'000, step.lifecycle)})}};
        // Each poll goes to the same process, so a result remembered from the previous step would
        // show up here as a stale state.
        EXPECT_EQ(runner.call(list).dump(), expected.dump());
    }

    // The task list in the same process reads the same state.
    const ordered tasks = runner.call(
        {{"cmd", "list_codex_desktop_project_tasks"}, {"args", {{"rootThreadId", root.id}}}});
    ASSERT_EQ(tasks["ok"], true) << tasks.dump();
    // The later request did not clear the completion, so the task list still shows it, as the last
    // project poll did.
    EXPECT_EQ(tasks["value"][0]["state"], "complete");
    EXPECT_EQ(tasks["value"][0]["completionMessage"], "Built.");
    EXPECT_EQ(file_bytes(home.database_path()), database) << "the state database is never written";
}

TEST(DesktopActivityThroughTheRunner, ServeTheConversationsImagesByTheIdsOfItsTaskList) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    // Root 1 holds the images. The other 32 are there to be listed later and push it out.
    for (std::uint64_t n = 1; n <= 33; ++n) home.add_thread(numbered_thread(n, 1'700'000'000 + std::int64_t(n)));
    const std::string root = codex_thread_id(1);
    const std::string picture_bytes = tests::image_bytes("image/png", 200);
    const std::filesystem::path picture = home.home() / "Pictures" / "picture.png";
    tests::write_file(picture, picture_bytes);
    // The largest image a conversation shows, and one a byte larger, which its message leaves out:
    // a signature and then zeros, sparse files quick to make.
    const std::filesystem::path generated = home.codex_home() / "generated_images" / codex_thread_id(1);
    // The same small start goes into both files. They are then grown in place, which avoids
    // writing some 20 million bytes twice.
    std::string big_bytes = tests::image_bytes("image/png", 16);
    tests::write_file(generated / "big.png", big_bytes);
    tests::write_file(generated / "huge.png", big_bytes);
    // 20,971,520 is 20 times 1,048,576. resize_file fills the new part with zeros, so padding the
    // string with zeros keeps it equal to big.png; the id and the base64 comparison below depend
    // on that.
    big_bytes.resize(20'971'520, '\0');
    std::filesystem::resize_file(generated / "big.png", big_bytes.size());
    std::filesystem::resize_file(generated / "huge.png", big_bytes.size() + 1);
    const std::string huge_link = "![Too big](" + (generated / "huge.png").string() + ")";
    // The environment message is left out of the expected conversation, which begins with "Look at
    // these". The completion event carries no text of its own, so completionMessage is expected to
    // come from the last assistant message.
    home.append_rollout(
        root,
        rollout::rollout_text(
            {rollout::user_message("<environment_context>cwd</environment_context>"),
             rollout::message("user",
                              [&] {
                                  nlohmann::json content = nlohmann::json::array({rollout::text_part("Look at these")});
                                  // The attachment's parts follow the text in the same message.
                                  // Path and data URL together are expected to give one image, not
                                  // two.
                                  for (auto& part : rollout::attached_image_parts(
                                           picture.string(), tests::data_url("image/png", picture_bytes))) {
                                      content.push_back(part);
                                  }
                                  return content;
                              }()),
             rollout::task_started("turn-1"),
             rollout::assistant_message("Here:\n![Big](" + (generated / "big.png").string() + ")\n" + huge_link),
             rollout::task_complete(std::nullopt)}));

    LinesRunner runner(home);
    ASSERT_TRUE(runner.started());
    const auto tasks_of = [&](const std::string& id) {
        return runner.call({{"cmd", "list_codex_desktop_project_tasks"}, {"args", {{"rootThreadId", id}}}});
    };
    // The window defaults to the one that may load images, so a test names it just to be refused.
    const auto load = [&](const std::string& id, const std::string& image, const std::string& window = "main") {
        return runner.call({{"cmd", "load_codex_desktop_conversation_image"},
                            {"args", {{"rootThreadId", id}, {"imageId", image}}},
                            {"window", window}});
    };
    // The id is worked out from path and bytes together, so the test can name an image before any
    // listing has shown it.
    const std::string picture_id = tests::conversation_image_id(picture.string(), picture_bytes);
    const std::string big_id = tests::conversation_image_id((generated / "big.png").string(), big_bytes);
    // One answer serves all refusals: not listed yet, other letter case, other window, other root,
    // dropped from memory and changed on disk cannot be told apart by the caller.
    const ordered unavailable = {{"ok", false}, {"error", "the conversation image is unavailable"}};

    // Before its task list is built, no image of the root is served.
    EXPECT_EQ(load(root, picture_id), unavailable);

    // Besides giving the expected conversation, this call makes root 1's images loadable; the same
    // load was refused just before it.
    const ordered tasks = tasks_of(root);
    // The printed text is cut to 2,000 characters to keep a failure readable.
    ASSERT_EQ(tasks["ok"], true) << tasks.dump().substr(0, 2000);
    // A link that becomes an image is taken out of the text, so "Here:" is followed directly by
    // the link to the oversized file, which stays as written. The attachment is named after its
    // file, the linked image after its link text.
    const ordered expected = ordered::array({
        {{"role", "user"},
         {"text", "Look at these"},
         {"images", ordered::array({{{"id", picture_id}, {"name", "picture.png"}, {"mimeType", "image/png"}}})}},
        {{"role", "assistant"},
         {"text", "Here:\n" + huge_link},
         {"images", ordered::array({{{"id", big_id}, {"name", "Big"}, {"mimeType", "image/png"}}})}},
    });
    EXPECT_EQ(tasks["value"][0]["conversation"].dump(), expected.dump());
    // Leaving the oversized image out does not count as cutting the conversation short.
    EXPECT_EQ(tasks["value"][0]["conversationTruncated"], false);
    // The completion message keeps both links, including the one the conversation turned into an
    // image.
    EXPECT_EQ(tasks["value"][0]["completionMessage"],
              "Here:\n![Big](" + (generated / "big.png").string() + ")\n" + huge_link);

    // In this line protocol the bytes travel as base64 inside JSON.
    EXPECT_EQ(load(root, picture_id), (ordered{{"ok", true}, {"value", {{"bytes", tests::base64(picture_bytes)}}}}));
    const ordered big = load(root, big_id);
    ASSERT_EQ(big["ok"], true);
    // The whole file is compared, so a cut or altered tail at the size limit would be noticed.
    EXPECT_EQ(big["value"]["bytes"], tests::base64(big_bytes));

    std::string upper = picture_id;
    // toupper takes an int and is undefined for negative values other than EOF, hence the cast to
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(load(root, upper), unavailable);
    EXPECT_EQ(load(root, picture_id, "control-center"), unavailable);
    // The picture belongs to root 1, and root 2 has not been listed yet either.
    EXPECT_EQ(load(codex_thread_id(2), picture_id), unavailable);

    // After the task lists of 32 other roots, root 1's images are no longer served, until its own
    // list is built again.
    for (std::uint64_t n = 2; n <= 33; ++n) ASSERT_EQ(tasks_of(codex_thread_id(n))["ok"], true);
    EXPECT_EQ(load(root, picture_id), unavailable);
    ASSERT_EQ(tasks_of(root)["ok"], true);
    // The id still works after the new listing because neither the path nor the bytes have
    // changed.
    EXPECT_EQ(load(root, picture_id)["ok"], true);

    // A file rewritten after the listing is not the image listed.
    tests::write_file(picture, tests::image_bytes("image/png", 200, 3));
    // The path is the same and the file still exists, so the refusal shows that the content is
    // checked when the image is loaded.
    EXPECT_EQ(load(root, picture_id), unavailable);
}

}  // namespace
}  // namespace wrenfold
