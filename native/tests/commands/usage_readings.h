#pragma once

// What the usage refresh's tests share: a wall-clock time from Unix milliseconds, the five-hour
// window a snapshot shows for an account, and a system usage runtime that the refresh leaves out.

#include "codex_app_server/codex_app_server.h"
#include "codex_desktop_followup/state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::tests {

inline std::chrono::system_clock::time_point at_unix_ms(std::uint64_t unix_ms) {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{unix_ms}};
}

// The used ratio of the first window of `account` in a snapshot, if the snapshot has its usage.
inline std::optional<double> used_ratio(const std::string& snapshot, const std::string& account) {
    const nlohmann::json parsed = nlohmann::json::parse(snapshot);
    for (const auto& entry : parsed["usage"]) {
        if (entry["identity"]["accountId"] == account) return entry["windows"][0]["usedRatio"].get<double>();
    }
    return std::nullopt;
}

// The system usage runtime of `home` with no Codex program to start, made busy so that a refresh
// leaves the system account out.
inline codex_desktop_followup::CodexSystemUsageState busy_system_usage(const std::filesystem::path& home) {
    auto system = codex_desktop_followup::CodexSystemUsageState::from_codex_home(
        codex_app_server::CodexAppServerClient{home / "no-codex", std::chrono::milliseconds{5'000}}, home);
    system.lock()->reconciliation_required = true;
    return system;
}

}  // namespace wrenfold::tests
