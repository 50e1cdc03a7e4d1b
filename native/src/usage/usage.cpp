#include "usage/usage.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <utility>

namespace wrenfold::usage {

std::string_view usage_source_text(UsageSource source) {
    switch (source) {
        case UsageSource::ProviderAccount: return "provider_account";
        case UsageSource::ProviderStatusLine: return "provider_status_line";
        case UsageSource::LocalEstimate: return "local_estimate";
    }
    return "provider_account";  // unreachable: every enumerator is handled above
}

std::string_view usage_accuracy_text(UsageAccuracy accuracy) {
    switch (accuracy) {
        case UsageAccuracy::Authoritative: return "authoritative";
        case UsageAccuracy::ProviderReported: return "provider_reported";
        case UsageAccuracy::Estimated: return "estimated";
    }
    return "authoritative";  // unreachable: every enumerator is handled above
}

// ---- Errors ----------------------------------------------------------------------------------

UsageIngestError UsageIngestError::stale_before_fetched() { return {Kind::StaleBeforeFetched, {}, 0, 0}; }
UsageIngestError UsageIngestError::blank_limit_id() { return {Kind::BlankLimitId, {}, 0, 0}; }
UsageIngestError UsageIngestError::duplicate_limit_id(std::string limit_id) {
    return {Kind::DuplicateLimitId, std::move(limit_id), 0, 0};
}
UsageIngestError UsageIngestError::invalid_used_value(std::string limit_id) {
    return {Kind::InvalidUsedValue, std::move(limit_id), 0, 0};
}
UsageIngestError UsageIngestError::unregistered_account() { return {Kind::UnregisteredAccount, {}, 0, 0}; }
UsageIngestError UsageIngestError::credential_generation_mismatch(domain::CredentialGeneration registered,
                                                                  domain::CredentialGeneration received) {
    return {Kind::CredentialGenerationMismatch, {}, registered.value(), received.value()};
}
UsageIngestError UsageIngestError::older_credential_generation(domain::CredentialGeneration registered,
                                                               domain::CredentialGeneration received) {
    return {Kind::OlderCredentialGeneration, {}, registered.value(), received.value()};
}
UsageIngestError UsageIngestError::out_of_order(std::uint64_t stored_sequence, std::uint64_t received_sequence) {
    return {Kind::OutOfOrder, {}, stored_sequence, received_sequence};
}
UsageIngestError UsageIngestError::older_stream_generation() { return {Kind::OlderStreamGeneration, {}, 0, 0}; }

std::string UsageIngestError::debug_text() const {
    std::ostringstream out;
    const auto generations = [&](const char* name) {
        out << name << " { registered: " << m_registered << ", received: " << m_received << " }";
    };
    switch (m_kind) {
        case Kind::StaleBeforeFetched: out << "StaleBeforeFetched"; break;
        case Kind::BlankLimitId: out << "BlankLimitId"; break;
        case Kind::DuplicateLimitId:
            out << "DuplicateLimitId { limit_id: " << domain::quoted_text(m_limit_id) << " }";
            break;
        case Kind::InvalidUsedValue:
            out << "InvalidUsedValue { limit_id: " << domain::quoted_text(m_limit_id) << " }";
            break;
        case Kind::UnregisteredAccount: out << "UnregisteredAccount"; break;
        case Kind::CredentialGenerationMismatch: generations("CredentialGenerationMismatch"); break;
        case Kind::OlderCredentialGeneration: generations("OlderCredentialGeneration"); break;
        case Kind::OutOfOrder:
            out << "OutOfOrder { stored_sequence: " << m_registered << ", received_sequence: " << m_received << " }";
            break;
        case Kind::OlderStreamGeneration: out << "OlderStreamGeneration"; break;
    }
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const UsageIngestError& error) { return out << error.debug_text(); }

// ---- JSON ------------------------------------------------------------------------------------

namespace {

template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const NormalizedQuotaWindow& window) {
    json = nlohmann::ordered_json::object();
    json["limitId"] = window.limit_id;
    json["displayName"] = window.display_name;
    json["usedRatio"] = optional_value(window.used_ratio);
    json["windowSeconds"] = optional_value(window.window_seconds);
    json["resetsAt"] = optional_value(window.resets_at);
    json["limitReached"] = window.limit_reached;
}

void to_json(nlohmann::ordered_json& json, const NormalizedUsageSnapshot& snapshot) {
    json = nlohmann::ordered_json::object();
    json["identity"] = snapshot.identity;
    auto windows = nlohmann::ordered_json::array();
    for (const auto& window : snapshot.windows) {
        windows.push_back(window);
    }
    json["windows"] = std::move(windows);
    json["source"] = std::string(usage_source_text(snapshot.source));
    json["accuracy"] = std::string(usage_accuracy_text(snapshot.accuracy));
    json["fetchedAt"] = snapshot.fetched_at;
    json["staleAt"] = snapshot.stale_at;
    json["isStale"] = snapshot.is_stale;
    json["isCached"] = snapshot.is_cached;
}

// ---- Normalisation ---------------------------------------------------------------------------

Result<NormalizedUsageSnapshot, UsageIngestError> RawUsageSnapshot::normalize(const domain::EventIdentity& identity,
                                                                              std::uint64_t now_ms) const {
    if (stale_at < fetched_at) {
        return fail(UsageIngestError::stale_before_fetched());
    }
    std::vector<NormalizedQuotaWindow> normalized;
    normalized.reserve(windows.size());
    std::set<std::string, std::less<>> seen;
    for (const auto& raw : windows) {
        const std::string_view trimmed = domain::trim_white_space(raw.limit_id);
        if (trimmed.empty()) {
            return fail(UsageIngestError::blank_limit_id());
        }
        std::string limit_id(trimmed);
        if (!seen.insert(limit_id).second) {
            return fail(UsageIngestError::duplicate_limit_id(std::move(limit_id)));
        }
        std::optional<double> ratio;
        if (raw.used) {
            const double used = *raw.used;
            if (!std::isfinite(used) || used < 0.0) {
                return fail(UsageIngestError::invalid_used_value(std::move(limit_id)));
            }
            // Adding zero turns a negative zero into zero, so the page never reads "-0.0".
            ratio = (raw.used_is_percentage ? used / 100.0 : used) + 0.0;
        }
        NormalizedQuotaWindow window;
        window.limit_reached = raw.limit_reached || (ratio && *ratio >= 1.0);
        if (ratio) {
            window.used_ratio = std::min(*ratio, 1.0);
        }
        window.display_name = raw.display_name && !domain::is_blank(*raw.display_name) ? *raw.display_name : limit_id;
        window.limit_id = std::move(limit_id);
        window.window_seconds = raw.window_seconds;
        window.resets_at = raw.resets_at;
        normalized.push_back(std::move(window));
    }
    return NormalizedUsageSnapshot{
        .identity = identity,
        .windows = std::move(normalized),
        .source = source,
        .accuracy = accuracy,
        .fetched_at = fetched_at,
        .stale_at = stale_at,
        .is_stale = now_ms >= stale_at,
        .is_cached = cached,
    };
}

// ---- Store -----------------------------------------------------------------------------------

std::unique_ptr<UsageSnapshotStore> UsageSnapshotStore::clone() const {
    auto copy = std::make_unique<UsageSnapshotStore>();
    std::lock_guard lock(m_mutex);
    copy->m_registered = m_registered;
    copy->m_snapshots = m_snapshots;
    copy->m_cursors = m_cursors;
    return copy;
}

Result<void, UsageIngestError> UsageSnapshotStore::register_account(const domain::EventIdentity& identity) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_registered.find(identity.account_id);
    if (found == m_registered.end()) {
        m_registered.emplace(identity.account_id, identity.credential_generation);
        return {};
    }
    if (found->second == identity.credential_generation) {
        return {};
    }
    if (identity.credential_generation < found->second) {
        return fail(UsageIngestError::older_credential_generation(found->second, identity.credential_generation));
    }
    // Everything read with the older credentials goes, whatever its source or stream, before the
    // new generation is recorded.
    std::erase_if(m_snapshots, [&](const auto& entry) { return std::get<0>(entry.first) == identity.account_id; });
    std::erase_if(m_cursors, [&](const auto& entry) { return std::get<0>(entry.first) == identity.account_id; });
    found->second = identity.credential_generation;
    return {};
}

Result<void, UsageIngestError> UsageSnapshotStore::ingest(const UsageIngestRequest& request, std::uint64_t now_ms) {
    const std::lock_guard lock(m_mutex);
    const auto& account = request.identity.account_id;
    const auto registered = m_registered.find(account);
    if (registered == m_registered.end()) {
        return fail(UsageIngestError::unregistered_account());
    }
    if (registered->second != request.identity.credential_generation) {
        return fail(UsageIngestError::credential_generation_mismatch(registered->second,
                                                                     request.identity.credential_generation));
    }
    StreamKey stream_key{account, registered->second, request.snapshot.source};
    const auto stored = m_cursors.find(stream_key);
    if (stored != m_cursors.end()) {
        const EventCursor& last = stored->second;
        const EventCursor& next = request.cursor;
        if (next.stream_generation < last.stream_generation) {
            return fail(UsageIngestError::older_stream_generation());
        }
        if (next.stream_generation == last.stream_generation &&
            (next.sequence <= last.sequence || next.observed_at_ms < last.observed_at_ms)) {
            return fail(UsageIngestError::out_of_order(last.sequence, next.sequence));
        }
    }
    const domain::EventIdentity identity{
        .provider_id = request.identity.provider_id,
        .account_id = account,
        .credential_generation = registered->second,
    };
    auto normalized = request.snapshot.normalize(identity, now_ms);
    if (!normalized) {
        return fail(std::move(normalized.error()));
    }
    m_cursors.insert_or_assign(std::move(stream_key), request.cursor);
    m_snapshots.insert_or_assign(SnapshotKey{account, request.snapshot.source}, std::move(*normalized));
    return {};
}

std::optional<NormalizedUsageSnapshot> UsageSnapshotStore::snapshot_for_source(const domain::EventIdentity& identity,
                                                                               UsageSource source,
                                                                               std::uint64_t now_ms) const {
    const std::lock_guard lock(m_mutex);
    const auto registered = m_registered.find(identity.account_id);
    if (registered == m_registered.end() || registered->second != identity.credential_generation) {
        return std::nullopt;
    }
    const auto found = m_snapshots.find(SnapshotKey{identity.account_id, source});
    if (found == m_snapshots.end() || found->second.identity != identity) {
        return std::nullopt;
    }
    NormalizedUsageSnapshot copy = found->second;
    copy.is_stale = now_ms >= copy.stale_at;
    return copy;
}

}  // namespace wrenfold::usage
