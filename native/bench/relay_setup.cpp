// Installs the hooks for a benchmark of the relay storing events: a Codex home and the private
// hook folder under <folder>, bound to <executable>. Prints the relay's options, one per line, as
// Codex would pass them.
//
//   relay-setup <executable> <folder>

#include "codex_hooks/private_state.h"
#include "codex_hooks/settings_manager.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    using namespace wrenfold::codex_hooks;
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::fprintf(stderr, "usage: relay-setup <executable> <folder>\n");
        return 2;
    }
    const fs::path folder = fs::absolute(argv[2]);
    const fs::path codex_home = folder / "home" / ".codex";
    const fs::path hooks = folder / "config" / "codex-hooks";
    std::error_code error;
    fs::create_directories(codex_home, error);
    fs::create_directories(hooks.parent_path(), error);
    const auto fail_with = [](const char* step, CodexHookError kind) {
        std::fprintf(stderr, "relay-setup: %s: %s\n", step, std::string(display_text(kind)).c_str());
        return 1;
    };
    if (auto prepared = wrenfold::common::ensure_private_directory(hooks); !prepared) {
        return fail_with("private folder", to_codex_hook_error(prepared.error()));
    }
    auto manager = CodexHookSettingsManager::create(fs::canonical(argv[1]), codex_home / "hooks.json",
                                                    hooks / "latest-lifecycle.json", hooks / "install-receipt.json");
    if (!manager) return fail_with("settings", manager.error());
    auto token = make_codex_hook_owner_token();
    if (!token) return fail_with("owner token", token.error());
    if (auto installed = manager->install(*token); !installed) return fail_with("install", installed.error());
    auto receipt = read_codex_hook_install_receipt(hooks / "install-receipt.json");
    if (!receipt) return fail_with("receipt", receipt.error());
    std::printf("--vellumgate-owner=%s\n--vellumgate-store=%s\n--vellumgate-receipt=%s\n", receipt->marker.c_str(),
                receipt->store_path.c_str(), receipt->receipt_path.c_str());
    return 0;
}
