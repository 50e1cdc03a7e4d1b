/*
 * Carries the page's widget-window calls to the widget shell and settles each call with the
 * outcome. The read overloads fill a request struct from the call's named arguments and report by
 * their bool whether that worked; the commands take a filled struct and pass its field, along with
 * call.app(), to the shell. Nothing is kept between calls.
 */
#include "command_dispatch/widget_shell_commands.h"

namespace wrenfold::command_dispatch {
namespace {

// The optional carries the failure, so an empty one means success. The test is for presence, not
// length: an empty failure text still rejects. Returning after the rejection keeps a call from
// being settled twice.
void answer(Invocation& call, const std::optional<std::string>& failure) {
    if (failure) return call.reject_text(*failure);
    call.resolve_null();
}

}  // namespace

bool read(common::CallArguments& arguments, SetWidgetAlwaysOnTopRequest& request) {
    return arguments.boolean("alwaysOnTop", request.always_on_top);
}

bool read(common::CallArguments& arguments, PresentWidgetAttentionRequest& request) {
    return arguments.record_with("dismissMode", request.dismiss_mode, widget_shell::parse_dismiss_mode);
}

bool read(common::CallArguments& arguments, SetWidgetDetailExpandedRequest& request) {
    return arguments.boolean("expanded", request.expanded);
}

// The 16-bit target keeps the count within 0 to 65535; this layer sets no narrower limit.
bool read(common::CallArguments& arguments, SetWidgetAllTasksRowsRequest& request) {
    return arguments.unsigned16("requestedRows", request.requested_rows);
}

bool read(common::CallArguments& arguments, OpenControlCenterWindowRequest& request) {
    return arguments.optional_text("panel", request.panel);
}

void show_widget_window(Invocation& call) { answer(call, widget_shell::show_widget_window(call.app())); }

void hide_widget_window(Invocation& call) { answer(call, widget_shell::hide_widget_window(call.app())); }

void set_widget_always_on_top(Invocation& call, const SetWidgetAlwaysOnTopRequest& request) {
    answer(call, widget_shell::set_widget_always_on_top(call.app(), request.always_on_top));
}

void present_widget_attention(Invocation& call, const PresentWidgetAttentionRequest& request) {
    answer(call, widget_shell::present_widget_attention(call.app(), request.dismiss_mode));
}

void set_widget_detail_expanded(Invocation& call, const SetWidgetDetailExpandedRequest& request) {
    answer(call, widget_shell::set_widget_detail_expanded(call.app(), request.expanded));
}

void set_widget_all_tasks_rows(Invocation& call, const SetWidgetAllTasksRowsRequest& request) {
    auto layout = widget_shell::set_widget_all_tasks_rows(call.app(), request.requested_rows);
    // The polarity is the reverse of answer: here a false value is the failure, because the shell
    // returns a layout or an error. On success the page gets that layout as JSON instead of null.
    if (!layout) return call.reject_text(layout.error());
    call.resolve_json_text(widget_shell::all_tasks_layout_json(*layout));
}

void open_control_center_window(Invocation& call, const OpenControlCenterWindowRequest& request) {
    answer(call, widget_shell::open_control_center_window(call.app(), request.panel));
}

void close_control_center_window(Invocation& call) {
    answer(call, widget_shell::close_control_center_window(call.app()));
}

void open_input_monitoring_settings(Invocation& call) {
    answer(call, widget_shell::open_input_monitoring_settings(call.app()));
}

}  // namespace wrenfold::command_dispatch
