#include "command_dispatch/provider_commands.h"

#include "commands/commands.h"

#include <string>
#include <type_traits>

namespace wrenfold::command_dispatch {
namespace {

using commands::ProviderRuntimeState;

// Every provider command answers its reply or a command error. A fault that ends the body by an
// exception has poisoned the lock it unwound; the page gets that lock's sentence and the process
// goes on.
template <typename Body>
void answer(Invocation& call, ProviderRuntimeState& state, Body&& body) {
    try {
        auto reply = body();
        if (!reply) return call.reject_json(commands::to_json(reply.error()));
        if constexpr (std::is_same_v<std::decay_t<decltype(*reply)>, std::string>) {
            call.resolve_json_text(std::move(*reply));
        } else {
            call.resolve(*reply);
        }
    } catch (...) {
        call.reject_json(commands::to_json(commands::fault_error(state)));
    }
}

}  // namespace

void provider_contract(Invocation& call) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    answer(call, **state, [&] { return commands::provider_contract(**state); });
}

void provider_snapshot(Invocation& call) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    answer(call, **state, [&] { return (*state)->provider_snapshot_internal(); });
}

}  // namespace wrenfold::command_dispatch
