#pragma once

#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_desktop_activity/codex_desktop_activity.h"

// The state database reader's own pieces, shared with its tests: the connection, the column probe
// and the reader that keeps its connection between the reads. Nothing outside the module uses
// them.
namespace wrenfold::codex_desktop_activity {

struct ConnectionCloser {
    // When the connection's statements must have ended. Its progress handler reads it, so it
    // stays where it is however the connection moves.
    std::unique_ptr<std::chrono::steady_clock::time_point> deadline;
    void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
// A read-only connection of this reader's; the deadline is armed again before each read.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// How long the statements of one read may run. The listings take a few milliseconds on a
// database of thousands of threads; only a hostile or broken one comes near this.
inline constexpr std::chrono::milliseconds statement_budget{2000};

// The placeholder in the select lists of the statements that read a thread's model and effort.
inline constexpr std::string_view thread_settings_placeholder = "__WRENFOLD_THREAD_SETTINGS_COLUMNS__";

// Opens `database` read-only without creating it, with a 100 ms busy timeout, the connection
// refusing every write and its statements interrupted after `statement_budget`. Any failure
// is `Unavailable`.
[[nodiscard]] ActivityResult<Connection> readonly_connection(const std::filesystem::path& database);

// `statement` with every placeholder replaced by the model and effort columns of `alias`, or NULL
// for a column the `threads` table of this database lacks. `Unavailable` when the probe fails.
[[nodiscard]] ActivityResult<std::string> query_with_thread_settings_columns(sqlite3* connection,
                                                                             std::string_view statement,
                                                                             std::string_view alias);

// What a read of the state database was answered from: the database file and its write-ahead log
// as the file system showed them before the read, and the database's data version as the
// connection saw it. Codex may commit twice within the file system's time resolution and reuse
// its log from the start, which leaves the log's size and time as they were; the data version
// changes with every commit of another connection. The files tell a replaced database, which
// the data version of the connection open on the old one cannot.
struct StateDatabaseStamp {
    struct File {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        bool operator==(const File&) const = default;
    };
    File database;
    std::optional<File> write_ahead_log;
    std::int64_t data_version = 0;
    bool operator==(const StateDatabaseStamp&) const = default;
};

// The state database of one Codex home, read through one read-only connection kept open between
// the reads, and the last root rows with the stamp they were read at. Each read checks the files
// first, as a fresh connection's open would: a database that is gone, unreadable or no longer a
// regular file (or has a non-regular file beside it) fails the read and closes the connection,
// and one that was replaced is opened again. An unchanged database answers the root rows from
// the last read without a query.
//
// Shared by every copy of the activity state, so the blocking pool's threads use it at once; one
// read at a time holds its mutex, as the connection has no mutex of SQLite's own. The mutex is
// never held together with the tail cache's or the image registry's.
class StateDatabase {
public:
    explicit StateDatabase(std::filesystem::path path);
    ~StateDatabase();
    StateDatabase(const StateDatabase&) = delete;
    StateDatabase& operator=(const StateDatabase&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

    // See `CodexDesktopActivityState::root_thread_rows`.
    [[nodiscard]] ActivityResult<std::vector<RootThreadRow>> root_thread_rows();

    // Runs `read` on the connection, opened first when there is none or the file was replaced,
    // with the statement budget armed. Its `Unavailable` closes the connection, so that the next
    // read starts afresh; its other errors are passed on as they are.
    [[nodiscard]] ActivityResult<void> read(const std::function<ActivityResult<void>(sqlite3*)>& read);

private:
    struct Open;
    // The connection, opened or kept, and the stamp of the files it now reads; the caller holds
    // the mutex.
    [[nodiscard]] ActivityResult<StateDatabaseStamp> ready();
    void close() noexcept;

    const std::filesystem::path m_path;
    std::mutex m_mutex;
    std::unique_ptr<Open> m_open;
};

}  // namespace wrenfold::codex_desktop_activity
