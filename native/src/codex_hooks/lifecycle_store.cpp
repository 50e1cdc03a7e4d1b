#include "codex_hooks/lifecycle_store.h"

#include <set>

#include <nlohmann/json.hpp>

#include "common/private_files.h"
#include "common/strict_json.h"

namespace wrenfold::codex_hooks {

namespace {

bool same_turn(const NormalizedCodexHook& a, const NormalizedCodexHook& b) { return a.turn_key == b.turn_key; }

}  // namespace

std::string_view debug_text(HookIgnoreReason reason) {
    switch (reason) {
        case HookIgnoreReason::OutsideWindow: return "OutsideWindow";
        case HookIgnoreReason::OlderThanCurrent: return "OlderThanCurrent";
        case HookIgnoreReason::DuplicateEvent: return "DuplicateEvent";
        case HookIgnoreReason::TurnAlreadyStopped: return "TurnAlreadyStopped";
    }
    return {};
}

std::optional<HookIgnoreReason> ignore_reason(const NormalizedCodexHook& stored, const NormalizedCodexHook& incoming) {
    if (incoming.observed_at_unix_ms < stored.observed_at_unix_ms) return HookIgnoreReason::OlderThanCurrent;
    // One record for the whole machine: the latest of any session wins.
    if (incoming.session_key != stored.session_key) return std::nullopt;
    // Nothing later in a stopped turn may move its state back to running.
    if (same_turn(stored, incoming) && stored.event_type == CodexLifecycleEvent::Stop &&
        incoming.event_type != CodexLifecycleEvent::Stop) {
        return HookIgnoreReason::TurnAlreadyStopped;
    }
    if (incoming.observed_at_unix_ms > stored.observed_at_unix_ms) return std::nullopt;
    // The same millisecond: only a higher-ranked event of the same turn can be the later one.
    if (!same_turn(stored, incoming)) return HookIgnoreReason::OlderThanCurrent;
    if (incoming.event_type == stored.event_type) return HookIgnoreReason::DuplicateEvent;
    if (rank(incoming.event_type) > rank(stored.event_type)) return std::nullopt;
    return HookIgnoreReason::OlderThanCurrent;
}

Result<std::string, CodexHookError> serialize_envelope(const NormalizedCodexHook& record) {
    std::string bytes;
    try {
        nlohmann::ordered_json object;
        object["schemaVersion"] = record.schema_version;
        object["sessionKey"] = record.session_key;
        object["turnKey"] = record.turn_key ? nlohmann::ordered_json(*record.turn_key)
                                            : nlohmann::ordered_json(nullptr);
        object["eventType"] = wire_name(record.event_type);
        object["state"] = wire_name(record.state);
        object["observedAtUnixMs"] = record.observed_at_unix_ms;
        bytes = object.dump();
    } catch (const nlohmann::json::exception&) {
        return fail(CodexHookError::InvalidStore);
    }
    if (bytes.empty() || bytes.size() > max_store_file_bytes) return fail(CodexHookError::InvalidStore);
    return bytes;
}

Result<NormalizedCodexHook, CodexHookError> parse_envelope(std::string_view bytes) {
    // The record is flat: one object of scalars, each key once.
    constexpr common::JsonReadOptions options{
        .repeated_keys = common::RepeatedKeys::Refuse,
        .byte_order_mark = common::ByteOrderMark::Skip,
        .nul_byte = common::NulByte::Refuse,
        .max_depth = 1,
    };
    auto read = common::read_json<nlohmann::json>(bytes, options);
    if (!read || !read->is_object()) {
        return fail(CodexHookError::InvalidStore);
    }
    const nlohmann::json& document = *read;
    static const std::set<std::string> known{"schemaVersion", "eventType", "sessionKey",
                                             "turnKey",       "state",     "observedAtUnixMs"};
    for (const auto& item : document.items()) {
        if (!known.contains(item.key())) return fail(CodexHookError::InvalidStore);
    }
    const auto member = [&](const char* key) -> const nlohmann::json* {
        const auto found = document.find(key);
        return found == document.end() ? nullptr : &*found;
    };
    const auto* schema = member("schemaVersion");
    const auto* session = member("sessionKey");
    const auto* turn = member("turnKey");
    const auto* event = member("eventType");
    const auto* state = member("state");
    const auto* observed = member("observedAtUnixMs");
    if (schema == nullptr || !schema->is_number_unsigned() || session == nullptr || !session->is_string() ||
        (turn != nullptr && !turn->is_null() && !turn->is_string()) || event == nullptr || !event->is_string() ||
        state == nullptr || !state->is_string() || observed == nullptr || !observed->is_number_unsigned()) {
        return fail(CodexHookError::InvalidStore);
    }
    const auto schema_value = schema->get<std::uint64_t>();
    const auto event_type = lifecycle_event_from_wire(event->get_ref<const std::string&>());
    const auto agent = agent_state_from_wire(state->get_ref<const std::string&>());
    if (schema_value != hook_schema_version || !event_type || !agent) return fail(CodexHookError::InvalidStore);

    NormalizedCodexHook record;
    record.schema_version = static_cast<std::uint32_t>(schema_value);
    record.session_key = session->get<std::string>();
    if (turn != nullptr && turn->is_string()) record.turn_key = turn->get<std::string>();
    record.event_type = *event_type;
    record.state = *agent;
    record.observed_at_unix_ms = observed->get<std::uint64_t>();
    if (auto valid = validate_envelope(record); !valid) return fail(valid.error());
    return record;
}

namespace {

Result<std::optional<NormalizedCodexHook>, CodexHookError> read_envelope(const common::PrivateStore& store,
                                                                         const std::string& name) {
    const auto bytes = store.read(name, common::ReadRule{.cap = max_store_file_bytes,
                                                         .bits = common::FoundBits::MustBePrivate,
                                                         .other_names = common::OtherNames::Allowed});
    if (!bytes) return fail(to_codex_hook_error(bytes.error()));
    if (!*bytes) return std::optional<NormalizedCodexHook>{};
    if ((*bytes)->empty()) return fail(CodexHookError::InvalidStore);
    auto record = parse_envelope(**bytes);
    if (!record) return fail(record.error());
    return std::optional<NormalizedCodexHook>{std::move(*record)};
}

Result<void, CodexHookError> write_envelope(const common::PrivateStore& store, const std::string& name,
                                            const NormalizedCodexHook& record) {
    if (auto valid = validate_envelope(record); !valid) return fail(valid.error());
    auto bytes = serialize_envelope(record);
    if (!bytes) return fail(bytes.error());
    return store.replace(name, *bytes).map_error(to_codex_hook_error);
}

}  // namespace

Result<std::optional<NormalizedCodexHook>, CodexHookError> read_existing_envelope(const std::filesystem::path& path) {
    auto store = open_hook_store(path);
    if (!store) return fail(store.error());
    return read_envelope(*store, path.filename().native());
}

Result<void, CodexHookError> write_envelope_atomically(const std::filesystem::path& path,
                                                       const NormalizedCodexHook& record) {
    if (auto valid = validate_envelope(record); !valid) return fail(valid.error());
    auto store = open_hook_store(path);
    if (!store) return fail(store.error());
    return write_envelope(*store, path.filename().native(), record);
}

Result<HookIngestOutcome, CodexHookError> CodexHookStore::ingest(std::string_view input,
                                                                 std::uint64_t observed_at_unix_ms,
                                                                 std::uint64_t now_unix_ms) const {
    auto incoming = normalize_codex_hook(input, observed_at_unix_ms);
    if (!incoming) return fail(incoming.error());

    // Decided before any file is looked at, so a late or far-future relay touches nothing.
    const bool too_far_ahead = observed_at_unix_ms > now_unix_ms &&
                               observed_at_unix_ms - now_unix_ms > hook_store_max_future_ms;
    const std::uint64_t age = now_unix_ms > observed_at_unix_ms ? now_unix_ms - observed_at_unix_ms : 0;
    if (too_far_ahead || age > m_max_age_ms) return HookIngestOutcome{HookIgnored{HookIgnoreReason::OutsideWindow}};

    // The file is looked at before the lock is taken too: a file no ingest can use fails at once.
    if (auto valid = common::validate_private_location(m_path); !valid) {
        return fail(to_codex_hook_error(valid.error()));
    }
    auto store = open_hook_store(m_path);
    if (!store) return fail(store.error());
    const std::string file_name = m_path.filename().native();

    // The lock is released when `lock` goes, on every way out below.
    auto lock = StoreLock::acquire(m_path);
    if (!lock) return fail(lock.error());
    auto stored = read_envelope(*store, file_name);
    if (!stored) return fail(stored.error());
    // A record further ahead of now than the write window allows was written before the clock
    // was set back; honouring it would refuse every event until the clock caught up, so it counts
    // as no record and the incoming event replaces it.
    const bool stored_from_the_future = stored->has_value() && (*stored)->observed_at_unix_ms > now_unix_ms &&
                                        (*stored)->observed_at_unix_ms - now_unix_ms > hook_store_max_future_ms;
    if (stored->has_value() && !stored_from_the_future) {
        if (const auto reason = ignore_reason(**stored, *incoming)) return HookIngestOutcome{HookIgnored{*reason}};
    }
    // Relays killed between creating their temporary and renaming it leave it behind; under the
    // lock no live writer of this store is between those steps, so the dead ones' can go.
    store->remove_abandoned_temporaries(file_name);
    if (auto written = write_envelope(*store, file_name, *incoming); !written) return fail(written.error());
    return HookIngestOutcome{HookStored{std::move(*incoming)}};
}

}  // namespace wrenfold::codex_hooks
