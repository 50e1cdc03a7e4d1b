/*
 * Turns the app-server's answers about one account into a live profile. The JSON readers come
 * first: they build plain records from an object or an array, and one malformed listed field
 * refuses the whole record. `raw_usage_snapshot` then converts the rate-limit record into usage
 * windows, checking the ranges that the readers leave open. `read_profile_from_connection` drives
 * both: it sends the two requests, waits for the answers, settles who is signed in, compares that
 * with the spec and reads the limits last. A failure at any step returns an error and no partial
 * profile.
 */
#include "codex_sessions/account.h"

#include "codex_protocol/codex_protocol.h"
#include "common/digest.h"

#include <array>
#include <cmath>
#include <limits>
#include <span>

namespace wrenfold::codex_sessions {

using codex_protocol::display_identifier;
using codex_protocol::PrincipalBinding;
namespace wire = codex_protocol::wire;
using nlohmann::json;

namespace {

using wire::absent;
using wire::record_members;

// An optional string member: nothing when absent; `false` in `ok` for another type.
std::optional<std::string> optional_string(const json* member, bool& ok) {
    // Null and missing leave `ok` as it was. The flag is only ever lowered here, never raised, so
    // a caller can pass one flag through several fields and test it once at the end.
    if (absent(member)) return std::nullopt;
    if (!member->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return member->get<std::string>();
}

// An integer from 0 to 2^64 - 1; a fraction or a negative number refuses the record.
std::optional<std::uint64_t> optional_unsigned(const json* member, bool& ok) {
    if (absent(member)) return std::nullopt;
    // The unsigned case has to come first, because the library also counts unsigned values as
    // integers. Read as signed, 2^64 - 1 would turn into -1 and be refused below.
    if (member->is_number_unsigned()) return member->get<std::uint64_t>();
    if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(member->get<std::int64_t>());
    }
    ok = false;
    return std::nullopt;
}

// Only the percentage is required, and its range is not checked until `slot_window`. As an array,
// [25, 300, null] reads as 25 percent used, 300 minutes and no reset time, while [25, 300] is
// refused because its length is not three.
std::optional<RateLimitWindowWire> read_window(const json& value) {
    static constexpr std::array<std::string_view, 3> keys{"usedPercent", "windowDurationMins", "resetsAt"};
    const auto members = record_members(value, keys);
    if (!members) return std::nullopt;
    const json* used = (*members)[0];
    if (used == nullptr || !used->is_number()) return std::nullopt;
    bool ok = true;
    RateLimitWindowWire window;
    window.used_percent = used->get<double>();
    window.window_duration_mins = optional_unsigned((*members)[1], ok);
    window.resets_at = optional_unsigned((*members)[2], ok);
    if (!ok) return std::nullopt;
    return window;
}

// An empty object is a valid snapshot with no names and no windows. A window that is present but
// malformed refuses the whole snapshot instead of being dropped, so a bad answer is not mistaken
// for a limit without that window.
std::optional<RateLimitSnapshotWire> read_snapshot(const json& value) {
    static constexpr std::array<std::string_view, 5> keys{"limitId", "limitName", "primary", "secondary",
                                                          "rateLimitReachedType"};
    const auto members = record_members(value, keys);
    if (!members) return std::nullopt;
    bool ok = true;
    RateLimitSnapshotWire snapshot;
    snapshot.limit_id = optional_string((*members)[0], ok);
    snapshot.limit_name = optional_string((*members)[1], ok);
    for (std::size_t slot = 0; slot < 2; ++slot) {
        // Positions 2 and 3 of `keys` are the two windows, so reordering the keys would break this
        // lookup.
        const json* member = (*members)[2 + slot];
        if (absent(member)) continue;
        auto window = read_window(*member);
        if (!window) return std::nullopt;
        (slot == 0 ? snapshot.primary : snapshot.secondary) = *window;
    }
    // Any string counts as reached, even an empty one; null or a missing key means not reached.
    snapshot.rate_limit_reached = optional_string((*members)[4], ok).has_value();
    if (!ok) return std::nullopt;
    return snapshot;
}

}  // namespace

Result<AccountReadWire, CodexAppServerError> read_account_read_wire(const json& value) {
    static constexpr std::array<std::string_view, 1> keys{"account"};
    const auto members = record_members(value, keys);
    if (!members) return fail(CodexAppServerError::Protocol);
    AccountReadWire record;
    const json* account = (*members)[0];
    // A missing or null account is a successful reading with an empty record. The caller turns
    // that into `NoAccount`, whereas a malformed account stays `Protocol`.
    if (absent(account)) return record;
    static constexpr std::array<std::string_view, 3> account_keys{"type", "email", "planType"};
    const auto fields = record_members(*account, account_keys);
    if (!fields || (*fields)[0] == nullptr || !(*fields)[0]->is_string()) return fail(CodexAppServerError::Protocol);
    bool ok = true;
    AccountWire wire{(*fields)[0]->get<std::string>(), optional_string((*fields)[1], ok),
                     optional_string((*fields)[2], ok)};
    if (!ok) return fail(CodexAppServerError::Protocol);
    record.account = std::move(wire);
    return record;
}

Result<RateLimitsWire, CodexAppServerError> read_rate_limits_wire(const json& value) {
    static constexpr std::array<std::string_view, 2> keys{"rateLimits", "rateLimitsByLimitId"};
    const auto members = record_members(value, keys);
    // The main limit is required even when the map is given. A null one gets past this test but is
    // refused by `read_snapshot`, as it is neither an object nor an array.
    if (!members || (*members)[0] == nullptr) return fail(CodexAppServerError::Protocol);
    auto main_limit = read_snapshot(*(*members)[0]);
    if (!main_limit) return fail(CodexAppServerError::Protocol);
    RateLimitsWire record{std::move(*main_limit), std::nullopt};
    const json* by_id = (*members)[1];
    if (absent(by_id)) return record;
    // Unlike the records, the map has no array form, because its keys carry the limit ids.
    if (!by_id->is_object()) return fail(CodexAppServerError::Protocol);
    std::map<std::string, RateLimitSnapshotWire> limits;
    for (const auto& [key, entry] : by_id->items()) {
        if (entry.is_null()) return fail(CodexAppServerError::Protocol);
        auto limit = read_snapshot(entry);
        if (!limit) return fail(CodexAppServerError::Protocol);
        limits.emplace(key, std::move(*limit));
    }
    record.rate_limits_by_limit_id = std::move(limits);
    return record;
}

PrincipalDigest principal_fingerprint(const PrincipalDigest& salt, std::string_view email) {
    const std::string folded = domain::email_key(email);
    const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
    // The length of 1 is given explicitly, since a view built from the literal alone would stop at
    // the zero byte and be empty, leaving no separator between salt and address.
    return common::sha256({salt_bytes, std::string_view("\0", 1), folded});
}

// The order of the tests matters: 10080 is also a multiple of 1440 and would otherwise read "7
// day". Further down, 2880 gives "2 day", 90 gives "90 min" and 120 gives "2 hour". Zero is a
// multiple of 1440 and gives "0 day".
std::string window_label(std::uint64_t minutes) {
    if (minutes == 300) return "5 hour";
    if (minutes == 10'080) return "Weekly";
    if (minutes % 1'440 == 0) return std::to_string(minutes / 1'440) + " day";
    if (minutes % 60 != 0) return std::to_string(minutes) + " min";
    return std::to_string(minutes / 60) + " hour";
}

namespace {

// 2000-01-01T00:00:00Z and 2100-01-01T00:00:00Z: a reset time outside them is a server's
// placeholder, not a time to show.
constexpr std::uint64_t earliest_reset_seconds = 946'684'800;
constexpr std::uint64_t latest_reset_seconds = 4'102'444'800;

// Blank text counts as missing, but text that is kept is returned as it came, with its spacing.
std::string effective_text(const std::optional<std::string>& text, std::string_view fallback) {
    return text && !domain::is_blank(*text) ? *text : std::string(fallback);
}

Result<usage::RawQuotaWindow, CodexAppServerError> slot_window(const RateLimitWindowWire& wire, std::string_view slot,
                                                               const std::string& limit_id,
                                                               const std::string& limit_name, bool single_limit,
                                                               bool reached_type) {
    const double used = wire.used_percent;
    // The finite test is needed for a NaN, which would pass both comparisons.
    if (!std::isfinite(used) || used < 0 || used > 100) return fail(CodexAppServerError::Protocol);
    usage::RawQuotaWindow window;
    std::string label;
    if (wire.window_duration_mins) {
        const std::uint64_t minutes = *wire.window_duration_mins;
        // Checked before multiplying, because unsigned arithmetic would wrap round silently and
        // give a short window.
        if (minutes > std::numeric_limits<std::uint64_t>::max() / 60) return fail(CodexAppServerError::Protocol);
        window.window_seconds = minutes * 60;
        label = window_label(minutes);
    } else {
        // Without a duration the slot's own name has to serve as the label.
        label = display_identifier(slot);
    }
    window.used = used == 0 ? 0.0 : used;  // negative zero reads as zero
    window.used_is_percentage = true;
    // A reset time out of range leaves the window without one and is not an error. The upper bound
    // also keeps the conversion to milliseconds far from overflow.
    if (wire.resets_at && *wire.resets_at >= earliest_reset_seconds && *wire.resets_at <= latest_reset_seconds) {
        window.resets_at = *wire.resets_at * 1'000;
    }
    // The slot is part of the id, so the two windows of limit "codex" become "codex:primary" and
    // "codex:secondary" and stay distinct.
    window.limit_id = limit_id + ":" + std::string(slot);
    window.display_name = single_limit ? label : limit_name + " \u00b7 " + label;
    // The reached flag belongs to the whole limit, so it marks both windows: a primary at 40
    // percent is reported as reached too when the server named a reached type.
    window.limit_reached = used >= 100 || reached_type;
    return window;
}

}  // namespace

Result<usage::RawUsageSnapshot, CodexAppServerError> raw_usage_snapshot(const RateLimitsWire& limits,
                                                                        UnixMillis fetched_at) {
    std::vector<std::pair<std::string, const RateLimitSnapshotWire*>> entries;
    // A map with entries replaces the main limit entirely; a null, missing or empty map falls back
    // to it. The entries point into `limits`, which must stay unchanged while they are used.
    if (limits.rate_limits_by_limit_id && !limits.rate_limits_by_limit_id->empty()) {
        for (const auto& [key, limit] : *limits.rate_limits_by_limit_id) entries.emplace_back(key, &limit);
    } else {
        entries.emplace_back(limits.rate_limits.limit_id.value_or("codex"), &limits.rate_limits);
    }
    // Counts limits, not windows: one limit with two windows still shows "5 hour" and "Weekly"
    // without the limit's name in front.
    const bool single_limit = entries.size() == 1;

    usage::RawUsageSnapshot snapshot;
    for (const auto& [key, limit] : entries) {
        const std::string limit_id = effective_text(limit->limit_id, key);
        const std::string limit_name = effective_text(limit->limit_name, display_identifier(limit_id));
        bool any_slot = false;
        // Each pair holds a pointer to an optional, so `*wire` asks whether the window exists and
        // `**wire` is the window itself.
        for (const auto& [slot, wire] : {std::pair{std::string_view("primary"), &limit->primary},
                                         std::pair{std::string_view("secondary"), &limit->secondary}}) {
            if (!*wire) continue;
            any_slot = true;
            auto window = slot_window(**wire, slot, limit_id, limit_name, single_limit, limit->rate_limit_reached);
            if (!window) return fail(window.error());
            snapshot.windows.push_back(std::move(*window));
        }
        // A limit with neither window still yields one entry without figures, so that the limit
        // and its reached flag are not lost.
        if (!any_slot) {
            usage::RawQuotaWindow unavailable;
            unavailable.used_is_percentage = true;
            unavailable.limit_id = limit_id + ":unavailable";
            unavailable.display_name = limit_name;
            unavailable.limit_reached = limit->rate_limit_reached;
            snapshot.windows.push_back(std::move(unavailable));
        }
    }
    snapshot.fetched_at = fetched_at;
    // Stops at the largest value instead of wrapping, which would make a fresh reading look long
    // stale.
    snapshot.stale_at = fetched_at > std::numeric_limits<UnixMillis>::max() - usage_fresh_for_ms
                            ? std::numeric_limits<UnixMillis>::max()
                            : fetched_at + usage_fresh_for_ms;
    snapshot.cached = false;
    snapshot.source = usage::UsageSource::ProviderAccount;
    snapshot.accuracy = usage::UsageAccuracy::ProviderReported;
    return snapshot;
}

Result<CodexLiveProfile, CodexAppServerError> read_profile_from_connection(AppServerConnection& connection,
                                                                           CodexProfileSpec spec, UnixMillis fetched_at,
                                                                           std::int64_t account_request_id,
                                                                           std::int64_t rate_limits_request_id) {
    if (account_request_id < 0 || rate_limits_request_id < 0) return fail(CodexAppServerError::Protocol);
    if (auto sent = connection.send(
            json{{"id", account_request_id}, {"method", "account/read"}, {"params", {{"refreshToken", false}}}});
        !sent) {
        return fail(sent.error());
    }
    if (auto sent = connection.send(
            json{{"id", rate_limits_request_id}, {"method", "account/rateLimits/read"}, {"params", nullptr}});
        !sent) {
        return fail(sent.error());
    }

    // The account's answer is taken first and on its own, so that a refused rate-limit read can
    // still be told apart from a signed-out home: Codex refuses that read whenever no account is
    // signed in. Both waits share one deadline, and the second still catches a doubled answer to
    // the first.
    const auto deadline = connection.deadline();
    const std::array<std::int64_t, 1> first{account_request_id};
    auto account_answer = connection.receive_responses(first, deadline);
    if (!account_answer) return fail(account_answer.error());
    // Copied out because the first answer is moved into the second wait on the next lines.
    const json account_result = account_answer->at(account_request_id);
    const std::array<std::int64_t, 2> both{account_request_id, rate_limits_request_id};
    auto answers = connection.receive_responses(both, deadline, std::move(*account_answer));

    // The second wait may already have failed, but its error is held back until the account is
    // known. Returning it earlier would report a signed-out home as a failed rate-limit read.
    auto account_record = read_account_read_wire(account_result);
    if (!account_record) return fail(account_record.error());
    if (!account_record->account || account_record->account->type != "chatgpt") {
        return fail(CodexAppServerError::NoAccount);
    }
    if (!answers) return fail(answers.error());
    const AccountWire& account = *account_record->account;

    // A managed profile needs an address with an "@"; in other modes a missing address is accepted
    // here, unless the binding has a salt.
    if (spec.mode == domain::ProviderMode::CodexManaged) {
        if (!account.email || domain::is_blank(*account.email) || account.email->find('@') == std::string::npos) {
            return fail(CodexAppServerError::Protocol);
        }
    }

    std::optional<std::string> plan;
    if (account.plan_type) {
        std::string shown = display_identifier(*account.plan_type);
        if (!shown.empty()) plan = std::move(shown);
    }

    std::optional<PrincipalDigest> fingerprint;
    const PrincipalBinding& binding = spec.principal_binding;
    // With a salt but no stored fingerprint there is nothing to compare, and the computed one is
    // handed back in the profile. A stored fingerprint without its salt cannot be checked, so it
    // counts as a mismatch.
    if (binding.salt) {
        if (!account.email) return fail(CodexAppServerError::Protocol);
        fingerprint = principal_fingerprint(*binding.salt, *account.email);
        if (binding.principal_fingerprint && *binding.principal_fingerprint != *fingerprint) {
            return fail(CodexAppServerError::ProfileMismatch);
        }
    } else if (binding.principal_fingerprint) {
        return fail(CodexAppServerError::ProfileMismatch);
    }

    auto profile = domain::AccountProfile::create(spec.mode, spec.account_id, spec.credential_generation, spec.label,
                                                  account.email, std::move(plan));
    if (!profile) return fail(CodexAppServerError::Protocol);

    auto limits = read_rate_limits_wire(answers->at(rate_limits_request_id));
    if (!limits) return fail(limits.error());
    auto snapshot = raw_usage_snapshot(*limits, fetched_at);
    if (!snapshot) return fail(snapshot.error());

    // `spec` is moved only here, because `binding` refers into it and the account profile above
    // was built from its fields.
    return CodexLiveProfile{std::move(spec), std::move(*profile), std::move(*snapshot), fingerprint};
}

}  // namespace wrenfold::codex_sessions
