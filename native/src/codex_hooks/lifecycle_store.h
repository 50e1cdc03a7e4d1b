#pragma once

// The latest-lifecycle store: one record for the whole machine, "latest-lifecycle.json" in the
// private "codex-hooks" directory. Relay processes replace it under the store lock; the
// application reads it without the lock, which atomic replacement makes safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codex_hooks/lifecycle.h"
#include "codex_hooks/private_state.h"
#include "common/result.h"

namespace wrenfold::codex_hooks {

inline constexpr std::string_view lifecycle_store_file_name = "latest-lifecycle.json";
// Older events are not written: a relay that ran late must not replace what is happening now.
inline constexpr std::uint64_t hook_store_max_age_ms = 300000;
// A clock a little ahead of ours is tolerated; one further ahead would pin its record in place.
inline constexpr std::uint64_t hook_store_max_future_ms = 30000;
// A record is at most 273 bytes; the cap leaves room but keeps the read small.
inline constexpr std::uint64_t max_store_file_bytes = 16384;

enum class HookIgnoreReason {
    OutsideWindow,
    OlderThanCurrent,
    DuplicateEvent,
    TurnAlreadyStopped,
};

[[nodiscard]] std::string_view debug_text(HookIgnoreReason reason);

struct HookStored {
    NormalizedCodexHook record;
    friend bool operator==(const HookStored&, const HookStored&) = default;
};
struct HookIgnored {
    HookIgnoreReason reason;
    friend bool operator==(const HookIgnored&, const HookIgnored&) = default;
};
// A successful ingest: the record written, or why nothing was written.
using HookIngestOutcome = std::variant<HookStored, HookIgnored>;

// Why `incoming` must not replace `stored`, or nothing when it must.
[[nodiscard]] std::optional<HookIgnoreReason> ignore_reason(const NormalizedCodexHook& stored,
                                                            const NormalizedCodexHook& incoming);

// The stored record, nothing when there is no file. The file's folder must be a private folder
// of this user. Never repairs a bad file: every later ingest keeps failing on it.
[[nodiscard]] Result<std::optional<NormalizedCodexHook>, CodexHookError> read_existing_envelope(
    const std::filesystem::path& path);

// The compact JSON of a record, keys in their fixed order, without a final line feed.
[[nodiscard]] Result<std::string, CodexHookError> serialize_envelope(const NormalizedCodexHook& record);
// Parses and validates the bytes of a store file (every failure `InvalidStore`).
[[nodiscard]] Result<NormalizedCodexHook, CodexHookError> parse_envelope(std::string_view bytes);

[[nodiscard]] Result<void, CodexHookError> write_envelope_atomically(const std::filesystem::path& path,
                                                                     const NormalizedCodexHook& record);

// The store at one file path. Holds no file open; each ingest takes the store lock for its
// read-compare-write, so any number of relay processes may ingest at once.
class CodexHookStore {
public:
    explicit CodexHookStore(std::filesystem::path store_file) : m_path(std::move(store_file)) {}

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
    [[nodiscard]] std::uint64_t max_age_ms() const noexcept { return m_max_age_ms; }

    // Normalises `input`, and stores it unless it lies outside the time window or the ordering
    // rules keep the stored record. The relay passes its current time as both times.
    [[nodiscard]] Result<HookIngestOutcome, CodexHookError> ingest(std::string_view input,
                                                                   std::uint64_t observed_at_unix_ms,
                                                                   std::uint64_t now_unix_ms) const;

private:
    std::filesystem::path m_path;
    std::uint64_t m_max_age_ms = hook_store_max_age_ms;
};

}  // namespace wrenfold::codex_hooks
