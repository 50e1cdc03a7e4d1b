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

// Global shortcuts are X11 key grabs. Under a Wayland session they go through XWayland, which
// sees only the keys typed into X11 windows, so a grab there would register and almost never
// fire: registration is refused instead. A session is a Wayland one when WAYLAND_DISPLAY is set
// or XDG_SESSION_TYPE is "wayland".
inline constexpr std::string_view wayland_shortcuts_refusal =
    "global shortcuts are unavailable in a Wayland session: X11 key grabs see only keys typed into X11 windows";
[[nodiscard]] bool is_wayland_session(std::string_view wayland_display, std::string_view session_type);
// The same, for this process's environment.
[[nodiscard]] bool is_wayland_session();

}  // namespace wrenfold::shell
