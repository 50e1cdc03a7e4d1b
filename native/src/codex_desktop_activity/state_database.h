#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "codex_desktop_activity/codex_desktop_activity.h"

// The state database reader's own pieces, shared with its tests: the connection and the
// column probe. Nothing outside the module uses them.
namespace wrenfold::codex_desktop_activity {

struct ConnectionCloser {
    // When the connection's statements must have ended. Its progress handler reads it, so it
    // stays where it is however the connection moves.
    std::unique_ptr<std::chrono::steady_clock::time_point> deadline;
    void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
// One connection serves one query and is closed when the query is done.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// How long one connection's statements may run. The listings take a few milliseconds on a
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

}  // namespace wrenfold::codex_desktop_activity
