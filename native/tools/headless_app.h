#pragma once

// The application without a display, for the command runner and the tests: windows that only
// remember their state, no tray, no desktop services unless a test lends some, and a main-thread
// queue that the owner drains while it waits. With no desktop to hand a URL to, the opener writes
// it down instead: each URL becomes one line of the file that WRENFOLD_INVOKE_OPENED_URLS names,
// and without that variable nothing takes a URL.

#include "platform/foreground.h"
#include "platform/panel.h"
#include "shell/asset_scope.h"
#include "shell/blocking_pool.h"
#include "shell/shell.h"
#include "shell/state_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::tools {

// The file the headless opener records the URLs it was handed in.
inline constexpr const char* opened_urls_variable = "WRENFOLD_INVOKE_OPENED_URLS";
// The file the headless application records the desktop entries it was asked to launch in.
inline constexpr const char* launched_entries_variable = "WRENFOLD_INVOKE_LAUNCHED_ENTRIES";

// Appends `text` as one line to the file that the environment variable `variable` names, in one
// write to a file opened for appending, so that lines from several threads or processes never
// mix. False without the variable, and for a text that holds a line break, which could not be
// told from two.
[[nodiscard]] inline bool record_line(const char* variable, const std::string& text) {
    const char* record = std::getenv(variable);
    if (record == nullptr || *record == '\0' || text.empty() || text.find_first_of("\r\n") != std::string::npos) {
        return false;
    }
    const int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string line = text + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && written;
}

class HeadlessWindow final : public shell::Window {
public:
    explicit HeadlessWindow(shell::WindowConfig config) : m_config(std::move(config)), m_visible(m_config.visible) {}
    [[nodiscard]] const std::string& label() const override { return m_config.label; }
    void show() override { m_visible = true; }
    void hide() override { m_visible = false; }
    [[nodiscard]] bool is_visible() const override { return m_visible; }
    void set_always_on_top(bool on_top) override { m_config.always_on_top = on_top; }
    void move_to(int x, int y) override { m_position = {x, y}; }
    void resize(int width, int height) override {
        m_config.width = width;
        m_config.height = height;
    }
    void present() override { m_visible = true; }
    [[nodiscard]] std::optional<shell::MonitorArea> work_area() const override { return screen; }
    // No pointer ever pressed a button in the window, so there is no drag to start.
    void start_dragging() override {}
    void toggle_maximize() override {
        if (m_config.resizable) m_maximized = !m_maximized;
    }
    [[nodiscard]] int scale_factor() const override { return m_scale; }
    // A display of more device pixels per logical one; the screen keeps its logical size.
    void set_scale_factor(int scale) { m_scale = scale; }
    [[nodiscard]] shell::WindowPoint outer_position() const override { return m_position; }
    [[nodiscard]] shell::WindowSize outer_size() const override { return inner_size(); }
    [[nodiscard]] shell::WindowSize inner_size() const override { return {m_config.width, m_config.height}; }
    [[nodiscard]] std::optional<shell::MonitorArea> monitor_work_area() const override {
        return m_visible ? std::optional(screen) : std::nullopt;
    }
    [[nodiscard]] std::optional<shell::MonitorArea> primary_work_area() const override { return screen; }
    void set_min_size(int width, int height) override {
        m_config.min_width = width;
        m_config.min_height = height;
    }
    void set_resizable(bool resizable) override { m_config.resizable = resizable; }
    void set_title(const std::string& title) override { m_config.title = title; }
    [[nodiscard]] std::string url() const override { return m_url; }
    void navigate(const std::string& url) override { m_url = url; }
    void center() override {
        m_position = {(screen.width - m_config.width) / 2, (screen.height - m_config.height) / 2};
    }
    // A headless window is never the key window.
    void focus() override { m_visible = true; }
    void set_actions(std::vector<shell::WindowAction> actions,
                     std::function<void(const std::string& action_id)> on_action) override {
        m_actions = std::move(actions);
        m_on_action = std::move(on_action);
    }
    [[nodiscard]] const std::vector<shell::WindowAction>& actions() const { return m_actions; }
    // Chooses an offered action as a click on its button would.
    void choose_action(const std::string& action_id) const {
        if (m_on_action) m_on_action(action_id);
    }
    [[nodiscard]] bool maximized() const { return m_maximized; }
    [[nodiscard]] const shell::WindowConfig& config() const { return m_config; }

    // One monitor of 1920 x 1080 at scale 1, all of it work area.
    static constexpr shell::MonitorArea screen{0, 0, 1920, 1080};

private:
    shell::WindowConfig m_config;
    bool m_visible;
    shell::WindowPoint m_position;
    int m_scale = 1;
    std::string m_url = "app://localhost/" + m_config.url;
    bool m_maximized = false;
    std::vector<shell::WindowAction> m_actions;
    std::function<void(const std::string& action_id)> m_on_action;
};

// A panel over a headless window: it shows and hides the window, and is never the key window,
// since no keyboard reaches a headless application.
class HeadlessPanel final : public platform::Panel {
public:
    explicit HeadlessPanel(HeadlessWindow& window) : m_window(window) {}
    [[nodiscard]] const std::string& label() const override { return m_window.label(); }
    [[nodiscard]] platform::PanelResult<void> show() override {
        m_window.show();
        return {};
    }
    [[nodiscard]] platform::PanelResult<void> hide() override {
        m_window.hide();
        return {};
    }
    [[nodiscard]] platform::PanelResult<void> order_back() override { return {}; }
    [[nodiscard]] platform::PanelResult<bool> is_visible() const override { return m_window.is_visible(); }
    void set_accepts_keyboard(bool) override {}
    [[nodiscard]] platform::PanelResult<void> show_and_make_key() override { return show(); }
    [[nodiscard]] platform::PanelResult<void> resign_key() override { return {}; }
    [[nodiscard]] platform::PanelResult<bool> is_key() const override { return false; }
    [[nodiscard]] platform::PanelResult<void> focus_web_view() override { return {}; }
    void set_level(platform::PanelLevel level) override {
        m_window.set_always_on_top(level == platform::PanelLevel::Floating);
    }
    void set_collection_behavior(platform::PanelCollectionBehavior) override {}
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
    [[nodiscard]] platform::PanelResult<void> track_pointer(platform::PanelPointerListener) override { return {}; }

private:
    HeadlessWindow& m_window;
};

// A tray that keeps what it was shown with and the check items' states.
class HeadlessTray final : public shell::TrayIcon {
public:
    explicit HeadlessTray(shell::TraySpec spec) : m_spec(std::move(spec)) {}
    void set_checked(std::string_view item_id, bool checked) override {
        for (auto& item : m_spec.items) {
            if (item.kind == shell::TrayMenuItem::Kind::Check && item.id == item_id) item.checked = checked;
        }
    }
    [[nodiscard]] bool shown() const override { return m_shown; }
    // A host starting or stopping to show the icon.
    void set_shown(bool shown) {
        m_shown = shown;
        if (m_spec.on_shown) m_spec.on_shown(shown);
    }
    [[nodiscard]] const shell::TraySpec& spec() const { return m_spec; }
    // Chooses an item as the host would.
    void choose(const std::string& item_id) const {
        if (m_spec.on_item) m_spec.on_item(item_id);
    }

private:
    shell::TraySpec m_spec;
    bool m_shown = true;
};

class HeadlessApp;

class HeadlessPanelHost final : public platform::PanelHost {
public:
    explicit HeadlessPanelHost(HeadlessApp& app) : m_app(app) {}
    [[nodiscard]] platform::Panel* panel(std::string_view window_label) override {
        for (auto& panel : m_panels) {
            if (panel->label() == window_label) return panel.get();
        }
        return nullptr;
    }
    [[nodiscard]] platform::PanelResult<platform::Panel*> convert(std::string_view window_label) override;

private:
    HeadlessApp& m_app;
    std::vector<std::unique_ptr<HeadlessPanel>> m_panels;
};

class HeadlessApp final : public shell::AppHandle {
public:
    explicit HeadlessApp(shell::AppContext context, shell::DesktopPaths paths = {})
        : m_context(std::move(context)), m_paths(std::move(paths)), m_pool(4) {
        for (const auto& config : m_context.windows) {
            if (config.create_at_start) create_window(config);
        }
    }
    // No posted work runs from here on: the work still queued is dropped, and so is any posted
    // later, so that a thread of a state that waits for the main thread learns that nothing will
    // come and ends before the states are gone. The queue and its lock outlive the states.
    ~HeadlessApp() override {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            dropped.swap(m_posted);
        }
    }
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    [[nodiscard]] const shell::AppContext& context() const override { return m_context; }
    [[nodiscard]] shell::StateRegistry& states() override { return m_states; }
    [[nodiscard]] shell::AssetScope& asset_scope() override { return m_scope; }
    [[nodiscard]] shell::BlockingPool& blocking_pool() override { return m_pool; }
    [[nodiscard]] const shell::DesktopPaths& paths() const override { return m_paths; }
    [[nodiscard]] shell::EventListeners& event_listeners() override { return m_listeners; }
    [[nodiscard]] std::vector<std::string> current_deep_links() const override { return m_deep_links; }
    [[nodiscard]] shell::DesktopServices* desktop() override { return m_desktop; }
    [[nodiscard]] shell::Window* window(std::string_view label) override { return headless_window(label); }
    [[nodiscard]] platform::PanelHost& panels() override { return m_panels; }
    // No desktop, so no application in front, unless a test lends one.
    [[nodiscard]] platform::ForegroundApplications* foreground() override { return m_foreground; }
    [[nodiscard]] HeadlessWindow* headless_window(std::string_view label) {
        for (auto& window : m_windows) {
            if (window->label() == label) return window.get();
        }
        return nullptr;
    }
    shell::Window* create_window(const shell::WindowConfig& config) override {
        if (window(config.label) != nullptr) return nullptr;
        m_windows.push_back(std::make_unique<HeadlessWindow>(config));
        return m_windows.back().get();
    }
    void emit(std::string_view, std::string) override {}
    void post_to_main(std::function<void()> work) override {
        {
            std::lock_guard lock(m_mutex);
            // Work posted after the end is dropped on the way out, after the lock is released.
            if (m_closed) return;
            m_posted.push_back(std::move(work));
        }
        m_wake.notify_all();
    }
    // How much posted work waits for the main thread.
    [[nodiscard]] std::size_t posted() {
        std::lock_guard lock(m_mutex);
        return m_posted.size();
    }
    // The URL becomes one line of the file that WRENFOLD_INVOKE_OPENED_URLS names; no handler would
    // take a URL holding a line break anyway.
    [[nodiscard]] bool open_url(const std::string& url) override { return record_line(opened_urls_variable, url); }
    // No tray unless a test asks for one, which then records what was shown and set.
    [[nodiscard]] Result<shell::TrayIcon*, std::string> show_tray(shell::TraySpec spec) override {
        if (!m_tray_host) return static_cast<shell::TrayIcon*>(nullptr);
        m_tray = std::make_unique<HeadlessTray>(std::move(spec));
        return static_cast<shell::TrayIcon*>(m_tray.get());
    }
    [[nodiscard]] std::optional<std::string> set_activation_policy(shell::ActivationPolicy policy) override {
        m_policy = policy;
        return std::nullopt;
    }
    [[nodiscard]] shell::ActivationPolicy activation_policy() const override { return m_policy; }
    // Nothing is launched without a desktop: the entry's path becomes one line of the file that
    // WRENFOLD_INVOKE_LAUNCHED_ENTRIES names.
    [[nodiscard]] bool launch_desktop_entry(const std::string& path) override {
        return record_line(launched_entries_variable, path);
    }
    void exit(int code) override { m_exit_code = code; }
    [[nodiscard]] std::optional<int> exit_code() const { return m_exit_code; }

    // Runs posted work until `done` holds.
    void run_until(const std::function<bool()>& done) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (!m_posted.empty()) {
                auto work = std::move(m_posted.front());
                m_posted.pop_front();
                lock.unlock();
                work();
                lock.lock();
            }
            if (done()) return;
            m_wake.wait(lock);
        }
    }
    std::mutex& mutex() { return m_mutex; }
    void wake() { m_wake.notify_all(); }

    // What a test stands in for the desktop with; nothing by default.
    void set_desktop(shell::DesktopServices* desktop) { m_desktop = desktop; }
    void set_deep_links(std::vector<std::string> links) { m_deep_links = std::move(links); }
    void set_foreground(platform::ForegroundApplications* foreground) { m_foreground = foreground; }
    // Lets `show_tray` show a recording tray.
    void set_tray_host(bool present) { m_tray_host = present; }
    [[nodiscard]] HeadlessTray* tray() { return m_tray.get(); }

private:
    shell::AppContext m_context;
    shell::DesktopPaths m_paths;
    shell::EventListeners m_listeners;
    std::vector<std::string> m_deep_links;
    shell::DesktopServices* m_desktop = nullptr;
    platform::ForegroundApplications* m_foreground = nullptr;
    bool m_tray_host = false;
    std::unique_ptr<HeadlessTray> m_tray;
    shell::ActivationPolicy m_policy = shell::ActivationPolicy::Regular;
    std::optional<int> m_exit_code;
    // Before the states, so that their threads may post work as long as the states live.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_posted;  // under m_mutex
    bool m_closed = false;  // under m_mutex
    shell::StateRegistry m_states;
    shell::AssetScope m_scope;
    shell::BlockingPool m_pool;
    std::vector<std::unique_ptr<HeadlessWindow>> m_windows;
    // Declared after the windows, so that the panels over them go first.
    HeadlessPanelHost m_panels{*this};
};

inline platform::PanelResult<platform::Panel*> HeadlessPanelHost::convert(std::string_view window_label) {
    if (platform::Panel* existing = panel(window_label)) return existing;
    HeadlessWindow* window = m_app.headless_window(window_label);
    if (window == nullptr) return fail(platform::PanelError{"no window " + std::string(window_label)});
    m_panels.push_back(std::make_unique<HeadlessPanel>(*window));
    return m_panels.back().get();
}

}  // namespace wrenfold::tools
