// A Codex state database built from the input as a graph of threads and spawn edges, which may
// repeat, loop and reach a thread along many paths, as a database without a key on its edges can.
// The first byte gives the number of threads, the next one byte per thread (archived, started by
// the user or not, milliseconds stored or only seconds, and the time) and each pair after them
// an edge. What the reader answers must be what a plain walk of the graph gives: the projects
// listing its roots, each with the count of its distinct live descendants and the latest time;
// and for a spread of the threads, the task list (each live descendant of a root once, under the
// least of its parents; "not a root task" for any other thread) and whether a root hangs above.

#include "codex_desktop_activity/codex_desktop_activity.h"

#include "fuzz_folder.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace wrenfold::codex_desktop_activity;

constexpr std::size_t max_threads = 64;

struct Thread {
    std::string id;
    bool archived = false;
    bool user = true;
    std::int64_t seconds = 0;
    std::optional<std::int64_t> milliseconds;
    [[nodiscard]] std::int64_t unix_ms() const { return milliseconds ? *milliseconds : seconds * 1000; }
};

struct Graph {
    std::vector<Thread> threads;
    std::vector<std::pair<std::size_t, std::size_t>> edges;
};

[[nodiscard]] std::string thread_id(std::size_t number) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zx", number);
    return id;
}

[[nodiscard]] Graph graph_of(const std::uint8_t* data, std::size_t size) {
    Graph graph;
    if (size == 0) return graph;
    const std::size_t count = std::min<std::size_t>(2 + data[0] % (max_threads - 1), size - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t flags = data[1 + i];
        Thread thread;
        thread.id = thread_id(i + 1);
        thread.archived = (flags & 1) != 0;
        thread.user = (flags & 2) == 0;
        thread.seconds = 1'700'000'000 + (flags >> 3);
        if ((flags & 4) == 0) thread.milliseconds = thread.seconds * 1000 + 17;
        graph.threads.push_back(std::move(thread));
    }
    for (std::size_t at = 1 + count; at + 1 < size; at += 2) {
        graph.edges.emplace_back(data[at] % count, data[at + 1] % count);
    }
    return graph;
}

void must(sqlite3* database, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(database));
        std::abort();
    }
}

// Only the columns the reader relies on, with no key on the edges but indexes on the ids as
// Codex has, in one transaction.
void write_database(const std::filesystem::path& path, const Graph& graph) {
    std::filesystem::remove(path);
    sqlite3* database = nullptr;
    must(database, sqlite3_open(path.c_str(), &database));
    // Nothing needs the file to outlast a crash, and a flush per input would be most of the time.
    must(database,
         sqlite3_exec(database, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr));
    must(database, sqlite3_exec(database,
                                "BEGIN; CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, "
                                "archived INTEGER, thread_source TEXT, updated_at INTEGER, updated_at_ms INTEGER, "
                                "model TEXT, reasoning_effort TEXT); "
                                "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT); "
                                "CREATE INDEX threads_by_id ON threads (id); "
                                "CREATE INDEX edges_by_parent ON thread_spawn_edges (parent_thread_id); "
                                "CREATE INDEX edges_by_child ON thread_spawn_edges (child_thread_id);",
                                nullptr, nullptr, nullptr));
    sqlite3_stmt* thread = nullptr;
    must(database, sqlite3_prepare_v2(database,
                                      "INSERT INTO threads VALUES (?1, '/rollouts/' || ?1 || '.jsonl', "
                                      "'/home/user/project', 'Task', ?2, ?3, ?4, ?5, NULL, NULL)",
                                      -1, &thread, nullptr));
    for (const Thread& row : graph.threads) {
        sqlite3_bind_text(thread, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(thread, 2, row.archived ? 1 : 0);
        sqlite3_bind_text(thread, 3, row.user ? "user" : "subagent", -1, SQLITE_STATIC);
        sqlite3_bind_int64(thread, 4, row.seconds);
        if (row.milliseconds) {
            sqlite3_bind_int64(thread, 5, *row.milliseconds);
        } else {
            sqlite3_bind_null(thread, 5);
        }
        must(database, sqlite3_step(thread));
        sqlite3_reset(thread);
    }
    sqlite3_finalize(thread);
    sqlite3_stmt* edge = nullptr;
    must(database, sqlite3_prepare_v2(database, "INSERT INTO thread_spawn_edges VALUES (?1, ?2)", -1, &edge, nullptr));
    for (const auto& [parent, child] : graph.edges) {
        sqlite3_bind_text(edge, 1, graph.threads[parent].id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(edge, 2, graph.threads[child].id.c_str(), -1, SQLITE_TRANSIENT);
        must(database, sqlite3_step(edge));
        sqlite3_reset(edge);
    }
    sqlite3_finalize(edge);
    must(database, sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr));
    must(database, sqlite3_close(database));
}

// The depth of each thread that a walk from `root` reaches in at most `spawn_depth_limit` edges;
// with `live_only` the walk stops at an archived child, as the projects listing's does.
[[nodiscard]] std::map<std::size_t, std::int64_t> walk(const Graph& graph, std::size_t root, bool live_only) {
    std::map<std::size_t, std::int64_t> depth{{root, 0}};
    std::vector<std::size_t> layer{root};
    for (std::int64_t level = 1; level <= spawn_depth_limit && !layer.empty(); ++level) {
        std::vector<std::size_t> next;
        for (const std::size_t parent : layer) {
            for (const auto& [from, child] : graph.edges) {
                if (from != parent || (live_only && graph.threads[child].archived)) continue;
                if (depth.emplace(child, level).second) next.push_back(child);
            }
        }
        layer = std::move(next);
    }
    return depth;
}

[[nodiscard]] bool is_root(const Graph& graph, std::size_t index) {
    const Thread& thread = graph.threads[index];
    if (thread.archived || !thread.user) return false;
    return std::none_of(graph.edges.begin(), graph.edges.end(), [&](const auto& edge) { return edge.second == index; });
}

void check_projects(const CodexDesktopActivityState& state, const Graph& graph) {
    const auto rows = state.root_thread_rows();
    if (!rows) std::abort();
    std::vector<RootThreadRow> expected;
    for (std::size_t index = 0; index < graph.threads.size(); ++index) {
        if (!is_root(graph, index)) continue;
        RootThreadRow row;
        row.id = graph.threads[index].id;
        row.rollout_path = "/rollouts/" + row.id + ".jsonl";
        row.cwd = "/home/user/project";
        row.updated_at = graph.threads[index].unix_ms();
        for (const auto& [reached, depth] : walk(graph, index, true)) {
            row.updated_at = std::max(row.updated_at, graph.threads[reached].unix_ms());
            if (depth > 0) ++row.child_count;
        }
        expected.push_back(std::move(row));
    }
    std::sort(expected.begin(), expected.end(), [](const RootThreadRow& a, const RootThreadRow& b) {
        return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id > b.id;
    });
    if (expected.size() > static_cast<std::size_t>(root_row_limit)) expected.resize(root_row_limit);
    if (*rows != expected) std::abort();
}

// The root's list: the root, then each live thread the edge walk reaches (through archived
// threads too), once, under the least parent whose edge the walk took; newest first.
void check_tasks(const CodexDesktopActivityState& state, const Graph& graph, std::size_t root) {
    const auto rows = state.task_rows(graph.threads[root].id);
    if (!rows || rows->empty() || rows->front().id != graph.threads[root].id) std::abort();
    const auto depth = walk(graph, root, false);
    std::map<std::size_t, std::string> least_parent;
    for (const auto& [parent, child] : graph.edges) {
        const auto reached = depth.find(parent);
        if (reached == depth.end() || reached->second >= spawn_depth_limit) continue;
        auto [at, added] = least_parent.emplace(child, graph.threads[parent].id);
        if (!added) at->second = std::min(at->second, graph.threads[parent].id);
    }
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& [child, parent] : least_parent) {
        if (!graph.threads[child].archived) order.emplace_back(graph.threads[child].unix_ms(), graph.threads[child].id);
    }
    std::sort(order.begin(), order.end(), std::greater<>());
    if (order.size() > static_cast<std::size_t>(descendant_row_limit)) order.resize(descendant_row_limit);
    if (rows->size() != 1 + order.size()) std::abort();
    for (std::size_t i = 0; i < order.size(); ++i) {
        const ProjectTaskRow& row = (*rows)[1 + i];
        const auto number = std::stoul(row.id.substr(24), nullptr, 16) - 1;
        if (row.id != order[i].second || row.updated_at != order[i].first ||
            row.parent_thread_id != least_parent.at(number)) {
            std::abort();
        }
    }
}

// Each query opens a connection of its own, which is most of an input's time: the per-thread
// queries are asked of a spread of at most this many threads.
constexpr std::size_t max_threads_asked = 6;

[[nodiscard]] std::vector<std::size_t> threads_asked(const Graph& graph) {
    std::vector<std::size_t> asked;
    const std::size_t count = graph.threads.size();
    const std::size_t stride = (count + max_threads_asked - 1) / max_threads_asked;
    for (std::size_t index = 0; index < count; index += stride) asked.push_back(index);
    return asked;
}

// A thread is observed when it is live and a root, or a root is at most the depth limit above it.
void check_observed(const CodexDesktopActivityState& state, const Graph& graph) {
    std::set<std::size_t> below_a_root;
    for (std::size_t index = 0; index < graph.threads.size(); ++index) {
        if (!is_root(graph, index)) continue;
        for (const auto& [reached, depth] : walk(graph, index, false)) below_a_root.insert(reached);
    }
    for (const std::size_t index : threads_asked(graph)) {
        const auto cwd = state.known_observed_thread_cwd(graph.threads[index].id);
        const bool observed = !graph.threads[index].archived && below_a_root.count(index) > 0;
        if (observed ? (!cwd || *cwd != "/home/user/project")
                     : (cwd || cwd.error() != CodexDesktopActivityError::NotRootTask)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Graph graph = graph_of(data, size);
    if (graph.threads.empty()) return 0;
    static const auto codex_home = [] {
        auto home = wrenfold::fuzz::fuzz_folder().path() / "codex";
        std::filesystem::create_directories(home);
        return home;
    }();
    // Every query opens the database afresh, so one state serves every input.
    static const auto state = CodexDesktopActivityState::from_codex_home(codex_home);
    write_database(codex_home / "state_5.sqlite", graph);
    check_projects(state, graph);
    for (const std::size_t index : threads_asked(graph)) {
        if (is_root(graph, index)) {
            check_tasks(state, graph, index);
        } else if (const auto rows = state.task_rows(graph.threads[index].id);
                   rows || rows.error() != CodexDesktopActivityError::NotRootTask) {
            std::abort();
        }
    }
    check_observed(state, graph);
    return 0;
}
