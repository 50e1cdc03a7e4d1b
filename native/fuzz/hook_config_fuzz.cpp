// The hooks.json reader and the install planner: the bytes of a user's hooks.json are read as the
// install reads them (from a file in a private temporary folder), planned into, planned out of
// again, and the plan is checked to hold what planning promises. Nothing is written anywhere
// else.

#include "codex_hooks/hook_config.h"
#include "common/strict_json.h"
#include "fuzz_folder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// A relay command as the installer builds it, fixed so that every run plans the same groups.
const std::string& relay_command() {
    static const std::string command =
        "'/opt/wrenfold/wrenfold' codex-hook-relay "
        "'--vellumgate-owner=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef' "
        "'--vellumgate-store=/home/user/.local/state/wrenfold/latest-lifecycle.json' "
        "'--vellumgate-receipt=/home/user/.local/state/wrenfold/install-receipt.json'";
    return command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenfold::codex_hooks;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto path = wrenfold::fuzz::fuzz_folder().write("hooks.json", bytes);
    auto snapshot = read_hook_config(path);
    if (snapshot) {
        (void)semantic_ownership(snapshot->value, relay_command());
        (void)config_contains_vellumgate_owner(snapshot->value);
    }

    // The planner is also given the bytes themselves, as the install hands over what it read.
    auto plan = plan_codex_hook_install(bytes, relay_command());
    if (!plan) return 0;

    // The system never plans what its own reader would refuse to read back.
    if (plan->installed_bytes.size() > max_hook_config_bytes) __builtin_trap();
    auto installed = wrenfold::common::read_json<nlohmann::json>(plan->installed_bytes,
                                                                 wrenfold::common::library_parser_options);
    if (!installed) __builtin_trap();
    if (semantic_ownership(*installed, relay_command()) == HookOwnership::Absent) __builtin_trap();

    // Planning again on the result changes nothing.
    auto again = plan_codex_hook_install(plan->installed_bytes, relay_command());
    if (!again || again->installed_bytes != plan->installed_bytes) __builtin_trap();

    auto original = wrenfold::common::read_json<nlohmann::json>(plan->original_bytes,
                                                                wrenfold::common::library_parser_options);
    if (original) {
        auto removed = plan_codex_hook_removal(*installed, *original, relay_command());
        if (removed) (void)write_hook_config_document(*removed);
    }
    return 0;
}
