#include "codex_desktop_activity/rollout_messages.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/rollout_records.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using nlohmann::json;
using tests::PrintTo;
namespace rollout = tests::rollout;

constexpr std::string_view png_data_url =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";

using rollout::text_part;

// `parts` followed by an attached image.
[[nodiscard]] json with_image(json parts, std::string_view path, std::string_view url = png_data_url) {
    for (auto& part : rollout::attached_image_parts(path, url)) parts.push_back(std::move(part));
    return parts;
}

[[nodiscard]] std::optional<MessageCandidate> candidate(std::optional<std::string> text) {
    return MessageCandidate{std::move(text)};
}

struct RequestRow {
    const char* name;
    std::string line;
    std::optional<MessageCandidate> expected;
};

class UserRequestCandidate : public testing::TestWithParam<RequestRow> {};

TEST_P(UserRequestCandidate, TakesWhatTheUserTyped) {
    EXPECT_EQ(latest_user_request_candidate_from_line(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserRequestCandidate,
    testing::Values(
        RequestRow{"plain_request", rollout::user_message("Fix the build"), candidate("Fix the build")},
        RequestRow{"parts_joined_by_line_feed",
                   rollout::message("user", json::array({text_part("one"), text_part("two")})), candidate("one\ntwo")},
        RequestRow{"environment_context_is_no_request",
                   rollout::user_message("<environment_context>\n<cwd>/x</cwd>\n</environment_context>"), std::nullopt},
        RequestRow{"indented_agents_instructions_are_no_request",
                   rollout::user_message("\n  # AGENTS.md instructions for /repo\n..."), std::nullopt},
        RequestRow{"turn_aborted_notice_is_no_request", rollout::user_message("<turn_aborted>x</turn_aborted>"),
                   std::nullopt},
        RequestRow{"context_prefix_later_in_text_is_a_request", rollout::user_message("see <skill> here"),
                   candidate("see <skill> here")},
        RequestRow{
            "manifest_with_request_marker",
            rollout::user_message(
                "# Files mentioned by the user:\n\n## a.txt: /r/a.txt\n\n## My request for Codex:\n  Do it\r\nnow"),
            candidate("Do it\nnow")},
        RequestRow{
            "manifest_without_marker",
            rollout::user_message("# Files mentioned by the user:\n## a.txt: /r/a.txt\n\n  Then this\nand that \n"),
            candidate("Then this\nand that")},
        RequestRow{"manifest_alone_gives_no_text",
                   rollout::user_message("# Files mentioned by the user:\n## a.txt: /r/a.txt\n"),
                   candidate(std::nullopt)},
        RequestRow{"white_space_only_gives_no_text", rollout::user_message(" \r\n\t "), candidate(std::nullopt)},
        RequestRow{"secret_redacted", rollout::user_message("my token is sk-abc123"),
                   candidate("my [redacted] [redacted] [redacted]")},
        RequestRow{"image_triple_gives_no_text",
                   rollout::message("user", with_image(json::array({text_part("Look:")}), "/nowhere/shot.png")),
                   candidate("Look:")},
        RequestRow{
            "image_triple_with_bad_data_gives_no_text",
            rollout::message("user", with_image(json::array({text_part("Look:")}), "/nowhere/a.png", "data:image/png")),
            candidate("Look:")},
        RequestRow{"image_alone_gives_a_request_without_text",
                   rollout::message("user", with_image(json::array(), "/nowhere/a.png")), candidate(std::nullopt)},
        RequestRow{"header_without_image_part_is_text",
                   rollout::message("user", json::array({text_part("<image name=[a] path=\"/p/a.png\">"),
                                                         text_part("</image>")})),
                   candidate("<image name=[a] path=\"/p/a.png\">\n</image>")},
        RequestRow{"header_with_relative_path_is_text", rollout::message("user", with_image(json::array(), "p/a.png")),
                   candidate("<image name=[Image #1] path=\"p/a.png\">\n</image>")},
        RequestRow{"no_input_text_part_is_no_request",
                   rollout::message("user", json::array({{{"type", "input_image"}, {"image_url", png_data_url}}})),
                   std::nullopt},
        RequestRow{"content_not_an_array", rollout::message("user", "Fix it"), std::nullopt},
        RequestRow{"assistant_message_is_no_request", rollout::assistant_message("Sure"), std::nullopt},
        RequestRow{"developer_message_is_no_request", rollout::message("developer", json::array({text_part("rules")})),
                   std::nullopt},
        RequestRow{"event_is_no_request", rollout::event("user_message", {{"message", "Fix"}}), std::nullopt},
        RequestRow{"not_json", "{\"type\":\"response_item\"", std::nullopt}),
    tests::RowName{});

TEST(UserRequestCandidateImages, NeverOpensTheAttachedFile) {
    // A reader that opened the image would wait here for a writer that never comes.
    tests::TempDir dir;
    const std::string fifo = dir.at("attached.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string line = rollout::message("user", with_image(json::array({text_part("Here")}), fifo));
    EXPECT_EQ(latest_user_request_candidate_from_line(line), candidate("Here"));
}

TEST(UserRequestCandidateBound, CutsAtSixteenThousandUnits) {
    const auto found = latest_user_request_candidate_from_line(rollout::user_message(std::string(16'001, 'r')));
    ASSERT_TRUE(found && found->text);
    EXPECT_EQ(*found->text, std::string(15'999, 'r') + "\u2026");
}

struct AnswerRow {
    const char* name;
    std::string line;
    std::optional<MessageCandidate> expected;
};

class AssistantCompletionCandidate : public testing::TestWithParam<AnswerRow> {};

TEST_P(AssistantCompletionCandidate, TakesTheAnswersText) {
    EXPECT_EQ(assistant_completion_candidate_from_line(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssistantCompletionCandidate,
    testing::Values(
        AnswerRow{"plain_answer", rollout::assistant_message("Done."), candidate("Done.")},
        AnswerRow{"output_parts_joined",
                  rollout::message("assistant", json::array({{{"type", "output_text"}, {"text", "a"}},
                                                             {{"type", "refusal"}, {"text", "no"}},
                                                             {{"type", "output_text"}, {"text", 3}},
                                                             {{"type", "output_text"}, {"text", "b"}}})),
                  candidate("a\nb")},
        AnswerRow{"directive_removed_image_kept",
                  rollout::assistant_message("::git-commit{cwd=\"/r\"}\nSee ![plot](/h/generated_images/p.png)"),
                  candidate("See ![plot](/h/generated_images/p.png)")},
        AnswerRow{"secret_redacted", rollout::assistant_message("key ghp_abcdef"), candidate("key [redacted]")},
        AnswerRow{"no_output_text_gives_no_text",
                  rollout::message("assistant", json::array({{{"type", "refusal"}, {"text", "no"}}})),
                  candidate(std::nullopt)},
        AnswerRow{"content_missing_gives_no_text",
                  rollout::record("response_item", {{"type", "message"}, {"role", "assistant"}}),
                  candidate(std::nullopt)},
        AnswerRow{"content_not_an_array_gives_no_text", rollout::message("assistant", "Done."),
                  candidate(std::nullopt)},
        AnswerRow{"user_message_is_no_answer", rollout::user_message("Done."), std::nullopt},
        AnswerRow{"reasoning_is_no_answer",
                  rollout::record("response_item", {{"type", "reasoning"}, {"role", "assistant"}}), std::nullopt},
        AnswerRow{"event_is_no_answer", rollout::event("agent_message", {{"message", "Done."}}), std::nullopt}),
    tests::RowName{});

// Every line of the table is plain JSON, and reading it straight gives what parsing it gives.
TEST_P(AssistantCompletionCandidate, IsTheSameReadStraightFromTheText) {
    const PlainLineAnswer plain = plain_assistant_answer(GetParam().line);
    EXPECT_TRUE(plain.read);
    EXPECT_EQ(plain.answer, GetParam().expected);
}

struct PlainLineRow {
    const char* name;
    std::string line;
    // Whether the line is plain enough to be read straight; when it is, the answer must be what
    // parsing the line gives.
    bool read;
};

class PlainAssistantAnswer : public testing::TestWithParam<PlainLineRow> {};

TEST_P(PlainAssistantAnswer, AgreesWithTheParsedRecordOrLeavesTheLineToIt) {
    const PlainLineRow& row = GetParam();
    const PlainLineAnswer plain = plain_assistant_answer(row.line);
    EXPECT_EQ(plain.read, row.read);
    if (plain.read) {
        EXPECT_EQ(plain.answer, assistant_completion_candidate_from_line(row.line));
    }
}

// An assistant's message with `content` and `tail` after the payload, as raw JSON text.
[[nodiscard]] std::string answer_line(std::string_view content, std::string_view tail = "") {
    return R"({"timestamp":"2026-01-02T03:04:05.678Z","type":"response_item","payload":{"type":"message",)"
           R"("role":"assistant","content":)" +
           std::string(content) + "}" + std::string(tail) + "}";
}

const std::string nested_deeply = std::string(70, '[') + std::string(70, ']');

INSTANTIATE_TEST_SUITE_P(
    Lines, PlainAssistantAnswer,
    testing::Values(
        PlainLineRow{"short_escapes", answer_line(R"([{"type":"output_text","text":"a\"b\\c\/d\n\te\r\bf\f"}])"), true},
        PlainLineRow{"unicode_escape", answer_line(R"([{"type":"output_text","text":"caf\u00e9"}])"), false},
        PlainLineRow{"surrogate_pair", answer_line(R"([{"type":"output_text","text":"\ud83d\ude00"}])"), false},
        PlainLineRow{"lone_surrogate", answer_line(R"([{"type":"output_text","text":"\ud83d"}])"), false},
        PlainLineRow{"unknown_escape", answer_line(R"([{"type":"output_text","text":"a\qb"}])"), false},
        PlainLineRow{"escape_at_the_end", R"({"type":"response_item","payload":{"text":"\)", false},
        PlainLineRow{"multibyte_text",
                     answer_line("[{\"type\":\"output_text\",\"text\":\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\"}]"),
                     true},
        PlainLineRow{"overlong_utf8", answer_line("[{\"type\":\"output_text\",\"text\":\"\xC0\xAF\"}]"), false},
        PlainLineRow{"surrogate_in_utf8", answer_line("[{\"type\":\"output_text\",\"text\":\"\xED\xA0\x80\"}]"), false},
        PlainLineRow{"beyond_unicode", answer_line("[{\"type\":\"output_text\",\"text\":\"\xF4\x90\x80\x80\"}]"),
                     false},
        PlainLineRow{"cut_utf8", answer_line("[{\"type\":\"output_text\",\"text\":\"\xE2\x80\"}]"), false},
        PlainLineRow{"stray_continuation_byte", answer_line("[{\"type\":\"output_text\",\"text\":\"a\x80\"}]"), false},
        PlainLineRow{"raw_control_character", answer_line("[{\"type\":\"output_text\",\"text\":\"a\x01\"}]"), false},
        PlainLineRow{"raw_tab", answer_line("[{\"type\":\"output_text\",\"text\":\"a\tb\"}]"), false},
        PlainLineRow{"delete_character", answer_line("[{\"type\":\"output_text\",\"text\":\"a\x7F\"}]"), true},
        PlainLineRow{"nul_inside", answer_line(std::string("[{\"type\":\"output_text\",\"text\":\"a\0b\"}]", 38)),
                     false},
        PlainLineRow{"text_before_type", answer_line(R"([{"text":"first","type":"output_text"},{"text":"x"}])"), true},
        PlainLineRow{
            "part_type_repeated_keeps_the_last",
            answer_line(R"([{"type":"output_text","text":"a","type":"input_text"},{"type":"output_text","text":"b"}])"),
            true},
        PlainLineRow{
            "part_text_repeated_keeps_the_last",
            answer_line(R"([{"type":"output_text","text":"a","text":"b"},{"type":"output_text","text":"c","text":1}])"),
            true},
        PlainLineRow{"parts_of_every_kind",
                     answer_line(R"([1,"s",null,true,false,[],{},{"type":"output_text","text":"ok"},-0.5,[{"a":[]}]])"),
                     true},
        PlainLineRow{
            "content_repeated_keeps_the_last",
            answer_line(R"([{"type":"output_text","text":"a"}],"content":[{"type":"output_text","text":"b"}])"), true},
        PlainLineRow{"content_repeated_last_not_an_array",
                     answer_line(R"([{"type":"output_text","text":"a"}],"content":"b")"), true},
        PlainLineRow{
            "payload_repeated_keeps_the_last",
            answer_line(R"([{"type":"output_text","text":"a"}])", R"(,"payload":{"type":"message","role":"user"})"),
            true},
        PlainLineRow{
            "payload_repeated_last_an_answer",
            R"({"payload":{"type":"message","role":"user"},"type":"response_item",)"
            R"("payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]}})",
            true},
        PlainLineRow{"type_repeated_keeps_the_last",
                     answer_line(R"([{"type":"output_text","text":"a"}])", R"(,"type":"event_msg")"), true},
        PlainLineRow{"type_repeated_last_not_text",
                     answer_line(R"([{"type":"output_text","text":"a"}])", R"(,"type":1)"), true},
        PlainLineRow{"role_repeated", answer_line(R"([{"type":"output_text","text":"a"}],"role":"user")"), true},
        PlainLineRow{"role_with_short_escape",
                     R"({"type":"response_item","payload":{"type":"message","role":"assist\/ant","content":[]}})",
                     true},
        PlainLineRow{"type_with_short_escape",
                     R"({"type":"response\/item","payload":{"type":"message","role":"assistant","content":[]}})", true},
        PlainLineRow{"key_with_escape",
                     R"({"type":"response_item","payload":{"type":"message","role":"assistant","con\/tent":[]}})",
                     false},
        PlainLineRow{"payload_not_an_object", R"({"type":"response_item","payload":[{"role":"assistant"}]})", true},
        PlainLineRow{"numbers", answer_line("[]", R"(,"n":[0,-0,12,-3.25,10.0,0.5])"), true},
        PlainLineRow{"number_with_exponent", answer_line("[]", R"(,"n":1e400)"), false},
        PlainLineRow{"number_very_long", answer_line("[]", ",\"n\":" + std::string(400, '9')), false},
        PlainLineRow{"number_long", answer_line("[]", ",\"n\":" + std::string(290, '9') + ".5"), true},
        PlainLineRow{"number_with_leading_zero", answer_line("[]", R"(,"n":01)"), false},
        PlainLineRow{"number_without_digits_after_the_point", answer_line("[]", R"(,"n":1.)"), false},
        PlainLineRow{"number_with_plus", answer_line("[]", R"(,"n":+1)"), false},
        PlainLineRow{"minus_alone", answer_line("[]", R"(,"n":-)"), false},
        PlainLineRow{"literal_misspelt", answer_line("[]", R"(,"n":nul)"), false},
        PlainLineRow{"literal_run_on", answer_line("[]", R"(,"n":truex)"), false},
        PlainLineRow{"nested_deeply", answer_line("[]", ",\"n\":" + nested_deeply), false},
        PlainLineRow{"nested_within_bound", answer_line("[]", ",\"n\":" + std::string(30, '[') + std::string(30, ']')),
                     true},
        PlainLineRow{"white_space_everywhere",
                     " \t{ \"type\" : \"response_item\" ,\r\n \"payload\" : { \"type\" : \"message\" , \"role\" : "
                     "\"assistant\" , \"content\" : [ { \"type\" : \"output_text\" , \"text\" : \"ok\" } ] } } \r",
                     true},
        PlainLineRow{"other_white_space", "\f" + answer_line("[]"), false},
        PlainLineRow{"byte_order_mark", "\xEF\xBB\xBF" + answer_line("[]"), false},
        PlainLineRow{"trailing_comma_in_an_object", answer_line("[]", ","), false},
        PlainLineRow{"trailing_comma_in_an_array", answer_line(R"([{"type":"output_text","text":"a"},])"), false},
        PlainLineRow{"missing_colon", R"({"type" "response_item"})", false},
        PlainLineRow{"something_after_the_record", answer_line("[]") + " x", false},
        PlainLineRow{"second_record_after_the_first", answer_line("[]") + answer_line("[]"), false},
        PlainLineRow{"cut_short", answer_line(R"([{"type":"output_text","text":"a"}])").substr(0, 90), false},
        PlainLineRow{"not_an_object", R"(["response_item"])", false}, PlainLineRow{"empty_object", "{}", true},
        PlainLineRow{"empty", "", false}),
    tests::RowName{});

// Every line one edit away from a few answers: a byte left out, or one of the bytes that JSON
// gives a meaning put in or put in place, at every offset. A line read straight always gives
// what parsing it gives, and the answers themselves are read straight.
TEST(PlainAssistantAnswerEdits, AgreeWithTheParsedRecord) {
    const std::string answers[] = {
        answer_line(R"([{"type":"output_text","text":"Looking at \"it\"\nnow \\ ok"},{"type":"refusal","text":"x"}])"),
        rollout::assistant_message("caf\xC3\xA9 \xF0\x9F\x98\x80 done"),
        answer_line(R"([{"text":"b","type":"output_text"}])", R"(,"n":[-1.5,0,true,null,{"k":"v"}])"),
    };
    const std::string_view inserted = "\"\\{}[],: \t\r\n0-.eE+tfnu/\x01\x7F\x80\xC3\xFF";
    std::size_t read = 0;
    std::size_t edits = 0;
    const auto check = [&](const std::string& line) {
        ++edits;
        const PlainLineAnswer plain = plain_assistant_answer(line);
        if (!plain.read) return;
        ++read;
        EXPECT_EQ(plain.answer, assistant_completion_candidate_from_line(line)) << line;
    };
    for (const std::string& answer : answers) {
        EXPECT_TRUE(plain_assistant_answer(answer).read) << answer;
        for (std::size_t at = 0; at <= answer.size(); ++at) {
            if (at < answer.size()) check(answer.substr(0, at) + answer.substr(at + 1));
            for (const char byte : inserted) {
                check(answer.substr(0, at) + byte + answer.substr(at));
                if (at < answer.size()) check(answer.substr(0, at) + byte + answer.substr(at + 1));
            }
        }
    }
    // Most edits still leave plain JSON or make it no JSON at all; enough are read straight for
    // the agreement to mean something.
    EXPECT_GT(read, edits / 10);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
