#pragma once

// The identity every managed-task request carries, and the checks of the account requests beside
// the managed ones. A refusal here is a description for the shell's argument error, worded as
// the page's other argument readers word theirs; the command then never touches the runtime, and
// no `CommandError` is made.

#include "common/result.h"
#include "domain/domain.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace wrenfold::commands {

// The account a managed request is meant for. The controller still has to check it against the
// active account: these are only the values as the page sent them, each well-formed.
struct ManagedCodexIdentityRequest {
    domain::ProviderId provider_id = domain::ProviderId::Codex;
    domain::AccountId account_id;
    domain::CredentialGeneration credential_generation;

    // ("codex", account id, credential generation), for comparing with task owners and routes.
    [[nodiscard]] domain::EventIdentity identity() const;

    bool operator==(const ManagedCodexIdentityRequest&) const = default;
};

// The identity's keys, which stand at the top level of every managed request beside the
// command's own keys, in the order they are read.
inline constexpr std::array<std::string_view, 3> managed_identity_keys{"providerId", "accountId",
                                                                       "credentialGeneration"};

// Reads the identity from the top level of a managed request object. Each key is required and
// they are read in the order of `managed_identity_keys`, the first failure answering:
// "providerId" only "codex"; "accountId" under the account id rules; "credentialGeneration" an
// unsigned 64-bit integer other than zero. Other keys are not looked at here. A parsed
// `nlohmann::json` no longer shows a repeated key, so the caller must have read the request
// text with repeated keys refused; a value that is no object is refused here as a type error.
[[nodiscard]] Result<ManagedCodexIdentityRequest, std::string> read_managed_codex_identity(
    const nlohmann::json& request);

// The pieces of the identity reader, for the other requests that carry an account: "missing field
// `key`"; an account id under its rules; an unsigned 64-bit generation other than zero.
[[nodiscard]] std::string missing_field_text(std::string_view key);
[[nodiscard]] Result<domain::AccountId, std::string> read_request_account_id(const nlohmann::json& value);
[[nodiscard]] Result<domain::CredentialGeneration, std::string> read_request_credential_generation(
    const nlohmann::json& value);

// Refuses a request that is not a JSON object: managed requests have no array form. The
// description names the record, as in "invalid type: sequence, expected struct `record_name`".
[[nodiscard]] Result<void, std::string> check_request_object(const nlohmann::json& request,
                                                             std::string_view record_name);

// Refuses an object holding a key outside `declared`, naming the first such key in byte order
// (the order a parsed object keeps) and the declared ones in their order: "unknown field `x`,
// expected one of `a`, `b`, `c`" (or "expected `a`", "expected `a` or `b`", "there are no
// fields" for shorter lists). A value that is no object has no keys and passes.
[[nodiscard]] Result<void, std::string> check_declared_keys(const nlohmann::json& request,
                                                            std::span<const std::string_view> declared);

}  // namespace wrenfold::commands
