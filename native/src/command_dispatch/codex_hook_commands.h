#pragma once

// The bodies of the four Codex hook commands. Each takes the managed hook bridge under "state"
// and nothing from the page; all run on the main thread, so they never overlap each other.

#include "codex_hook_bridge/codex_hook_bridge.h"
#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

void codex_hook_status(Invocation& call, codex_hook_bridge::CodexHookBridgeState& state);
void codex_lifecycle_latest(Invocation& call, codex_hook_bridge::CodexHookBridgeState& state);
void configure_codex_hooks(Invocation& call, codex_hook_bridge::CodexHookBridgeState& state);
void remove_codex_hooks(Invocation& call, codex_hook_bridge::CodexHookBridgeState& state);

}  // namespace wrenfold::command_dispatch
