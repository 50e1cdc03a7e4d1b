/*
 * Checks how a Codex account and its rate limits become a profile, from the JSON records up to
 * open sessions. The first groups call the readers, the snapshot conversion and the fingerprint
 * directly with JSON or values built here. The later ones start a fake Codex program that plays a
 * scenario, so a test writes the scenario first and connects afterwards. Fixture tests share
 * `m_spec`, the profile being read, and change it before the reading starts. Request ids matter
 * throughout: a first reading uses 2 and 3, and a managed session continues from 4.
 */
#include "codex_sessions/account.h"
#include "codex_sessions/managed_session.h"

#include "codex_app_server/fake_codex_fixture.h"
#include "common/digest.h"
#include "common/hex.h"
#include "fakes/fake_codex_scenario.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace wrenfold::codex_sessions {
namespace {

using codex_app_server::FakeCodexTest;
using codex_app_server::running_app_server_children;
using codex_app_server::wait_expecting;
using codex_protocol::PrincipalBinding;
using namespace std::chrono_literals;
using nlohmann::json;
using tests::PrintTo;
namespace fake = tests::fake_codex;

// Values left out are written as null, not dropped. The record reader takes null for the duration
// and the reset time as "not given", so window(0) is a complete window. The used percentage has no
// default because a window without it is refused.
json window(json used, json minutes = nullptr, json resets = nullptr) {
    return json{
        {"usedPercent", std::move(used)}, {"windowDurationMins", std::move(minutes)}, {"resetsAt", std::move(resets)}};
}

// ---- the records ----

struct RecordRow {
    const char* name;
    json value;
    // False expects a refusal with Protocol, the one error these two record readers are tested
    // for.
    bool readable;
};

class AccountRecordTest : public testing::TestWithParam<RecordRow> {};

TEST_P(AccountRecordTest, ReadsOrRefusesWithProtocol) {
    const auto record = read_account_read_wire(GetParam().value);
    EXPECT_EQ(record.has_value(), GetParam().readable);
    if (!record) {
        EXPECT_EQ(record.error(), CodexAppServerError::Protocol);
    }
}

// In the object form a missing "account" reads like null and unlisted keys are skipped. In the
// array form values are matched by position as type, email and plan, and the length must fit:
// ["chatgpt", "a@b"] is refused although the missing plan could have been null. An account that is
// present must have a text type.
INSTANTIATE_TEST_SUITE_P(
    Rows, AccountRecordTest,
    testing::Values(RecordRow{"NullAccount", json{{"account", nullptr}, {"requiresOpenaiAuth", true}}, true},
                    RecordRow{"MissingAccount", json::object(), true},
                    RecordRow{"FullAccount",
                              json{{"account", {{"type", "chatgpt"}, {"email", "a@b"}, {"planType", "pro"}}}}, true},
                    RecordRow{"UnlistedKeysSkipped", json{{"account", {{"type", "apiKey"}, {"extra", {1, 2}}}}}, true},
                    RecordRow{"ArrayForm", json::array({json::array({"chatgpt", "a@b", nullptr})}), true},
                    RecordRow{"ArrayWithTooFewValues", json::array({json::array({"chatgpt", "a@b"})}), false},
                    RecordRow{"ArrayWithTooManyValues", json::array({nullptr, 1}), false},
                    RecordRow{"NotAnObject", json("account"), false},
                    RecordRow{"TypeMissing", json{{"account", {{"email", "a@b"}}}}, false},
                    RecordRow{"TypeNull", json{{"account", {{"type", nullptr}}}}, false},
                    RecordRow{"EmailNotText", json{{"account", {{"type", "chatgpt"}, {"email", 5}}}}, false},
                    RecordRow{"AccountNotARecord", json{{"account", true}}, false}),
    tests::RowName{});

class RateLimitRecordTest : public testing::TestWithParam<RecordRow> {};

TEST_P(RateLimitRecordTest, ReadsOrRefusesWithProtocol) {
    const auto record = read_rate_limits_wire(GetParam().value);
    EXPECT_EQ(record.has_value(), GetParam().readable);
    if (!record) {
        EXPECT_EQ(record.error(), CodexAppServerError::Protocol);
    }
}

// "rateLimits" is required even when the map by limit id is given, while the map itself may be
// null. Durations must be whole numbers in the JSON itself, so 300.0 is refused although its value
// is whole. The largest unsigned reset time is still readable here, because its range is judged
// later, when the snapshot is made.
INSTANTIATE_TEST_SUITE_P(
    Rows, RateLimitRecordTest,
    testing::Values(
        RecordRow{"PlainLimit", json{{"rateLimits", {{"primary", window(5, 300, 1'800'000'000)}}}}, true},
        RecordRow{"MapNull", json{{"rateLimits", json::object()}, {"rateLimitsByLimitId", nullptr}}, true},
        RecordRow{"RateLimitsMissing", json{{"rateLimitsByLimitId", {{"a", json::object()}}}}, false},
        RecordRow{"RateLimitsNull", json{{"rateLimits", nullptr}}, false},
        RecordRow{"MapIsArray", json{{"rateLimits", json::object()}, {"rateLimitsByLimitId", json::array()}}, false},
        RecordRow{"MapValueNull", json{{"rateLimits", json::object()}, {"rateLimitsByLimitId", {{"a", nullptr}}}},
                  false},
        RecordRow{"UsedPercentMissing", json{{"rateLimits", {{"primary", {{"windowDurationMins", 5}}}}}}, false},
        RecordRow{"UsedPercentText", json{{"rateLimits", {{"primary", window("5")}}}}, false},
        RecordRow{"DurationFraction", json{{"rateLimits", {{"primary", window(5, 1.5)}}}}, false},
        RecordRow{"DurationWholeFloat", json{{"rateLimits", {{"primary", window(5, 300.0)}}}}, false},
        RecordRow{"DurationNegative", json{{"rateLimits", {{"primary", window(5, -1)}}}}, false},
        RecordRow{"ResetsNegative", json{{"rateLimits", {{"primary", window(5, 300, -5)}}}}, false},
        RecordRow{"ResetsLargestUnsigned",
                  json{{"rateLimits", {{"primary", window(5, 300, std::numeric_limits<std::uint64_t>::max())}}}}, true},
        RecordRow{"ReachedTypeNotText", json{{"rateLimits", {{"rateLimitReachedType", 1}}}}, false},
        RecordRow{"WindowAsArray", json{{"rateLimits", {{"primary", json::array({5, 300, nullptr})}}}}, true}),
    tests::RowName{});

// ---- windows ----

TEST(WindowLabel, FollowsTheDurationTable) {
    // The label takes the largest unit that divides the minutes exactly: 2,880 / 1,440 gives "2
    // day", 120 / 60 gives "2 hour", and 90 fits neither, so it stays "90 min". 10,080 minutes
    // would be 7 days but reads "Weekly". Zero divides by every unit, so it ends up as "0 day".
    const std::vector<std::pair<std::uint64_t, std::string>> rows{
        {300, "5 hour"}, {10'080, "Weekly"}, {2'880, "2 day"}, {1'440, "1 day"},  {0, "0 day"},
        {90, "90 min"},  {120, "2 hour"},    {60, "1 hour"},   {20'160, "14 day"}};
    for (const auto& [minutes, label] : rows) {
        SCOPED_TRACE(minutes);
        EXPECT_EQ(window_label(minutes), label);
    }
}

// Returns a value, so it cannot use ASSERT, which needs a void function. It records the failure
// and returns an empty snapshot instead; callers therefore check the number of windows before they
// index into them.
usage::RawUsageSnapshot snapshot_of(const json& limits, UnixMillis fetched_at = 1'000) {
    auto record = read_rate_limits_wire(limits);
    EXPECT_TRUE(record);
    if (!record) return {};
    auto snapshot = raw_usage_snapshot(*record, fetched_at);
    EXPECT_TRUE(snapshot) << display_text(snapshot.error());
    return snapshot ? *snapshot : usage::RawUsageSnapshot{};
}

// With a single limit the names are just the window labels, and the ids begin with "codex" because
// the limit gives no id of its own.
TEST(RawUsageSnapshot, OneLimitGivesBareLabelsAndCodexIds) {
    const auto snapshot = snapshot_of(
        json{{"rateLimits",
              {{"primary", window(42.5, 300, 1'800'000'000)}, {"secondary", window(100, 10'080, 946'684'799)}}}});
    ASSERT_EQ(snapshot.windows.size(), 2U);
    const auto& primary = snapshot.windows[0];
    EXPECT_EQ(primary.limit_id, "codex:primary");
    EXPECT_EQ(primary.display_name, "5 hour");
    EXPECT_EQ(primary.used, 42.5);
    EXPECT_TRUE(primary.used_is_percentage);
    // Minutes become seconds: 300 * 60 = 18,000.
    EXPECT_EQ(primary.window_seconds, 18'000U);
    // The answer gives seconds and the snapshot keeps milliseconds, hence the factor of 1,000.
    EXPECT_EQ(primary.resets_at, 1'800'000'000'000U);
    EXPECT_FALSE(primary.limit_reached);
    const auto& secondary = snapshot.windows[1];
    EXPECT_EQ(secondary.limit_id, "codex:secondary");
    EXPECT_EQ(secondary.display_name, "Weekly");
    EXPECT_EQ(secondary.resets_at, std::nullopt);  // before 2000: a placeholder
    // Exactly 100 percent counts as reached, without any reached type in the answer.
    EXPECT_TRUE(secondary.limit_reached);
    EXPECT_EQ(snapshot.fetched_at, 1'000U);
    // A snapshot goes stale 120,000 ms after it was fetched: 1,000 + 120,000 = 121,000.
    EXPECT_EQ(snapshot.stale_at, 121'000U);
    EXPECT_FALSE(snapshot.cached);
    EXPECT_EQ(snapshot.source, usage::UsageSource::ProviderAccount);
    EXPECT_EQ(snapshot.accuracy, usage::UsageAccuracy::ProviderReported);
}

TEST(RawUsageSnapshot, AMapReplacesRateLimitsAndNamesEveryWindow) {
    // The map has three entries and the plain limit has a window of its own, so the size of three
    // checked below shows that the plain limit was dropped and not merged in.
    const auto snapshot = snapshot_of(
        json{{"rateLimits", {{"limitId", "ignored"}, {"primary", window(1, 60)}}},
             {"rateLimitsByLimitId",
              {{"team_code_review", {{"primary", window(10, 300)}}},
               {"codex", {{"limitId", "  "}, {"limitName", "Codex"}, {"secondary", window(0)}}},
               {"empty", {{"rateLimitReachedType", ""}}}}}});
    ASSERT_EQ(snapshot.windows.size(), 3U);
    // Keys in ascending byte order; a blank "limitId" falls back to the key.
    EXPECT_EQ(snapshot.windows[0].limit_id, "codex:secondary");
    // The limit's own name comes before the window's. This window has no duration to make a label
    // from, so its position, "Secondary", is used instead.
    EXPECT_EQ(snapshot.windows[0].display_name, "Codex \u00b7 Secondary");
    EXPECT_EQ(snapshot.windows[0].window_seconds, std::nullopt);
    // A limit without windows still gives one entry, marked "unavailable" and without a used
    // value, so that the limit does not vanish from the list.
    EXPECT_EQ(snapshot.windows[1].limit_id, "empty:unavailable");
    EXPECT_EQ(snapshot.windows[1].display_name, "Empty");
    EXPECT_EQ(snapshot.windows[1].used, std::nullopt);
    EXPECT_TRUE(snapshot.windows[1].limit_reached);  // an empty reached type still counts
    EXPECT_EQ(snapshot.windows[2].limit_id, "team_code_review:primary");
    // Without a "limitName" the name is made from the key: underscores become spaces and each word
    // gets a capital, so "team_code_review" turns into "Team Code Review".
    EXPECT_EQ(snapshot.windows[2].display_name, "Team Code Review \u00b7 5 hour");
}

// The values pass the record reader and are judged by the conversion. A used value or duration out
// of range refuses the whole snapshot, while a reset time out of range is dropped and its window
// kept.
TEST(RawUsageSnapshot, EdgesOfTheNumbers) {
    struct Row {
        const char* name;
        json window;
        bool readable;
        // Nothing stands both for a reset time that was not sent and for one that was dropped.
        std::optional<std::uint64_t> resets_at = std::nullopt;
    };
    // The overflow row takes the smallest duration that no longer fits once turned into seconds:
    // the maximum divided by 60 is 307,445,734,561,825,860, and one more minute times 60 passes
    // the 64-bit limit by 45. Accepted reset times run from 946,684,800 to 4,102,444,800 seconds,
    // both ends included; one second more loses the time but not the window.
    const std::vector<Row> rows{
        {"ZeroUsed", window(0), true},
        {"NegativeZeroUsed", window(-0.0), true},
        {"HundredAndAHalf", window(100.5), false},
        {"MinusOne", window(-1), false},
        {"Infinite", window(std::numeric_limits<double>::infinity()), false},
        {"DurationOverflowsSeconds", window(1, std::numeric_limits<std::uint64_t>::max() / 60 + 1), false},
        {"LowestReset", window(1, nullptr, 946'684'800), true, 946'684'800'000U},
        {"HighestReset", window(1, nullptr, 4'102'444'800), true, 4'102'444'800'000U},
        {"PastTheHighestReset", window(1, nullptr, 4'102'444'801), true},
        {"ZeroReset", window(1, nullptr, 0), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto record = read_rate_limits_wire(json{{"rateLimits", {{"primary", row.window}}}});
        // Must succeed for every row, so that a refusal below is known to come from the conversion
        // and not from the record reader.
        ASSERT_TRUE(record);
        const auto snapshot = raw_usage_snapshot(*record, 0);
        ASSERT_EQ(snapshot.has_value(), row.readable);
        if (!snapshot) {
            EXPECT_EQ(snapshot.error(), CodexAppServerError::Protocol);
            continue;
        }
        EXPECT_EQ(snapshot->windows.at(0).resets_at, row.resets_at);
        // Negative zero equals zero in a comparison, so only the sign bit can show that -0.0 was
        // turned into plain zero.
        EXPECT_FALSE(std::signbit(*snapshot->windows.at(0).used));
    }
}

// The fetch time is 51,615 ms below the largest 64-bit value, less than the 120,000 ms to be
// added. The sum must stop at the maximum; wrapping round would give a small number and make a
// fresh snapshot look long stale.
TEST(RawUsageSnapshot, StaleTimeSaturates) {
    const auto snapshot = snapshot_of(json{{"rateLimits", json::object()}}, 18'446'744'073'709'500'000U);
    EXPECT_EQ(snapshot.stale_at, std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(snapshot.windows.size(), 1U);
    EXPECT_EQ(snapshot.windows[0].limit_id, "codex:unavailable");
    EXPECT_EQ(snapshot.windows[0].display_name, "Codex");
    // With no reached type at all the limit is not reached. An empty text there would count, as
    // the map test shows.
    EXPECT_FALSE(snapshot.windows[0].limit_reached);
}

// ---- the principal fingerprint ----

PrincipalDigest counting_salt() {
    PrincipalDigest salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
    return salt;
}

TEST(PrincipalFingerprint, FoldsAsciiCaseAndSpacingOnly) {
    const PrincipalDigest salt = counting_salt();
    // Computed independently: SHA-256 of the bytes 0..31, a zero byte and "user@example.com".
    EXPECT_EQ(common::hex_text(principal_fingerprint(salt, "user@example.com")),
              "3226f957b39331727d971bc196d63fb9fc448a720619f26e3b320b956a2ace78");
    // The tab, the spaces and the wide space U+3000 around the email are trimmed and ASCII letters
    // are lowered before hashing, so both spellings give one fingerprint.
    EXPECT_EQ(principal_fingerprint(salt, " \tUser@Example.COM\u3000"),
              principal_fingerprint(salt, "user@example.com"));
    // Letters outside ASCII keep their case, so the capital and the small accented e remain two
    // different principals.
    EXPECT_NE(principal_fingerprint(salt, "\u00c9mile@example.com"),
              principal_fingerprint(salt, "\u00e9mile@example.com"));
    PrincipalDigest other_salt = salt;
    // Changing one byte of the salt is enough: the same email then gives another fingerprint, so
    // fingerprints can be compared only under the same salt.
    other_salt[0] = 0xff;
    EXPECT_NE(principal_fingerprint(other_salt, "user@example.com"), principal_fingerprint(salt, "user@example.com"));
}

// ---- the reading, against the fake Codex program ----

json signed_in(json email = "user@example.com", json plan = "pro_lite") {
    return json{{"account", {{"type", "chatgpt"}, {"email", std::move(email)}, {"planType", std::move(plan)}}},
                {"requiresOpenaiAuth", true}};
}

json one_limit() { return json{{"rateLimits", {{"primary", window(12, 300, 1'800'000'000)}}}}; }

class AccountReadingTest : public FakeCodexTest {
protected:
    // Gives each of the two methods a list with one entry. An entry is either a single reply or an
    // array of messages sent for the same request.
    void answers(json account, json limits) const {
        scenario(json{{"requests",
                       {{"account/read", json::array({std::move(account)})},
                        {"account/rateLimits/read", json::array({std::move(limits)})}}}});
    }
    // Opens a new connection on every call, so a loop can change the scenario or `m_spec` and read
    // again. Tests that look at the connection afterwards connect on their own instead.
    Result<CodexLiveProfile, CodexAppServerError> read(std::chrono::milliseconds timeout = 10s) const {
        auto connection = connect(timeout);
        if (!connection) return fail(connection.error());
        return read_profile_from_connection(*connection, m_spec, 1'000, 2, 3);
    }
};

// The binding is made from the plain lower-case email while the account answers with spaces and
// capitals. The reading succeeds because the email is folded before it is hashed, yet the profile
// shows it as it was sent.
TEST_F(AccountReadingTest, WritesBothRequestsAndReadsTheLiveProfile) {
    answers(fake::result(signed_in("  User@Example.com ")), fake::result(one_limit()));
    m_spec.mode = domain::ProviderMode::CodexManaged;
    m_spec.principal_binding.salt = counting_salt();
    m_spec.principal_binding.principal_fingerprint = principal_fingerprint(counting_salt(), "user@example.com");
    auto connection = connect();
    ASSERT_TRUE(connection);
    const auto profile = read_profile_from_connection(*connection, m_spec, 1'000, 2, 3);
    ASSERT_TRUE(profile) << display_text(profile.error());

    // Whole lines are compared, so the order of the keys and the explicit null parameters are part
    // of what is checked, as is the account request going out first with id 2.
    const std::vector<std::string> expected{R"({"id":2,"method":"account/read","params":{"refreshToken":false}})",
                                            R"({"id":3,"method":"account/rateLimits/read","params":null})"};
    EXPECT_EQ(received_after_handshake(), expected);
    EXPECT_EQ(profile->spec, m_spec);
    EXPECT_EQ(profile->account.email(), "  User@Example.com ");  // kept untrimmed
    EXPECT_EQ(profile->account.plan(), "Pro Lite");
    EXPECT_EQ(profile->account.label(), m_spec.label);
    EXPECT_EQ(profile->account.mode(), domain::ProviderMode::CodexManaged);
    EXPECT_EQ(profile->principal_fingerprint, m_spec.principal_binding.principal_fingerprint);
    ASSERT_TRUE(profile->usage);
    EXPECT_EQ(profile->usage->windows.at(0).limit_id, "codex:primary");
    // Both answers were taken out of the queue and nothing is left for a later reader of this
    // connection.
    EXPECT_TRUE(connection->pending().empty());
}

TEST_F(AccountReadingTest, AnswersInEitherOrderAndOtherMessagesStayQueued) {
    // Has a method but no id, so it answers neither request. It arrives before both answers, and
    // the reading has to step over it without losing it.
    const json progress = json{{"method", "thread/started"}, {"params", {{"n", 1}}}};
    // The account's answer is held back and sent after the rate limits'.
    scenario(json{{"requests",
                   {{"account/read", json::array({fake::silence()})},
                    {"account/rateLimits/read",
                     json::array({json::array({fake::send(progress), fake::result(one_limit()),
                                               fake::send(json{{"id", 2}, {"result", signed_in()}})})})}}}});
    auto connection = connect();
    ASSERT_TRUE(connection);
    // The id 2 given here must equal the one written into the late account answer above, since
    // answers are matched by id and not by the order they arrive in.
    const auto profile = read_profile_from_connection(*connection, m_spec, 0, 2, 3);
    ASSERT_TRUE(profile) << display_text(profile.error());
    ASSERT_EQ(connection->pending().size(), 1U);
    EXPECT_EQ(connection->pending().front(), progress);
}

struct ReadingRow {
    const char* name;
    // May hold an array of messages as well as a single reply; the row with two account answers
    // uses that.
    json account_entry;
    json limits_entry;
    // A row that leaves out the last two fields reads a companion profile and expects Protocol.
    domain::ProviderMode mode = domain::ProviderMode::CodexSystemCompanion;
    CodexAppServerError error = CodexAppServerError::Protocol;
};

// The base already brings the gtest fixture, so the parameter comes through WithParamInterface;
// TestWithParam would add a second testing::Test base.
class AccountReadingFailureTest : public AccountReadingTest, public testing::WithParamInterface<ReadingRow> {};

TEST_P(AccountReadingFailureTest, GivesItsKind) {
    answers(GetParam().account_entry, GetParam().limits_entry);
    m_spec.mode = GetParam().mode;
    // The wait is chosen from the error the row expects, because the row without a rate-limit
    // answer can end only by running out of time.
    const auto profile = read(wait_expecting(GetParam().error));
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error(), GetParam().error);
}

// A well-formed refusal by Codex, not a broken message. What it leads to depends on the account:
// signed out it gives way to NoAccount, signed in it becomes Rejected.
const json rate_limit_refusal = fake::error(
    json{{"code", -32600}, {"message", "codex account authentication required to read rate limits"}});

// The account is judged before the rate limits, so a null account gives NoAccount even if the
// other request was refused. The type must be exactly "chatgpt": "ChatGPT" is no account. A
// managed profile needs an email that is not blank and contains an @. A second answer to the same
// request is Protocol, although both answers are readable.
INSTANTIATE_TEST_SUITE_P(
    Rows, AccountReadingFailureTest,
    testing::Values(
        ReadingRow{"NullAccount", fake::result(json{{"account", nullptr}}), fake::result(one_limit()),
                   domain::ProviderMode::CodexSystemCompanion, CodexAppServerError::NoAccount},
        // Codex refuses the rate-limit read whenever it is signed out: the home is still just
        // signed out, so the user can be asked to sign in.
        ReadingRow{"SignedOutWithRefusedRateLimits", fake::result(json{{"account", nullptr}}), rate_limit_refusal,
                   domain::ProviderMode::CodexManaged, CodexAppServerError::NoAccount},
        ReadingRow{"ApiKeyAccount", fake::result(json{{"account", {{"type", "apiKey"}}}}), rate_limit_refusal,
                   domain::ProviderMode::CodexSystemCompanion, CodexAppServerError::NoAccount},
        ReadingRow{"TypeInOtherCase", fake::result(json{{"account", {{"type", "ChatGPT"}}}}), fake::result(one_limit()),
                   domain::ProviderMode::CodexSystemCompanion, CodexAppServerError::NoAccount},
        ReadingRow{"RefusedRateLimitsWhileSignedIn", fake::result(signed_in()), rate_limit_refusal,
                   domain::ProviderMode::CodexSystemCompanion, CodexAppServerError::Rejected},
        ReadingRow{"RefusedAccountRead", rate_limit_refusal, fake::result(one_limit()),
                   domain::ProviderMode::CodexSystemCompanion, CodexAppServerError::Rejected},
        ReadingRow{"ManagedWithoutEmail", fake::result(signed_in(nullptr)), fake::result(one_limit()),
                   domain::ProviderMode::CodexManaged},
        ReadingRow{"ManagedWithBlankEmail", fake::result(signed_in(" \u3000 ")), fake::result(one_limit()),
                   domain::ProviderMode::CodexManaged},
        ReadingRow{"ManagedEmailWithoutAt", fake::result(signed_in("user.example.com")), fake::result(one_limit()),
                   domain::ProviderMode::CodexManaged},
        ReadingRow{"UnreadableAccount", fake::result(json{{"account", 7}}), fake::result(one_limit())},
        ReadingRow{"UnreadableRateLimits", fake::result(signed_in()), fake::result(json{{"rateLimits", 7}})},
        ReadingRow{"UsedOutOfRange", fake::result(signed_in()),
                   fake::result(json{{"rateLimits", {{"primary", window(101)}}}})},
        ReadingRow{"NoRateLimitAnswer", fake::result(signed_in()), fake::silence(),
                   domain::ProviderMode::CodexSystemCompanion, CodexAppServerError::Timeout},
        ReadingRow{"AccountAnsweredTwice",
                   json::array({fake::result(signed_in()), fake::send(json{{"id", 2}, {"result", signed_in()}})}),
                   fake::result(one_limit())}),
    tests::RowName{});

// Without an email there is nothing to hash, so the fingerprint stays empty and the reading still
// succeeds. Once the binding has a salt the email becomes required, as the next test shows.
TEST_F(AccountReadingTest, TheEmailOfACompanionIsOptional) {
    answers(fake::result(json{{"account", {{"type", "chatgpt"}}}}), fake::result(one_limit()));
    const auto profile = read();
    ASSERT_TRUE(profile) << display_text(profile.error());
    EXPECT_EQ(profile->account.email(), std::nullopt);
    EXPECT_EQ(profile->account.plan(), std::nullopt);
    EXPECT_EQ(profile->principal_fingerprint, std::nullopt);
}

// A salt asks for a fingerprint to be computed, and an expected fingerprint asks for it to match.
// An expected one without a salt cannot be checked, so it counts as a mismatch and is not skipped.
TEST_F(AccountReadingTest, PrincipalBindingRules) {
    struct Row {
        const char* name;
        json email;
        std::optional<PrincipalDigest> salt;
        // The fingerprint already bound to the profile, or nothing if the profile has not been
        // tied to a principal.
        std::optional<PrincipalDigest> expected;
        std::optional<CodexAppServerError> error;
    };
    const PrincipalDigest salt = counting_salt();
    const PrincipalDigest mine = principal_fingerprint(salt, "user@example.com");
    const std::vector<Row> rows{
        {"SaltAlone", "USER@example.com", salt, std::nullopt, std::nullopt},
        {"SaltAndTheSameFingerprint", "user@example.com ", salt, mine, std::nullopt},
        {"SaltAndAnotherPrincipal", "other@example.com", salt, mine, CodexAppServerError::ProfileMismatch},
        {"FingerprintWithoutSalt", "user@example.com", std::nullopt, mine, CodexAppServerError::ProfileMismatch},
        {"SaltWithoutEmail", nullptr, salt, std::nullopt, CodexAppServerError::Protocol},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        answers(fake::result(signed_in(row.email, nullptr)), fake::result(one_limit()));
        // Both halves are set for every row, because `m_spec` lives through the whole loop and
        // would keep the values of the row before.
        m_spec.principal_binding = PrincipalBinding{row.salt, row.expected};
        const auto profile = read();
        if (row.error) {
            ASSERT_FALSE(profile);
            EXPECT_EQ(profile.error(), *row.error);
        } else {
            ASSERT_TRUE(profile) << display_text(profile.error());
            // Holds for the row with a salt alone too: the computed fingerprint is handed back, so
            // a caller can store it as the binding.
            EXPECT_EQ(profile->principal_fingerprint, mine);
        }
    }
}

TEST_F(AccountReadingTest, PlanDisplayForms) {
    // Hyphens and underscores separate words, and each word gets a capital: "team-pro_x" becomes
    // "Team Pro X". A plan made of separators alone has no words left, so it reads as no plan,
    // like an empty or null one.
    const std::vector<std::pair<json, std::optional<std::string>>> rows{{"plus", "Plus"},
                                                                        {"_-_", std::nullopt},
                                                                        {"", std::nullopt},
                                                                        {nullptr, std::nullopt},
                                                                        {"team-pro_x", "Team Pro X"}};
    for (const auto& [plan, shown] : rows) {
        SCOPED_TRACE(plan.dump());
        answers(fake::result(signed_in("a@b", plan)), fake::result(one_limit()));
        const auto profile = read();
        ASSERT_TRUE(profile);
        EXPECT_EQ(profile->account.plan(), shown);
    }
}

// Both answers are good here, so the refusal comes from the label in the spec, which has to
// contain more than spaces.
TEST_F(AccountReadingTest, ABlankLabelIsProtocol) {
    answers(fake::result(signed_in()), fake::result(one_limit()));
    m_spec.label = "  ";
    const auto profile = read();
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error(), CodexAppServerError::Protocol);
}

// ---- probe, managed sessions and refresh ----

CodexProfileSpec managed_spec(const std::filesystem::path& codex_home) {
    CodexProfileSpec spec = CodexProfileSpec::current_companion();
    spec.account_id = *domain::AccountId::create("acct-1");
    spec.label = "Work";
    spec.mode = domain::ProviderMode::CodexManaged;
    spec.codex_home = codex_home;
    spec.force_file_credentials_store = true;
    return spec;
}

// Covers a successful reading and one that ends in NoAccount.
TEST_F(AccountReadingTest, ProbeEndsTheChildWhateverTheReadingGave) {
    for (const bool signed_in_home : {true, false}) {
        SCOPED_TRACE(signed_in_home);
        answers(fake::result(signed_in_home ? signed_in() : json{{"account", nullptr}}), fake::result(one_limit()));
        const auto profile = probe(client(), m_spec, 5);
        EXPECT_EQ(profile.has_value(), signed_in_home);
        // The result is still in scope at this point, so the child was ended by probe() itself and
        // not by the destruction of what it returned.
        EXPECT_EQ(running_app_server_children(), 0U);
    }
}

TEST_F(AccountReadingTest, OpenManagedSessionRefusesCompanionsBeforeStartingAnything) {
    scenario(json::object());
    // Taken by value because the next line changes it. The companion is refused for its mode, and
    // the managed spec for having no home once that is taken away.
    for (CodexProfileSpec spec : {CodexProfileSpec::current_companion(), managed_spec(m_codex_home)}) {
        if (spec.mode == domain::ProviderMode::CodexManaged) spec.codex_home.reset();
        const auto opened = open_managed_session(client(), spec, 0);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), CodexAppServerError::Rejected);
    }
    EXPECT_TRUE(fake::read_log(m_log).empty());  // not even the version probe ran
}

// The account request has one good answer and then falls back to an error, while the rate limits
// are always answered. Opening uses ids 2 and 3, which leaves 4 as the next; the refresh takes 4
// and 5, which leaves 6.
TEST_F(AccountReadingTest, ManagedSessionStartsAtFourAndRefreshTakesTwoIds) {
    scenario(json{{"requests",
                   {{"account/read",
                     {{"responses", json::array({fake::result(signed_in())})},
                      {"default", fake::error(json{{"message", "expired"}})}}},
                    {"account/rateLimits/read", {{"default", fake::result(one_limit())}}}}}});
    auto opened = open_managed_session(client(), managed_spec(m_codex_home), 7);
    ASSERT_TRUE(opened) << display_text(opened.error());
    // A reference into `opened`, which owns the session and has to stay alive for as long as this
    // is used.
    CodexManagedSession& session = opened->session;
    EXPECT_EQ(session.next_request_id(), 4);
    EXPECT_EQ(session.state(), CodexManagedState::Idle);
    EXPECT_EQ(opened->profile.account.email(), "user@example.com");

    // The second reading fails: the session stays open and both ids are spent.
    const auto refreshed = session.refresh(9);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), CodexAppServerError::Rejected);
    EXPECT_EQ(session.next_request_id(), 6);
    // Four lines are expected: the first two belong to the opening and the last two to the
    // refresh. The rate-limit request was therefore written even though the account request
    // failed.
    const auto lines = received_after_handshake(4);
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[2], R"({"id":4,"method":"account/read","params":{"refreshToken":false}})");
    EXPECT_EQ(lines[3], R"({"id":5,"method":"account/rateLimits/read","params":null})");
    EXPECT_GT(session.connection().child_pid(), 0);
    // The same single child still runs, so the failed refresh neither closed the session nor
    // started another program.
    EXPECT_EQ(running_app_server_children(), 1U);
}

TEST_F(AccountReadingTest, BindVerifiedProfileAcceptsOnlyTheSameAccount) {
    answers(fake::result(signed_in()), fake::result(one_limit()));
    auto opened = open_managed_session(client(), managed_spec(m_codex_home), 0);
    ASSERT_TRUE(opened) << display_text(opened.error());
    CodexManagedSession& session = opened->session;

    // The trailing slash makes the home differ as text but not as a place, and the session must
    // still take it as the same home.
    CodexProfileSpec verified = managed_spec(m_codex_home.string() + "/");
    // The label is not part of what identifies the account, so a different one must not stand in
    // the way.
    verified.label = "Renamed";
    verified.principal_binding = PrincipalBinding{counting_salt(), principal_fingerprint(counting_salt(), "u@e")};
    struct Row {
        const char* name;
        void (*change)(CodexProfileSpec&);
    };
    // Each row spoils one field of a spec that would otherwise be accepted, so its refusal can be
    // traced to that field. A missing home and a different one are both a mismatch.
    const std::vector<Row> refused{
        {"Companion", [](CodexProfileSpec& s) { s.mode = domain::ProviderMode::CodexSystemCompanion; }},
        {"NoFingerprint", [](CodexProfileSpec& s) { s.principal_binding.principal_fingerprint.reset(); }},
        {"OtherAccount", [](CodexProfileSpec& s) { s.account_id = *domain::AccountId::create("acct-2"); }},
        {"OtherHome", [](CodexProfileSpec& s) { s.codex_home = "/elsewhere"; }},
        {"NoHome", [](CodexProfileSpec& s) { s.codex_home.reset(); }},
        {"OtherGeneration",
         [](CodexProfileSpec& s) { s.credential_generation = *domain::CredentialGeneration::create(2); }},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        // A fresh copy, so that one row's change does not reach the next row or the final call
        // that has to succeed.
        CodexProfileSpec candidate = verified;
        row.change(candidate);
        const auto bound = session.bind_verified_profile(candidate);
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error(), CodexAppServerError::ProfileMismatch);
        // A refused spec leaves the session's own profile as it was, with no field taken over.
        EXPECT_EQ(session.profile().label, "Work");
    }
    ASSERT_TRUE(session.bind_verified_profile(verified));
    // Success replaces the stored profile, the new label and the binding included.
    EXPECT_EQ(session.profile().label, "Renamed");
    EXPECT_EQ(session.profile().principal_binding, verified.principal_binding);
}

// The result at an index belongs to the spec at the same index, whichever probe finishes first. A
// failure stays in its own slot and does not disturb the others.
TEST_F(AccountReadingTest, ProbeThreadsKeepTheOrderOfTheSpecs) {
    // The fake answers by the home it serves: the companion's default home is signed out.
    answers(fake::result(signed_in()), fake::result(one_limit()));
    CodexProfileSpec companion = CodexProfileSpec::current_companion();
    CodexProfileSpec managed = managed_spec(m_codex_home);
    // This directory was never made, so the third probe must fail while the two before it succeed.
    CodexProfileSpec missing_home = managed_spec(m_home.path() / "absent");
    const auto outcomes = probe_profiles({companion, managed, missing_home}, 3);
    ASSERT_EQ(outcomes.size(), 3U);
    ASSERT_TRUE(outcomes[0]) << display_text(outcomes[0].error());
    // A signed-out companion still gives a value here, whereas probe() called directly returns an
    // error for a signed-out home.
    EXPECT_TRUE(std::holds_alternative<ProbedProfile>(*outcomes[0]));
    ASSERT_TRUE(outcomes[1]) << display_text(outcomes[1].error());
    // Checked first because std::get throws if the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<OpenedManagedSession>(*outcomes[1]));
    // The managed home comes back as an open session that has used ids 2 and 3. It is owned by
    // `outcomes`, which keeps its child running until the end of the test.
    EXPECT_EQ(std::get<OpenedManagedSession>(*outcomes[1]).session.next_request_id(), 4);
    ASSERT_FALSE(outcomes[2]);
    EXPECT_EQ(running_app_server_children(), 1U);  // the open managed session's child alone
}

}  // namespace
}  // namespace wrenfold::codex_sessions
