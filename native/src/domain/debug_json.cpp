/*
 * Turns the identity types into one-line debug text and backs the JSON readers with checked
 * conversions that throw. Compound renderings are built from the simpler `debug_text` overloads,
 * and each stream operator inserts the finished string. The `json_detail` functions run after a
 * reader has checked the JSON type: they call the type's own `create` or parser and turn a refusal
 * into an exception of the JSON library, so a `get<T>()` either yields a checked value or throws.
 */
#include "domain/domain.h"

#include "common/hex.h"

namespace wrenfold::domain {

// Works byte by byte, so UTF-8 sequences pass through unchanged and only ASCII is ever escaped:
// `a"b` becomes `"a\"b"`, and an empty text becomes `""`.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (const char byte : text) {
        // Where `char` is signed, a byte such as 0xC3 would be negative and pass the `< 0x20`
        // test; the unsigned copy keeps it out of the control range.
        const auto value = static_cast<unsigned char>(byte);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += byte;
        } else if (value < 0x20 || value == 0x7F) {
            out += "\\x";
            common::append_hex(out, value);
        } else {
            out += byte;
        }
    }
    out += '"';
    return out;
}

std::string debug_text(const AccountId& id) { return "AccountId(" + quoted_text(id.value()) + ")"; }

std::string debug_text(const TaskId& id) { return "TaskId(" + quoted_text(id.value()) + ")"; }

std::string debug_text(CredentialGeneration generation) {
    return "CredentialGeneration(" + std::to_string(generation.value()) + ")";
}

std::string debug_text(ProviderId provider) {
    switch (provider) {
        case ProviderId::Codex: return "Codex";
    }
    // Reached only by a value outside the enumerators. With no `default` label, compilers can warn
    // when a new enumerator lacks a case.
    return {};
}

// These are the enumerator names, not the JSON spellings: `provider_mode_from_string` refuses
// "CodexManaged" and takes "codex_managed".
std::string debug_text(ProviderMode mode) {
    switch (mode) {
        case ProviderMode::CodexManaged: return "CodexManaged";
        case ProviderMode::CodexSystemCompanion: return "CodexSystemCompanion";
        case ProviderMode::CodexDesktopCompanion: return "CodexDesktopCompanion";
    }
    return {};
}

std::string debug_text(const AccountKey& key) {
    return "AccountKey { provider_id: " + debug_text(key.provider_id) + ", account_id: " + debug_text(key.account_id) +
           " }";
}

std::string debug_text(const EventIdentity& identity) {
    return "EventIdentity { provider_id: " + debug_text(identity.provider_id) +
           ", account_id: " + debug_text(identity.account_id) +
           ", credential_generation: " + debug_text(identity.credential_generation) + " }";
}

// The whole rendering goes out as one string, so a field width set on the stream pads all of it,
// not just its first piece.
std::ostream& operator<<(std::ostream& out, const AccountId& id) { return out << debug_text(id); }
std::ostream& operator<<(std::ostream& out, const TaskId& id) { return out << debug_text(id); }
std::ostream& operator<<(std::ostream& out, CredentialGeneration generation) { return out << debug_text(generation); }
std::ostream& operator<<(std::ostream& out, ProviderId provider) { return out << debug_text(provider); }
std::ostream& operator<<(std::ostream& out, ProviderMode mode) { return out << debug_text(mode); }
std::ostream& operator<<(std::ostream& out, const AccountKey& key) { return out << debug_text(key); }
std::ostream& operator<<(std::ostream& out, const EventIdentity& identity) { return out << debug_text(identity); }

namespace json_detail {

// Error numbers of the JSON library's own families: 302 is its "type must be …" error, 501 its
// catch-all for values a reader refuses.
void throw_type_error(const std::string& message) {
    // The null pointer means that no JSON value is attached to the error.
    throw nlohmann::json::type_error::create(302, message, static_cast<const nlohmann::json*>(nullptr));
}

void throw_value_error(const std::string& message) {
    throw nlohmann::json::other_error::create(501, message, static_cast<const nlohmann::json*>(nullptr));
}

AccountId account_id_from_string(std::string text) {
    auto id = AccountId::create(std::move(text));
    if (!id) {
        // Does not return, so the dereference below is reached only with a value present.
        throw_value_error(id.error().display_text());
    }
    return std::move(*id);
}

TaskId task_id_from_string(std::string text) {
    auto id = TaskId::create(std::move(text));
    if (!id) {
        throw_value_error(id.error().display_text());
    }
    return std::move(*id);
}

// Zero arrives here from the reader and is refused by `create`; negative numbers are stopped
// before the cast to unsigned.
CredentialGeneration credential_generation_from_unsigned(std::uint64_t value) {
    auto generation = CredentialGeneration::create(value);
    if (!generation) {
        throw_value_error(generation.error().display_text());
    }
    return *generation;
}

ProviderMode provider_mode_from_string(const std::string& text) {
    const auto mode = parse_provider_mode(text);
    if (!mode) {
        // The message spells out the accepted texts by hand, so it must change along with
        // `parse_provider_mode`.
        throw_value_error(
            "unknown provider mode, expected \"codex_managed\", \"codex_system_companion\" or "
            "\"codex_desktop_companion\"");
    }
    return *mode;
}

}  // namespace json_detail

}  // namespace wrenfold::domain
