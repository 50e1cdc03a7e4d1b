/*
 * Feeds shortcut texts to parse_accelerator and session strings to is_wayland_session, and
 * compares the results with tables of expected values. Accepted shortcuts are checked for modifier
 * bits and key name, refused ones for the wording of the error. The overload of is_wayland_session
 * without arguments reads the process environment, so its test changes the two variables through a
 * guard object that restores them at the end of each block.
 */
#include "shell/accelerator.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wrenfold::shell {
namespace {

using tests::PrintTo;

struct ParsedCase {
    const char* name;
    const char* text;
    std::uint8_t modifiers;
    const char* key;  // the X keysym name
};

class AcceleratorParses : public testing::TestWithParam<ParsedCase> {};

TEST_P(AcceleratorParses, ToModifiersAndKeysym) {
    const auto& row = GetParam();
    const auto parsed = parse_accelerator(row.text);
    // A refusal ends the test here, so the two checks below don't reach into a result that holds
    // an error instead of a shortcut.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, row.modifiers);
    EXPECT_EQ(parsed->key, row.key);
}

// These have to stay constexpr: "Control | Shift" is computed as an int, and the braces of a table
// row accept an int for a std::uint8_t field only when it is a constant that fits.
constexpr std::uint8_t Shift = ModifierShift;
constexpr std::uint8_t Control = ModifierControl;
constexpr std::uint8_t Alt = ModifierAlt;
constexpr std::uint8_t Super = ModifierSuper;

// Key names come out in the X spelling, whatever case went in: "ctrl+keyz" gives "z", "PageDown"
// gives "Next" and "Meta+Enter" gives "Return". "CommandOrControl" means Control while "Command"
// alone means Super. The key may stand before its modifiers, as in "Space+Ctrl", and may have
// none, as in "F24".
INSTANTIATE_TEST_SUITE_P(
    Shortcuts, AcceleratorParses,
    testing::Values(
        ParsedCase{"primary_modifier_is_control", "CommandOrControl+Shift+Space", Control | Shift, "space"},
        ParsedCase{"function_key", "Alt+F4", Alt, "F4"},
        ParsedCase{"letter_is_lower_case_keysym", "Super+K", Super, "k"},
        ParsedCase{"key_code_letter", "Ctrl+KeyA", Control, "a"},
        ParsedCase{"key_code_digit", "Shift+Digit1", Shift, "1"}, ParsedCase{"plain_digit", "Alt+7", Alt, "7"},
        ParsedCase{"modifiers_in_any_case", "commandorcontrol+SHIFT+space", Control | Shift, "space"},
        ParsedCase{"key_in_any_case", "Ctrl+SPACE", Control, "space"},
        ParsedCase{"key_code_in_any_case", "ctrl+keyz", Control, "z"},
        ParsedCase{"function_key_in_lower_case", "cmdorctrl+f12", Control, "F12"},
        ParsedCase{"last_function_key", "F24", 0, "F24"}, ParsedCase{"command_is_super", "Command+Q", Super, "q"},
        ParsedCase{"meta_is_super", "Meta+Enter", Super, "Return"},
        ParsedCase{"option_is_alt", "Option+Tab", Alt, "Tab"},
        ParsedCase{"all_four_modifiers", "Ctrl+Alt+Shift+Super+Escape", Control | Alt | Shift | Super, "Escape"},
        ParsedCase{"key_before_modifiers", "Space+Ctrl", Control, "space"},
        ParsedCase{"named_punctuation", "Ctrl+BracketLeft", Control, "bracketleft"},
        ParsedCase{"arrow_key", "Alt+ArrowUp", Alt, "Up"}, ParsedCase{"page_down", "Ctrl+PageDown", Control, "Next"},
        ParsedCase{"first_numpad_digit", "CommandOrControl+Shift+Numpad0", Control | Shift, "KP_0"},
        ParsedCase{"last_numpad_digit", "Alt+Numpad9", Alt, "KP_9"},
        ParsedCase{"numpad_in_any_case", "ctrl+NUMPAD5", Control, "KP_5"}),
    tests::RowName{});

struct RefusedCase {
    const char* name;
    const char* text;
    const char* reason;  // part of the error text
};

class AcceleratorRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(AcceleratorRefuses, NamingTheShortcut) {
    const auto& row = GetParam();
    const auto parsed = parse_accelerator(row.text);
    // The streamed text is evaluated only when the assertion fails, which is when a key was
    // parsed, so reading parsed->key is valid there.
    ASSERT_FALSE(parsed.has_value()) << "parsed as key " << parsed->key;
    // The message has to repeat the whole shortcut in quotes, not just the part that was wrong:
    // for "Ctrl+Nope" it holds both "Ctrl+Nope" and, from the row's reason, "Nope".
    EXPECT_NE(parsed.error().find("\"" + std::string(row.text) + "\""), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find(row.reason), std::string::npos) << parsed.error();
}

// Splitting happens at each plus sign, so "Ctrl++A" has the parts "Ctrl", an empty one and "A",
// and a plus can't be written as a key. The number rows sit just outside the accepted ranges: F0
// and F25 around F1 to F24, and Numpad10 after Numpad9.
INSTANTIATE_TEST_SUITE_P(Shortcuts, AcceleratorRefuses,
                         testing::Values(RefusedCase{"modifiers_only", "Ctrl+Shift", "no key"},
                                         RefusedCase{"single_modifier", "Alt", "no key"},
                                         RefusedCase{"doubled_plus", "Ctrl++A", "empty part"},
                                         RefusedCase{"trailing_plus", "Ctrl+", "empty part"},
                                         RefusedCase{"leading_plus", "+A", "empty part"},
                                         RefusedCase{"two_keys", "A+B", "more than one key"},
                                         RefusedCase{"two_keys_with_modifier", "Ctrl+F1+F2", "more than one key"},
                                         RefusedCase{"unknown_key", "Ctrl+Nope", "unknown key \"Nope\""},
                                         RefusedCase{"function_key_past_24", "F25", "unknown key"},
                                         RefusedCase{"function_key_zero", "F0", "unknown key"},
                                         RefusedCase{"key_code_with_two_letters", "Ctrl+KeyAB", "unknown key"},
                                         RefusedCase{"key_code_with_a_digit", "Ctrl+Key1", "unknown key"},
                                         RefusedCase{"punctuation_character", "Ctrl+,", "unknown key"},
                                         RefusedCase{"numpad_without_digit", "Ctrl+Numpad", "unknown key"},
                                         RefusedCase{"numpad_past_nine", "Ctrl+Numpad10", "unknown key"},
                                         RefusedCase{"numpad_letter", "Ctrl+NumpadA", "unknown key"},
                                         RefusedCase{"empty", "", "empty part"}),
                         tests::RowName{});

// A shortcut reaches the parser as the page or the user wrote it; spaces around a "+" carry no
// meaning and must not turn a modifier into an unknown key.
TEST(Accelerator, IgnoresSpacesAroundParts) {
    // Split at the plus signs, this leaves "Ctrl ", " Shift " and " Space", so a part may have a
    // space on either side.
    const auto parsed = parse_accelerator("Ctrl + Shift + Space");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, Control | Shift);
    EXPECT_EQ(parsed->key, "space");
}

// Every key word the page's shortcut settings accept, in the canonical form the page registers,
// names a key this parser knows, so no valid setting fails only at registration.
TEST(Accelerator, ParsesEveryKeyWordThePageWrites) {
    // The loops below add to these 26 words the 26 letters, 10 digits, 10 numpad keys and 24
    // function keys, 96 in all. A key word added to the page's settings has to be added here by
    // hand.
    std::vector<std::string> keys{"Space",        "Enter",     "Tab",        "Escape", "Backspace", "Delete",
                                  "Insert",       "Home",      "End",        "PageUp", "PageDown",  "ArrowUp",
                                  "ArrowDown",    "ArrowLeft", "ArrowRight", "Minus",  "Equal",     "BracketLeft",
                                  "BracketRight", "Backslash", "Semicolon",  "Quote",  "Comma",     "Period",
                                  "Slash",        "Backquote"};
    // Builds a string of one character, "A" and so on, through the count and character
    // constructor.
    for (char letter = 'A'; letter <= 'Z'; ++letter) keys.emplace_back(1, letter);
    for (int digit = 0; digit <= 9; ++digit) {
        keys.push_back(std::to_string(digit));
        keys.push_back("Numpad" + std::to_string(digit));
    }
    for (int number = 1; number <= 24; ++number) keys.push_back("F" + std::to_string(number));
    for (const auto& key : keys) {
        const std::string text = "CommandOrControl+Alt+Shift+" + key;
        SCOPED_TRACE(text);
        const auto parsed = parse_accelerator(text);
        // The first key that is refused ends the test, so the keys after it in the list go untried
        // until it parses.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // Just the modifiers are compared here. Which X name a key word turns into is pinned by
        // the table of accepted shortcuts.
        EXPECT_EQ(parsed->modifiers, Control | Alt | Shift);
    }
}

struct SessionCase {
    const char* name;
    const char* wayland_display;
    const char* session_type;
    bool wayland;
};

class WaylandSession : public testing::TestWithParam<SessionCase> {};

TEST_P(WaylandSession, IsToldFromTheSessionVariables) {
    const auto& row = GetParam();
    EXPECT_EQ(is_wayland_session(row.wayland_display, row.session_type), row.wayland);
}

// Either variable is enough for a yes, and the display wins over the type: "wayland-1" together
// with "x11" counts as Wayland. The type has to match as a whole, so "wayland-ish" does not.
INSTANTIATE_TEST_SUITE_P(Shortcuts, WaylandSession,
                         testing::Values(SessionCase{"neither_set", "", "", false},
                                         SessionCase{"x11_session", "", "x11", false},
                                         SessionCase{"text_console", "", "tty", false},
                                         SessionCase{"wayland_display_set", "wayland-0", "", true},
                                         SessionCase{"wayland_session_type", "", "wayland", true},
                                         SessionCase{"wayland_display_in_an_x11_session", "wayland-1", "x11", true},
                                         SessionCase{"session_type_is_exact", "", "wayland-ish", false}),
                         tests::RowName{});

// Sets the two session variables for one test and puts back what was there.
class SessionVariables {
public:
    // A nullptr argument removes the variable for the test. Both old values are saved before
    // either is changed.
    SessionVariables(const char* wayland_display, const char* session_type) {
        for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
            const char* value = std::getenv(name);
            // The value is copied into a string because the pointer from getenv may be invalid
            // once the variable is set again.
            m_saved.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
        }
        set("WAYLAND_DISPLAY", wayland_display);
        set("XDG_SESSION_TYPE", session_type);
    }
    ~SessionVariables() {
        // A variable that was missing before is removed again, not left behind with an empty
        // value.
        for (const auto& [name, value] : m_saved) set(name, value ? value->c_str() : nullptr);
    }
    // A copy would restore the variables a second time, perhaps after another test had set them.
    SessionVariables(const SessionVariables&) = delete;
    SessionVariables& operator=(const SessionVariables&) = delete;

private:
    static void set(const char* name, const char* value) {
        if (value == nullptr) ::unsetenv(name);
        else ::setenv(name, value, 1);
    }
    // The names are string literals, so keeping bare pointers to them is enough; std::nullopt
    // marks a variable that was not set.
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

TEST(WaylandSessionEnvironment, ReadsThisProcesssVariables) {
    {
        // The display has to be removed here, or a run from within a Wayland desktop would answer
        // true. The guard needs a name: a temporary would restore the variables before the next
        // line read them.
        const SessionVariables x11(nullptr, "x11");
        EXPECT_FALSE(is_wayland_session());
    }
    {
        const SessionVariables wayland("wayland-0", nullptr);
        EXPECT_TRUE(is_wayland_session());
    }
    {
        const SessionVariables wayland(nullptr, "wayland");
        EXPECT_TRUE(is_wayland_session());
    }
}

}  // namespace
}  // namespace wrenfold::shell
