#include "app/run.h"
#include "codex_hooks/relay_entry.h"

#include <cstdlib>
#include <span>

int main(int argc, char** argv) {
    const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
    // Relay mode is decided before anything of the desktop is touched.
    if (const auto code = wrenfold::codex_hooks::run_codex_hook_relay_from_process(arguments)) {
        std::_Exit(*code);
    }
    wrenfold::app::run(arguments);
}
