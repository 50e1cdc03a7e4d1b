/*
 * Turns shortcut text into a set of modifier bits plus one X keysym name, and decides whether a
 * session counts as a Wayland one. parse_accelerator cuts the text at each "+" and offers every
 * part to the modifier table first and to the key table second, so the parts may come in any order
 * and any letter case. Nothing here grabs a key or keeps state between calls.
 */
#include "shell/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

namespace wrenfold::shell {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Expects a name already in lower case. Zero means "not a modifier" and can't be confused with a
// hit, since every bit in the table is non-zero; the parser then tries the name as a key.
std::uint8_t modifier_of(const std::string& name) {
    // The page names the primary modifier after the Mac's Command key; on this desktop that
    // key's role is Control's.
    static const std::array<std::pair<std::string_view, std::uint8_t>, 13> modifiers{{
        {"shift", ModifierShift},
        {"control", ModifierControl},
        {"ctrl", ModifierControl},
        {"commandorcontrol", ModifierControl},
        {"cmdorctrl", ModifierControl},
        {"commandorctrl", ModifierControl},
        {"cmdorcontrol", ModifierControl},
        {"alt", ModifierAlt},
        {"option", ModifierAlt},
        {"super", ModifierSuper},
        {"meta", ModifierSuper},
        {"command", ModifierSuper},
        {"cmd", ModifierSuper},
    }};
    for (const auto& [modifier_name, bit] : modifiers) {
        if (name == modifier_name) return bit;
    }
    return 0;
}

// Accepts both plain names and the browser's key codes: "KeyA" gives "a", "Digit5" gives "5" and
// "Numpad7" gives "KP_7". An unknown name gives nullopt, which the parser turns into its error.
std::optional<std::string> key_of(std::string_view original) {
    std::string name = lower(original);
    if (name.starts_with("key") && name.size() == 4 && std::isalpha(static_cast<unsigned char>(name[3])))
        name = name.substr(3);
    if (name.starts_with("digit") && name.size() == 6 && std::isdigit(static_cast<unsigned char>(name[5])))
        name = name.substr(5);
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return name;
    if (name.starts_with("numpad") && name.size() == 7 && std::isdigit(static_cast<unsigned char>(name[6])))
        return "KP_" + name.substr(6);
    // At most two digits get through, and never none, so std::stoi can neither overflow nor throw.
    // "F25" fails the range check, is not in the table below either, and ends as unknown.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        const std::string digits = name.substr(1);
        if (std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
            const int number = std::stoi(digits);
            if (number >= 1 && number <= 24) return "F" + digits;
        }
    }
    // "plus" is the only way to write that key, because the parser has already cut the text at
    // every "+" character.
    static const std::array<std::pair<std::string_view, std::string_view>, 36> keys{{
        {"space", "space"},
        {"enter", "Return"},
        {"return", "Return"},
        {"tab", "Tab"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Prior"},
        {"pagedown", "Next"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"arrowup", "Up"},
        {"arrowdown", "Down"},
        {"arrowleft", "Left"},
        {"arrowright", "Right"},
        {"comma", "comma"},
        {"period", "period"},
        {"slash", "slash"},
        {"backslash", "backslash"},
        {"minus", "minus"},
        {"equal", "equal"},
        {"semicolon", "semicolon"},
        {"quote", "apostrophe"},
        {"backquote", "grave"},
        {"bracketleft", "bracketleft"},
        {"bracketright", "bracketright"},
        {"plus", "plus"},
        {"capslock", "Caps_Lock"},
        {"printscreen", "Print"},
        {"numlock", "Num_Lock"},
    }};
    for (const auto& [key_name, keysym] : keys) {
        if (name == key_name) return std::string(keysym);
    }
    return std::nullopt;
}

}  // namespace

bool is_wayland_session(std::string_view wayland_display, std::string_view session_type) {
    return !wayland_display.empty() || session_type == "wayland";
}

bool is_wayland_session() {
    // getenv returns null for an unset variable, from which a string_view must not be built. Null
    // becomes empty, so a variable set to nothing counts as unset.
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* session_type = std::getenv("XDG_SESSION_TYPE");
    return is_wayland_session(display == nullptr ? "" : display, session_type == nullptr ? "" : session_type);
}

// "CommandOrControl+Shift+Space" gives ModifierControl | ModifierShift, which is 2 | 1 = 3, and
// the key "space". A key without modifiers is accepted.
Result<Accelerator, std::string> parse_accelerator(std::string_view text) {
    Accelerator accelerator;
    bool has_key = false;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing "+" yields one last empty part: for "Ctrl+" start
    // becomes 5, equal to the size, and the part is refused below. Empty text fails the same way.
    while (start <= text.size()) {
        const std::size_t plus = text.find('+', start);
        const std::string_view token = text.substr(start,
                                                   plus == std::string_view::npos ? text.size() - start : plus - start);
        const auto first = token.find_first_not_of(" \t");
        const std::string trimmed(first == std::string_view::npos
                                      ? std::string_view()
                                      : token.substr(first, token.find_last_not_of(" \t") - first + 1));
        if (trimmed.empty()) return fail("invalid shortcut \"" + std::string(text) + "\": empty part");
        if (const std::uint8_t bit = modifier_of(lower(trimmed)); bit != 0) {
            accelerator.modifiers |= bit;
        } else if (auto key = key_of(trimmed)) {
            // A second key is refused even when it repeats the first, while a repeated modifier
            // merely sets the same bit again.
            if (has_key) return fail("invalid shortcut \"" + std::string(text) + "\": more than one key");
            accelerator.key = std::move(*key);
            has_key = true;
        } else {
            return fail("invalid shortcut \"" + std::string(text) + "\": unknown key \"" + trimmed + "\"");
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!has_key) return fail("invalid shortcut \"" + std::string(text) + "\": no key");
    return accelerator;
}

}  // namespace wrenfold::shell
