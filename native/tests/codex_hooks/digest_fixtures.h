#pragma once

#include <string_view>

namespace wrenfold::codex_hooks::fixtures {

// Digests computed outside the code under test, with
// printf 'vellumgate.codex.session\0s1' | sha256sum, and the turn domain with t1.
inline constexpr std::string_view session_s1 = "36523c77c6c66c517b7bf4d97d6a55330653e2a0c5bed936daafd0a6b31f545a";
inline constexpr std::string_view turn_t1 = "e3b2be60cc7f48a839cb6e41028d0dc8fdb32574efa4576ca3e25f2025d15348";

}  // namespace wrenfold::codex_hooks::fixtures
