/*
 * Turns the JSON of a request into a checked account identity, or into one sentence saying why it
 * was refused. The identity reader first makes sure it has an object, then finds and converts one
 * key at a time, stopping at the first failure. The readers for single values stand alone, so
 * other requests can use them too. Unknown keys are a separate check, which a caller has to make
 * itself.
 */
#include "commands/identity_request.h"

#include "common/json_text.h"
#include "dto/dto.h"

#include <cstdint>
#include <utility>

namespace wrenfold::commands {
using nlohmann::json;

std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

Result<domain::AccountId, std::string> read_request_account_id(const json& value) {
    // The type is tested first because `get<std::string>()` throws on any other kind of value, and
    // a refusal here must be a returned text.
    if (!value.is_string()) {
        return fail(common::invalid_type_text(value, "a string"));
    }
    auto id = domain::AccountId::create(value.get<std::string>());
    if (!id) {
        return fail(id.error().display_text());
    }
    return std::move(*id);
}

Result<domain::CredentialGeneration, std::string> read_request_credential_generation(const json& value) {
    // Zero passes this type test and is left for `create` to refuse.
    if (value.is_number_unsigned()) {
        auto generation = domain::CredentialGeneration::create(value.get<std::uint64_t>());
        if (!generation) {
            return fail(generation.error().display_text());
        }
        return *generation;
    }
    // The parser keeps non-negative integers unsigned, so a signed one is below zero; a number
    // past the unsigned range arrives as a floating point value and is refused with the fractions.
    if (value.is_number_integer()) {
        // An integer such as -3 has the right kind but the wrong range, hence "invalid value". A
        // string "7" or the number 1.5 falls through to the type error below.
        return fail("invalid value: " + common::describe_json_value(value) + ", expected u64");
    }
    return fail(common::invalid_type_text(value, "u64"));
}

domain::EventIdentity ManagedCodexIdentityRequest::identity() const {
    return domain::EventIdentity{
        .provider_id = provider_id,
        .account_id = account_id,
        .credential_generation = credential_generation,
    };
}

Result<ManagedCodexIdentityRequest, std::string> read_managed_codex_identity(const json& request) {
    // Must come before the lookups: `find` on a value that is no object returns `end()`, so an
    // array would be reported as a missing field.
    if (auto checked = check_request_object(request, "ManagedCodexIdentityRequest"); !checked) {
        return fail(std::move(checked.error()));
    }
    // The indexes 0, 1 and 2 pair each key with its reader, so reordering `managed_identity_keys`
    // means changing this function too.
    const auto provider_member = request.find(managed_identity_keys[0]);
    if (provider_member == request.end()) {
        return fail(missing_field_text(managed_identity_keys[0]));
    }
    auto provider_id = dto::read_provider_id(*provider_member);
    if (!provider_id) {
        return fail(provider_id.error().display_text());
    }
    const auto account_member = request.find(managed_identity_keys[1]);
    if (account_member == request.end()) {
        return fail(missing_field_text(managed_identity_keys[1]));
    }
    auto account_id = read_request_account_id(*account_member);
    if (!account_id) {
        return fail(std::move(account_id.error()));
    }
    const auto generation_member = request.find(managed_identity_keys[2]);
    if (generation_member == request.end()) {
        return fail(missing_field_text(managed_identity_keys[2]));
    }
    auto credential_generation = read_request_credential_generation(*generation_member);
    if (!credential_generation) {
        return fail(std::move(credential_generation.error()));
    }
    return ManagedCodexIdentityRequest{
        .provider_id = *provider_id,
        .account_id = std::move(*account_id),
        .credential_generation = *credential_generation,
    };
}

Result<void, std::string> check_request_object(const json& request, std::string_view record_name) {
    if (request.is_object()) {
        return {};
    }
    return fail(common::invalid_type_text(request, "struct " + std::string(record_name)));
}

Result<void, std::string> check_declared_keys(const json& request, std::span<const std::string_view> declared) {
    // Without this exit, `items()` would give an array's positions as keys, and `[5]` would be
    // refused for an unknown field `0`. The type error belongs to `check_request_object`.
    if (!request.is_object()) {
        return {};
    }
    for (const auto& member : request.items()) {
        bool known = false;
        for (const auto key : declared) {
            known = known || member.key() == key;
        }
        if (known) {
            continue;
        }
        std::string refusal = "unknown field `" + member.key() + "`, ";
        // The wording depends on how many keys are declared. The empty list is handled first, as
        // it has nothing to put after "expected".
        if (declared.empty()) {
            return fail(refusal + "there are no fields");
        }
        refusal += "expected ";
        if (declared.size() == 1) {
            return fail(refusal + "`" + std::string(declared[0]) + "`");
        }
        if (declared.size() == 2) {
            return fail(refusal + "`" + std::string(declared[0]) + "` or `" + std::string(declared[1]) + "`");
        }
        refusal += "one of ";
        for (std::size_t index = 0; index < declared.size(); ++index) {
            // The separator goes before each name but the first, so no comma trails: `a`, then ,
            // `b`, then , `c`.
            refusal += (index == 0 ? "`" : ", `") + std::string(declared[index]) + "`";
        }
        return fail(std::move(refusal));
    }
    return {};
}

}  // namespace wrenfold::commands
