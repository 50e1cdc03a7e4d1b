/*
 * Pairs each widget command that takes an argument with a request struct and a read overload,
 * chosen by the struct's type, that fills it. Commands without arguments take only the Invocation.
 * The field defaults, such as false or zero rows, look like real values, so a false from read has
 * to stop the call before its command runs; [[nodiscard]] lets the compiler warn when that result
 * is ignored.
 */
#pragma once

#include "command_dispatch/command_dispatch.h"
#include "widget_shell/widget_shell.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wrenfold::command_dispatch {

// "alwaysOnTop".
struct SetWidgetAlwaysOnTopRequest {
    bool always_on_top = false;
};
[[nodiscard]] bool read(common::CallArguments& arguments, SetWidgetAlwaysOnTopRequest& request);

// "dismissMode", read by the widget shell's own reader.
struct PresentWidgetAttentionRequest {
    // The empty braces value-initialize the mode, so it is not indeterminate before read fills it.
    widget_shell::WidgetAttentionDismissMode dismiss_mode{};
};
[[nodiscard]] bool read(common::CallArguments& arguments, PresentWidgetAttentionRequest& request);

// "expanded".
struct SetWidgetDetailExpandedRequest {
    bool expanded = false;
};
[[nodiscard]] bool read(common::CallArguments& arguments, SetWidgetDetailExpandedRequest& request);

// "requestedRows".
struct SetWidgetAllTasksRowsRequest {
    std::uint16_t requested_rows = 0;
};
[[nodiscard]] bool read(common::CallArguments& arguments, SetWidgetAllTasksRowsRequest& request);

// "panel", absent or null for the default one.
struct OpenControlCenterWindowRequest {
    // It stays an optional up to the shell call, which keeps "no panel named" distinct from an
    // empty name.
    std::optional<std::string> panel;
};
[[nodiscard]] bool read(common::CallArguments& arguments, OpenControlCenterWindowRequest& request);

void show_widget_window(Invocation& call);
void hide_widget_window(Invocation& call);
void set_widget_always_on_top(Invocation& call, const SetWidgetAlwaysOnTopRequest& request);
void present_widget_attention(Invocation& call, const PresentWidgetAttentionRequest& request);
void set_widget_detail_expanded(Invocation& call, const SetWidgetDetailExpandedRequest& request);
void set_widget_all_tasks_rows(Invocation& call, const SetWidgetAllTasksRowsRequest& request);
void open_control_center_window(Invocation& call, const OpenControlCenterWindowRequest& request);
void close_control_center_window(Invocation& call);
void open_input_monitoring_settings(Invocation& call);

}  // namespace wrenfold::command_dispatch
