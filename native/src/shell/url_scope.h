#pragma once

#include <string>
#include <string_view>

namespace wrenfold::shell {

// Whole-text glob match: "*" matches any run of characters, "/" included; nothing else is special.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace wrenfold::shell
