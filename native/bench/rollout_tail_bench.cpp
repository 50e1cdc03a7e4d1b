// The project listing of running tasks whose turn started at the top of a long rollout, so that
// finding their state means looking at every line, against `cat` reading the same files once in
// the same run, for 1 to 32 tasks and rollouts of 1 to 100 MiB:
// - a first listing costs at most 3x `cat`;
// - a restart (a new state over the same private store) with the files unchanged costs at most
//   1.2x an unchanged re-listing of a state that keeps running.
//
// `BENCH_ROLLOUT_MIB` caps the rollout size (default 100), for a machine short of disk or time, and
// `BENCH_ROLLOUT_ROWS` picks rows by name ("1x1,10x100").
// Prints the figures and the goals; never fails on them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "turn_steps.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "support/codex_home.h"
#include "support/rollout_records.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace wrenfold;
using codex_desktop_activity::CodexDesktopActivityState;
using codex_desktop_activity::CodexDesktopTaskState;
namespace fs = std::filesystem;
namespace rollout = tests::rollout;

constexpr std::size_t mebibyte = std::size_t{1024} * 1024;

// Each line of a command's output quotes a record that names a completion, as real tool output
// quotes JSON and names record types.
constexpr std::string_view quoting_output =
    R"({"type": "event_msg", "payload": {"type": "task_complete"}} needle here)";

// A rollout whose only turn started on its second line and is still running.
std::string running_from_the_top(std::size_t bytes) {
    std::string text = rollout::rollout_text(
        {rollout::user_message("Find the needle"), rollout::task_started("turn-1")});
    text.reserve(bytes + 8192);
    for (int step = 0; text.size() < bytes; ++step) text += bench::turn_step(step, quoting_output);
    return text;
}

// Wall time of `cat` reading the files once into /dev/null, in milliseconds.
double cat_ms(const std::vector<fs::path>& files) {
    std::vector<std::string> arguments = {"cat"};
    for (const auto& file : files) arguments.push_back(file.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return bench::median_time<std::milli>(5, [&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        if (posix_spawnp(&child, "cat", &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    });
}

// The listing, checked: every task listed and running.
void list(const CodexDesktopActivityState& state, std::size_t tasks) {
    auto projects = state.projects();
    if (!projects || projects->size() != tasks) {
        std::fprintf(stderr, "the listing failed or listed the wrong roots\n");
        std::exit(1);
    }
    for (const auto& project : *projects) {
        if (project.lifecycle.state != CodexDesktopTaskState::Running || !project.lifecycle.active_turn_id) {
            std::fprintf(stderr, "a project is in the state %s\n",
                         std::string(codex_desktop_activity::task_state_text(project.lifecycle.state)).c_str());
            std::exit(1);
        }
    }
}

// A state as the application makes it at start-up, remembering its rollout positions in `store`.
CodexDesktopActivityState started_state(const tests::CodexHomeFixture& home, const fs::path& store) {
    return CodexDesktopActivityState::from_codex_home(home.codex_home(), store / "rollout-tails");
}

void run_row(std::size_t tasks, std::size_t mib, const std::string& content) {
    tests::CodexHomeFixture home(tests::CodexStateSchema::Codex0144);
    std::vector<fs::path> rollouts;
    for (std::size_t n = 1; n <= tasks; ++n) {
        home.add_thread(tests::numbered_thread(n, 1'700'000'000 + static_cast<std::int64_t>(n)));
        const std::string id = tests::codex_thread_id(n);
        home.append_rollout(id, content);
        rollouts.push_back(home.rollout_path(id));
    }
    const double total_mib = static_cast<double>(content.size() * tasks) / static_cast<double>(mebibyte);
    // Fewer rounds of the slow figures where the files are large.
    const int rounds = total_mib >= 1024 ? 1 : total_mib >= 100 ? 3 : 7;

    (void)cat_ms(rollouts);  // warms the page cache for both sides
    const double cat = cat_ms(rollouts);

    tests::TempDir stores;
    int store_number = 0;
    const double first = bench::median_time<std::milli>(rounds, [&] {
        const fs::path store = stores.path() / ("first-" + std::to_string(store_number++));
        list(started_state(home, store), tasks);
    });

    const fs::path store = stores.path() / "kept";
    list(started_state(home, store), tasks);
    const double restart = bench::median_time<std::milli>(rounds, [&] { list(started_state(home, store), tasks); });

    const auto running = started_state(home, store);
    list(running, tasks);
    const double unchanged = bench::median_time<std::milli>(21, [&] { list(running, tasks); });

    std::printf(
        "%2zu x %3zu MiB: first listing %9.1f ms, %6.2fx cat %8.1f ms (goal: at most 3x); restart %9.2f ms, "
        "%7.2fx unchanged re-listing %6.2f ms (goal: at most 1.2x)\n",
        tasks, mib, first, first / cat, cat, restart, restart / unchanged, unchanged);
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::size_t cap = 100;
    if (const char* limit = std::getenv("BENCH_ROLLOUT_MIB"); limit != nullptr && std::atoi(limit) > 0) {
        cap = static_cast<std::size_t>(std::atoi(limit));
    }
    struct Row {
        std::size_t tasks;
        std::size_t mib;
    };
    const Row rows[] = {{1, 1}, {32, 1}, {1, 100}, {10, 100}, {32, 100}};
    std::string content;
    std::size_t content_mib = 0;
    const char* only = std::getenv("BENCH_ROLLOUT_ROWS");
    for (const Row& row : rows) {
        const std::size_t mib = std::min(row.mib, cap);
        const std::string name = std::to_string(row.tasks) + "x" + std::to_string(row.mib);
        if (only != nullptr && ("," + std::string(only) + ",").find("," + name + ",") == std::string::npos) continue;
        if (mib != content_mib) {
            content = running_from_the_top(mib * mebibyte);
            content_mib = mib;
        }
        run_row(row.tasks, mib, content);
    }
    return 0;
}
