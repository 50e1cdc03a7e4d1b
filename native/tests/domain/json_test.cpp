/*
 * Checks how the domain types convert to and from nlohmann::json: which values are read, which
 * library exception a refusal raises and what text is written. The table tests pass values through
 * read_as, which turns a throwing get into an outcome and a message, then compare the outcome and
 * the end of the message. Written objects are dumped from ordered_json, because plain json sorts
 * its keys and would hide the order in which they were added.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/domain.h"

namespace wrenfold::domain {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What a caller sees of a read: the value, or the kind and message of the library error.
enum class ReadOutcome { Accepted, TypeError, ValueError };

// Returns an empty message on success. The two exception types are siblings, so the order of the
// handlers does not matter; any other exception passes through and fails the test that called.
template <typename T>
std::pair<ReadOutcome, std::string> read_as(const json& value) {
    try {
        (void)value.get<T>();
        return {ReadOutcome::Accepted, {}};
    } catch (const json::type_error& error) {
        return {ReadOutcome::TypeError, error.what()};
    } catch (const json::other_error& error) {
        return {ReadOutcome::ValueError, error.what()};
    }
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap if text were shorter
    // than tail. An empty tail matches every text, so rows with "" leave the message unchecked.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the end of a message is compared because the library puts its own exception name and number
// in front of the text it is given.
struct JsonRow {
    const char* name;
    json value;
    ReadOutcome outcome;
    const char* message_tail;  // the end of the error message, when refused
};

// A number or null is a type error before any identifier rule applies, while a string that breaks
// a rule is a value error carrying the identifier's own message. Reading does not trim: " acct "
// is refused, not read as "acct".
TEST(AccountIdJsonTest, StringsGoThroughTheIdentifierRules) {
    const JsonRow rows[] = {
        {"valid", "acct_1", ReadOutcome::Accepted, ""},
        {"blank", "  ", ReadOutcome::ValueError, "account id must not be empty"},
        {"padded", " acct ", ReadOutcome::ValueError,
         "account id contains characters outside the opaque identifier alphabet"},
        {"long", std::string(257, 'a'), ReadOutcome::ValueError, "account id exceeds the maximum length of 256"},
        {"number", 12, ReadOutcome::TypeError, ""},
        {"null", nullptr, ReadOutcome::TypeError, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [outcome, message] = read_as<AccountId>(row.value);
        EXPECT_EQ(outcome, row.outcome) << message;
        EXPECT_TRUE(ends_with(message, row.message_tail)) << message;
    }
    EXPECT_EQ(json("acct_1").get<AccountId>(), *AccountId::create("acct_1"));
    // An identifier is written as a bare string, not as an object around it.
    EXPECT_EQ(json(*AccountId::create("acct_1")).dump(), "\"acct_1\"");
}

// Both identifier types share their rules, so the kind in the message is what shows which one was
// being read.
TEST(TaskIdJsonTest, RefusalNamesTheTaskKind) {
    const auto [outcome, message] = read_as<TaskId>(json(""));
    EXPECT_EQ(outcome, ReadOutcome::ValueError);
    EXPECT_TRUE(ends_with(message, "task id must not be empty")) << message;
    EXPECT_EQ(json("t-1").get<TaskId>().value(), "t-1");
}

// The library stores signed, unsigned and floating-point numbers apart: the literal 1 is held as
// signed and UINT64_MAX as unsigned, so reading has to handle both. A negative integer has an
// acceptable type and fails on its value, whereas 1.5 and "1" fail on their type.
TEST(CredentialGenerationJsonTest, OnlyPositiveIntegersAreRead) {
    const JsonRow rows[] = {
        {"one", 1, ReadOutcome::Accepted, ""},
        {"largest", UINT64_MAX, ReadOutcome::Accepted, ""},
        {"signed_positive", json(std::int64_t{5}), ReadOutcome::Accepted, ""},
        {"zero", 0, ReadOutcome::ValueError, "credential generation must be greater than zero"},
        {"negative", -1, ReadOutcome::ValueError,
         "invalid value: credential generation must be a non-negative integer"},
        {"fraction", 1.5, ReadOutcome::TypeError, ""},
        {"string", "1", ReadOutcome::TypeError, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [outcome, message] = read_as<CredentialGeneration>(row.value);
        EXPECT_EQ(outcome, row.outcome) << message;
        EXPECT_TRUE(ends_with(message, row.message_tail)) << message;
    }
    // This value lies above the signed 64-bit range, so reading it through a signed integer would
    // not preserve it.
    EXPECT_EQ(json(UINT64_MAX).get<CredentialGeneration>().value(), UINT64_MAX);
    EXPECT_EQ(json(*CredentialGeneration::create(9)).dump(), "9");
}

// Three forms are read: the string, the same five bytes as binary, and an object whose key codex
// maps to null. Matching is exact, so a capital, a shorter byte string or content other than null
// is refused. A number is a value error here, not a type error.
TEST(ProviderIdJsonTest, OnlyTheCodexVariantIsRead) {
    const JsonRow rows[] = {
        {"string", "codex", ReadOutcome::Accepted, ""},
        {"bytes", json::binary({'c', 'o', 'd', 'e', 'x'}), ReadOutcome::Accepted, ""},
        {"variant_map", json{{"codex", nullptr}}, ReadOutcome::Accepted, ""},
        {"capital", "Codex", ReadOutcome::ValueError, "expected \"codex\""},
        {"other_bytes", json::binary({'c', 'o', 'd'}), ReadOutcome::ValueError, "expected \"codex\""},
        {"map_with_content", json{{"codex", 1}}, ReadOutcome::ValueError, "expected \"codex\""},
        {"number", 0, ReadOutcome::ValueError, "expected \"codex\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [outcome, message] = read_as<ProviderId>(row.value);
        EXPECT_EQ(outcome, row.outcome) << message;
        EXPECT_TRUE(ends_with(message, row.message_tail)) << message;
    }
    // Writing uses the plain string, whichever form was read.
    EXPECT_EQ(json(ProviderId::Codex).dump(), "\"codex\"");
}

TEST(ProviderModeJsonTest, ModesRoundTripAndOthersAreRefused) {
    for (const auto mode :
         {ProviderMode::CodexManaged, ProviderMode::CodexSystemCompanion, ProviderMode::CodexDesktopCompanion}) {
        SCOPED_TRACE(provider_mode_text(mode));
        EXPECT_EQ(json(mode).get<ProviderMode>(), mode);
    }
    // The exact spelling is pinned as well, since the round trip alone would also pass if reading
    // and writing shared a wrong one.
    EXPECT_EQ(json(ProviderMode::CodexDesktopCompanion).dump(), "\"codex_desktop_companion\"");
    EXPECT_EQ(read_as<ProviderMode>(json("Codex_Managed")).first, ReadOutcome::ValueError);
    // Unlike a provider id, a mode given as a number is reported as a type error.
    EXPECT_EQ(read_as<ProviderMode>(json(1)).first, ReadOutcome::TypeError);
}

TEST(EventIdentityJsonTest, WrittenInFixedOrderAndReadBack) {
    const EventIdentity identity{.provider_id = ProviderId::Codex,
                                 .account_id = *AccountId::create("acct-1"),
                                 .credential_generation = *CredentialGeneration::create(3)};
    // In a plain json object accountId would sort ahead of providerId and the text below would not
    // match.
    const ordered_json written = identity;
    EXPECT_EQ(written.dump(), R"({"providerId":"codex","accountId":"acct-1","credentialGeneration":3})");
    // Parsing into plain json reorders the keys, so this also shows that members are found by name
    // and not by position.
    EXPECT_EQ(json::parse(written.dump()).get<EventIdentity>(), identity);
}

// An array with the three right values is refused, because this conversion reads objects only.
// Errors of nested members come through with their own message, and unknown keys are skipped.
TEST(EventIdentityJsonTest, ReadingRefusesMissingKeysAndBadMembers) {
    const JsonRow rows[] = {
        {"missing_account", json{{"providerId", "codex"}, {"credentialGeneration", 1}}, ReadOutcome::ValueError,
         "missing field \"accountId\" in struct EventIdentity"},
        {"not_object", json::array({"codex", "a", 1}), ReadOutcome::TypeError, "expected struct EventIdentity"},
        {"zero_generation", json{{"providerId", "codex"}, {"accountId", "a"}, {"credentialGeneration", 0}},
         ReadOutcome::ValueError, "credential generation must be greater than zero"},
        {"bad_account", json{{"providerId", "codex"}, {"accountId", "a b"}, {"credentialGeneration", 1}},
         ReadOutcome::ValueError, "account id contains characters outside the opaque identifier alphabet"},
        {"extra_key_skipped",
         json{{"providerId", "codex"}, {"accountId", "a"}, {"credentialGeneration", 1}, {"note", true}},
         ReadOutcome::Accepted, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [outcome, message] = read_as<EventIdentity>(row.value);
        EXPECT_EQ(outcome, row.outcome) << message;
        EXPECT_TRUE(ends_with(message, row.message_tail)) << message;
    }
}

TEST(CapabilitySetJsonTest, WrittenWithKeysInPageOrder) {
    // Designated initializers must follow the order in which the members are declared, which here
    // is also the order of the written keys.
    const CapabilitySet set{.usage = UsageCapability::Subscription,
                            .can_monitor = true,
                            .can_refresh = true,
                            .can_launch_isolated = false,
                            .can_switch_official_app = false,
                            .switch_strategy = SwitchStrategy::ManagedProfileSelection,
                            .token_activity = false,
                            .approvals = false,
                            .background_agents = false,
                            .managed_sessions = true};
    const ordered_json written = set;
    // Comparing the whole text means that an added, renamed or moved key fails here, not only a
    // changed value.
    EXPECT_EQ(written.dump(),
              R"({"usage":"subscription","canMonitor":true,"canRefresh":true,"canLaunchIsolated":false,)"
              R"("canSwitchOfficialApp":false,"switchStrategy":"managed_profile_selection","tokenActivity":false,)"
              R"("approvals":false,"backgroundAgents":false,"managedSessions":true})");
}

}  // namespace
}  // namespace wrenfold::domain
