// How long waits take that end early or at a deadline: a realtime start answered or refused, a
// request the fake answers with something broken, and the time-outs of a silent request, of a
// version probe that never exits and of a busy store lock. The tests check what these waits give;
// how quickly they give it depends on the machine, so it is measured here and never judged.
//
// "late_ms" is how far past its deadline a wait that ran out returned.

#include "codex_app_server/codex_app_server.h"
#include "codex_sessions/codex_sessions.h"
#include "codex_hooks/private_state.h"
#include "common/child_process.h"
#include "fakes/fake_codex_scenario.h"
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace wrenfold;
using namespace wrenfold::codex_app_server;
using namespace wrenfold::codex_protocol;
using namespace wrenfold::codex_sessions;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace fake = wrenfold::tests::fake_codex;

// A private folder removed when the object goes.
class Scratch {
public:
    Scratch() {
        const auto made = wrenfold::bench::private_folder("wrenfold-deadline-bench");
        if (!made) throw std::runtime_error("mkdtemp failed");
        m_path = fs::canonical(*made);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    [[nodiscard]] const fs::path& path() const noexcept { return m_path; }

private:
    fs::path m_path;
};

void write_all(int fd, const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) throw std::runtime_error("write to the connection failed");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A connection over pipes whose peer is the benchmark.
struct PipePeer {
    AppServerConnection connection;
    UniqueFd from_client;
    UniqueFd to_client;

    static PipePeer make() {
        auto to_server = make_pipe();
        auto from_server = make_pipe();
        if (!to_server || !from_server) throw std::runtime_error("no pipe");
        ::fcntl(to_server->read_end.get(), F_SETFL, O_NONBLOCK);
        return PipePeer{
            AppServerConnection::over_pipes(std::move(to_server->write_end), std::move(from_server->read_end)),
            std::move(to_server->read_end), std::move(from_server->write_end)};
    }
};

const std::string realtime_answer = json{{"method", "thread/realtime/sdp"},
                                         {"params", {{"threadId", "thr_a"}, {"sdp", "v=0\r\ns=answer\r\n"}}}}
                                        .dump() +
                                    "\n";
const std::string realtime_error =
    json{{"method", "thread/realtime/error"}, {"params", {{"threadId", "thr_a"}, {"message", "not enabled"}}}}.dump() +
    "\n";

// The wait starts, and the settling notification is written at the same moment from another
// thread: what is measured is how soon the wait notices it.
void realtime_settled(benchmark::State& state, const std::string& line, bool answered) {
    for (auto _ : state) {
        state.PauseTiming();
        PipePeer peer = PipePeer::make();
        state.ResumeTiming();
        std::thread server([&] { write_all(peer.to_client.get(), line); });
        const auto result = wait_for_realtime_answer(peer.connection, "thr_a", Clock::now() + 5s);
        server.join();
        if (result.has_value() != answered) {
            state.SkipWithError("the wait did not end as the notification says");
            break;
        }
    }
}
BENCHMARK_CAPTURE(realtime_settled, answer, realtime_answer, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(realtime_settled, refusal, realtime_error, false)->Unit(benchmark::kMillisecond)->UseRealTime();

// How late past `deadline` a wait that ran out came back, in milliseconds.
double lateness_ms(Clock::time_point deadline) {
    return std::chrono::duration<double, std::milli>(Clock::now() - deadline).count();
}

void realtime_timeout(benchmark::State& state) {
    double late_ms = 0;
    for (auto _ : state) {
        PipePeer peer = PipePeer::make();
        const auto deadline = Clock::now() + 100ms;
        const auto result = wait_for_realtime_answer(peer.connection, "thr_a", deadline);
        late_ms += lateness_ms(deadline);
        if (result || result.error() != CodexAppServerError::Timeout) {
            state.SkipWithError("the wait did not run out");
            break;
        }
    }
    state.counters["late_ms"] = benchmark::Counter(late_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(realtime_timeout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A HOME with the fake installed and a Codex home, for requests against the fake.
class FakeHome {
public:
    FakeHome() {
        fs::create_directories(codex_home());
        m_executable = fake::install(m_scratch.path());
        ::setenv("CODEX_HOME", codex_home().c_str(), 1);
        ::setenv(fake::scenario_variable, scenario().c_str(), 1);
        ::unsetenv(fake::log_variable);
    }
    ~FakeHome() {
        ::unsetenv("CODEX_HOME");
        ::unsetenv(fake::scenario_variable);
    }
    FakeHome(const FakeHome&) = delete;
    FakeHome& operator=(const FakeHome&) = delete;

    // The fake answers "thread/list" with `answer` and everything else as it does by default.
    void answer_thread_list(const json& answer) const {
        fake::write_scenario(scenario(), json{{"requests", {{"thread/list", {{"default", answer}}}}}});
    }
    [[nodiscard]] Result<AppServerConnection, CodexAppServerError> connect(std::chrono::milliseconds timeout) const {
        CodexProfileSpec spec = CodexProfileSpec::current_companion();
        spec.codex_home = codex_home();
        return CodexAppServerClient{m_executable, timeout}.connect(spec);
    }

private:
    [[nodiscard]] fs::path codex_home() const { return m_scratch.path() / "codex-home"; }
    [[nodiscard]] fs::path scenario() const { return m_scratch.path() / "scenario.json"; }

    Scratch m_scratch;
    fs::path m_executable;
};

// A request the fake answers with something broken fails; the time until it does.
void request_failure(benchmark::State& state, const json& answer, CodexAppServerError expected) {
    FakeHome home;
    home.answer_thread_list(answer);
    for (auto _ : state) {
        state.PauseTiming();
        auto connection = home.connect(default_request_timeout);
        if (!connection) {
            state.SkipWithError("the fake did not connect");
            break;
        }
        state.ResumeTiming();
        const auto result = connection->request(4, "thread/list", json{{"limit", 1}});
        if (result || result.error() != expected) {
            state.SkipWithError("the request did not fail as expected");
            break;
        }
        state.PauseTiming();
        connection = fail(CodexAppServerError::Launch);  // ends the child outside the measurement
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(request_failure, overlong_line, json{{"raw_repeat", {{"text", "a"}, {"count", max_line_bytes + 1}}}},
                  CodexAppServerError::Protocol)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(request_failure, invalid_utf8, json{{"raw_hex", "7b22223a22ff227d0a"}}, CodexAppServerError::Protocol)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(request_failure, child_dies, json{{"kill", true}}, CodexAppServerError::Protocol)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void request_timeout(benchmark::State& state) {
    FakeHome home;
    home.answer_thread_list(json::array());
    double late_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto connection = home.connect(100ms);
        if (!connection) {
            state.SkipWithError("the fake did not connect");
            break;
        }
        state.ResumeTiming();
        const auto deadline = Clock::now() + connection->timeout();
        const auto result = connection->request(4, "thread/list", json{{"limit", 1}});
        late_ms += lateness_ms(deadline);
        if (result || result.error() != CodexAppServerError::Timeout) {
            state.SkipWithError("the request did not run out");
            break;
        }
    }
    state.counters["late_ms"] = benchmark::Counter(late_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(request_timeout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The version probe of a program that never exits ends at its time-out, the program ended.
void version_probe_timeout(benchmark::State& state) {
    Scratch scratch;
    const fs::path codex = scratch.path() / "bin" / "codex";
    fs::create_directories(codex.parent_path());
    std::ofstream(codex) << "#!/bin/sh\nexec sleep 30\n";
    ::chmod(codex.c_str(), 0755);
    const Environment parent{{"PATH", "/usr/bin:/bin"}};
    double late_ms = 0;
    for (auto _ : state) {
        const auto deadline = Clock::now() + 100ms;
        const auto launch = prepare_app_server_launch(codex, 100ms, parent, CredentialsStore::Default, std::nullopt,
                                                      std::nullopt);
        late_ms += lateness_ms(deadline);
        if (launch || launch.error() != CodexAppServerError::Timeout) {
            state.SkipWithError("the probe did not run out");
            break;
        }
    }
    state.counters["late_ms"] = benchmark::Counter(late_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(version_probe_timeout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A captured run whose child fails while a program it started still holds the output ends with
// the child.
void captured_run_failed_exit(benchmark::State& state) {
    common::ChildCommand command("/bin/sh", {{"PATH", "/usr/bin:/bin"}});
    command.add_argument("-c");
    command.add_argument("sleep 30 & exit 3");
    for (auto _ : state) {
        const auto run = common::run_captured(command, 10s, 1024);
        if (!run || run->exit.exit_code != 3) {
            state.SkipWithError("the run did not end with the child's failure");
            break;
        }
    }
}
BENCHMARK(captured_run_failed_exit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A second holder of the store lock gives up after its retries; the time it waits.
void store_lock_busy(benchmark::State& state) {
    Scratch scratch;
    const fs::path store = scratch.path() / "latest-lifecycle.json";
    auto held = codex_hooks::StoreLock::acquire(store);
    if (!held) {
        state.SkipWithError("the first holder did not get the lock");
        return;
    }
    for (auto _ : state) {
        const auto second = codex_hooks::StoreLock::acquire(store);
        if (second || second.error() != codex_hooks::CodexHookError::StoreBusy) {
            state.SkipWithError("the second holder was not refused");
            break;
        }
    }
}
BENCHMARK(store_lock_busy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A lock file left behind by a holder that is gone is taken over at once.
void store_lock_leftover(benchmark::State& state) {
    Scratch scratch;
    const fs::path store = scratch.path() / "latest-lifecycle.json";
    const fs::path leftover = scratch.path() / ".latest-lifecycle.json.vellumgate-lock";
    for (auto _ : state) {
        state.PauseTiming();
        { std::ofstream(leftover) << "999999:12345678901\n"; }
        ::chmod(leftover.c_str(), 0600);
        state.ResumeTiming();
        const auto lock = codex_hooks::StoreLock::acquire(store);
        if (!lock) {
            state.SkipWithError("the leftover lock was not taken over");
            break;
        }
    }
}
BENCHMARK(store_lock_leftover)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
