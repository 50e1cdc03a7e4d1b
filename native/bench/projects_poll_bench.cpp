// The project listing's poll against the size of the Codex history.
//
// For Codex homes of 1,000 to 50,000 threads, built in SQL as Codex writes them (a first message
// and a preview of 1 KiB each per thread, one root in 20 with a tree of 19 sub-agents below it,
// every seventh sub-agent archived, the 32 newest roots each with a finished rollout):
// - an unchanged re-listing, on one state kept across the polls: at 50,000 threads at most 1.2x
//   its time at 1,000 threads, and under 2 ms;
// - a changed poll of the same answer (Codex has just written a listed root's token count) costs
//   at most 3x, in the same run, the anchor: one query on a connection kept open that reads only
//   the 32 roots the listing shows, their rows and their trees' live sub-agents, after the same
//   kind of write. The time of reading only the 32 root rows is printed beside it.
//
// Prints the figures and the goals; never fails on them.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "support/codex_home.h"
#include "support/rollout_records.h"
#include "bench_support.h"

namespace {

using namespace wrenfold;
using codex_desktop_activity::CodexDesktopActivityState;
namespace fs = std::filesystem;

constexpr int threads_per_root = 20;
constexpr int listed_roots = 32;
constexpr std::int64_t first_update = 1'700'000'000;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "projects-poll-bench: %s\n", why.c_str());
    std::exit(1);
}

struct ConnectionCloser {
    void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Connection open(const fs::path& database, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(database.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK) die("cannot open " + database.string());
    return connection;
}

void run(sqlite3* connection, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message != nullptr ? message : "unknown error";
        sqlite3_free(message);
        die("SQL failed: " + reason);
    }
}

Statement prepare(sqlite3* connection, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        die(std::string("cannot prepare: ") + sqlite3_errmsg(connection));
    }
    return Statement(raw);
}

// Steps the statement to its end and resets it; the number of rows.
int drain(sqlite3_stmt* statement) {
    int rows = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) ++rows;
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) die("a query failed");
    return rows;
}

// Thread n (from 1) is in tree (n - 1) / 20, as its root when (n - 1) % 20 is 0 and otherwise as
// sub-agent (n - 1) % 20, below sub-agent ((n - 1) % 20 - 1) / 2 of the same tree (a binary tree).
// Root r was updated r * 100 s after the first, its sub-agent i i seconds before it.
std::string threads_sql(int thread_count) {
    const std::string n = "(x + 1)";
    const std::string tree = "(x / 20)";
    const std::string index = "(x % 20)";
    const std::string updated = std::to_string(first_update) + " + " + tree + " * 100 - " + index;
    const std::string id = "printf('00000000-0000-4000-8000-%012x', " + n + ")";
    return "WITH RECURSIVE counter(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM counter WHERE x < " +
           std::to_string(thread_count - 1) +
           ")\n"
           "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title, "
           "sandbox_policy, approval_mode, tokens_used, has_user_event, archived, cli_version, first_user_message, "
           "model, reasoning_effort, thread_source, preview)\n"
           "SELECT " +
           id + ", printf('/home/user/.codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-%s.jsonl', " + id + "), " +
           updated + ", " + updated + ", 'vscode', 'openai', '/work/project-' || " + tree + ", 'Task ' || " + index +
           ", '{\"type\":\"workspace-write\"}', 'on-request', 1000 * x, 1, " + "(" + index + " > 0 AND " + index +
           " % 7 = 0), '0.144.6', hex(randomblob(512)), 'gpt-5.2', 'medium', " + "CASE WHEN " + index +
           " = 0 THEN 'user' ELSE 'subagent' END, hex(randomblob(512))\nFROM counter";
}

std::string edges_sql(int thread_count) {
    return "WITH RECURSIVE counter(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM counter WHERE x < " +
           std::to_string(thread_count - 1) +
           ")\n"
           "INSERT INTO thread_spawn_edges (parent_thread_id, child_thread_id, status)\n"
           "SELECT printf('00000000-0000-4000-8000-%012x', (x / 20) * 20 + ((x % 20) - 1) / 2 + 1), "
           "printf('00000000-0000-4000-8000-%012x', x + 1), 'open'\n"
           "FROM counter WHERE x % 20 > 0";
}

std::string root_id(int tree) {
    return tests::codex_thread_id(static_cast<std::uint64_t>(tree) * threads_per_root + 1);
}

std::uintmax_t database_bytes(const fs::path& database) {
    std::uintmax_t bytes = fs::file_size(database);
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code missing;
        const auto size = fs::file_size(database.string() + suffix, missing);
        if (!missing) bytes += size;
    }
    return bytes;
}

// The 32 newest roots, newest first, as a list of SQL strings.
std::string listed_ids_sql(int tree_count) {
    std::string ids;
    for (int tree = tree_count - 1; tree >= tree_count - listed_roots; --tree) {
        if (!ids.empty()) ids += ", ";
        ids += "'" + root_id(tree) + "'";
    }
    return ids;
}

// The anchor: the 32 listed roots' rows with the latest time and the count of the live
// sub-agents of each one's tree, and nothing else of the history.
std::string anchor_sql(int tree_count) {
    return "WITH RECURSIVE tree(root, id, depth) AS (\n"
           "  SELECT id, id, 0 FROM threads WHERE id IN (" +
           listed_ids_sql(tree_count) +
           ")\n"
           "  UNION\n"
           "  SELECT tree.root, edge.child_thread_id, tree.depth + 1\n"
           "  FROM tree CROSS JOIN thread_spawn_edges edge CROSS JOIN threads child\n"
           "  WHERE edge.parent_thread_id = tree.id AND child.id = edge.child_thread_id\n"
           "    AND tree.depth < 8 AND child.archived = 0)\n"
           "SELECT root.id, root.rollout_path, root.cwd, root.model, root.reasoning_effort,\n"
           "       MAX(member.updated_at_ms), COUNT(*) - 1\n"
           "FROM tree CROSS JOIN threads member CROSS JOIN threads root\n"
           "WHERE member.id = tree.id AND root.id = tree.root\n"
           "GROUP BY tree.root ORDER BY MAX(member.updated_at_ms) DESC";
}

std::string root_rows_sql(int tree_count) {
    return "SELECT id, rollout_path, cwd, model, reasoning_effort, updated_at_ms FROM threads WHERE id IN (" +
           listed_ids_sql(tree_count) + ")";
}

// The listing; false when it failed, as it does when its statements run past their budget.
bool list(const CodexDesktopActivityState& state) {
    const auto projects = state.projects();
    if (projects && projects->size() != listed_roots) die("the listing listed the wrong roots");
    return projects.has_value();
}

struct Figures {
    int threads = 0;
    double database_mib = 0;
    double unchanged_ms = 0;
    double unchanged_read_kib = 0;
    double changed_ms = 0;
    double anchor_ms = 0;
    double root_rows_ms = 0;
    bool failed = false;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double timed_ms(const std::function<void()>& work) { return bench::median_time<std::milli>(1, work); }

// One Codex home of the table, with Codex's connection and the listing's state kept open.
class Subject {
public:
    explicit Subject(int thread_count)
        : m_home(tests::CodexStateSchema::Codex0144),
          m_tree_count(thread_count / threads_per_root),
          m_state(CodexDesktopActivityState::from_codex_home(m_home.codex_home())) {
        m_home.execute("BEGIN;" + threads_sql(thread_count) + ";" + edges_sql(thread_count) +
                       ";COMMIT;PRAGMA wal_checkpoint(TRUNCATE);");
        const std::string finished = tests::rollout::rollout_text(
            {tests::rollout::user_message("Request"), tests::rollout::task_started("turn-1"),
             tests::rollout::assistant_message("Done."), tests::rollout::task_complete("Done.")});
        for (int tree = m_tree_count - listed_roots; tree < m_tree_count; ++tree) {
            m_home.append_rollout(root_id(tree), finished);
        }
        figures.threads = thread_count;
        figures.database_mib = static_cast<double>(database_bytes(m_home.database_path())) / (1024.0 * 1024.0);
        // Codex keeps its connection open, so the write-ahead log stays while it works.
        m_writer = open(m_home.database_path(), SQLITE_OPEN_READWRITE);
        run(m_writer.get(), "PRAGMA synchronous = OFF");
        figures.failed = !list(m_state);
        // A slow listing (the whole history read at every poll) is timed fewer times.
        rounds = timed_ms([&] { list(m_state); }) > 50.0 ? 5 : 201;
    }

    // One unchanged re-listing: its time and the bytes it read.
    void time_unchanged() {
        const std::uint64_t before = bench::rchar();
        m_unchanged.push_back(timed_ms([&] { list(m_state); }));
        m_unchanged_read.push_back(static_cast<double>(bench::rchar() - before));
    }

    void time_changes() {
        const Connection reader = open(m_home.database_path(), SQLITE_OPEN_READONLY);
        const Statement anchor = prepare(reader.get(), anchor_sql(m_tree_count));
        const Statement root_rows = prepare(reader.get(), root_rows_sql(m_tree_count));
        if (drain(anchor.get()) != listed_roots || drain(root_rows.get()) != listed_roots) die("the anchor is wrong");
        // Codex writing the newest root's token count: the listing's answer stays the same.
        const std::string write = "UPDATE threads SET tokens_used = tokens_used + 1 WHERE id = '" +
                                  root_id(m_tree_count - 1) + "'";
        std::vector<double> changed;
        std::vector<double> anchored;
        std::vector<double> root_only;
        for (int round = 0; round < std::min(rounds, 41); ++round) {
            run(m_writer.get(), write);
            changed.push_back(timed_ms([&] { list(m_state); }));
            run(m_writer.get(), write);
            anchored.push_back(timed_ms([&] { drain(anchor.get()); }));
            run(m_writer.get(), write);
            root_only.push_back(timed_ms([&] { drain(root_rows.get()); }));
        }
        figures.changed_ms = median(changed);
        figures.anchor_ms = median(anchored);
        figures.root_rows_ms = median(root_only);
        figures.unchanged_ms = median(m_unchanged);
        figures.unchanged_read_kib = median(m_unchanged_read) / 1024.0;
    }

    Figures figures;
    int rounds = 0;

private:
    tests::CodexHomeFixture m_home;
    int m_tree_count;
    CodexDesktopActivityState m_state;
    Connection m_writer;
    std::vector<double> m_unchanged;
    std::vector<double> m_unchanged_read;
};

}  // namespace

int main() {
    std::vector<std::unique_ptr<Subject>> subjects;
    for (const int threads : {1'000, 5'000, 20'000, 50'000}) subjects.push_back(std::make_unique<Subject>(threads));
    // The unchanged re-listings of the four homes take turns, so that a busy moment of the
    // machine falls on all of them alike.
    for (int round = 0; round < 201; ++round) {
        for (const auto& subject : subjects) {
            if (round < subject->rounds) subject->time_unchanged();
        }
    }
    std::printf("%8s %10s %12s %12s %12s %12s %10s %12s\n", "threads", "database", "unchanged", "read/poll", "changed",
                "anchor", "changed/", "32 root rows");
    std::printf("%8s %10s %12s %12s %12s %12s %10s %12s\n", "", "MiB", "ms", "KiB", "ms", "ms", "anchor", "ms");
    std::vector<Figures> all;
    for (const auto& subject : subjects) {
        subject->time_changes();
        const Figures& figures = subject->figures;
        all.push_back(figures);
        std::printf("%8d %10.1f %12.3f %12.1f %12.3f %12.3f %9.2fx %12.3f%s\n", figures.threads, figures.database_mib,
                    figures.unchanged_ms, figures.unchanged_read_kib, figures.changed_ms, figures.anchor_ms,
                    figures.changed_ms / figures.anchor_ms, figures.root_rows_ms,
                    figures.failed ? "  (the listing failed: its query ran past its budget)" : "");
        std::fflush(stdout);
    }
    std::printf(
        "unchanged re-listing at %d threads: %.3f ms, %.2fx the %.3f ms at %d threads (goal: at most 1.2x, and "
        "under 2 ms)\n",
        all.back().threads, all.back().unchanged_ms, all.back().unchanged_ms / all.front().unchanged_ms,
        all.front().unchanged_ms, all.front().threads);
    double worst = 0;
    for (const Figures& figures : all) worst = std::max(worst, figures.changed_ms / figures.anchor_ms);
    std::printf(
        "changed poll of the same answer: at most %.2fx the anchor, a query reading only the 32 listed roots "
        "and their trees, in the same run (goal: at most 3x)\n",
        worst);
    return 0;
}
