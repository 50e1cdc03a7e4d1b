#pragma once

// The widget shell's part of the application: its start-up, its commands, the control centre,
// the tray and the widget window's events. Everything here runs on the main thread.

#include "shell/shell.h"
#include "widget_shell/presentation.h"
#include "widget_shell/state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::widget_shell {

inline constexpr const char* main_window_label = "main";
inline constexpr const char* control_center_label = "control-center";

inline constexpr std::string_view invalid_settings_panel_text = "the requested settings panel is invalid";
// The privacy pane that grants reading the keyboard; this desktop has no such pane, so the opener
// answers that nothing handles the address.
inline constexpr std::string_view input_monitoring_address =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";

// The tray menu's item ids.
namespace tray_items {
inline constexpr const char* show_widget = "show-widget";
inline constexpr const char* hide_widget = "hide-widget";
inline constexpr const char* always_on_top = "always-on-top";
inline constexpr const char* open_settings = "open-settings";
inline constexpr const char* quit = "quit";
}  // namespace tray_items

// The presentation rules with the timers they start. `initialize` puts it under management after
// the state it works on; the timers hold the presenter weakly, so a step posted after it is gone
// does nothing.
class WidgetShell {
public:
    WidgetShell(shell::AppHandle& app, WidgetShellState& state);
    WidgetShell(const WidgetShell&) = delete;
    WidgetShell& operator=(const WidgetShell&) = delete;

    [[nodiscard]] WidgetPresenter& presenter() noexcept { return *m_presenter; }
    [[nodiscard]] WidgetShellState& state() noexcept { return m_state; }
    // The tray icon the shell showed, if any; it lives as long as the application.
    void set_tray(shell::TrayIcon* tray) noexcept { m_tray = tray; }
    [[nodiscard]] bool tray_shown() const { return m_tray != nullptr && m_tray->shown(); }

private:
    WidgetShellState& m_state;
    shell::TrayIcon* m_tray = nullptr;
    ThreadStepScheduler m_scheduler;
    // After the scheduler, so that it goes first and no timer step finds it half gone.
    std::shared_ptr<WidgetPresenter> m_presenter;
};

// The widget shell's start-up, the set-up hook's last step: the accessory activation policy, the
// widget placed in the top-right corner of its work area and turned into the panel (which ends
// shown, without focus), then the tray. Needs the `WidgetShellState` under management; the
// first failure's text is the answer.
[[nodiscard]] std::optional<std::string> initialize(shell::AppHandle& app);

// ---- The commands; nothing or the error's text (the grid's layout for the rows) ----
[[nodiscard]] std::optional<std::string> show_widget_window(shell::AppHandle& app);
[[nodiscard]] std::optional<std::string> hide_widget_window(shell::AppHandle& app);
[[nodiscard]] std::optional<std::string> set_widget_always_on_top(shell::AppHandle& app, bool always_on_top);
[[nodiscard]] std::optional<std::string> present_widget_attention(shell::AppHandle& app,
                                                                  WidgetAttentionDismissMode mode);
[[nodiscard]] std::optional<std::string> set_widget_detail_expanded(shell::AppHandle& app, bool expanded);
[[nodiscard]] Result<WidgetAllTasksLayout, std::string> set_widget_all_tasks_rows(shell::AppHandle& app,
                                                                                  std::uint16_t requested_rows);
// Opens the control centre on the settings (the only `panel` there is), making it on first use.
[[nodiscard]] std::optional<std::string> open_control_center_window(shell::AppHandle& app,
                                                                    const std::optional<std::string>& panel);
// Hides the control centre when it exists; it is never destroyed.
[[nodiscard]] std::optional<std::string> close_control_center_window(shell::AppHandle& app);
[[nodiscard]] std::optional<std::string> open_input_monitoring_settings(shell::AppHandle& app);

// The tray's menu and icon; the check item is kept in the state. The error is the shell's.
[[nodiscard]] Result<void, WidgetShellError> build_tray(shell::AppHandle& app, WidgetShellState& state);
// What choosing a tray menu item does.
void handle_tray_item(shell::AppHandle& app, std::string_view item_id);
// Puts the tray menu's items that nothing else offers under the control centre's page while no
// tray host shows the icon, and takes them away once one does.
void offer_tray_items_missing(shell::AppHandle& app);

// Receives every event of every window before the close handling.
void handle_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event);

}  // namespace wrenfold::widget_shell
