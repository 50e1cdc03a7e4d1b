#pragma once

// A selection names one Codex account by its identity, for the commands that act on an account
// the page chose (the switch, the Desktop-only relaunch) and for the runtime when it must select
// an account itself. A selection that cannot be read is refused by the shell's argument error,
// as the managed requests are; unlike them, keys a selection does not declare are ignored.

#include "commands/managed_requests.h"
#include "common/result.h"
#include "domain/domain.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

namespace wrenfold::commands {

// The scope texts the switch accepts, each for one kind of account.
inline constexpr std::string_view managed_profile_scope = "managed-profile";
inline constexpr std::string_view observed_profile_scope = "observed-profile";

// The provider is always "codex", so only the rest is kept. The scope is any text: a scope that
// fits no account is refused by the operation that uses the selection.
struct AccountSelectionRequest {
    domain::AccountId account_id;
    domain::CredentialGeneration credential_generation;
    std::string selection_scope;

    // ("codex", account id, credential generation).
    [[nodiscard]] domain::EventIdentity identity() const;

    bool operator==(const AccountSelectionRequest&) const = default;
};

// The argument of the switch: the identity the page believes active, beside the selection's own
// keys at the top level.
struct AccountSwitchCommandRequest {
    domain::EventIdentity expected_active_identity;
    AccountSelectionRequest selection;

    bool operator==(const AccountSwitchCommandRequest&) const = default;
};

// The selection's keys, in their declared order: the order they are read in and the order of
// the array form.
inline constexpr std::array<std::string_view, 4> account_selection_keys{"providerId", "accountId",
                                                                        "credentialGeneration", "selectionScope"};

// From an object, or from an array of exactly four values in the order of
// `account_selection_keys`. Any other value: "invalid type: …, expected struct
// AccountSelectionRequest"; an array of another length: "invalid length N, expected struct
// AccountSelectionRequest with 4 elements". The first missing or malformed key, in that order,
// answers. The caller reads the text with repeated keys refused, as for the managed requests.
[[nodiscard]] RequestReading<AccountSelectionRequest> read_account_selection_request(const nlohmann::json& request);

// Only from an object ("expected struct AccountSwitchCommandRequest"): "expectedActiveIdentity"
// first, as an identity, then the selection's keys from the same object.
[[nodiscard]] RequestReading<AccountSwitchCommandRequest> read_account_switch_command_request(
    const nlohmann::json& request);

// The scope rule: "managed-profile" only for a managed account, "observed-profile" only for the
// system account; a Desktop-only account fits neither.
[[nodiscard]] bool selection_scope_fits(std::string_view scope, domain::ProviderMode mode);

}  // namespace wrenfold::commands
