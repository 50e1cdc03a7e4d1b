#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "domain/domain.h"

// Rate-limit usage of the accounts: the raw windows read from the app-server, their normalised
// form shown on the page, and the in-memory store of the latest snapshot per account and source.
namespace wrenfold::usage {

// Where a snapshot's numbers come from.
enum class UsageSource {
    ProviderAccount,
    ProviderStatusLine,
    LocalEstimate,
};

// How far a snapshot's numbers can be trusted.
enum class UsageAccuracy {
    Authoritative,
    ProviderReported,
    Estimated,
};

// "provider_account", "provider_status_line", "local_estimate".
[[nodiscard]] std::string_view usage_source_text(UsageSource source);
// "authoritative", "provider_reported", "estimated".
[[nodiscard]] std::string_view usage_accuracy_text(UsageAccuracy accuracy);

// Why a snapshot was not normalised, an account not registered or an ingest refused. It has no
// text for the page: the provider runtime maps each kind to its own message. Only the fields the
// kind's comment names are meaningful.
class UsageIngestError {
public:
    enum class Kind {
        StaleBeforeFetched,  // stale at is earlier than fetched at
        BlankLimitId,  // a window's limit id is blank
        DuplicateLimitId,  // limit_id: the trimmed id two windows share
        InvalidUsedValue,  // limit_id: the window whose used value is not finite or below zero
        UnregisteredAccount,  // the account was never registered
        CredentialGenerationMismatch,  // registered, received: an ingest under another generation
        OlderCredentialGeneration,  // registered, received: a registration older than the current one
        OutOfOrder,  // stored_sequence, received_sequence: same stream, not newer
        OlderStreamGeneration,  // the stream generation went back
    };

    [[nodiscard]] static UsageIngestError stale_before_fetched();
    [[nodiscard]] static UsageIngestError blank_limit_id();
    [[nodiscard]] static UsageIngestError duplicate_limit_id(std::string limit_id);
    [[nodiscard]] static UsageIngestError invalid_used_value(std::string limit_id);
    [[nodiscard]] static UsageIngestError unregistered_account();
    [[nodiscard]] static UsageIngestError credential_generation_mismatch(domain::CredentialGeneration registered,
                                                                         domain::CredentialGeneration received);
    [[nodiscard]] static UsageIngestError older_credential_generation(domain::CredentialGeneration registered,
                                                                      domain::CredentialGeneration received);
    [[nodiscard]] static UsageIngestError out_of_order(std::uint64_t stored_sequence, std::uint64_t received_sequence);
    [[nodiscard]] static UsageIngestError older_stream_generation();

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] const std::string& limit_id() const noexcept { return m_limit_id; }
    [[nodiscard]] std::uint64_t registered() const noexcept { return m_registered; }
    [[nodiscard]] std::uint64_t received() const noexcept { return m_received; }
    [[nodiscard]] std::uint64_t stored_sequence() const noexcept { return m_registered; }
    [[nodiscard]] std::uint64_t received_sequence() const noexcept { return m_received; }

    // The kind with its fields, for logs and test failures, e.g.
    // `OutOfOrder { stored_sequence: 1, received_sequence: 1 }`.
    [[nodiscard]] std::string debug_text() const;

    bool operator==(const UsageIngestError&) const = default;

private:
    UsageIngestError(Kind kind, std::string limit_id, std::uint64_t first, std::uint64_t second)
        : m_kind(kind), m_limit_id(std::move(limit_id)), m_registered(first), m_received(second) {}

    Kind m_kind;
    std::string m_limit_id;
    // The registered and received generations, or the stored and received sequence numbers.
    std::uint64_t m_registered;
    std::uint64_t m_received;
};

std::ostream& operator<<(std::ostream& out, const UsageIngestError& error);

// One window ready for the page. Written as {"limitId", "displayName", "usedRatio",
// "windowSeconds", "resetsAt", "limitReached"} in this order; absent values as null.
struct NormalizedQuotaWindow {
    std::string limit_id;
    std::string display_name;
    std::optional<double> used_ratio;
    std::optional<std::uint64_t> window_seconds;
    std::optional<std::uint64_t> resets_at;
    bool limit_reached = false;

    bool operator==(const NormalizedQuotaWindow&) const = default;
};

// One account's checked usage, stamped with the identity it was read for. Written as
// {"identity", "windows", "source", "accuracy", "fetchedAt", "staleAt", "isStale", "isCached"}.
struct NormalizedUsageSnapshot {
    domain::EventIdentity identity;
    std::vector<NormalizedQuotaWindow> windows;
    UsageSource source = UsageSource::ProviderAccount;
    UsageAccuracy accuracy = UsageAccuracy::ProviderReported;
    std::uint64_t fetched_at = 0;
    std::uint64_t stale_at = 0;
    bool is_stale = false;
    bool is_cached = false;

    bool operator==(const NormalizedUsageSnapshot&) const = default;
};

// Keys in the order above, so only into an `ordered_json` (the page reads them in this order).
void to_json(nlohmann::ordered_json& json, const NormalizedQuotaWindow& window);
void to_json(nlohmann::ordered_json& json, const NormalizedUsageSnapshot& snapshot);

// One rate-limit window as the provider reported it, before any check.
struct RawQuotaWindow {
    std::optional<double> used;
    // True: `used` is a percentage (0 to 100); false: it is already a ratio.
    bool used_is_percentage = false;
    std::optional<std::uint64_t> window_seconds;
    // Unix time in milliseconds.
    std::optional<std::uint64_t> resets_at;
    std::string limit_id;
    std::optional<std::string> display_name;
    bool limit_reached = false;

    bool operator==(const RawQuotaWindow&) const = default;
};

// One usage reading of an account, as produced by the account reading.
struct RawUsageSnapshot {
    std::vector<RawQuotaWindow> windows;
    // Unix times in milliseconds.
    std::uint64_t fetched_at = 0;
    std::uint64_t stale_at = 0;
    bool cached = false;
    UsageSource source = UsageSource::ProviderAccount;
    UsageAccuracy accuracy = UsageAccuracy::ProviderReported;

    // Checks every window and stamps `identity`; `now_ms` decides `is_stale`. Fails with
    // `StaleBeforeFetched`, `BlankLimitId`, `DuplicateLimitId` or `InvalidUsedValue`, and then
    // nothing of the snapshot is kept.
    [[nodiscard]] Result<NormalizedUsageSnapshot, UsageIngestError> normalize(const domain::EventIdentity& identity,
                                                                              std::uint64_t now_ms) const;

    bool operator==(const RawUsageSnapshot&) const = default;
};

// Where one stream of usage readings stands: a newer stream generation restarts the numbering.
struct EventCursor {
    std::uint64_t stream_generation = 0;
    std::uint64_t sequence = 0;
    std::uint64_t observed_at_ms = 0;

    bool operator==(const EventCursor&) const = default;
};

struct UsageIngestRequest {
    domain::EventIdentity identity;
    RawUsageSnapshot snapshot;
    EventCursor cursor;
};

// The latest usage snapshot per account and source, kept in memory only. A newer credential
// generation of an account drops everything read under the older one, so usage read with old
// credentials is never shown for the new ones; readings that arrive out of order are refused.
// Every operation takes the store's one lock for its whole length, so a check and the store it
// guards cannot be split by another thread; any thread may call it. A refused call leaves the
// store unchanged.
class UsageSnapshotStore {
public:
    UsageSnapshotStore() = default;
    UsageSnapshotStore(const UsageSnapshotStore&) = delete;
    UsageSnapshotStore& operator=(const UsageSnapshotStore&) = delete;

    // A separate store holding what this one holds now, for a change staged on the copy and kept
    // only when it all succeeds.
    [[nodiscard]] std::unique_ptr<UsageSnapshotStore> clone() const;

    // Records the account's generation. The same generation changes nothing; a newer one first
    // drops the account's snapshots and stream cursors; an older one is `OlderCredentialGeneration`.
    [[nodiscard]] Result<void, UsageIngestError> register_account(const domain::EventIdentity& identity);

    // Normalises and keeps the request's snapshot as the latest for (account, source). Fails with
    // `UnregisteredAccount`, `CredentialGenerationMismatch`, `OlderStreamGeneration`, `OutOfOrder`
    // or a normalisation kind.
    [[nodiscard]] Result<void, UsageIngestError> ingest(const UsageIngestRequest& request, std::uint64_t now_ms);

    // A copy of the latest snapshot for (account, source) with `is_stale` judged at `now_ms`, or
    // nothing unless the account is registered under exactly `identity`'s generation and the
    // snapshot carries exactly `identity`.
    [[nodiscard]] std::optional<NormalizedUsageSnapshot> snapshot_for_source(const domain::EventIdentity& identity,
                                                                             UsageSource source,
                                                                             std::uint64_t now_ms) const;

private:
    using SnapshotKey = std::tuple<domain::AccountId, UsageSource>;
    using StreamKey = std::tuple<domain::AccountId, domain::CredentialGeneration, UsageSource>;

    mutable std::mutex m_mutex;
    std::map<domain::AccountId, domain::CredentialGeneration> m_registered;
    std::map<SnapshotKey, NormalizedUsageSnapshot> m_snapshots;
    std::map<StreamKey, EventCursor> m_cursors;
};

}  // namespace wrenfold::usage
