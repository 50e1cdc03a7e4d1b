/*
 * Builds identifier failures through named factories and renders them in two forms, a message for
 * people and a debug form for streams. Both forms take the words for the kind from `kind_text` and
 * then choose by variant. A failure holds a variant, a kind and a limit, not the refused text, so
 * neither form can repeat that text.
 */
#include "domain/errors.h"

namespace wrenfold::domain {

std::string_view kind_text(IdentifierKind kind) {
    switch (kind) {
        case IdentifierKind::AccountId: return "account id";
        case IdentifierKind::TaskId: return "task id";
        case IdentifierKind::AccountLabel: return "account label";
    }
    // Reached only by a value outside the enumerators. The switch has no `default`, so compilers
    // can warn when a new kind lacks its text.
    return {};
}

// The unused maximum is a fixed 0 because the defaulted `==` compares it too; two `Empty` failures
// of one kind must be equal.
IdentifierError IdentifierError::empty(IdentifierKind kind) { return IdentifierError(Variant::Empty, kind, 0); }

IdentifierError IdentifierError::too_long(IdentifierKind kind, std::size_t maximum) {
    return IdentifierError(Variant::TooLong, kind, maximum);
}

IdentifierError IdentifierError::invalid_characters(IdentifierKind kind) {
    return IdentifierError(Variant::InvalidCharacters, kind, 0);
}

// The generation variants have no kind; AccountId stands in and is never shown for them.
IdentifierError IdentifierError::zero_credential_generation() {
    return IdentifierError(Variant::ZeroCredentialGeneration, IdentifierKind::AccountId, 0);
}

IdentifierError IdentifierError::zero_event_stream_generation() {
    return IdentifierError(Variant::ZeroEventStreamGeneration, IdentifierKind::AccountId, 0);
}

std::string IdentifierError::display_text() const {
    // Built before the switch for every variant, though the two generation messages leave it out.
    const std::string kind(kind_text(m_kind));
    switch (m_variant) {
        case Variant::Empty: return kind + " must not be empty";
        case Variant::TooLong: return kind + " exceeds the maximum length of " + std::to_string(m_maximum);
        case Variant::InvalidCharacters: return kind + " contains characters outside the opaque identifier alphabet";
        case Variant::ZeroCredentialGeneration: return "credential generation must be greater than zero";
        case Variant::ZeroEventStreamGeneration: return "event stream generation must be greater than zero";
    }
    return {};
}

// The two generation variants print as a bare name, without braces, since their stored kind is
// only a filler.
std::string IdentifierError::debug_text() const {
    const std::string kind = "kind: \"" + std::string(kind_text(m_kind)) + "\"";
    switch (m_variant) {
        case Variant::Empty: return "Empty { " + kind + " }";
        case Variant::TooLong: return "TooLong { " + kind + ", maximum: " + std::to_string(m_maximum) + " }";
        case Variant::InvalidCharacters: return "InvalidCharacters { " + kind + " }";
        case Variant::ZeroCredentialGeneration: return "ZeroCredentialGeneration";
        case Variant::ZeroEventStreamGeneration: return "ZeroEventStreamGeneration";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const IdentifierError& error) { return out << error.debug_text(); }

}  // namespace wrenfold::domain
