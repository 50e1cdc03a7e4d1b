#pragma once

// A scripted stand-in for the desktop-app layer (platform/desktop_app.h), for tests of the Codex
// desktop relaunch and of what calls it: an installed or missing application, running instances
// that refuse to quit, quit after a while or never, and opens whose completion comes after a
// while, never, is dropped or comes from another thread, followed by an instance that shows up
// after a while. Time is the fake clock's: a wait of ten seconds takes none. Every call is
// recorded in order as text ("application_url com.openai.codex", "running", "quit 2",
// "open /Applications/Codex.app"), and every open's configuration is kept.

#include "platform/desktop_app.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wrenfold::tests {

using namespace std::chrono_literals;

// A clock whose time moves only by the sleeps of the code under test (or `advance`); alarms set
// for a time run, in time order, on the sleeping thread as the time passes them.
class FakeDesktopAppClock final : public platform::DesktopAppClock {
public:
    [[nodiscard]] time_point now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void sleep_for(std::chrono::milliseconds pause) override {
        {
            std::lock_guard lock(m_mutex);
            ++m_sleeps;
        }
        advance(pause);
    }
    void advance(std::chrono::steady_clock::duration by) {
        time_point until;
        {
            std::lock_guard lock(m_mutex);
            until = m_now + by;
        }
        for (;;) {
            std::function<void()> due;
            {
                std::lock_guard lock(m_mutex);
                auto first = m_alarms.begin();
                if (first == m_alarms.end() || first->first > until) {
                    m_now = until;
                    return;
                }
                m_now = std::max(m_now, first->first);
                due = std::move(first->second);
                m_alarms.erase(first);
            }
            due();
        }
    }
    // Runs `work` once the time reaches `at`.
    void at(time_point at, std::function<void()> work) {
        std::lock_guard lock(m_mutex);
        m_alarms.emplace(at, std::move(work));
    }
    [[nodiscard]] time_point start() const { return m_start; }
    // The time since the clock was made.
    [[nodiscard]] std::chrono::steady_clock::duration elapsed() const { return now() - m_start; }
    [[nodiscard]] int sleeps() const {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

private:
    mutable std::mutex m_mutex;
    const time_point m_start{std::chrono::hours{1}};
    time_point m_now{m_start};
    std::multimap<time_point, std::function<void()>> m_alarms;
    int m_sleeps = 0;
};

// One instance of the application the fake lists.
struct FakeInstance {
    std::uint64_t id = 0;
    // Listed, but already ended.
    bool terminated = false;
    bool refuses_quit = false;
    // How long after the quit request it ends; never when absent.
    std::optional<std::chrono::milliseconds> quits_after = 0ms;
};

// What an open does.
struct FakeOpen {
    enum class Completion {
        Calls,  // the completion is called `completes_after` after the open (at once: inside the call)
        Drops,  // the completion is let go of without a call
        Keeps,  // the completion is kept and never called
        Thread,  // the completion is called from another thread, in real time
    };
    Completion completion = Completion::Calls;
    std::chrono::milliseconds completes_after = 0ms;
    bool application_returned = true;
    bool no_error = true;
    // How long after the completion a new instance shows up as running; never when absent.
    std::optional<std::chrono::milliseconds> appears_after = 0ms;
};

class FakeDesktopAppController final : public platform::DesktopAppController {
public:
    // Reads the time from `clock`; an open that completes after a while needs the fake clock.
    explicit FakeDesktopAppController(platform::DesktopAppClock& clock)
        : m_clock(clock), m_fake_clock(dynamic_cast<FakeDesktopAppClock*>(&clock)) {}
    ~FakeDesktopAppController() override {
        for (auto& thread : m_threads) thread.join();
    }
    FakeDesktopAppController(const FakeDesktopAppController&) = delete;
    FakeDesktopAppController& operator=(const FakeDesktopAppController&) = delete;

    // The script; set before the code under test runs.
    std::optional<std::string> installed_at = "/Applications/Codex.app";
    std::vector<FakeInstance> instances;
    FakeOpen open;

    [[nodiscard]] std::optional<std::string> application_url(std::string_view bundle_identifier) override {
        record("application_url " + std::string(bundle_identifier));
        if (bundle_identifier != platform::codex_desktop_bundle_identifier) return std::nullopt;
        return installed_at;
    }
    [[nodiscard]] std::vector<platform::RunningApplication> running_applications(std::string_view) override {
        record("running");
        const auto now = m_clock.now();
        std::lock_guard lock(m_mutex);
        std::vector<platform::RunningApplication> listed;
        for (const auto& instance : instances) {
            const auto ended = m_ends.find(instance.id);
            listed.push_back({instance.id, instance.terminated || (ended != m_ends.end() && ended->second <= now)});
        }
        for (const auto& [id, appears] : m_appearing) {
            if (appears <= now) listed.push_back({id, false});
        }
        return listed;
    }
    [[nodiscard]] bool request_quit(const platform::RunningApplication& application) override {
        record("quit " + std::to_string(application.id));
        const auto now = m_clock.now();
        std::lock_guard lock(m_mutex);
        for (const auto& instance : instances) {
            if (instance.id != application.id) continue;
            if (instance.refuses_quit) return false;
            if (instance.quits_after) m_ends.emplace(instance.id, now + *instance.quits_after);
            return true;
        }
        return false;
    }
    void open_application(const std::string& application_url, platform::OpenConfiguration configuration,
                          platform::OpenCompletion completion) override {
        record("open " + application_url);
        {
            std::lock_guard lock(m_mutex);
            m_configurations.push_back(std::move(configuration));
        }
        switch (open.completion) {
            case FakeOpen::Completion::Calls:
                if (open.completes_after == 0ms || m_fake_clock == nullptr) return complete(completion);
                m_fake_clock->at(m_clock.now() + open.completes_after,
                                 [this, completion = std::move(completion)] { complete(completion); });
                return;
            case FakeOpen::Completion::Drops: return;
            case FakeOpen::Completion::Keeps: m_kept = std::move(completion); return;
            case FakeOpen::Completion::Thread:
                m_threads.emplace_back([this, completion = std::move(completion)] {
                    std::this_thread::sleep_for(open.completes_after);
                    complete(completion);
                });
                return;
        }
    }

    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // The calls without the polls of the running instances, which depend on how long a wait took.
    [[nodiscard]] std::vector<std::string> actions() const {
        auto all = calls();
        std::erase(all, "running");
        return all;
    }
    [[nodiscard]] std::vector<platform::OpenConfiguration> configurations() const {
        std::lock_guard lock(m_mutex);
        return m_configurations;
    }
    // When the last completion was called.
    [[nodiscard]] std::optional<platform::DesktopAppClock::time_point> completed_at() const {
        std::lock_guard lock(m_mutex);
        return m_completed_at;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    void complete(const platform::OpenCompletion& completion) {
        const auto now = m_clock.now();
        {
            std::lock_guard lock(m_mutex);
            m_completed_at = now;
            if (open.appears_after) m_appearing.emplace_back(next_id(), now + *open.appears_after);
        }
        completion(open.application_returned, open.no_error);
    }
    std::uint64_t next_id() const {
        std::uint64_t highest = 0;
        for (const auto& instance : instances) highest = std::max(highest, instance.id);
        return highest + 1 + m_appearing.size();
    }

    platform::DesktopAppClock& m_clock;
    FakeDesktopAppClock* m_fake_clock;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<platform::OpenConfiguration> m_configurations;
    std::map<std::uint64_t, platform::DesktopAppClock::time_point> m_ends;
    std::vector<std::pair<std::uint64_t, platform::DesktopAppClock::time_point>> m_appearing;
    std::optional<platform::DesktopAppClock::time_point> m_completed_at;
    platform::OpenCompletion m_kept;
    std::vector<std::thread> m_threads;
};

}  // namespace wrenfold::tests
