#pragma once

// The seam between the core and the desktop module. The core builds a `ShellLaunch` and hands
// it to the desktop module's entry point; the module implements `AppHandle` and `Window` and
// calls back into the core only through the interfaces and function objects declared here, so
// the executable exports nothing and the module can be loaded with RTLD_LOCAL.

#include "common/result.h"
#include "shell/app_context.h"
#include "shell/event_listeners.h"
#include "shell/paths.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::platform {
class ForegroundApplications;
class PanelHost;
}  // namespace wrenfold::platform

namespace wrenfold::shell {

class AssetScope;
class BlockingPool;
class StateRegistry;

// Where a call comes from: the system's own page, or a page from another address.
struct Origin {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::string url;  // the calling page's URL
};

// One call from a page, before anything of it is decoded.
struct CommandCall {
    std::string command;
    std::string window_label;
    std::string webview_label;
    Origin origin;
    // The arguments as the page sent them: JSON text, or raw bytes that no JSON argument can be
    // read from.
    enum class Payload { Json, Bytes };
    Payload payload = Payload::Json;
    std::string body;
};

// The answer channel of one call. Exactly one answer is sent; dropping the reply without
// answering answers with an error, so a page's promise never hangs. Any thread may answer; the
// shell finishes the request on the main thread.
class CommandReply {
public:
    virtual ~CommandReply() = default;
    virtual void resolve_json(std::string json_text) = 0;
    virtual void resolve_bytes(std::string bytes) = 0;
    virtual void reject(std::string json_text) = 0;
};

class AppHandle;

// The handler of the page's own commands, registered by `run` (the command dispatcher).
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    // Whether the handler serves this name; the shell answers "Command {cmd} not found" for one
    // it does not.
    [[nodiscard]] virtual bool serves(std::string_view command) const = 0;
    virtual void handle(AppHandle& app, CommandCall call, std::unique_ptr<CommandReply> reply) = 0;
    // Called at quit before the application is destroyed: the handler takes no call after it,
    // drops what it queued and returns once its running work, which holds the application,
    // has ended.
    virtual void stop() {}
};

struct MonitorArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A window's place and size on the screen, in logical pixels; device pixels are these times the
// scale factor.
struct WindowPoint {
    int x = 0;
    int y = 0;
};

struct WindowSize {
    int width = 0;
    int height = 0;
};

// A button a window offers under its page, for something the desktop gives no other way to reach.
struct WindowAction {
    std::string id;
    std::string label;
};

// One window of the shell. Only the main thread calls it.
class Window {
public:
    virtual ~Window() = default;
    [[nodiscard]] virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    [[nodiscard]] virtual bool is_visible() const = 0;
    virtual void set_always_on_top(bool on_top) = 0;
    virtual void move_to(int x, int y) = 0;
    virtual void resize(int width, int height) = 0;
    virtual void present() = 0;
    // The work area of the monitor the window is on, or of the primary monitor when it is on none.
    [[nodiscard]] virtual std::optional<MonitorArea> work_area() const = 0;
    // Lets the window manager move the window with the pointer, from the last button press in
    // the window; nothing when no button was pressed.
    virtual void start_dragging() = 0;
    // Maximises the window, or restores it when it is maximised; nothing for a window that
    // cannot be resized.
    virtual void toggle_maximize() = 0;
    // Device pixels per logical pixel.
    [[nodiscard]] virtual int scale_factor() const = 0;

    // The frame's top-left corner and size, the window manager's decorations included.
    [[nodiscard]] virtual WindowPoint outer_position() const = 0;
    [[nodiscard]] virtual WindowSize outer_size() const = 0;
    // The size of the content, without decorations.
    [[nodiscard]] virtual WindowSize inner_size() const = 0;
    // The work area of the monitor the window is on (nothing while it is on none or unmapped),
    // and of the primary monitor (nothing on a display without monitors).
    [[nodiscard]] virtual std::optional<MonitorArea> monitor_work_area() const = 0;
    [[nodiscard]] virtual std::optional<MonitorArea> primary_work_area() const = 0;
    virtual void set_min_size(int width, int height) = 0;
    virtual void set_resizable(bool resizable) = 0;
    virtual void set_title(const std::string& title) = 0;
    // The web view's current address, and a navigation to another of the application's pages.
    [[nodiscard]] virtual std::string url() const = 0;
    virtual void navigate(const std::string& url) = 0;
    // Centres the window on the work area of its monitor, or of the primary one.
    virtual void center() = 0;
    // Gives the window the keyboard focus and its web view the focus inside it.
    virtual void focus() = 0;
    // Shows these actions, replacing the earlier ones, in the bar under the page of a window made
    // with room for one; none hides the bar. Choosing one calls `on_action` with its id.
    virtual void set_actions(std::vector<WindowAction> actions,
                             std::function<void(const std::string& action_id)> on_action) = 0;
};

enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Unfocused, ScaleFactorChanged, Destroyed };

struct WindowEvent {
    WindowEventKind kind;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale_factor = 1.0;
    // Set by a close request's listener to keep the window.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

struct TrayMenuItem {
    enum class Kind { Item, Check, Separator };
    std::string id;  // empty for a separator
    std::string label;
    Kind kind = Kind::Item;
    bool checked = false;  // a check item's state at creation
};

// A tray icon with its menu. Choosing an item calls `on_item` with its id.
struct TraySpec {
    std::string icon_id;
    std::string tooltip;
    // The icon's picture: PNG bytes.
    std::string icon_png;
    std::vector<TrayMenuItem> items;
    // The item that the host's secondary activation (a middle click on most hosts) chooses; empty
    // for none.
    std::string secondary_item;
    std::function<void(const std::string& item_id)> on_item;
    // Called when a tray host starts showing the icon (true) or stops (false); until the first
    // call none shows it.
    std::function<void(bool shown)> on_shown;
};

// The shown tray icon; it lives as long as the application. Main thread only.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Sets a check item's state without choosing it, so `on_item` is not called.
    virtual void set_checked(std::string_view item_id, bool checked) = 0;
    // Whether a tray host shows the icon now.
    [[nodiscard]] virtual bool shown() const = 0;
};

// Whether the application shows as a regular one (a taskbar entry and menu) or as an accessory
// of the desktop (none).
enum class ActivationPolicy { Regular, Accessory };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
    std::string title;
    bool directory = false;  // folders are picked instead of files
    bool multiple = false;
    std::string default_path;  // the folder it opens in; empty for the dialog's own choice
    std::vector<FileFilter> filters;
};

struct MessageDialogOptions {
    enum class Kind { Info, Warning, Error };
    Kind kind = Kind::Info;
    std::string title;  // empty for none
    std::string message;
};

// What only a desktop can do for the shell's own commands: the opener, the dialogs and the
// global shortcuts. The desktop module implements it; an application without a display (the
// command runner, the tests) has none. Main thread only; each `done` runs once, on the main
// thread, when the user has answered.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Hands `url` to the desktop's default handler; the opener's scope was checked before.
    // Nothing once it was handed over, else the handler's failure text.
    [[nodiscard]] virtual std::optional<std::string> open_with_default_handler(const std::string& url) = 0;
    // `done` receives the paths the user picked; none when the dialog was cancelled.
    virtual void choose_files(Window* parent, const FileDialogOptions& options,
                              std::function<void(std::vector<std::string> picked)> done) = 0;
    virtual void show_message(Window* parent, const MessageDialogOptions& options,
                              std::function<void(bool confirmed)> done) = 0;
    // Grabs every shortcut for the page of `window_label`; their presses and releases go to that
    // page's channel `channel`. All or none: on a failure nothing stays grabbed, and the text
    // says why.
    [[nodiscard]] virtual std::optional<std::string> register_shortcuts(const std::vector<std::string>& shortcuts,
                                                                        const std::string& window_label,
                                                                        long long channel) = 0;
    virtual void unregister_shortcuts(const std::vector<std::string>& shortcuts) = 0;
    virtual void unregister_all_shortcuts() = 0;
    [[nodiscard]] virtual bool shortcut_registered(const std::string& shortcut) const = 0;
};

// What the setup hook and the commands are given: the running application.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    [[nodiscard]] virtual const AppContext& context() const = 0;
    [[nodiscard]] virtual StateRegistry& states() = 0;
    [[nodiscard]] virtual AssetScope& asset_scope() = 0;
    [[nodiscard]] virtual BlockingPool& blocking_pool() = 0;
    [[nodiscard]] virtual const DesktopPaths& paths() const = 0;
    // The events each window's page listens for. Main thread only.
    [[nodiscard]] virtual EventListeners& event_listeners() = 0;
    // The deep links the application was last opened with; none before the first.
    [[nodiscard]] virtual std::vector<std::string> current_deep_links() const = 0;
    // Nothing when the application runs without a desktop.
    [[nodiscard]] virtual DesktopServices* desktop() = 0;
    // Nothing when no window has that label.
    [[nodiscard]] virtual Window* window(std::string_view label) = 0;
    // The windows that were turned into floating panels (the widget), by label.
    [[nodiscard]] virtual platform::PanelHost& panels() = 0;
    // The application in front of the desktop; nothing when the application runs without a
    // desktop that can tell.
    [[nodiscard]] virtual platform::ForegroundApplications* foreground() = 0;
    // Creates a window from its definition, sharing the web process of window "main".
    virtual Window* create_window(const WindowConfig& config) = 0;
    // Sends an event to every page that listens for it. Main thread only.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Runs `work` on the main thread; callable from any thread.
    virtual void post_to_main(std::function<void()> work) = 0;
    // Hands a URL the backend made itself (such as a task's address in another application) to
    // the handler the desktop registered for its scheme; true only when a handler took it. No
    // scope is checked: no page chose the URL. Callable from any thread, since the caller may
    // hold a lock that the main thread waits for.
    [[nodiscard]] virtual bool open_url(const std::string& url) = 0;
    // Shows a tray icon with a native menu, replacing an earlier one. Nothing when the desktop
    // offers no tray (the application runs on without one); the error is a picture that cannot
    // be read.
    [[nodiscard]] virtual Result<TrayIcon*, std::string> show_tray(TraySpec spec) = 0;
    // Recorded for the windows that follow it; there is no application menu on this desktop, and
    // only shown windows that are not panels have taskbar entries. Nothing or the failure's text.
    [[nodiscard]] virtual std::optional<std::string> set_activation_policy(ActivationPolicy policy) = 0;
    [[nodiscard]] virtual ActivationPolicy activation_policy() const = 0;
    // Launches the program of a desktop entry file with the display's launch context; true only
    // when it was started. The desktop detaches the program: nothing of ours waits for it or ends
    // it. Main thread only.
    [[nodiscard]] virtual bool launch_desktop_entry(const std::string& path) = 0;
    virtual void exit(int code) = 0;
};

enum class PluginKind { DeepLink, Opener, Dialog, GlobalShortcut, NativePanel };

struct PluginRegistration {
    PluginKind kind;
    // The opener's link handling in the page (links with target "_blank" go to the opener).
    bool opener_link_handling = false;
};

// Everything `run` registers with the shell, in registration order.
struct ShellBuilder {
    std::vector<PluginRegistration> plugins;
    // Runs once on the main thread when the loop is ready, after window "main" was created.
    // An error stops the start with "Failed to setup app: " and its text.
    std::function<std::optional<std::string>(AppHandle& app)> setup;
    // Receives every event of every window.
    std::function<void(AppHandle& app, Window& window, WindowEvent& event)> window_event;
    CommandHandler* command_handler = nullptr;
};

// What the core hands the desktop module.
struct ShellLaunch {
    ShellBuilder builder;
    const AppContext* context = nullptr;
    DesktopPaths paths;
    StateRegistry* states = nullptr;
    AssetScope* asset_scope = nullptr;
    BlockingPool* blocking_pool = nullptr;
    // The process's arguments for the shell: argv[0] and the deep links it was started with.
    std::vector<std::string> arguments;
    // Filled by the module when it cannot run.
    std::string error;
};

// How the desktop module's run ended. On a failure `ShellLaunch::error` holds the description.
enum class DesktopExit : int { Ended = 0, SetupFailed = 1, RunFailed = 2 };

// The desktop module's one exported symbol.
inline constexpr const char* desktop_entry_symbol = "wrenfold_desktop_run";
using DesktopEntry = int (*)(ShellLaunch* launch);

}  // namespace wrenfold::shell
