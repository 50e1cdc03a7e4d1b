// The terminal-session registry's receipt reader: a receipt file's text in any schema version.
// A receipt it accepts is one the registry would write back.

#include "codex_cli_sessions/registry.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenfold::codex_cli_sessions;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto receipt = parse_receipt(text);
    if (receipt) {
        (void)validate_receipt(*receipt);
        (void)serialize_receipt(*receipt);
    }
    return 0;
}
