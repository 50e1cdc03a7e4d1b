/*
 * Checks how single lines of a rollout log become task states, how a request for input becomes one
 * short prompt, and how live output grows by paragraphs under a limit. The line tests build JSON
 * records with the rollout helpers, pass them to lifecycle_from_line and compare whole snapshots,
 * so a field set by mistake fails as surely as a wrong state. Prompts are tested both through such
 * lines and directly through question_from_request, where the finer rules are pinned. Live output
 * is edited in place in a local value, so no state passes between tests.
 */
#include "codex_desktop_activity/lifecycle.h"
#include "codex_desktop_activity/activity_fixtures.h"
#include "codex_desktop_activity/unicode.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "common/utf8.h"
#include "support/rollout_records.h"
#include "support/row_name.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using fixtures::ellipsis;
using fixtures::emoji;
using fixtures::repeat;

using nlohmann::json;
using tests::PrintTo;
namespace rollout = tests::rollout;
using State = CodexDesktopTaskState;

// The other fields keep their defaults, so a row that expects this snapshot also demands that the
// line set nothing else.
[[nodiscard]] LifecycleSnapshot in_state(State state) {
    LifecycleSnapshot snapshot;
    snapshot.state = state;
    return snapshot;
}

// An empty id or time means the line's value was rejected. The two are judged apart, and the task
// counts as running even when one of them is dropped.
[[nodiscard]] LifecycleSnapshot started(std::optional<std::string> turn_id, std::optional<std::string> at) {
    LifecycleSnapshot snapshot = in_state(State::Running);
    snapshot.active_turn_id = std::move(turn_id);
    snapshot.active_turn_started_at = std::move(at);
    return snapshot;
}

// Without a prompt the task still requires input: a request whose questions cannot be shown must
// not look like a line that tells nothing.
[[nodiscard]] LifecycleSnapshot asking(std::optional<std::string> prompt) {
    LifecycleSnapshot snapshot = in_state(State::RequiresInput);
    snapshot.ask_prompt = std::move(prompt);
    return snapshot;
}

// An empty message covers both a completion that brought none and one whose message was blank.
[[nodiscard]] LifecycleSnapshot completed(std::optional<std::string> message) {
    LifecycleSnapshot snapshot = in_state(State::Complete);
    snapshot.completion_message = std::move(message);
    return snapshot;
}

// Puts the questions straight into the payload, whereas a function call carries them as JSON text
// under "arguments".
[[nodiscard]] std::string questions_event(json questions) {
    return rollout::event("request_user_input", {{"questions", std::move(questions)}});
}

struct LineRow {
    const char* name;
    std::string line;
    // No value means the line says nothing about the state, which differs from a snapshot with
    // empty fields.
    std::optional<LifecycleSnapshot> expected;
};

// Rows run as separate tests named after their first field, so those names have to be unique and
// valid as test names.
class LifecycleFromLine : public testing::TestWithParam<LineRow> {};

TEST_P(LifecycleFromLine, GivesTheStateTheLineTells) {
    EXPECT_EQ(lifecycle_from_line(GetParam().line), GetParam().expected);
}

// The longest turn id that is kept; the row with 257 bytes still starts the turn but loses the id.
const std::string turn_id_256(256, 'a');

// A time of `bytes` bytes in Codex's form.
[[nodiscard]] std::string timestamp_of(std::size_t bytes) {
    // Up to 19 characters the time is simply cut from the end, so 19 gives full seconds without
    // the "Z".
    if (bytes <= 19) return std::string("2026-01-02T03:04:05").substr(0, bytes);
    // This length needs its own branch: below, 20 - 21 would wrap round to a huge unsigned count
    // of digits.
    if (bytes == 20) return "2026-01-02T03:04:05Z";
    // The part up to the dot takes 20 characters and the "Z" one, so 40 bytes leave 19 digits for
    // the fraction.
    return "2026-01-02T03:04:05." + std::string(bytes - 21, '1') + "Z";
}

// A turn id must be text of at most 256 bytes, not blank and without control characters, but it is
// kept untrimmed. A time needs 20 to 40 characters. Only the exact reason "interrupted" makes an
// aborted turn idle; other case, other type or no reason gives an error state. In the completion
// message the "::note" line disappears and the password line becomes two redaction marks. The
// padding in the last row alone fills max_rollout_line_bytes, so the record is over the limit,
// though its event would otherwise mean running.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LifecycleFromLine,
    testing::Values(
        LineRow{"task_started", rollout::task_started("turn-1", "2026-01-02T03:04:05.678Z"),
                started("turn-1", "2026-01-02T03:04:05.678Z")},
        LineRow{"turn_id_of_256_bytes", rollout::task_started(turn_id_256),
                started(turn_id_256, "2026-01-02T03:04:05.678Z")},
        LineRow{"turn_id_of_257_bytes", rollout::task_started(std::string(257, 'a')),
                started(std::nullopt, "2026-01-02T03:04:05.678Z")},
        LineRow{"turn_id_with_a_tab", rollout::task_started("turn\t1"),
                started(std::nullopt, "2026-01-02T03:04:05.678Z")},
        LineRow{"turn_id_with_c1_control", rollout::task_started("turn\u00851"),
                started(std::nullopt, "2026-01-02T03:04:05.678Z")},
        LineRow{"blank_turn_id", rollout::task_started(" \u3000 "), started(std::nullopt, "2026-01-02T03:04:05.678Z")},
        LineRow{"turn_id_kept_untrimmed", rollout::task_started(" turn-1 "),
                started(" turn-1 ", "2026-01-02T03:04:05.678Z")},
        LineRow{"turn_id_not_text", rollout::event("task_started", {{"turn_id", 7}}),
                started(std::nullopt, "2026-01-02T03:04:05.678Z")},
        LineRow{"timestamp_of_19_characters", rollout::task_started("t", timestamp_of(19)), started("t", std::nullopt)},
        LineRow{"timestamp_of_20_characters", rollout::task_started("t", timestamp_of(20)),
                started("t", timestamp_of(20))},
        LineRow{"timestamp_of_40_characters", rollout::task_started("t", timestamp_of(40)),
                started("t", timestamp_of(40))},
        LineRow{"timestamp_of_41_characters", rollout::task_started("t", timestamp_of(41)), started("t", std::nullopt)},
        LineRow{"timestamp_without_t", rollout::task_started("t", "2026-01-02 03:04:05.678Z"),
                started("t", std::nullopt)},
        LineRow{"timestamp_not_ascii", rollout::task_started("t", "2026-01-02T03:04:05.678\u00C5"),
                started("t", std::nullopt)},
        LineRow{"timestamp_with_control", rollout::task_started("t", "2026-01-02T03:04:05.678\x01"),
                started("t", std::nullopt)},
        LineRow{"interrupted_turn_is_idle", rollout::turn_aborted("interrupted"), in_state(State::Idle)},
        LineRow{"turn_aborted_for_another_reason", rollout::turn_aborted("replaced"), in_state(State::Error)},
        LineRow{"turn_aborted_reason_in_other_case", rollout::turn_aborted("Interrupted"), in_state(State::Error)},
        LineRow{"turn_aborted_without_reason", rollout::turn_aborted(std::nullopt), in_state(State::Error)},
        LineRow{"turn_aborted_reason_not_text",
                rollout::event("turn_aborted", {{"reason", json::array({"interrupted"})}}), in_state(State::Error)},
        LineRow{"task_complete_with_message", rollout::task_complete("Done.\n::note{a=1}\npassword: hunter2"),
                completed("Done.\n[redacted] [redacted]")},
        LineRow{"task_complete_without_message", rollout::task_complete(), completed(std::nullopt)},
        LineRow{"task_complete_with_blank_message", rollout::task_complete(" \n "), completed(std::nullopt)},
        LineRow{"exec_command_begin", rollout::event("exec_command_begin"), in_state(State::Running)},
        LineRow{"patch_apply_begin", rollout::event("patch_apply_begin"), in_state(State::Running)},
        LineRow{"request_permissions", rollout::event("request_permissions"), asking("Approval required in Codex")},
        LineRow{"elicitation_request", rollout::event("elicitation_request"), asking("Approval required in Codex")},
        LineRow{"exec_approval_request", rollout::event("exec_approval_request"), asking("Approval required in Codex")},
        LineRow{"apply_patch_approval_request", rollout::event("apply_patch_approval_request"),
                asking("Approval required in Codex")},
        LineRow{"request_user_input_event", questions_event(json::array({{{"question", "Which branch?"}}})),
                asking("Which branch?")},
        LineRow{"request_user_input_without_questions", rollout::event("request_user_input"), asking(std::nullopt)},
        LineRow{"request_user_input_call",
                rollout::request_user_input_call(R"({"questions":[{"question":"Proceed?"}]})"), asking("Proceed?")},
        LineRow{"other_function_call",
                rollout::record("response_item", {{"type", "function_call"}, {"name", "shell"}, {"arguments", "{}"}}),
                std::nullopt},
        LineRow{"other_event", rollout::event("token_count"), std::nullopt},
        LineRow{"message_record", rollout::assistant_message("hi"), std::nullopt},
        LineRow{"event_without_type", rollout::record("event_msg", {{"turn_id", "t"}}), std::nullopt},
        LineRow{"payload_missing", R"({"timestamp":"2026-01-02T03:04:05Z","type":"event_msg"})", std::nullopt},
        LineRow{"payload_not_an_object", rollout::record("event_msg", "task_started"), std::nullopt},
        LineRow{"type_not_text", R"({"type":1,"payload":{"type":"task_started"}})", std::nullopt},
        LineRow{"not_an_object", R"(["event_msg",{"type":"task_started"}])", std::nullopt},
        LineRow{"not_json", R"({"type":"event_msg","payload":{"type":"task_started"})", std::nullopt},
        LineRow{"empty", "", std::nullopt},
        LineRow{"line_over_4_mib",
                rollout::event("exec_command_begin", {{"pad", std::string(max_rollout_line_bytes, ' ')}}),
                std::nullopt}),
    tests::RowName{});

TEST(IsTaskStartedLine, KnowsOnlyTheStartOfATurn) {
    EXPECT_TRUE(is_task_started_line(rollout::task_started("t")));
    // A start without a turn id still counts, in keeping with lifecycle_from_line, which reports a
    // running task for it.
    EXPECT_TRUE(is_task_started_line(rollout::event("task_started")));
    EXPECT_FALSE(is_task_started_line(rollout::event("task_complete")));
    // The payload type alone is not enough; the record around it has to be an event_msg.
    EXPECT_FALSE(is_task_started_line(rollout::record("response_item", {{"type", "task_started"}})));
    // The closing brace is missing, so a search for the text would match where parsing fails.
    EXPECT_FALSE(is_task_started_line(R"({"type":"event_msg","payload":{"type":"task_started"})"));
}

struct QuestionRow {
    const char* name;
    // The bare payload without the record around it, which is why fallbacks between "arguments"
    // and "questions" can be tested here directly.
    json payload;
    std::optional<std::string> expected;
};

class QuestionFromRequest : public testing::TestWithParam<QuestionRow> {};

TEST_P(QuestionFromRequest, ShowsTheFirstQuestions) {
    EXPECT_EQ(question_from_request(GetParam().payload), GetParam().expected);
}

[[nodiscard]] json questions_of(std::initializer_list<const char*> texts) {
    // Set to an array explicitly because a default json value is null, and an empty list would
    // then not yield an array.
    json questions = json::array();
    // The shared id is there as an extra key; the questions have to be told apart by their place
    // and not by it.
    for (const char* text : texts) questions.push_back({{"question", text}, {"id", "q"}});
    return questions;
}

// The first three entries are taken before unusable ones are dropped: of " ", "b?", "c?" and "d?"
// the blank uses a place, so b and c are shown, renumbered 1 and 2. Numbers appear when more than
// one question was asked, even if a single one is left, as in "1. b?". Arguments that parse are
// the sole source, so "[1,2]" gives nothing although the payload has a question; text that does
// not parse, or a number, falls back to the payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuestionFromRequest,
    testing::Values(
        QuestionRow{"two_questions_in_argument_text",
                    {{"arguments", json({{"questions", questions_of({"First?", "Second?"})}}).dump()}},
                    "1. First? \u00B7 2. Second?"},
        QuestionRow{
            "one_question_unnumbered", {{"arguments", json({{"questions", questions_of({"Only?"})}}).dump()}}, "Only?"},
        QuestionRow{"fourth_question_never_shown",
                    {{"arguments", json({{"questions", questions_of({"a?", "b?", "c?", "d?"})}}).dump()}},
                    "1. a? \u00B7 2. b? \u00B7 3. c?"},
        QuestionRow{"blank_question_uses_a_place",
                    {{"questions", questions_of({" ", "b?", "c?", "d?"})}},
                    "1. b? \u00B7 2. c?"},
        QuestionRow{"question_not_text_skipped",
                    {{"questions", json::array({{{"question", 5}}, {{"question", "b?"}}})}},
                    "1. b?"},
        QuestionRow{"arguments_as_object", {{"arguments", {{"questions", questions_of({"Obj?"})}}}}, "Obj?"},
        QuestionRow{"unparsable_arguments_fall_back_to_payload",
                    {{"arguments", "{not json"}, {"questions", questions_of({"Payload?"})}},
                    "Payload?"},
        QuestionRow{"arguments_of_another_kind_fall_back_to_payload",
                    {{"arguments", 3}, {"questions", questions_of({"Payload?"})}},
                    "Payload?"},
        QuestionRow{"parsed_arguments_are_the_only_source",
                    {{"arguments", "[1,2]"}, {"questions", questions_of({"Payload?"})}},
                    std::nullopt},
        QuestionRow{"questions_not_an_array", {{"questions", {{"question", "x?"}}}}, std::nullopt},
        QuestionRow{"no_questions", {{"other", 1}}, std::nullopt},
        QuestionRow{"only_blank_questions", {{"questions", questions_of({" \n", "\t"})}}, std::nullopt},
        QuestionRow{"white_space_and_controls_folded",
                    {{"questions", questions_of({"  Pick\n\n one\x01\u0085of\u00A0these  "})}},
                    "Pick one of these"},
        QuestionRow{"secret_redacted",
                    {{"questions", questions_of({"Use password: hunter2 ?"})}},
                    "Use [redacted] [redacted] ?"},
        QuestionRow{"161_characters_cut",
                    {{"questions", json::array({{{"question", repeat("\u00E9", 161)}}})}},
                    repeat("\u00E9", 159) + std::string(ellipsis)}),
    tests::RowName{});

// The other side of the 161-character row above: there 159 characters and the ellipsis remain,
// again 160. That row uses a letter of two bytes, so the limit counts characters and not bytes.
TEST(QuestionFromRequestBound, KeepsExactly160Characters) {
    const json payload = {{"questions", json::array({{{"question", repeat("q", 160)}}})}};
    EXPECT_EQ(question_from_request(payload), repeat("q", 160));
}

struct LiveOutputRow {
    const char* name;
    // No value and an empty string are separate starting points, yet both must take the first text
    // without a separator before it.
    std::optional<std::string> before;
    std::string text;
    std::optional<std::string> expected;
};

class AppendLiveOutput : public testing::TestWithParam<LiveOutputRow> {};

TEST_P(AppendLiveOutput, AddsANewParagraph) {
    // The value is changed in place, so the test works on its own copy and leaves the row
    // untouched.
    std::optional<std::string> live = GetParam().before;
    append_live_output(live, GetParam().text);
    EXPECT_EQ(live, GetParam().expected);
}

// A repeat is judged against the last paragraph, the text after the last blank line. In "one\ntwo"
// that is the whole text, so "two" is added. At the limit, 15,997 + 2 + 1 makes 16,000 and stays
// whole. With 15,999 letters the sum is 16,002, so the front is cut to an ellipsis and 15,996
// letters: 1 + 15,996 + 2 + 1 is 16,000 again.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendLiveOutput,
    testing::Values(LiveOutputRow{"first_text", std::nullopt, "one", "one"},
                    LiveOutputRow{"empty_output_takes_the_text", "", "one", "one"},
                    LiveOutputRow{"second_paragraph", "one", "two", "one\n\ntwo"},
                    LiveOutputRow{"repeat_of_last_paragraph_ignored", "one\n\ntwo", "two", "one\n\ntwo"},
                    LiveOutputRow{"repeat_of_earlier_paragraph_added", "one\n\ntwo", "one", "one\n\ntwo\n\none"},
                    LiveOutputRow{"single_line_break_is_no_separator", "one\ntwo", "two", "one\ntwo\n\ntwo"},
                    LiveOutputRow{"exactly_the_limit_kept", repeat("a", 15'997), "b", repeat("a", 15'997) + "\n\nb"},
                    LiveOutputRow{"over_the_limit_keeps_the_end", repeat("a", 15'999), "b",
                                  std::string(ellipsis) + repeat("a", 15'996) + "\n\nb"}),
    tests::RowName{});

TEST(AppendLiveOutputBound, CountsUtf16UnitsAndNeverSplitsAPair) {
    // 16,004 units: the end is kept in whole characters behind "…", 15,998 units, since the
    // 15,999 allowed would end inside a pair.
    std::optional<std::string> live = repeat(emoji, 4'000);
    // The appended text has one emoji more than the text before it, so it is no repeat of the last
    // paragraph and is not ignored.
    append_live_output(live, repeat(emoji, 4'001));
    ASSERT_TRUE(live);
    EXPECT_TRUE(common::is_valid_utf8(*live));
    // Three emoji go from the front: 7,994 units, 2 for the separator and 8,002 for the new text
    // make the 15,998 kept.
    EXPECT_EQ(*live, std::string(ellipsis) + repeat(emoji, 3'997) + "\n\n" + repeat(emoji, 4'001));
    // With the ellipsis the result is one unit below the limit. Filling that unit would take half
    // a surrogate pair.
    EXPECT_EQ(unicode::utf16_length(*live), 15'999u);

    // Here the sum is 15,000 + 2 + 2,000 = 17,002 units and the cut falls among letters of one
    // unit. Nothing needs rounding, so the result reaches the limit exactly, with 13,997 letters
    // left after the ellipsis.
    std::optional<std::string> narrow = repeat("a", 15'000);
    append_live_output(narrow, repeat(emoji, 1'000));
    ASSERT_TRUE(narrow);
    EXPECT_EQ(unicode::utf16_length(*narrow), live_output_limit);
    EXPECT_TRUE(narrow->starts_with(std::string(ellipsis) + "aaa"));
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
