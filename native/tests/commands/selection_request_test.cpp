// Account selections: both readers as the page's argument reaches them, the scope rule, and the
// selection the runtime makes for an identity of its own.

#include "commands/commands.h"
#include "commands/managed_runtime.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wrenfold::commands {
namespace {

using nlohmann::json;
using tests::account_id;
using tests::generation;
using tests::PrintTo;

// A row expects one of two outcomes: with `selection` set the refusal is not looked at, and
// without it the refusal must match in full.
struct ReadRow {
    const char* name;
    // Must be well-formed JSON, since it is parsed before the reader sees it. The rows test the
    // shape of the argument, not its syntax.
    const char* text;
    // The selection read, or the refusal.
    std::optional<AccountSelectionRequest> selection;
    const char* refusal;
};

// Takes no provider: the readers check it, but these three values are what the tests compare.
AccountSelectionRequest selection(const char* account, std::uint64_t credential_generation, const char* scope) {
    return AccountSelectionRequest{account_id(account), generation(credential_generation), scope};
}

// Several rows fix which fault is reported when there are two. `MissingAccountBeforeScope` lacks
// both the account and the scope and names the account; `BadProviderBeforeMissingAccount` is
// refused for its provider value before the absent keys count. An array is read by position and
// needs exactly four elements, while an object may carry extra keys. "team" is accepted because
// reading only asks that the scope be text; whether it suits an account is decided by
// `selection_scope_fits`.
const ReadRow selection_rows[] = {
    {"Object",
     R"({"providerId":"codex","accountId":"codex-a","credentialGeneration":7,"selectionScope":"managed-profile"})",
     selection("codex-a", 7, "managed-profile"), ""},
    {"UnknownKeysAreIgnored",
     R"({"note":1,"providerId":"codex","accountId":"codex-a","credentialGeneration":7,"selectionScope":"observed-profile","expectedActiveIdentity":5})",
     selection("codex-a", 7, "observed-profile"), ""},
    {"AnyScopeTextIsRead",
     R"({"providerId":"codex","accountId":"codex-a","credentialGeneration":7,"selectionScope":"team"})",
     selection("codex-a", 7, "team"), ""},
    {"ArrayOfFour", R"(["codex","codex-a",7,"managed-profile"])", selection("codex-a", 7, "managed-profile"), ""},
    {"ArrayOfThree", R"(["codex","codex-a",7])", std::nullopt,
     "invalid length 3, expected struct AccountSelectionRequest with 4 elements"},
    {"ArrayOfFive", R"(["codex","codex-a",7,"managed-profile",1])", std::nullopt,
     "invalid length 5, expected struct AccountSelectionRequest with 4 elements"},
    {"Text", R"("codex-a")", std::nullopt,
     R"(invalid type: string "codex-a", expected struct AccountSelectionRequest)"},
    {"Null", "null", std::nullopt, "invalid type: null, expected struct AccountSelectionRequest"},
    {"EmptyObject", "{}", std::nullopt, "missing field `providerId`"},
    {"MissingAccountBeforeScope", R"({"providerId":"codex","credentialGeneration":7})", std::nullopt,
     "missing field `accountId`"},
    {"MissingGeneration", R"({"providerId":"codex","accountId":"codex-a","selectionScope":"managed-profile"})",
     std::nullopt, "missing field `credentialGeneration`"},
    {"MissingScope", R"({"providerId":"codex","accountId":"codex-a","credentialGeneration":7})", std::nullopt,
     "missing field `selectionScope`"},
    {"AnotherProvider", R"({"providerId":"other","accountId":"codex-a","credentialGeneration":7,"selectionScope":"x"})",
     std::nullopt, R"(unknown provider variant, expected "codex")"},
    {"AnotherProviderInTheArray", R"(["other","codex-a",7,"managed-profile"])", std::nullopt,
     R"(unknown provider variant, expected "codex")"},
    {"BadProviderBeforeMissingAccount", R"({"providerId":"other"})", std::nullopt,
     R"(unknown provider variant, expected "codex")"},
    {"ZeroGeneration", R"({"providerId":"codex","accountId":"codex-a","credentialGeneration":0,"selectionScope":"x"})",
     std::nullopt, "credential generation must be greater than zero"},
    {"ScopeNotText", R"({"providerId":"codex","accountId":"codex-a","credentialGeneration":7,"selectionScope":5})",
     std::nullopt, "invalid type: integer `5`, expected a string"},
};

class SelectionReading : public testing::TestWithParam<ReadRow> {};

TEST_P(SelectionReading, ReadsOrRefusesAsThePageSentIt) {
    const ReadRow& row = GetParam();
    const auto read = read_account_selection_request(json::parse(row.text));
    if (row.selection) {
        // Has to stop the test on failure, because the next line dereferences the result; the
        // streamed error then says why the reader refused.
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, *row.selection);
    } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.refusal);
    }
}

// GoogleTest runs one case per row and needs the names that `RowName` yields to be unique within
// the suite and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Selection, SelectionReading, testing::ValuesIn(selection_rows), tests::RowName{});

// Holds no expected value: the test compares every accepted row with the same fixed identity and
// selection. A new accepted row must use those values, or the row type needs a field for them.
struct SwitchReadRow {
    const char* name;
    const char* text;
    const char* refusal;  // empty: read
};

// The expected identity is read before the selection: `{"providerId":"other"}` has a bad provider
// too, yet the refusal names the missing `expectedActiveIdentity`. Once that identity is read, the
// selection's own refusals come through unchanged, as for the missing scope. Unlike a plain
// selection, the array form is refused.
const SwitchReadRow switch_rows[] = {
    {"Object",
     R"({"expectedActiveIdentity":{"providerId":"codex","accountId":"codex-current","credentialGeneration":1},"providerId":"codex","accountId":"codex-a","credentialGeneration":7,"selectionScope":"managed-profile","extra":[]})",
     ""},
    {"ArrayForm", R"(["codex","codex-a",7,"managed-profile"])",
     "invalid type: sequence, expected struct AccountSwitchCommandRequest"},
    {"Text", R"("x")", R"(invalid type: string "x", expected struct AccountSwitchCommandRequest)"},
    {"ExpectedIdentityFirst", R"({})", "missing field `expectedActiveIdentity`"},
    {"ExpectedIdentityBeforeTheSelection", R"({"providerId":"other"})", "missing field `expectedActiveIdentity`"},
    {"ExpectedIdentityOfAnotherProvider",
     R"({"expectedActiveIdentity":{"providerId":"other","accountId":"codex-current","credentialGeneration":1},"providerId":"codex","accountId":"codex-a","credentialGeneration":7,"selectionScope":"managed-profile"})",
     R"(unknown provider variant, expected "codex")"},
    {"SelectionProviderOther",
     R"({"expectedActiveIdentity":{"providerId":"codex","accountId":"codex-current","credentialGeneration":1},"providerId":"other","accountId":"codex-a","credentialGeneration":7,"selectionScope":"managed-profile"})",
     R"(unknown provider variant, expected "codex")"},
    {"SelectionKeyMissing",
     R"({"expectedActiveIdentity":{"providerId":"codex","accountId":"codex-current","credentialGeneration":1},"providerId":"codex","accountId":"codex-a","credentialGeneration":7})",
     "missing field `selectionScope`"},
};

class SwitchReading : public testing::TestWithParam<SwitchReadRow> {};

TEST_P(SwitchReading, ReadsOnlyAnObjectWithTheSelectionFlattened) {
    const SwitchReadRow& row = GetParam();
    const auto read = read_account_switch_command_request(json::parse(row.text));
    // An empty refusal marks an accepted row, so the field must be a real string and not null.
    if (std::string_view(row.refusal).empty()) {
        ASSERT_TRUE(read) << read.error();
        // The extra parentheses around the expected value keep the macro from splitting the braced
        // list at its commas.
        EXPECT_EQ(read->expected_active_identity,
                  (domain::EventIdentity{domain::ProviderId::Codex, account_id("codex-current"), generation(1)}));
        EXPECT_EQ(read->selection, selection("codex-a", 7, "managed-profile"));
    } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, SwitchReading, testing::ValuesIn(switch_rows), tests::RowName{});

TEST(SelectionScope, EachScopeFitsOneKindOfAccount) {
    using domain::ProviderMode;
    EXPECT_TRUE(selection_scope_fits("managed-profile", ProviderMode::CodexManaged));
    EXPECT_TRUE(selection_scope_fits("observed-profile", ProviderMode::CodexSystemCompanion));
    EXPECT_FALSE(selection_scope_fits("observed-profile", ProviderMode::CodexManaged));
    EXPECT_FALSE(selection_scope_fits("managed-profile", ProviderMode::CodexSystemCompanion));
    // The scope is matched exactly, including case.
    EXPECT_FALSE(selection_scope_fits("Managed-Profile", ProviderMode::CodexManaged));
    // A desktop companion fits neither scope, and an empty one is no way round that. Streaming the
    // scope shows which round failed.
    for (const char* scope : {"managed-profile", "observed-profile", ""}) {
        EXPECT_FALSE(selection_scope_fits(scope, ProviderMode::CodexDesktopCompanion)) << scope;
    }
}

TEST(SelectionForIdentity, TheScopeFollowsTheKindOfAccount) {
    // Declared before the controller and so destroyed after it.
    tests::ManagedRuntime runtime;
    auto controller = runtime.controller();
    // The identity carries provider, account and generation but no mode, so the controller has to
    // find the account among its own to choose the scope. Here generation 1 of "codex-current"
    // gives "observed-profile".
    const auto system = controller->selection_request_for_identity(
        {domain::ProviderId::Codex, account_id("codex-current"), generation(1)});
    ASSERT_TRUE(system) << system.error();
    EXPECT_EQ(*system, selection("codex-current", 1, "observed-profile"));
    // The same call for a managed account gives the other scope, and the generation 9 of the
    // identity is carried into the selection.
    const auto managed = controller->selection_request_for_identity(tests::ManagedRuntime::as_second().identity());
    ASSERT_TRUE(managed) << managed.error();
    EXPECT_EQ(*managed, selection(tests::ManagedRuntime::second, 9, "managed-profile"));
}

TEST(SelectionForIdentity, AnUnknownAccountOrAnotherRevisionIsUnavailable) {
    tests::ManagedRuntime runtime;
    auto controller = runtime.controller();
    const CommandError unavailable{CommandErrorCode::UnknownAccount, "The active Codex account is unavailable."};
    // The first identity names an account the runtime does not have. The other two name the second
    // account, held at generation 9, with 10 and 8: the generation must match exactly, so neither
    // a newer nor an older one is accepted. All three get the same error, which does not tell an
    // unknown account from a changed revision.
    for (const auto& identity : {tests::identity_request("codex-managed-z", 9).identity(),
                                 tests::identity_request(tests::ManagedRuntime::second, 10).identity(),
                                 tests::identity_request(tests::ManagedRuntime::second, 8).identity()}) {
        const auto made = controller->selection_request_for_identity(identity);
        ASSERT_FALSE(made) << identity;
        EXPECT_EQ(made.error(), unavailable);
    }
}

TEST(SelectionForIdentity, ADesktopOnlyAccountCannotBeSelectedAgain) {
    // Starts from the companion spec and replaces the account and the mode, leaving its other
    // settings as they come.
    auto spec = codex_protocol::CodexProfileSpec::current_companion();
    spec.account_id = account_id("codex-desktop");
    spec.mode = domain::ProviderMode::CodexDesktopCompanion;
    auto service = ProviderRuntimeService::live_codex_profiles_with_saved(
        {tests::system_profile(), tests::live_profile(spec, std::string("me@example.com"), false)}, {}, std::nullopt,
        tests::fixture_now);
    // Must hold before the service is moved out of the result below; `service` is not used after
    // that move.
    ASSERT_TRUE(service) << service.error();
    const ProviderRuntimeController controller(std::move(*service), std::nullopt, std::nullopt);
    // The account is known to this controller, so the lookup is not what fails. Its mode has no
    // fitting scope, which is why the error is `UnsupportedSelectionScope` and not the
    // `UnknownAccount` of the test above.
    const auto made = controller.selection_request_for_identity(
        {domain::ProviderId::Codex, account_id("codex-desktop"), generation(1)});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), (CommandError{CommandErrorCode::UnsupportedSelectionScope,
                                          "The active Codex account cannot be restored automatically."}));
}

}  // namespace
}  // namespace wrenfold::commands
