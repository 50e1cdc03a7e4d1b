/*
 * Imitates a window panel in memory, so that a test can check both the sequence of calls and the
 * resulting state. An operation that can fail first records its name, then looks that name up
 * among the planned failures, and changes state only when none is found; a refused call is
 * therefore still in the log. The plain setters record their argument as text and cannot fail. The
 * host owns at most one panel and creates it on registration or on the first successful
 * conversion.
 */
#include "fakes/recording_panel.h"

#include <charconv>

namespace wrenfold::tests {
namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// Gives the shortest text that reads back as the same double, so 12.0 becomes "12" and 0.5 becomes
// "0.5". to_chars writes no terminating null, hence the end pointer.
std::string number(double value) {
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

}  // namespace

// Swapping with an empty vector hands over the log and clears it in one step, so the next check
// sees just the later calls.
std::vector<std::string> RecordingPanel::take_calls() {
    std::vector<std::string> taken;
    taken.swap(m_calls);
    return taken;
}

// Failing the same operation twice keeps the latest message. The name must match the string passed
// to `failure` exactly, or the entry has no effect.
void RecordingPanel::fail(std::string_view operation, std::string message) {
    m_failures.insert_or_assign(std::string(operation), std::move(message));
}

void RecordingPanel::succeed(std::string_view operation) {
    if (const auto found = m_failures.find(operation); found != m_failures.end()) m_failures.erase(found);
}

// Looks without consuming: a planned failure repeats on every call until `succeed` erases it.
std::optional<platform::PanelError> RecordingPanel::failure(std::string_view operation) const {
    const auto found = m_failures.find(operation);
    if (found == m_failures.end()) return std::nullopt;
    return platform::PanelError{found->second};
}

// Does nothing while no listener has been accepted by `track_pointer`.
void RecordingPanel::move_pointer(const std::optional<platform::PanelPointer>& pointer) {
    if (m_pointer_listener) m_pointer_listener(pointer);
}

platform::PanelResult<void> RecordingPanel::show() {
    record("show");
    // The qualification is needed because the member `fail` would otherwise hide the namespace's
    // function.
    if (auto error = failure("show")) return wrenfold::fail(*error);
    visible = true;
    return {};
}

platform::PanelResult<void> RecordingPanel::hide() {
    record("hide");
    if (auto error = failure("hide")) return wrenfold::fail(*error);
    visible = false;
    // A hidden panel cannot keep the focus, so both fields drop together; a refused hide leaves
    // both as they were.
    key = false;
    return {};
}

platform::PanelResult<void> RecordingPanel::order_back() {
    record("order_back");
    if (auto error = failure("order_back")) return wrenfold::fail(*error);
    return {};
}

// Queries are logged too, which a const method can do because `m_calls` is mutable.
platform::PanelResult<bool> RecordingPanel::is_visible() const {
    record("is_visible");
    if (auto error = failure("is_visible")) return wrenfold::fail(*error);
    return visible;
}

// Leaves `key` alone: the new value counts at the next `show_and_make_key`.
void RecordingPanel::set_accepts_keyboard(bool accepts) {
    record("set_accepts_keyboard(" + flag(accepts) + ")");
    accepts_keyboard = accepts;
}

platform::PanelResult<void> RecordingPanel::show_and_make_key() {
    record("show_and_make_key");
    if (auto error = failure("show_and_make_key")) return wrenfold::fail(*error);
    visible = true;
    // Success does not imply focus: with `accepts_keyboard` still at its default false, the panel
    // becomes visible but `key` ends up false, even if it was true before.
    key = grants_focus && accepts_keyboard;
    return {};
}

platform::PanelResult<void> RecordingPanel::resign_key() {
    record("resign_key");
    if (auto error = failure("resign_key")) return wrenfold::fail(*error);
    key = false;
    return {};
}

platform::PanelResult<bool> RecordingPanel::is_key() const {
    record("is_key");
    if (auto error = failure("is_key")) return wrenfold::fail(*error);
    return key;
}

platform::PanelResult<void> RecordingPanel::focus_web_view() {
    record("focus_web_view");
    if (auto error = failure("focus_web_view")) return wrenfold::fail(*error);
    return {};
}

void RecordingPanel::set_level(platform::PanelLevel level) {
    // Any level other than Floating is logged as normal.
    record(level == platform::PanelLevel::Floating ? "set_level(floating)" : "set_level(normal)");
}

void RecordingPanel::set_collection_behavior(platform::PanelCollectionBehavior behavior) {
    record(behavior == platform::PanelCollectionBehavior::Pinned ? "set_collection_behavior(pinned)"
                                                                 : "set_collection_behavior(normal)");
}

void RecordingPanel::set_floating_panel(bool floating) { record("set_floating_panel(" + flag(floating) + ")"); }
void RecordingPanel::set_becomes_key_only_if_needed(bool only_if_needed) {
    record("set_becomes_key_only_if_needed(" + flag(only_if_needed) + ")");
}
void RecordingPanel::set_hides_on_deactivate(bool hides) { record("set_hides_on_deactivate(" + flag(hides) + ")"); }
void RecordingPanel::set_works_when_modal(bool works) { record("set_works_when_modal(" + flag(works) + ")"); }
void RecordingPanel::set_released_when_closed(bool released) {
    record("set_released_when_closed(" + flag(released) + ")");
}
// The mask is logged in decimal, so 0x80 appears as "set_style_mask(128)".
void RecordingPanel::set_style_mask(std::uint64_t style) { record("set_style_mask(" + std::to_string(style) + ")"); }
void RecordingPanel::set_ignores_mouse_events(bool ignores) {
    record("set_ignores_mouse_events(" + flag(ignores) + ")");
}
void RecordingPanel::set_movable_by_window_background(bool movable) {
    record("set_movable_by_window_background(" + flag(movable) + ")");
}
void RecordingPanel::set_has_shadow(bool shadow) { record("set_has_shadow(" + flag(shadow) + ")"); }
void RecordingPanel::set_opaque(bool opaque) { record("set_opaque(" + flag(opaque) + ")"); }
void RecordingPanel::set_transparent(bool transparent) { record("set_transparent(" + flag(transparent) + ")"); }
void RecordingPanel::set_corner_radius(double radius) { record("set_corner_radius(" + number(radius) + ")"); }
void RecordingPanel::set_accepts_mouse_moved_events(bool accepts) {
    record("set_accepts_mouse_moved_events(" + flag(accepts) + ")");
}

platform::PanelResult<void> RecordingPanel::track_pointer(platform::PanelPointerListener listener) {
    record("track_pointer");
    if (auto error = failure("track_pointer")) return wrenfold::fail(*error);
    // Reached only on success, so a refused call keeps the earlier listener, while an accepted one
    // replaces it.
    m_pointer_listener = std::move(listener);
    return {};
}

// Registering again destroys the previous panel with its log and planned failures, so references
// to it must not be used afterwards.
RecordingPanel& RecordingPanelHost::register_main() {
    m_panel = std::make_unique<RecordingPanel>("main");
    return *m_panel;
}

platform::Panel* RecordingPanelHost::panel(std::string_view window_label) {
    if (!m_panel || window_label != m_panel->label()) return nullptr;
    return m_panel.get();
}

// The planned failure is checked first and applies even when a panel already exists. Otherwise
// converting "main" again returns the same panel, with its state and log intact.
platform::PanelResult<platform::Panel*> RecordingPanelHost::convert(std::string_view window_label) {
    if (conversion_failure) return wrenfold::fail(platform::PanelError{*conversion_failure});
    if (window_label != "main") return wrenfold::fail(platform::PanelError{"no such window"});
    if (!m_panel) (void)register_main();
    return m_panel.get();
}

}  // namespace wrenfold::tests
