/*
 * Drives the native panel that holds the widget and reports which compact task key lies under the
 * pointer. Configuring converts the main window into a floating panel that does not take the
 * keyboard and starts pointer tracking; the other panel operations look the panel up at each call
 * and fail when it is absent. Whether the panel takes the keyboard is mirrored in a shared atomic,
 * which attention requests read to put the setting back. Pointer positions pass through a hit test
 * into a second atomic, and the page is told from there.
 */
#include "widget_shell/widget_panel.h"

#include <cmath>

#include "widget_shell/geometry.h"
#include "widget_shell/state.h"

namespace wrenfold::widget_shell {
namespace {

constexpr const char* main_label = "main";

constexpr double compact_size_tolerance = 0.75;
constexpr double hover_row_top = 97.0;
constexpr double hover_row_bottom = 163.0;
// Bands include their left edge and exclude the right one, as the row does with its top and
// bottom.
struct SlotBand {
    double left;
    double right;
};
// Each band is 66 wide with a gap of 7 before the next, so x = 96 lies in a gap and x = 103 is
// slot 1.
constexpr SlotBand hover_slot_bands[] = {{30, 96}, {103, 169}, {176, 242}, {249, 315}};
constexpr double panel_corner_radius = 12.0;

WidgetShellError native(const platform::PanelError& error) { return WidgetShellError::native_window(error.message); }

// Turns the platform's error into the widget shell's. The void case needs its own branch because
// there is no value to dereference.
template <typename T>
Result<T, WidgetShellError> native_result(platform::PanelResult<T> result) {
    if (!result) return fail(native(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return *result;
    }
}

}  // namespace

// Gives a slot only while the window has the compact size, as the bands describe that layout
// alone. At the compact size, the point (110, 100) is in the row and in the second band, so it
// gives 1; (110, 163) is just below the row and gives nothing.
std::optional<std::uint8_t> compact_hover_slot(double x, double y, double window_width, double window_height) noexcept {
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    // Written as a negated comparison so that a NaN window size, for which every comparison is
    // false, is rejected as well.
    if (!(std::fabs(window_width - geometry::compact_width) <= compact_size_tolerance) ||
        !(std::fabs(window_height - geometry::compact_height) <= compact_size_tolerance)) {
        return std::nullopt;
    }
    if (y < hover_row_top || y >= hover_row_bottom) return std::nullopt;
    for (std::uint8_t slot = 0; slot < std::size(hover_slot_bands); ++slot) {
        if (x >= hover_slot_bands[slot].left && x < hover_slot_bands[slot].right) return slot;
    }
    return std::nullopt;
}

// A missing panel becomes an error here, so callers can dereference the pointer they get on
// success.
Result<platform::Panel*, WidgetShellError> WidgetPanel::panel() {
    platform::Panel* found = m_panels.panel(main_label);
    if (found == nullptr) return fail(WidgetShellError::missing_widget_panel());
    return found;
}

// Changes to keyboard acceptance go through here to keep the atomic and the panel in step;
// present_attention relies on the atomic to know what to restore.
void WidgetPanel::accept_keyboard(platform::Panel& panel, bool accepts) {
    WIDGET_ACCEPTS_KEYBOARD.store(accepts, std::memory_order_release);
    panel.set_accepts_keyboard(accepts);
}

void WidgetPanel::clear_hover_slot() { update_compact_task_hover(std::nullopt); }

Result<void, WidgetShellError> WidgetPanel::configure() {
    auto converted = m_panels.convert(main_label);
    if (!converted) return fail(WidgetShellError::app_shell(converted.error().message));
    platform::Panel& panel = **converted;
    // Comes before the panel is shown at the end, so the first showing finds it refusing the
    // keyboard.
    accept_keyboard(panel, false);
    panel.set_style_mask(platform::non_activating_panel_style);
    panel.set_ignores_mouse_events(false);
    panel.set_movable_by_window_background(true);
    panel.set_level(platform::PanelLevel::Floating);
    panel.set_floating_panel(true);
    panel.set_becomes_key_only_if_needed(true);
    panel.set_hides_on_deactivate(false);
    panel.set_works_when_modal(true);
    panel.set_has_shadow(false);
    panel.set_opaque(false);
    panel.set_transparent(true);
    panel.set_corner_radius(panel_corner_radius);
    panel.set_accepts_mouse_moved_events(true);
    panel.set_released_when_closed(false);
    // Together with the floating level above, this matches what set_always_on_top(true) sets, and
    // the record's default of being pinned.
    panel.set_collection_behavior(platform::PanelCollectionBehavior::Pinned);
    // Tracking again replaces the earlier listener; the slot it reported no longer holds.
    clear_hover_slot();
    // The listener holds this object's address, so the object must outlive the tracking.
    if (auto tracked = panel.track_pointer([this](const auto& pointer) { pointer_moved(pointer); }); !tracked) {
        return fail(WidgetShellError::native_window("macOS refused the compact widget mouse monitor"));
    }
    return native_result(panel.show());
}

Result<bool, WidgetShellError> WidgetPanel::is_focused() {
    auto found = panel();
    if (!found) return fail(found.error());
    return native_result((*found)->is_key());
}

Result<void, WidgetShellError> WidgetPanel::order_back() {
    auto found = panel();
    if (!found) return fail(found.error());
    return native_result((*found)->order_back());
}

Result<void, WidgetShellError> WidgetPanel::show() {
    auto found = panel();
    if (!found) return fail(found.error());
    return native_result((*found)->show());
}

Result<void, WidgetShellError> WidgetPanel::hide() {
    auto found = panel();
    if (!found) return fail(found.error());
    // A hidden panel has no key under the pointer, so the page is told to drop its highlight
    // before the panel goes.
    clear_hover_slot();
    return native_result((*found)->hide());
}

// Brings the widget forward without letting it take the keyboard: acceptance is switched off
// around the showing and then set back to its earlier value.
Result<void, WidgetShellError> WidgetPanel::present_attention() {
    auto found = panel();
    if (!found) return fail(found.error());
    platform::Panel& panel = **found;
    const bool saved = WIDGET_ACCEPTS_KEYBOARD.load(std::memory_order_acquire);
    accept_keyboard(panel, false);
    // The result is held rather than returned at once, so the keyboard setting is restored even
    // when showing fails.
    auto shown = panel.show();
    accept_keyboard(panel, saved);
    return native_result(std::move(shown));
}

// Acceptance is switched on before the panel is asked to become key, since a panel that refuses
// the keyboard could not take it. The web view is focused last, so that typing reaches the page.
Result<void, WidgetShellError> WidgetPanel::show_focused() {
    auto found = panel();
    if (!found) return fail(found.error());
    platform::Panel& panel = **found;
    accept_keyboard(panel, true);
    panel.set_becomes_key_only_if_needed(false);
    if (auto shown = panel.show_and_make_key(); !shown) return fail(native(shown.error()));
    if (auto focused = panel.focus_web_view(); !focused) {
        return fail(WidgetShellError::app_shell(focused.error().message));
    }
    return {};
}

// Changes only the native window; the pinned flag in the shared state is separate and is not
// touched here.
Result<void, WidgetShellError> WidgetPanel::set_always_on_top(bool on) {
    auto found = panel();
    if (!found) return fail(found.error());
    platform::Panel& panel = **found;
    panel.set_collection_behavior(on ? platform::PanelCollectionBehavior::Pinned
                                     : platform::PanelCollectionBehavior::Normal);
    panel.set_level(on ? platform::PanelLevel::Floating : platform::PanelLevel::Normal);
    panel.set_floating_panel(on);
    return {};
}

// Interactive use turns on the keyboard and the shadow and stops background dragging; passive use
// reverses all three. The hover slot is cleared either way, as the layout it was measured in may
// not stay.
Result<void, WidgetShellError> WidgetPanel::set_interaction_mode(bool interactive) {
    auto found = panel();
    if (!found) return fail(found.error());
    platform::Panel& panel = **found;
    clear_hover_slot();
    accept_keyboard(panel, interactive);
    panel.set_becomes_key_only_if_needed(!interactive);
    panel.set_has_shadow(interactive);
    panel.set_movable_by_window_background(!interactive);
    if (interactive) {
        if (auto shown = panel.show_and_make_key(); !shown) return fail(native(shown.error()));
        if (auto focused = panel.focus_web_view(); !focused) {
            return fail(WidgetShellError::app_shell(focused.error().message));
        }
        return {};
    }
    // Key status is given up first, and the panel is then shown again so that it stays visible
    // without the keyboard.
    if (auto resigned = panel.resign_key(); !resigned) return fail(native(resigned.error()));
    return native_result(panel.show());
}

// Changes only the permission: the panel is neither shown nor made key, and it does not give up
// key status here.
Result<void, WidgetShellError> WidgetPanel::set_keyboard_access(bool accepts) {
    auto found = panel();
    if (!found) return fail(found.error());
    accept_keyboard(**found, accepts);
    (*found)->set_becomes_key_only_if_needed(!accepts);
    return {};
}

void WidgetPanel::update_compact_task_hover(std::optional<std::uint8_t> slot) {
    const std::uint8_t stored = slot.value_or(no_hover_slot);
    // Storing and reading the old value is one atomic step, so of two writers clearing the same
    // slot only one sees it set and reports it.
    const std::uint8_t previous = COMPACT_HOVER_SLOT.exchange(stored);
    // Repeated clearing is silent, but a repeated slot is sent again: 2, 2, none, none gives three
    // events, the last with null.
    if (stored == no_hover_slot && previous == no_hover_slot) return;
    // The slot has been stored by now, so it stays current even without a receiver.
    if (!m_emit) return;
    m_emit(compact_task_hover_event,
           slot ? "{\"slotIndex\":" + std::to_string(*slot) + "}" : std::string("{\"slotIndex\":null}"));
}

void WidgetPanel::pointer_moved(const std::optional<platform::PanelPointer>& pointer) {
    // No pointer means no slot, the same outcome as a position outside the bands.
    if (!pointer) {
        update_compact_task_hover(std::nullopt);
        return;
    }
    update_compact_task_hover(
        compact_hover_slot(pointer->x, pointer->y, pointer->window_width, pointer->window_height));
}

}  // namespace wrenfold::widget_shell
