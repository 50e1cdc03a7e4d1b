#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codex_desktop_activity/record_shape.h"

// The task lifecycle as one rollout record tells it: the state a line puts a task in, what it
// asks, the turn it starts, and the live output built from the assistant's messages.
namespace wrenfold::codex_desktop_activity {

// Sent to the page as `task_state_text`.
enum class CodexDesktopTaskState { Idle, Running, RequiresInput, Complete, Error };

// "idle", "running", "requires_input", "complete" or "error".
[[nodiscard]] std::string_view task_state_text(CodexDesktopTaskState state) noexcept;

// What the page is told about one task. Every text is already safe to show.
struct LifecycleSnapshot {
    // The "turn_id" of the running turn.
    std::optional<std::string> active_turn_id;
    // The "timestamp" of the line that started the turn.
    std::optional<std::string> active_turn_started_at;
    // The question or approval notice waiting for the user.
    std::optional<std::string> ask_prompt;
    // The last request the user typed.
    std::optional<std::string> latest_user_request;
    // The final message of a finished task.
    std::optional<std::string> completion_message;
    // The newest assistant message, kept for a completion that carries no message of its own.
    // Never shown to the page.
    std::optional<std::string> latest_assistant_message;
    // Recent assistant output, paragraphs separated by a blank line.
    std::optional<std::string> live_output;
    CodexDesktopTaskState state = CodexDesktopTaskState::Idle;

    bool operator==(const LifecycleSnapshot&) const = default;
};

// A snapshot in `state` with every text absent.
[[nodiscard]] inline LifecycleSnapshot snapshot_in(CodexDesktopTaskState state) {
    LifecycleSnapshot snapshot;
    snapshot.state = state;
    return snapshot;
}

// Stands for a rollout file that cannot be read: every text absent, state error.
[[nodiscard]] LifecycleSnapshot error_snapshot();

// No record line longer than this is ever parsed.
inline constexpr std::size_t max_rollout_line_bytes = std::size_t{4} * 1024 * 1024;

// Live output keeps at most this many UTF-16 code units (the length the page's scripts see).
inline constexpr std::size_t live_output_limit = 16'000;

// The line's record when it is 1 byte to 4 MiB of JSON text; absent otherwise. Every reader of a
// rollout line goes through this, so a line is parsed once however many questions it answers.
[[nodiscard]] std::optional<nlohmann::json> parse_rollout_line(std::string_view line);

// The lifecycle a record gives: a turn starting, aborting or completing, work in progress, a
// question or an approval waiting. Absent for every other record. A turn the user interrupted
// (aborted with the reason "interrupted") leaves the task idle rather than failed.
[[nodiscard]] std::optional<LifecycleSnapshot> lifecycle_from_record(const nlohmann::json& record);
[[nodiscard]] std::optional<LifecycleSnapshot> lifecycle_from_line(std::string_view line);

// Whether the line may hold a record that a task's lifecycle, its latest request or the
// assistant's answers are read from: false only when the line's shape (see `record_shape`) says it
// is some other record, so that every line it passes over would have changed nothing.
[[nodiscard]] bool may_matter_to_lifecycle(std::string_view line) noexcept;
[[nodiscard]] bool may_matter_to_lifecycle(const RecordShape& shape) noexcept;

// What a line's raw bytes tell of the records a task's lifecycle, its latest request and the
// assistant's answers are read from (see `QuotedNameFinder`). Every such record holds "message" or
// one of the lifecycle's names as a text, so a line that holds none of them, plainly or behind an
// escape that may spell a letter, changes nothing for any of those readers.
struct LifecycleMentions {
    // "message", the payload type of the user's and the assistant's messages.
    bool message = false;
    // "user", the role of the user's messages.
    bool user = false;
    // A name `lifecycle_from_record` reads: a turn's events, the question tool and its event, the
    // approval requests.
    bool lifecycle_name = false;
    // An escape that may spell a letter, behind which any of them may hide.
    bool letter_escape = false;

    bool operator==(const LifecycleMentions&) const = default;
};

[[nodiscard]] LifecycleMentions lifecycle_mentions(std::string_view line) noexcept;

// Whether the record is an "event_msg" whose payload's "type" is "task_started".
[[nodiscard]] bool is_task_started_record(const nlohmann::json& record);
[[nodiscard]] bool is_task_started_line(std::string_view line);

// The question of a "request_user_input" payload: at most three questions, numbered when the
// request holds several, joined with " · ", folded to one line, at most 160 characters, redacted.
[[nodiscard]] std::optional<std::string> question_from_request(const nlohmann::json& payload);

// The payload's "turn_id" when it is text, not blank, at most 256 bytes and free of control
// characters; untrimmed.
[[nodiscard]] std::optional<std::string> safe_active_turn_id(const nlohmann::json& payload);

// Adds `text` as a new paragraph unless it repeats the last one; an output longer than 16,000
// UTF-16 code units keeps its end behind "…", cut between whole characters.
void append_live_output(std::optional<std::string>& live_output, std::string_view text);
// The same for a caller that keeps the output's length in UTF-16 code units in `units`, so that a
// run of appends measures only what each one adds.
void append_live_output(std::optional<std::string>& live_output, std::string_view text, std::size_t& units);

}  // namespace wrenfold::codex_desktop_activity
