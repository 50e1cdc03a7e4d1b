/*
 * Runs the desktop shell of a web-view application on GTK: it brings up one application instance,
 * its windows and their shared web context, and carries messages between native code and the
 * pages. The exported entry point builds a DesktopApp and blocks in its run(), whose startup
 * signal leads to start(), where the web context, the URI schemes, the shortcuts and the first
 * windows are made in that order. Page calls come in through invoke(), pass the access check and
 * reach the command handler, which answers through a reply that other threads may use too. Events
 * go the other way as scripts evaluated in the windows that listen for them. Work from other
 * threads reaches the GTK thread through post_to_main().
 */
#include "shell/gtk/desktop.h"
#include "shell/gtk/global_shortcuts.h"
#include "shell/gtk/tray.h"
#ifdef WRENFOLD_TEST_ENDPOINT
#include "shell/gtk/test_endpoint.h"
#endif

#include "common/json_text.h"
#include "shell/access_control.h"
#include "shell/asset_scope.h"
#include "shell/blocking_pool.h"
#include "shell/page_contract.h"

#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdio>

namespace wrenfold::shell::gtk {
namespace {

using nlohmann::json;

constexpr int status_ok = 200;
constexpr int status_error = 400;

// True only while the calling thread holds the default main context, as the main thread does
// inside the running loop. Before the loop starts, the main thread does not count as such either,
// and answers given then are queued.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Runs one posted closure. Removing the source afterwards makes GLib call free_posted, so the
// closure runs once and is freed there, not here.
gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The mode applies to folders that this call creates; one that exists keeps its own. The result is
// ignored, so a failure shows only when the folder is used.
void make_private_folder(const std::string& path) { g_mkdir_with_parents(path.c_str(), 0700); }

}  // namespace

std::string json_string(std::string_view text) { return common::reply_json_string(text); }

// ---------------------------------------------------------------------------------------------
// ShellReply

ShellReply::ShellReply(DesktopApp& app, Finish finish) : m_app(app), m_finish(std::move(finish)) {}

// A reply dropped unanswered still answers, with status 500, so the page's call does not wait for
// ever. After a normal answer m_finish is empty and nothing is sent.
ShellReply::~ShellReply() {
    if (m_finish) answer(500, "application/json", json_string("the command ended without an answer"));
}

// The text goes out unchanged, so it must already be JSON; a plain string has to pass through
// json_string first.
void ShellReply::resolve_json(std::string json_text) { answer(status_ok, "application/json", std::move(json_text)); }

void ShellReply::resolve_bytes(std::string bytes) { answer(status_ok, "application/octet-stream", std::move(bytes)); }

void ShellReply::reject(std::string json_text) { answer(status_error, "application/json", std::move(json_text)); }

// The first answer wins: it takes m_finish away, and a later resolve or reject returns at once.
// There is no lock, so one reply must not be answered from two threads at the same time.
void ShellReply::answer(int status, std::string content_type, std::string body) {
    if (!m_finish) return;
    auto finish = std::move(m_finish);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly; the
    // test above and the one in the destructor depend on that.
    m_finish = nullptr;
    if (on_main_thread()) {
        finish(status, std::move(content_type), std::move(body));
        return;
    }
    // The closure owns all it needs and does not refer to this reply, which may be destroyed
    // before the main loop gets to it.
    m_app.post_to_main(
        [finish = std::move(finish), status, content_type = std::move(content_type), body = std::move(body)]() mutable {
            finish(status, std::move(content_type), std::move(body));
        });
}

// ---------------------------------------------------------------------------------------------
// DesktopApp

DesktopApp::DesktopApp(ShellLaunch& launch) : m_launch(launch) {}

DesktopApp::~DesktopApp() {
    // The command lane's and the pool's jobs hold this application: they end before any of it
    // goes. Queued ones are dropped; a running one ends within its own bounds.
    if (m_launch.builder.command_handler != nullptr) m_launch.builder.command_handler->stop();
    if (m_launch.blocking_pool != nullptr) m_launch.blocking_pool->stop();
    m_panels.clear();
    m_windows.clear();
    // Each unref gives back only this object's own reference, after the windows that use these
    // objects are gone. They are null when the run ended early, for example because no display
    // could be opened.
    if (m_user_content != nullptr) g_object_unref(m_user_content);
    if (m_web_settings != nullptr) g_object_unref(m_web_settings);
    if (m_web_context != nullptr) g_object_unref(m_web_context);
    if (m_application != nullptr) g_object_unref(m_application);
}

// Blocks until the loop has ended. On the failing paths the reason is left in m_launch.error, and
// the returned value tells a failed setup from a failed run.
DesktopExit DesktopApp::run() {
    // The widget relies on X11 window hints (keep-above, sticky, skip-taskbar); XWayland serves
    // them on a Wayland session.
    gdk_set_allowed_backends("x11");
    g_set_prgname(context().product.identifier.c_str());
    g_set_application_name(context().product.name.c_str());

    // GTK is given an argument list with just the program name, so it takes nothing out of the
    // real arguments, which g_application_run reads further down.
    int argc = 1;
    char* argv0 = const_cast<char*>(m_launch.arguments.empty() ? "wrenfold" : m_launch.arguments[0].c_str());
    char* init_argv[] = {argv0, nullptr};
    char** init_argv_ptr = init_argv;
    if (!gtk_init_check(&argc, &init_argv_ptr)) {
        m_launch.error = "cannot open the display";
        return DesktopExit::RunFailed;
    }
    // The windows' class is the identifier itself, so rules that know the identifier know the
    // windows; GTK would otherwise capitalise it.
    gdk_set_program_class(context().product.identifier.c_str());

    // Single instance over the session bus: a second process hands its deep link to this one.
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    // Only a probe for the session bus. Without one there is no name to own, so each start runs as
    // an instance of its own and no deep link is handed over.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    } else {
        g_object_unref(bus);
    }
    m_application = gtk_application_new(context().product.identifier.c_str(), flags);
    g_signal_connect(m_application, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(m_application, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(m_application, "open", G_CALLBACK(on_open), this);

    // The pointers refer into m_launch.arguments, which must not change while the loop runs. The
    // closing null is not counted: two arguments make three entries and an argc of 2. With the
    // open flag, arguments after the program name arrive in on_open, and without any, on_activate
    // runs.
    std::vector<char*> arguments;
    for (auto& argument : m_launch.arguments) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(m_application), static_cast<int>(arguments.size() - 1),
                                         arguments.data());
    // Looked at before the status, because a failed setup ends the loop by quitting it, which need
    // not give a failing status.
    if (m_setup_error) {
        m_launch.error = *m_setup_error;
        return DesktopExit::SetupFailed;
    }
    // A status of 1 with no exit code recorded is a failed run; after exit(3) the run counts as
    // ended, whatever the status.
    if (status != 0 && m_exit_code == 0) {
        m_launch.error = "the application ended with status " + std::to_string(status);
        return DesktopExit::RunFailed;
    }
    return DesktopExit::Ended;
}

void DesktopApp::on_startup(GApplication*, gpointer self) { static_cast<DesktopApp*>(self)->start(); }

void DesktopApp::on_activate(GApplication*, gpointer) {
    // A second start without a deep link changes nothing: the widget is already running.
}

// Startup comes before open, so the configured windows exist by now. The files belong to
// GApplication, but each URI string is a new one that has to be freed here.
void DesktopApp::on_open(GApplication*, GFile** files, gint count, gchar*, gpointer self) {
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        urls.emplace_back(uri);
        g_free(uri);
    }
    static_cast<DesktopApp*>(self)->deep_links(std::move(urls));
}

void DesktopApp::deep_links(std::vector<std::string> urls) {
    std::vector<std::string> accepted;
    for (auto& url : urls) {
        for (const auto& scheme : context().deep_link_schemes) {
            if (url.starts_with(scheme + ":")) accepted.push_back(url);
        }
    }
    if (accepted.empty()) return;
    // Replaces the earlier links rather than adding to them. A page that is not listening yet, as
    // at a first start by a link, misses the event, but the links stay readable through
    // current_deep_links().
    m_current_deep_links = accepted;
    emit("deep-link://new-url", json(accepted).dump());
}

// The loop is ready: create the configured windows, then run the setup hook once, before the
// loop handles any other event.
void DesktopApp::start() {
    if (m_started) return;
    m_started = true;
    // GApplication would otherwise end its loop once no window is left. The hold is released only
    // when setup fails; else the run lasts until exit() or another quit.
    g_application_hold(G_APPLICATION(m_application));
    // The context, settings and content manager are null until this has run, so it comes before
    // the schemes and the first window.
    setup_web_context();
    register_schemes(*this);
    m_shortcuts = std::make_unique<GlobalShortcuts>(*this);

    for (const auto& config : context().windows) {
        if (config.create_at_start) create_window(config);
    }
#ifdef WRENFOLD_TEST_ENDPOINT
    m_test_endpoint = TestEndpoint::start_if_requested(*this);
#endif
    if (m_launch.builder.setup) {
        // The hook finds the windows made above by label. If it returns an error, the text is kept
        // for run(), which reports it once the loop has ended.
        if (auto error = m_launch.builder.setup(*this)) {
            m_setup_error = std::move(error);
            g_application_release(G_APPLICATION(m_application));
            g_application_quit(G_APPLICATION(m_application));
        }
    }
}

void DesktopApp::setup_web_context() {
    // One data manager for both windows, so that the page's local storage is shared and does
    // not depend on the executable's name.
    WebKitWebsiteDataManager* data = nullptr;
    if (!paths().data_dir.empty()) {
        const std::string base = paths().data_dir + "/webkit";
        make_private_folder(base + "/data");
        make_private_folder(base + "/cache");
        data = webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(), "base-cache-directory",
                                               (base + "/cache").c_str(), nullptr);
    } else {
        // Without a data folder nothing is written to disk, and the page's storage lasts only as
        // long as this process.
        data = webkit_website_data_manager_new_ephemeral();
    }
    m_web_context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager, so this one is no longer needed.
    g_object_unref(data);
    webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    m_web_settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(m_web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(m_web_settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(m_web_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(m_web_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(m_web_settings, FALSE);
#ifdef WRENFOLD_DEV_SERVER
    webkit_settings_set_enable_developer_extras(m_web_settings, TRUE);
#endif

    m_user_content = webkit_user_content_manager_new();
    // Injected at document start, so it is in place before the page's own scripts run, and in the
    // top frame only. The two nulls leave it unrestricted by address.
    WebKitUserScript* links = webkit_user_script_new(link_handling_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_user_content, links);
    webkit_user_script_unref(links);
}

// Builds the address a window opens with: "index.html?view=a" becomes app_origin plus
// "/index.html?view=a", or, with the dev server, dev_url plus "?view=a".
std::string DesktopApp::start_uri(const WindowConfig& config) const {
    std::string page = config.url;
    // The dev server serves the one page at its root; a window's query still says what it shows.
    if (context().page_source.kind == PageSource::Kind::DevServer) {
        const auto query = page.find('?');
        return context().page_source.dev_url + (query == std::string::npos ? std::string() : page.substr(query));
    }
#ifdef WRENFOLD_TEST_ENDPOINT
    // Replaces the page of the "main" window only, and is still joined to the application's origin
    // below.
    if (const char* start = std::getenv("WRENFOLD_TEST_START_PAGE"); start != nullptr && config.label == "main") {
        page = start;
    }
#endif
    if (!page.starts_with("/")) page = "/" + page;
    return std::string(app_origin) + page;
}

bool DesktopApp::is_own_page(const std::string& uri) const {
    // The slash ends the host name, so an address whose host merely begins with "localhost" does
    // not match.
    if (uri.starts_with(std::string(app_origin) + "/")) return true;
    return context().page_source.kind == PageSource::Kind::DevServer && uri.starts_with(context().page_source.dev_url);
}

Window* DesktopApp::window(std::string_view label) {
    for (auto& window : m_windows) {
        if (window->label() == label) return window.get();
    }
    return nullptr;
}

Window* DesktopApp::create_window(const WindowConfig& config) {
    // Labels are unique, as window() and emit_to() find windows by them; a label in use gives null
    // and leaves the existing window alone.
    if (window(config.label) != nullptr) return nullptr;
    // Later windows are related views of the first, so one web process serves them all.
    WebKitWebView* related = m_windows.empty() ? nullptr : m_windows.front()->web_view();
    // The window joins the list only after its constructor has finished, so window() and
    // window_of() do not find it before. Pointers handed out stay valid as the list grows, since
    // it holds owners and not the windows themselves.
    m_windows.push_back(std::make_unique<DesktopWindow>(*this, config, related));
    gtk_application_add_window(m_application, m_windows.back()->gtk_window());
    return m_windows.back().get();
}

DesktopWindow* DesktopApp::window_of(WebKitWebView* view) const {
    for (const auto& window : m_windows) {
        if (window->web_view() == view) return window.get();
    }
    return nullptr;
}

void DesktopApp::emit(std::string_view event, std::string payload_json) { emit_to({}, event, payload_json); }

void DesktopApp::emit_to(const std::string& window_label, std::string_view event, const std::string& payload_json) {
    const std::string name(event);
    // The payload is pasted in as a script expression, so it must be valid JSON; only the name is
    // quoted here. An event "a" with payload {} gives window.__shellEmit &&
    // window.__shellEmit("a", {}); which does nothing on a page without that function.
    const std::string script = "window.__shellEmit && window.__shellEmit(" + json_string(name) + ", " + payload_json +
                               ");";
    for (const auto& window : m_windows) {
        if (!window_label.empty() && window->label() != window_label) continue;
        if (!m_listeners.listens(window->label(), name)) continue;
        webkit_web_view_evaluate_javascript(window->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
#ifdef WRENFOLD_TEST_ENDPOINT
    // The endpoint gets the event even when no window listens for it.
    if (m_test_endpoint) {
        m_test_endpoint->broadcast(json{{"event", name}, {"payload", json::parse(payload_json)}}.dump(), window_label);
    }
#endif
}

void DesktopApp::send_to_channel(const std::string& window_label, long long channel, const std::string& message_json) {
    const std::string script = "window.__shellChannel && window.__shellChannel(" + std::to_string(channel) + ", " +
                               message_json + ");";
    // Channels need no registered listener, unlike events, and a message for an unknown label
    // reaches no page. The cast holds because m_windows contains nothing but DesktopWindow
    // objects.
    if (auto* target = static_cast<DesktopWindow*>(window(window_label))) {
        webkit_web_view_evaluate_javascript(target->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
#ifdef WRENFOLD_TEST_ENDPOINT
    if (m_test_endpoint) {
        m_test_endpoint->broadcast(json{{"channel", channel}, {"message", json::parse(message_json)}}.dump());
    }
#endif
}

void DesktopApp::post_to_main(std::function<void()> work) {
    // May be called from any thread, and defers the work even on the main one. Default priority
    // keeps it from waiting until the loop is idle, and posted closures run in the order they were
    // queued.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(work)), &free_posted);
}

Result<TrayIcon*, std::string> DesktopApp::show_tray(TraySpec spec) {
    auto tray = Tray::create(*this, std::move(spec));
    if (!tray) return fail(tray.error());
    // The new tray exists before the old one is freed, so a failed creation leaves the old icon in
    // place. Success ends the old one, and pointers returned for it earlier with it.
    m_tray = std::move(*tray);
    return static_cast<TrayIcon*>(m_tray.get());
}

bool DesktopApp::launch_desktop_entry(const std::string& path) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (info == nullptr) return false;
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, G_APP_LAUNCH_CONTEXT(launch), &error) != FALSE;
    g_clear_error(&error);
    g_object_unref(launch);
    g_object_unref(info);
    return launched;
}

void DesktopApp::exit(int code) {
    // Recorded before quitting, since run() reads it after the loop. The quit takes effect once
    // control returns to the loop, so the caller's remaining code still runs.
    m_exit_code = code;
    if (m_application != nullptr) g_application_quit(G_APPLICATION(m_application));
}

void DesktopApp::window_event(DesktopWindow& window, WindowEvent& event) {
    if (m_launch.builder.window_event) m_launch.builder.window_event(*this, window, event);
}

std::optional<std::string> DesktopApp::open_with_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
    // Copied out of the error before it is cleared, which frees the message. An empty result means
    // success.
    std::string text = error != nullptr ? error->message : "the default handler could not be started";
    g_clear_error(&error);
    return text;
}

// GIO's launching of the default handler keeps no state of the main loop's, so it may run on
// whichever thread asks.
bool DesktopApp::open_url(const std::string& url) {
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) != FALSE;
    g_clear_error(&error);
    return launched;
}

// Starts from a 404 and fills it in only when a file is found. An empty path and "/" both mean
// "/index.html". Test fixtures are tried only for "/__test/" paths that the page itself lacks.
DesktopApp::Served DesktopApp::serve_page(const std::string& path) const {
    Served served;
    std::string key = path.empty() || path == "/" ? "/index.html" : path;
    std::optional<PageFile> file = read_page_file(*context().page, key);
    if (!file && context().test_fixtures != nullptr && key.starts_with("/__test/")) {
        file = read_page_file(*context().test_fixtures, key);
    }
    if (!file) return served;
    served.status = status_ok;
    // Must come before the content type is moved out below. The prefix test also accepts a type
    // with parameters, such as "text/html; charset=utf-8".
    served.html = file->content_type.starts_with("text/html");
    served.content_type = std::move(file->content_type);
    served.body = std::move(file->body);
    return served;
}

// ---------------------------------------------------------------------------------------------
// Commands

void DesktopApp::invoke(CommandCall call, std::unique_ptr<CommandReply> reply) {
    // The gate decides from the name, the calling window and the page's origin alone, before
    // anything of the call is read.
    const auto granted = authorize_command(*context().access_table, call);
    // A refused call gets the gate's reason whether or not such a command exists, since the
    // handler is asked only afterwards.
    if (!granted) {
        reply->reject(json_string(granted.error()));
        return;
    }
    CommandHandler* handler = m_launch.builder.command_handler;
    if (handler == nullptr || !handler->serves(call.command)) {
        reply->reject(json_string(command_not_found(call.command)));
        return;
    }
    // Ownership of the reply goes to the handler, which may keep it and answer later, from another
    // thread if need be.
    handler->handle(*this, std::move(call), std::move(reply));
}

bool DesktopApp::opener_allows(const std::string& window_label, const std::string& url) const {
    // Asks as the application's own local page, whatever address the window's view holds at the
    // moment.
    return shell::opener_allows(*context().access_table, window_label, window_label,
                                Origin{Origin::Kind::Local, std::string(app_origin) + "/"}, url, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// DesktopServices: what the shell's own commands need a display for.

void DesktopApp::choose_files(Window* parent, const FileDialogOptions& options,
                              std::function<void(std::vector<std::string> picked)> done) {
    // The parent must be a window of this shell; a null one stays null through the cast.
    open_file_dialog(static_cast<DesktopWindow*>(parent), options, std::move(done));
}

void DesktopApp::show_message(Window* parent, const MessageDialogOptions& options,
                              std::function<void(bool confirmed)> done) {
    show_message_dialog(static_cast<DesktopWindow*>(parent), options, std::move(done));
}

std::optional<std::string> DesktopApp::register_shortcuts(const std::vector<std::string>& shortcuts,
                                                          const std::string& window_label, long long channel) {
    // m_shortcuts is made in start(), so the shortcut calls are valid only from then on, which
    // includes the setup hook.
    return m_shortcuts->grab_all(shortcuts, window_label, channel);
}

void DesktopApp::unregister_shortcuts(const std::vector<std::string>& shortcuts) {
    for (const auto& shortcut : shortcuts) m_shortcuts->release(shortcut);
}

void DesktopApp::unregister_all_shortcuts() { m_shortcuts->release_all(); }

bool DesktopApp::shortcut_registered(const std::string& shortcut) const { return m_shortcuts->grabbed(shortcut); }

}  // namespace wrenfold::shell::gtk

// ---------------------------------------------------------------------------------------------
// The module's entry point.

extern "C" __attribute__((visibility("default"))) int wrenfold_desktop_run(wrenfold::shell::ShellLaunch* launch) {
    // The application lives on this stack frame, so its destructor has stopped the jobs and freed
    // the windows before the caller gets the result. The launch data is held by reference and must
    // outlive the call.
    wrenfold::shell::gtk::DesktopApp app(*launch);
    return static_cast<int>(app.run());
}
