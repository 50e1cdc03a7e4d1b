/*
 * Turns raw text and numbers into checked domain values, and maps the domain enums to fixed texts.
 * Each `create` checks its input first and constructs the value only on success, so a failure
 * comes back as an `IdentifierError` and no value exists. Account and task ids share one check;
 * account labels have a looser one inside `AccountProfile::create`.
 */
#include <utility>

#include "domain/domain.h"

namespace wrenfold::domain {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale. Bytes of multi-byte UTF-8
// characters fall outside every range, whether `char` is signed or not.
bool is_identifier_byte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '-';
}

// The three rules in their order: blank first, so all-white-space text is `Empty`; then length,
// so an over-long text is `TooLong` whatever it holds; then the alphabet, which also refuses
// surrounding white space, since identifiers are compared byte for byte and never trimmed.
Result<void, IdentifierError> check_opaque_identifier(std::string_view text, IdentifierKind kind) {
    if (is_blank(text)) {
        return fail(IdentifierError::empty(kind));
    }
    // The limit counts bytes and is inclusive: a text of exactly `identifier_maximum_bytes`
    // passes.
    if (text.size() > identifier_maximum_bytes) {
        return fail(IdentifierError::too_long(kind, identifier_maximum_bytes));
    }
    // A text such as "a b" gets past the first two rules and is refused here at its space. One bad
    // byte is enough, and its position is not reported.
    for (const char byte : text) {
        if (!is_identifier_byte(byte)) {
            return fail(IdentifierError::invalid_characters(kind));
        }
    }
    return {};
}

}  // namespace

// The check only views `text`, so the string can be moved into the id afterwards. Moving it
// earlier would leave the check looking at a moved-from string.
Result<AccountId, IdentifierError> AccountId::create(std::string text) {
    if (auto checked = check_opaque_identifier(text, IdentifierKind::AccountId); !checked) {
        return fail(checked.error());
    }
    return AccountId(std::move(text));
}

Result<TaskId, IdentifierError> TaskId::create(std::string text) {
    if (auto checked = check_opaque_identifier(text, IdentifierKind::TaskId); !checked) {
        return fail(checked.error());
    }
    return TaskId(std::move(text));
}

// Zero is the one refused value; anything from 1 up to the largest 64-bit number is accepted.
Result<CredentialGeneration, IdentifierError> CredentialGeneration::create(std::uint64_t value) {
    if (value == 0) {
        return fail(IdentifierError::zero_credential_generation());
    }
    return CredentialGeneration(value);
}

std::string_view provider_id_text(ProviderId provider) {
    switch (provider) {
        case ProviderId::Codex: return "codex";
    }
    return {};
}

std::string_view provider_mode_text(ProviderMode mode) {
    switch (mode) {
        case ProviderMode::CodexManaged: return "codex_managed";
        case ProviderMode::CodexSystemCompanion: return "codex_system_companion";
        case ProviderMode::CodexDesktopCompanion: return "codex_desktop_companion";
    }
    return {};
}

// Compares against `provider_mode_text`, so each spelling is written once and both directions
// agree. A new mode must also join this list, or its own text would parse to nothing. The match is
// exact: "codex_managed" is found, while "Codex_Managed" and empty text give `nullopt`.
std::optional<ProviderMode> parse_provider_mode(std::string_view text) {
    for (const auto mode :
         {ProviderMode::CodexManaged, ProviderMode::CodexSystemCompanion, ProviderMode::CodexDesktopCompanion}) {
        if (text == provider_mode_text(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

std::string_view usage_capability_text(UsageCapability usage) {
    switch (usage) {
        case UsageCapability::Unavailable: return "unavailable";
        case UsageCapability::Subscription: return "subscription";
        case UsageCapability::ManagedApi: return "managed_api";
    }
    return {};
}

std::string_view switch_strategy_text(SwitchStrategy strategy) {
    switch (strategy) {
        case SwitchStrategy::ManagedProfileSelection: return "managed_profile_selection";
        case SwitchStrategy::ObservedProfileSelection: return "observed_profile_selection";
        case SwitchStrategy::OfficialReauthentication: return "official_reauthentication";
        case SwitchStrategy::Unsupported: return "unsupported";
    }
    return {};
}

// Checks nothing itself; `create` applies the label rules before it gets here. The id and the
// generation arrive as types that were checked when they were made.
AccountProfile::AccountProfile(ProviderMode mode, AccountId id, CredentialGeneration credential_generation,
                               std::string label, std::optional<std::string> email, std::optional<std::string> plan)
    : m_mode(mode),
      m_id(std::move(id)),
      m_credential_generation(credential_generation),
      m_label(std::move(label)),
      m_email(std::move(email)),
      m_plan(std::move(plan)) {}

Result<AccountProfile, IdentifierError> AccountProfile::create(ProviderMode mode, AccountId id,
                                                               CredentialGeneration credential_generation,
                                                               std::string label, std::optional<std::string> email,
                                                               std::optional<std::string> plan) {
    // A label is shown as the user typed it, so it has no alphabet rule, only the two bounds.
    if (is_blank(label)) {
        return fail(IdentifierError::empty(IdentifierKind::AccountLabel));
    }
    // Bytes are counted, not characters, so a label with "é" in it uses two bytes of the limit for
    // that letter.
    if (label.size() > identifier_maximum_bytes) {
        return fail(IdentifierError::too_long(IdentifierKind::AccountLabel, identifier_maximum_bytes));
    }
    // The label is stored with any surrounding white space it came with, as the blank test trims
    // only a view. Email and plan are passed on unchecked.
    return AccountProfile(mode, std::move(id), credential_generation, std::move(label), std::move(email),
                          std::move(plan));
}

// Copies the id, so the identity stays valid after the profile is gone. The provider is a constant
// because every `ProviderMode` belongs to Codex.
EventIdentity AccountProfile::identity() const {
    return EventIdentity{
        .provider_id = ProviderId::Codex, .account_id = m_id, .credential_generation = m_credential_generation};
}

}  // namespace wrenfold::domain
