/*
 * Turns the JSON arguments of the account commands into typed selections, or into an error text
 * for the first value that fails. The object and array forms are both reduced to four pointers in
 * key order and one reader checks them, so the two forms share their checks and messages. The
 * switch's reader takes the expected identity first and then runs the same steps on the same
 * object. Reading accepts any scope text; whether a scope suits an account's mode is a separate
 * question, answered at the end.
 */
#include "commands/selection_request.h"

#include "common/json_text.h"
#include "dto/dto.h"

#include <utility>

namespace wrenfold::commands {
namespace {

using nlohmann::json;

constexpr std::string_view selection_record = "struct AccountSelectionRequest";

// The four values in declared order (null for a missing one), each key checked and read before
// the next, as the managed identity is; the first that is missing or does not read answers.
Result<AccountSelectionRequest, std::string> read_selection_values(const std::array<const json*, 4>& values) {
    const auto missing = [&values](std::size_t index) { return values[index] == nullptr; };
    if (missing(0)) return fail(missing_field_text(account_selection_keys[0]));
    // The provider is checked and then dropped, because identity() fills in Codex by itself.
    if (auto provider = dto::read_provider_id(*values[0]); !provider) return fail(provider.error().display_text());
    if (missing(1)) return fail(missing_field_text(account_selection_keys[1]));
    auto account = read_request_account_id(*values[1]);
    if (!account) return fail(std::move(account.error()));
    if (missing(2)) return fail(missing_field_text(account_selection_keys[2]));
    auto generation = read_request_credential_generation(*values[2]);
    if (!generation) return fail(std::move(generation.error()));
    if (missing(3)) return fail(missing_field_text(account_selection_keys[3]));
    // A JSON null here is a present value, not a missing key, so it gets the type error rather
    // than the missing-field text.
    if (!values[3]->is_string()) return fail(common::invalid_type_text(*values[3], "a string"));
    return AccountSelectionRequest{
        .account_id = std::move(*account),
        .credential_generation = *generation,
        .selection_scope = values[3]->get<std::string>(),
    };
}

// The pointers borrow from `object`, so they are good only while it lives unchanged. An absent key
// keeps its null: without "credentialGeneration", slot 2 is null.
std::array<const json*, 4> selection_members(const json& object) {
    std::array<const json*, 4> values{};
    for (std::size_t index = 0; index < values.size(); ++index) {
        const auto found = object.find(account_selection_keys[index]);
        if (found != object.end()) values[index] = &*found;
    }
    return values;
}

}  // namespace

domain::EventIdentity AccountSelectionRequest::identity() const {
    return domain::EventIdentity{
        .provider_id = domain::ProviderId::Codex,
        .account_id = account_id,
        .credential_generation = credential_generation,
    };
}

RequestReading<AccountSelectionRequest> read_account_selection_request(const json& request) {
    if (request.is_object()) return read_selection_values(selection_members(request));
    if (request.is_array()) {
        if (request.size() != account_selection_keys.size()) {
            return fail("invalid length " + std::to_string(request.size()) + ", expected " +
                        std::string(selection_record) + " with 4 elements");
        }
        // The length check above makes these four indexes valid, and none of the pointers can be
        // null here.
        return read_selection_values({&request[0], &request[1], &request[2], &request[3]});
    }
    return fail(common::invalid_type_text(request, selection_record));
}

RequestReading<AccountSwitchCommandRequest> read_account_switch_command_request(const json& request) {
    if (auto checked = check_request_object(request, "AccountSwitchCommandRequest"); !checked) {
        return fail(std::move(checked.error()));
    }
    const auto expected = request.find("expectedActiveIdentity");
    if (expected == request.end()) return fail(missing_field_text("expectedActiveIdentity"));
    auto identity = dto::read_event_identity(*expected);
    if (!identity) return fail(identity.error().display_text());
    // The identity has already been read, so when both parts are malformed the identity's error is
    // the one returned.
    auto selection = read_selection_values(selection_members(request));
    if (!selection) return fail(std::move(selection.error()));
    return AccountSwitchCommandRequest{
        .expected_active_identity = std::move(*identity),
        .selection = std::move(*selection),
    };
}

bool selection_scope_fits(std::string_view scope, domain::ProviderMode mode) {
    switch (mode) {
        case domain::ProviderMode::CodexManaged: return scope == managed_profile_scope;
        case domain::ProviderMode::CodexSystemCompanion: return scope == observed_profile_scope;
        case domain::ProviderMode::CodexDesktopCompanion: return false;
    }
    // Reached only if `mode` holds a value outside the named ones, and then no scope fits.
    return false;
}

}  // namespace wrenfold::commands
