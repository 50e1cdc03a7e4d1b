/*
 * Holds two quick judgements of raw rollout lines against the full JSON parser: the shape check,
 * which says whether a line may matter to the lifecycle, and the name scan, which says which
 * quoted names a line contains. Both may err only towards a closer look, since a line wrongly
 * passed over would lose a request, an answer or a change of state. Tables of awkward lines fix
 * the exact answers, and each row is also compared with what the parsed record yields. Loops then
 * shift names, escapes and string ends across block edges and compare the scan widths. The last
 * test reads a whole file through the tail reader to show that the real records still win.
 */
#include "codex_desktop_activity/record_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    // A line that does not parse gives false here, so it puts no demand on the shape check. Any
    // one of the three readers finding something is enough to make the record matter.
    const auto record = parse_rollout_line(line);
    return record && (lifecycle_from_record(*record) || latest_user_request_candidate(*record) ||
                      assistant_completion_candidate(*record));
}

// One line of text with the exact answer expected for it. The name labels the row in the test
// output, so it has to be unique within its table and usable as a test name.
struct ShapeLineRow {
    const char* name;
    std::string line;
    // What `may_matter_to_lifecycle` answers: true for every record that matters and for every
    // line the shape cannot read simply, false for the others.
    bool may_matter;
};

// Two parameterized tests share this fixture, so each row added to the table is tried against both
// the shape check and the name scan.
class TrickyLines : public testing::TestWithParam<ShapeLineRow> {};

// The relation is one-way: a record that matters must be answered with true, but true is also
// allowed for a line that turns out not to matter, such as one cut short.
TEST_P(TrickyLines, AreJudgedByTheirParsedType) {
    const ShapeLineRow& row = GetParam();
    // Pins the exact answer, so a check that became too cautious and answered true for tool
    // outputs would fail here, though no record would be lost.
    EXPECT_EQ(may_matter_to_lifecycle(row.line), row.may_matter);
    // Guards the table itself: if a row were written with false for a record that matters, the
    // comparison above could pass, but this one would fail.
    if (parsed_record_matters_to_lifecycle(row.line)) {
        EXPECT_TRUE(may_matter_to_lifecycle(row.line));
    }
}

// Used in two ways: as text inside an output, where its quotes are escaped, and spliced in raw as
// a nested object, where they are real. Neither use may count as a completion.
const std::string completion_quoted_in_output = R"({"type":"event_msg","payload":{"type":"task_complete"}})";

// Only the type of the record and the type directly inside its payload count. In the token_count
// row the completion sits one level deeper, under info, so the answer is false. When a plain
// reading is not possible, because of an escape in a key or type, a repeated payload, a byte order
// mark or a cut end, the expected answer is true, which leaves the decision to the parser. A
// missing payload is plain enough to be answered with false.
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

// What the name scan must never miss: a line whose parsed record gives a request, an answer or a
// lifecycle is mentioned as what it is, or holds an escape that may hide it.
[[nodiscard]] bool mentions_cover_the_parsed_record(std::string_view line) {
    // A letter escape or a line that does not parse ends the check early, as nothing can then be
    // held against the scan. Otherwise a request needs both message and user, an answer needs
    // message, and a lifecycle needs one of its names. Mentions beyond these are accepted, because
    // they cost time but lose nothing.
    const LifecycleMentions mentions = lifecycle_mentions(line);
    if (mentions.letter_escape) return true;
    const auto record = parse_rollout_line(line);
    if (!record) return true;
    if (latest_user_request_candidate(*record) && !(mentions.message && mentions.user)) return false;
    if (assistant_completion_candidate(*record) && !mentions.message) return false;
    return !lifecycle_from_record(*record) || mentions.lifecycle_name;
}

// Reuses the shape check's rows for the name scan; their expected answers are not looked at, since
// the scan answers a different question.
TEST_P(TrickyLines, AreNeverPassedOverByTheNameScanWhenTheyMatter) {
    EXPECT_TRUE(mentions_cover_the_parsed_record(GetParam().line));
}

// The expected mentions are exact, including names the scan reports although the parsed record
// does not use them as a type or role.
struct MentionRow {
    const char* name;
    std::string line;
    LifecycleMentions expected;
};

// The rows run under the instantiation's prefix, as Lines/MentionedNames, which keeps them apart
// from the plain test of the same suite name further down.
class MentionedNames : public testing::TestWithParam<MentionRow> {};

// The fields are compared one by one so that a failure shows which mention differs. The last check
// keeps a row from fixing an answer that would hide a record that matters.
TEST_P(MentionedNames, AreTheTextsTheLineHoldsWhole) {
    const MentionRow& row = GetParam();
    const LifecycleMentions found = lifecycle_mentions(row.line);
    EXPECT_EQ(found.message, row.expected.message);
    EXPECT_EQ(found.user, row.expected.user);
    EXPECT_EQ(found.lifecycle_name, row.expected.lifecycle_name);
    EXPECT_EQ(found.letter_escape, row.expected.letter_escape);
    EXPECT_TRUE(mentions_cover_the_parsed_record(row.line));
}

// Designated initializers leave the unnamed fields at their defaults, so each constant states only
// what is found. Designators must follow the order in which the fields are declared.
constexpr LifecycleMentions none{};
constexpr LifecycleMentions message_only{.message = true};
constexpr LifecycleMentions user_message_names{.message = true, .user = true};
constexpr LifecycleMentions lifecycle_only{.lifecycle_name = true};
constexpr LifecycleMentions escape_only{.letter_escape = true};

// The 5000 letters fill 78 whole blocks of 64 bytes before the quoted completion starts. It must
// stay below completion_quoted_in_output, because namespace-scope strings in one source file are
// initialized in the order they are written.
const std::string long_output = std::string(5000, 'x') + "\n" + completion_quoted_in_output;

INSTANTIATE_TEST_SUITE_P(
    Lines, MentionedNames,
    testing::Values(
        MentionRow{"user_message", rollout::user_message("Build it"), user_message_names},
        MentionRow{"assistant_message", rollout::assistant_message("Built"), message_only},
        MentionRow{"completion", rollout::task_complete("Done"), lifecycle_only},
        MentionRow{"question_call", rollout::request_user_input_call(json::object()), lifecycle_only},
        MentionRow{"approval", rollout::event("exec_approval_request"), lifecycle_only},
        MentionRow{"token_count", rollout::event("token_count"), none},
        MentionRow{"other_call",
                   rollout::record("response_item", {{"type", "function_call"}, {"name", "exec_command"}}), none},
        MentionRow{"output_quoting_records",
                   rollout::tool_output(R"({"type":"task_complete","role":"user","payload":{"type":"message"}})"),
                   none},
        MentionRow{"output_longer_than_a_block_quoting_a_completion", rollout::tool_output(long_output), none},
        MentionRow{
            "completion_after_a_long_note",
            R"({"type":"event_msg","payload":{"note":")" + std::string(300, 'n') + R"(","type":"task_complete"}})",
            lifecycle_only},
        // The quote before the name is an escaped one inside the text, which the scan does not
        // tell: it reports a name that is not there, which costs only a closer look.
        MentionRow{"name_after_an_escaped_quote",
                   R"({"type":"response_item","payload":{"type":"function_call_output","output":"say \"message"}})",
                   message_only},
        MentionRow{"names_inside_longer_texts",
                   R"({"a":"the message","b":"my_task_complete","c":"messages","d":"user_","e":"xuser"})", none},
        MentionRow{"name_as_a_key", R"({"task_complete":1,"payload":{"user":2}})",
                   LifecycleMentions{.user = true, .lifecycle_name = true}},
        MentionRow{"escaped_event_type",
                   R"({"type":"event_msg","payload":{"type":"task\u005fcomplete","turn_id":"t"}})", escape_only},
        MentionRow{"escaped_role", R"({"type":"response_item","payload":{"type":"message","role":"\u0075ser"}})",
                   LifecycleMentions{.message = true, .letter_escape = true}},
        MentionRow{"escaped_capital", R"({"type":"event_msg","payload":{"type":"\u0054ask"}})", escape_only},
        MentionRow{"escaped_control_characters", rollout::tool_output("\x1b[31mred\x1b[0m\t\x01"), none},
        MentionRow{"escaped_backslash_before_u", rollout::tool_output(R"(C:\u0041)"), escape_only},
        MentionRow{"escape_cut_short", R"({"type":"event_msg","payload":{"type":"\u00)", none},
        MentionRow{"carriage_return_line_end", rollout::task_complete("Done") + "\r", lifecycle_only},
        MentionRow{"cut_short_inside_the_name", R"({"type":"event_msg","payload":{"type":"task_comp)", none},
        MentionRow{"cut_short_after_the_name", R"({"type":"event_msg","payload":{"type":"task_complete")",
                   lifecycle_only},
        MentionRow{"invalid_utf8_around_a_name",
                   R"({"type":"event_msg","payload":{"o":")" + std::string("\xff\xfe") +
                       R"(","type":"task_started","p":"mess)" + std::string("\xc3") + R"(age"}})",
                   lifecycle_only},
        MentionRow{"only_a_quoted_name", R"("user")", LifecycleMentions{.user = true}},
        MentionRow{"shorter_than_a_name", R"("u")", none}, MentionRow{"empty", "", none}),
    tests::RowName{});

// A name, an escape and a quoted record at every offset around the scan's 64-byte blocks, so
// that each falls across a block's edge once.
TEST(MentionedNames, AreFoundAtEveryOffset) {
    // The text before the value is 48 bytes plus the padding. With a length of 2, "task_complete"
    // fills bytes 50 to 64, so only its closing quote falls into the second block; with 15, only
    // its opening quote is left in the first. The range up to 199 repeats this at later edges.
    for (std::size_t length = 0; length < 200; ++length) {
        SCOPED_TRACE(testing::Message() << length);
        const std::string pad(length, 'a');
        const std::string before = R"({"type":"event_msg","payload":{"note":")" + pad + R"(","type":)";
        // The whole struct is compared, so a name or escape reported in addition fails as much as
        // one missed.
        EXPECT_EQ(lifecycle_mentions(before + R"("task_complete"}})"), lifecycle_only);
        EXPECT_EQ(lifecycle_mentions(before + R"("token_count"}})"), none);
        // The name exists only once the escape is decoded, so the scan must report the escape and
        // not the lifecycle name.
        EXPECT_EQ(lifecycle_mentions(before + R"("task\u005fcomplete"}})"), escape_only);
        // The padding now lies inside the output, which moves the escaped quotes, and the
        // backslashes before them, across the edges.
        EXPECT_EQ(lifecycle_mentions(rollout::tool_output(pad + completion_quoted_in_output)), none);
        // JSON has to write this control character as an escape, which must not be taken for a
        // hidden letter wherever it falls.
        EXPECT_EQ(lifecycle_mentions(rollout::tool_output(pad + "\x1b")), none);
    }
}

// Every scan width the processor runs finds what the narrowest finds, in lines that put names,
// escapes and escaped quotes at every offset of a block and of the line's last bytes.
TEST(QuotedNameFinderWidths, AllFindTheSame) {
    // The position in this array is the bit in the result: message is bit 0, task_complete bit 1,
    // user bit 2 and ab bit 3.
    const std::string_view names[] = {"message", "task_complete", "user", "ab"};
    const QuotedNameFinder finder(names);
    std::vector<std::string> lines;
    // Going up to 139 takes each piece past two edges of the widest block, at 64 and 128 bytes.
    for (std::size_t length = 0; length < 140; ++length) {
        const std::string pad(length, 'a');
        // The pieces mix whole names with endings that stop halfway: a lone backslash, a quote and
        // a backslash, and an escape with only two of its four digits. The last piece puts two
        // names side by side with nothing between their quotes.
        for (const std::string_view piece : {R"("message")", R"("task\u005fcomplete")", R"(\"user\")", R"(\\"ab")",
                                             R"(\)", R"("\)", R"(\u00)", "\"user\"", "\"ab\"\"ab\""}) {
            // Here the piece ends the line, so a wide scan has to handle a remainder shorter than
            // its block without reading a match beyond the end.
            lines.push_back(pad + std::string(piece));
            // Here the piece starts at byte 0, where there is no earlier byte to look back at.
            lines.push_back(std::string(piece) + pad);
            lines.push_back(pad + std::string(piece) + pad);
        }
    }
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // The 16-byte scan is the reference. Agreement alone would not show that it is right,
        // which is why the fixed answers follow after the loop.
        const QuotedNameFinder::Found narrow = finder.find(line, ScanWidth::Bytes16);
        for (const ScanWidth width : {ScanWidth::Bytes32, ScanWidth::Bytes64}) {
            const QuotedNameFinder::Found wide = finder.find(line, width);
            EXPECT_EQ(wide.names, narrow.names);
            EXPECT_EQ(wide.letter_escape, narrow.letter_escape);
        }
    }
    // Bits 0 and 3 stand for message and ab, giving 0b1001. These calls name no width and so also
    // cover the default choice.
    EXPECT_EQ(finder.find(R"(x "message" "ab")").names, 0b1001U);
    // Both names are followed by a backslash instead of their closing quote, so neither counts,
    // although the quote before ab is a real one.
    EXPECT_EQ(finder.find(R"(x \"message\" "ab\")").names, 0U);
    EXPECT_TRUE(finder.find(R"(x "task\u005fcomplete")").letter_escape);
}

// Strings that end, or hold an escaped quote or a run of backslashes, at every offset around the
// scan's 64-byte steps: the member after them is still read as what it is.
TEST(RecordShapeStrings, EndWhereTheParserEndsThemAtEveryOffset) {
    // Once written as JSON, a single backslash becomes two and a quote becomes a backslash and a
    // quote. The fifth piece, two backslashes and a quote, becomes five backslashes and a quote:
    // the odd count means that the quote belongs to the text and does not end it. The plain x is
    // the control case.
    const std::string pieces[] = {"\\", "\"", "\\\\", "\\\"", "\\\\\"", "x"};
    // The note's text starts at byte 39 of the line, so with a length of 24 the piece starts at
    // byte 63 and an escaped quote is split, its backslash before the edge at 64 and the quote
    // after it.
    for (std::size_t length = 0; length < 200; ++length) {
        for (const std::string& piece : pieces) {
            std::string text(length, 'a');
            text += piece;
            // Letters after the piece show whether the string was ended too early: they would then
            // stand where a comma or a closing brace is due.
            text += "tail";
            SCOPED_TRACE(testing::Message() << length << " " << piece);
            // Letting the JSON library write the string makes its escaping the measure, so the
            // expected end is the one a parser would find.
            const json note = text;
            EXPECT_TRUE(may_matter_to_lifecycle(R"({"type":"event_msg","payload":{"note":)" + note.dump() +
                                                R"(,"type":"task_complete"}})"));
            // The same note with a type that does not matter. A check that lost its place and fell
            // back to true would pass the assertion above but fail this one.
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
    // Puts 100 records after the three real ones, so a search from the end meets each quoted
    // completion before it reaches the start of the turn. The outputs quote both a bare completion
    // and a full record of one.
    for (int step = 0; step < 50; ++step) {
        text += rollout::rollout_text(
            {rollout::tool_output(completion_quoted_in_output + " " + rollout::task_complete("No")),
             rollout::event("token_count", {{"note", completion_quoted_in_output}})});
    }
    tests::write_file(path, text);

    // Goes through the tail reader and not the line checks, so it covers the quick judgement, the
    // parser and the gathering of the snapshot together.
    const auto snapshot = latest_lifecycle_from_tail(path);
    ASSERT_TRUE(snapshot);
    // Taking any of the quoted completions for a real one would end the turn here, and the state
    // would no longer be Running.
    EXPECT_EQ(snapshot->state, CodexDesktopTaskState::Running);
    EXPECT_EQ(snapshot->active_turn_id, "turn-9");
    // The request was written before the turn started, so the search has to keep going past the
    // start record to find it.
    EXPECT_EQ(snapshot->latest_user_request, "Find it");
    // The answer given while the turn is still running appears as live output; the tool outputs
    // after it do not replace it.
    EXPECT_EQ(snapshot->live_output, "Looking");
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
