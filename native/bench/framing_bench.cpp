// Lines per second through the reader thread and the pending queue, and the request round trip
// against the fake Codex program. The goal for 1 KiB lines is at least 50,000 per second.

#include "codex_app_server/codex_app_server.h"
#include "fakes/fake_codex_scenario.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace wrenfold::codex_app_server;
using namespace wrenfold::codex_protocol;
using nlohmann::json;

// A notification line of about `bytes` bytes, line feed included.
std::string notification_line(std::size_t bytes) {
    // With this 43-character prefix and the 4-character suffix, 1024 bytes leaves 977 for the x's.
    // `bytes` must be at least 47: below that the unsigned subtraction wraps and the string
    // constructor throws.
    const std::string prefix = R"({"method":"item/started","params":{"text":")";
    const std::string suffix = "\"}}\n";
    return prefix + std::string(bytes - prefix.size() - suffix.size(), 'x') + suffix;
}

void lines_through_queue(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const std::string line = notification_line(bytes);
    constexpr std::size_t batch = 2048;  // below the queue's bound
    // Built once, outside the timed loop: 2 MiB for the 1 KiB lines, 128 MiB for the 64 KiB ones.
    std::string block;
    for (std::size_t i = 0; i < batch; ++i) block += line;
    for (auto _ : state) {
        // Each iteration gets fresh pipes and a fresh connection, so the pending count starts from
        // zero; their set-up is part of the measured time.
        auto to_server = make_pipe();
        auto from_server = make_pipe();
        auto connection = AppServerConnection::over_pipes(std::move(to_server->write_end),
                                                          std::move(from_server->read_end));
        // A thread of its own, because a block this large does not fit in a pipe and the write
        // waits until the other end is read.
        std::thread writer([fd = std::move(from_server->write_end), &block]() mutable {
            std::string_view rest = block;
            while (!rest.empty()) {
                // A write may take only part of the block, so the view moves on by what was
                // accepted.
                const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
                if (n <= 0) return;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        });
        // Ends once the whole batch is pending, or as soon as the connection reports that it can
        // buffer no more.
        while (connection.pending().size() < batch) {
            if (!connection.buffer_available()) break;
        }
        writer.join();
        benchmark::DoNotOptimize(connection.pending().size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * bytes));
}
// Real time, because the writer's work happens off the benchmark thread and its CPU time would
// miss it.
BENCHMARK(lines_through_queue)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

void request_round_trip(benchmark::State& state) {
    // The process id keeps the scratch homes of simultaneous runs apart.
    const auto home = std::filesystem::temp_directory_path() / ("framing-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "codex-home");
    const auto executable = wrenfold::tests::fake_codex::install(home);
    ::setenv("CODEX_HOME", (home / "codex-home").c_str(), 1);
    CodexProfileSpec spec = CodexProfileSpec::current_companion();
    spec.codex_home = home / "codex-home";
    auto connection = CodexAppServerClient{executable, default_request_timeout}.connect(spec);
    if (!connection) {
        state.SkipWithError("the fake did not connect");
        return;
    }
    // Counts up across iterations, so no two requests on this connection share an id.
    std::int64_t id = 2;
    for (auto _ : state) {
        auto result = connection->request(id++, "thread/list", json{{"limit", 1}});
        if (!result) {
            state.SkipWithError("a request failed");
            // Leaves the loop, not the function, so the scratch home is still removed.
            break;
        }
    }
    std::filesystem::remove_all(home);
}
BENCHMARK(request_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
