// The desktop listings' goals.
//
// The project listing, on a Codex home of 5,000 threads (250 roots with 19 descendants each) whose
// 32 newest roots are listed, each with a 4 MiB rollout, against a reference in the same run that
// reads each listed rollout once and parses each of its lines once:
// - a first listing costs at most twice the reference, also when every file is scanned whole;
// - an unchanged re-listing reads (rchar of /proc/self/io) no more than the database's size and
//   takes under 5% of the reference;
// - after 64 KiB are appended to each rollout, a listing reads about those bytes more and costs at
//   most twice parsing them plus an unchanged listing.
//
// The task list of a root whose conversation links 16 generated images of 1 MiB, against a
// reference that reads the rollout once and reads and hashes each image once:
// - the first task list costs at most three times the reference (the lifecycle and the
//   conversation each scan the tail);
// - an unchanged re-listing reads no image or rollout byte.
//
// Prints the figures and the goals; never fails on them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_activity/lifecycle.h"
#include "common/digest.h"
#include "support/image_files.h"
#include "support/codex_home.h"
#include "support/rollout_records.h"
#include "bench_support.h"
#include "turn_steps.h"

namespace {

using namespace wrenfold;
using codex_desktop_activity::CodexDesktopActivityState;
using codex_desktop_activity::CodexDesktopTaskState;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace rollout = tests::rollout;

constexpr int root_count = 250;
constexpr int threads_per_root = 20;
constexpr int listed_roots = 32;
constexpr std::size_t rollout_bytes = std::size_t{4} * 1024 * 1024;
constexpr std::size_t appended_bytes = std::size_t{64} * 1024;
constexpr std::int64_t first_update = 1'700'000'000;

// What reading /proc/self/io itself adds to rchar.
std::uint64_t rchar_overhead() {
    const std::uint64_t before = bench::rchar();
    const std::uint64_t after = bench::rchar();
    return after - before;
}

template <typename Work>
double median_ms(int rounds, Work&& work) {
    return wrenfold::bench::median_time<std::milli>(rounds, std::forward<Work>(work));
}

std::uint64_t thread_number(int root, int index) {
    return static_cast<std::uint64_t>(root) * threads_per_root + static_cast<std::uint64_t>(index) + 1;
}

// The 5,000 threads in one statement: every root is a user's thread with a binary tree of 19
// subagents below it, every seventh of them archived; root r was updated r * 100 s after the first.
void add_threads(tests::CodexHomeFixture& home) {
    std::string threads =
        "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title, "
        "sandbox_policy, approval_mode, archived, thread_source, model, reasoning_effort) VALUES ";
    std::string edges = "INSERT INTO thread_spawn_edges (parent_thread_id, child_thread_id, status) VALUES ";
    for (int root = 0; root < root_count; ++root) {
        for (int index = 0; index < threads_per_root; ++index) {
            const std::string id = tests::codex_thread_id(thread_number(root, index));
            const std::int64_t updated = first_update + std::int64_t{root} * 100 - index;
            if (root + index > 0) threads += ",";
            threads += "('" + id + "', '" + home.rollout_path(id).string() + "', " + std::to_string(updated) + ", " +
                       std::to_string(updated) + ", 'vscode', 'openai', '/work/project-" + std::to_string(root) +
                       "', 'Task " + std::to_string(index) + "', '{}', 'on-request', " +
                       (index > 0 && index % 7 == 0 ? "1" : "0") + ", '" + (index == 0 ? "user" : "subagent") +
                       "', 'gpt-5.2', 'medium')";
            if (index == 0) continue;
            const std::string parent = tests::codex_thread_id(thread_number(root, (index - 1) / 2));
            if (root + index > 1) edges += ",";
            edges += "('" + parent + "', '" + id + "', 'open')";
        }
    }
    home.execute("BEGIN;" + threads + ";" + edges + ";COMMIT;PRAGMA wal_checkpoint(TRUNCATE);");
}

std::string steps_of(std::size_t bytes, int& step) {
    std::string text;
    while (text.size() < bytes) text += bench::turn_step(step++, "needle here");
    return text;
}

// A rollout of finished turns that ends in a running one: its state is found near the end.
std::string rollout_ending_in_a_turn(std::size_t bytes) {
    std::string text;
    int step = 0;
    for (int turn = 0; text.size() < bytes; ++turn) {
        const std::string n = std::to_string(turn);
        text += rollout::rollout_text({rollout::user_message("Request " + n), rollout::task_started("turn-" + n)});
        text += steps_of(64 * 1024, step);
        if (text.size() < bytes) text += rollout::rollout_text({rollout::task_complete("Finished " + n)});
    }
    return text;
}

// A rollout with answers and commands only, no request and no turn's start or end: a backward
// scan reads every line of it.
std::string rollout_scanned_whole(std::size_t bytes) {
    int step = 0;
    return steps_of(bytes, step);
}

void append(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_whole(const fs::path& path) {
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Keeps the reference's digests from being optimised away.
volatile unsigned digest_sink = 0;

// Parses every line once; the count of records keeps the work from being optimised away.
std::size_t parse_lines(std::string_view text) {
    std::size_t records = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (codex_desktop_activity::parse_rollout_line(text.substr(at, end - at))) ++records;
        at = end + 1;
    }
    return records;
}

// The listing, checked: 32 projects in the expected state.
void list(const CodexDesktopActivityState& state, CodexDesktopTaskState expected) {
    auto projects = state.projects();
    if (!projects || projects->size() != listed_roots) {
        std::fprintf(stderr, "the listing failed or listed the wrong roots\n");
        std::exit(1);
    }
    for (const auto& project : *projects) {
        if (project.lifecycle.state != expected) {
            std::fprintf(stderr, "a project is in the state %s\n",
                         std::string(codex_desktop_activity::task_state_text(project.lifecycle.state)).c_str());
            std::exit(1);
        }
    }
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
    CodexDesktopTaskState state;
};

void run_shape(const Shape& shape) {
    tests::CodexHomeFixture home(tests::CodexStateSchema::Codex0144);
    add_threads(home);
    std::vector<fs::path> rollouts;
    const std::string content = shape.make(rollout_bytes);
    for (int root = root_count - listed_roots; root < root_count; ++root) {
        const std::string id = tests::codex_thread_id(thread_number(root, 0));
        home.append_rollout(id, content);
        rollouts.push_back(home.rollout_path(id));
    }
    std::uintmax_t database_bytes = fs::file_size(home.database_path());
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code missing;
        const auto size = fs::file_size(home.database_path().string() + suffix, missing);
        if (!missing) database_bytes += size;
    }
    const std::uint64_t overhead = rchar_overhead();

    std::size_t records = 0;
    const auto reference = [&] {
        for (const auto& path : rollouts) records += parse_lines(read_whole(path));
    };
    reference();  // warms the page cache for both sides
    const double reference_ms = median_ms(5, reference);

    const double query_ms = median_ms(11, [&] {
        if (!CodexDesktopActivityState::from_codex_home(home.codex_home()).root_thread_rows()) std::exit(1);
    });
    std::uint64_t first_read = 0;
    const double first_ms = median_ms(5, [&] {
        const auto state = CodexDesktopActivityState::from_codex_home(home.codex_home());
        const std::uint64_t before = bench::rchar();
        list(state, shape.state);
        first_read = bench::rchar() - before - overhead;
    });

    const auto state = CodexDesktopActivityState::from_codex_home(home.codex_home());
    list(state, shape.state);
    constexpr int unchanged_rounds = 51;
    const std::uint64_t unchanged_before = bench::rchar();
    const double unchanged_ms = median_ms(unchanged_rounds, [&] { list(state, shape.state); });
    const double unchanged_read = static_cast<double>(bench::rchar() - unchanged_before - overhead) /
                                  static_cast<double>(unchanged_rounds);

    int step = 1'000'000;
    const std::string appended = steps_of(appended_bytes, step);
    const double parse_appended_ms = median_ms(11, [&] {
        for (std::size_t i = 0; i < rollouts.size(); ++i) records += parse_lines(appended);
    });
    std::vector<double> grown_samples;
    std::vector<double> grown_reads;
    for (int round = 0; round < 11; ++round) {
        for (const auto& path : rollouts) append(path, appended);
        const std::uint64_t before = bench::rchar();
        const auto start = Clock::now();
        list(state, CodexDesktopTaskState::Running);
        grown_samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        grown_reads.push_back(static_cast<double>(bench::rchar() - before - overhead));
    }
    std::sort(grown_samples.begin(), grown_samples.end());
    std::sort(grown_reads.begin(), grown_reads.end());
    const double grown_ms = grown_samples[grown_samples.size() / 2];
    const double grown_extra_read = grown_reads[grown_reads.size() / 2] - unchanged_read;
    const double appended_total = static_cast<double>(appended.size() * rollouts.size());

    std::printf("-- %s (%zu records parsed by the reference passes) --\n", shape.name, records);
    std::printf("reference, reading the %d rollouts of %.1f MiB and parsing every line once: %.1f ms\n", listed_roots,
                static_cast<double>(content.size()) / (1024.0 * 1024.0), reference_ms);
    std::printf("the projects query alone on %d threads: %.2f ms\n", root_count * threads_per_root, query_ms);
    std::printf("first listing: %.1f ms, %.2fx the reference (goal: at most 2x), %.1f MiB read\n", first_ms,
                first_ms / reference_ms, static_cast<double>(first_read) / (1024.0 * 1024.0));
    std::printf(
        "unchanged re-listing: %.2f ms, %.2f%% of the reference (goal: under 5%%); %.0f bytes read against "
        "a database of %ju bytes (goal: no more)\n",
        unchanged_ms, 100.0 * unchanged_ms / reference_ms, unchanged_read, database_bytes);
    std::printf(
        "after %zu bytes (64 KiB in whole lines) appended to each rollout: %.2f ms against %.2f ms parsing "
        "them plus %.2f ms unchanged, %.2fx (goal: at most 2x); %.0f bytes read beyond an unchanged listing "
        "for %.0f appended (goal: about those)\n",
        appended.size(), grown_ms, parse_appended_ms, unchanged_ms, grown_ms / (parse_appended_ms + unchanged_ms),
        grown_extra_read, appended_total);
}

constexpr int conversation_images = 16;
constexpr std::size_t image_size = std::size_t{1024} * 1024;

// A root's rollout of 4 MiB in which the answers of the first sixteen turns link an image each,
// among the outputs of the commands of about 35 turns; it ends in a running turn. Its conversation
// holds fewer than 64 messages, so the backward build reads the whole file.
std::string rollout_with_images(const std::vector<fs::path>& images) {
    std::string text;
    for (std::size_t turn = 0; text.size() < rollout_bytes; ++turn) {
        const std::string n = std::to_string(turn);
        text += rollout::rollout_text({rollout::user_message("Request " + n), rollout::task_started("turn-" + n)});
        for (int output = 0; output < 40; ++output) {
            const std::string output_text(3'000, 'o');
            text += rollout::rollout_text({rollout::tool_output(output_text)});
        }
        if (turn < images.size()) {
            text += rollout::rollout_text({rollout::assistant_message("Made chart " + n + ":\n![Chart " + n + "](" +
                                                                      images[turn].string() + ")")});
        }
        if (text.size() < rollout_bytes) text += rollout::rollout_text({rollout::task_complete("Finished " + n)});
    }
    return text;
}

void run_conversation() {
    tests::CodexHomeFixture home(tests::CodexStateSchema::Codex0144);
    tests::CodexThreadFixture root;
    root.id = tests::codex_thread_id(1);
    home.add_thread(root);
    std::vector<fs::path> images;
    for (int n = 0; n < conversation_images; ++n) {
        const fs::path path = home.codex_home() / "generated_images" / tests::codex_thread_id(99) /
                              ("chart-" + std::to_string(n) + ".png");
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << tests::image_bytes("image/png", image_size, static_cast<unsigned>(n));
        images.push_back(path);
    }
    home.append_rollout(root.id, rollout_with_images(images));
    const fs::path rollout_path = home.rollout_path(root.id);
    const std::uint64_t overhead = rchar_overhead();

    const auto reference = [&] {
        digest_sink = digest_sink + static_cast<unsigned>(read_whole(rollout_path).size());
        for (const auto& image : images) digest_sink = digest_sink + common::sha256(read_whole(image))[0];
    };
    reference();  // warms the page cache for both sides
    const double reference_ms = median_ms(5, reference);

    const auto list_tasks = [&](const CodexDesktopActivityState& state) {
        auto tasks = state.project_tasks(root.id);
        std::size_t shown = 0;
        if (tasks && !tasks->empty() && tasks->front().conversation) {
            for (const auto& message : tasks->front().conversation->messages) shown += message.images.size();
        }
        if (shown != conversation_images) {
            std::fprintf(stderr, "the task list shows %zu images\n", shown);
            std::exit(1);
        }
    };
    std::uint64_t first_read = 0;
    const double first_ms = median_ms(5, [&] {
        const auto state = CodexDesktopActivityState::from_codex_home(home.codex_home());
        const std::uint64_t before = bench::rchar();
        list_tasks(state);
        first_read = bench::rchar() - before - overhead;
    });

    const auto state = CodexDesktopActivityState::from_codex_home(home.codex_home());
    list_tasks(state);
    constexpr int rounds = 51;
    std::uint64_t before = bench::rchar();
    const double unchanged_ms = median_ms(rounds, [&] { list_tasks(state); });
    const double unchanged_read = static_cast<double>(bench::rchar() - before - overhead) / rounds;
    before = bench::rchar();
    for (int round = 0; round < rounds; ++round) {
        if (!state.task_rows(root.id)) std::exit(1);
    }
    const double queries_read = static_cast<double>(bench::rchar() - before - overhead) / rounds;

    std::printf("-- a root whose conversation links %d generated images of 1 MiB --\n", conversation_images);
    std::printf("reference, reading its %.1f MiB rollout once and reading and hashing each image once: %.1f ms\n",
                static_cast<double>(fs::file_size(rollout_path)) / (1024.0 * 1024.0), reference_ms);
    std::printf("first task list: %.1f ms, %.2fx the reference (goal: at most 3x), %.1f MiB read\n", first_ms,
                first_ms / reference_ms, static_cast<double>(first_read) / (1024.0 * 1024.0));
    std::printf(
        "unchanged re-listing: %.2f ms; %.0f bytes read, %.0f of them by its two database queries, so %.0f "
        "of images or the rollout (goal: none)\n",
        unchanged_ms, unchanged_read, queries_read, unchanged_read - queries_read);
}

}  // namespace

int main() {
    const Shape shapes[] = {
        {"rollouts ending in a running turn", rollout_ending_in_a_turn, CodexDesktopTaskState::Running},
        {"rollouts a listing scans whole", rollout_scanned_whole, CodexDesktopTaskState::Running},
    };
    for (const Shape& shape : shapes) run_shape(shape);
    run_conversation();
    return 0;
}
