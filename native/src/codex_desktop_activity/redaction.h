#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Safe display text: every text read from the Codex state database and session files reaches the
// page through these functions. They mask obvious credentials, fold white space and control
// characters and bound the length. All are pure and never fail.
namespace wrenfold::codex_desktop_activity {

// The text with private-key blocks, bearer tokens, values after credential labels, credential
// assignments and well-known service tokens replaced by "[redacted]" (a key block by the line
// "[redacted private key]"). Line ends become single line feeds and a final one is dropped; a
// line that holds something masked has its words joined by single spaces.
[[nodiscard]] std::string redact_obvious_secret_tokens(std::string_view text);

// A one-line label of 1 to 160 characters: white space and control characters folded to single
// spaces, redacted, "Codex subagent" when nothing is left, cut with "…" when too long.
[[nodiscard]] std::string safe_task_label(std::string_view text);

// The text with line ends made line feeds, control characters other than line feed and tab made
// spaces, trimmed and redacted, then at most `limit` UTF-16 code units (the length the page's
// scripts see), cut between whole characters with "…". Absent when nothing is left after trimming.
[[nodiscard]] std::optional<std::string> safe_bounded_message(std::string_view text, std::size_t limit);

// An assistant's final message without its directive lines (outside code fences), bounded to
// 16,000 UTF-16 code units as `safe_bounded_message` does.
[[nodiscard]] std::optional<std::string> safe_completion_message(std::string_view text);

inline constexpr std::size_t completion_message_limit = 16'000;

// The most of a user's request that is shown, in UTF-16 code units.
inline constexpr std::size_t request_text_limit = 16'000;

// What marks a text that was cut.
inline constexpr std::string_view cut_mark = "\u2026";

}  // namespace wrenfold::codex_desktop_activity
