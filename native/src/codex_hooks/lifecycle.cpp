/*
 * Checks one hook input, maps its event name to an agent state and replaces its ids with digests,
 * giving the record that the store compares and saves. normalize_codex_hook drives the path: size
 * and time checks, parsing, event lookup, the id readers, then hashing, and the first failure
 * returns before a record exists. The wire-name tables serve both directions, since the reverse
 * lookups search by calling wire_name. validate_envelope later holds a record to the same rules
 * when the store writes it or reads it back. No state is kept between calls.
 */
#include "codex_hooks/lifecycle.h"

#include "common/digest.h"
#include "common/hex.h"
#include "common/strict_json.h"

#include <array>

namespace wrenfold::codex_hooks {

namespace {

// lifecycle_event_from_wire finds only what is listed here. An enumerator added to wire_name but
// not to this array would be written to the store by name and then refused when read back.
constexpr std::array all_events{
    CodexLifecycleEvent::SessionStart, CodexLifecycleEvent::UserPromptSubmit,
    CodexLifecycleEvent::PreToolUse,   CodexLifecycleEvent::PermissionRequest,
    CodexLifecycleEvent::PostToolUse,  CodexLifecycleEvent::SubagentStop,
    CodexLifecycleEvent::Stop,
};

// The same holds for agent_state_from_wire: a state left out here can be written but not parsed
// again.
constexpr std::array all_states{
    CodexAgentState::Idle,
    CodexAgentState::Running,
    CodexAgentState::RequiresInput,
    CodexAgentState::Complete,
};

// C0 controls, DEL and C1 controls. The text is valid UTF-8 (the JSON parser refuses anything
// else), so a C1 control is exactly the two bytes C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        // The lead byte C2 alone proves nothing, as it also starts printable characters: C2 85 is
        // refused, while C2 A0, the no-break space, passes. The bound on i + 1 keeps the
        // look-ahead inside the view.
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// The limit counts bytes, not characters, and exactly 4,096 passes. Empty text passes too, because
// the two callers report it with different errors and test it first.
Result<void, CodexHookError> check_identifier_text(std::string_view text) {
    if (text.size() > max_hook_identifier_bytes || has_control_character(text)) {
        return fail(CodexHookError::InvalidIdentifier);
    }
    return {};
}

}  // namespace

std::string_view wire_name(CodexLifecycleEvent event) {
    switch (event) {
        case CodexLifecycleEvent::SessionStart: return "SessionStart";
        case CodexLifecycleEvent::UserPromptSubmit: return "UserPromptSubmit";
        case CodexLifecycleEvent::PreToolUse: return "PreToolUse";
        case CodexLifecycleEvent::PermissionRequest: return "PermissionRequest";
        case CodexLifecycleEvent::PostToolUse: return "PostToolUse";
        case CodexLifecycleEvent::SubagentStop: return "SubagentStop";
        case CodexLifecycleEvent::Stop: return "Stop";
    }
    return {};
}

// Compares whole names exactly, so "stop" or "Stop " finds nothing.
std::optional<CodexLifecycleEvent> lifecycle_event_from_wire(std::string_view name) {
    for (const auto event : all_events) {
        if (wire_name(event) == name) return event;
    }
    return std::nullopt;
}

// ignore_reason compares these only for two different events of one turn in the same millisecond.
// With PermissionRequest (50) stored, a PostToolUse (30) is ignored, while a Stop (100) replaces
// it. Two events sharing a rank would be settled by whichever was stored first.
std::uint32_t rank(CodexLifecycleEvent event) {
    switch (event) {
        case CodexLifecycleEvent::SessionStart: return 0;
        case CodexLifecycleEvent::UserPromptSubmit: return 10;
        case CodexLifecycleEvent::PreToolUse: return 20;
        // A permission request outranks the tool's other events: in one millisecond, waiting
        // for the user is the state that must show.
        case CodexLifecycleEvent::PermissionRequest: return 50;
        case CodexLifecycleEvent::PostToolUse: return 30;
        case CodexLifecycleEvent::SubagentStop: return 40;
        case CodexLifecycleEvent::Stop: return 100;
    }
    return 0;
}

// validate_envelope recomputes this mapping for every record read. Changing a case therefore makes
// files already stored with the old state fail as InvalidStore, and ingest stops on that error
// instead of overwriting them.
CodexAgentState agent_state(CodexLifecycleEvent event) {
    switch (event) {
        case CodexLifecycleEvent::SessionStart: return CodexAgentState::Idle;
        case CodexLifecycleEvent::UserPromptSubmit:
        case CodexLifecycleEvent::PreToolUse:
        case CodexLifecycleEvent::PostToolUse:
        case CodexLifecycleEvent::SubagentStop: return CodexAgentState::Running;
        case CodexLifecycleEvent::PermissionRequest: return CodexAgentState::RequiresInput;
        case CodexLifecycleEvent::Stop: return CodexAgentState::Complete;
    }
    return CodexAgentState::Idle;
}

std::string_view wire_name(CodexAgentState state) {
    switch (state) {
        case CodexAgentState::Idle: return "idle";
        case CodexAgentState::Running: return "running";
        case CodexAgentState::RequiresInput: return "requires_input";
        case CodexAgentState::Complete: return "complete";
    }
    return {};
}

std::optional<CodexAgentState> agent_state_from_wire(std::string_view name) {
    for (const auto state : all_states) {
        if (wire_name(state) == name) return state;
    }
    return std::nullopt;
}

// The domain goes in first, so one id used as both session and turn gives two different digests.
Result<std::string, CodexHookError> hash_identifier(std::string_view domain, std::string_view identifier) {
    // Fed in two parts rather than joined, so the identifier is not copied.
    return common::hex_text(common::sha256({domain, identifier}));
}

Result<std::string, CodexHookError> required_identifier(const nlohmann::json& object, std::string_view key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return fail(CodexHookError::InvalidInput);
    const auto& text = member->get_ref<const std::string&>();
    if (text.empty()) return fail(CodexHookError::InvalidInput);
    if (auto checked = check_identifier_text(text); !checked) return fail(checked.error());
    return text;
}

Result<std::optional<std::string>, CodexHookError> optional_identifier(const nlohmann::json& object,
                                                                       std::string_view key) {
    const auto member = object.find(key);
    // An explicit null counts as no id, but an empty string is an error below, so a blank turn id
    // can't pass for a missing one.
    if (member == object.end() || member->is_null()) return std::optional<std::string>{};
    if (!member->is_string()) return fail(CodexHookError::InvalidInput);
    const auto& text = member->get_ref<const std::string&>();
    if (text.empty()) return fail(CodexHookError::InvalidIdentifier);
    if (auto checked = check_identifier_text(text); !checked) return fail(checked.error());
    return std::optional<std::string>{text};
}

Result<NormalizedCodexHook, CodexHookError> normalize_codex_hook(std::string_view input,
                                                                 std::uint64_t observed_at_unix_ms) {
    if (input.empty()) return fail(CodexHookError::InvalidInput);
    // The length is tested before the time so that an oversized input always says so.
    if (input.size() > max_hook_input_bytes) return fail(CodexHookError::InputTooLarge);
    if (observed_at_unix_ms == 0) return fail(CodexHookError::InvalidInput);

    auto read = common::read_json<nlohmann::json>(input, common::lenient_outside_options);
    if (!read || !read->is_object() || read->empty()) {
        return fail(CodexHookError::InvalidInput);
    }
    const nlohmann::json& document = *read;

    const auto name = document.find("hook_event_name");
    if (name == document.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return fail(CodexHookError::InvalidInput);
    }
    const auto event = lifecycle_event_from_wire(name->get_ref<const std::string&>());
    // The event is settled before the ids are read, so an unknown event reports UnknownEvent even
    // when its session_id is missing or malformed.
    if (!event) return fail(CodexHookError::UnknownEvent);

    auto session_id = required_identifier(document, "session_id");
    if (!session_id) return fail(session_id.error());
    auto turn_id = optional_identifier(document, "turn_id");
    if (!turn_id) return fail(turn_id.error());
    // Only a session's start comes before any turn; every other event belongs to one.
    if (*event != CodexLifecycleEvent::SessionStart && !turn_id->has_value()) {
        return fail(CodexHookError::InvalidInput);
    }

    NormalizedCodexHook record;
    auto session_key = hash_identifier(session_key_domain, *session_id);
    if (!session_key) return fail(session_key.error());
    record.session_key = std::move(*session_key);
    // A SessionStart that does carry a turn_id keeps its key; the turn is optional for that event,
    // not forbidden.
    if (turn_id->has_value()) {
        auto turn_key = hash_identifier(turn_key_domain, **turn_id);
        if (!turn_key) return fail(turn_key.error());
        record.turn_key = std::move(*turn_key);
    }
    record.event_type = *event;
    // The state comes from the event alone, which is what validate_envelope relies on.
    record.state = agent_state(*event);
    record.observed_at_unix_ms = observed_at_unix_ms;
    return record;
}

namespace {

// Upper-case digits are refused because keys are compared as text: "AB…" and "ab…" would be one
// digest but two sessions.
bool is_digest_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Beyond each field's form, this checks that the fields agree: a Stop whose state is Running
// fails, and so does a PreToolUse without a turn key. It runs before serializing and after
// parsing, so an inconsistent record neither reaches the file nor is accepted from it.
Result<void, CodexHookError> validate_envelope(const NormalizedCodexHook& record) {
    const bool valid = record.schema_version == hook_schema_version && is_digest_text(record.session_key) &&
                       (!record.turn_key || is_digest_text(*record.turn_key)) && record.observed_at_unix_ms != 0 &&
                       record.state == agent_state(record.event_type) &&
                       (record.turn_key.has_value() || record.event_type == CodexLifecycleEvent::SessionStart);
    if (!valid) return fail(CodexHookError::InvalidStore);
    return {};
}

}  // namespace wrenfold::codex_hooks
