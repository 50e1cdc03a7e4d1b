#pragma once

// The widget's panel: a window that floats above the others, can be shown without taking the
// keyboard, and takes it only when the widget shell allows. The widget shell drives it through
// these operations; the desktop module implements them for GTK on X11, and tests use a fake that
// records every call.
//
// The operations are those of a floating non-activating panel. On X11 they become:
//   - the floating level and joining every workspace: keep-above and sticky (the normal level
//     and the normal workspaces: neither);
//   - show (deminiaturise, order front without focus): deiconify, map and raise without focus;
//     hide: unmap; order back: lower;
//   - accepting the keyboard: the window's input hint, set at every change;
//   - show and make key: accept focus and present with the X server's time; resign key: refuse
//     focus and hand it back to the window that was active before, else to the pointer root;
//   - is key: whether the window is the active toplevel;
//   - the look (style mask, shadow, corner radius, opacity, movable by background) and the other
//     panel flags: nothing, since the page draws the look and its drag strips move the window.
//     They stay in the interface so that the widget shell states the whole panel it wants.
// Every operation runs on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wrenfold::platform {

// What the panel's platform said when an operation failed.
struct PanelError {
    std::string message;

    friend bool operator==(const PanelError&, const PanelError&) = default;
};

template <typename T>
using PanelResult = Result<T, PanelError>;

// The window level: above normal windows, or among them.
enum class PanelLevel : int { Normal = 0, Floating = 4 };

// Where the panel lives among workspaces and full-screen windows.
enum class PanelCollectionBehavior : std::uint32_t {
    // Joins every workspace, stays put when they change, skips window cycling, may share the
    // screen with a full-screen window.
    Pinned = 337,
    // Managed like any window, skips window cycling, never part of a full-screen space.
    Normal = 580,
};

// The style of a borderless panel that never activates the application.
inline constexpr std::uint64_t non_activating_panel_style = 128;

// A point of the pointer over the panel, in logical points from the window's top-left corner,
// with the window's size at that moment.
struct PanelPointer {
    double x = 0.0;
    double y = 0.0;
    double window_width = 0.0;
    double window_height = 0.0;
};

// Receives the pointer's moves over the panel; nothing when it left the panel.
using PanelPointerListener = std::function<void(const std::optional<PanelPointer>& pointer)>;

class Panel {
public:
    virtual ~Panel() = default;

    [[nodiscard]] virtual const std::string& label() const = 0;

    // ---- Order and visibility ----
    // Deminiaturises when needed, then orders the panel in front of every window without
    // giving it the keyboard.
    [[nodiscard]] virtual PanelResult<void> show() = 0;
    [[nodiscard]] virtual PanelResult<void> hide() = 0;
    [[nodiscard]] virtual PanelResult<void> order_back() = 0;
    [[nodiscard]] virtual PanelResult<bool> is_visible() const = 0;

    // ---- The keyboard ----
    // Whether the panel may become the key window (the one receiving the keyboard).
    virtual void set_accepts_keyboard(bool accepts) = 0;
    // Deminiaturises, orders front and makes the panel the key window.
    [[nodiscard]] virtual PanelResult<void> show_and_make_key() = 0;
    [[nodiscard]] virtual PanelResult<void> resign_key() = 0;
    [[nodiscard]] virtual PanelResult<bool> is_key() const = 0;
    // Gives the page's web view the panel's keyboard focus.
    [[nodiscard]] virtual PanelResult<void> focus_web_view() = 0;

    // ---- Level and panel behaviour ----
    virtual void set_level(PanelLevel level) = 0;
    virtual void set_collection_behavior(PanelCollectionBehavior behavior) = 0;
    virtual void set_floating_panel(bool floating) = 0;
    virtual void set_becomes_key_only_if_needed(bool only_if_needed) = 0;
    virtual void set_hides_on_deactivate(bool hides) = 0;
    virtual void set_works_when_modal(bool works) = 0;
    virtual void set_released_when_closed(bool released) = 0;

    // ---- The look ----
    virtual void set_style_mask(std::uint64_t style) = 0;
    virtual void set_ignores_mouse_events(bool ignores) = 0;
    virtual void set_movable_by_window_background(bool movable) = 0;
    virtual void set_has_shadow(bool shadow) = 0;
    virtual void set_opaque(bool opaque) = 0;
    virtual void set_transparent(bool transparent) = 0;
    virtual void set_corner_radius(double radius) = 0;
    virtual void set_accepts_mouse_moved_events(bool accepts) = 0;

    // ---- The pointer ----
    // Reports the pointer's moves over the panel and its leaving, seen before the page sees
    // them and passed on to it unchanged, so that clicks still reach the page. Replaces an
    // earlier listener.
    [[nodiscard]] virtual PanelResult<void> track_pointer(PanelPointerListener listener) = 0;
};

// The panels of the application, kept by the label of the window each was made from.
class PanelHost {
public:
    virtual ~PanelHost() = default;
    // The panel made from the window of that label; nothing before it was converted.
    [[nodiscard]] virtual Panel* panel(std::string_view window_label) = 0;
    // Turns the window of that label into a panel and registers it under the label; converting
    // it again answers the registered panel.
    [[nodiscard]] virtual PanelResult<Panel*> convert(std::string_view window_label) = 0;
};

}  // namespace wrenfold::platform
