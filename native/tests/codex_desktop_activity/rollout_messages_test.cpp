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

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
