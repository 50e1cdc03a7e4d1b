#include "codex_desktop_activity/redaction.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "codex_desktop_activity/activity_fixtures.h"
#include "support/row_name.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using fixtures::ellipsis;
using fixtures::emoji;
using fixtures::repeat;

using tests::PrintTo;

struct RedactRow {
    const char* name;
    std::string input;
    std::string expected;
};

class RedactObviousSecretTokens : public testing::TestWithParam<RedactRow> {};

TEST_P(RedactObviousSecretTokens, MasksWhatLooksLikeACredential) {
    EXPECT_EQ(redact_obvious_secret_tokens(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactObviousSecretTokens,
    testing::Values(
        RedactRow{"empty", "", ""}, RedactRow{"plain_line_keeps_its_spacing", "keep  this\tline ", "keep  this\tline "},
        RedactRow{"authorization_bearer", "Authorization: Bearer abc.def-123", "Authorization: Bearer [redacted]"},
        RedactRow{"bearer_with_colon_masks_next", "Bearer: xyz tail", "Bearer: [redacted] tail"},
        RedactRow{"bearer_joined_to_value", "auth bearer:abc123", "auth [redacted]"},
        RedactRow{"password_label_and_value", "password: hunter2", "[redacted] [redacted]"},
        RedactRow{"api_key_assignment_in_one_token", "api_key=abc123", "[redacted]"},
        RedactRow{"assignment_inside_a_word", "export OPENAI_API_KEY=abc", "export [redacted]"},
        RedactRow{"token_alone", "Token", "[redacted]"},
        RedactRow{"label_with_trailing_punctuation", "secret;, value rest", "[redacted] [redacted] rest"},
        RedactRow{"label_in_brackets", "(client_secret value", "[redacted] [redacted]"},
        RedactRow{"mask_crosses_line_end", "send it with bearer\nfirst second",
                  "send it with bearer\n[redacted] second"},
        RedactRow{"mask_waits_over_empty_line", "token\n\nvalue", "[redacted]\n\n[redacted]"},
        RedactRow{"mask_applies_to_bare_quote", "password \"", "[redacted] [redacted]"},
        RedactRow{"unicode_space_separates", "token\u00A0value", "[redacted] [redacted]"},
        RedactRow{"pem_block",
                  "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nafter",
                  "before\n[redacted private key]\nafter"},
        RedactRow{"pem_block_lower_case", "-----begin private key-----\nx\n-----end private key-----",
                  "[redacted private key]"},
        RedactRow{"pem_without_end_hides_the_rest", "a\n-----BEGIN PRIVATE KEY-----\nMII\nlater\nmore",
                  "a\n[redacted private key]"},
        RedactRow{"pem_on_one_line_hides_to_next_end",
                  "-----BEGIN PRIVATE KEY----- abc -----END PRIVATE KEY-----\nhidden\n-----END PRIVATE KEY-----\nshown",
                  "[redacted private key]\nshown"},
        RedactRow{"public_key_stays", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
        RedactRow{"quoted_service_token_with_comma", "key \"sk-abc123\", next", "key [redacted] next"},
        RedactRow{"service_prefix_in_the_middle_stays", "see mysk-abc here", "see mysk-abc here"},
        RedactRow{"github_and_slack_tokens", "ghp_abc github_pat_11ABC xoxb-1-2 XOXP-3",
                  "[redacted] [redacted] [redacted] [redacted]"},
        RedactRow{"aws_key_needs_sixteen_bytes", "id AKIA12345678901 and AKIAIOSFODNN7EXAMPLE",
                  "id AKIA12345678901 and [redacted]"},
        RedactRow{"handled_line_collapses_white_space", "  token:\t\tvalue   next ", "[redacted] [redacted] next"},
        RedactRow{"unhandled_line_keeps_tabs", "a\t\tb  c", "a\t\tb  c"},
        RedactRow{"crlf_lines_join_with_line_feeds", "one\r\ntwo\r\n", "one\ntwo"},
        RedactRow{"lone_carriage_return_stays", "one\rtwo", "one\rtwo"},
        RedactRow{"final_line_feed_dropped", "a\n\nb\n", "a\n\nb"}),
    tests::RowName{});

struct LabelRow {
    const char* name;
    std::string input;
    std::string expected;
};

class SafeTaskLabel : public testing::TestWithParam<LabelRow> {};

TEST_P(SafeTaskLabel, IsOneBoundedLine) { EXPECT_EQ(safe_task_label(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeTaskLabel,
    testing::Values(LabelRow{"empty", "", "Codex subagent"},
                    LabelRow{"white_space_only", " \t\n\u0085\u3000 ", "Codex subagent"},
                    LabelRow{"control_characters_only", "\x01\x02\x7f\u009f", "Codex subagent"},
                    LabelRow{"lines_fold_into_one", "  Fix\n\tthe \x01  bug\r\n ", "Fix the bug"},
                    LabelRow{"redacted", "use token abc", "use [redacted] [redacted]"},
                    LabelRow{"key_block_is_one_line", "-----BEGIN PRIVATE KEY----- abc", "[redacted private key]"},
                    LabelRow{"exactly_160_characters_stay", repeat("\u00e9", 160), repeat("\u00e9", 160)},
                    LabelRow{"161_characters_are_cut", repeat("\u00e9", 161), repeat("\u00e9", 159) + "\u2026"},
                    LabelRow{"characters_not_code_units", repeat(emoji, 160), repeat(emoji, 160)},
                    LabelRow{"long_non_bmp_cut_whole", repeat(emoji, 170), repeat(emoji, 159) + "\u2026"}),
    tests::RowName{});

struct BoundedRow {
    const char* name;
    std::string input;
    std::size_t limit;
    std::optional<std::string> expected;
};

class SafeBoundedMessage : public testing::TestWithParam<BoundedRow> {};

TEST_P(SafeBoundedMessage, IsTrimmedRedactedAndBoundedInCodeUnits) {
    const auto& row = GetParam();
    EXPECT_EQ(safe_bounded_message(row.input, row.limit), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeBoundedMessage,
    testing::Values(
        BoundedRow{"at_the_limit_unchanged", repeat("a", 160), 160, repeat("a", 160)},
        BoundedRow{"one_over_is_cut", repeat("a", 161), 160, repeat("a", 159) + "\u2026"},
        BoundedRow{"white_space_only_is_absent", " \n\t\r\n ", 160, std::nullopt},
        BoundedRow{"control_characters_only_are_absent", "\x01\x02", 160, std::nullopt},
        BoundedRow{"non_bmp_at_the_limit", repeat(emoji, 80), 160, repeat(emoji, 80)},
        BoundedRow{"non_bmp_never_split", repeat(emoji, 81), 160, repeat(emoji, 79) + "\u2026"},
        BoundedRow{"non_bmp_after_odd_prefix", "a" + repeat(emoji, 80), 160, "a" + repeat(emoji, 79) + "\u2026"},
        BoundedRow{"multibyte_bmp_counts_one", repeat("\u00e9", 161), 160, repeat("\u00e9", 159) + "\u2026"},
        BoundedRow{"line_ends_become_line_feeds", "one\r\ntwo\rthree\n\rfour", 160, "one\ntwo\nthree\n\nfour"},
        BoundedRow{"controls_become_spaces",
                   "a\x01"
                   "b\tc\u0085"
                   "d",
                   160, "a b\tc d"},
        BoundedRow{"trimmed", "  \n hi \n ", 160, "hi"},
        BoundedRow{"redacted_keeping_lines", "line one\npassword: x", 160, "line one\n[redacted] [redacted]"},
        BoundedRow{"bound_applies_after_redaction", "password: " + repeat("x", 300), 16, "[redacted] [red\u2026"},
        BoundedRow{"plain_lines_kept", "First line\n\tindented\n\nlast", 160, "First line\n\tindented\n\nlast"},
        BoundedRow{"label_in_capitals_redacted", "See the TOKEN abc", 160, "See the [redacted] [redacted]"},
        BoundedRow{"service_token_in_capitals_redacted", "use SK-abc now", 160, "use [redacted] now"},
        BoundedRow{"key_block_in_capitals_hidden", "a\n-----BEGIN RSA PRIVATE KEY-----\nxyz", 160,
                   "a\n[redacted private key]"},
        BoundedRow{"trailing_tab_trimmed", "done\t", 160, "done"}),
    tests::RowName{});

struct CompletionRow {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
};

class SafeCompletionMessage : public testing::TestWithParam<CompletionRow> {};

TEST_P(SafeCompletionMessage, DropsDirectivesOutsideFences) {
    EXPECT_EQ(safe_completion_message(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeCompletionMessage,
    testing::Values(CompletionRow{"directive_removed", "Done.\n::note{a=1}\nBye", "Done.\nBye"},
                    CompletionRow{"indented_directive_removed", "  ::git-stage{cwd=\"/x\"}  \nok", "ok"},
                    CompletionRow{"directive_in_fence_stays", "```\n::note{a=1}\n```", "```\n::note{a=1}\n```"},
                    CompletionRow{"fence_with_language_stays", "```sh\n::a{b}\n```\n::a{b}", "```sh\n::a{b}\n```"},
                    CompletionRow{"not_directives_stay", "::x{\n::{a}\n:note{a}\n::Note{a}",
                                  "::x{\n::{a}\n:note{a}\n::Note{a}"},
                    CompletionRow{"only_a_directive_is_absent", "::note{a=1}\n", std::nullopt},
                    CompletionRow{"redacted", "Your token: abc", "Your [redacted] [redacted]"},
                    CompletionRow{"bounded_to_16000_units", repeat("a", 16'001), repeat("a", 15'999) + "\u2026"}),
    tests::RowName{});

// A text that opens with a space takes every rule in turn, and the space is trimmed away; the
// same text without it must come out the same, whichever way it is taken. The texts are every
// pair and triple of pieces that stop a text from being taken as it is, in any case, and of the
// printable ones that do not.
TEST(SafeMessages, AreTheSameTakenAsTheyAreOrThroughEveryRule) {
    const std::vector<std::string> pieces = {
        "plain words",
        "a",
        "Token",
        "tOkEn: x",
        "to",
        "ken",
        "sk-1",
        "SK-",
        "akia",
        "AKIAABCDEFGHIJKLMNOP",
        "bearer x",
        "BEARER",
        "ghp_x",
        "github_pat_",
        "GitHub_Pat_x",
        "xoxb-1",
        "XOXP-2",
        "api_key=1",
        "ApiKey",
        "passWORD",
        "passwd",
        "Secret",
        "client_secret",
        "-----BEGIN RSA PRIVATE KEY-----",
        "-----end rsa private key-----",
        "::note{a=1}",
        "::",
        ":",
        "```",
        "\n",
        "\t",
        " ",
        "\r",
        "\r\n",
        "\x01",
        "\x7f",
        "\u00e9",
        "\u00a0",
        "\xff",
        "-",
        "_",
        "=",
        "{",
        "\"",
    };
    std::vector<std::string> texts;
    for (const std::string& first : pieces) {
        for (const std::string& second : pieces) {
            texts.push_back(first + second);
            for (const std::string& third : {std::string("x"), std::string("\n"), std::string("token")}) {
                texts.push_back(first + second + third);
                texts.push_back(first + third + second);
            }
        }
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        const std::string spaced = " " + text;
        ASSERT_EQ(safe_completion_message(text), safe_completion_message(spaced));
        for (const std::size_t limit : {text.size() - 1, text.size(), std::size_t{160}}) {
            ASSERT_EQ(safe_bounded_message(text, limit), safe_bounded_message(spaced, limit)) << "limit " << limit;
        }
    }
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
