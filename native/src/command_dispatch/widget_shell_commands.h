#pragma once

#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

void show_widget_window(Invocation& call);
void hide_widget_window(Invocation& call);
void set_widget_always_on_top(Invocation& call);
void present_widget_attention(Invocation& call);
void set_widget_detail_expanded(Invocation& call);
void set_widget_all_tasks_rows(Invocation& call);
void open_control_center_window(Invocation& call);
void close_control_center_window(Invocation& call);
void open_input_monitoring_settings(Invocation& call);

}  // namespace wrenfold::command_dispatch
