#include "codex_desktop_activity/record_shape.h"

#include <gtest/gtest.h>

#include <string>

#include "codex_desktop_activity/lifecycle.h"
#include "codex_desktop_activity/rollout_messages.h"
#include "codex_desktop_activity/tail_cache.h"
#include "support/rollout_records.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using nlohmann::json;
using tests::PrintTo;
namespace rollout = tests::rollout;

// Whether the parsed record is one the lifecycle search reads: the judgement the shape must never
// contradict.
[[nodiscard]] bool parsed_record_matters_to_lifecycle(std::string_view line) {
    const auto record = parse_rollout_line(line);
    return record && (lifecycle_from_record(*record) || latest_user_request_candidate(*record) ||
                      assistant_completion_candidate(*record));
}

struct ShapeLineRow {
    const char* name;
    std::string line;
    // What `may_matter_to_lifecycle` answers: true for every record that matters and for every
    // line the shape cannot read simply, false for the others.
    bool may_matter;
};

class TrickyLines : public testing::TestWithParam<ShapeLineRow> {};

TEST_P(TrickyLines, AreJudgedByTheirParsedType) {
    const ShapeLineRow& row = GetParam();
    EXPECT_EQ(may_matter_to_lifecycle(row.line), row.may_matter);
    if (parsed_record_matters_to_lifecycle(row.line)) {
        EXPECT_TRUE(may_matter_to_lifecycle(row.line));
    }
}

const std::string completion_quoted_in_output = R"({"type":"event_msg","payload":{"type":"task_complete"}})";

INSTANTIATE_TEST_SUITE_P(
    Lines, TrickyLines,
    testing::Values(
        ShapeLineRow{"turn_start", rollout::task_started("turn-1"), true},
        ShapeLineRow{"completion", rollout::task_complete("Done"), true},
        ShapeLineRow{"approval", rollout::event("exec_approval_request"), true},
        ShapeLineRow{"user_message", rollout::user_message("Build it"), true},
        ShapeLineRow{"assistant_message", rollout::assistant_message("Built"), true},
        ShapeLineRow{"question_call", rollout::request_user_input_call(json::object()), true},
        ShapeLineRow{"other_call",
                     rollout::record("response_item", {{"type", "function_call"}, {"name", "exec_command"}}), false},
        ShapeLineRow{"token_count", rollout::event("token_count", {{"info", {{"type", "task_complete"}}}}), false},
        ShapeLineRow{"tool_output_naming_a_completion", rollout::tool_output(completion_quoted_in_output), false},
        ShapeLineRow{"tool_output_with_escaped_quotes_and_backslashes",
                     rollout::tool_output(R"(C:\dir\ "quoted \"type\": \"task_started\"" \\)"), false},
        ShapeLineRow{"output_ending_in_a_backslash_then_a_real_completion",
                     R"({"type":"event_msg","payload":{"note":"C:\\dir\\","type":"task_complete"}})", true},
        ShapeLineRow{"escaped_quote_hides_no_key",
                     R"({"type":"response_item","payload":{"output":"\",\"type\":\"message","type":"reasoning"}})",
                     false},
        ShapeLineRow{"nested_payload_names_a_completion",
                     R"({"type":"response_item","payload":{"type":"function_call_output","payload":)" +
                         completion_quoted_in_output + "}}",
                     false},
        ShapeLineRow{"nested_type_before_the_real_one",
                     R"({"type":"event_msg","payload":{"info":{"type":"token_count"},"type":"task_complete"}})", true},
        ShapeLineRow{
            "key_order_changed",
            R"({"payload":{"turn_id":"t","type":"task_started"},"timestamp":"2026-01-02T03:04:05Z","type":"event_msg"})",
            true},
        ShapeLineRow{"key_order_changed_other_record",
                     R"({"payload":{"output":"task_started","type":"function_call_output"},"type":"response_item"})",
                     false},
        ShapeLineRow{"white_space_everywhere",
                     " \t{ \"type\" :\t\"event_msg\" , \"payload\" : { \"type\" : \"task_complete\" } } \r", true},
        ShapeLineRow{"white_space_other_record",
                     " { \"type\" : \"event_msg\" , \"payload\" : { \"type\" : \"token_count\" } } ", false},
        ShapeLineRow{"escaped_event_type",
                     R"({"type":"event_msg","payload":{"type":"task\u005fstarted","turn_id":"t"}})", true},
        ShapeLineRow{"escaped_record_type", R"({"type":"event\u005fmsg","payload":{"type":"task_complete"}})", true},
        ShapeLineRow{"escaped_key", R"({"t\u0079pe":"event_msg","payload":{"type":"task_complete"}})", true},
        ShapeLineRow{"repeated_type_keeps_the_last",
                     R"({"type":"compacted","payload":{"type":"task_complete"},"type":"event_msg"})", true},
        ShapeLineRow{"repeated_payload",
                     R"({"type":"event_msg","payload":{"type":"token_count"},"payload":{"type":"task_complete"}})",
                     true},
        ShapeLineRow{"payload_not_an_object", R"({"type":"event_msg","payload":"task_complete"})", true},
        ShapeLineRow{"type_not_text", R"({"type":["event_msg"],"payload":{"type":"task_complete"}})", true},
        ShapeLineRow{"byte_order_mark", "\xEF\xBB\xBF" + rollout::task_complete("Done"), true},
        ShapeLineRow{"not_an_object", R"(["event_msg",{"type":"task_complete"}])", true},
        ShapeLineRow{"cut_short", R"({"type":"event_msg","payload":{"type":"task_comp)", true},
        ShapeLineRow{"no_payload", R"({"type":"event_msg"})", false}, ShapeLineRow{"empty_object", "{}", false}),
    tests::RowName{});

// Strings that end, or hold an escaped quote or a run of backslashes, at every offset around the
// scan's 64-byte steps: the member after them is still read as what it is.
TEST(RecordShapeStrings, EndWhereTheParserEndsThemAtEveryOffset) {
    const std::string pieces[] = {"\\", "\"", "\\\\", "\\\"", "\\\\\"", "x"};
    for (std::size_t length = 0; length < 200; ++length) {
        for (const std::string& piece : pieces) {
            std::string text(length, 'a');
            text += piece;
            text += "tail";
            SCOPED_TRACE(testing::Message() << length << " " << piece);
            const json note = text;
            EXPECT_TRUE(may_matter_to_lifecycle(R"({"type":"event_msg","payload":{"note":)" + note.dump() +
                                                R"(,"type":"task_complete"}})"));
            EXPECT_FALSE(may_matter_to_lifecycle(R"({"type":"event_msg","payload":{"note":)" + note.dump() +
                                                 R"(,"type":"token_count"}})"));
        }
    }
}

// A running turn that started at the top, written with an escape in its name and its keys in
// another order, under outputs and token counts that quote completions in their texts: the scan
// passes over the outputs and still finds the start.
TEST(RecordShapeScan, FindsTheRealRecordsAmongOutputsThatNameThem) {
    tests::TempDir dir;
    const auto path = dir.path() / "rollout.jsonl";
    std::string text = rollout::rollout_text({rollout::user_message("Find it"),
                                              R"({"payload":{"turn_id":"turn-9","type":"task\u005fstarted"},)"
                                              R"("timestamp":"2026-01-02T03:04:05.678Z","type":"event_msg"})",
                                              rollout::assistant_message("Looking")});
    for (int step = 0; step < 50; ++step) {
        text += rollout::rollout_text(
            {rollout::tool_output(completion_quoted_in_output + " " + rollout::task_complete("No")),
             rollout::event("token_count", {{"note", completion_quoted_in_output}})});
    }
    tests::write_file(path, text);

    const auto snapshot = latest_lifecycle_from_tail(path);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->state, CodexDesktopTaskState::Running);
    EXPECT_EQ(snapshot->active_turn_id, "turn-9");
    EXPECT_EQ(snapshot->latest_user_request, "Find it");
    EXPECT_EQ(snapshot->live_output, "Looking");
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
