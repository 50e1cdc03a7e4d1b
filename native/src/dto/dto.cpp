/*
 * Converts between domain values and the JSON exchanged with the page. Outward, a profile becomes
 * a `FrontendAccountDto` with a masked e-mail address, and the writers add members in a fixed
 * order. Inward, `parse_event_identity` reads text, refuses repeated identity members and hands
 * the value to `read_event_identity`, which checks the shape and then reads provider, account and
 * generation in turn. Each reader returns the first failure as a `DtoError`.
 */
#include "dto/dto.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/strict_json.h"

namespace wrenfold::dto {

namespace {

constexpr std::string_view provider_id_key = "providerId";
constexpr std::string_view account_id_key = "accountId";
constexpr std::string_view credential_generation_key = "credentialGeneration";
// Sets the order in which missing members are looked for, and its size is the length the array
// form must have. `read_event_identity` indexes the array form in this same order.
constexpr std::array<std::string_view, 3> identity_keys{provider_id_key, account_id_key, credential_generation_key};

}  // namespace

// ---- Errors ----------------------------------------------------------------------------------

DtoError DtoError::malformed_json() { return {Kind::MalformedJson, {}, 0, std::nullopt}; }
// The type name goes into `m_text`, the slot that field names use too; the kind tells which of the
// two it holds.
DtoError DtoError::not_an_identity(std::string_view found_type) {
    return {Kind::NotAnIdentity, std::string(found_type), 0, std::nullopt};
}
DtoError DtoError::missing_field(std::string_view field) {
    return {Kind::MissingField, std::string(field), 0, std::nullopt};
}
DtoError DtoError::duplicate_field(std::string_view field) {
    return {Kind::DuplicateField, std::string(field), 0, std::nullopt};
}
DtoError DtoError::invalid_length(std::size_t length) { return {Kind::InvalidLength, {}, length, std::nullopt}; }
DtoError DtoError::not_a_provider_id(std::string_view found_type) {
    return {Kind::NotAProviderId, std::string(found_type), 0, std::nullopt};
}
DtoError DtoError::unknown_provider() { return {Kind::UnknownProvider, {}, 0, std::nullopt}; }
DtoError DtoError::account_id_not_a_string() { return {Kind::AccountIdNotAString, {}, 0, std::nullopt}; }
DtoError DtoError::generation_not_an_integer() { return {Kind::GenerationNotAnInteger, {}, 0, std::nullopt}; }
DtoError DtoError::negative_generation() { return {Kind::NegativeGeneration, {}, 0, std::nullopt}; }
// The one factory that fills `m_identifier_error`; the others leave it empty.
DtoError DtoError::invalid_identifier(domain::IdentifierError error) {
    return {Kind::InvalidIdentifier, {}, 0, std::move(error)};
}

// The texts are built from JSON type names, the fixed member names, a length or an
// `IdentifierError`, so for failures raised by the readers here the refused value itself is not
// repeated to the page.
std::string DtoError::display_text() const {
    switch (m_kind) {
        case Kind::MalformedJson: return "invalid JSON: expected one JSON value";
        case Kind::NotAnIdentity: return "invalid type: " + m_text + ", expected struct EventIdentity";
        case Kind::MissingField: return "missing field \"" + m_text + "\" in struct EventIdentity";
        case Kind::DuplicateField: return "duplicate field \"" + m_text + "\" in struct EventIdentity";
        case Kind::InvalidLength:
            return "invalid length " + std::to_string(m_length) + ", expected struct EventIdentity with 3 elements";
        case Kind::NotAProviderId: return "invalid type: " + m_text + ", expected provider variant \"codex\"";
        case Kind::UnknownProvider: return "unknown provider variant, expected \"codex\"";
        case Kind::AccountIdNotAString: return "account id must be a JSON string";
        case Kind::GenerationNotAnInteger: return "credential generation must be a JSON integer";
        case Kind::NegativeGeneration: return "invalid value: credential generation must be a non-negative integer";
        case Kind::InvalidIdentifier: return m_identifier_error ? m_identifier_error->display_text() : std::string();
    }
    return {};  // unreachable: every kind is handled above
}

std::ostream& operator<<(std::ostream& out, const DtoError& error) { return out << error.display_text(); }

// ---- Records ---------------------------------------------------------------------------------

std::string mask_email(std::string_view email) {
    // The "@" is ASCII, so a byte search finds it and never lands inside a multi-byte character.
    const auto at = email.find('@');
    const auto first = domain::decode_utf8_at(email, 0);
    // A first byte that does not start a well-formed character is masked too, so the result is
    // always valid UTF-8 and the reply that carries it can be written.
    std::string masked = (first && at != 0) ? std::string(email.substr(0, first->length)) : std::string("*");
    if (at == std::string_view::npos) {
        return masked + "***";
    }
    masked += "***@";
    masked += email.substr(at + 1);
    return masked;
}

// Usage, monitoring and refreshing are the same for all modes and are set before the switch. Only
// `CodexManaged` sets `managed_sessions`; the other modes keep the default of `CapabilitySet`.
domain::CapabilitySet capabilities_for_mode(domain::ProviderMode mode) {
    domain::CapabilitySet set;
    set.usage = domain::UsageCapability::Subscription;
    set.can_monitor = true;
    set.can_refresh = true;
    switch (mode) {
        case domain::ProviderMode::CodexManaged:
            set.switch_strategy = domain::SwitchStrategy::ManagedProfileSelection;
            set.managed_sessions = true;
            break;
        case domain::ProviderMode::CodexSystemCompanion:
            set.switch_strategy = domain::SwitchStrategy::ObservedProfileSelection;
            break;
        case domain::ProviderMode::CodexDesktopCompanion:
            set.switch_strategy = domain::SwitchStrategy::Unsupported;
            break;
    }
    return set;
}

// The address is masked while the record is built, so the full one never enters a record made
// here. An absent address stays absent and does not become a mask.
FrontendAccountDto FrontendAccountDto::from_profile(const domain::AccountProfile& profile) {
    return FrontendAccountDto{
        .id = profile.id(),
        .provider_id = domain::ProviderId::Codex,
        .label = profile.label(),
        .email_masked = profile.email() ? std::optional<std::string>(mask_email(*profile.email())) : std::nullopt,
        .plan = profile.plan(),
        .kind = profile.mode(),
        .capabilities = capabilities_for_mode(profile.mode()),
    };
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of the
// output. Assigning to a key that `object` already holds replaces its value but leaves it in its
// old place.
void write_account_members(nlohmann::ordered_json& object, const FrontendAccountDto& account) {
    object["id"] = account.id;
    object["providerId"] = account.provider_id;
    object["label"] = account.label;
    // An absent address is written as null, so the member is present either way. The explicit
    // `ordered_json` gives both branches of the conditional a common type.
    object["emailMasked"] = account.email_masked ? nlohmann::ordered_json(*account.email_masked) : nullptr;
    object["plan"] = account.plan ? nlohmann::ordered_json(*account.plan) : nullptr;
    object["kind"] = account.kind;
    object["capabilities"] = account.capabilities;
}

// The identity is passed separately because the account record holds no credential generation.
nlohmann::ordered_json account_entry(const FrontendAccountDto& account, const domain::EventIdentity& identity) {
    auto entry = nlohmann::ordered_json::object();
    write_account_members(entry, account);
    entry["identity"] = identity;
    return entry;
}

// nlohmann finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// `FrontendTaskOwnerDto`. Whatever `json` held before is replaced.
void to_json(nlohmann::ordered_json& json, const FrontendTaskOwnerDto& owner) {
    json = nlohmann::ordered_json::object();
    json["taskId"] = owner.task_id;
    json["identity"] = owner.identity;
}

// A named function rather than a `to_json` overload, so callers must convert a receipt explicitly.
nlohmann::ordered_json switch_receipt_json(const router::SwitchReceipt& receipt) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["operationEpoch"] = receipt.operation_epoch;
    json["previous"] = receipt.previous;
    json["current"] = receipt.current;
    return json;
}

// ---- Readers ---------------------------------------------------------------------------------

Result<domain::ProviderId, DtoError> read_provider_id(const nlohmann::json& value) {
    constexpr std::string_view codex = "codex";
    if (value.is_string()) {
        // `get_ref` compares without copying the string, and needs the `is_string` test above
        // because it throws on another type.
        if (value.get_ref<const std::string&>() == codex) {
            return domain::ProviderId::Codex;
        }
        return fail(DtoError::unknown_provider());
    }
    if (value.is_object()) {
        // The tagged form names the variant as the single member, with no content.
        if (value.size() == 1 && value.contains(codex) && value.at(codex).is_null()) {
            return domain::ProviderId::Codex;
        }
        // Covers an empty object, a second member beside "codex", and "codex" with content, such
        // as {"codex": {}}.
        return fail(DtoError::unknown_provider());
    }
    return fail(DtoError::not_a_provider_id(value.type_name()));
}

namespace {

// Checks only the JSON type here; the blank, length and alphabet rules are left to
// `AccountId::create`, whose failure is wrapped as `InvalidIdentifier`.
Result<domain::AccountId, DtoError> read_account_id(const nlohmann::json& value) {
    if (!value.is_string()) {
        return fail(DtoError::account_id_not_a_string());
    }
    auto id = domain::AccountId::create(value.get<std::string>());
    if (!id) {
        return fail(DtoError::invalid_identifier(id.error()));
    }
    return std::move(*id);
}

Result<domain::CredentialGeneration, DtoError> read_credential_generation(const nlohmann::json& value) {
    std::uint64_t number = 0;
    // Must come before the signed test, because nlohmann's `is_number_integer` is true for
    // unsigned numbers as well. Read as `int64_t`, a generation above the signed maximum would
    // turn negative and be refused.
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        // Non-negative numbers can be stored as signed too, for example in a value built from an
        // `int`, so the sign is tested rather than assumed.
        const auto signed_number = value.get<std::int64_t>();
        if (signed_number < 0) {
            return fail(DtoError::negative_generation());
        }
        number = static_cast<std::uint64_t>(signed_number);
    } else {
        // Also reached by 1.0, which is stored as a floating-point number, and by "1" in quotes.
        return fail(DtoError::generation_not_an_integer());
    }
    // Zero passes the type tests and is refused here, so it is reported as `InvalidIdentifier` and
    // not as `NegativeGeneration`.
    auto generation = domain::CredentialGeneration::create(number);
    if (!generation) {
        return fail(DtoError::invalid_identifier(generation.error()));
    }
    return *generation;
}

// Shared by the object and array forms, so both apply the same rules. The order decides which
// failure is reported: a bad provider hides a bad account id.
Result<domain::EventIdentity, DtoError> read_identity_values(const nlohmann::json& provider,
                                                             const nlohmann::json& account,
                                                             const nlohmann::json& generation) {
    auto provider_id = read_provider_id(provider);
    if (!provider_id) {
        return fail(std::move(provider_id.error()));
    }
    auto account_id = read_account_id(account);
    if (!account_id) {
        return fail(std::move(account_id.error()));
    }
    auto credential_generation = read_credential_generation(generation);
    if (!credential_generation) {
        return fail(std::move(credential_generation.error()));
    }
    return domain::EventIdentity{
        .provider_id = *provider_id,
        .account_id = std::move(*account_id),
        .credential_generation = *credential_generation,
    };
}

}  // namespace

Result<domain::EventIdentity, DtoError> read_event_identity(const nlohmann::json& value) {
    if (value.is_array()) {
        // Must precede the indexing below: `operator[]` on a const array does not check its
        // bounds.
        if (value.size() != identity_keys.size()) {
            return fail(DtoError::invalid_length(value.size()));
        }
        return read_identity_values(value[0], value[1], value[2]);
    }
    if (!value.is_object()) {
        return fail(DtoError::not_an_identity(value.type_name()));
    }
    // All three members are looked for before any is read, so a missing generation is reported
    // even when the provider is wrong too. It also keeps the `at` calls below from throwing.
    for (const auto key : identity_keys) {
        if (!value.contains(key)) {
            return fail(DtoError::missing_field(key));
        }
    }
    return read_identity_values(value.at(provider_id_key), value.at(account_id_key),
                                value.at(credential_generation_key));
}

Result<domain::EventIdentity, DtoError> parse_event_identity(std::string_view text) {
    // A repeated identity member is refused; members of nested values and unknown members may
    // repeat freely, the last one winning.
    constexpr common::JsonReadOptions options{
        .repeated_keys = common::RepeatedKeys::KeepLastAndReport,
        .byte_order_mark = common::ByteOrderMark::Skip,
        .nul_byte = common::NulByte::Refuse,
        .max_depth = common::max_outside_json_depth,
    };
    // The keys reported as repeated come back beside the parsed value, because the value itself
    // keeps only the last of them.
    auto document = common::read_json_document<nlohmann::json>(text, options);
    if (!document) {
        return fail(DtoError::malformed_json());
    }
    // Runs before the identity is read, so an object that names "providerId" twice and lacks
    // "accountId" is a `DuplicateField`, not a `MissingField`. The depth test lets the same names
    // repeat inside nested values.
    for (const auto& repeated : document->repeated_keys) {
        if (repeated.depth == 1 &&
            std::find(identity_keys.begin(), identity_keys.end(), repeated.key) != identity_keys.end()) {
            return fail(DtoError::duplicate_field(repeated.key));
        }
    }
    return read_event_identity(document->value);
}

}  // namespace wrenfold::dto
