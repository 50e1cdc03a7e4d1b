#pragma once

// The account reading that opens every conversation held for an account: who is signed in to
// the Codex home, whether that is the principal the profile was made for, and its rate limits as
// raw usage windows.

#include "codex_app_server/codex_app_server.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"
#include "domain/domain.h"
#include "usage/usage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::codex_sessions {

using codex_app_server::AppServerConnection;
using codex_protocol::CodexAppServerError;
using codex_protocol::CodexProfileSpec;
using codex_protocol::PrincipalDigest;

// Milliseconds since the Unix epoch.
using UnixMillis = std::uint64_t;

// How long a usage reading is shown as fresh.
inline constexpr UnixMillis usage_fresh_for_ms = 120'000;

// ---- What the app-server answers. Unlisted keys are skipped, a null optional is absent, and a
// record may also come as an array of its values in table order. ----

struct RateLimitWindowWire {
    double used_percent = 0;
    std::optional<std::uint64_t> window_duration_mins;
    // Whole seconds since the Unix epoch.
    std::optional<std::uint64_t> resets_at;
};

struct RateLimitSnapshotWire {
    std::optional<std::string> limit_id;
    std::optional<std::string> limit_name;
    std::optional<RateLimitWindowWire> primary;
    std::optional<RateLimitWindowWire> secondary;
    // Only whether the server named a reached type; its text means nothing to us.
    bool rate_limit_reached = false;
};

struct RateLimitsWire {
    RateLimitSnapshotWire rate_limits;
    // Keyed by limit id, in ascending byte order.
    std::optional<std::map<std::string, RateLimitSnapshotWire>> rate_limits_by_limit_id;
};

struct AccountWire {
    std::string type;
    std::optional<std::string> email;
    std::optional<std::string> plan_type;
};

struct AccountReadWire {
    std::optional<AccountWire> account;
};

// Every refusal is `Protocol`, with no text: a record is never shown to anyone.
[[nodiscard]] Result<AccountReadWire, CodexAppServerError> read_account_read_wire(const nlohmann::json& value);
[[nodiscard]] Result<RateLimitsWire, CodexAppServerError> read_rate_limits_wire(const nlohmann::json& value);

// ---- What the reading produces ----

// A verified account. Made only by `read_profile_from_connection`.
struct CodexLiveProfile {
    CodexProfileSpec spec;
    domain::AccountProfile account;
    // Always present after a successful reading.
    std::optional<usage::RawUsageSnapshot> usage;
    // Present when the profile's principal binding has a salt.
    std::optional<PrincipalDigest> principal_fingerprint;
};

// SHA-256 of the salt, one zero byte and the address trimmed of white space with ASCII A to Z
// lowered (every other character unchanged), so that case and spacing of the same address never
// tell two principals apart while a different address always does.
[[nodiscard]] PrincipalDigest principal_fingerprint(const PrincipalDigest& salt, std::string_view email);

// The label of a window of `minutes`: "5 hour", "Weekly", "<n> day", "<n> min" or "<n> hour".
[[nodiscard]] std::string window_label(std::uint64_t minutes);

// The rate limits as raw usage windows, fetched at `fetched_at` and stale two minutes later.
// `Protocol` for a used percentage outside 0 to 100 or a duration whose seconds overflow.
[[nodiscard]] Result<usage::RawUsageSnapshot, CodexAppServerError> raw_usage_snapshot(const RateLimitsWire& limits,
                                                                                      UnixMillis fetched_at);

// Writes "account/read" and "account/rateLimits/read" under the two ids back to back, waits for
// both answers with one deadline and reads them into the live profile of `spec`. `NoAccount`
// when no ChatGPT account is signed in (whatever the rate-limit read answered: Codex refuses
// that read while signed out), `ProfileMismatch` for another principal, `Protocol` for an
// unreadable answer, the writer's and the wait's kinds otherwise. The connection is left to the
// caller; messages that are not the two answers stay in its pending queue.
[[nodiscard]] Result<CodexLiveProfile, CodexAppServerError> read_profile_from_connection(
    AppServerConnection& connection, CodexProfileSpec spec, UnixMillis fetched_at, std::int64_t account_request_id,
    std::int64_t rate_limits_request_id);

}  // namespace wrenfold::codex_sessions
