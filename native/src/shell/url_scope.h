#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::shell {

// Whole-text glob match: "*" matches any run of characters, "/" included; nothing else is special.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// The addresses a command may hand to the system's default handler: a deny pattern wins over
// every allow pattern, and an address no allow pattern matches is refused.
struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;

    [[nodiscard]] bool allows(std::string_view url) const noexcept;
};

}  // namespace wrenfold::shell
