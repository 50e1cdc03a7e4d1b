#include "command_dispatch/codex_hook_commands.h"

namespace wrenfold::command_dispatch {

using codex_hook_bridge::CodexHookBridgeState;

void codex_hook_status(Invocation& call, CodexHookBridgeState& state) {
    call.resolve(codex_hook_bridge::to_json(state.status()));
}

void configure_codex_hooks(Invocation& call, CodexHookBridgeState& state) {
    auto installed = state.install();
    if (!installed) return call.reject_text(codex_hook_bridge::hooks_not_changed_text);
    call.resolve(codex_hook_bridge::to_json(*installed));
}

void remove_codex_hooks(Invocation& call, CodexHookBridgeState& state) {
    auto removed = codex_hook_bridge::remove_codex_hooks(state);
    if (!removed) return call.reject_text(removed.error());
    call.resolve(codex_hook_bridge::to_json(*removed));
}

void codex_lifecycle_latest(Invocation& call, CodexHookBridgeState& state) {
    // An unsafe location, an unreadable file and an invalid record read alike to the page; the
    // file is left for the user, never repaired from here.
    auto latest = state.latest_lifecycle();
    if (!latest) return call.reject_text(codex_hook_bridge::lifecycle_unavailable_text);
    if (!*latest) return call.resolve_null();
    auto value = codex_hook_bridge::to_json(**latest);
    if (!value) return call.reject_text(codex_hook_bridge::lifecycle_unavailable_text);
    call.resolve(*value);
}

}  // namespace wrenfold::command_dispatch
