#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace wrenfold::tests {

// The shapes of the Codex desktop app's state database that a fixture home can have.
enum class CodexStateSchema {
    // Exactly what Codex 0.144.6 creates: every table, index and trigger, in WAL mode. A child has
    // one parent (`child_thread_id` is the edges' key) and triggers fill `updated_at_ms` from
    // `updated_at` (seconds) when a thread is inserted without it.
    Codex0144,
    // Only the columns the reader relies on, with no key on the spawn edges (so a thread may have
    // several parents) and no trigger.
    Minimum,
    MinimumWithoutModel,
    MinimumWithoutReasoningEffort,
    MinimumWithoutThreadSettings,
};

// One row of `threads`. Unset times and paths take the defaults the comments give.
struct CodexThreadFixture {
    std::string id;
    std::string cwd = "/home/user/project";
    std::string title = "Task";
    std::optional<std::string> thread_source = "user";
    bool archived = false;
    // Seconds since the epoch.
    std::int64_t updated_at = 1'700'000'000;
    // Milliseconds; when unset the real schema's trigger fills it in and the minimum schema
    // leaves it NULL.
    std::optional<std::int64_t> updated_at_ms;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    // Empty: the home's conventional rollout path for the id (see `rollout_path`).
    std::string rollout_path;
};

// A temporary HOME whose Codex home ".codex" holds "state_5.sqlite", built from SQL. No
// connection stays open between the calls, so the database file is quiet while a test reads it.
// Failures throw, failing the calling test.
class CodexHomeFixture {
public:
    explicit CodexHomeFixture(CodexStateSchema schema);

    [[nodiscard]] const std::filesystem::path& home() const noexcept { return m_dir.path(); }
    [[nodiscard]] std::filesystem::path codex_home() const { return m_dir.path() / ".codex"; }
    [[nodiscard]] std::filesystem::path database_path() const { return codex_home() / "state_5.sqlite"; }
    [[nodiscard]] CodexStateSchema schema() const noexcept { return m_schema; }

    void add_thread(const CodexThreadFixture& thread);
    void add_spawn_edge(std::string_view parent_thread_id, std::string_view child_thread_id);
    // Runs any SQL against the database, for rows the helpers above do not make.
    void execute(std::string_view sql);

    // Where Codex keeps the thread's rollout: "sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl"
    // below the Codex home, `time` written as "2026-01-02T03-04-05".
    [[nodiscard]] std::filesystem::path rollout_path(std::string_view thread_id,
                                                     std::string_view time = "2026-01-02T03-04-05") const;
    // Appends `bytes` to the thread's rollout at its conventional path, making the file and its
    // folders when they are missing, as Codex does while a task runs.
    void append_rollout(std::string_view thread_id, std::string_view bytes) const;

private:
    TempDir m_dir;
    CodexStateSchema m_schema;
};

// A thread identifier made from `number`: "00000000-0000-4000-8000-" and twelve hexadecimal digits.
[[nodiscard]] std::string codex_thread_id(std::uint64_t number);

// A root task the user started, numbered `number`: its id `codex_thread_id(number)`, its folder
// "/work/t<number>" and its title "Task <number>".
[[nodiscard]] CodexThreadFixture numbered_thread(std::uint64_t number, std::int64_t updated_at = 1'700'000'000);
// The same thread started by another task.
[[nodiscard]] CodexThreadFixture numbered_child(std::uint64_t number, std::int64_t updated_at = 1'700'000'000);

// The project entry the listings give `numbered_thread(number)` with no model or effort: its id,
// run settings and label, then the lifecycle's fields, its child count and its activity time.
[[nodiscard]] nlohmann::ordered_json numbered_project_entry(std::uint64_t number, std::int64_t updated_at_ms,
                                                            const nlohmann::ordered_json& lifecycle,
                                                            std::uint32_t children = 0);

// The SQL that creates the state database of Codex 0.144.6, as that version's ".schema" prints it.
[[nodiscard]] std::string_view codex_0144_state_schema();

}  // namespace wrenfold::tests
