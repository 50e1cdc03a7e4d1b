#pragma once

// Turns the JSON that Codex writes on a hook's standard input into one small record that never
// holds a Codex identifier in clear: the session and turn ids become domain-separated SHA-256
// digests before anything is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codex_hooks/errors.h"
#include "common/result.h"

namespace wrenfold::codex_hooks {

// The hook events the relay understands, in the order of their wire names' table. Their ranks
// (below) are not in declaration order.
enum class CodexLifecycleEvent {
    SessionStart,
    UserPromptSubmit,
    PreToolUse,
    PermissionRequest,
    PostToolUse,
    SubagentStop,
    Stop,
};

enum class CodexAgentState {
    Idle,
    Running,
    RequiresInput,
    Complete,
};

// The exact, case-sensitive name Codex sends in "hook_event_name".
[[nodiscard]] std::string_view wire_name(CodexLifecycleEvent event);
[[nodiscard]] std::optional<CodexLifecycleEvent> lifecycle_event_from_wire(std::string_view name);
// Orders events of one turn observed in the same millisecond.
[[nodiscard]] std::uint32_t rank(CodexLifecycleEvent event);
[[nodiscard]] CodexAgentState agent_state(CodexLifecycleEvent event);
[[nodiscard]] std::string_view wire_name(CodexAgentState state);
[[nodiscard]] std::optional<CodexAgentState> agent_state_from_wire(std::string_view name);

inline constexpr std::uint32_t hook_schema_version = 1;
// Codex's hook input is small; anything larger is refused before it is parsed.
inline constexpr std::size_t max_hook_input_bytes = 65536;
inline constexpr std::size_t max_hook_identifier_bytes = 4096;
// The digest domains, each ending in one zero byte so that no id can be read as part of a domain.
inline constexpr std::string_view session_key_domain{"vellumgate.codex.session\0", 25};
inline constexpr std::string_view turn_key_domain{"vellumgate.codex.turn\0", 22};

// The record and the whole content of the store file.
struct NormalizedCodexHook {
    std::uint32_t schema_version = hook_schema_version;
    std::string session_key;  // 64 lowercase hexadecimal digits
    std::optional<std::string> turn_key;  // absent only for SessionStart
    CodexLifecycleEvent event_type = CodexLifecycleEvent::SessionStart;
    CodexAgentState state = CodexAgentState::Idle;
    std::uint64_t observed_at_unix_ms = 0;

    friend bool operator==(const NormalizedCodexHook&, const NormalizedCodexHook&) = default;
};

// SHA-256 of `domain` immediately followed by `identifier`, as 64 lowercase hexadecimal digits.
// Fails (`PersistenceFailed`) only when the digest library itself fails, so no record is made.
[[nodiscard]] Result<std::string, CodexHookError> hash_identifier(std::string_view domain, std::string_view identifier);

// A string member that must be present and non-empty (else `InvalidInput`), at most 4,096 bytes
// and free of control characters (else `InvalidIdentifier`).
[[nodiscard]] Result<std::string, CodexHookError> required_identifier(const nlohmann::json& object,
                                                                      std::string_view key);
// Missing or null is absent; another non-string is `InvalidInput`; a string follows the rules of
// `required_identifier` except that the empty string is `InvalidIdentifier`.
[[nodiscard]] Result<std::optional<std::string>, CodexHookError> optional_identifier(const nlohmann::json& object,
                                                                                     std::string_view key);

// One hook input (the bytes of standard input) observed at `observed_at_unix_ms`.
[[nodiscard]] Result<NormalizedCodexHook, CodexHookError> normalize_codex_hook(std::string_view input,
                                                                               std::uint64_t observed_at_unix_ms);

// The record's own rules; every failure is `InvalidStore`.
[[nodiscard]] Result<void, CodexHookError> validate_envelope(const NormalizedCodexHook& record);

}  // namespace wrenfold::codex_hooks
