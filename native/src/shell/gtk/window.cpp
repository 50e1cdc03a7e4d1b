#include "shell/gtk/desktop.h"

#include "shell/asset_scope.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <gdk/gdk.h>

namespace wrenfold::shell::gtk {
namespace {

bool is_link_protocol(const std::string& uri) {
    for (const char* protocol : {"http:", "https:", "mailto:", "tel:"}) {
        if (uri.starts_with(protocol)) return true;
    }
    return false;
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4) || icon.width == 0) return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

std::optional<MonitorArea> area_of(GdkMonitor* monitor) {
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return MonitorArea{area.x, area.y, area.width, area.height};
}

void set_window_functions(GtkWindow* window, const WindowConfig& config) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native == nullptr) return;
    int functions = GDK_FUNC_MOVE;
    if (config.resizable) functions |= GDK_FUNC_RESIZE;
    if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (config.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(native, static_cast<GdkWMFunction>(functions));
}

void set_min_size_of(GtkWindow* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = width;
    geometry.min_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
}

// How far from the content's edge a press resizes the window.
constexpr double resize_border = 4.0;

// The edge or corner of a `width` x `height` content that a press at (x, y) grabs, if any.
std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height) {
    const bool left = x < resize_border;
    const bool right = x >= width - resize_border;
    const bool top = y < resize_border;
    const bool bottom = y >= height - resize_border;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

constexpr const char* uri_list_target = "text/uri-list";

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string(uri_list_target); }

}  // namespace

DesktopWindow::DesktopWindow(DesktopApp& app, const WindowConfig& config, WebKitWebView* related)
    : m_app(app), m_config(config) {
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(m_window);
    gtk_window_set_title(m_window, config.title.c_str());
    gtk_window_set_default_size(m_window, config.width, config.height);
    set_min_size_of(m_window, config.min_width, config.min_height);
    gtk_window_set_resizable(m_window, config.resizable);
    gtk_window_set_decorated(m_window, config.decorations);
    gtk_window_set_deletable(m_window, config.closable);
    gtk_window_set_keep_above(m_window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(m_window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(m_window, config.skip_taskbar);
    gtk_window_set_accept_focus(m_window, config.focusable);
    gtk_window_set_focus_on_map(m_window, config.focus && config.focusable);
    if (config.visible_on_all_workspaces) gtk_window_stick(m_window);
    // The native floating panel has no counterpart here; a utility window that the window
    // manager keeps above the others and off the taskbar comes closest.
    if (!config.decorations && config.always_on_top) gtk_window_set_type_hint(m_window, GDK_WINDOW_TYPE_HINT_UTILITY);
    set_icon(m_window, app.context().default_window_icon);

    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(m_window));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(m_window), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(m_window), TRUE);
    }

    if (related != nullptr) {
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                              app.web_settings(), "user-content-manager", app.user_content(), nullptr));
    } else {
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), "settings",
                                              app.web_settings(), "user-content-manager", app.user_content(), nullptr));
    }
    if (config.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(m_view, &clear);
    }
    if (config.action_bar) {
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(m_view), TRUE, TRUE, 0);
        m_action_bar = gtk_action_bar_new();
        gtk_box_pack_end(GTK_BOX(column), m_action_bar, FALSE, FALSE, 0);
        gtk_widget_set_no_show_all(m_action_bar, TRUE);
        gtk_widget_show(column);
        gtk_container_add(GTK_CONTAINER(m_window), column);
    } else {
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    }

    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    // After GTK's own handlers, so that a handler asking whether the window is active hears the
    // new answer.
    g_signal_connect_after(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect_after(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_window, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // Before the web view's own handlers, which answer with the tooltip of the last element the
    // pointer moved over.
    g_signal_connect(m_view, "query-tooltip", G_CALLBACK(on_query_tooltip), this);
    g_signal_connect(m_view, "motion-notify-event", G_CALLBACK(on_pointer_motion), this);
    // Before the web view's own handlers, so that a drag of files from outside is taken from it.
    g_signal_connect(m_view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(m_view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(m_view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(m_view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

    gtk_widget_show(GTK_WIDGET(m_view));
    // Realised but not mapped: the window exists for the window system from the start, and the
    // page loads while it is hidden.
    gtk_widget_realize(GTK_WIDGET(m_window));
    set_window_functions(m_window, config);
    load(app.start_uri(config));
    if (config.visible) show();
}

DesktopWindow::~DesktopWindow() {
    if (m_hold_timer != 0) g_source_remove(m_hold_timer);
    if (m_center_idle != 0) g_source_remove(m_center_idle);
    if (m_leave_idle != 0) g_source_remove(m_leave_idle);
    if (m_drag_context != nullptr) g_object_unref(m_drag_context);
    if (m_window != nullptr) {
        // Destroying the widgets emits their signals once more; none may reach this half-gone window.
        if (m_view != nullptr) g_signal_handlers_disconnect_by_data(m_view, this);
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(GTK_WIDGET(m_window));
        g_object_unref(m_window);
    }
}

void DesktopWindow::load(const std::string& uri) { webkit_web_view_load_uri(m_view, uri.c_str()); }

void DesktopWindow::show() {
    gtk_widget_show(GTK_WIDGET(m_window));
    if (m_center_pending) {
        center_now(m_held_size.value_or(inner_size()));
        // Placed for the size asked for and the frame last seen; once the window manager reports
        // the window (the size asked for, or the first frame ever), placed again for what it is.
        m_center_pending = m_held_size.has_value() || !m_decoration_known;
    }
    if (m_config.visible_on_all_workspaces) gtk_window_stick(m_window);
    gtk_window_set_keep_above(m_window, m_config.always_on_top);
}

void DesktopWindow::hide() { gtk_widget_hide(GTK_WIDGET(m_window)); }

bool DesktopWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(m_window)) != 0; }

void DesktopWindow::set_always_on_top(bool on_top) {
    m_config.always_on_top = on_top;
    gtk_window_set_keep_above(m_window, on_top);
}

void DesktopWindow::move_to(int x, int y) { gtk_window_move(m_window, x, y); }

// GTK gives a window that cannot be resized its size request and ignores a resize of it, so
// such a window's request is its size; a resizable one's request is its minimum, which leaves the
// user free to shrink it down to that.
//
// The window manager may answer a resize that comes with new size hints in two steps, first the
// old size fitted to the new hints and then the size asked for; and any report that reaches GTK
// before the answer (the old size fitted to the hints, or the answer to a move the user made just
// before) has GTK ask for the old size fitted to its hints once more, after the resize. Holding the
// asked size as the smallest until it is reported keeps a window that grows from going back; one
// that is to shrink in either direction is held at the asked size as the largest as well.
void DesktopWindow::resize(int width, int height) {
    if (!m_config.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(m_window), width, height);
        gtk_window_resize(m_window, width, height);
        return;
    }
    remember_decoration();
    // Nothing will be reported for a size the window already has.
    if (is_visible() && m_last_width == width && m_last_height == height) {
        release_held_size();
        gtk_window_resize(m_window, width, height);
        return;
    }
    m_held_size = WindowSize{width, height};
    const bool held_shrinking = m_held_size.has_value() && m_hold_shrinks;
    m_hold_shrinks = is_visible() && (m_last_width > width || m_last_height > height);
    gtk_widget_set_size_request(GTK_WIDGET(m_window), width, height);
    if (m_hold_shrinks || held_shrinking) apply_size_hints();
    if (m_hold_timer != 0) g_source_remove(m_hold_timer);
    m_hold_timer = g_timeout_add(
        1000,
        +[](gpointer self) -> gboolean {
            auto* window = static_cast<DesktopWindow*>(self);
            window->m_hold_timer = 0;
            window->release_held_size();
            return G_SOURCE_REMOVE;
        },
        this);
    gtk_window_resize(m_window, width, height);
}

void DesktopWindow::apply_size_hints() {
    GdkGeometry geometry{};
    int hints = GDK_HINT_MIN_SIZE;
    if (m_held_size && m_hold_shrinks) {
        geometry.min_width = geometry.max_width = m_held_size->width;
        geometry.min_height = geometry.max_height = m_held_size->height;
        hints |= GDK_HINT_MAX_SIZE;
    } else {
        geometry.min_width = m_config.min_width;
        geometry.min_height = m_config.min_height;
    }
    gtk_window_set_geometry_hints(m_window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void DesktopWindow::release_held_size() {
    if (m_hold_timer != 0) {
        g_source_remove(m_hold_timer);
        m_hold_timer = 0;
    }
    if (!m_held_size) return;
    m_held_size.reset();
    if (std::exchange(m_hold_shrinks, false)) apply_size_hints();
    if (m_config.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(m_window), m_config.min_width, m_config.min_height);
    }
    // The window manager never reported the size asked for; the window is centred at the one it
    // kept.
    if (m_center_pending) center_now(inner_size());
}

void DesktopWindow::present() { gtk_window_present(m_window); }

std::optional<MonitorArea> DesktopWindow::work_area() const {
    if (auto area = monitor_work_area()) return area;
    return primary_work_area();
}

std::optional<MonitorArea> DesktopWindow::monitor_work_area() const {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (native == nullptr || !is_visible()) return std::nullopt;
    return area_of(gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(m_window)), native));
}

// An X server without RandR's primary output reports none; its first monitor stands in.
std::optional<MonitorArea> DesktopWindow::primary_work_area() const {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return area_of(monitor);
}

WindowPoint DesktopWindow::outer_position() const {
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window)); native != nullptr && is_visible()) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        return {frame.x, frame.y};
    }
    WindowPoint point;
    gtk_window_get_position(m_window, &point.x, &point.y);
    return point;
}

WindowSize DesktopWindow::outer_size() const {
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window)); native != nullptr && is_visible()) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        return {frame.width, frame.height};
    }
    return inner_size();
}

WindowSize DesktopWindow::inner_size() const {
    WindowSize size;
    gtk_window_get_size(m_window, &size.width, &size.height);
    return size;
}

void DesktopWindow::set_min_size(int width, int height) {
    m_config.min_width = width;
    m_config.min_height = height;
    if (m_held_size) return;
    apply_size_hints();
    if (m_config.resizable) gtk_widget_set_size_request(GTK_WIDGET(m_window), width, height);
}

void DesktopWindow::set_resizable(bool resizable) {
    if (resizable == m_config.resizable) return;
    release_held_size();
    m_config.resizable = resizable;
    // The size stays what it is; only what the request means changes (see `resize`).
    int width = 0;
    int height = 0;
    gtk_window_get_size(m_window, &width, &height);
    if (resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(m_window), m_config.min_width, m_config.min_height);
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(m_window), width, height);
    }
    gtk_window_set_resizable(m_window, resizable);
    set_window_functions(m_window, m_config);
}

void DesktopWindow::set_title(const std::string& title) {
    m_config.title = title;
    gtk_window_set_title(m_window, title.c_str());
}

std::string DesktopWindow::url() const {
    const gchar* uri = webkit_web_view_get_uri(m_view);
    return uri != nullptr ? uri : "";
}

void DesktopWindow::navigate(const std::string& url) { load(url); }

void DesktopWindow::center() {
    // A hidden window is placed again when it is mapped, so a move before that is lost; and while a
    // resize is on its way the frame is still the old size.
    if (!is_visible() || m_held_size) {
        m_center_pending = true;
        return;
    }
    remember_decoration();
    center_now(inner_size());
}

// While a size is held as both bounds the window manager draws the frame of a window that cannot
// be resized, without its grips, and it draws the full frame again some time after the hold ends:
// the frame kept is the largest seen outside of a hold.
void DesktopWindow::remember_decoration() {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (native == nullptr || !is_visible() || m_held_size) return;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    m_decoration = {std::max(m_decoration.width, frame.width - gdk_window_get_width(native)),
                    std::max(m_decoration.height, frame.height - gdk_window_get_height(native))};
    m_decoration_known = true;
}

void DesktopWindow::center_when_idle(WindowSize content) {
    m_center_content = content;
    if (m_center_idle != 0) return;
    m_center_idle = g_idle_add(
        +[](gpointer self) -> gboolean {
            auto* window = static_cast<DesktopWindow*>(self);
            window->m_center_idle = 0;
            window->center_now(window->m_center_content);
            return G_SOURCE_REMOVE;
        },
        this);
}

void DesktopWindow::center_now(WindowSize content) {
    m_center_pending = false;
    const auto area = work_area();
    if (!area) return;
    const int width = content.width + m_decoration.width;
    const int height = content.height + m_decoration.height;
    gtk_window_move(m_window, area->x + (area->width - width) / 2, area->y + (area->height - height) / 2);
}

void DesktopWindow::focus() {
    gtk_window_set_accept_focus(m_window, TRUE);
    gtk_window_present_with_time(m_window, gtk_get_current_event_time());
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

void DesktopWindow::set_actions(std::vector<WindowAction> actions,
                                std::function<void(const std::string& action_id)> on_action) {
    if (m_action_bar == nullptr) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(m_action_bar));
    for (GList* child = children; child != nullptr; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);
    m_on_action = std::move(on_action);
    for (const auto& action : actions) {
        GtkWidget* button = gtk_button_new_with_label(action.label.c_str());
        g_object_set_data_full(G_OBJECT(button), "wrenfold-action", g_strdup(action.id.c_str()), g_free);
        g_signal_connect(button, "clicked", G_CALLBACK(on_action_clicked), this);
        gtk_action_bar_pack_end(GTK_ACTION_BAR(m_action_bar), button);
        gtk_widget_show(button);
    }
    gtk_widget_set_visible(m_action_bar, actions.empty() ? FALSE : TRUE);
}

void DesktopWindow::on_action_clicked(GtkButton* button, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "wrenfold-action"));
    // Copied: the action may replace the bar's buttons, this one with them.
    const std::string action_id = id != nullptr ? id : "";
    if (auto on_action = window->m_on_action) on_action(action_id);
}

void DesktopWindow::start_dragging() {
    if (m_press_button == 0) return;
    gtk_window_begin_move_drag(m_window, static_cast<gint>(m_press_button), m_press_x, m_press_y, m_press_time);
}

void DesktopWindow::toggle_maximize() {
    if (!gtk_window_get_resizable(m_window)) return;
    if (gtk_window_is_maximized(m_window)) {
        gtk_window_unmaximize(m_window);
    } else {
        gtk_window_maximize(m_window);
    }
}

int DesktopWindow::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(m_window)); }

void DesktopWindow::send(WindowEvent& event) { m_app.window_event(*this, event); }

gboolean DesktopWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEventKind::CloseRequested};
    static_cast<DesktopWindow*>(self)->send(event);
    return event.close_prevented ? TRUE : FALSE;
}

gboolean DesktopWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    if (configure->x != window->m_last_x || configure->y != window->m_last_y) {
        window->m_last_x = configure->x;
        window->m_last_y = configure->y;
        WindowEvent event{WindowEventKind::Moved, configure->x, configure->y};
        window->send(event);
    }
    if (window->m_held_size && configure->width == window->m_held_size->width &&
        configure->height == window->m_held_size->height) {
        // The toolkit's own handler, which runs after this one, has not taken the new size yet: a
        // move asked for now would go out with the old size and undo the new one.
        const bool center = std::exchange(window->m_center_pending, false);
        window->release_held_size();
        if (center) window->center_when_idle({configure->width, configure->height});
    } else if (window->m_center_pending && !window->m_held_size && window->is_visible()) {
        window->remember_decoration();
        window->center_when_idle({configure->width, configure->height});
    }
    if (configure->width != window->m_last_width || configure->height != window->m_last_height) {
        window->m_last_width = configure->width;
        window->m_last_height = configure->height;
        window->drop_stale_tooltip();
        WindowEvent event{WindowEventKind::Resized, 0, 0, configure->width, configure->height};
        window->send(event);
    }
    return FALSE;
}

gboolean DesktopWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEventKind::Focused};
    static_cast<DesktopWindow*>(self)->send(event);
    return FALSE;
}

gboolean DesktopWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEventKind::Unfocused};
    static_cast<DesktopWindow*>(self)->send(event);
    return FALSE;
}

void DesktopWindow::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window->m_window));
    WindowEvent event{WindowEventKind::ScaleFactorChanged};
    event.scale_factor = scale;
    window->m_app.emit_to(window->label(), scale_change_event, scale_change_payload(scale));
    window->send(event);
}

gboolean DesktopWindow::on_button_press(GtkWidget* view, GdkEventButton* press, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    window->m_press_button = press->button;
    window->m_press_x = static_cast<gint>(press->x_root);
    window->m_press_y = static_cast<gint>(press->y_root);
    window->m_press_time = press->time;
    // A window without a frame has no border to grab, so while it may be resized the press of the
    // first button in its outermost pixels resizes it from that edge instead of reaching the page.
    if (press->type != GDK_BUTTON_PRESS || press->button != 1 || !window->m_config.resizable) return FALSE;
    const auto edge = resize_edge(press->x, press->y, gtk_widget_get_allocated_width(view),
                                  gtk_widget_get_allocated_height(view));
    if (!edge) return FALSE;
    gtk_window_begin_resize_drag(window->m_window, *edge, static_cast<gint>(press->button),
                                 static_cast<gint>(press->x_root), static_cast<gint>(press->y_root), press->time);
    return TRUE;
}

// Only the application's own pages may load. A link that would open a new window goes to the
// opener instead, after the opener's scope check.
gboolean DesktopWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) != nullptr ? webkit_uri_request_get_uri(request) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            is_link_protocol(uri) && window->m_app.opener_allows(window->label(), uri)) {
            if (auto failure = window->m_app.open_with_default_handler(uri)) {
                std::fprintf(stderr, "wrenfold: cannot open a link: %s\n", failure->c_str());
            }
        }
        return TRUE;
    }
    if (window->m_app.is_own_page(uri) || uri == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void DesktopWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // The page must never stay blank: a web process that ended takes its page with it.
    webkit_web_view_reload(view);
}

// The page draws something else at another size (a key's detail in place of the deck), while the
// web view goes on answering with the tooltip of the element the pointer last moved over: a
// still pointer would keep a key's caption floating over the detail that replaced it.
void DesktopWindow::drop_stale_tooltip() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(m_view)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gdk_device_get_position_double(pointer, nullptr, &m_stale_pointer_x, &m_stale_pointer_y);
    m_tooltip_stale = true;
    // A new query finds no tooltip, which hides the one shown.
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(m_view));
}

gboolean DesktopWindow::on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    if (!window->m_tooltip_stale) return FALSE;
    g_signal_stop_emission_by_name(view, "query-tooltip");
    return FALSE;
}

gboolean DesktopWindow::on_pointer_motion(GtkWidget*, GdkEventMotion* motion, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    if (window->m_tooltip_stale &&
        (motion->x_root != window->m_stale_pointer_x || motion->y_root != window->m_stale_pointer_y)) {
        window->m_tooltip_stale = false;
    }
    return FALSE;
}

// The page hears of drags of files from other programs through its drag events, as the page of
// a desktop program expects: an HTML drop would hand it the file's contents, never its path. A
// drag that starts in one of our own windows, or carries no files, stays the web view's own.
bool DesktopWindow::follow_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    bool files = false;
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr && !files; target = target->next) {
        files = GDK_POINTER_TO_ATOM(target->data) == uri_list_atom();
    }
    if (!files) return false;
    if (m_drag_context != context) {
        if (m_drag_context != nullptr) g_object_unref(m_drag_context);
        m_drag_context = GDK_DRAG_CONTEXT(g_object_ref(context));
    }
    return true;
}

void DesktopWindow::apply_drag_step(DragTracker::Step step, GdkDragContext* context, guint time) {
    const int scale = scale_factor();
    for (const auto& event : step.events) m_app.emit_to(label(), drag_drop_event, drag_drop_payload(event, scale));
    if (step.request_data) gtk_drag_get_data(GTK_WIDGET(m_view), context, uri_list_atom(), time);
    if (step.defer_leave && m_leave_idle == 0) {
        // The toolkit reports a leave just before a drop, in the same dispatch; an idle step
        // runs after that dispatch, by when a drop that followed has been seen.
        m_leave_idle = g_idle_add(
            +[](gpointer self) -> gboolean {
                auto* window = static_cast<DesktopWindow*>(self);
                window->m_leave_idle = 0;
                window->apply_drag_step(window->m_drag.leave_settled(), window->m_drag_context, GDK_CURRENT_TIME);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    if (step.finish_drop) {
        // What the user dropped may be shown by the page, as what they pick in the file dialog. A
        // dropped folder, or a file gone since, is no file the page could show; it stays out.
        for (const auto& path : step.dropped_files) (void)m_app.asset_scope().allow_file(path);
        if (context != nullptr) gtk_drag_finish(context, !step.dropped_files.empty(), FALSE, time);
    }
    if (!m_drag.active() && m_drag_context != nullptr) {
        g_object_unref(m_drag_context);
        m_drag_context = nullptr;
    }
}

gboolean DesktopWindow::on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    if (!window->follow_drag(context)) return FALSE;
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    gdk_drag_status(context,
                    (offered & GDK_ACTION_COPY) != 0 ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context),
                    time);
    window->apply_drag_step(window->m_drag.motion(x, y), context, time);
    return TRUE;
}

void DesktopWindow::on_drag_leave(GtkWidget* view, GdkDragContext* context, guint time, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    if (context != window->m_drag_context || !window->m_drag.active()) return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    window->apply_drag_step(window->m_drag.leave(), context, time);
}

gboolean DesktopWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    if (!window->follow_drag(context)) return FALSE;
    window->m_drop_time = time;
    window->apply_drag_step(window->m_drag.drop(x, y), context, time);
    return TRUE;
}

void DesktopWindow::on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                          guint, guint, gpointer self) {
    auto* window = static_cast<DesktopWindow*>(self);
    if (context != window->m_drag_context || !window->m_drag.active()) return;
    if (gtk_selection_data_get_target(data) != uri_list_atom()) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    const gint length = gtk_selection_data_get_length(data);
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    const std::string_view uri_list = bytes != nullptr && length > 0
                                          ? std::string_view(bytes, static_cast<std::size_t>(length))
                                          : std::string_view();
    window->apply_drag_step(window->m_drag.data_received(uri_list), context, window->m_drop_time);
}

}  // namespace wrenfold::shell::gtk
