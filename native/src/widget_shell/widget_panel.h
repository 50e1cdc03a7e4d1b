#pragma once

// The widget window as a panel: the native steps the widget shell takes on the panel made from
// the window "main", and the compact deck's hover tracking. Every operation looks the panel up
// by the window's label and fails with `MissingWidgetPanel` when there is none. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/panel.h"
#include "widget_shell/errors.h"

namespace wrenfold::widget_shell {

inline constexpr std::string_view compact_task_hover_event = "vellumgate://widget-compact-task-hover";

// Sends an event with its JSON payload to every window's page; failures are the sender's own.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

// The slot of the compact deck's task key under a point given in logical points from the
// window's top-left corner, for a window of the given size. Only the compact widget (344 x 264
// within 0.75 points) has slots: the row band is 97 <= y < 163, and the four keys' bands are
// 30 <= x < 96, 103 <= x < 169, 176 <= x < 242 and 249 <= x < 315. Anywhere else, in a grown
// widget or for a coordinate that is not a number: none.
[[nodiscard]] std::optional<std::uint8_t> compact_hover_slot(double x, double y, double window_width,
                                                             double window_height) noexcept;

class WidgetPanel {
public:
    WidgetPanel(platform::PanelHost& panels, EventSink emit) : m_panels(panels), m_emit(std::move(emit)) {}

    // Converts the window into the panel, refusing the keyboard, with the panel's settings, the
    // hover tracking installed, and shows it.
    [[nodiscard]] Result<void, WidgetShellError> configure();
    // Whether the panel is the key window.
    [[nodiscard]] Result<bool, WidgetShellError> is_focused();
    [[nodiscard]] Result<void, WidgetShellError> order_back();
    // Deminiaturises when needed and orders the panel front without focus.
    [[nodiscard]] Result<void, WidgetShellError> show();
    // Clears the hover slot (telling the page when one was set), then hides the panel.
    [[nodiscard]] Result<void, WidgetShellError> hide();
    // Brings the panel in front without letting it become key; whether it may take the keyboard
    // afterwards is what it was before.
    [[nodiscard]] Result<void, WidgetShellError> present_attention();
    // Lets the panel take the keyboard, shows it as the key window and focuses the page's web view.
    [[nodiscard]] Result<void, WidgetShellError> show_focused();
    // Pinned: the floating level on every workspace; otherwise the normal level.
    [[nodiscard]] Result<void, WidgetShellError> set_always_on_top(bool on);
    // The interactive mode (expanded) takes the keyboard and shows a shadow; the compact modes
    // give the keyboard back and let the background move the window.
    [[nodiscard]] Result<void, WidgetShellError> set_interaction_mode(bool interactive);
    // Whether the panel may take the keyboard, kept in `WIDGET_ACCEPTS_KEYBOARD` and told to the
    // panel; the becomes-key-only-if-needed setting is the opposite.
    [[nodiscard]] Result<void, WidgetShellError> set_keyboard_access(bool accepts);
    // Records the hovered slot and tells the page, unless both it and the previous one are none.
    void update_compact_task_hover(std::optional<std::uint8_t> slot);
    // The pointer moved over the panel (or left it).
    void pointer_moved(const std::optional<platform::PanelPointer>& pointer);

private:
    [[nodiscard]] Result<platform::Panel*, WidgetShellError> panel();
    void accept_keyboard(platform::Panel& panel, bool accepts);
    void clear_hover_slot();

    platform::PanelHost& m_panels;
    EventSink m_emit;
};

}  // namespace wrenfold::widget_shell
