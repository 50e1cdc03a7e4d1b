#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_activity/activity_fixtures.h"
#include "codex_desktop_activity/tail_cache.h"
#include "support/rollout_records.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using fixtures::emoji;
using fixtures::mib;
using fixtures::started_at;

using nlohmann::json;
using tests::PrintTo;
namespace fs = std::filesystem;
namespace rollout = tests::rollout;
using State = CodexDesktopTaskState;

constexpr std::string_view thread_id = "00000000-0000-4000-8000-000000000001";

void append_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// Writes `bytes` at `offset`, leaving a hole before it in a sparse file.
void write_at(const fs::path& path, std::uint64_t offset, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(bytes.size()));
}

[[nodiscard]] LifecycleSnapshot expect_read(const fs::path& path, std::optional<std::uint64_t> length = std::nullopt) {
    auto snapshot = latest_lifecycle_from_tail(path, length);
    EXPECT_TRUE(snapshot) << snapshot.error().message();
    return snapshot.value_or(LifecycleSnapshot{});
}

// What a listing shows of a snapshot: the completion only when complete, the live output only
// when running, the turn only when running or waiting. The rest is the cache's own business.
[[nodiscard]] LifecycleSnapshot shown(LifecycleSnapshot snapshot) {
    const bool running = snapshot.state == State::Running;
    if (snapshot.state != State::Complete) snapshot.completion_message.reset();
    if (!running) snapshot.live_output.reset();
    if (!running && snapshot.state != State::RequiresInput) {
        snapshot.active_turn_id.reset();
        snapshot.active_turn_started_at.reset();
    }
    snapshot.latest_assistant_message.reset();
    return snapshot;
}

// The snapshot a row expects, field by field; every field not named is absent.
class Expected {
public:
    explicit Expected(State state) { m_snapshot.state = state; }
    Expected& turn_id(std::string value) { return set(m_snapshot.active_turn_id, std::move(value)); }
    Expected& turn_started_at(std::string value) { return set(m_snapshot.active_turn_started_at, std::move(value)); }
    Expected& ask_prompt(std::string value) { return set(m_snapshot.ask_prompt, std::move(value)); }
    Expected& request(std::string value) { return set(m_snapshot.latest_user_request, std::move(value)); }
    Expected& completion(std::string value) { return set(m_snapshot.completion_message, std::move(value)); }
    Expected& live_output(std::string value) { return set(m_snapshot.live_output, std::move(value)); }
    Expected& latest_assistant(std::string value) { return set(m_snapshot.latest_assistant_message, std::move(value)); }
    [[nodiscard]] const LifecycleSnapshot& snapshot() const noexcept { return m_snapshot; }

private:
    Expected& set(std::optional<std::string>& field, std::string value) {
        field = std::move(value);
        return *this;
    }
    LifecycleSnapshot m_snapshot;
};

struct ShapeRow {
    const char* name;
    std::string content;
    Expected expected;
};

class RolloutShapes : public testing::TestWithParam<ShapeRow> {};

TEST_P(RolloutShapes, TailScanFindsTheTasksState) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path, GetParam().content);
    EXPECT_EQ(expect_read(path), GetParam().expected.snapshot());
}

[[nodiscard]] std::string repeated(const std::string& line, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += line + "\n";
    return text;
}

[[nodiscard]] std::string text_of(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

const std::string two_questions =
    json({{"questions", json::array({{{"question", "Branch?"}}, {{"question", "Tag?"}}})}}).dump();

INSTANTIATE_TEST_SUITE_P(
    Shapes, RolloutShapes,
    testing::Values(
        ShapeRow{"running_turn_with_three_answers",
                 rollout::rollout_text({rollout::user_message("older"), rollout::user_message("Build it"),
                                        rollout::task_started("turn-7"), rollout::assistant_message("one"),
                                        rollout::assistant_message("two"), rollout::assistant_message("three")}),
                 Expected(State::Running)
                     .turn_id("turn-7")
                     .turn_started_at(std::string(started_at))
                     .request("Build it")
                     .live_output("one\n\ntwo\n\nthree")
                     .latest_assistant("three")},
        ShapeRow{"complete_without_message_takes_the_answer_before",
                 rollout::rollout_text({rollout::user_message("Q"), rollout::task_started("t"),
                                        rollout::assistant_message("first"), rollout::assistant_message("The answer"),
                                        rollout::task_complete()}),
                 Expected(State::Complete).request("Q").completion("The answer")},
        ShapeRow{"complete_with_message",
                 rollout::rollout_text({rollout::user_message("Q"), rollout::task_started("t"),
                                        rollout::assistant_message("draft"), rollout::task_complete("Final")}),
                 Expected(State::Complete).request("Q").completion("Final")},
        ShapeRow{"complete_without_message_after_other_work",
                 rollout::rollout_text({rollout::task_started("t"), rollout::assistant_message("early"),
                                        rollout::event("exec_command_begin"), rollout::task_complete()}),
                 Expected(State::Complete)},
        ShapeRow{
            "approval_waiting",
            rollout::rollout_text({rollout::user_message("Run it"), rollout::task_started("turn-2"),
                                   rollout::assistant_message("Running"), rollout::event("exec_approval_request")}),
            Expected(State::RequiresInput)
                .turn_id("turn-2")
                .turn_started_at(std::string(started_at))
                .ask_prompt("Approval required in Codex")
                .request("Run it")
                .live_output("Running")
                .latest_assistant("Running")},
        ShapeRow{
            "question_call_waiting",
            rollout::rollout_text({rollout::task_started("turn-3"), rollout::request_user_input_call(two_questions)}),
            Expected(State::RequiresInput)
                .turn_id("turn-3")
                .turn_started_at(std::string(started_at))
                .ask_prompt("1. Branch? \u00B7 2. Tag?")},
        ShapeRow{"work_in_progress",
                 rollout::rollout_text({rollout::task_started("turn-4"), rollout::assistant_message("Looking"),
                                        rollout::event("patch_apply_begin"), rollout::tool_output("ok")}),
                 Expected(State::Running)
                     .turn_id("turn-4")
                     .turn_started_at(std::string(started_at))
                     .live_output("Looking")
                     .latest_assistant("Looking")},
        ShapeRow{"only_answers_is_running",
                 rollout::rollout_text({rollout::assistant_message("a"), rollout::assistant_message("b")}),
                 Expected(State::Running).live_output("a\n\nb").latest_assistant("b")},
        ShapeRow{"repeated_answer_shown_once",
                 rollout::rollout_text({rollout::task_started("t"), rollout::assistant_message("same"),
                                        rollout::assistant_message("same"), rollout::assistant_message("new")}),
                 Expected(State::Running)
                     .turn_id("t")
                     .turn_started_at(std::string(started_at))
                     .live_output("same\n\nnew")
                     .latest_assistant("new")},
        ShapeRow{"repeated_answers_take_one_place",
                 rollout::rollout_text({rollout::task_started("t"), rollout::assistant_message("older")}) +
                     repeated(rollout::assistant_message("same"), 130) +
                     rollout::rollout_text({rollout::assistant_message("new")}),
                 Expected(State::Running)
                     .turn_id("t")
                     .turn_started_at(std::string(started_at))
                     .live_output("older\n\nsame\n\nnew")
                     .latest_assistant("new")},
        ShapeRow{"at_most_128_answers",
                 rollout::rollout_text({rollout::task_started("t"), rollout::assistant_message("dropped")}) +
                     [] {
                         std::string lines;
                         for (int i = 0; i < 128; ++i)
                             lines += rollout::assistant_message(std::to_string(i % 2)) + "\n";
                         return lines;
                     }(),
                 Expected(State::Running)
                     .turn_id("t")
                     .turn_started_at(std::string(started_at))
                     .live_output([] {
                         std::string live = "0";
                         for (int i = 1; i < 128; ++i) live += "\n\n" + std::to_string(i % 2);
                         return live;
                     }())
                     .latest_assistant("1")},
        ShapeRow{
            "answers_up_to_16000_units",
            rollout::rollout_text({rollout::task_started("t"), rollout::assistant_message(std::string(10'000, 'a')),
                                   rollout::assistant_message(std::string(7'000, 'b')),
                                   rollout::assistant_message(std::string(100, 'c'))}),
            Expected(State::Running)
                .turn_id("t")
                .turn_started_at(std::string(started_at))
                .live_output(std::string(7'000, 'b') + "\n\n" + std::string(100, 'c'))
                .latest_assistant(std::string(100, 'c'))},
        ShapeRow{"answer_total_counts_utf16_units",
                 rollout::rollout_text({rollout::task_started("t"), rollout::assistant_message(text_of(emoji, 4'001)),
                                        rollout::assistant_message(text_of(emoji, 4'000))}),
                 Expected(State::Running)
                     .turn_id("t")
                     .turn_started_at(std::string(started_at))
                     .live_output(text_of(emoji, 4'000))
                     .latest_assistant(text_of(emoji, 4'000))},
        ShapeRow{"empty_file_is_idle", "", Expected(State::Idle)},
        ShapeRow{"only_a_request_is_idle", rollout::rollout_text({rollout::user_message("Hi")}),
                 Expected(State::Idle).request("Hi")},
        ShapeRow{"interrupted_turn_is_idle",
                 rollout::rollout_text({rollout::user_message("Go"), rollout::task_started("t"),
                                        rollout::assistant_message("partial"), rollout::turn_aborted("interrupted")}),
                 Expected(State::Idle).request("Go").live_output("partial").latest_assistant("partial")},
        ShapeRow{"aborted_turn_is_an_error",
                 rollout::rollout_text({rollout::task_started("t"), rollout::turn_aborted(std::nullopt)}),
                 Expected(State::Error)},
        ShapeRow{"aborted_for_another_reason_is_an_error",
                 rollout::rollout_text({rollout::task_started("t"), rollout::turn_aborted("review_ended")}),
                 Expected(State::Error)},
        ShapeRow{"new_turn_after_a_finished_one",
                 rollout::rollout_text({rollout::user_message("one"), rollout::task_started("t1"),
                                        rollout::task_complete("done"), rollout::user_message("two"),
                                        rollout::task_started("t2"), rollout::assistant_message("working")}),
                 Expected(State::Running)
                     .turn_id("t2")
                     .turn_started_at(std::string(started_at))
                     .request("two")
                     .live_output("working")
                     .latest_assistant("working")},
        ShapeRow{"injected_context_and_noise_ignored",
                 rollout::rollout_text({rollout::user_message("Real request"), rollout::task_started("t"), "not json",
                                        rollout::user_message("<environment_context>x</environment_context>"), "",
                                        rollout::task_complete("ok")}),
                 Expected(State::Complete).request("Real request").completion("ok")},
        ShapeRow{"last_record_without_line_feed_counts",
                 rollout::rollout_text({rollout::task_started("t")}) + rollout::task_complete("closed"),
                 Expected(State::Complete).completion("closed")},
        ShapeRow{"unfinished_last_line_ignored",
                 rollout::rollout_text({rollout::task_started("t")}) + R"({"type":"event_msg","payload":{"ty)",
                 Expected(State::Running).turn_id("t").turn_started_at(std::string(started_at))},
        ShapeRow{"first_line_without_line_feed_before_it",
                 rollout::user_message("first") + "\n" + rollout::event("exec_command_begin"),
                 Expected(State::Running).request("first")},
        ShapeRow{"request_behind_more_answers_than_kept_and_outputs_that_quote_requests",
                 rollout::rollout_text({rollout::user_message("Find it"), rollout::task_started("t")}) +
                     [] {
                         std::string lines;
                         for (int i = 0; i < 200; ++i) {
                             lines += rollout::rollout_text(
                                 {rollout::assistant_message("step " + std::to_string(i)),
                                  rollout::tool_output(rollout::user_message("quoted") + " " +
                                                       rollout::task_complete("quoted")),
                                  rollout::event("token_count")});
                         }
                         return lines;
                     }(),
                 Expected(State::Running)
                     .turn_id("t")
                     .turn_started_at(std::string(started_at))
                     .request("Find it")
                     .live_output([] {
                         std::string live = "step 72";
                         for (int i = 73; i < 200; ++i) live += "\n\nstep " + std::to_string(i);
                         return live;
                     }())
                     .latest_assistant("step 199")},
        ShapeRow{
            "records_spelled_with_escapes_among_outputs_that_quote_them",
            rollout::rollout_text({R"({"type":"response_item","payload":{"type":"message","role":"\u0075ser",)"
                                   R"("content":[{"type":"input_text","text":"Escaped"}]}})",
                                   R"({"timestamp":"2026-01-02T03:04:05.678Z","type":"event_msg",)"
                                   R"("payload":{"type":"task\u005fstarted","turn_id":"t-e"}})",
                                   rollout::tool_output(rollout::task_complete("quoted")),
                                   rollout::assistant_message("working"), rollout::tool_output(R"(say "message)")}),
            Expected(State::Running)
                .turn_id("t-e")
                .turn_started_at(std::string(started_at))
                .request("Escaped")
                .live_output("working")
                .latest_assistant("working")},
        ShapeRow{"request_behind_the_completion_and_outputs_that_quote_requests",
                 rollout::rollout_text({rollout::user_message("Ask"), rollout::task_started("t"),
                                        rollout::assistant_message("a"),
                                        rollout::tool_output(rollout::user_message("quoted")),
                                        rollout::assistant_message("b"), rollout::task_complete()}),
                 Expected(State::Complete).request("Ask").completion("b")},
        ShapeRow{"carriage_returns_and_invalid_utf8",
                 rollout::user_message("Go") + "\r\n" + rollout::task_started("t") + "\r\n" +
                     R"({"type":"response_item","payload":{"type":"function_call_output","output":"\xff"}})" +
                     std::string("\xff\"}}\n") + rollout::assistant_message("x") + "\r\n",
                 Expected(State::Running)
                     .turn_id("t")
                     .turn_started_at(std::string(started_at))
                     .request("Go")
                     .live_output("x")
                     .latest_assistant("x")}),
    tests::RowName{});

// Lines longer than a chunk, across chunk ends, and at the 4 MiB bound of a line.
TEST(RolloutTailScan, ReadsLinesAcrossChunksAndSkipsOverLongOnes) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    const std::string padding(300 * 1024, 'p');
    // The request line is 1 MiB and ends 40 KiB before the file's end, so it spans five chunks.
    tests::write_file(path, rollout::rollout_text({rollout::user_message("old"), rollout::task_started("t"),
                                                   rollout::user_message("wide " + std::string(mib, 'w')),
                                                   rollout::tool_output(std::string(40 * 1024, 'o')),
                                                   rollout::task_complete("fin")}));
    auto snapshot = expect_read(path);
    ASSERT_TRUE(snapshot.latest_user_request);
    EXPECT_TRUE(snapshot.latest_user_request->starts_with("wide www"));
    EXPECT_EQ(snapshot.completion_message, "fin");

    // After an over-long line the scan reads on: the first line of the file still counts.
    tests::write_file(
        path, rollout::rollout_text({rollout::user_message("first"), rollout::tool_output(std::string(5 * mib, 'o')),
                                     rollout::event("exec_command_begin")}));
    EXPECT_EQ(expect_read(path).latest_user_request, "first");

    // A request padded to exactly 4 MiB is read; one byte more and it is passed over for the
    // older one, whether it fits in one chunk with its neighbours or not.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        const std::string bare = rollout::user_message("new");
        std::string line = rollout::user_message(std::string("new") +
                                                 std::string(max_rollout_line_bytes - bare.size(), ' '));
        ASSERT_EQ(line.size(), max_rollout_line_bytes);
        if (extra == 1)
            line = rollout::user_message(std::string("new") +
                                         std::string(max_rollout_line_bytes - bare.size() + 1, ' '));
        tests::write_file(path, rollout::rollout_text({rollout::user_message("older"), rollout::tool_output(padding),
                                                       line, rollout::event("exec_command_begin")}));
        EXPECT_EQ(expect_read(path).latest_user_request, extra == 0 ? "new" : "older");
        // The same line first in the file, with no line feed before it.
        tests::write_file(path, rollout::rollout_text({line, rollout::event("exec_command_begin")}));
        EXPECT_EQ(expect_read(path).latest_user_request, extra == 0 ? std::optional<std::string>("new") : std::nullopt);
    }
}

TEST(RolloutTailScan, ReadsOnlyTheLast128MiBOfALargeFile) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    // 200 MiB, mostly a hole: a request at the very start, a record that begins two bytes before
    // the window's start (so that only its end lies inside), then one answer at the end.
    const std::uint64_t window_start = 72 * mib;
    const std::string closing = rollout::task_complete("from the cut line") + "\n";
    const std::string tail = "\n" + rollout::assistant_message("the tail") + "\n";
    write_at(path, 0, rollout::user_message("at the beginning") + "\n");
    write_at(path, window_start - 2, "x,");
    write_at(path, window_start, closing);
    const std::uint64_t size = window_start + reverse_scan_window;
    write_at(path, size - tail.size(), tail);
    ASSERT_EQ(fs::file_size(path), size);

    LifecycleSnapshot expected;
    expected.state = State::Running;
    expected.live_output = "the tail";
    expected.latest_assistant_message = "the tail";
    EXPECT_EQ(expect_read(path), expected);

    TailCache cache;
    EXPECT_EQ(lifecycle_for_row(thread_id, path, cache), expected);
    append_file(path, rollout::rollout_text({rollout::user_message("appended")}));
    expected.latest_user_request = "appended";
    EXPECT_EQ(lifecycle_for_row(thread_id, path, cache), expected);
}

struct TrailingRow {
    const char* name;
    std::string content;
    std::optional<std::uint64_t> length;  // the whole file when absent
    std::string expected;
};

class TrailingIncompleteLine : public testing::TestWithParam<TrailingRow> {};

TEST_P(TrailingIncompleteLine, KeepsOnlyAnUnfinishedRecord) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path, GetParam().content);
    auto trailing = trailing_incomplete_line(path, GetParam().length.value_or(GetParam().content.size()));
    ASSERT_TRUE(trailing) << trailing.error().message();
    EXPECT_EQ(*trailing, GetParam().expected);
}

const std::string complete_line = rollout::task_started("t");

INSTANTIATE_TEST_SUITE_P(
    Cases, TrailingIncompleteLine,
    testing::Values(
        TrailingRow{"empty_file", "", std::nullopt, ""},
        TrailingRow{"ends_with_line_feed", complete_line + "\n", std::nullopt, ""},
        TrailingRow{"unfinished_record", complete_line + "\n{\"type\":\"ev", std::nullopt, "{\"type\":\"ev"},
        TrailingRow{"unfinished_only_line", "{\"type\"", std::nullopt, "{\"type\""},
        TrailingRow{"finished_record_without_line_feed", complete_line + "\n" + complete_line, std::nullopt, ""},
        TrailingRow{"unfinished_line_over_4_mib", "\n{" + std::string(max_rollout_line_bytes, ' '), std::nullopt, ""},
        TrailingRow{"unfinished_line_of_4_mib", "\n{" + std::string(max_rollout_line_bytes - 1, ' '), std::nullopt,
                    "{" + std::string(max_rollout_line_bytes - 1, ' ')},
        TrailingRow{"length_inside_the_file", complete_line + "\n" + complete_line + "\n", complete_line.size() + 5,
                    complete_line.substr(0, 4)},
        TrailingRow{"length_at_a_line_end", complete_line + "\n{\"x", complete_line.size() + 1, ""}),
    tests::RowName{});

TEST(TrailingIncompleteLineErrors, ALengthBeyondTheFileIsAnError) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path, "{\"a\"");
    EXPECT_FALSE(trailing_incomplete_line(path, 10));
    EXPECT_FALSE(trailing_incomplete_line(dir.path() / "missing.jsonl", 1));
}

// Rollouts as a task writes them, line by line.
struct ScriptRow {
    const char* name;
    std::vector<std::string> lines;
};

class FedLineByLine : public testing::TestWithParam<ScriptRow> {};

// Each line arrives in two writes: the cache, updated after every write, shows what a fresh
// read of the whole file shows.
TEST_P(FedLineByLine, UpdatesAgreeWithAWholeRead) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path, "");
    TailCache cache;
    EXPECT_EQ(shown(lifecycle_for_row(thread_id, path, cache)), shown(expect_read(path)));
    for (std::size_t i = 0; i < GetParam().lines.size(); ++i) {
        const std::string& line = GetParam().lines[i];
        const std::size_t half = line.size() / 2;
        for (const bool second : {false, true}) {
            append_file(path, second ? line.substr(half) + "\n" : line.substr(0, half));
            SCOPED_TRACE("after line " + std::to_string(i) + (second ? " whole" : " half"));
            const LifecycleSnapshot updated = lifecycle_for_row(thread_id, path, cache);
            EXPECT_EQ(shown(updated), shown(expect_read(path)));
            EXPECT_EQ(cache.entries.at(std::string(thread_id)).processed_length, fs::file_size(path));
        }
    }
    EXPECT_EQ(cache.entries.at(std::string(thread_id)).trailing_incomplete_line, "");
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, FedLineByLine,
    testing::Values(
        ScriptRow{"turn_to_its_end",
                  {rollout::user_message("Build"), rollout::task_started("t1"), rollout::assistant_message("a"),
                   rollout::event("exec_command_begin"), rollout::tool_output("ok"), rollout::assistant_message("b"),
                   rollout::task_complete("Built")}},
        ScriptRow{"complete_without_message",
                  {rollout::user_message("Q"), rollout::task_started("t1"), rollout::assistant_message("answer"),
                   rollout::task_complete(), rollout::user_message("Again"), rollout::task_started("t2"),
                   rollout::task_complete()}},
        ScriptRow{"approval_and_question",
                  {rollout::task_started("t1"), rollout::assistant_message("checking"),
                   rollout::event("exec_approval_request"), rollout::event("exec_command_begin"),
                   rollout::request_user_input_call(two_questions), rollout::assistant_message("thanks")}},
        ScriptRow{"interrupted_then_resumed",
                  {rollout::user_message("Go"), rollout::task_started("t1"), rollout::assistant_message("partial"),
                   rollout::turn_aborted("interrupted"), rollout::user_message("Go on"), rollout::task_started("t2"),
                   rollout::assistant_message("more"), rollout::turn_aborted(std::nullopt)}},
        ScriptRow{"noise_between_records",
                  {rollout::user_message("Real"), "garbage", rollout::task_started("t1"),
                   rollout::user_message("<environment_context>x</environment_context>"), "",
                   rollout::assistant_message("same"), rollout::assistant_message("same"),
                   rollout::event("token_count"), rollout::task_complete("done")}},
        ScriptRow{"records_quoted_in_outputs_and_spelled_with_escapes",
                  {rollout::user_message("Go"), rollout::task_started("t1"),
                   rollout::tool_output(rollout::user_message("quoted") + rollout::task_complete("quoted")),
                   R"({"type":"event_msg","payload":{"type":"exec\u005fcommand_begin"}})",
                   rollout::assistant_message("a"), rollout::tool_output(R"(say "message)"),
                   R"({"type":"response_item","payload":{"type":"message","role":"\u0075ser",)"
                   R"("content":[{"type":"input_text","text":"Again"}]}})",
                   R"({"type":"event_msg","payload":{"type":"task\u005fcomplete","last_agent_message":"Done"}})"}}),
    tests::RowName{});

// The length a listing measured bounds every read of that update, while the file grows on.
TEST(TailCacheGrowthDuringARead, CountsEachLineOnce) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    const std::vector<std::string> lines = {rollout::user_message("Go"),     rollout::task_started("t"),
                                            rollout::assistant_message("a"), rollout::assistant_message("b"),
                                            rollout::assistant_message("c"), rollout::assistant_message("d")};
    std::string content;
    std::vector<std::uint64_t> ends;
    for (const std::string& line : lines) {
        content += line + "\n";
        ends.push_back(content.size());
    }
    tests::write_file(path, content);

    // Lengths the listings saw, each below the file's size until the last: inside the line of "b",
    // at its end, inside the line of "d", then the whole file.
    const std::vector<std::vector<std::uint64_t>> sequences = {
        {ends[3] - 7, content.size()},
        {ends[2], ends[3] - 7, content.size()},
        {ends[3], ends[5] - 3, content.size()},
    };
    for (const auto& lengths : sequences) {
        TailCache cache;
        for (const std::uint64_t length : lengths) {
            SCOPED_TRACE(length);
            tests::TempDir shorter;
            tests::write_file(shorter.path() / "rollout.jsonl", content.substr(0, length));
            const LifecycleSnapshot seen = lifecycle_for_length(thread_id, path, length, cache);
            EXPECT_EQ(shown(seen), shown(expect_read(shorter.path() / "rollout.jsonl")));
            const TailCacheEntry& entry = cache.entries.at(std::string(thread_id));
            EXPECT_EQ(entry.processed_length, length);
            const std::size_t line_start = content.rfind('\n', length - 1) + 1;
            const std::string partial = content.substr(line_start, length - line_start);
            EXPECT_EQ(entry.trailing_incomplete_line, partial);
        }
        const LifecycleSnapshot last = cache.entries.at(std::string(thread_id)).snapshot;
        EXPECT_EQ(last.live_output, "a\n\nb\n\nc\n\nd");
        EXPECT_EQ(last.latest_user_request, "Go");
    }
}

TEST(TailCacheGrowthDuringARead, AFileShorterThanTheLengthIsRebuiltLater) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    const std::string content = rollout::rollout_text({rollout::task_started("t"), rollout::assistant_message("x")});
    tests::write_file(path, content);
    TailCache cache;
    // A short read, on a fresh entry and on an incremental update alike, is an I/O error: the
    // task shows the error state until the next listing measures the file again.
    EXPECT_EQ(lifecycle_for_length(thread_id, path, content.size() + 10, cache), error_snapshot());
    EXPECT_EQ(lifecycle_for_row(thread_id, path, cache).live_output, "x");
    EXPECT_EQ(lifecycle_for_length(thread_id, path, content.size() + 10, cache), error_snapshot());
    EXPECT_EQ(lifecycle_for_row(thread_id, path, cache).live_output, "x");
}

TEST(TailCache, RebuildsAShortenedReplacedOrMovedFile) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path,
                      rollout::rollout_text({rollout::task_started("t"), rollout::tool_output(std::string(1000, 'o')),
                                             rollout::assistant_message("long answer")}));
    TailCache cache;
    EXPECT_EQ(lifecycle_for_row(thread_id, path, cache).state, State::Running);

    // Replaced by a shorter file: read again from its tail, not appended to the old state.
    tests::write_file(path, rollout::rollout_text({rollout::task_complete("short")}));
    LifecycleSnapshot snapshot = lifecycle_for_row(thread_id, path, cache);
    EXPECT_EQ(snapshot.state, State::Complete);
    EXPECT_EQ(snapshot.completion_message, "short");
    EXPECT_EQ(snapshot.live_output, std::nullopt);

    // Another path for the thread, even one longer than the first, is read from its own tail.
    const fs::path moved = dir.path() / "moved.jsonl";
    tests::write_file(moved, rollout::rollout_text({rollout::user_message("moved request"), rollout::task_started("m"),
                                                    rollout::assistant_message("elsewhere")}));
    snapshot = lifecycle_for_row(thread_id, moved, cache);
    EXPECT_EQ(snapshot.active_turn_id, "m");
    EXPECT_EQ(snapshot.latest_user_request, "moved request");
    EXPECT_EQ(cache.entries.at(std::string(thread_id)).rollout_path, moved);
}

TEST(TailCache, UnreadableRolloutIsAnErrorAndLeavesTheCacheAlone) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path, rollout::rollout_text({rollout::task_started("t")}));
    TailCache cache;
    ASSERT_EQ(lifecycle_for_row(thread_id, path, cache).state, State::Running);
    for (const fs::path& unreadable : {dir.path() / "missing.jsonl", dir.path()}) {
        SCOPED_TRACE(unreadable.string());
        EXPECT_EQ(lifecycle_for_row(thread_id, unreadable, cache), error_snapshot());
        EXPECT_EQ(cache.entries.at(std::string(thread_id)).rollout_path, path);
    }
}

// Up to 8 MiB appended at once are read line by line; beyond, the entry is read again from the
// tail. The two tell apart a completion without message after other work: the lines carry the
// answer before it forward, the tail scan does not look past the other work.
TEST(TailCache, ALargeAppendIsReadFromTheTail) {
    for (const std::uint64_t appended : {pending_line_limit, pending_line_limit + 1}) {
        SCOPED_TRACE(appended);
        tests::TempDir dir;
        const fs::path path = dir.path() / "rollout.jsonl";
        tests::write_file(path, rollout::rollout_text({rollout::task_started("t"), rollout::assistant_message("answer"),
                                                       rollout::event("exec_command_begin")}));
        TailCache cache;
        ASSERT_EQ(lifecycle_for_row(thread_id, path, cache).state, State::Running);

        const std::string closing = rollout::task_complete() + "\n";
        std::string padding;
        while (padding.size() + closing.size() < appended) {
            const std::size_t line = std::min<std::size_t>(mib, appended - closing.size() - padding.size());
            padding += std::string(line - 1, ' ') + "\n";
        }
        ASSERT_EQ(padding.size() + closing.size(), appended);
        append_file(path, padding + closing);
        const LifecycleSnapshot snapshot = lifecycle_for_row(thread_id, path, cache);
        EXPECT_EQ(snapshot.state, State::Complete);
        EXPECT_EQ(snapshot.completion_message,
                  appended == pending_line_limit ? std::optional<std::string>("answer") : std::nullopt);
    }
}

TEST(TailCacheLock, AFailedListingPoisonsTheCacheForEveryCopy) {
    tests::TempDir home;
    const auto state = CodexDesktopActivityState::from_codex_home(home.path() / ".codex");
    const auto copy = state;
    {
        auto lock = state.lock_tail_cache();
        ASSERT_TRUE(lock);
        (*lock)->entries[std::string(thread_id)].processed_length = 5;
    }
    {
        // A listing that returns normally leaves the cache usable.
        auto lock = copy.lock_tail_cache();
        ASSERT_TRUE(lock);
        EXPECT_EQ((*lock)->entries.at(std::string(thread_id)).processed_length, 5u);
    }
    EXPECT_THROW(
        {
            const auto lock = state.lock_tail_cache();
            if (lock) throw std::runtime_error("listing failed");
        },
        std::runtime_error);
    for (const auto* holder : {&state, &copy}) {
        const auto lock = holder->lock_tail_cache();
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error(), CodexDesktopActivityError::Unavailable);
    }
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
