// Against the real Codex program, with a loopback stand-in for the model: a thread that the user
// started is listed as a project through its turns, with its conversation and the picture its
// first request attached, from what Codex itself writes into its state database and rollout file. Codex runs without a separate SQLite home, so its database lies in
// the Codex home, where the reader looks for it.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_app_server/connection.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_activity/state_database.h"
#include "fakes/loopback_model.h"
#include "fakes/peer_fixture.h"
#include "support/eventually.h"
#include "support/peer_codex.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using codex_app_server::AppServerConnection;
using codex_app_server::CodexAppServerClient;
using nlohmann::json;
namespace fs = std::filesystem;

// A broken peer must fail the test, not hang it.
constexpr std::chrono::seconds peer_wait{60};

constexpr std::string_view first_request = "What is the answer?";
constexpr std::string_view first_answer = "The answer is 42.";
constexpr std::string_view second_request = "Make the file.";

// A real PNG of 2 x 2 red pixels, which Codex can read and send on.
constexpr std::string_view red_png = std::string_view(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06"
    "\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0\xf0\x1f\x84\x19\x60"
    "\x0c\x00\x47\xca\x07\xf9\x1a\xb6\xf1\xa9\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

[[nodiscard]] std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One Codex app-server on a Codex home of the test's own, spoken to line by line: the thread is
// started with the source a user's thread has, which nothing of the managed sessions sends.
class CodexDesktopListingPeer : public tests::PeerWorkspaceTest {
protected:
    CodexDesktopListingPeer() : PeerWorkspaceTest("listing") {}

    void TearDown() override {
        m_connection.reset();
        PeerWorkspaceTest::TearDown();
    }

    // Starts the model with its script and Codex on a home that asks the user before any command
    // not known to be safe.
    void open(std::deque<tests::ModelReply> script) {
        ASSERT_NO_FATAL_FAILURE(start_model(std::move(script)));
        auto connection = tests::connect_desktop_stand_in(
            CodexAppServerClient{m_executable, tests::peer_request_timeout}, m_workspace->home());
        ASSERT_TRUE(connection) << display_text(connection.error());
        m_connection = std::make_unique<AppServerConnection>(std::move(*connection));
    }

    [[nodiscard]] json request(std::string_view method, json params) {
        auto result = m_connection->request(m_next_id++, method, std::move(params));
        EXPECT_TRUE(result) << method << ": " << display_text(result.error());
        return result.value_or(json());
    }

    // Takes the first message that `wanted` accepts out of what the server sent, waiting for it.
    [[nodiscard]] std::optional<json> wait_for_message(const std::function<bool(const json&)>& wanted) {
        std::optional<json> found;
        const bool arrived = tests::eventually(
            [&] {
                if (!m_connection->buffer_available()) return true;
                auto& pending = m_connection->pending();
                for (auto message = pending.begin(); message != pending.end(); ++message) {
                    if (!wanted(*message)) continue;
                    found = std::move(*message);
                    pending.erase(message);
                    return true;
                }
                return false;
            },
            peer_wait);
        EXPECT_TRUE(arrived && found) << "no such message within " << peer_wait.count() << " s";
        return found;
    }

    [[nodiscard]] std::optional<json> wait_for_turn_completed(const std::string& turn_id) {
        return wait_for_message([&](const json& message) {
            return message.value("method", "") == "turn/completed" &&
                   message.value("/params/turn/id"_json_pointer, "") == turn_id;
        });
    }

    // Starts a turn with `text` and, when given, a local image attached after it.
    [[nodiscard]] std::string start_turn(const std::string& thread_id, std::string_view text,
                                         const std::optional<fs::path>& image = std::nullopt) {
        json input = json::array({{{"type", "text"}, {"text", text}}});
        if (image) input.push_back({{"type", "localImage"}, {"path", image->string()}});
        const json result = request("turn/start", {{"threadId", thread_id}, {"input", std::move(input)}});
        return result.value("/turn/id"_json_pointer, "");
    }

    // The projects listing once `done` accepts it; the last listing either way.
    [[nodiscard]] std::vector<CodexDesktopProjectDto> projects_once(
        const CodexDesktopActivityState& state,
        const std::function<bool(const std::vector<CodexDesktopProjectDto>&)>& done) {
        std::vector<CodexDesktopProjectDto> listed;
        const bool reached = tests::eventually(
            [&] {
                auto projects = state.projects();
                if (!projects) return false;
                listed = std::move(*projects);
                return done(listed);
            },
            peer_wait);
        EXPECT_TRUE(reached) << "the listing never showed it; the rollouts:\n" << rollouts();
        return listed;
    }

    [[nodiscard]] std::string rollouts() const {
        std::string text;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(m_workspace->home() / "sessions", ignored)) {
            if (entry.is_regular_file()) text += entry.path().string() + ":\n" + file_text(entry.path()) + "\n";
        }
        return text;
    }

    std::unique_ptr<AppServerConnection> m_connection;
    // The handshake took id 1.
    std::int64_t m_next_id = 2;
};

// Whether Codex has recorded the thread in its state database, whatever its source.
[[nodiscard]] bool thread_row_exists(const CodexDesktopActivityState& state, const std::string& thread_id) {
    auto connection = readonly_connection(state.database_path());
    if (!connection) return false;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection->get(), "SELECT 1 FROM threads WHERE id = ?1", -1, &raw, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(raw, 1, thread_id.data(), static_cast<int>(thread_id.size()), SQLITE_TRANSIENT);
    const bool found = sqlite3_step(raw) == SQLITE_ROW;
    sqlite3_finalize(raw);
    return found;
}

[[nodiscard]] bool in_state(const std::vector<CodexDesktopProjectDto>& projects, CodexDesktopTaskState state) {
    return projects.size() == 1 && projects.front().lifecycle.state == state;
}

TEST_F(CodexDesktopListingPeer, AUserThreadIsListedThroughItsTurns) {
    // The second turn's command waits for an approval that never comes, so that turn is still
    // running until it is interrupted.
    ASSERT_NO_FATAL_FAILURE(
        open({tests::AssistantText{std::string(first_answer)}, tests::ShellCall{"touch never.txt"}}));
    const auto state = CodexDesktopActivityState::from_codex_home(m_workspace->home());

    const json started = request("thread/start", {{"cwd", m_workspace->project().string()}, {"threadSource", "user"}});
    const std::string thread_id = started.value("/thread/id"_json_pointer, "");
    ASSERT_TRUE(is_codex_thread_id(thread_id)) << started.dump();

    const fs::path picture = m_workspace->project() / "red.png";
    std::ofstream(picture, std::ios::binary) << red_png;
    const std::string first_turn = start_turn(thread_id, first_request, picture);
    ASSERT_FALSE(first_turn.empty());
    const auto first_end = wait_for_turn_completed(first_turn);
    ASSERT_TRUE(first_end);
    EXPECT_EQ(first_end->value("/params/turn/status"_json_pointer, ""), "completed");

    auto projects = projects_once(state,
                                  [](const auto& listed) { return in_state(listed, CodexDesktopTaskState::Complete); });
    ASSERT_EQ(projects.size(), 1u);
    CodexDesktopProjectDto& project = projects.front();
    EXPECT_EQ(project.thread_id, thread_id);
    EXPECT_EQ(project.project_label, "project");
    EXPECT_EQ(project.child_agent_count, 0u);
    EXPECT_GT(project.updated_at_unix_ms, 0);
    EXPECT_EQ(project.lifecycle.completion_message, std::string(first_answer)) << rollouts();
    EXPECT_EQ(project.lifecycle.latest_user_request, std::string(first_request)) << rollouts();
    EXPECT_EQ(project.lifecycle.ask_prompt, std::nullopt);
    EXPECT_EQ(project.lifecycle.active_turn_id, std::nullopt);

    // Codex writes nothing of the approval it waits for into the rollout, so the task runs on.
    const std::string second_turn = start_turn(thread_id, second_request);
    ASSERT_FALSE(second_turn.empty());
    ASSERT_TRUE(wait_for_message(
        [](const json& message) { return message.value("method", "") == "item/commandExecution/requestApproval"; }));
    projects = projects_once(state,
                             [](const auto& listed) { return in_state(listed, CodexDesktopTaskState::Running); });
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects.front().lifecycle.active_turn_id, second_turn) << rollouts();
    EXPECT_TRUE(projects.front().lifecycle.active_turn_started_at);
    EXPECT_EQ(projects.front().lifecycle.latest_user_request, std::string(second_request));
    EXPECT_EQ(projects.front().lifecycle.completion_message, std::nullopt);

    EXPECT_TRUE(request("turn/interrupt", {{"threadId", thread_id}, {"turnId", second_turn}}).is_object());
    const auto second_end = wait_for_turn_completed(second_turn);
    ASSERT_TRUE(second_end);
    EXPECT_EQ(second_end->value("/params/turn/status"_json_pointer, ""), "interrupted");
    // An interrupt the user asked for leaves the task waiting for them, not failed.
    projects = projects_once(state, [](const auto& listed) { return in_state(listed, CodexDesktopTaskState::Idle); });
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects.front().lifecycle.active_turn_id, std::nullopt) << rollouts();
    EXPECT_EQ(projects.front().lifecycle.latest_user_request, std::string(second_request));
    EXPECT_FALSE(fs::exists(m_workspace->project() / "never.txt"));

    const auto tasks = state.project_tasks(thread_id);
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ(tasks->front().thread_id, thread_id);
    EXPECT_EQ(tasks->front().parent_thread_id, thread_id);
    EXPECT_EQ(tasks->front().label, "project");
    EXPECT_EQ(tasks->front().lifecycle.state, CodexDesktopTaskState::Idle);
    EXPECT_TRUE(tasks->front().can_follow_up);

    // The conversation holds both requests, the first with its picture, and the answer; neither
    // the context Codex gives each turn nor the notice of the interrupt.
    ASSERT_TRUE(tasks->front().conversation);
    const CodexDesktopConversationDto& conversation = *tasks->front().conversation;
    std::vector<std::string> said;
    for (const auto& message : conversation.messages) said.push_back(message.role + ": " + message.text);
    EXPECT_EQ(said, (std::vector<std::string>{"user: " + std::string(first_request),
                                              "assistant: " + std::string(first_answer),
                                              "user: " + std::string(second_request)}))
        << rollouts();
    EXPECT_FALSE(conversation.truncated);
    ASSERT_EQ(conversation.messages.size(), 3u);
    ASSERT_EQ(conversation.messages[0].images.size(), 1u) << rollouts();
    const CodexDesktopConversationImageDto& image = conversation.messages[0].images[0];
    EXPECT_EQ(image.name, "red.png");
    EXPECT_EQ(image.mime_type, "image/png");
    EXPECT_EQ(state.load_conversation_image(thread_id, image.id), std::string(red_png));

    // A thread started without the user's source (as every thread of a managed session is) is
    // no root task, even once its turn has run.
    const json other = request("thread/start", {{"cwd", m_workspace->project().string()}});
    const std::string other_id = other.value("/thread/id"_json_pointer, "");
    ASSERT_TRUE(is_codex_thread_id(other_id)) << other.dump();
    const std::string other_turn = start_turn(other_id, first_request);
    ASSERT_TRUE(wait_for_turn_completed(other_turn));
    ASSERT_TRUE(tests::eventually([&] { return thread_row_exists(state, other_id); }, peer_wait));
    EXPECT_EQ(state.known_observed_thread_cwd(other_id), fail(CodexDesktopActivityError::NotRootTask));
    projects = projects_once(state, [](const auto& listed) { return !listed.empty(); });
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects.front().thread_id, thread_id);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
