/*
 * Builds plain in-memory values for the runtime tests: profile specs, usage snapshots and live
 * profiles, plus the capability JSON expected for each account kind. A test usually makes a spec,
 * hands it to `live_profile` with an address and perhaps usage, then gives the result to the
 * service directly or through a scripted probe. The account is built from the same spec it travels
 * with, so the two agree until a test changes one of them.
 */
#pragma once

// Profiles and their launch settings for the provider runtime's tests, made without any child.

#include "codex_protocol/codex_protocol.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/runtime_service.h"
#include "domain/domain.h"
#include "usage/usage.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wrenfold::tests {

inline constexpr std::uint64_t fixture_now = 1'800'000'000'000;

// The exact capability objects the page receives for each account kind.
inline constexpr const char* managed_capabilities =
    R"({"usage":"subscription","canMonitor":true,"canRefresh":true,"canLaunchIsolated":false,"canSwitchOfficialApp":false,"switchStrategy":"managed_profile_selection","tokenActivity":false,"approvals":false,"backgroundAgents":false,"managedSessions":true})";
// Differs from the managed object in two values only: `switchStrategy` and `managedSessions`. The
// desktop object differs from this one in `switchStrategy` alone.
inline constexpr const char* system_capabilities =
    R"({"usage":"subscription","canMonitor":true,"canRefresh":true,"canLaunchIsolated":false,"canSwitchOfficialApp":false,"switchStrategy":"observed_profile_selection","tokenActivity":false,"approvals":false,"backgroundAgents":false,"managedSessions":false})";
inline constexpr const char* desktop_capabilities =
    R"({"usage":"subscription","canMonitor":true,"canRefresh":true,"canLaunchIsolated":false,"canSwitchOfficialApp":false,"switchStrategy":"unsupported","tokenActivity":false,"approvals":false,"backgroundAgents":false,"managedSessions":false})";

// The id must be one that `create` accepts, since the result is unwrapped at once.
inline domain::AccountId account_id(const std::string& id) { return domain::AccountId::create(id).value(); }

inline domain::CredentialGeneration generation(std::uint64_t value) {
    return domain::CredentialGeneration::create(value).value();
}

// Both homes are the same folder under the id, so a test that rebinds `sqlite_home` can tell the
// new path from the old. The binding has no fingerprint; a verified one is added by
// `live_profile`.
inline codex_protocol::CodexProfileSpec managed_spec(const std::string& id, const std::string& label = "Work",
                                                     std::uint64_t credential_generation = 7) {
    return codex_protocol::CodexProfileSpec{
        .account_id = account_id(id),
        .label = label,
        .codex_home = "/profiles/" + id,
        .sqlite_home = "/profiles/" + id,
        .mode = domain::ProviderMode::CodexManaged,
        .credential_generation = generation(credential_generation),
        .force_file_credentials_store = true,
        .principal_binding = {.salt = codex_protocol::PrincipalDigest{}, .principal_fingerprint = std::nullopt},
    };
}

// Five-hour and weekly windows, fetched at `fetched_at`.
inline usage::RawUsageSnapshot usage_windows(std::uint64_t fetched_at, double five_hour_percent = 42) {
    usage::RawUsageSnapshot snapshot;
    snapshot.fetched_at = fetched_at;
    // Usage counts as fresh for two minutes: a snapshot fetched at `fixture_now` and read at
    // `fixture_now` is not stale.
    snapshot.stale_at = fetched_at + 120'000;
    // The percentage is on a scale of 0 to 100; the default 42 comes out as a `usedRatio` of 0.42.
    // The length is in seconds: 18'000 is five hours, 604'800 below is seven days.
    snapshot.windows.push_back(usage::RawQuotaWindow{five_hour_percent, true, 18'000, fetched_at + 3'600'000,
                                                     "codex-primary", std::string("5 hour"), false});
    snapshot.windows.push_back(usage::RawQuotaWindow{7, true, 604'800, fetched_at + 86'400'000, "codex-secondary",
                                                     std::string("Weekly"), false});
    return snapshot;
}

// A live profile as the account reading makes one; `verified` gives it a principal
// fingerprint.
inline codex_sessions::CodexLiveProfile live_profile(const codex_protocol::CodexProfileSpec& spec,
                                                     std::optional<std::string> email, bool verified = true,
                                                     std::optional<usage::RawUsageSnapshot> usage = std::nullopt,
                                                     std::optional<std::string> plan = std::string("plus")) {
    auto account = domain::AccountProfile::create(spec.mode, spec.account_id, spec.credential_generation, spec.label,
                                                  email, std::move(plan));
    std::optional<codex_protocol::PrincipalDigest> fingerprint;
    if (verified) fingerprint = codex_protocol::PrincipalDigest{1};
    return codex_sessions::CodexLiveProfile{spec, std::move(*account), std::move(usage), fingerprint};
}

inline codex_sessions::CodexLiveProfile system_profile(std::optional<std::string> email = "me@example.com") {
    // Unverified on purpose: the live build takes the system account without a fingerprint, which
    // it refuses for a managed one.
    return live_profile(codex_protocol::CodexProfileSpec::current_companion(), std::move(email), false);
}

}  // namespace wrenfold::tests
