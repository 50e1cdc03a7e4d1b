#pragma once

// The desktop module's internals: the application shell on GTK 3 and WebKitGTK 4.1. Every
// function here runs on the GTK main thread unless it says otherwise.

#include "shell/access_control.h"
#include "shell/drag_drop.h"
#include "shell/gtk/foreground.h"
#include "shell/gtk/panel.h"
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::shell::gtk {

class DesktopApp;
class GlobalShortcuts;
class Tray;
#ifdef WRENFOLD_TEST_ENDPOINT
class TestEndpoint;
#endif

inline constexpr const char* app_origin = "app://localhost";

// An answer that the shell owns until the call is answered; then `finish` runs once, on the
// main thread, with the status, content type and body.
class ShellReply final : public CommandReply {
public:
    using Finish = std::function<void(int status, std::string content_type, std::string body)>;
    ShellReply(DesktopApp& app, Finish finish);
    ~ShellReply() override;
    void resolve_json(std::string json_text) override;
    void resolve_bytes(std::string bytes) override;
    void reject(std::string json_text) override;

private:
    void answer(int status, std::string content_type, std::string body);
    DesktopApp& m_app;
    Finish m_finish;
};

// One window and its web view.
class DesktopWindow final : public Window {
public:
    DesktopWindow(DesktopApp& app, const WindowConfig& config, WebKitWebView* related);
    ~DesktopWindow() override;

    [[nodiscard]] const std::string& label() const override { return m_config.label; }
    void show() override;
    void hide() override;
    [[nodiscard]] bool is_visible() const override;
    void set_always_on_top(bool on_top) override;
    void move_to(int x, int y) override;
    void resize(int width, int height) override;
    void present() override;
    [[nodiscard]] std::optional<MonitorArea> work_area() const override;
    void start_dragging() override;
    void toggle_maximize() override;
    [[nodiscard]] int scale_factor() const override;
    [[nodiscard]] WindowPoint outer_position() const override;
    [[nodiscard]] WindowSize outer_size() const override;
    [[nodiscard]] WindowSize inner_size() const override;
    [[nodiscard]] std::optional<MonitorArea> monitor_work_area() const override;
    [[nodiscard]] std::optional<MonitorArea> primary_work_area() const override;
    void set_min_size(int width, int height) override;
    void set_resizable(bool resizable) override;
    void set_title(const std::string& title) override;
    [[nodiscard]] std::string url() const override;
    void navigate(const std::string& url) override;
    void center() override;
    void focus() override;
    void set_actions(std::vector<WindowAction> actions,
                     std::function<void(const std::string& action_id)> on_action) override;

    [[nodiscard]] GtkWindow* gtk_window() const { return m_window; }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view; }
    void load(const std::string& uri);

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_action_clicked(GtkButton* button, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
    static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_query_tooltip(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer self);
    static gboolean on_pointer_motion(GtkWidget*, GdkEventMotion*, gpointer self);
    void drop_stale_tooltip();
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                                      guint time, gpointer self);
    // Whether a drag over the web view is one of files from outside, which the page hears of as
    // its drag events (its context is then held); every other drag stays the web view's own.
    [[nodiscard]] bool follow_drag(GdkDragContext* context);
    void apply_drag_step(DragTracker::Step step, GdkDragContext* context, guint time);
    void send(WindowEvent& event);
    void release_held_size();
    // Centres a frame around `content`, the size the window has or is about to have.
    void center_now(WindowSize content);
    void center_when_idle(WindowSize content);
    void remember_decoration();
    // The size hints: the minimum, or the held size as both bounds while a shrinking one is held.
    void apply_size_hints();

    DesktopApp& m_app;
    WindowConfig m_config;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    // The bar under the page, for a window made with one, and what choosing its buttons does.
    GtkWidget* m_action_bar = nullptr;
    std::function<void(const std::string& action_id)> m_on_action;
    int m_last_x = 0;
    int m_last_y = 0;
    int m_last_width = 0;
    int m_last_height = 0;
    // The last button press, which a drag starts from.
    guint m_press_button = 0;
    gint m_press_x = 0;
    gint m_press_y = 0;
    guint32 m_press_time = 0;
    // A resizable window's size asked for by `resize`, held as its size request and its smallest
    // size (and, when it shrinks, its largest) until the window manager reports it; the timer
    // lets go of it should that never happen.
    std::optional<WindowSize> m_held_size;
    bool m_hold_shrinks = false;
    guint m_hold_timer = 0;
    // Set by `center` while a resize is on its way: the frame is still the old size, so the
    // window is centred once its new size is reported.
    bool m_center_pending = false;
    // What the window manager's frame adds to the content, as last seen while the window was
    // shown; a hidden window has no frame to ask.
    WindowSize m_decoration;
    bool m_decoration_known = false;
    guint m_center_idle = 0;
    WindowSize m_center_content;
    // A tooltip asked for before the window changed size is about what was under the pointer
    // then; none is shown until the pointer moves away from where it was at the change.
    bool m_tooltip_stale = false;
    double m_stale_pointer_x = 0;
    double m_stale_pointer_y = 0;
    // The file drag being followed over the web view (its context held while it is), and the
    // idle step that sends a leave the toolkit does not follow with a drop.
    DragTracker m_drag;
    GdkDragContext* m_drag_context = nullptr;
    guint m_drop_time = 0;
    guint m_leave_idle = 0;
};

class DesktopApp final : public AppHandle, public DesktopServices {
public:
    explicit DesktopApp(ShellLaunch& launch);
    ~DesktopApp() override;

    // Runs the event loop until the application quits.
    DesktopExit run();

    // AppHandle
    [[nodiscard]] const AppContext& context() const override { return *m_launch.context; }
    [[nodiscard]] StateRegistry& states() override { return *m_launch.states; }
    [[nodiscard]] AssetScope& asset_scope() override { return *m_launch.asset_scope; }
    [[nodiscard]] BlockingPool& blocking_pool() override { return *m_launch.blocking_pool; }
    [[nodiscard]] const DesktopPaths& paths() const override { return m_launch.paths; }
    [[nodiscard]] EventListeners& event_listeners() override { return m_listeners; }
    [[nodiscard]] std::vector<std::string> current_deep_links() const override { return m_current_deep_links; }
    [[nodiscard]] DesktopServices* desktop() override { return this; }
    [[nodiscard]] Window* window(std::string_view label) override;
    [[nodiscard]] platform::PanelHost& panels() override { return m_panels; }
    [[nodiscard]] platform::ForegroundApplications* foreground() override { return &m_foreground; }
    Window* create_window(const WindowConfig& config) override;
    void emit(std::string_view event, std::string payload_json) override;
    // Sends an event to the page of one window only (of every window when `window_label` is
    // empty), while it listens for it.
    void emit_to(const std::string& window_label, std::string_view event, const std::string& payload_json);
    void post_to_main(std::function<void()> work) override;
    [[nodiscard]] bool open_url(const std::string& url) override;
    [[nodiscard]] Result<TrayIcon*, std::string> show_tray(TraySpec spec) override;
    [[nodiscard]] std::optional<std::string> set_activation_policy(ActivationPolicy policy) override {
        m_activation_policy = policy;
        return std::nullopt;
    }
    [[nodiscard]] ActivationPolicy activation_policy() const override { return m_activation_policy; }
    [[nodiscard]] bool has_tray() const { return m_tray != nullptr; }
    [[nodiscard]] bool launch_desktop_entry(const std::string& path) override;
    void exit(int code) override;

    // DesktopServices
    [[nodiscard]] std::optional<std::string> open_with_default_handler(const std::string& url) override;
    void choose_files(Window* parent, const FileDialogOptions& options,
                      std::function<void(std::vector<std::string> picked)> done) override;
    void show_message(Window* parent, const MessageDialogOptions& options,
                      std::function<void(bool confirmed)> done) override;
    [[nodiscard]] std::optional<std::string> register_shortcuts(const std::vector<std::string>& shortcuts,
                                                                const std::string& window_label,
                                                                long long channel) override;
    void unregister_shortcuts(const std::vector<std::string>& shortcuts) override;
    void unregister_all_shortcuts() override;
    [[nodiscard]] bool shortcut_registered(const std::string& shortcut) const override;

    // Every call from a page, whichever way it came, enters here.
    void invoke(CommandCall call, std::unique_ptr<CommandReply> reply);
    // Sends one message to a channel of one window's page.
    void send_to_channel(const std::string& window_label, long long channel, const std::string& message_json);

    // A page file of the application's origin, with the policy header for HTML.
    struct Served {
        int status = 404;
        std::string content_type;
        std::string body;
        bool html = false;
    };
    [[nodiscard]] Served serve_page(const std::string& path) const;

    [[nodiscard]] DesktopWindow* window_of(WebKitWebView* view) const;
    [[nodiscard]] WebKitWebContext* web_context() const { return m_web_context; }
    [[nodiscard]] WebKitSettings* web_settings() const { return m_web_settings; }
    [[nodiscard]] WebKitUserContentManager* user_content() const { return m_user_content; }
    [[nodiscard]] std::string start_uri(const WindowConfig& config) const;
    [[nodiscard]] bool is_own_page(const std::string& uri) const;
    void window_event(DesktopWindow& window, WindowEvent& event);
    // Whether the opener's scope, as granted to the page of `window_label`, allows `url`.
    [[nodiscard]] bool opener_allows(const std::string& window_label, const std::string& url) const;

private:
    static void on_startup(GApplication*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    static void on_open(GApplication*, GFile**, gint, gchar*, gpointer self);
    void start();
    void deep_links(std::vector<std::string> urls);
    void setup_web_context();

    ShellLaunch& m_launch;
    GtkApplication* m_application = nullptr;
    bool m_started = false;
    std::optional<std::string> m_setup_error;
    int m_exit_code = 0;
    WebKitWebContext* m_web_context = nullptr;
    WebKitSettings* m_web_settings = nullptr;
    WebKitUserContentManager* m_user_content = nullptr;
    std::vector<std::unique_ptr<DesktopWindow>> m_windows;
    // Wraps windows of `m_windows`: the destructor drops the panels before it frees the windows.
    GtkPanelHost m_panels{*this};
    std::vector<std::string> m_current_deep_links;
    X11Foreground m_foreground;
    EventListeners m_listeners;
    std::unique_ptr<GlobalShortcuts> m_shortcuts;
    std::unique_ptr<Tray> m_tray;
    ActivationPolicy m_activation_policy = ActivationPolicy::Regular;
#ifdef WRENFOLD_TEST_ENDPOINT
    std::unique_ptr<TestEndpoint> m_test_endpoint;
#endif
};

// The page-world script that sends clicked links to the opener.
extern const char* const link_handling_script;

void register_schemes(DesktopApp& app);

// The dialogs; `done` runs once, on the main thread, when the user has answered.
void open_file_dialog(DesktopWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::vector<std::string> picked)> done);
void show_message_dialog(DesktopWindow* parent, const MessageDialogOptions& options,
                         std::function<void(bool confirmed)> done);

// JSON text of a string, for replies and refusals.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace wrenfold::shell::gtk
