#include "codex_desktop_activity/state_database.h"

#include <sys/stat.h>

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

[[nodiscard]] ActivityResult<ProjectTaskRow> root_task_row(const std::filesystem::path& database,
                                                           std::string_view root_thread_id) {
    auto connection = readonly_connection(database);
    if (!connection) return fail(connection.error());
    auto statement = prepare_with_settings(connection->get(), root_lookup_statement, "t");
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
[[nodiscard]] ActivityResult<void> append_descendant_rows(const std::filesystem::path& database,
                                                          std::string_view root_thread_id,
                                                          std::vector<ProjectTaskRow>& rows) {
    auto connection = readonly_connection(database);
    if (!connection) return fail(connection.error());
    auto statement = prepare_with_settings(connection->get(), descendants_statement, "thread");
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

// SQLite opens the database, and the journal, log and shared memory beside it, with a blocking
// open(): a FIFO or a device at any of those names would hold the caller, and the lane or pool
// worker it runs on, until some writer appeared. Only regular files are handed to it; the files
// beside it may also be missing.
[[nodiscard]] bool only_regular_files(const std::filesystem::path& database) {
    struct stat info {};
    if (::stat(database.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string beside = database.string() + suffix;
        if (::stat(beside.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode)) return false;
        } else if (errno != ENOENT) {
            return false;
        }
    }
    return true;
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

}  // namespace

ActivityResult<Connection> readonly_connection(const std::filesystem::path& database) {
    if (!only_regular_files(database)) return fail(Error::Unavailable);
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

ActivityResult<std::vector<RootThreadRow>> CodexDesktopActivityState::root_thread_rows() const {
    auto connection = readonly_connection(*m_database_path);
    if (!connection) return fail(connection.error());
    auto statement = prepare_with_settings(connection->get(), projects_statement, "t");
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

ActivityResult<std::vector<ProjectTaskRow>> CodexDesktopActivityState::task_rows(
    std::string_view root_thread_id) const {
    if (!is_codex_thread_id(root_thread_id)) return fail(Error::InvalidThreadId);
    auto root = root_task_row(*m_database_path, root_thread_id);
    if (!root) return fail(root.error());
    std::vector<ProjectTaskRow> rows;
    rows.push_back(std::move(*root));
    if (auto appended = append_descendant_rows(*m_database_path, root_thread_id, rows); !appended) {
        return fail(appended.error());
    }
    return rows;
}

ActivityResult<std::string> CodexDesktopActivityState::known_observed_thread_cwd(std::string_view thread_id) const {
    if (!is_codex_thread_id(thread_id)) return fail(Error::InvalidThreadId);
    auto connection = readonly_connection(*m_database_path);
    if (!connection) return fail(connection.error());
    auto statement = prepare(connection->get(), ancestors_statement);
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
    return std::move(**cwd);
}

}  // namespace wrenfold::codex_desktop_activity
