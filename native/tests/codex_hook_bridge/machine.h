#pragma once

// A temporary machine for the hook bridge: a home with a Codex home, an application
// configuration folder and an executable to bind the relay command to.

#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::codex_hook_bridge {

struct Machine {
    tests::TempDir dir;
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path codex_home = home / ".codex";
    std::filesystem::path config_dir = home / ".config" / "com.wrenfold.desktop";
    std::filesystem::path hooks_dir = config_dir / "codex-hooks";
    std::filesystem::path executable = dir.path() / "bin" / "wrenfold";
    std::filesystem::path hooks_json = codex_home / "hooks.json";
    std::filesystem::path config_toml = codex_home / "config.toml";
    std::filesystem::path store = hooks_dir / "latest-lifecycle.json";
    std::filesystem::path receipt = hooks_dir / "install-receipt.json";

    // `with_codex_home`: whether Codex has ever run here.
    explicit Machine(bool with_codex_home = true);

    void make_config_dir() const;
    // Every file of the Codex home and the hooks folder with its bytes, to show nothing changed.
    [[nodiscard]] nlohmann::json snapshot() const;
    [[nodiscard]] std::optional<std::string> contents(const std::filesystem::path& path) const;
    [[nodiscard]] std::string receipt_marker() const;

    // Edits after an install that leave the two states the page cannot finish.
    void make_drifted() const;  // the receipt is gone while the groups stay
    void make_recoverable() const;  // every owned group is gone while the receipt stays
};

}  // namespace wrenfold::codex_hook_bridge
