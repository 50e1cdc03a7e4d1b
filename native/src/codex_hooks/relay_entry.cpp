#include "codex_hooks/relay_entry.h"

#include <string_view>

namespace wrenfold::codex_hooks {

std::optional<int> run_codex_hook_relay_from_process(std::span<char* const> arguments) {
    if (arguments.size() < 2 || std::string_view(arguments[1]) != "codex-hook-relay") return std::nullopt;
    // Recording events needs the hook store, which this build does not have yet; a relay that
    // cannot record says so with its bad-arguments code and writes nothing, because Codex reads
    // text on standard error as a request to block the tool call.
    return relay_exit_bad_arguments;
}

}  // namespace wrenfold::codex_hooks
