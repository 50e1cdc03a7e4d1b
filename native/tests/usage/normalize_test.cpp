/*
 * Checks how a raw usage snapshot is normalized: which snapshots are refused and with which error,
 * how used values become ratios, and how the result is written as JSON. Two small builders make a
 * snapshot with sound times, and each test changes just what it is about. Tables of rows drive the
 * used values and the refusals, while the remaining tests cover names, copied fields, staleness
 * and the written text. The current time is passed to normalize as a number, so no result depends
 * on a clock.
 */
#include "usage/usage.h"

#include "support/row_name.h"
#include "usage/usage_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace wrenfold::usage {
namespace {

using fixtures::identity;
using nlohmann::ordered_json;
using tests::PrintTo;
using Kind = UsageIngestError::Kind;

// `percent` sets the scale on which `used` is read: 45.0 becomes 0.45 when true, but counts as a
// ratio far above one when false. The optional fields start empty, and a test that needs them sets
// them on the snapshot afterwards.
RawQuotaWindow window(std::string limit_id, std::optional<double> used, bool percent, bool reached = false) {
    return {.used = used,
            .used_is_percentage = percent,
            .window_seconds = std::nullopt,
            .resets_at = std::nullopt,
            .limit_id = std::move(limit_id),
            .display_name = std::nullopt,
            .limit_reached = reached};
}

// The stale time lies after the fetch time, so the time check passes and a refusal in a row built
// from this comes from its windows. With a current time of 0 the snapshot is fresh; from 121'000
// on it is stale.
RawUsageSnapshot snapshot_of(std::vector<RawQuotaWindow> windows) {
    return {.windows = std::move(windows),
            .fetched_at = 1'000,
            .stale_at = 121'000,
            .cached = false,
            .source = UsageSource::ProviderAccount,
            .accuracy = UsageAccuracy::ProviderReported};
}

// Values that are not finite are refused. Infinity is not capped to 1.0 as the large but finite
// 1e308 is.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// ---- One window's used value ----

struct UsedRow {
    // Becomes the last part of the test's name through RowName, so it must be unique in its table
    // and hold only letters, digits and underscores.
    const char* name;
    std::optional<double> used;
    bool percent;
    // The provider's own flag, given as input; `limit_reached` below is the expected outcome. The
    // outcome is true when this flag is set or when the used value is at or above full, so a low
    // use of 10 percent with the flag set still counts as reached.
    bool raw_reached;
    std::optional<double> used_ratio;  // nothing: written as null
    bool limit_reached;
};

class UsedValueTest : public testing::TestWithParam<UsedRow> {};

TEST_P(UsedValueTest, BecomesACappedRatio) {
    const auto& row = GetParam();
    const auto normalized =
        snapshot_of({window("weekly", row.used, row.percent, row.raw_reached)}).normalize(identity("a", 1), 0);
    ASSERT_TRUE(normalized) << normalized.error();
    ASSERT_EQ(normalized->windows.size(), 1u);
    const auto& result = normalized->windows[0];
    // Stops the test on a mismatch, so that the dereference below never meets an empty optional.
    ASSERT_EQ(result.used_ratio.has_value(), row.used_ratio.has_value());
    if (row.used_ratio) {
        EXPECT_DOUBLE_EQ(*result.used_ratio, *row.used_ratio);
        // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so the sign needs its own check; a kept
        // negative zero would be written to JSON as -0.0.
        EXPECT_FALSE(std::signbit(*result.used_ratio));
    }
    EXPECT_EQ(result.limit_reached, row.limit_reached);
}

INSTANTIATE_TEST_SUITE_P(
    Values, UsedValueTest,
    testing::Values(UsedRow{"PercentIsDividedByHundred", 45.0, true, false, 0.45, false},
                    UsedRow{"PercentJustBelowFull", 99.99, true, false, 0.9999, false},
                    UsedRow{"PercentFullIsReached", 100.0, true, false, 1.0, true},
                    UsedRow{"PercentAboveFullIsCappedAndReached", 150.0, true, false, 1.0, true},
                    UsedRow{"RatioIsKept", 0.5, false, false, 0.5, false},
                    UsedRow{"RatioOfOneIsReached", 1.0, false, false, 1.0, true},
                    UsedRow{"RatioAboveOneIsCappedAndReached", 1.7, false, false, 1.0, true},
                    UsedRow{"HugeFiniteRatioIsCapped", 1e308, false, false, 1.0, true},
                    UsedRow{"ZeroPercent", 0.0, true, false, 0.0, false},
                    UsedRow{"NegativeZeroIsZero", -0.0, true, false, 0.0, false},
                    UsedRow{"ProviderSaysReachedAtLowUse", 10.0, true, true, 0.1, true},
                    UsedRow{"AbsentIsNullAndNotReached", std::nullopt, true, false, std::nullopt, false},
                    UsedRow{"AbsentButProviderSaysReached", std::nullopt, false, true, std::nullopt, true}),
    tests::RowName());

// ---- Refusals ----

struct RefusalRow {
    const char* name;
    RawUsageSnapshot raw;
    UsageIngestError error;
};

class RefusalTest : public testing::TestWithParam<RefusalRow> {};

// One bad window is enough to lose the whole snapshot, even when sound windows stand beside it.
TEST_P(RefusalTest, DiscardsTheSnapshot) {
    const auto normalized = GetParam().raw.normalize(identity("a", 1), 0);
    ASSERT_FALSE(normalized);
    EXPECT_EQ(normalized.error(), GetParam().error);
}

RawUsageSnapshot stale_before_fetched() {
    auto raw = snapshot_of({window("", -5.0, true)});  // the times are checked before any window
    // The stale time is a single unit before the fetch time, the smallest gap that is refused.
    // Equal times are accepted, as the staleness test further down shows.
    raw.fetched_at = 5'000;
    raw.stale_at = 4'999;
    return raw;
}

// Windows are judged in order and the first fault decides: in the last row the blank second id is
// reported, though the third window has both a repeated id and a NaN. Ids are compared after
// trimming, so " weekly " clashes with "weekly", and errors carry the trimmed form. Blank covers
// Unicode spaces such as the no-break space, not just ASCII ones. There is no tolerance below
// zero: -1e-300 is refused, while -0.0 passes in the table above.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, RefusalTest,
    testing::Values(
        RefusalRow{"StaleBeforeFetched", stale_before_fetched(), UsageIngestError::stale_before_fetched()},
        RefusalRow{"EmptyLimitId", snapshot_of({window("", 1.0, true)}), UsageIngestError::blank_limit_id()},
        RefusalRow{"SpacesLimitId", snapshot_of({window(" \t ", 1.0, true)}), UsageIngestError::blank_limit_id()},
        RefusalRow{"NoBreakSpaceLimitId", snapshot_of({window("\u00a0\u3000", 1.0, true)}),
                   UsageIngestError::blank_limit_id()},
        RefusalRow{"SameIdOnceTrimmed", snapshot_of({window(" weekly ", 1.0, true), window("weekly", 2.0, true)}),
                   UsageIngestError::duplicate_limit_id("weekly")},
        RefusalRow{"SameIdTwice", snapshot_of({window("a", 1.0, true), window("b", 1.0, true), window("a", 1.0, true)}),
                   UsageIngestError::duplicate_limit_id("a")},
        RefusalRow{"NegativeUsed", snapshot_of({window(" weekly ", -1.0, true)}),
                   UsageIngestError::invalid_used_value("weekly")},
        RefusalRow{"TinyNegativeRatio", snapshot_of({window("w", -1e-300, false)}),
                   UsageIngestError::invalid_used_value("w")},
        RefusalRow{"NotANumber", snapshot_of({window("w", nan, true)}), UsageIngestError::invalid_used_value("w")},
        RefusalRow{"Infinite", snapshot_of({window("w", infinity, false)}), UsageIngestError::invalid_used_value("w")},
        RefusalRow{"NegativeInfinite", snapshot_of({window("w", -infinity, true)}),
                   UsageIngestError::invalid_used_value("w")},
        RefusalRow{"FirstBadWindowWins",
                   snapshot_of({window("ok", 1.0, true), window("  ", 1.0, true), window("ok", nan, true)}),
                   UsageIngestError::blank_limit_id()}),
    tests::RowName());

// ---- Names and copied fields ----

TEST(NormalizeTest, DisplayNameFallsBackToTheTrimmedId) {
    // The first window keeps no display name at all, the second gets one of spaces only, and the
    // third a real one. The ids are padded to show that the fallback takes the trimmed id and not
    // the raw one.
    auto raw = snapshot_of({window(" absent ", 1.0, true), window(" blank ", 1.0, true), window(" kept ", 1.0, true)});
    raw.windows[1].display_name = " \u00a0";
    raw.windows[2].display_name = "  Weekly \u00b7 5 hour ";
    const auto normalized = raw.normalize(identity("a", 1), 0);
    ASSERT_TRUE(normalized) << normalized.error();
    ASSERT_EQ(normalized->windows.size(), 3u);
    EXPECT_EQ(normalized->windows[0].limit_id, "absent");
    EXPECT_EQ(normalized->windows[0].display_name, "absent");
    EXPECT_EQ(normalized->windows[1].display_name, "blank");
    EXPECT_EQ(normalized->windows[2].limit_id, "kept");
    EXPECT_EQ(normalized->windows[2].display_name, "  Weekly \u00b7 5 hour ");  // a present name is never trimmed
}

TEST(NormalizeTest, CopiesTheSnapshotFieldsAndKeepsTheOrder) {
    // Each snapshot field differs from what `snapshot_of` would give, so a default left in place
    // of a copy would show. The ids run from "z" to "a" to reveal any sorting, and the largest
    // stale time must come through unchanged.
    RawUsageSnapshot raw{.windows = {window("z", 10.0, true), window("a", 0.25, false)},
                         .fetched_at = 10,
                         .stale_at = std::numeric_limits<std::uint64_t>::max(),
                         .cached = true,
                         .source = UsageSource::LocalEstimate,
                         .accuracy = UsageAccuracy::Estimated};
    // Only the first window gets a length and a reset time; the second must still come out with
    // neither.
    raw.windows[0].window_seconds = 18'000;
    raw.windows[0].resets_at = 946'684'800'000;
    const auto normalized = raw.normalize(identity("acct-1", 7), 10);
    ASSERT_TRUE(normalized) << normalized.error();
    EXPECT_EQ(normalized->identity, identity("acct-1", 7));
    EXPECT_EQ(normalized->source, UsageSource::LocalEstimate);
    EXPECT_EQ(normalized->accuracy, UsageAccuracy::Estimated);
    EXPECT_EQ(normalized->fetched_at, 10u);
    EXPECT_EQ(normalized->stale_at, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(normalized->is_cached);
    EXPECT_FALSE(normalized->is_stale);
    ASSERT_EQ(normalized->windows.size(), 2u);
    EXPECT_EQ(normalized->windows[0].limit_id, "z");
    EXPECT_EQ(normalized->windows[0].window_seconds, std::optional<std::uint64_t>(18'000));
    EXPECT_EQ(normalized->windows[0].resets_at, std::optional<std::uint64_t>(946'684'800'000));
    EXPECT_EQ(normalized->windows[1].limit_id, "a");
    EXPECT_EQ(normalized->windows[1].window_seconds, std::nullopt);
    EXPECT_EQ(normalized->windows[1].resets_at, std::nullopt);
}

TEST(NormalizeTest, StaleFromTheStaleTimeOn) {
    // The stale time itself already counts as stale: with 120'000, a current time of 119'999 is
    // fresh and 120'000 is not. The fetch time plays no part in this, even when it equals the
    // stale time.
    const struct {
        const char* name;
        std::uint64_t fetched_at;
        std::uint64_t stale_at;
        std::uint64_t now;
        bool stale;
    } rows[] = {
        {"equal_times_at_that_time", 500, 500, 500, true}, {"equal_times_before", 500, 500, 499, false},
        {"one_before_stale", 0, 120'000, 119'999, false},  {"at_stale", 0, 120'000, 120'000, true},
        {"after_stale", 0, 120'000, 500'000, true},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, as a plain loop has no test name for each case. A
        // failed ASSERT also skips the rows after it.
        SCOPED_TRACE(row.name);
        // A snapshot without windows is valid and gives an empty list, not an error.
        auto raw = snapshot_of({});
        raw.fetched_at = row.fetched_at;
        raw.stale_at = row.stale_at;
        const auto normalized = raw.normalize(identity("a", 1), row.now);
        ASSERT_TRUE(normalized) << normalized.error();
        EXPECT_EQ(normalized->is_stale, row.stale);
        EXPECT_TRUE(normalized->windows.empty());
    }
}

// ---- Written form ----

TEST(UsageJsonTest, WritesTheKeysInThePageOrder) {
    // The second window has no used value, times or name, so its line shows that missing values
    // are written as null instead of being left out, and that the name falls back to the id.
    auto raw = snapshot_of({window("codex:primary", 45.0, true), window("codex:unavailable", std::nullopt, true)});
    raw.windows[0].window_seconds = 18'000;
    raw.windows[0].resets_at = 1'700'000'000'000;
    raw.windows[0].display_name = "5 hour";
    raw.source = UsageSource::ProviderStatusLine;
    raw.accuracy = UsageAccuracy::Authoritative;
    // The current time equals the stale time from `snapshot_of`, which is why the text below says
    // "isStale":true.
    const auto normalized = raw.normalize(identity("a", 3), 121'000);
    ASSERT_TRUE(normalized) << normalized.error();
    // An ordered_json keeps keys in the order they were added, where the plain json type would
    // sort them by name. Comparing the whole text therefore pins the order as well as the values.
    EXPECT_EQ(ordered_json(*normalized).dump(),
              R"({"identity":{"providerId":"codex","accountId":"a","credentialGeneration":3},)"
              R"("windows":[{"limitId":"codex:primary","displayName":"5 hour","usedRatio":0.45,)"
              R"("windowSeconds":18000,"resetsAt":1700000000000,"limitReached":false},)"
              R"({"limitId":"codex:unavailable","displayName":"codex:unavailable","usedRatio":null,)"
              R"("windowSeconds":null,"resetsAt":null,"limitReached":false}],)"
              R"("source":"provider_status_line","accuracy":"authoritative","fetchedAt":1000,)"
              R"("staleAt":121000,"isStale":true,"isCached":false})");
}

// The JSON test above reaches just one source and one accuracy; this pins the text of the others
// too, so that a renamed text fails here.
TEST(UsageJsonTest, EnumerationTexts) {
    EXPECT_EQ(usage_source_text(UsageSource::ProviderAccount), "provider_account");
    EXPECT_EQ(usage_source_text(UsageSource::ProviderStatusLine), "provider_status_line");
    EXPECT_EQ(usage_source_text(UsageSource::LocalEstimate), "local_estimate");
    EXPECT_EQ(usage_accuracy_text(UsageAccuracy::Authoritative), "authoritative");
    EXPECT_EQ(usage_accuracy_text(UsageAccuracy::ProviderReported), "provider_reported");
    EXPECT_EQ(usage_accuracy_text(UsageAccuracy::Estimated), "estimated");
}

}  // namespace
}  // namespace wrenfold::usage
