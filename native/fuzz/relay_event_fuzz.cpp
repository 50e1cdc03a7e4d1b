// The relay's event reader: the bytes Codex writes on a hook's standard input, normalised into
// the stored record. Whatever the bytes, the reader answers a record or a refusal.

#include "codex_hooks/lifecycle.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenfold::codex_hooks;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto record = normalize_codex_hook(input, 1'700'000'000'000);
    if (record) {
        // A record the reader made always passes the store's own rules.
        if (!validate_envelope(*record)) __builtin_trap();
    }
    return 0;
}
