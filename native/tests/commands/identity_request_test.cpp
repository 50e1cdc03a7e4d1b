/*
 * These tests pin how the identity keys of a managed request are read and how bad requests are
 * worded. Reading goes in a fixed order and stops at the first fault, so a request with several
 * faults has one definite answer. A request struct adds two checks in front of that: the value
 * must be an object, and its keys must all be declared. The refusals are compared word for word,
 * so any change of wording shows up here.
 */
#include "commands/identity_request.h"
#include "commands/managed_requests.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace wrenfold::commands {
namespace {

using nlohmann::json;

// The taskId belongs to the command and is passed over by this reader. The generation is the
// largest 64-bit unsigned number, 18446744073709551615, which would lose its last digits if it
// went through a double or a signed integer on the way.
TEST(ManagedCodexIdentityRequest, ReadsTheThreeTopLevelKeysBesideTheCommandsOwn) {
    const auto request = json::parse(
        R"({"taskId":"t","providerId":"codex","accountId":"codex-managed-0a","credentialGeneration":18446744073709551615})");
    const auto read = read_managed_codex_identity(request);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->provider_id, domain::ProviderId::Codex);
    EXPECT_EQ(read->account_id.value(), "codex-managed-0a");
    EXPECT_EQ(read->credential_generation.value(), 18446744073709551615u);
    EXPECT_EQ(read->identity(), (domain::EventIdentity{.provider_id = domain::ProviderId::Codex,
                                                       .account_id = read->account_id,
                                                       .credential_generation = read->credential_generation}));
}

TEST(ManagedCodexIdentityRequest, RefusesEachBrokenKeyWithItsDescription) {
    struct Case {
        const char* name;
        const char* request;
        const char* refusal;
    };
    // The provider is judged first, then the account, then the generation: provider_before_account
    // has a bad account and no generation, yet only the provider is named. An account of blanks
    // counts as empty, while " acct" fails on its characters, so padding is not trimmed away. One
    // above the 64-bit limit, 18446744073709551616, is parsed as a floating point number and is
    // refused as such, like 2.0, even though both are whole.
    const Case cases[] = {
        {"missing_provider", R"({"accountId":"a","credentialGeneration":1})", "missing field `providerId`"},
        {"missing_account", R"({"providerId":"codex","credentialGeneration":1})", "missing field `accountId`"},
        {"missing_generation", R"({"providerId":"codex","accountId":"a"})", "missing field `credentialGeneration`"},
        {"empty_object", R"({})", "missing field `providerId`"},
        {"provider_other", R"({"providerId":"other","accountId":"a","credentialGeneration":1})",
         R"(unknown provider variant, expected "codex")"},
        {"provider_case", R"({"providerId":"Codex","accountId":"a","credentialGeneration":1})",
         R"(unknown provider variant, expected "codex")"},
        {"provider_number", R"({"providerId":1,"accountId":"a","credentialGeneration":1})",
         R"(invalid type: number, expected provider variant "codex")"},
        {"provider_before_account", R"({"providerId":"other","accountId":" a"})",
         R"(unknown provider variant, expected "codex")"},
        {"account_number", R"({"providerId":"codex","accountId":5,"credentialGeneration":1})",
         "invalid type: integer `5`, expected a string"},
        {"account_null", R"({"providerId":"codex","accountId":null,"credentialGeneration":1})",
         "invalid type: null, expected a string"},
        {"account_with_space", R"({"providerId":"codex","accountId":"acct 1","credentialGeneration":1})",
         "account id contains characters outside the opaque identifier alphabet"},
        {"account_padded", R"({"providerId":"codex","accountId":" acct","credentialGeneration":1})",
         "account id contains characters outside the opaque identifier alphabet"},
        {"account_blank", R"({"providerId":"codex","accountId":"  ","credentialGeneration":1})",
         "account id must not be empty"},
        {"account_before_generation", R"({"providerId":"codex","accountId":"","credentialGeneration":0})",
         "account id must not be empty"},
        {"generation_zero", R"({"providerId":"codex","accountId":"a","credentialGeneration":0})",
         "credential generation must be greater than zero"},
        {"generation_negative", R"({"providerId":"codex","accountId":"a","credentialGeneration":-1})",
         "invalid value: integer `-1`, expected u64"},
        {"generation_fraction", R"({"providerId":"codex","accountId":"a","credentialGeneration":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {"generation_whole_fraction", R"({"providerId":"codex","accountId":"a","credentialGeneration":2.0})",
         "invalid type: floating point `2.0`, expected u64"},
        {"generation_over_u64", R"({"providerId":"codex","accountId":"a","credentialGeneration":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"generation_string", R"({"providerId":"codex","accountId":"a","credentialGeneration":"x"})",
         R"(invalid type: string "x", expected u64)"},
        {"generation_null", R"({"providerId":"codex","accountId":"a","credentialGeneration":null})",
         "invalid type: null, expected u64"},
        {"array_form", R"(["codex","a",1])", "invalid type: sequence, expected struct ManagedCodexIdentityRequest"},
    };
    for (const auto& row : cases) {
        // The trace names the row in a failure, as the loop runs them all inside one test.
        SCOPED_TRACE(row.name);
        const auto read = read_managed_codex_identity(json::parse(row.request));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.refusal);
    }
}

// Undeclared keys are looked for before the identity is read: the object with only a wrongly cased
// TaskId is refused for that key and not for its missing providerId.
TEST(ManagedRequestChecks, RefuseArraysAndUndeclaredKeysInTheReadersWording) {
    struct Case {
        const char* name;
        const char* request;
        const char* refusal;  // none when the request reads
    };
    const Case cases[] = {
        {"declared_keys_only",
         R"({"providerId":"codex","accountId":"a","credentialGeneration":1,"taskId":"t","threadId":"h"})", nullptr},
        // Absent keys are no undeclared ones: the identity is then read first.
        {"some_keys_absent", R"({"taskId":"t"})", "missing field `providerId`"},
        {"extra_key", R"({"providerId":"codex","accountId":"a","credentialGeneration":1,"taskId":"t","cwd":"/"})",
         "unknown field `cwd`, expected one of `providerId`, `accountId`, `credentialGeneration`, `taskId`, "
         "`threadId`"},
        {"key_case_matters", R"({"TaskId":"t"})",
         "unknown field `TaskId`, expected one of `providerId`, `accountId`, `credentialGeneration`, `taskId`, "
         "`threadId`"},
        {"array", R"(["codex","a",1,"t","h"])",
         "invalid type: sequence, expected struct ManagedCodexArchiveThreadRequest"},
        {"string", R"("codex")", R"(invalid type: string "codex", expected struct ManagedCodexArchiveThreadRequest)"},
        {"null", "null", "invalid type: null, expected struct ManagedCodexArchiveThreadRequest"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The target is an optional, yet a JSON null is refused like any other wrong type instead
        // of giving an empty value. That is why a good read is dereferenced twice below.
        const auto read = common::read_json_value<std::optional<ManagedCodexArchiveThreadRequest>>(
            json::parse(row.request));
        if (row.refusal == nullptr) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ((*read)->thread_id, "h");
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), row.refusal);
        }
    }
}

// The list of expected keys is worded in four ways, depending on whether none, one, two or more
// are declared.
TEST(ManagedRequestChecks, ShortDeclaredListsAreWordedAsTheReadersWordThem) {
    // The JSON library keeps object keys sorted, so b is met before zz. With nothing declared b is
    // the one reported; once b is declared it is zz.
    const auto request = json::parse(R"({"b":1,"zz":2})");
    struct Case {
        const char* name;
        std::vector<std::string_view> declared;
        const char* refusal;
    };
    const Case cases[] = {
        {"none", {}, "unknown field `b`, there are no fields"},
        {"one", {"b"}, "unknown field `zz`, expected `b`"},
        {"two", {"a", "b"}, "unknown field `zz`, expected `a` or `b`"},
        {"three", {"a", "b", "c"}, "unknown field `zz`, expected one of `a`, `b`, `c`"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto checked = check_declared_keys(request, row.declared);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), row.refusal);
    }
    // The order of the declared list makes no difference to whether a request passes; it only sets
    // the order in the message.
    EXPECT_TRUE(check_declared_keys(request, std::vector<std::string_view>{"zz", "b"}));
}

}  // namespace
}  // namespace wrenfold::commands
