/*
 * Checks how domain records become the JSON meant for the page, and how identities arriving as
 * JSON are read back. Profiles pass through FrontendAccountDto::from_profile, which masks the
 * address and sets the capabilities that belong to the mode, and the writers' output is then
 * compared as exact text. In the other direction an event identity is read both from raw text and
 * from a parsed value, and the two readers must agree except on repeated members, which parsing
 * removes.
 */
#include "dto/dto.h"

#include "support/row_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wrenfold::dto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tests::PrintTo;

// The create results are dereferenced unchecked, so account must be a valid identifier and
// generation must not be zero.
domain::EventIdentity identity(const char* account, std::uint64_t generation) {
    return {.provider_id = domain::ProviderId::Codex,
            .account_id = *domain::AccountId::create(account),
            .credential_generation = *domain::CredentialGeneration::create(generation)};
}

domain::AccountProfile profile(domain::ProviderMode mode, std::optional<std::string> email,
                               std::optional<std::string> plan) {
    // The label has outer spaces on purpose: tests that expect " Work " in the output show that
    // nothing on the way trims it.
    return *domain::AccountProfile::create(mode, *domain::AccountId::create("acct-1"),
                                           *domain::CredentialGeneration::create(3), " Work ", std::move(email),
                                           std::move(plan));
}

// ---- Masking ----

TEST(MaskEmailTest, KeepsOneCharacterOfTheLocalPart) {
    const struct {
        const char* name;
        // A character here is a whole UTF-8 sequence, so the two bytes of é and the four of the
        // emoji survive intact, while 0xff cannot begin one and is masked. The literal of that row
        // is split because the a after \xff would otherwise be read as another hex digit.
        std::string email;
        const char* masked;
    } rows[] = {
        {"ordinary", "jane@example.com", "j***@example.com"},
        {"one_character_local_part", "j@x.org", "j***@x.org"},
        {"begins_with_at", "@example.com", "****@example.com"},
        {"only_at", "@", "****@"},
        {"no_at", "jane", "j***"},
        {"empty", "", "****"},
        {"two_ats_cut_at_the_first", "a.b@c@d.org", "a***@c@d.org"},
        {"nothing_after_at", "jane@", "j***@"},
        {"multi_byte_first_character", "\u00e9lise@x.fr", "\u00e9***@x.fr"},
        {"four_byte_first_character", "\U0001F600x@y", "\U0001F600***@y"},
        {"broken_first_byte",
         "\xff"
         "ane@x.fr",
         "****@x.fr"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mask_email(row.email), row.masked);
    }
}

// ---- The account record ----

struct ModeRow {
    const char* name;
    domain::ProviderMode mode;
    // The expected JSON as exact text, so the order of the keys is pinned along with their values.
    const char* capabilities;
};

class CapabilitiesTest : public testing::TestWithParam<ModeRow> {};

// Checks the capabilities on their own first, then that a record built from a profile of the same
// mode carries an equal set. Address and plan are left absent because they have no bearing on it.
TEST_P(CapabilitiesTest, FollowTheMode) {
    EXPECT_EQ(ordered_json(capabilities_for_mode(GetParam().mode)).dump(), GetParam().capabilities);
    const auto account = FrontendAccountDto::from_profile(profile(GetParam().mode, std::nullopt, std::nullopt));
    EXPECT_EQ(account.capabilities, capabilities_for_mode(GetParam().mode));
    EXPECT_EQ(account.kind, GetParam().mode);
}

// The modes differ in two members only. The switch strategy is managed, observed or unsupported in
// turn, and managedSessions is true for the managed mode alone.
INSTANTIATE_TEST_SUITE_P(
    Modes, CapabilitiesTest,
    testing::Values(
        ModeRow{"Managed", domain::ProviderMode::CodexManaged,
                R"({"usage":"subscription","canMonitor":true,"canRefresh":true,"canLaunchIsolated":false,)"
                R"("canSwitchOfficialApp":false,"switchStrategy":"managed_profile_selection","tokenActivity":false,)"
                R"("approvals":false,"backgroundAgents":false,"managedSessions":true})"},
        ModeRow{"SystemCompanion", domain::ProviderMode::CodexSystemCompanion,
                R"({"usage":"subscription","canMonitor":true,"canRefresh":true,"canLaunchIsolated":false,)"
                R"("canSwitchOfficialApp":false,"switchStrategy":"observed_profile_selection","tokenActivity":false,)"
                R"("approvals":false,"backgroundAgents":false,"managedSessions":false})"},
        ModeRow{"DesktopCompanion", domain::ProviderMode::CodexDesktopCompanion,
                R"({"usage":"subscription","canMonitor":true,"canRefresh":true,"canLaunchIsolated":false,)"
                R"("canSwitchOfficialApp":false,"switchStrategy":"unsupported","tokenActivity":false,)"
                R"("approvals":false,"backgroundAgents":false,"managedSessions":false})"}),
    tests::RowName());

// Pins the full entry: the seven account members in order, with identity appended last.
TEST(FrontendAccountDtoTest, EntryHoldsTheSevenMembersThenTheIdentity) {
    const auto source = profile(domain::ProviderMode::CodexSystemCompanion, "jane@example.com", "plus");
    // The identity is passed separately because the seven members hold no credential generation;
    // in the entry it appears only inside identity.
    const auto entry = account_entry(FrontendAccountDto::from_profile(source), source.identity());
    EXPECT_EQ(entry.dump(),
              R"({"id":"acct-1","providerId":"codex","label":" Work ","emailMasked":"j***@example.com",)"
              R"("plan":"plus","kind":"codex_system_companion","capabilities":{"usage":"subscription",)"
              R"("canMonitor":true,"canRefresh":true,"canLaunchIsolated":false,"canSwitchOfficialApp":false,)"
              R"("switchStrategy":"observed_profile_selection","tokenActivity":false,"approvals":false,)"
              R"("backgroundAgents":false,"managedSessions":false},)"
              R"("identity":{"providerId":"codex","accountId":"acct-1","credentialGeneration":3}})");
}

// Absent values are written as null instead of being left out, so a reader finds the same keys in
// every record.
TEST(FrontendAccountDtoTest, AbsentAddressAndPlanAreNull) {
    auto entry = ordered_json::object();
    write_account_members(entry, FrontendAccountDto::from_profile(
                                     profile(domain::ProviderMode::CodexManaged, std::nullopt, std::nullopt)));
    // Omitting an absent member would already fail this count, and stopping here keeps the at()
    // calls from throwing on a missing key.
    ASSERT_EQ(entry.size(), 7u);
    EXPECT_TRUE(entry.at("emailMasked").is_null());
    EXPECT_TRUE(entry.at("plan").is_null());
    EXPECT_EQ(entry.at("kind"), "codex_managed");
    // Members go into the object given, after what it already holds.
    auto host = ordered_json::object();
    // An existing key shows that the writer appends: ordered_json keeps insertion order, so this
    // one must stay in front of id.
    host["first"] = 1;
    write_account_members(host, FrontendAccountDto::from_profile(
                                    profile(domain::ProviderMode::CodexManaged, std::nullopt, std::nullopt)));
    EXPECT_EQ(host.begin().key(), "first");
    EXPECT_EQ(std::next(host.begin()).key(), "id");
}

TEST(FrontendAccountDtoTest, CopiesAndKeepsNothingOfTheProfile) {
    // The profile is destroyed when the lambda returns, before any member is read. A record that
    // held only views or references into it would dangle in the checks below.
    FrontendAccountDto account = [] {
        const auto source = profile(domain::ProviderMode::CodexManaged, "x@y.z", "  pro plan ");
        return FrontendAccountDto::from_profile(source);
    }();
    EXPECT_EQ(account.id.value(), "acct-1");
    EXPECT_EQ(account.label, " Work ");
    EXPECT_EQ(account.email_masked, std::optional<std::string>("x***@y.z"));
    // The plan is passed on with its outer spaces, just like the label; of the profile's texts
    // only the address is altered.
    EXPECT_EQ(account.plan, std::optional<std::string>("  pro plan "));
}

// ---- Task owners and switch receipts ----

TEST(RecordJsonTest, TaskOwnerAndSwitchReceiptKeepTheirOrder) {
    // The task id is written first as a bare string, and the owning account follows as a nested
    // identity object.
    const FrontendTaskOwnerDto owner{.task_id = *domain::TaskId::create("task-9"), .identity = identity("a", 2)};
    EXPECT_EQ(ordered_json(owner).dump(),
              R"({"taskId":"task-9","identity":{"providerId":"codex","accountId":"a","credentialGeneration":2}})");
}

TEST(RecordJsonTest, SwitchReceiptsAreWrittenExactly) {
    struct Case {
        const char* name;
        router::SwitchReceipt receipt;
        const char* text;
    };
    // The second row has epoch 0 and equal identities, showing that previous is written even when
    // nothing changed. The last row uses 2^64 - 2 as epoch and 2^64 - 1 as generation: both exceed
    // the signed range and what a double holds exactly, so they must be written as unsigned
    // integers, and being different they would reveal a mix-up.
    const Case cases[] = {
        {"switch_from_a_to_b", router::SwitchReceipt{1, identity("a", 1), identity("b", 4)},
         R"({"operationEpoch":1,"previous":{"providerId":"codex","accountId":"a","credentialGeneration":1},)"
         R"("current":{"providerId":"codex","accountId":"b","credentialGeneration":4}})"},
        {"already_active_before_any_switch", router::SwitchReceipt{0, identity("a", 1), identity("a", 1)},
         R"({"operationEpoch":0,"previous":{"providerId":"codex","accountId":"a","credentialGeneration":1},)"
         R"("current":{"providerId":"codex","accountId":"a","credentialGeneration":1}})"},
        {"largest_values",
         router::SwitchReceipt{18446744073709551614u, identity("A_z-9", 18446744073709551615u), identity("b", 2)},
         R"({"operationEpoch":18446744073709551614,"previous":{"providerId":"codex","accountId":"A_z-9",)"
         R"("credentialGeneration":18446744073709551615},)"
         R"("current":{"providerId":"codex","accountId":"b","credentialGeneration":2}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(switch_receipt_json(c.receipt).dump(), c.text);
    }
}

// Takes the receipt from an actual router instead of building it by hand. The expected text equals
// that of the row switch_from_a_to_b, so the first switch must yield epoch 1.
TEST(RecordJsonTest, ReceiptOfARealSwitchIsWrittenExactly) {
    // Hides the helper of the same name in this test, because here the id and the generation must
    // vary. The id also serves as the label, so it has to satisfy the rules for both.
    const auto profile = [](const char* id, std::uint64_t generation) {
        return *domain::AccountProfile::create(domain::ProviderMode::CodexManaged, *domain::AccountId::create(id),
                                               *domain::CredentialGeneration::create(generation), id, std::nullopt,
                                               std::nullopt);
    };
    // The variable does not hide the namespace router, since lookup of a name before :: ignores
    // variables. Account a starts as the active one, which is why it becomes previous in the
    // receipt.
    auto router = router::AccountSessionRouter::create({profile("a", 1), profile("b", 4)},
                                                       *domain::AccountId::create("a"));
    ASSERT_TRUE(router.has_value());
    // The identity given matches the second profile, its generation 4 included.
    const auto receipt = router->switch_active(*domain::AccountId::create("b"), identity("b", 4));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(switch_receipt_json(*receipt).dump(),
              R"({"operationEpoch":1,"previous":{"providerId":"codex","accountId":"a","credentialGeneration":1},)"
              R"("current":{"providerId":"codex","accountId":"b","credentialGeneration":4}})");
}

// ---- Reading what the page sends ----

struct IdentityRow {
    const char* name;
    const char* text;
    std::optional<std::string> refusal;  // nothing: accepted as ("codex", "a", 1)
};

class EventIdentityReaderTest : public testing::TestWithParam<IdentityRow> {};

// Runs each row through the text reader and, where possible, through the value reader, so the two
// cannot drift apart unnoticed.
TEST_P(EventIdentityReaderTest, AcceptsOnlyWellFormedIdentities) {
    const auto& row = GetParam();
    const auto from_text = parse_event_identity(row.text);
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, so
    // the NotJson row can go through the same test body.
    const auto parsed = json::parse(row.text, nullptr, /*allow_exceptions=*/false);
    if (!row.refusal) {
        ASSERT_TRUE(from_text) << from_text.error();
        EXPECT_EQ(*from_text, identity("a", 1));
        const auto from_value = read_event_identity(parsed);
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, identity("a", 1));
        return;
    }
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().display_text(), *row.refusal);
    // A repeated member is visible only in the text; every other refusal is the same from a value.
    if (!parsed.is_discarded() && from_text.error().kind() != DtoError::Kind::DuplicateField) {
        // Malformed text leaves no value to read. Repeats are left out too, because a json object
        // holds one value per key: once RepeatedAccount is parsed, only one accountId remains and
        // there is nothing to refuse.
        const auto from_value = read_event_identity(parsed);
        ASSERT_FALSE(from_value);
        // Compares the errors themselves and not just their display text.
        EXPECT_EQ(from_value.error(), from_text.error());
    }
}

// The array form gives provider, account and generation by position and needs exactly three
// elements. Members are checked in that order: all three are wrong in ["other",5,0], yet only the
// provider is reported. 18446744073709551616 is 2^64, one past the largest generation; the parser
// stores it as floating point, so it is refused like 1.5. Repeating accountId or
// credentialGeneration is refused even when the last value is good, while an unknown member may
// repeat.
INSTANTIATE_TEST_SUITE_P(
    Identities, EventIdentityReaderTest,
    testing::Values(
        IdentityRow{"Object", R"({"providerId":"codex","accountId":"a","credentialGeneration":1})", std::nullopt},
        IdentityRow{"MembersInAnyOrder", R"({"credentialGeneration":1,"accountId":"a","providerId":"codex"})",
                    std::nullopt},
        IdentityRow{"ExtraMemberIgnored", R"({"providerId":"codex","accountId":"a","credentialGeneration":1,"x":2})",
                    std::nullopt},
        IdentityRow{"ExtraMemberMayRepeat",
                    R"({"x":1,"providerId":"codex","x":2,"accountId":"a","credentialGeneration":1})", std::nullopt},
        IdentityRow{"Array", R"(["codex","a",1])", std::nullopt},
        IdentityRow{"TaggedProvider", R"({"providerId":{"codex":null},"accountId":"a","credentialGeneration":1})",
                    std::nullopt},
        IdentityRow{"MissingProvider", R"({"accountId":"a","credentialGeneration":1})",
                    R"(missing field "providerId" in struct EventIdentity)"},
        IdentityRow{"MissingAccount", R"({"providerId":"codex","credentialGeneration":1})",
                    R"(missing field "accountId" in struct EventIdentity)"},
        IdentityRow{"MissingGeneration", R"({"providerId":"codex","accountId":"a"})",
                    R"(missing field "credentialGeneration" in struct EventIdentity)"},
        IdentityRow{"RepeatedAccount",
                    R"({"providerId":"codex","accountId":"b","accountId":"a","credentialGeneration":1})",
                    R"(duplicate field "accountId" in struct EventIdentity)"},
        IdentityRow{"RepeatedGeneration",
                    R"({"credentialGeneration":2,"providerId":"codex","accountId":"a","credentialGeneration":1})",
                    R"(duplicate field "credentialGeneration" in struct EventIdentity)"},
        IdentityRow{"ZeroGeneration", R"({"providerId":"codex","accountId":"a","credentialGeneration":0})",
                    "credential generation must be greater than zero"},
        IdentityRow{"NegativeGeneration", R"(["codex","a",-1])",
                    "invalid value: credential generation must be a non-negative integer"},
        IdentityRow{"FractionGeneration", R"(["codex","a",1.5])", "credential generation must be a JSON integer"},
        IdentityRow{"GenerationPastSixtyFourBits", R"(["codex","a",18446744073709551616])",
                    "credential generation must be a JSON integer"},
        IdentityRow{"TextGeneration", R"(["codex","a","1"])", "credential generation must be a JSON integer"},
        IdentityRow{"NumberAccount", R"(["codex",5,1])", "account id must be a JSON string"},
        IdentityRow{"PaddedAccount", R"(["codex"," a",1])",
                    "account id contains characters outside the opaque identifier alphabet"},
        IdentityRow{"BlankAccount", R"(["codex","   ",1])", "account id must not be empty"},
        IdentityRow{"CapitalProvider", R"(["Codex","a",1])", R"(unknown provider variant, expected "codex")"},
        IdentityRow{"TaggedProviderWithContent", R"([{"codex":1},"a",1])",
                    R"(unknown provider variant, expected "codex")"},
        IdentityRow{"NumberProvider", R"([0,"a",1])", R"(invalid type: number, expected provider variant "codex")"},
        IdentityRow{"ProviderFailsFirst", R"(["other",5,0])", R"(unknown provider variant, expected "codex")"},
        IdentityRow{"ShortArray", R"(["codex","a"])",
                    "invalid length 2, expected struct EventIdentity with 3 elements"},
        IdentityRow{"LongArray", R"(["codex","a",1,2])",
                    "invalid length 4, expected struct EventIdentity with 3 elements"},
        IdentityRow{"Text", R"("codex")", "invalid type: string, expected struct EventIdentity"},
        IdentityRow{"Null", "null", "invalid type: null, expected struct EventIdentity"},
        IdentityRow{"NotJson", R"({"providerId":)", "invalid JSON: expected one JSON value"}),
    tests::RowName());

// Accepts the exact string or an object whose single key codex maps to null. A second key spoils
// the tagged form, although an identity object ignores members it does not know.
TEST(ProviderIdReaderTest, OnlyCodexInEitherForm) {
    const struct {
        const char* name;
        json value;
        bool accepted;
    } rows[] = {
        {"plain", "codex", true},
        {"tagged", json::parse(R"({"codex":null})"), true},
        {"capital", "Codex", false},
        {"padded", " codex", false},
        {"tagged_with_neighbour", json::parse(R"({"codex":null,"x":null})"), false},
        {"empty_object", json::object(), false},
        {"array", json::parse(R"(["codex"])"), false},
        {"boolean", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto provider = read_provider_id(row.value);
        // EXPECT lets the loop go on to the remaining rows after a mismatch, so the value has to
        // be tested again before it is dereferenced.
        EXPECT_EQ(provider.has_value(), row.accepted);
        if (provider) {
            EXPECT_EQ(*provider, domain::ProviderId::Codex);
        }
    }
}

}  // namespace
}  // namespace wrenfold::dto
