#pragma once

// The seam between the core and the desktop module. The core builds a `ShellLaunch` and hands
// it to the desktop module's entry point; the module implements `AppHandle` and `Window` and
// calls back into the core only through the interfaces and function objects declared here, so
// the executable exports nothing and the module can be loaded with RTLD_LOCAL.

#include "shell/app_context.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

struct MonitorArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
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
    std::string id;
    std::string label;
};

// What the setup hook and the commands are given: the running application.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    [[nodiscard]] virtual const AppContext& context() const = 0;
    [[nodiscard]] virtual StateRegistry& states() = 0;
    [[nodiscard]] virtual AssetScope& asset_scope() = 0;
    [[nodiscard]] virtual BlockingPool& blocking_pool() = 0;
    // Nothing when no window has that label.
    [[nodiscard]] virtual Window* window(std::string_view label) = 0;
    // Creates a window from its definition, sharing the web process of window "main".
    virtual Window* create_window(const WindowConfig& config) = 0;
    // Sends an event to every page that listens for it. Main thread only.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Runs `work` on the main thread; callable from any thread.
    virtual void post_to_main(std::function<void()> work) = 0;
    // Shows a tray icon with a native menu; false when the desktop offers no tray.
    virtual bool show_tray(std::string tooltip, std::vector<TrayMenuItem> items,
                           std::function<void(const std::string& item_id)> on_item) = 0;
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

struct DesktopPaths {
    std::string home_dir;
    std::string config_dir;
    std::string data_dir;  // web views' storage
    std::string runtime_dir;  // empty when the session has none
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
