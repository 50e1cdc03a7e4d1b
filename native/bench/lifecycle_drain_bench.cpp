// Events per second out of a managed session's lifecycle drain, for a stream of 10,000 queued
// notifications of the kinds a running turn produces. The goal is at least 100,000 per second.
//
// The session is a real one on the fake Codex program, owning the thread the stream is about.
// The stream goes in through the connection's own `push_pending`, as the reader's lines do, at
// most a full queue at a time (the queue refuses more), and each full queue is taken by one call
// of the real drain. Only the drains are timed: parsing a line is the framing benchmark's part.
// Streaming deltas are left out because `push_pending` drops them, so no drain ever sees one.

#include "codex_sessions/codex_sessions.h"
#include "fakes/fake_codex_scenario.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace wrenfold::codex_app_server;
using namespace wrenfold::codex_protocol;
using namespace wrenfold::codex_sessions;
using nlohmann::json;
namespace fake = wrenfold::tests::fake_codex;

constexpr std::size_t stream_length = 10'000;
constexpr std::size_t messages_per_turn = 20;
static_assert(stream_length % messages_per_turn == 0, "the stream is whole turns");
const std::string thread_id = "thr-bench";

json notification(std::string method, json params) {
    params["threadId"] = thread_id;
    return json{{"method", std::move(method)}, {"params", std::move(params)}};
}

json item(const std::string& turn, const std::string& id, const std::string& type, json extra = json::object()) {
    json value{{"id", id}, {"type", type}};
    value.update(extra);
    return json{{"turnId", turn}, {"item", std::move(value)}};
}

json token_usage(const std::string& turn, std::int64_t total) {
    const json last{{"inputTokens", 1'200},
                    {"cachedInputTokens", 800},
                    {"outputTokens", 300},
                    {"reasoningOutputTokens", 120},
                    {"totalTokens", 1'500}};
    json sum = last;
    sum["totalTokens"] = total;
    return json{{"turnId", turn}, {"tokenUsage", {{"total", sum}, {"last", last}, {"modelContextWindow", 272'000}}}};
}

json rate_limits(double used) {
    const json primary{{"usedPercent", used}, {"windowDurationMins", 300}, {"resetsAt", 1'765'000'000}};
    const json secondary{{"usedPercent", used / 4}, {"windowDurationMins", 10'080}, {"resetsAt", 1'765'500'000}};
    return json{{"method", "account/rateLimits/updated"},
                {"params", {{"rateLimits", {{"primary", primary}, {"secondary", secondary}}}}}};
}

// One turn as the app-server reports it, deltas aside: the thread goes active, the turn runs a
// user message, reasoning, a plan, a command, a diff, a retried error, an answer and a file
// change, with token usage and rate limits along the way, then ends and the thread goes idle.
std::vector<json> one_turn(std::size_t index) {
    const std::string turn = "turn-" + std::to_string(index);
    const std::string prefix = "item-" + std::to_string(index) + "-";
    const auto total = static_cast<std::int64_t>(1'500 * (index + 1));
    std::vector<json> messages{
        notification("thread/status/changed", {{"status", {{"type", "active"}, {"activeFlags", json::array()}}}}),
        notification("turn/started", {{"turn", {{"id", turn}, {"items", json::array()}, {"status", "inProgress"}}}}),
        notification("item/started", item(turn, prefix + "1", "userMessage")),
        notification("item/completed", item(turn, prefix + "1", "userMessage",
                                            {{"content", {{{"type", "text"}, {"text", "tidy the build"}}}}})),
        notification("item/started", item(turn, prefix + "2", "reasoning")),
        notification("item/completed", item(turn, prefix + "2", "reasoning", {{"summary", {"Looking at CMake"}}})),
        notification("turn/plan/updated",
                     {{"turnId", turn}, {"plan", {{{"step", "read the lists"}, {"status", "inProgress"}}}}}),
        notification("item/started", item(turn, prefix + "3", "commandExecution",
                                          {{"command", "cmake --build build"}, {"status", "inProgress"}})),
        notification("item/completed", item(turn, prefix + "3", "commandExecution",
                                            {{"command", "cmake --build build"},
                                             {"status", "completed"},
                                             {"exitCode", 0},
                                             {"aggregatedOutput", "[100%] Built target"}})),
        notification("turn/diff/updated", {{"turnId", turn}, {"diff", "--- a/CMakeLists.txt\n+++ b/CMakeLists.txt\n"}}),
        notification("thread/tokenUsage/updated", token_usage(turn, total - 700)),
        rate_limits(12.5),
        notification(
            "error",
            {{"turnId", turn}, {"willRetry", true}, {"error", {{"message", "stream disconnected; retrying"}}}}),
        notification("item/started", item(turn, prefix + "4", "agentMessage")),
        notification("item/completed", item(turn, prefix + "4", "agentMessage", {{"text", "The build is tidy."}})),
        notification("item/started", item(turn, prefix + "5", "fileChange", {{"status", "inProgress"}})),
        notification("item/completed", item(turn, prefix + "5", "fileChange", {{"status", "completed"}})),
        notification("thread/tokenUsage/updated", token_usage(turn, total)),
        notification("turn/completed", {{"turn", {{"id", turn}, {"items", json::array()}, {"status", "completed"}}}}),
        notification("thread/status/changed", {{"status", {{"type", "idle"}}}}),
    };
    return messages;
}

std::vector<json> mixed_stream() {
    std::vector<json> stream;
    stream.reserve(stream_length);
    for (std::size_t turn = 0; stream.size() < stream_length; ++turn) {
        for (json& message : one_turn(turn)) stream.push_back(std::move(message));
    }
    return stream;
}

// A managed session on the fake that owns `thread_id`, in a scratch HOME removed on drop.
class FakeSession {
public:
    FakeSession()
        : m_home(std::filesystem::temp_directory_path() / ("lifecycle-drain-bench-" + std::to_string(::getpid()))) {
        const auto codex_home = m_home / "codex-home";
        std::filesystem::create_directories(codex_home);
        const auto executable = fake::install(m_home);
        const auto scenario = m_home / "scenario.json";
        fake::write_scenario(
            scenario,
            json{{"requests",
                  {{"account/read",
                    json::array({fake::result({{"account", {{"type", "chatgpt"}, {"email", "bench@example.com"}}}})})},
                   {"account/rateLimits/read", json::array({fake::result({{"rateLimits", json::object()}})})},
                   {"thread/start", json::array({fake::result({{"thread", {{"id", thread_id}}}})})}}}});
        ::setenv(fake::scenario_variable, scenario.c_str(), 1);
        ::setenv("CODEX_HOME", codex_home.c_str(), 1);
        CodexProfileSpec spec = CodexProfileSpec::current_companion();
        spec.account_id = *wrenfold::domain::AccountId::create("acct-bench");
        spec.label = "Bench";
        spec.mode = wrenfold::domain::ProviderMode::CodexManaged;
        spec.codex_home = codex_home;
        auto opened = open_managed_session(CodexAppServerClient{executable, default_request_timeout}, spec, 0);
        if (!opened) return;
        m_session.emplace(std::move(opened->session));
        if (!m_session->start_thread(m_home.string())) m_session.reset();
    }
    ~FakeSession() {
        m_session.reset();
        ::unsetenv(fake::scenario_variable);
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;

    [[nodiscard]] CodexManagedSession* get() { return m_session ? &*m_session : nullptr; }

private:
    std::filesystem::path m_home;
    std::optional<CodexManagedSession> m_session;
};

void drain_mixed_stream(benchmark::State& state) {
    FakeSession fake_session;
    CodexManagedSession* session = fake_session.get();
    if (session == nullptr) {
        state.SkipWithError("no managed session on the fake owning the thread");
        return;
    }
    const std::vector<json> stream = mixed_stream();
    std::size_t events = 0;
    for (auto _ : state) {
        std::chrono::steady_clock::duration drained{};
        for (std::size_t at = 0; at < stream.size(); at += max_pending_messages) {
            const std::size_t end = std::min(stream.size(), at + max_pending_messages);
            for (std::size_t i = at; i < end; ++i) {
                if (!session->connection().push_pending(stream[i])) {
                    state.SkipWithError("the pending queue refused a message");
                    return;
                }
            }
            if (session->connection().pending().size() != end - at) {
                state.SkipWithError("the queue does not hold the stream");
                return;
            }
            const auto started = std::chrono::steady_clock::now();
            CodexLifecycleDrain drain = session->drain_lifecycle_events();
            drained += std::chrono::steady_clock::now() - started;
            if (drain.failure || drain.events.size() != end - at) {
                state.SkipWithError(drain.failure ? "the drain failed" : "the drain gave another number of events");
                return;
            }
            // A thread the session did not own would give events too, but no turn would run.
            if (at == 0 &&
                !(drain.events[1].status == "inProgress" && drain.events[12].status == "retrying" &&
                  drain.events[18].status == "completed" && drain.events[18].state == CodexManagedState::Complete)) {
                state.SkipWithError("the stream's turn did not run on the session's own thread");
                return;
            }
            events += drain.events.size();
            benchmark::DoNotOptimize(drain.events.data());
        }
        if (session->state() != CodexManagedState::Idle || !session->active_turns().empty()) {
            state.SkipWithError("the stream did not leave the thread idle");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(drained).count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(drain_mixed_stream)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
