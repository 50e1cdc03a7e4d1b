#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "domain/domain.h"
#include "router/router.h"

// The records the page sees of accounts, task owners and account switches, and the strict readers
// of the identities and provider ids the page sends back. Every record carries identities in the
// one `EventIdentity` form, so that a request naming an older identity can be refused. All values
// are plain copies, safe on any thread.
namespace wrenfold::dto {

// Why an identity or a provider id sent by the page was refused. `display_text()` is the message
// the page receives inside the command's argument error.
class DtoError {
public:
    enum class Kind {
        MalformedJson,  // the text is not one JSON value
        NotAnIdentity,  // found_type: neither an object nor an array
        MissingField,  // field: one of the identity's three members is absent
        DuplicateField,  // field: one of the identity's three members is repeated
        InvalidLength,  // length: an identity array without exactly three elements
        NotAProviderId,  // found_type: a provider id that is neither a string nor an object
        UnknownProvider,  // a provider id other than "codex"
        AccountIdNotAString,  // the account id is not a JSON string
        GenerationNotAnInteger,  // the credential generation is a fraction or no number
        NegativeGeneration,  // the credential generation is a negative integer
        InvalidIdentifier,  // identifier_error: the account id or the generation broke its rules
    };

    [[nodiscard]] static DtoError malformed_json();
    // `found_type` is the JSON type name ("number", "string", ...).
    [[nodiscard]] static DtoError not_an_identity(std::string_view found_type);
    [[nodiscard]] static DtoError missing_field(std::string_view field);
    [[nodiscard]] static DtoError duplicate_field(std::string_view field);
    [[nodiscard]] static DtoError invalid_length(std::size_t length);
    [[nodiscard]] static DtoError not_a_provider_id(std::string_view found_type);
    [[nodiscard]] static DtoError unknown_provider();
    [[nodiscard]] static DtoError account_id_not_a_string();
    [[nodiscard]] static DtoError generation_not_an_integer();
    [[nodiscard]] static DtoError negative_generation();
    [[nodiscard]] static DtoError invalid_identifier(domain::IdentifierError error);

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] const std::string& field() const noexcept { return m_text; }
    [[nodiscard]] const std::string& found_type() const noexcept { return m_text; }
    [[nodiscard]] std::size_t length() const noexcept { return m_length; }
    [[nodiscard]] const std::optional<domain::IdentifierError>& identifier_error() const noexcept {
        return m_identifier_error;
    }

    // E.g. `missing field "providerId" in struct EventIdentity`, "unknown provider variant,
    // expected \"codex\"", "credential generation must be greater than zero".
    [[nodiscard]] std::string display_text() const;

    bool operator==(const DtoError&) const = default;

private:
    DtoError(Kind kind, std::string text, std::size_t length, std::optional<domain::IdentifierError> identifier_error)
        : m_kind(kind), m_text(std::move(text)), m_length(length), m_identifier_error(std::move(identifier_error)) {}

    Kind m_kind;
    std::string m_text;  // the field name or the found JSON type
    std::size_t m_length;
    std::optional<domain::IdentifierError> m_identifier_error;
};

std::ostream& operator<<(std::ostream& out, const DtoError& error);

// ---- Records written for the page --------------------------------------------------------------

// The e-mail address as the page may show it: the first character, "***@" and everything after
// the first "@"; "*" stands for the first character when there is none before the "@" (or none
// at all), and "***" ends an address without "@". Only one character of the local part survives.
[[nodiscard]] std::string mask_email(std::string_view email);

// What the page may offer for an account of `mode`.
[[nodiscard]] domain::CapabilitySet capabilities_for_mode(domain::ProviderMode mode);

// One account as the page sees it: a copy, keeping nothing of the profile it was made from.
struct FrontendAccountDto {
    domain::AccountId id;
    domain::ProviderId provider_id = domain::ProviderId::Codex;
    std::string label;
    std::optional<std::string> email_masked;
    std::optional<std::string> plan;
    domain::ProviderMode kind = domain::ProviderMode::CodexManaged;
    domain::CapabilitySet capabilities;

    [[nodiscard]] static FrontendAccountDto from_profile(const domain::AccountProfile& profile);

    bool operator==(const FrontendAccountDto&) const = default;
};

// Appends the account's members "id", "providerId", "label", "emailMasked", "plan", "kind" and
// "capabilities", in this order, to `object` (a JSON object). The account has no object of its
// own: the page's account entries hold these members followed by others.
void write_account_members(nlohmann::ordered_json& object, const FrontendAccountDto& account);

// The provider snapshot's entry of one account: its seven members, then "identity".
[[nodiscard]] nlohmann::ordered_json account_entry(const FrontendAccountDto& account,
                                                   const domain::EventIdentity& identity);

// The identity that owns one task. Written as {"taskId", "identity"}.
struct FrontendTaskOwnerDto {
    domain::TaskId task_id;
    domain::EventIdentity identity;

    bool operator==(const FrontendTaskOwnerDto&) const = default;
};

// Keys in the orders above, so only into an `ordered_json`.
void to_json(nlohmann::ordered_json& json, const FrontendTaskOwnerDto& owner);

// The reply to an account switch: {"operationEpoch", "previous", "current"} in this order.
[[nodiscard]] nlohmann::ordered_json switch_receipt_json(const router::SwitchReceipt& receipt);

// ---- Readers of what the page sends ------------------------------------------------------------

// "codex", or the tagged form {"codex": null}; any other string is `UnknownProvider` (the match
// is exact), any other value `NotAProviderId` or `UnknownProvider`.
[[nodiscard]] Result<domain::ProviderId, DtoError> read_provider_id(const nlohmann::json& value);

// An identity from an object holding "providerId", "accountId" and "credentialGeneration" (other
// members are ignored) or from an array of exactly those three values in this order. The
// members are read in that order and the first failure is returned. A parsed value no longer
// shows a repeated member (the parser keeps the last one): `parse_event_identity` sees it.
[[nodiscard]] Result<domain::EventIdentity, DtoError> read_event_identity(const nlohmann::json& value);

// The same reading from the JSON text itself, which also refuses an identity object that names
// one of its three members twice (`DuplicateField`), or text that is not one JSON value.
[[nodiscard]] Result<domain::EventIdentity, DtoError> parse_event_identity(std::string_view text);

}  // namespace wrenfold::dto
