// The install receipt reader: a receipt file's bytes, read from a private temporary folder as the
// status, the removal and every relay read the real one.

#include "codex_hooks/settings_manager.h"
#include "fuzz_folder.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenfold::codex_hooks;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto path = wrenfold::fuzz::fuzz_folder().write("install-receipt.json", bytes);
    auto receipt = read_codex_hook_install_receipt(path);
    if (receipt) {
        (void)validate_receipt_schema(*receipt);
        (void)write_install_receipt(*receipt);
    }
    return 0;
}
