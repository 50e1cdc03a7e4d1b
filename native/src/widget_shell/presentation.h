#pragma once

// When the widget is pinned above other windows, when it may take the keyboard and when it goes
// back to the normal level: the commands that show, hide, pin and present the widget, the focus
// rules, and the two delayed steps (the focus check and the end of an attention presentation).
// Everything here runs on the main thread; the delayed steps are started through a scheduler,
// which the application backs with short-lived named threads and tests with a clock of their own.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/panel.h"
#include "widget_shell/errors.h"
#include "widget_shell/state.h"
#include "widget_shell/widget_panel.h"
#include "widget_shell/widget_window.h"

namespace wrenfold::widget_shell {

inline constexpr std::string_view always_on_top_changed_event = "vellumgate://widget-always-on-top-changed";
inline constexpr std::string_view presentation_timer_name = "wrenfold-widget-presentation";
inline constexpr std::string_view focus_reconcile_timer_name = "wrenfold-widget-focus-reconcile";
// How long the panel has to become the key window after being asked to.
inline constexpr std::chrono::milliseconds focus_reconcile_delay{150};

// How an attention presentation ends: when another window is activated, or after 3 or 5 seconds.
enum class WidgetAttentionDismissMode { FocusChange, ThreeSeconds, FiveSeconds };

[[nodiscard]] std::string_view dismiss_mode_name(WidgetAttentionDismissMode mode) noexcept;
// The mode from its JSON form: one of the names "focus-change", "3s", "5s", or a one-key object
// {"3s": null}. Anything else is refused with the argument decoder's text.
[[nodiscard]] Result<WidgetAttentionDismissMode, std::string> parse_dismiss_mode(const nlohmann::json& value);

// Runs one step on the main thread once a delay has passed.
class StepScheduler {
public:
    virtual ~StepScheduler() = default;
    // Starts the timer `name`; the error is the text of a timer that could not be started.
    [[nodiscard]] virtual Result<void, std::string> schedule(std::string_view name, std::chrono::milliseconds delay,
                                                             std::function<void()> step) = 0;
};

// Each timer is a thread of the timer's name that sleeps once, posts its step to the main thread
// and ends. Destroying the scheduler stops the threads still sleeping, drops their steps and
// joins them all. Timers are started on the main thread only.
class ThreadStepScheduler final : public StepScheduler {
public:
    // Hands a step to the main thread; called on the timer's thread.
    using PostToMain = std::function<void(std::function<void()> step)>;

    explicit ThreadStepScheduler(PostToMain post) : m_post(std::move(post)) {}
    ~ThreadStepScheduler() override = default;
    ThreadStepScheduler(const ThreadStepScheduler&) = delete;
    ThreadStepScheduler& operator=(const ThreadStepScheduler&) = delete;

    [[nodiscard]] Result<void, std::string> schedule(std::string_view name, std::chrono::milliseconds delay,
                                                     std::function<void()> step) override;

private:
    struct Timer {
        std::atomic<bool> finished{false};
        std::jthread thread;  // after the flag it sets, so that it is joined first
    };

    PostToMain m_post;
    // The sleeping timers wait on it with their own stop tokens; nothing else is guarded by it.
    std::mutex m_sleep_mutex;
    std::condition_variable_any m_sleep;
    // Last, so that its threads are stopped and joined before anything above goes.
    std::list<std::unique_ptr<Timer>> m_timers;
};

// What the presentation rules act on besides the state: the panels, the timers and the pages.
struct WidgetShellServices {
    platform::PanelHost* panels = nullptr;
    StepScheduler* scheduler = nullptr;
    EventSink emit;
};

// The widget-level operations over the state and the panel. Shared: the timers' steps hold it
// weakly, so a step that runs after it is gone does nothing. Main thread only.
class WidgetPresenter : public std::enable_shared_from_this<WidgetPresenter> {
public:
    // `state` and the services must outlive the presenter.
    [[nodiscard]] static std::shared_ptr<WidgetPresenter> create(WidgetShellState& state, WidgetShellServices services);

    [[nodiscard]] WidgetPanel& panel() noexcept { return m_panel; }

    // ---- The commands (the caller has found the window "main"); nothing or the error's text ----
    // Shows the widget and gives it the keyboard.
    [[nodiscard]] std::optional<std::string> show_widget_window();
    [[nodiscard]] std::optional<std::string> hide_widget_window();
    [[nodiscard]] std::optional<std::string> set_widget_always_on_top(bool always_on_top);
    // Brings the widget forward without taking the keyboard, until the dismiss mode ends it.
    [[nodiscard]] std::optional<std::string> present_widget_attention(WidgetAttentionDismissMode mode);

    // ---- Widget-level operations ----
    // The normal level, then behind other windows; both steps run, the first error wins.
    [[nodiscard]] Result<void, WidgetShellError> demote_transient_widget();
    // Hidden, then the normal level; both steps run, the first error wins.
    [[nodiscard]] Result<void, WidgetShellError> dismiss_transient_widget();
    // Pins or unpins the widget, keeps the tray's check item in step and tells the pages.
    [[nodiscard]] Result<void, WidgetShellError> apply_widget_always_on_top(bool on);
    // After a focused show: confirms the focus now, or checks again after the reconcile delay.
    [[nodiscard]] std::optional<std::string> reconcile_focused_presentation(std::uint64_t token,
                                                                            FocusedPresentationStart start);

    // ---- Sizes (the window is "main") ----
    // The work area of the window's monitor, else of the primary monitor.
    [[nodiscard]] Result<WidgetWorkArea, WidgetShellError> current_widget_work_area(const WidgetWindow& window);
    // Puts the compact widget in the top-right corner of its work area.
    [[nodiscard]] Result<void, WidgetShellError> place_widget(WidgetWindow& window);
    // The widget's part of start-up, after the activation policy and before the tray: places
    // the widget, then turns its window into the panel, which ends shown.
    [[nodiscard]] Result<void, WidgetShellError> place_and_configure(WidgetWindow& window);
    // Gives the window the size of `mode` and places it: at `restore` when given, else by the
    // edge rule within `work_area` when its position and size are known, else where it is.
    [[nodiscard]] Result<void, WidgetShellError> resize_widget_window(WidgetWindow& window, WidgetMode mode,
                                                                      std::uint8_t rows,
                                                                      const std::optional<WidgetWorkArea>& work_area,
                                                                      const std::optional<PhysicalPosition>& restore,
                                                                      const WidgetDetailSize& detail);
    // Takes the window's current content size as the detail size, when it is a valid one.
    void remember_current_detail_size(const WidgetWindow& window);
    // Expands the widget to its detail size (giving it the keyboard) or collapses it.
    [[nodiscard]] std::optional<std::string> set_widget_detail_expanded(WidgetWindow& window, bool expanded);
    // Shows the ALL TASKS grid with as many of the requested rows as fit.
    [[nodiscard]] Result<WidgetAllTasksLayout, std::string> set_widget_all_tasks_rows(WidgetWindow& window,
                                                                                      std::uint16_t requested_rows);

    // ---- Events of the widget window ----
    void focus_gained();
    void focus_lost();
    // The window was resized to this physical size. The expanded widget remembers the size in
    // points when it is a valid detail size; a scale that could not be read drops the event.
    void window_resized(double physical_width, double physical_height, std::optional<double> scale_factor);

private:
    WidgetPresenter(WidgetShellState& state, WidgetShellServices services);

    void check_focus(std::uint64_t token);
    // Ends the presentation a failed step began and demotes the widget unless it is pinned.
    void end_failed_presentation();
    // Writes the detail size at once, when leaving the expanded mode.
    void persist_current_detail_size();
    void end_attention(std::uint64_t token);

    WidgetShellState& m_state;
    WidgetShellServices m_services;
    WidgetPanel m_panel;
};

}  // namespace wrenfold::widget_shell
