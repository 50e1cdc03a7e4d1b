#include "command_dispatch/widget_shell_commands.h"

#include "widget_shell/widget_shell.h"

namespace wrenfold::command_dispatch {
namespace {

void answer(Invocation& call, const std::optional<std::string>& failure) {
    if (failure) return call.reject_text(*failure);
    call.resolve_null();
}

}  // namespace

void show_widget_window(Invocation& call) { answer(call, widget_shell::show_widget_window(call.app())); }

void hide_widget_window(Invocation& call) { answer(call, widget_shell::hide_widget_window(call.app())); }

void set_widget_always_on_top(Invocation& call) {
    auto always_on_top = call.boolean("alwaysOnTop");
    if (!always_on_top) return call.reject_text(always_on_top.error());
    answer(call, widget_shell::set_widget_always_on_top(call.app(), *always_on_top));
}

void present_widget_attention(Invocation& call) {
    auto value = call.value("dismissMode");
    if (!value) return call.reject_text(value.error());
    auto mode = widget_shell::parse_dismiss_mode(*value);
    if (!mode) return call.reject_text(call.invalid("dismissMode", mode.error()));
    answer(call, widget_shell::present_widget_attention(call.app(), *mode));
}

void set_widget_detail_expanded(Invocation& call) {
    auto expanded = call.boolean("expanded");
    if (!expanded) return call.reject_text(expanded.error());
    answer(call, widget_shell::set_widget_detail_expanded(call.app(), *expanded));
}

void set_widget_all_tasks_rows(Invocation& call) {
    auto rows = call.unsigned16("requestedRows");
    if (!rows) return call.reject_text(rows.error());
    auto layout = widget_shell::set_widget_all_tasks_rows(call.app(), *rows);
    if (!layout) return call.reject_text(layout.error());
    call.resolve_json_text(widget_shell::all_tasks_layout_json(*layout));
}

void open_control_center_window(Invocation& call) {
    auto panel = call.optional_text("panel");
    if (!panel) return call.reject_text(panel.error());
    answer(call, widget_shell::open_control_center_window(call.app(), *panel));
}

void close_control_center_window(Invocation& call) {
    answer(call, widget_shell::close_control_center_window(call.app()));
}

void open_input_monitoring_settings(Invocation& call) {
    answer(call, widget_shell::open_input_monitoring_settings(call.app()));
}

}  // namespace wrenfold::command_dispatch
