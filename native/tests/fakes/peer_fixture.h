#pragma once

// The set-up that the tests against the real Codex program share: a workspace of the test's own
// with the loopback model (see "fakes/peer_workspace.h"), and the desktop app stood in by an
// app-server on the user's Codex home, which starts the user's threads. For the programs of
// `wrenfold_add_codex_peer_tests`, which define where the program and the homes are.

#include "codex_app_server/connection.h"
#include "fakes/loopback_model.h"
#include "fakes/peer_workspace.h"
#include "support/eventually.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wrenfold::tests {

// A test in a workspace made afresh below the program's peer homes, named by `prefix` and the
// process, and removed after the test. Subclasses that hold a connection to Codex end it before
// calling this `TearDown`.
class PeerWorkspaceTest : public testing::Test {
protected:
    explicit PeerWorkspaceTest(std::string prefix) : m_prefix(std::move(prefix)) {}

    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_regular_file(m_executable)) << m_executable << " is not installed";
        m_workspace.emplace(std::filesystem::path(WRENFOLD_PEER_CODEX_HOME) /
                            (m_prefix + "-" + std::to_string(::getpid())));
    }
    void TearDown() override { m_workspace.reset(); }

    // Starts the model with its script and writes the home's configuration for it.
    void start_model(std::deque<ModelReply> script) {
        auto model = LoopbackModel::start(std::move(script));
        ASSERT_TRUE(model) << model.error();
        m_model = std::move(*model);
        m_workspace->write_config(*m_model);
    }

    std::filesystem::path m_executable = WRENFOLD_PEER_CODEX;
    std::optional<PeerCodexWorkspace> m_workspace;
    std::unique_ptr<LoopbackModel> m_model;

private:
    std::string m_prefix;
};

// An app-server on `codex_home` that reads the sign-in from the home's files, as the desktop
// app's own does.
[[nodiscard]] inline Result<codex_app_server::AppServerConnection, codex_protocol::CodexAppServerError>
connect_desktop_stand_in(const codex_app_server::CodexAppServerClient& client,
                         const std::filesystem::path& codex_home) {
    codex_protocol::CodexProfileSpec spec = codex_protocol::CodexProfileSpec::current_companion();
    spec.codex_home = codex_home;
    spec.force_file_credentials_store = true;
    return client.connect(spec);
}

struct UserThread {
    std::string thread_id;
    std::string turn_id;
    // Codex reported the first turn completed in time.
    bool completed = false;
};

// Starts a thread in `cwd` with the source a user's thread has, which nothing of ours sends, and
// runs its first turn, asking `text`, until Codex reports that turn completed. Requests are
// numbered from `next_id`, which moves past them. A failure fails the calling test, leaving the
// ids it did not get empty.
inline UserThread run_user_thread(codex_app_server::AppServerConnection& desktop, std::int64_t& next_id,
                                  const std::filesystem::path& cwd, std::string_view text, std::chrono::seconds wait) {
    using nlohmann::json;
    UserThread made;
    const auto started = desktop.request(next_id++, "thread/start", {{"cwd", cwd.string()}, {"threadSource", "user"}});
    if (!started) {
        ADD_FAILURE() << "thread/start: " << display_text(started.error());
        return made;
    }
    made.thread_id = started->value("/thread/id"_json_pointer, "");
    const auto turn = desktop.request(
        next_id++, "turn/start",
        {{"threadId", made.thread_id}, {"input", json::array({{{"type", "text"}, {"text", text}}})}});
    if (!turn) {
        ADD_FAILURE() << "turn/start: " << display_text(turn.error());
        return made;
    }
    made.turn_id = turn->value("/turn/id"_json_pointer, "");
    bool broken = false;
    const bool ended = eventually(
        [&] {
            if (!desktop.buffer_available()) return broken = true;
            for (const json& message : desktop.pending()) {
                if (message.value("method", "") == "turn/completed" &&
                    message.value("/params/turn/id"_json_pointer, "") == made.turn_id) {
                    return true;
                }
            }
            return false;
        },
        wait);
    made.completed = ended && !broken;
    EXPECT_TRUE(made.completed) << "the first turn of " << made.thread_id
                                << (broken ? ": the connection broke" : " did not complete");
    return made;
}

}  // namespace wrenfold::tests
