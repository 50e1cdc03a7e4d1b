#pragma once

// The bodies of the shell's own commands ("plugin:<namespace>|<command>"), which every page of
// the application may call through the same bridge as the system's own. They run on the main
// thread. What needs no display is done here; the rest goes to the desktop's services, and an
// application without a desktop answers those commands as it answers a name nothing serves.

#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

void deep_link_get_current(Invocation& call);
void dialog_message(Invocation& call);
void dialog_open(Invocation& call);
void event_listen(Invocation& call);
void event_unlisten(Invocation& call);
void global_shortcut_is_registered(Invocation& call);
void global_shortcut_register(Invocation& call);
void global_shortcut_unregister(Invocation& call);
void global_shortcut_unregister_all(Invocation& call);
void opener_open_url(Invocation& call);
void path_resolve_directory(Invocation& call);
void window_internal_toggle_maximize(Invocation& call);
void window_scale_factor(Invocation& call);
void window_start_dragging(Invocation& call);

}  // namespace wrenfold::command_dispatch
