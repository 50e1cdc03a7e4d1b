#pragma once

// Texts, sizes and helpers that several of the desktop activity tests build their cases from.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "support/codex_home.h"
#include "support/rollout_records.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::codex_desktop_activity::fixtures {

// U+1F600, outside the Basic Multilingual Plane: one character, two UTF-16 code units, four bytes.
inline constexpr std::string_view emoji = "\U0001F600";
inline constexpr std::string_view ellipsis = "\u2026";
inline constexpr std::uint64_t mib = 1024 * 1024;
// When the turn of a rollout written with the default timestamp started.
inline constexpr std::string_view started_at = tests::rollout::default_timestamp;

[[nodiscard]] inline std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

[[nodiscard]] inline CodexDesktopActivityState state_of(const tests::CodexHomeFixture& home) {
    return CodexDesktopActivityState::from_codex_home(home.codex_home());
}

// The thread ids `tests::codex_thread_id` gives the numbers, in order.
[[nodiscard]] inline std::vector<std::string> ids(std::initializer_list<std::uint64_t> numbers) {
    std::vector<std::string> out;
    for (const auto number : numbers) out.push_back(tests::codex_thread_id(number));
    return out;
}

}  // namespace wrenfold::codex_desktop_activity::fixtures
