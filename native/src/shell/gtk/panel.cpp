/*
 * Makes an ordinary shell window behave as a panel that can be shown, raised and lowered without
 * taking the keyboard. Focus is borrowed in a pair of calls: show_and_make_key remembers the
 * active X window and activates the panel, and resign_key gives the focus back and restores the
 * lasting keyboard setting. Pointer movement over the web view is forwarded to one listener. The
 * host creates at most one panel per window label and owns it, while the panel only refers to its
 * window.
 */
#include "shell/gtk/panel.h"

#include "shell/gtk/desktop.h"
#include "shell/gtk/foreground.h"

#include <gdk/gdkx.h>

#include <algorithm>

namespace wrenfold::shell::gtk {
namespace {

// The X server's time, for focus requests that the window manager's focus-stealing prevention
// should honour.
guint32 server_time(GdkWindow* native) {
    // Asking for the time is a round trip to the X server; on other backends the generic
    // current-time value is used.
    return GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
}

}  // namespace

GtkPanel::GtkPanel(DesktopWindow& window) : m_window(window) {
    // The panel never takes the keyboard by being mapped or raised.
    gtk_window_set_focus_on_map(this->window(), FALSE);
    gtk_window_set_accept_focus(this->window(), FALSE);
}

// The handlers carry `this`, so they must go before the panel does, and the web view must still be
// alive here. An id of 0 means track_pointer never connected them.
GtkPanel::~GtkPanel() {
    GtkWidget* view = GTK_WIDGET(m_window.web_view());
    if (m_motion_handler != 0) g_signal_handler_disconnect(view, m_motion_handler);
    if (m_leave_handler != 0) g_signal_handler_disconnect(view, m_leave_handler);
}

const std::string& GtkPanel::label() const { return m_window.label(); }

GtkWindow* GtkPanel::window() const { return m_window.gtk_window(); }

void GtkPanel::map_without_focus() {
    gtk_window_set_focus_on_map(window(), FALSE);
    gtk_window_deiconify(window());
    m_window.show();
    // The native window is null until the widget is realized. Raising it changes the stacking
    // order without requesting activation.
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window()))) gdk_window_raise(native);
}

platform::PanelResult<void> GtkPanel::show() {
    map_without_focus();
    return {};
}

platform::PanelResult<void> GtkPanel::hide() {
    m_window.hide();
    return {};
}

platform::PanelResult<void> GtkPanel::order_back() {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window()));
    if (native == nullptr) return fail(platform::PanelError{"the widget window has no native window"});
    gdk_window_lower(native);
    return {};
}

platform::PanelResult<bool> GtkPanel::is_visible() const { return m_window.is_visible(); }

// Remembers the setting as well as applying it, because show_and_make_key overrides it and
// resign_key needs it to restore the window.
void GtkPanel::set_accepts_keyboard(bool accepts) {
    m_accepts_keyboard = accepts;
    gtk_window_set_accept_focus(window(), accepts ? TRUE : FALSE);
}

platform::PanelResult<void> GtkPanel::show_and_make_key() {
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window()));
    // Must be read before the panel is presented, since afterwards the active window may be the
    // panel itself.
    const unsigned long active = active_x_window(gtk_widget_get_display(GTK_WIDGET(window())));
    const unsigned long own_id = own != nullptr && GDK_IS_X11_WINDOW(own) ? gdk_x11_window_get_xid(own) : 0;
    // A second call while the panel is already active keeps the window remembered by the first.
    // With window 70 active and the panel being 90, the first call stores 70 and the next one,
    // seeing 90, leaves it.
    if (active != 0 && active != own_id) m_previous_active = active;
    gtk_window_set_accept_focus(window(), TRUE);
    gtk_window_deiconify(window());
    m_window.show();
    // Fetched again because showing the window may have just created its native window.
    own = gtk_widget_get_window(GTK_WIDGET(window()));
    if (own == nullptr) return fail(platform::PanelError{"the widget window has no native window"});
    gtk_window_present_with_time(window(), server_time(own));
    return {};
}

// The keyboard goes back where it was: to the window active before the panel took it, or, when
// that is gone, to the pointer's root so that no window keeps a focus it did not ask for.
platform::PanelResult<void> GtkPanel::resign_key() {
    // Focus is refused before it is handed over, so that the window manager is not offered the
    // panel as a candidate meanwhile.
    gtk_window_set_accept_focus(window(), FALSE);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window()));
    if (!GDK_IS_X11_DISPLAY(display)) return {};
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window()));
    const guint32 time = own != nullptr ? server_time(own) : CurrentTime;
    bool handed_back = false;
    if (m_previous_active != 0) {
        // The remembered window belongs to another program and may vanish at any moment, even
        // between the lookup and the focus request, so both run inside the trap.
        gdk_x11_display_error_trap_push(display);
        if (GdkWindow* previous = gdk_x11_window_foreign_new_for_display(display, m_previous_active)) {
            gdk_window_focus(previous, time);
            g_object_unref(previous);
            handed_back = true;
        }
        // The pop stands on the left of && so that it runs even when no window was found; every
        // push needs its pop. An X error turns the hand-back into a failure and leads to the
        // fallback below.
        handed_back = gdk_x11_display_error_trap_pop(display) == 0 && handed_back;
        // Forgotten after one attempt, so a later resign_key cannot send focus to a stale id.
        m_previous_active = 0;
    }
    if (!handed_back) {
        gdk_x11_display_error_trap_push(display);
        XSetInputFocus(xdisplay, PointerRoot, RevertToPointerRoot, time);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    // Puts back the choice made through set_accepts_keyboard, which the lines above and
    // show_and_make_key have overridden.
    gtk_window_set_accept_focus(window(), m_accepts_keyboard ? TRUE : FALSE);
    return {};
}

platform::PanelResult<bool> GtkPanel::is_key() const { return gtk_window_is_active(window()) != 0; }

platform::PanelResult<void> GtkPanel::focus_web_view() {
    gtk_widget_grab_focus(GTK_WIDGET(m_window.web_view()));
    return {};
}

// Every level other than Floating clears the keep-above state.
void GtkPanel::set_level(platform::PanelLevel level) {
    m_window.set_always_on_top(level == platform::PanelLevel::Floating);
}

// Pinned makes the window appear on all workspaces; any other behavior undoes that.
void GtkPanel::set_collection_behavior(platform::PanelCollectionBehavior behavior) {
    if (behavior == platform::PanelCollectionBehavior::Pinned) {
        gtk_window_stick(window());
    } else {
        gtk_window_unstick(window());
    }
}

// Motion and leaving are seen on the web view before WebKit, and passed on: clicks and the
// page's own hover keep working. X11 sends motion to the window under the pointer whatever has
// the keyboard, so no global monitor is needed.
platform::PanelResult<void> GtkPanel::track_pointer(platform::PanelPointerListener listener) {
    // A later call replaces the listener but keeps the signal handlers, which read this member on
    // each event; connecting again would report every movement twice.
    m_pointer_listener = std::move(listener);
    GtkWidget* view = GTK_WIDGET(m_window.web_view());
    if (m_motion_handler == 0) {
        gtk_widget_add_events(view, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
        m_motion_handler = g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), this);
        m_leave_handler = g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_leave), this);
    }
    return {};
}

// Passes the position along with the view's current size, read afresh for each event so that it
// stays right after a resize.
gboolean GtkPanel::on_motion(GtkWidget* view, GdkEventMotion* motion, gpointer self) {
    auto* panel = static_cast<GtkPanel*>(self);
    if (panel->m_pointer_listener) {
        panel->m_pointer_listener(platform::PanelPointer{motion->x, motion->y,
                                                         static_cast<double>(gtk_widget_get_allocated_width(view)),
                                                         static_cast<double>(gtk_widget_get_allocated_height(view))});
    }
    return FALSE;
}

// The listener receives an empty optional when the pointer has left the view.
gboolean GtkPanel::on_leave(GtkWidget*, GdkEventCrossing* crossing, gpointer self) {
    auto* panel = static_cast<GtkPanel*>(self);
    // Moving onto a child of the view is not leaving it.
    if (crossing->detail != GDK_NOTIFY_INFERIOR && panel->m_pointer_listener) panel->m_pointer_listener(std::nullopt);
    return FALSE;
}

platform::Panel* GtkPanelHost::panel(std::string_view window_label) {
    const auto found = std::ranges::find_if(m_panels,
                                            [&](const auto& panel) { return panel->label() == window_label; });
    return found != m_panels.end() ? found->get() : nullptr;
}

// Converting a label again returns the same panel. The pointer is not owned by the caller; it
// survives growth of the vector, which holds unique_ptrs, and ends with clear() or the host.
platform::PanelResult<platform::Panel*> GtkPanelHost::convert(std::string_view window_label) {
    if (platform::Panel* existing = panel(window_label)) return existing;
    // The cast is unchecked and relies on the app's windows being DesktopWindow objects.
    auto* window = static_cast<DesktopWindow*>(m_app.window(window_label));
    if (window == nullptr) return fail(platform::PanelError{"no window " + std::string(window_label)});
    m_panels.push_back(std::make_unique<GtkPanel>(*window));
    return m_panels.back().get();
}

}  // namespace wrenfold::shell::gtk
