#pragma once

// A fake of the panel layer (platform/panel.h) for tests of the widget shell: it records every
// call in order, as text such as "set_level(floating)" or "is_key", answers the queries from
// fields the test sets, and fails the operations the test names.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/panel.h"

namespace wrenfold::tests {

class RecordingPanel final : public platform::Panel {
public:
    explicit RecordingPanel(std::string label) : m_label(std::move(label)) {}

    // The calls so far, and forgetting them.
    [[nodiscard]] const std::vector<std::string>& calls() const noexcept { return m_calls; }
    [[nodiscard]] std::vector<std::string> take_calls();

    // Makes the operation of that name (as recorded, without arguments) fail with `message`
    // until `succeed` is called for it.
    void fail(std::string_view operation, std::string message = "refused");
    void succeed(std::string_view operation);

    // What the window system shows now. `show_and_make_key` makes the panel key when
    // `grants_focus` holds (another application may keep the focus); `resign_key` and `hide`
    // take the focus away.
    bool key = false;
    bool visible = false;
    bool grants_focus = true;
    bool accepts_keyboard = false;

    // Sends a pointer move (or, with nothing, the pointer leaving) to the pointer listener.
    void move_pointer(const std::optional<platform::PanelPointer>& pointer);
    [[nodiscard]] bool tracks_pointer() const noexcept { return static_cast<bool>(m_pointer_listener); }

    const std::string& label() const override { return m_label; }
    platform::PanelResult<void> show() override;
    platform::PanelResult<void> hide() override;
    platform::PanelResult<void> order_back() override;
    platform::PanelResult<bool> is_visible() const override;
    void set_accepts_keyboard(bool accepts) override;
    platform::PanelResult<void> show_and_make_key() override;
    platform::PanelResult<void> resign_key() override;
    platform::PanelResult<bool> is_key() const override;
    platform::PanelResult<void> focus_web_view() override;
    void set_level(platform::PanelLevel level) override;
    void set_collection_behavior(platform::PanelCollectionBehavior behavior) override;
    void set_floating_panel(bool floating) override;
    void set_becomes_key_only_if_needed(bool only_if_needed) override;
    void set_hides_on_deactivate(bool hides) override;
    void set_works_when_modal(bool works) override;
    void set_released_when_closed(bool released) override;
    void set_style_mask(std::uint64_t style) override;
    void set_ignores_mouse_events(bool ignores) override;
    void set_movable_by_window_background(bool movable) override;
    void set_has_shadow(bool shadow) override;
    void set_opaque(bool opaque) override;
    void set_transparent(bool transparent) override;
    void set_corner_radius(double radius) override;
    void set_accepts_mouse_moved_events(bool accepts) override;
    platform::PanelResult<void> track_pointer(platform::PanelPointerListener listener) override;

private:
    void record(std::string call) const { m_calls.push_back(std::move(call)); }
    [[nodiscard]] std::optional<platform::PanelError> failure(std::string_view operation) const;

    std::string m_label;
    mutable std::vector<std::string> m_calls;
    std::map<std::string, std::string, std::less<>> m_failures;
    platform::PanelPointerListener m_pointer_listener;
};

// The panel host: the window "main" becomes a `RecordingPanel` when converted; until then (or
// after `unregister`) there is no panel.
class RecordingPanelHost final : public platform::PanelHost {
public:
    // Converts "main" right away, as start-up does.
    [[nodiscard]] RecordingPanel& register_main();
    void unregister() { m_panel.reset(); }
    // The registered panel; the test must have registered it.
    [[nodiscard]] RecordingPanel& main_panel() { return *m_panel; }
    // Makes converting fail with this message.
    std::optional<std::string> conversion_failure;

    platform::Panel* panel(std::string_view window_label) override;
    platform::PanelResult<platform::Panel*> convert(std::string_view window_label) override;

private:
    std::unique_ptr<RecordingPanel> m_panel;
};

}  // namespace wrenfold::tests
