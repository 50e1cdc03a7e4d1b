#pragma once

// The bodies of the four Codex hook commands. Each takes the managed hook bridge under "state"
// and nothing from the page; all run on the main thread, so they never overlap each other.

#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

void codex_hook_status(Invocation& call);
void codex_lifecycle_latest(Invocation& call);
void configure_codex_hooks(Invocation& call);
void remove_codex_hooks(Invocation& call);

}  // namespace wrenfold::command_dispatch
