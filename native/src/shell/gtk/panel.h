#pragma once

// The widget's panel on X11: a shell window that floats above the others through the window
// manager's keep-above and sticky states, maps without taking the keyboard, and takes it only
// when the widget shell allows. Main thread only.

#include "platform/panel.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::shell::gtk {

class DesktopApp;
class DesktopWindow;

class GtkPanel final : public platform::Panel {
public:
    explicit GtkPanel(DesktopWindow& window);
    ~GtkPanel() override;
    GtkPanel(const GtkPanel&) = delete;
    GtkPanel& operator=(const GtkPanel&) = delete;

    [[nodiscard]] const std::string& label() const override;

    [[nodiscard]] platform::PanelResult<void> show() override;
    [[nodiscard]] platform::PanelResult<void> hide() override;
    [[nodiscard]] platform::PanelResult<void> order_back() override;
    [[nodiscard]] platform::PanelResult<bool> is_visible() const override;

    void set_accepts_keyboard(bool accepts) override;
    [[nodiscard]] platform::PanelResult<void> show_and_make_key() override;
    [[nodiscard]] platform::PanelResult<void> resign_key() override;
    [[nodiscard]] platform::PanelResult<bool> is_key() const override;
    [[nodiscard]] platform::PanelResult<void> focus_web_view() override;

    void set_level(platform::PanelLevel level) override;
    void set_collection_behavior(platform::PanelCollectionBehavior behavior) override;
    // The panel flags and the look have no X11 counterpart: the page draws the look and its drag
    // strips move the window.
    void set_floating_panel(bool) override {}
    void set_becomes_key_only_if_needed(bool) override {}
    void set_hides_on_deactivate(bool) override {}
    void set_works_when_modal(bool) override {}
    void set_released_when_closed(bool) override {}
    void set_style_mask(std::uint64_t) override {}
    void set_ignores_mouse_events(bool) override {}
    void set_movable_by_window_background(bool) override {}
    void set_has_shadow(bool) override {}
    void set_opaque(bool) override {}
    void set_transparent(bool) override {}
    void set_corner_radius(double) override {}
    void set_accepts_mouse_moved_events(bool) override {}

    [[nodiscard]] platform::PanelResult<void> track_pointer(platform::PanelPointerListener listener) override;

private:
    static gboolean on_motion(GtkWidget* view, GdkEventMotion* motion, gpointer self);
    static gboolean on_leave(GtkWidget* view, GdkEventCrossing* crossing, gpointer self);
    void map_without_focus();
    [[nodiscard]] GtkWindow* window() const;

    DesktopWindow& m_window;
    bool m_accepts_keyboard = false;
    // The X window that was active before the panel took the keyboard; 0 for none.
    unsigned long m_previous_active = 0;
    platform::PanelPointerListener m_pointer_listener;
    gulong m_motion_handler = 0;
    gulong m_leave_handler = 0;
};

// The application's panels, by the label of the window each was made from.
class GtkPanelHost final : public platform::PanelHost {
public:
    explicit GtkPanelHost(DesktopApp& app) : m_app(app) {}
    [[nodiscard]] platform::Panel* panel(std::string_view window_label) override;
    [[nodiscard]] platform::PanelResult<platform::Panel*> convert(std::string_view window_label) override;
    // Drops every panel while their windows still exist: a panel holds its window and handlers
    // on the window's view.
    void clear() { m_panels.clear(); }

private:
    DesktopApp& m_app;
    std::vector<std::unique_ptr<GtkPanel>> m_panels;
};

}  // namespace wrenfold::shell::gtk
