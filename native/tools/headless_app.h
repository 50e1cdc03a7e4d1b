#pragma once

// The application without a display, for the command runner and the tests: windows that only
// remember their state, no tray, and a main-thread queue that the owner drains while it waits.

#include "shell/asset_scope.h"
#include "shell/blocking_pool.h"
#include "shell/shell.h"
#include "shell/state_registry.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::tools {

class HeadlessWindow final : public shell::Window {
public:
    explicit HeadlessWindow(shell::WindowConfig config) : m_config(std::move(config)), m_visible(m_config.visible) {}
    [[nodiscard]] const std::string& label() const override { return m_config.label; }
    void show() override { m_visible = true; }
    void hide() override { m_visible = false; }
    [[nodiscard]] bool is_visible() const override { return m_visible; }
    void set_always_on_top(bool on_top) override { m_config.always_on_top = on_top; }
    void move_to(int, int) override {}
    void resize(int width, int height) override {
        m_config.width = width;
        m_config.height = height;
    }
    void present() override { m_visible = true; }
    [[nodiscard]] std::optional<shell::MonitorArea> work_area() const override {
        return shell::MonitorArea{0, 0, 1920, 1080};
    }

private:
    shell::WindowConfig m_config;
    bool m_visible;
};

class HeadlessApp final : public shell::AppHandle {
public:
    explicit HeadlessApp(shell::AppContext context) : m_context(std::move(context)), m_pool(4) {
        for (const auto& config : m_context.windows) {
            if (config.create_at_start) create_window(config);
        }
    }

    [[nodiscard]] const shell::AppContext& context() const override { return m_context; }
    [[nodiscard]] shell::StateRegistry& states() override { return m_states; }
    [[nodiscard]] shell::AssetScope& asset_scope() override { return m_scope; }
    [[nodiscard]] shell::BlockingPool& blocking_pool() override { return m_pool; }
    [[nodiscard]] shell::Window* window(std::string_view label) override {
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
            m_posted.push_back(std::move(work));
        }
        m_wake.notify_all();
    }
    bool show_tray(std::string, std::vector<shell::TrayMenuItem>, std::function<void(const std::string&)>) override {
        return false;
    }
    void exit(int) override {}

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

private:
    shell::AppContext m_context;
    shell::StateRegistry m_states;
    shell::AssetScope m_scope;
    shell::BlockingPool m_pool;
    std::vector<std::unique_ptr<HeadlessWindow>> m_windows;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_posted;
};

}  // namespace wrenfold::tools
