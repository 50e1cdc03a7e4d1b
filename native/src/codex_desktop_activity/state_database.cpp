#include "codex_desktop_activity/state_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/utf8.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using Error = CodexDesktopActivityError;

// The statements keep the layout they were written and reviewed in; SQLite ignores it.
constexpr std::string_view probe_statement = R"sql(SELECT
                EXISTS(SELECT 1 FROM pragma_table_info('threads') WHERE name = 'model'),
                EXISTS(
                    SELECT 1 FROM pragma_table_info('threads')
                    WHERE name = 'reasoning_effort'
                ))sql";

constexpr std::string_view projects_statement = R"sql(WITH RECURSIVE root_threads AS (
                    SELECT t.id, t.rollout_path, t.cwd,
                           __WRENFOLD_THREAD_SETTINGS_COLUMNS__
                    FROM threads t
                    WHERE t.archived = 0
                      AND t.thread_source = 'user'
                      AND NOT EXISTS (
                          SELECT 1 FROM thread_spawn_edges parent_edge
                          WHERE parent_edge.child_thread_id = t.id
                      )
                 ), descendants(root_thread_id, thread_id, depth) AS (
                    SELECT root.id, root.id, 0
                    FROM root_threads root
                    UNION
                    SELECT descendants.root_thread_id, edge.child_thread_id, descendants.depth + 1
                    FROM descendants
                    CROSS JOIN thread_spawn_edges edge
                    CROSS JOIN threads child
                    WHERE edge.parent_thread_id = descendants.thread_id
                      AND child.id = edge.child_thread_id
                      AND descendants.depth < ?1
                      AND child.archived = 0
                 ), project_activity AS (
                    SELECT
                        descendants.root_thread_id,
                        MAX(wrenfold_unix_ms(activity.updated_at_ms, activity.updated_at)) AS updated_at,
                        COUNT(DISTINCT CASE WHEN descendants.depth > 0 THEN descendants.thread_id END)
                            AS child_count
                    FROM descendants
                    JOIN threads activity ON activity.id = descendants.thread_id
                    GROUP BY descendants.root_thread_id
                 )
                 SELECT
                    root.id,
                    root.rollout_path,
                    root.cwd,
                    root.model,
                    root.reasoning_effort,
                    project_activity.updated_at,
                    project_activity.child_count
                 FROM root_threads root
                 JOIN project_activity ON project_activity.root_thread_id = root.id
                 ORDER BY project_activity.updated_at DESC, root.id DESC
                 LIMIT ?2)sql";

constexpr std::string_view root_lookup_statement = R"sql(SELECT t.id, t.rollout_path, t.cwd,
                    wrenfold_unix_ms(t.updated_at_ms, t.updated_at),
                    __WRENFOLD_THREAD_SETTINGS_COLUMNS__
             FROM threads t
             WHERE t.id = ?1
               AND t.archived = 0
               AND t.thread_source = 'user'
               AND NOT EXISTS (
                   SELECT 1 FROM thread_spawn_edges parent_edge
                   WHERE parent_edge.child_thread_id = t.id
               ))sql";

constexpr std::string_view descendants_statement =
    R"sql(WITH RECURSIVE descendants(parent_thread_id, child_thread_id, depth) AS (
                SELECT edge.parent_thread_id, edge.child_thread_id, 1
                FROM thread_spawn_edges edge
                WHERE edge.parent_thread_id = ?1
                UNION
                SELECT edge.parent_thread_id, edge.child_thread_id, descendants.depth + 1
                FROM thread_spawn_edges edge
                JOIN descendants ON edge.parent_thread_id = descendants.child_thread_id
                WHERE descendants.depth < ?2
             )
             SELECT
                MIN(descendants.parent_thread_id),
                thread.id,
                thread.rollout_path,
                thread.title,
                wrenfold_unix_ms(thread.updated_at_ms, thread.updated_at),
                __WRENFOLD_THREAD_SETTINGS_COLUMNS__
             FROM descendants
             JOIN threads thread ON thread.id = descendants.child_thread_id
             WHERE thread.archived = 0
             GROUP BY thread.id
             ORDER BY wrenfold_unix_ms(thread.updated_at_ms, thread.updated_at) DESC, thread.id DESC
             LIMIT ?3)sql";

constexpr std::string_view ancestors_statement = R"sql(WITH RECURSIVE ancestors(thread_id, depth) AS (
                    SELECT edge.parent_thread_id, 1
                    FROM thread_spawn_edges edge
                    WHERE edge.child_thread_id = ?1
                    UNION
                    SELECT edge.parent_thread_id, ancestors.depth + 1
                    FROM thread_spawn_edges edge
                    JOIN ancestors ON edge.child_thread_id = ancestors.thread_id
                    WHERE ancestors.depth < ?2
                 )
                 SELECT target.cwd
                 FROM threads target
                 WHERE target.id = ?1
                   AND target.archived = 0
                   AND (
                     (target.thread_source = 'user'
                      AND NOT EXISTS (
                        SELECT 1 FROM thread_spawn_edges parent_edge
                        WHERE parent_edge.child_thread_id = target.id
                      ))
                     OR EXISTS (
                       SELECT 1
                       FROM ancestors
                       JOIN threads root ON root.id = ancestors.thread_id
                       WHERE root.archived = 0
                         AND root.thread_source = 'user'
                         AND NOT EXISTS (
                           SELECT 1 FROM thread_spawn_edges root_parent
                           WHERE root_parent.child_thread_id = root.id
                         )
                     )
                   ))sql";

// Whether the listing may find its roots by walking the threads newest first. The walk relies on
// what Codex's own schema guarantees: a thread id names one row and a thread has at most one
// parent (both keys compared byte for byte), and every thread's time is in `updated_at_ms`,
// which an index keeps in order. On any other database the projects statement reads every
// thread, as it always did.
constexpr std::string_view walk_allowed_statement = R"sql(SELECT
                EXISTS(
                    SELECT 1 FROM pragma_index_list('threads') list
                    WHERE list."unique" = 1 AND list.partial = 0
                      AND (SELECT COUNT(*) FROM pragma_index_xinfo(list.name) info WHERE info.key = 1) = 1
                      AND EXISTS(
                          SELECT 1 FROM pragma_index_xinfo(list.name) info
                          WHERE info.key = 1 AND info.name = 'id' AND info.coll = 'BINARY'
                      )
                ),
                EXISTS(
                    SELECT 1 FROM pragma_index_list('thread_spawn_edges') list
                    WHERE list."unique" = 1 AND list.partial = 0
                      AND (SELECT COUNT(*) FROM pragma_index_xinfo(list.name) info WHERE info.key = 1) = 1
                      AND EXISTS(
                          SELECT 1 FROM pragma_index_xinfo(list.name) info
                          WHERE info.key = 1 AND info.name = 'child_thread_id' AND info.coll = 'BINARY'
                      )
                ),
                EXISTS(
                    SELECT 1 FROM pragma_index_list('threads') list
                    WHERE list.partial = 0
                      AND EXISTS(
                          SELECT 1 FROM pragma_index_xinfo(list.name) info
                          WHERE info.seqno = 0 AND info.name = 'updated_at_ms'
                      )
                ),
                NOT EXISTS(
                    SELECT 1 FROM sqlite_schema
                    WHERE type = 'table' AND name IN ('threads', 'thread_spawn_edges')
                      AND sql LIKE '%collate%'
                ))sql";

// Every thread has its time in milliseconds; asked only once the index above is known to exist.
constexpr std::string_view all_times_in_milliseconds_statement =
    "SELECT NOT EXISTS(SELECT 1 FROM threads WHERE updated_at_ms IS NULL)";

// The threads newest first, read from the index alone.
constexpr std::string_view newest_first_statement = R"sql(SELECT id, updated_at_ms
             FROM threads
             ORDER BY updated_at_ms DESC, id DESC)sql";

// The root task whose tree holds the thread ?1: the projects statement's descent read upwards,
// through live threads only and at most ?2 edges.
constexpr std::string_view root_of_thread_statement = R"sql(WITH RECURSIVE ancestry(thread_id, depth) AS (
                    SELECT t.id, 0 FROM threads t WHERE t.id = ?1 AND t.archived = 0
                    UNION
                    SELECT parent.id, ancestry.depth + 1
                    FROM ancestry
                    CROSS JOIN thread_spawn_edges edge
                    CROSS JOIN threads parent
                    WHERE edge.child_thread_id = ancestry.thread_id
                      AND parent.id = edge.parent_thread_id
                      AND ancestry.depth < ?2
                      AND parent.archived = 0
                 )
                 SELECT root.id
                 FROM ancestry
                 CROSS JOIN threads root
                 WHERE root.id = ancestry.thread_id
                   AND root.thread_source = 'user'
                   AND NOT EXISTS (
                       SELECT 1 FROM thread_spawn_edges parent_edge
                       WHERE parent_edge.child_thread_id = root.id
                   ))sql";

// The root task ?1 and its live descendants, as the projects statement walks them.
constexpr std::string_view tree_statement = R"sql(WITH RECURSIVE descendants(thread_id, depth) AS (
                    SELECT ?1, 0
                    UNION
                    SELECT edge.child_thread_id, descendants.depth + 1
                    FROM descendants
                    CROSS JOIN thread_spawn_edges edge
                    CROSS JOIN threads child
                    WHERE edge.parent_thread_id = descendants.thread_id
                      AND child.id = edge.child_thread_id
                      AND descendants.depth < ?2
                      AND child.archived = 0
                 )
                 SELECT thread_id, depth FROM descendants)sql";

// A root's row in the projects statement's columns, with the time and count the walk found.
constexpr std::string_view listed_root_statement = R"sql(SELECT t.id, t.rollout_path, t.cwd,
                    __WRENFOLD_THREAD_SETTINGS_COLUMNS__,
                    ?2, ?3
             FROM threads t
             WHERE t.id = ?1)sql";

// Threads whose root the walk looks up before it gives up and reads every thread instead: more
// than a listing of 32 roots meets unless most of the newest threads are archived or orphaned.
constexpr std::size_t walk_lookup_limit = 4096;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[nodiscard]] ActivityResult<Statement> prepare(sqlite3* connection, std::string_view text) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(connection, text.data(), static_cast<int>(text.size()), &raw, nullptr);
    Statement statement(raw);
    if (rc != SQLITE_OK || statement == nullptr) return fail(Error::Unavailable);
    return statement;
}

[[nodiscard]] ActivityResult<void> bind_int64(sqlite3_stmt* statement, int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) return fail(Error::Unavailable);
    return {};
}

[[nodiscard]] ActivityResult<void> bind_text(sqlite3_stmt* statement, int index, std::string_view value) {
    if (sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        return fail(Error::Unavailable);
    }
    return {};
}

// The next row: true for a row, false when the statement is done.
[[nodiscard]] ActivityResult<bool> step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(Error::Unavailable);
}

// Column readers. Every value must have exactly the type the row expects: a NULL where text is
// expected, a number where text is expected or text where a number is expected fails the query
// rather than being converted, so a database of an unexpected shape is never half understood.
[[nodiscard]] ActivityResult<std::string> text_column(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return fail(Error::Unavailable);
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    if (bytes == nullptr || size < 0) return fail(Error::Unavailable);
    std::string value(bytes, static_cast<std::size_t>(size));
    if (!common::is_valid_utf8(value)) return fail(Error::Unavailable);
    return value;
}

[[nodiscard]] ActivityResult<std::optional<std::string>> optional_text_column(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::optional<std::string>();
    return text_column(statement, column).map([](std::string value) { return std::optional(std::move(value)); });
}

[[nodiscard]] ActivityResult<std::int64_t> int64_column(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) return fail(Error::Unavailable);
    return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
}

[[nodiscard]] std::uint32_t clamped_count(std::int64_t count) noexcept {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
}

[[nodiscard]] ActivityResult<Statement> prepare_with_settings(sqlite3* connection, std::string_view statement,
                                                              std::string_view alias) {
    auto text = query_with_thread_settings_columns(connection, statement, alias);
    if (!text) return fail(text.error());
    return prepare(connection, *text);
}

[[nodiscard]] ActivityResult<RootThreadRow> read_root_thread_row(sqlite3_stmt* statement) {
    RootThreadRow row;
    auto id = text_column(statement, 0);
    auto rollout_path = text_column(statement, 1);
    auto cwd = text_column(statement, 2);
    auto model = optional_text_column(statement, 3);
    auto effort = optional_text_column(statement, 4);
    auto updated_at = int64_column(statement, 5);
    auto child_count = int64_column(statement, 6);
    if (!id || !rollout_path || !cwd || !model || !effort || !updated_at || !child_count) {
        return fail(Error::Unavailable);
    }
    row.id = std::move(*id);
    row.rollout_path = std::move(*rollout_path);
    row.cwd = std::move(*cwd);
    row.model = std::move(*model);
    row.reasoning_effort = std::move(*effort);
    row.updated_at = *updated_at;
    row.child_count = clamped_count(*child_count);
    return row;
}

// The root lookup's row (id, rollout path, cwd, updated at, model, effort) as the first task.
[[nodiscard]] ActivityResult<ProjectTaskRow> read_root_task_row(sqlite3_stmt* statement) {
    auto id = text_column(statement, 0);
    auto rollout_path = text_column(statement, 1);
    auto cwd = text_column(statement, 2);
    auto updated_at = int64_column(statement, 3);
    auto model = optional_text_column(statement, 4);
    auto effort = optional_text_column(statement, 5);
    if (!id || !rollout_path || !cwd || !updated_at || !model || !effort) return fail(Error::Unavailable);
    ProjectTaskRow row;
    row.parent_thread_id = *id;
    row.id = std::move(*id);
    row.rollout_path = std::move(*rollout_path);
    row.title = project_label(*cwd);
    row.model = std::move(*model);
    row.reasoning_effort = std::move(*effort);
    row.updated_at = *updated_at;
    return row;
}

// A descendants row: parent, id, rollout path, title, updated at, model, effort.
[[nodiscard]] ActivityResult<ProjectTaskRow> read_descendant_row(sqlite3_stmt* statement) {
    auto parent = text_column(statement, 0);
    auto id = text_column(statement, 1);
    auto rollout_path = text_column(statement, 2);
    auto title = text_column(statement, 3);
    auto updated_at = int64_column(statement, 4);
    auto model = optional_text_column(statement, 5);
    auto effort = optional_text_column(statement, 6);
    if (!parent || !id || !rollout_path || !title || !updated_at || !model || !effort) {
        return fail(Error::Unavailable);
    }
    ProjectTaskRow row;
    row.id = std::move(*id);
    row.parent_thread_id = std::move(*parent);
    row.rollout_path = std::move(*rollout_path);
    row.title = std::move(*title);
    row.model = std::move(*model);
    row.reasoning_effort = std::move(*effort);
    row.updated_at = *updated_at;
    return row;
}

[[nodiscard]] ActivityResult<ProjectTaskRow> root_task_row(sqlite3* connection, std::string_view root_thread_id) {
    auto statement = prepare_with_settings(connection, root_lookup_statement, "t");
    if (!statement) return fail(statement.error());
    if (auto bound = bind_text(statement->get(), 1, root_thread_id); !bound) return fail(bound.error());
    auto has_row = step(statement->get());
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(Error::NotRootTask);
    return read_root_task_row(statement->get());
}

// The live descendants of the root, in the query's order. A database whose edges carry no key
// may hold several paths to one thread; the query yields each thread once, under the least of
// its parents, so that the limit counts threads and not paths. The page refuses a task list in
// which an id repeats, so the root is never listed twice either.
[[nodiscard]] ActivityResult<void> append_descendant_rows(sqlite3* connection, std::string_view root_thread_id,
                                                          std::vector<ProjectTaskRow>& rows) {
    auto statement = prepare_with_settings(connection, descendants_statement, "thread");
    if (!statement) return fail(statement.error());
    sqlite3_stmt* raw = statement->get();
    if (auto bound = bind_text(raw, 1, root_thread_id); !bound) return fail(bound.error());
    if (auto bound = bind_int64(raw, 2, spawn_depth_limit); !bound) return fail(bound.error());
    if (auto bound = bind_int64(raw, 3, descendant_row_limit); !bound) return fail(bound.error());
    std::unordered_set<std::string> seen;
    for (const auto& row : rows) seen.insert(row.id);
    while (true) {
        auto has_row = step(raw);
        if (!has_row) return fail(has_row.error());
        if (!*has_row) return {};
        auto row = read_descendant_row(raw);
        if (!row) return fail(row.error());
        if (seen.insert(row->id).second) rows.push_back(std::move(*row));
    }
}

// The database file and its write-ahead log as stat() sees them.
struct DatabaseFiles {
    struct stat database {};
    std::optional<struct stat> write_ahead_log;
};

// SQLite opens the database, and the journal, log and shared memory beside it, with a blocking
// open(): a FIFO or a device at any of those names would hold the caller, and the lane or pool
// worker it runs on, until some writer appeared. Only regular files are handed to it; the files
// beside it may also be missing. Nothing when any of them is not a regular file.
[[nodiscard]] std::optional<DatabaseFiles> regular_database_files(const std::filesystem::path& database) {
    DatabaseFiles files;
    if (::stat(database.c_str(), &files.database) != 0 || !S_ISREG(files.database.st_mode)) return std::nullopt;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string beside = database.string() + suffix;
        struct stat info {};
        if (::stat(beside.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode)) return std::nullopt;
            if (std::string_view(suffix) == "-wal") files.write_ahead_log = info;
        } else if (errno != ENOENT) {
            return std::nullopt;
        }
    }
    return files;
}

[[nodiscard]] StateDatabaseStamp::File stamp_of(const struct stat& info) noexcept {
    StateDatabaseStamp::File file;
    file.device = info.st_dev;
    file.inode = info.st_ino;
    file.size = info.st_size;
    file.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return file;
}

// wrenfold_unix_ms(updated_at_ms, updated_at): the milliseconds when Codex stored them, else the
// seconds times 1000. SQLite turns an integer product that overflows into a REAL, which fails
// the row's strict read and with it every project; the product saturates instead. A value of
// any other type is passed on as it is, for the reader to refuse.
void unix_ms_function(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) != SQLITE_NULL || sqlite3_value_type(values[1]) != SQLITE_INTEGER) {
        sqlite3_result_value(context, sqlite3_value_type(values[0]) != SQLITE_NULL ? values[0] : values[1]);
        return;
    }
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    const std::int64_t seconds = sqlite3_value_int64(values[1]);
    const std::int64_t clamped = std::clamp(seconds, -limit, limit);
    sqlite3_result_int64(context, clamped == seconds ? seconds * 1000
                                                     : (seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                                                    : std::numeric_limits<std::int64_t>::min()));
}

// Interrupts a statement once the connection's deadline has passed.
int past_deadline(void* deadline) noexcept {
    return std::chrono::steady_clock::now() > *static_cast<const std::chrono::steady_clock::time_point*>(deadline) ? 1
                                                                                                                   : 0;
}

// Ends the read transaction it was made for, once the statements of it (declared after it) are
// gone, so that a kept connection never holds Codex's log back from a checkpoint.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* connection) noexcept : m_connection(connection) {}
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction() {
        if (sqlite3_get_autocommit(m_connection) == 0)
            sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* m_connection;
};

[[nodiscard]] ActivityResult<bool> all_true(sqlite3* connection, std::string_view text) {
    auto statement = prepare(connection, text);
    if (!statement) return fail(statement.error());
    auto has_row = step(statement->get());
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(Error::Unavailable);
    for (int column = 0; column < sqlite3_column_count(statement->get()); ++column) {
        auto value = int64_column(statement->get(), column);
        if (!value) return fail(value.error());
        if (*value == 0) return false;
    }
    return true;
}

// The connection's count of the commits it has seen, which another connection's commit moves.
[[nodiscard]] ActivityResult<std::int64_t> data_version(sqlite3* connection) {
    auto statement = prepare(connection, "PRAGMA data_version");
    if (!statement) return fail(statement.error());
    auto has_row = step(statement->get());
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(Error::Unavailable);
    return int64_column(statement->get(), 0);
}

[[nodiscard]] std::string text_of(sqlite3_stmt* statement, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return bytes == nullptr ? std::string()
                            : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The root task of the tree that holds `thread_id`: its id, or empty when the thread is of no
// root's tree. Nothing when the answer is not one text id.
[[nodiscard]] ActivityResult<std::optional<std::string>> root_of_thread(sqlite3_stmt* statement,
                                                                        const std::string& thread_id) {
    using Root = std::optional<std::string>;
    sqlite3_reset(statement);
    if (auto bound = bind_text(statement, 1, thread_id); !bound) return fail(bound.error());
    auto has_row = step(statement);
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return Root(std::string());
    if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) return Root();
    std::string root = text_of(statement, 0);
    auto more = step(statement);
    if (!more) return fail(more.error());
    if (*more) return Root();
    return Root(std::move(root));
}

struct FoundRoot {
    std::string id;
    // The time of the newest thread of its tree.
    std::int64_t updated_at = 0;
    std::uint32_t child_count = 0;
};

// The root rows found by walking the threads newest first. A root's activity is the time of the
// first thread of its tree that the walk meets, so the walk may stop once it has 32 roots and
// the next thread is older than the 32nd (an equal time goes on: a larger id comes first). A
// thread is looked up only when it is of no tree found yet, and each tree found is read once,
// for the threads it holds and its count; the history older than the listing is never read.
// Nothing when the database is not one the walk answers exactly as the projects statement does
// (see `walk_allowed_statement`), holds a time or an id of another type, or makes the walk look
// up too many threads of no listed root: the caller then reads every thread.
[[nodiscard]] ActivityResult<std::optional<std::vector<RootThreadRow>>> walked_root_thread_rows(
    sqlite3* connection, std::chrono::steady_clock::time_point deadline) {
    using Walked = std::optional<std::vector<RootThreadRow>>;
    auto allowed = all_true(connection, walk_allowed_statement);
    if (!allowed) return fail(allowed.error());
    if (!*allowed) return Walked();
    allowed = all_true(connection, all_times_in_milliseconds_statement);
    if (!allowed) return fail(allowed.error());
    if (!*allowed) return Walked();

    auto newest = prepare(connection, newest_first_statement);
    auto root_of = prepare(connection, root_of_thread_statement);
    auto tree = prepare(connection, tree_statement);
    if (!newest || !root_of || !tree) return fail(Error::Unavailable);
    for (sqlite3_stmt* walk : {root_of->get(), tree->get()}) {
        if (auto bound = bind_int64(walk, 2, spawn_depth_limit); !bound) return fail(bound.error());
    }

    std::vector<FoundRoot> found;
    std::unordered_set<std::string> in_found_trees;
    std::size_t lookups = 0;
    while (true) {
        auto has_row = step(newest->get());
        if (!has_row) return fail(has_row.error());
        if (!*has_row) break;
        if (std::chrono::steady_clock::now() > deadline) return fail(Error::Unavailable);
        const int id_type = sqlite3_column_type(newest->get(), 0);
        if (id_type == SQLITE_NULL) continue;  // no thread's id, so of no tree
        if (id_type != SQLITE_TEXT || sqlite3_column_type(newest->get(), 1) != SQLITE_INTEGER) return Walked();
        const std::int64_t updated_at = sqlite3_column_int64(newest->get(), 1);
        if (found.size() >= static_cast<std::size_t>(root_row_limit) &&
            updated_at < found[static_cast<std::size_t>(root_row_limit) - 1].updated_at) {
            break;
        }
        const std::string thread_id = text_of(newest->get(), 0);
        if (in_found_trees.contains(thread_id)) continue;
        if (++lookups > walk_lookup_limit) return Walked();
        auto root = root_of_thread(root_of->get(), thread_id);
        if (!root) return fail(root.error());
        if (!*root) return Walked();
        if ((*root)->empty()) continue;

        FoundRoot next{std::move(**root), updated_at, 0};
        bool holds_thread = false;
        sqlite3_reset(tree->get());
        if (auto bound = bind_text(tree->get(), 1, next.id); !bound) return fail(bound.error());
        while (true) {
            auto member = step(tree->get());
            if (!member) return fail(member.error());
            if (!*member) break;
            if (sqlite3_column_type(tree->get(), 0) != SQLITE_TEXT) return Walked();
            std::string member_id = text_of(tree->get(), 0);
            holds_thread = holds_thread || member_id == thread_id;
            const bool child = sqlite3_column_int64(tree->get(), 1) > 0;
            // A thread of two trees, or twice in one, is not the database the walk is for.
            if (!in_found_trees.insert(std::move(member_id)).second) return Walked();
            if (child) ++next.child_count;
        }
        if (!holds_thread) return Walked();
        found.push_back(std::move(next));
    }

    std::sort(found.begin(), found.end(), [](const FoundRoot& a, const FoundRoot& b) {
        return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id > b.id;
    });
    if (found.size() > static_cast<std::size_t>(root_row_limit)) found.resize(static_cast<std::size_t>(root_row_limit));
    auto listed = prepare_with_settings(connection, listed_root_statement, "t");
    if (!listed) return fail(listed.error());
    std::vector<RootThreadRow> rows;
    rows.reserve(found.size());
    for (const FoundRoot& root : found) {
        sqlite3_stmt* raw = listed->get();
        sqlite3_reset(raw);
        if (auto bound = bind_text(raw, 1, root.id); !bound) return fail(bound.error());
        if (auto bound = bind_int64(raw, 2, root.updated_at); !bound) return fail(bound.error());
        if (auto bound = bind_int64(raw, 3, root.child_count); !bound) return fail(bound.error());
        auto has_row = step(raw);
        if (!has_row) return fail(has_row.error());
        if (!*has_row) return Walked();
        auto row = read_root_thread_row(raw);
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
    }
    return Walked(std::move(rows));
}

// The root rows by the projects statement, which reads every live thread.
[[nodiscard]] ActivityResult<std::vector<RootThreadRow>> every_thread_root_rows(sqlite3* connection) {
    auto statement = prepare_with_settings(connection, projects_statement, "t");
    if (!statement) return fail(statement.error());
    sqlite3_stmt* raw = statement->get();
    if (auto bound = bind_int64(raw, 1, spawn_depth_limit); !bound) return fail(bound.error());
    if (auto bound = bind_int64(raw, 2, root_row_limit); !bound) return fail(bound.error());
    std::vector<RootThreadRow> rows;
    while (true) {
        auto has_row = step(raw);
        if (!has_row) return fail(has_row.error());
        if (!*has_row) return rows;
        auto row = read_root_thread_row(raw);
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
    }
}

[[nodiscard]] ActivityResult<std::vector<RootThreadRow>> query_root_thread_rows(
    sqlite3* connection, std::chrono::steady_clock::time_point deadline) {
    // One snapshot for every statement of the walk.
    if (sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(Error::Unavailable);
    const ReadTransaction transaction(connection);
    auto walked = walked_root_thread_rows(connection, deadline);
    if (!walked) return fail(walked.error());
    if (*walked) return std::move(**walked);
    return every_thread_root_rows(connection);
}

}  // namespace

ActivityResult<Connection> readonly_connection(const std::filesystem::path& database) {
    if (!regular_database_files(database)) return fail(Error::Unavailable);
    sqlite3* raw = nullptr;
    // Read-only, and no mutex of SQLite's own: a connection never leaves the thread that opened it.
    const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK || connection == nullptr) return fail(Error::Unavailable);
    // A database whose rows or views make a statement run without end (a recursive view, a
    // spawn graph of many paths) must not hold a pool worker or the lane: past the budget the
    // statement is interrupted and the read is unavailable.
    auto& deadline = connection.get_deleter().deadline;
    deadline = std::make_unique<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() +
                                                                       statement_budget);
    sqlite3_progress_handler(connection.get(), 1000, past_deadline, deadline.get());
    if (sqlite3_create_function(connection.get(), "wrenfold_unix_ms", 2,
                                SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, unix_ms_function,
                                nullptr, nullptr) != SQLITE_OK) {
        return fail(Error::Unavailable);
    }
    // The desktop app writes the database while we read it; a short wait rides over its brief
    // locks without holding up a listing for long.
    if (sqlite3_busy_timeout(connection.get(), 100) != SQLITE_OK) return fail(Error::Unavailable);
    if (sqlite3_exec(connection.get(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(Error::Unavailable);
    }
    // The projects query visits the pages of a few thousand threads' rows and indexes several
    // times; SQLite's default cache of 2 MiB then reads them again and again. A cache large
    // enough to hold them (it grows only as pages are read, and goes with the connection)
    // reads each page once.
    if (sqlite3_exec(connection.get(), "PRAGMA cache_size = -16384", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(Error::Unavailable);
    }
    return connection;
}

ActivityResult<std::string> query_with_thread_settings_columns(sqlite3* connection, std::string_view statement,
                                                               std::string_view alias) {
    auto probe = prepare(connection, probe_statement);
    if (!probe) return fail(probe.error());
    auto has_row = step(probe->get());
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(Error::Unavailable);
    auto has_model = int64_column(probe->get(), 0);
    auto has_effort = int64_column(probe->get(), 1);
    if (!has_model || !has_effort) return fail(Error::Unavailable);

    std::string replacement;
    replacement += *has_model != 0 ? std::string(alias) + ".model" : std::string("NULL");
    replacement += " AS model, ";
    replacement += *has_effort != 0 ? std::string(alias) + ".reasoning_effort" : std::string("NULL");
    replacement += " AS reasoning_effort";

    std::string text(statement);
    for (std::size_t at = text.find(thread_settings_placeholder); at != std::string::npos;
         at = text.find(thread_settings_placeholder, at + replacement.size())) {
        text.replace(at, thread_settings_placeholder.size(), replacement);
    }
    return text;
}

struct StateDatabase::Open {
    Connection connection;
    // The file the connection has open.
    dev_t device = 0;
    ino_t inode = 0;
    // The last root rows and the stamp they were read at.
    std::optional<StateDatabaseStamp> rows_stamp;
    std::vector<RootThreadRow> rows;
};

StateDatabase::StateDatabase(std::filesystem::path path) : m_path(std::move(path)) {}

StateDatabase::~StateDatabase() = default;

void StateDatabase::close() noexcept { m_open.reset(); }

ActivityResult<StateDatabaseStamp> StateDatabase::ready() {
    auto files = regular_database_files(m_path);
    // A kept connection would go on reading a file that a fresh one could no longer open.
    if (!files || ::faccessat(AT_FDCWD, m_path.c_str(), R_OK, AT_EACCESS) != 0) {
        close();
        return fail(Error::Unavailable);
    }
    StateDatabaseStamp stamp;
    stamp.database = stamp_of(files->database);
    if (files->write_ahead_log) stamp.write_ahead_log = stamp_of(*files->write_ahead_log);
    if (m_open && (m_open->device != stamp.database.device || m_open->inode != stamp.database.inode)) close();
    const bool opening = !m_open;
    if (opening) {
        // The file is the one stat() saw, or one that replaced it since: in both cases the next
        // read sees the file the connection has open, or else opens it again.
        auto connection = readonly_connection(m_path);
        if (!connection) return fail(connection.error());
        m_open = std::make_unique<Open>();
        m_open->connection = std::move(*connection);
        m_open->device = stamp.database.device;
        m_open->inode = stamp.database.inode;
    }
    sqlite3* connection = m_open->connection.get();
    *m_open->connection.get_deleter().deadline = std::chrono::steady_clock::now() + statement_budget;
    auto version = data_version(connection);
    if (!version) {
        close();
        return fail(version.error());
    }
    stamp.data_version = *version;
    if (opening) {
        // A connection that finds no log makes one (and its shared memory) on its first read;
        // the stamp is of the files it reads from now on.
        files = regular_database_files(m_path);
        if (!files) {
            close();
            return fail(Error::Unavailable);
        }
        stamp.database = stamp_of(files->database);
        stamp.write_ahead_log.reset();
        if (files->write_ahead_log) stamp.write_ahead_log = stamp_of(*files->write_ahead_log);
    }
    return stamp;
}

ActivityResult<void> StateDatabase::read(const std::function<ActivityResult<void>(sqlite3*)>& read) {
    const std::lock_guard lock(m_mutex);
    auto stamp = ready();
    if (!stamp) return fail(stamp.error());
    auto done = read(m_open->connection.get());
    if (!done && done.error() == Error::Unavailable) close();
    return done;
}

ActivityResult<std::vector<RootThreadRow>> StateDatabase::root_thread_rows() {
    const std::lock_guard lock(m_mutex);
    auto stamp = ready();
    if (!stamp) return fail(stamp.error());
    if (m_open->rows_stamp == *stamp) return m_open->rows;
    auto rows = query_root_thread_rows(m_open->connection.get(), *m_open->connection.get_deleter().deadline);
    if (!rows) {
        close();
        return fail(rows.error());
    }
    m_open->rows_stamp = *stamp;
    m_open->rows = *rows;
    return rows;
}

ActivityResult<std::vector<RootThreadRow>> CodexDesktopActivityState::root_thread_rows() const {
    return m_database->root_thread_rows();
}

ActivityResult<std::vector<ProjectTaskRow>> CodexDesktopActivityState::task_rows(
    std::string_view root_thread_id) const {
    if (!is_codex_thread_id(root_thread_id)) return fail(Error::InvalidThreadId);
    std::vector<ProjectTaskRow> rows;
    auto read = m_database->read([&](sqlite3* connection) -> ActivityResult<void> {
        auto root = root_task_row(connection, root_thread_id);
        if (!root) return fail(root.error());
        rows.push_back(std::move(*root));
        return append_descendant_rows(connection, root_thread_id, rows);
    });
    if (!read) return fail(read.error());
    return rows;
}

ActivityResult<std::string> CodexDesktopActivityState::known_observed_thread_cwd(std::string_view thread_id) const {
    if (!is_codex_thread_id(thread_id)) return fail(Error::InvalidThreadId);
    std::string found;
    auto read = m_database->read([&](sqlite3* connection) -> ActivityResult<void> {
        auto statement = prepare(connection, ancestors_statement);
        if (!statement) return fail(statement.error());
        sqlite3_stmt* raw = statement->get();
        if (auto bound = bind_text(raw, 1, thread_id); !bound) return fail(bound.error());
        if (auto bound = bind_int64(raw, 2, spawn_depth_limit); !bound) return fail(bound.error());
        auto has_row = step(raw);
        if (!has_row) return fail(has_row.error());
        if (!*has_row) return fail(Error::NotRootTask);
        auto cwd = optional_text_column(raw, 0);
        if (!cwd) return fail(cwd.error());
        if (!*cwd) return fail(Error::NotRootTask);
        found = std::move(**cwd);
        return {};
    });
    if (!read) return fail(read.error());
    return found;
}

}  // namespace wrenfold::codex_desktop_activity
