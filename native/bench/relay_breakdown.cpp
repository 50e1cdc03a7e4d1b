// Where a stored hook event's time goes, step by step, inside one process: binding the call to
// its installation (the install receipt, the hooks configuration, the canonical paths), the
// store lock, the read of the stored record, and the write of the new one with its two flushes
// and its rename. The process's own start-up is measured by running the relay itself (see run).
//
//   relay-breakdown <runs> <executable> <relay options...>
//
// The options are those relay-setup printed for <executable>. Prints one line of JSON: the
// median of each step in microseconds.

#include "bench_support.h"
#include "codex_hooks/hook_config.h"
#include "codex_hooks/lifecycle_store.h"
#include "codex_hooks/private_state.h"
#include "codex_hooks/relay_entry.h"
#include "codex_hooks/settings_manager.h"
#include "common/private_files.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace wrenfold::codex_hooks;
namespace common = wrenfold::common;
namespace fs = std::filesystem;
using wrenfold::bench::median_time;

// A step that failed makes every figure meaningless, so the benchmark stops at once.
void require(bool ok, const char* step) {
    if (ok) return;
    std::fprintf(stderr, "relay-breakdown: %s failed\n", step);
    std::exit(1);
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: relay-breakdown <runs> <executable> <relay options...>\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const fs::path executable = argv[2];
    std::vector<char*> arguments{argv[0], const_cast<char*>("codex-hook-relay")};
    arguments.insert(arguments.end(), argv + 3, argv + argc);
    const auto invocation = parse_codex_hook_relay_options(arguments);
    require(invocation.has_value(), "the options");
    const auto store = bind_codex_hook_relay(*invocation, executable);
    require(store.has_value(), "binding");
    const std::string event =
        R"({"hook_event_name":"UserPromptSubmit","session_id":"bench-session","turn_id":"bench-turn"})";

    const double receipt = median_time(
        runs, [&] { require(read_codex_hook_install_receipt(invocation->receipt).has_value(), "the receipt"); });
    const fs::path hooks_config = read_codex_hook_install_receipt(invocation->receipt)->hooks_config_path;
    const double config = median_time(runs, [&] { require(read_hook_config(hooks_config).has_value(), "the config"); });
    const double paths = median_time(runs, [&] {
        require(common::canonical_executable(executable) && common::canonical_candidate(invocation->store) &&
                    common::canonical_existing_private_file(invocation->receipt),
                "the canonical paths");
    });
    const double bind = median_time(
        runs, [&] { require(bind_codex_hook_relay(*invocation, executable).has_value(), "binding"); });
    const double lock = median_time(runs, [&] { require(StoreLock::acquire(*store).has_value(), "the lock"); });
    const double read = median_time(runs, [&] { require(read_existing_envelope(*store).has_value(), "the read"); });
    auto record = normalize_codex_hook(event, now_ms());
    require(record.has_value(), "the event");
    const double write = median_time(runs, [&] {
        ++record->observed_at_unix_ms;
        require(write_envelope_atomically(*store, *record).has_value(), "the write");
    });
    std::uint64_t observed = record->observed_at_unix_ms;
    const double ingest = median_time(runs, [&] {
        ++observed;
        const auto outcome = CodexHookStore(*store).ingest(event, observed, observed);
        require(outcome && std::holds_alternative<HookStored>(*outcome), "the ingest");
    });
    std::printf(
        "{\"runs\": %d, \"receipt_us\": %.1f, \"hooks_config_us\": %.1f, \"canonical_paths_us\": %.1f, "
        "\"bind_us\": %.1f, \"lock_us\": %.1f, \"read_us\": %.1f, \"write_flush_rename_us\": %.1f, "
        "\"ingest_us\": %.1f}\n",
        runs, receipt, config, paths, bind, lock, read, write, ingest);
    return 0;
}
