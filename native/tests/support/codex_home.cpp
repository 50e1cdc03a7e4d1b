/*
 * Builds a temporary Codex home on disk, a SQLite state database and rollout files, for tests of
 * the code that reads them. The fixture's constructor makes the folder and the tables; after that
 * each database call opens its own connection, does its work and closes it, so only the files and
 * the chosen schema carry over between calls. That schema decides which columns an insert may
 * name. Plain SQL goes through `run`, rows with values through `Insert`, and both turn an SQLite
 * error into an exception. The free functions derive ids, rows and the expected JSON from one
 * number, so a test can match what it stored with what it reads back.
 */
#include "support/codex_home.h"

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace wrenfold::tests {
namespace {

// Printed by `sqlite3 state_5.sqlite .schema` from a Codex home that `codex app-server` 0.144.6
// had just created. Only SQLite's own table sqlite_sequence is left out: it cannot be created.
constexpr std::string_view codex_0144_schema = R"sql(CREATE TABLE _sqlx_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);
CREATE TABLE threads (
    id TEXT PRIMARY KEY,
    rollout_path TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    source TEXT NOT NULL,
    model_provider TEXT NOT NULL,
    cwd TEXT NOT NULL,
    title TEXT NOT NULL,
    sandbox_policy TEXT NOT NULL,
    approval_mode TEXT NOT NULL,
    tokens_used INTEGER NOT NULL DEFAULT 0,
    has_user_event INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER,
    git_sha TEXT,
    git_branch TEXT,
    git_origin_url TEXT
, cli_version TEXT NOT NULL DEFAULT '', first_user_message TEXT NOT NULL DEFAULT '', agent_nickname TEXT, agent_role TEXT, memory_mode TEXT NOT NULL DEFAULT 'enabled', model TEXT, reasoning_effort TEXT, agent_path TEXT, created_at_ms INTEGER, updated_at_ms INTEGER, thread_source TEXT, preview TEXT NOT NULL DEFAULT '', recency_at INTEGER NOT NULL DEFAULT 0, recency_at_ms INTEGER NOT NULL DEFAULT 0, history_mode TEXT NOT NULL DEFAULT 'legacy');
CREATE INDEX idx_threads_created_at ON threads(created_at DESC, id DESC);
CREATE INDEX idx_threads_updated_at ON threads(updated_at DESC, id DESC);
CREATE INDEX idx_threads_archived ON threads(archived);
CREATE INDEX idx_threads_source ON threads(source);
CREATE INDEX idx_threads_provider ON threads(model_provider);
CREATE TABLE thread_dynamic_tools (
    thread_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    input_schema TEXT NOT NULL, defer_loading INTEGER NOT NULL DEFAULT 0, namespace TEXT,
    PRIMARY KEY(thread_id, position),
    FOREIGN KEY(thread_id) REFERENCES threads(id) ON DELETE CASCADE
);
CREATE INDEX idx_thread_dynamic_tools_thread ON thread_dynamic_tools(thread_id);
CREATE TABLE backfill_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    status TEXT NOT NULL,
    last_watermark TEXT,
    last_success_at INTEGER,
    updated_at INTEGER NOT NULL
);
CREATE TABLE agent_jobs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    status TEXT NOT NULL,
    instruction TEXT NOT NULL,
    output_schema_json TEXT,
    input_headers_json TEXT NOT NULL,
    input_csv_path TEXT NOT NULL,
    output_csv_path TEXT NOT NULL,
    auto_export INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    started_at INTEGER,
    completed_at INTEGER,
    last_error TEXT
, max_runtime_seconds INTEGER);
CREATE TABLE agent_job_items (
    job_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    row_index INTEGER NOT NULL,
    source_id TEXT,
    row_json TEXT NOT NULL,
    status TEXT NOT NULL,
    assigned_thread_id TEXT,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    result_json TEXT,
    last_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    completed_at INTEGER,
    reported_at INTEGER,
    PRIMARY KEY (job_id, item_id),
    FOREIGN KEY(job_id) REFERENCES agent_jobs(id) ON DELETE CASCADE
);
CREATE INDEX idx_agent_jobs_status ON agent_jobs(status, updated_at DESC);
CREATE INDEX idx_agent_job_items_status ON agent_job_items(job_id, status, row_index ASC);
CREATE TABLE thread_spawn_edges (
    parent_thread_id TEXT NOT NULL,
    child_thread_id TEXT NOT NULL PRIMARY KEY,
    status TEXT NOT NULL
);
CREATE INDEX idx_thread_spawn_edges_parent_status
    ON thread_spawn_edges(parent_thread_id, status);
CREATE TABLE remote_control_enrollments (
    websocket_url TEXT NOT NULL,
    account_id TEXT NOT NULL,
    app_server_client_name TEXT NOT NULL,
    server_id TEXT NOT NULL,
    environment_id TEXT NOT NULL,
    server_name TEXT NOT NULL,
    updated_at INTEGER NOT NULL, remote_control_enabled INTEGER,
    PRIMARY KEY (websocket_url, account_id, app_server_client_name)
);
CREATE TRIGGER threads_created_at_ms_after_insert
AFTER INSERT ON threads
WHEN NEW.created_at_ms IS NULL
BEGIN
    UPDATE threads
    SET created_at_ms = NEW.created_at * 1000
    WHERE id = NEW.id;
END;
CREATE TRIGGER threads_updated_at_ms_after_insert
AFTER INSERT ON threads
WHEN NEW.updated_at_ms IS NULL
BEGIN
    UPDATE threads
    SET updated_at_ms = NEW.updated_at * 1000
    WHERE id = NEW.id;
END;
CREATE TRIGGER threads_created_at_ms_after_update
AFTER UPDATE OF created_at ON threads
WHEN NEW.created_at != OLD.created_at
 AND NEW.created_at_ms IS OLD.created_at_ms
BEGIN
    UPDATE threads
    SET created_at_ms = NEW.created_at * 1000
    WHERE id = NEW.id;
END;
CREATE TRIGGER threads_updated_at_ms_after_update
AFTER UPDATE OF updated_at ON threads
WHEN NEW.updated_at != OLD.updated_at
 AND NEW.updated_at_ms IS OLD.updated_at_ms
BEGIN
    UPDATE threads
    SET updated_at_ms = NEW.updated_at * 1000
    WHERE id = NEW.id;
END;
CREATE INDEX idx_threads_created_at_ms ON threads(created_at_ms DESC, id DESC);
CREATE INDEX idx_threads_updated_at_ms ON threads(updated_at_ms DESC, id DESC);
CREATE INDEX idx_threads_archived_cwd_created_at_ms ON threads(archived, cwd, created_at_ms DESC, id DESC);
CREATE INDEX idx_threads_archived_cwd_updated_at_ms ON threads(archived, cwd, updated_at_ms DESC, id DESC);
CREATE INDEX idx_threads_visible_created_at_ms
    ON threads(archived, created_at_ms DESC)
    WHERE preview <> '';
CREATE INDEX idx_threads_visible_updated_at_ms
    ON threads(archived, updated_at_ms DESC)
    WHERE preview <> '';
CREATE TABLE external_agent_config_imports (
    import_id TEXT PRIMARY KEY,
    completed_at_ms INTEGER NOT NULL,
    successes TEXT NOT NULL,
    failures TEXT NOT NULL
);
CREATE TRIGGER threads_recency_at_after_insert
AFTER INSERT ON threads
WHEN NEW.recency_at_ms = 0
BEGIN
    UPDATE threads
    SET recency_at = NEW.updated_at,
        recency_at_ms = COALESCE(NEW.updated_at_ms, NEW.updated_at * 1000)
    WHERE id = NEW.id;
END;
CREATE INDEX idx_threads_recency_at_ms
    ON threads(recency_at_ms DESC, id DESC);
CREATE INDEX idx_threads_archived_cwd_recency_at_ms
    ON threads(archived, cwd, recency_at_ms DESC, id DESC);
CREATE INDEX idx_threads_visible_recency_at_ms
    ON threads(archived, recency_at_ms DESC, id DESC)
    WHERE preview <> '';
)sql";

struct ConnectionCloser {
    // The `_v2` form accepts a connection that still has unfinalized statements and defers the
    // real close until they are gone.
    void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Runs every statement in `sql` in turn and stops at the first that fails. Unless the text opens a
// transaction itself, each statement commits on its own, so those before the failure stay in the
// database. Rows that a statement returns are dropped, since no callback is given.
void run(sqlite3* connection, std::string_view sql) {
    // `sqlite3_exec` reads up to a terminating zero, which a string_view does not promise; the
    // copy supplies it.
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(connection, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied before the next line frees SQLite's buffer. The message can be null even on
        // failure, and a std::string must not be built from null.
        const std::string reason = message != nullptr ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error("SQL failed: " + reason + "\n" + text);
    }
}

// Opens the database, creating the file when it is missing but not its folder, which must exist
// already. The busy timeout and the `synchronous` setting belong to a connection and not to the
// file, so they are set again at each open.
[[nodiscard]] Connection open_read_write(const std::filesystem::path& database) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Takes ownership before the result is checked: SQLite usually hands back a handle even when
    // opening fails, and that handle must be closed too. The throw below then releases it.
    Connection connection(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + database.string());
    // Codex waits out another connection's brief locks (its database library's busy timeout is
    // five seconds); so does the fixture, while a reader under test polls the same database.
    sqlite3_busy_timeout(connection.get(), 5000);
    // A fixture need not survive a power cut; without the flushes a home with a hundred threads
    // is built in milliseconds.
    run(connection.get(), "PRAGMA synchronous = OFF;");
    return connection;
}

// Builds the two reduced tables, adding `model` and `reasoning_effort` only where the schema has
// them. MinimumWithoutModel, for example, ends its threads table with `reasoning_effort TEXT`
// alone, and MinimumWithoutThreadSettings has neither. The choices here must agree with
// `has_model` and `has_reasoning_effort`, or `add_thread` would name a column that does not exist
// and fail to prepare.
[[nodiscard]] std::string minimum_schema(CodexStateSchema schema) {
    const bool model = schema == CodexStateSchema::Minimum || schema == CodexStateSchema::MinimumWithoutReasoningEffort;
    const bool effort = schema == CodexStateSchema::Minimum || schema == CodexStateSchema::MinimumWithoutModel;
    // The column list is left open here, so that the optional columns can follow; the closing
    // bracket comes with the second table.
    std::string sql =
        "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, archived INTEGER, "
        "thread_source TEXT, updated_at INTEGER, updated_at_ms INTEGER";
    if (model) sql += ", model TEXT";
    if (effort) sql += ", reasoning_effort TEXT";
    sql += ");\nCREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);\n";
    return sql;
}

// Tells `add_thread` whether the threads table has a `model` column. A new schema value gives
// false here until it is listed.
[[nodiscard]] bool has_model(CodexStateSchema schema) {
    return schema == CodexStateSchema::Codex0144 || schema == CodexStateSchema::Minimum ||
           schema == CodexStateSchema::MinimumWithoutReasoningEffort;
}

[[nodiscard]] bool has_reasoning_effort(CodexStateSchema schema) {
    return schema == CodexStateSchema::Codex0144 || schema == CodexStateSchema::Minimum ||
           schema == CodexStateSchema::MinimumWithoutModel;
}

// A bound statement, run once.
class Insert {
public:
    Insert(sqlite3* connection, const std::string& sql) {
        // On failure SQLite leaves the statement null, so nothing leaks although the destructor
        // does not run for an object whose constructor threw.
        if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &m_statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("cannot prepare: ") + sqlite3_errmsg(connection) + "\n" + sql);
        }
    }
    ~Insert() { sqlite3_finalize(m_statement); }
    Insert(const Insert&) = delete;
    Insert& operator=(const Insert&) = delete;

    // Binds by the number in the SQL, counted from 1. An unset value becomes NULL, while an empty
    // string stays an empty text, which a NOT NULL column accepts.
    void text(int index, const std::optional<std::string>& value) {
        if (value) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. That is needed because
            // callers pass plain strings, which become temporary optionals that are gone before
            // `run` steps the statement.
            sqlite3_bind_text(m_statement, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(m_statement, index);
        }
    }
    void integer(int index, const std::optional<std::int64_t>& value) {
        if (value) {
            sqlite3_bind_int64(m_statement, index, *value);
        } else {
            sqlite3_bind_null(m_statement, index);
        }
    }
    // One step completes an INSERT that returns no rows, so any result but SQLITE_DONE is an
    // error. `connection` must be the one that prepared the statement, as the error text is read
    // from it. A repeated thread id fails here under the Codex0144 schema, whose id is a primary
    // key, but is stored again under the reduced ones.
    void run(sqlite3* connection) {
        if (sqlite3_step(m_statement) != SQLITE_DONE) {
            throw std::runtime_error(std::string("insert failed: ") + sqlite3_errmsg(connection));
        }
    }

private:
    sqlite3_stmt* m_statement = nullptr;
};

}  // namespace

// The view points at a constant that lives as long as the program, so callers may keep it.
std::string_view codex_0144_state_schema() { return codex_0144_schema; }

// The number is padded with zeros to twelve hexadecimal digits: 255 ends in "0000000000ff". Keep
// it below 2^48, the range that twelve digits hold. The 24 characters before it, the digits and
// the final zero then take 37 of the buffer's 40 bytes.
std::string codex_thread_id(std::uint64_t number) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(number));
    return buffer;
}

// `updated_at` is in seconds. The milliseconds, model and effort stay unset, so what the row holds
// for the milliseconds depends on the schema it is added to.
CodexThreadFixture numbered_thread(std::uint64_t number, std::int64_t updated_at) {
    CodexThreadFixture row;
    row.id = codex_thread_id(number);
    row.cwd = "/work/t" + std::to_string(number);
    row.title = "Task " + std::to_string(number);
    row.updated_at = updated_at;
    return row;
}

// Only the source differs from a root thread. No parent is recorded, so a test that needs the link
// must also call `add_spawn_edge`.
CodexThreadFixture numbered_child(std::uint64_t number, std::int64_t updated_at) {
    CodexThreadFixture row = numbered_thread(number, updated_at);
    row.thread_source = "subagent";
    return row;
}

// The label is the last folder of the `cwd` that `numbered_thread` sets: 7 gives "/work/t7" there
// and "t7" here. The time is in milliseconds, unlike that function's seconds, so 1'700'000'000
// there corresponds to 1'700'000'000'000 here.
nlohmann::ordered_json numbered_project_entry(std::uint64_t number, std::int64_t updated_at_ms,
                                              const nlohmann::ordered_json& lifecycle, std::uint32_t children) {
    nlohmann::ordered_json entry = {{"threadId", codex_thread_id(number)},
                                    {"model", nullptr},
                                    {"reasoningEffort", nullptr},
                                    {"projectLabel", "t" + std::to_string(number)}};
    // An ordered_json keeps its keys in the order they were added, so the order of these steps
    // shows in the dumped text. A lifecycle field named like one above replaces its value in
    // place, which lets a caller set the model, for instance.
    for (const auto& [key, value] : lifecycle.items()) entry[key] = value;
    entry["childAgentCount"] = children;
    entry["updatedAtUnixMs"] = updated_at_ms;
    return entry;
}

CodexHomeFixture::CodexHomeFixture(CodexStateSchema schema) : m_schema(schema) {
    // Must come before the open, since SQLite creates a missing file but not a missing folder.
    std::filesystem::create_directories(codex_home());
    const Connection connection = open_read_write(database_path());
    if (schema == CodexStateSchema::Codex0144) {
        // Codex keeps its database in WAL mode; a reader then meets its "-wal" and "-shm" files.
        run(connection.get(), "PRAGMA journal_mode = WAL;");
        // WAL mode is recorded in the database file itself, so the connections opened by later
        // calls use it without asking again.
        run(connection.get(), codex_0144_schema);
    } else {
        run(connection.get(), minimum_schema(schema));
    }
}

// Inserts one row, naming only the columns that the fixture's schema has. The rollout path is
// stored as text and no file is made for it; `append_rollout` does that.
void CodexHomeFixture::add_thread(const CodexThreadFixture& thread) {
    const std::string rollout = thread.rollout_path.empty() ? rollout_path(thread.id).string() : thread.rollout_path;
    const bool model = has_model(m_schema);
    const bool effort = has_reasoning_effort(m_schema);
    std::string columns = "id, rollout_path, cwd, title, archived, thread_source, updated_at, updated_at_ms";
    // The parameters carry explicit numbers so that the optional parts stay independent: without a
    // model, effort is still ?10 although ?9 does not appear. It also lets the real schema use ?7
    // twice, giving `created_at` the same seconds as `updated_at`.
    std::string values = "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8";
    if (m_schema == CodexStateSchema::Codex0144) {
        // The columns that the real schema requires and the reader does not use.
        columns += ", created_at, source, model_provider, sandbox_policy, approval_mode";
        values += R"(, ?7, 'vscode', 'openai', '{"type":"workspace-write"}', 'on-request')";
    }
    if (model) {
        columns += ", model";
        values += ", ?9";
    }
    if (effort) {
        columns += ", reasoning_effort";
        values += ", ?10";
    }
    const Connection connection = open_read_write(database_path());
    // Declared after the connection, so it is destroyed first and the statement is finalized
    // before the connection closes.
    Insert insert(connection.get(), "INSERT INTO threads (" + columns + ") VALUES (" + values + ")");
    insert.text(1, thread.id);
    insert.text(2, rollout);
    insert.text(3, thread.cwd);
    insert.text(4, thread.title);
    insert.integer(5, thread.archived ? 1 : 0);
    insert.text(6, thread.thread_source);
    insert.integer(7, thread.updated_at);
    insert.integer(8, thread.updated_at_ms);
    // Bound under the same condition that put ?9 into the SQL; the same goes for effort and ?10.
    if (model) insert.text(9, thread.model);
    if (effort) insert.text(10, thread.reasoning_effort);
    insert.run(connection.get());
}

// The real table needs a `status`, being NOT NULL without a default, and the reduced one has no
// such column. A second parent for the same child throws under the real schema and adds another
// row under the others. Neither shape ties the ids to `threads`, so edges may be added before
// their threads.
void CodexHomeFixture::add_spawn_edge(std::string_view parent_thread_id, std::string_view child_thread_id) {
    const Connection connection = open_read_write(database_path());
    const bool real = m_schema == CodexStateSchema::Codex0144;
    Insert insert(connection.get(), real ? "INSERT INTO thread_spawn_edges (parent_thread_id, child_thread_id, status) "
                                           "VALUES (?1, ?2, 'open')"
                                         : "INSERT INTO thread_spawn_edges (parent_thread_id, child_thread_id) "
                                           "VALUES (?1, ?2)");
    insert.text(1, std::string(parent_thread_id));
    insert.text(2, std::string(child_thread_id));
    insert.run(connection.get());
}

// The connection ends with the call, so temporary tables, connection settings and a transaction
// left open do not reach the next call.
void CodexHomeFixture::execute(std::string_view sql) {
    const Connection connection = open_read_write(database_path());
    run(connection.get(), sql);
}

// Only composes the path and touches no file. With the default time it gives
// "sessions/2026/01/02/rollout-2026-01-02T03-04-05-<id>.jsonl". The parts are cut at fixed
// positions 0, 5 and 8, so `time` must keep that layout; one shorter than eight characters makes
// `substr` throw.
std::filesystem::path CodexHomeFixture::rollout_path(std::string_view thread_id, std::string_view time) const {
    // "2026-01-02T03-04-05": the date's parts name the folders.
    const std::string stamp(time);
    return codex_home() / "sessions" / stamp.substr(0, 4) / stamp.substr(5, 2) / stamp.substr(8, 2) /
           ("rollout-" + stamp + "-" + std::string(thread_id) + ".jsonl");
}

// Writes to the path for the default time, even when the thread's row was given another
// `rollout_path`. The bytes go in unchanged and no newline is added, so a test can leave a line
// half written and finish it with a second call.
void CodexHomeFixture::append_rollout(std::string_view thread_id, std::string_view bytes) const {
    const std::filesystem::path path = rollout_path(thread_id);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the check, so that an error in writing out the buffer shows in the stream's
    // state. A failed open is caught by the same check.
    out.flush();
    if (!out) throw std::runtime_error("cannot append to " + path.string());
}

}  // namespace wrenfold::tests
