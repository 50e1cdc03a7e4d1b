#pragma once

#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace wrenfold::shell {

enum Modifier : std::uint8_t {
    ModifierShift = 1U << 0,
    ModifierControl = 1U << 1,
    ModifierAlt = 1U << 2,
    ModifierSuper = 1U << 3,
};

// A global shortcut such as "CommandOrControl+Shift+Space": modifiers and one key, the key named
// as the X keysym it stands for ("space", "a", "F5").
struct Accelerator {
    std::uint8_t modifiers = 0;
    std::string key;

    bool operator==(const Accelerator&) const = default;
};

[[nodiscard]] Result<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace wrenfold::shell
