/*
 * Drives a UsageSnapshotStore through its public calls: an account is registered, raw snapshots
 * are ingested with a cursor, and the result is read back for one identity and source. The helpers
 * give each ingest its own fetched time, so a later read tells which ingest won. The tests cover
 * the order of cursors within a stream, the separation of sources and accounts, refused ingests,
 * the change of credential generation, staleness at read time, and threads racing for one cursor.
 * Registration has to come first, because an ingest for an unknown account is refused.
 */
#include "usage/usage.h"

#include "support/row_name.h"
#include "usage/usage_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::usage {
namespace {

using fixtures::identity;
using tests::PrintTo;

// A snapshot whose fetched time tells which ingest stored it.
RawUsageSnapshot raw_snapshot(std::uint64_t fetched_at, UsageSource source = UsageSource::ProviderAccount) {
    // The one window is valid, so a test that wants a refusal has to spoil it. Its 45.0 is a
    // percentage and reads back as a ratio of 0.45. The stale time follows the fetched time by
    // 120'000: fetched at 1'000 means stale from 121'000.
    return {.windows = {RawQuotaWindow{.used = 45.0,
                                       .used_is_percentage = true,
                                       .window_seconds = 18'000,
                                       .resets_at = std::nullopt,
                                       .limit_id = "codex:primary",
                                       .display_name = "5 hour",
                                       .limit_reached = false}},
            .fetched_at = fetched_at,
            .stale_at = fetched_at + 120'000,
            .cached = false,
            .source = source,
            .accuracy = UsageAccuracy::ProviderReported};
}

// The snapshot is taken by value, so a caller can pass a temporary or keep its own copy, as the
// blank window test does.
UsageIngestRequest request(const domain::EventIdentity& who, RawUsageSnapshot raw, EventCursor cursor) {
    return {.identity = who, .snapshot = std::move(raw), .cursor = cursor};
}

// The fetched time of the stored snapshot, which names the ingest that stored it.
std::optional<std::uint64_t> stored_fetched_at(const UsageSnapshotStore& store, const domain::EventIdentity& who,
                                               UsageSource source = UsageSource::ProviderAccount) {
    // Reading at time 0 is enough here, since only the fetched time is looked at and not the
    // staleness. A missing snapshot comes back as nothing instead of failing, so tests can compare
    // with std::nullopt directly.
    const auto found = store.snapshot_for_source(who, source, 0);
    return found ? std::optional(found->fetched_at) : std::nullopt;
}

// ---- Stream ordering ----

struct CursorRow {
    const char* name;
    // In the order stream generation, sequence, observed time.
    EventCursor next;
    std::optional<UsageIngestError> error;  // nothing: accepted and the snapshot replaced
};

// Each row runs as a test of its own with a fresh store, so no row sees a cursor left by another.
class StreamOrderTest : public testing::TestWithParam<CursorRow> {};

// Against a stored cursor at stream generation 2, sequence 5, observed at 100.
TEST_P(StreamOrderTest, AgainstTheStoredCursor) {
    const auto& row = GetParam();
    UsageSnapshotStore store;
    const auto who = identity("a", 1);
    ASSERT_TRUE(store.register_account(who));
    // Fetched at 1'000, this is the snapshot that must survive a refused row. If it were not
    // stored, the rows would be compared with nothing, hence the ASSERT.
    ASSERT_TRUE(store.ingest(request(who, raw_snapshot(1'000), {2, 5, 100}), 0));

    // The fetched time of 2'000 differs from the stored 1'000, so the read below shows whether
    // this ingest replaced the snapshot or left it.
    const auto result = store.ingest(request(who, raw_snapshot(2'000), row.next), 0);
    if (row.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *row.error);
        // A refusal must leave the snapshot as well as the cursor. Checking only the error would
        // miss a store that overwrites first and complains afterwards.
        EXPECT_EQ(stored_fetched_at(store, who), 1'000u);
        // The stored cursor did not move: its own successor is still accepted.
        EXPECT_TRUE(store.ingest(request(who, raw_snapshot(3'000), {2, 6, 100}), 0));
    } else {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(stored_fetched_at(store, who), 2'000u);
        // The request's cursor replaced the old one: the same cursor again is out of order.
        const auto again = store.ingest(request(who, raw_snapshot(3'000), row.next), 0);
        ASSERT_FALSE(again);
        // Both numbers are the row's own sequence, because the stored cursor is now that of the
        // row. After the row {3, 0, 0} the repeat gives out_of_order(0, 0).
        EXPECT_EQ(again.error(), UsageIngestError::out_of_order(row.next.sequence, row.next.sequence));
    }
}

// The stream generation outranks the other two numbers: {1, 99, 9'000} is refused although its
// sequence and time are higher, and {3, 0, 0} is accepted although both are lower. Within
// generation 2 the sequence must rise and the time must not fall. So {2, 6, 99} is out of order
// because 99 is before 100, and the error still reports the sequences 5 and 6.
INSTANTIATE_TEST_SUITE_P(
    Cursors, StreamOrderTest,
    testing::Values(CursorRow{"NextSequenceSameTime", {2, 6, 100}, std::nullopt},
                    CursorRow{"LaterSequenceLaterTime", {2, 9, 5'000}, std::nullopt},
                    CursorRow{"SameSequence", {2, 5, 100}, UsageIngestError::out_of_order(5, 5)},
                    CursorRow{"LowerSequence", {2, 4, 200}, UsageIngestError::out_of_order(5, 4)},
                    CursorRow{"TimeGoesBack", {2, 6, 99}, UsageIngestError::out_of_order(5, 6)},
                    CursorRow{"OlderStreamGeneration", {1, 99, 9'000}, UsageIngestError::older_stream_generation()},
                    CursorRow{"NewerStreamRestartsAtZero", {3, 0, 0}, std::nullopt}),
    tests::RowName());

TEST(UsageSnapshotStoreTest, SameSequenceTwiceKeepsTheFirstAndANewStreamWins) {
    UsageSnapshotStore store;
    const auto who = identity("a", 1);
    ASSERT_TRUE(store.register_account(who));
    ASSERT_TRUE(store.ingest(request(who, raw_snapshot(1'000), {1, 1, 10}), 0));
    // The snapshot is fetched later than the stored one, but the cursor alone decides the order,
    // and an equal cursor is refused.
    const auto second = store.ingest(request(who, raw_snapshot(2'000), {1, 1, 10}), 0);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), UsageIngestError::out_of_order(1, 1));
    EXPECT_EQ(stored_fetched_at(store, who), 1'000u);
    // Only the stream generation differs from the stored {1, 1, 10}. That is enough to accept the
    // same sequence and time again.
    ASSERT_TRUE(store.ingest(request(who, raw_snapshot(3'000), {2, 1, 10}), 0));
    EXPECT_EQ(stored_fetched_at(store, who), 3'000u);
}

// The second cursor, {1, 1, 0}, is lower than the first, {1, 5, 10}. It would be out of order if
// the two sources shared one stream.
TEST(UsageSnapshotStoreTest, EachSourceHasItsOwnStreamAndSnapshot) {
    UsageSnapshotStore store;
    const auto who = identity("a", 1);
    ASSERT_TRUE(store.register_account(who));
    ASSERT_TRUE(store.ingest(request(who, raw_snapshot(1'000, UsageSource::ProviderAccount), {1, 5, 10}), 0));
    ASSERT_TRUE(store.ingest(request(who, raw_snapshot(2'000, UsageSource::LocalEstimate), {1, 1, 0}), 0));
    EXPECT_EQ(stored_fetched_at(store, who, UsageSource::ProviderAccount), 1'000u);
    EXPECT_EQ(stored_fetched_at(store, who, UsageSource::LocalEstimate), 2'000u);
    // A source that was never ingested reads as nothing and does not borrow the snapshot of
    // another source.
    EXPECT_EQ(stored_fetched_at(store, who, UsageSource::ProviderStatusLine), std::nullopt);
}

// Account b starts at {1, 1, 0} after a has reached {1, 5, 10}, so a cursor shared between
// accounts would refuse it.
TEST(UsageSnapshotStoreTest, AccountsAreIndependent) {
    UsageSnapshotStore store;
    const auto a = identity("a", 1);
    const auto b = identity("b", 4);
    ASSERT_TRUE(store.register_account(a));
    ASSERT_TRUE(store.register_account(b));
    ASSERT_TRUE(store.ingest(request(a, raw_snapshot(1'000), {1, 5, 10}), 0));
    ASSERT_TRUE(store.ingest(request(b, raw_snapshot(2'000), {1, 1, 0}), 0));
    // Moving b from credential generation 4 to 5 drops what b had stored. The reads below check
    // that the snapshot of a is still there.
    ASSERT_TRUE(store.register_account(identity("b", 5)));
    EXPECT_EQ(stored_fetched_at(store, a), 1'000u);
    EXPECT_EQ(stored_fetched_at(store, identity("b", 5)), std::nullopt);
}

// ---- Refused ingests ----

TEST(UsageSnapshotStoreTest, RefusedIngestsStoreNothing) {
    UsageSnapshotStore store;
    const auto who = identity("a", 2);
    auto blank_window = raw_snapshot(5'000);
    // A single space is not an empty string but still counts as blank, so the whole snapshot is
    // refused.
    blank_window.windows[0].limit_id = " ";
    // Each row is refused for one reason only. Every cursor is {1, 1, 0}, acceptable to an empty
    // stream, so no row can fail on ordering instead. Generation 2 is the registered one, and the
    // rows with 1 and 3 show that both an older and a newer generation are refused at ingest.
    const struct {
        const char* name;
        UsageIngestRequest request;
        UsageIngestError error;
    } rows[] = {
        {"unregistered_account", request(identity("other", 2), raw_snapshot(5'000), {1, 1, 0}),
         UsageIngestError::unregistered_account()},
        {"older_generation", request(identity("a", 1), raw_snapshot(5'000), {1, 1, 0}),
         UsageIngestError::credential_generation_mismatch(who.credential_generation,
                                                          identity("a", 1).credential_generation)},
        {"newer_generation", request(identity("a", 3), raw_snapshot(5'000), {1, 1, 0}),
         UsageIngestError::credential_generation_mismatch(who.credential_generation,
                                                          identity("a", 3).credential_generation)},
        {"bad_snapshot", request(who, blank_window, {1, 1, 0}), UsageIngestError::blank_limit_id()},
    };
    // A newer generation has to be registered before it can be ingested. An ingest never registers
    // or upgrades an account by itself.
    ASSERT_TRUE(store.register_account(who));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = store.ingest(row.request, 0);
        // A failed ASSERT leaves the test here, so error() is read only from a refused result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
        EXPECT_EQ(row.error.debug_text(), result.error().debug_text());
    }
    // Nothing was stored for the registered account, nor for the account that the first row tried
    // to use unregistered.
    EXPECT_EQ(stored_fetched_at(store, who), std::nullopt);
    EXPECT_EQ(stored_fetched_at(store, identity("other", 2)), std::nullopt);
    // No refused ingest moved the stream: its first sequence number is still accepted.
    EXPECT_TRUE(store.ingest(request(who, raw_snapshot(1'000), {1, 1, 0}), 0));
}

// The registered or stored value is the first argument and the received one the second. Swapping
// them would still compile, and these texts would show it. A quotation mark inside a limit id is
// escaped with a backslash.
TEST(UsageSnapshotStoreTest, ErrorsNameTheirFields) {
    EXPECT_EQ(UsageIngestError::credential_generation_mismatch(identity("a", 2).credential_generation,
                                                               identity("a", 1).credential_generation)
                  .debug_text(),
              "CredentialGenerationMismatch { registered: 2, received: 1 }");
    EXPECT_EQ(UsageIngestError::out_of_order(5, 4).debug_text(),
              "OutOfOrder { stored_sequence: 5, received_sequence: 4 }");
    EXPECT_EQ(UsageIngestError::duplicate_limit_id("we\"ekly").debug_text(),
              R"(DuplicateLimitId { limit_id: "we\"ekly" })");
}

// ---- Credential generations ----

TEST(UsageSnapshotStoreTest, NewerGenerationDropsEverythingOfTheOlder) {
    UsageSnapshotStore store;
    const auto first = identity("a", 1);
    const auto second = identity("a", 2);
    ASSERT_TRUE(store.register_account(first));
    // The cursor is deliberately high: if it outlived the change of generation, the later {1, 1,
    // 0} would be refused as an older stream generation.
    ASSERT_TRUE(store.ingest(request(first, raw_snapshot(1'000, UsageSource::ProviderAccount), {4, 9, 500}), 0));
    ASSERT_TRUE(store.ingest(request(first, raw_snapshot(1'500, UsageSource::ProviderStatusLine), {1, 1, 0}), 0));

    // The same generation again changes nothing.
    ASSERT_TRUE(store.register_account(first));
    EXPECT_EQ(stored_fetched_at(store, first), 1'000u);

    // Registering alone clears the old data, before any ingest under the new generation. Neither
    // identity reads anything afterwards, whichever source is asked.
    ASSERT_TRUE(store.register_account(second));
    for (const auto source : {UsageSource::ProviderAccount, UsageSource::ProviderStatusLine}) {
        EXPECT_EQ(stored_fetched_at(store, first, source), std::nullopt);
        EXPECT_EQ(stored_fetched_at(store, second, source), std::nullopt);
    }
    // The cursors went too: a fresh stream starting low is accepted under the new generation.
    ASSERT_TRUE(store.ingest(request(second, raw_snapshot(2'000), {1, 1, 0}), 0));
    // The stored snapshot carries the identity of the new generation, not that of the first
    // registration.
    const auto shown = store.snapshot_for_source(second, UsageSource::ProviderAccount, 0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->identity, second);

    // Going back to the older generation is refused and changes nothing.
    const auto older = store.register_account(first);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(),
              UsageIngestError::older_credential_generation(second.credential_generation, first.credential_generation));
    // The accessors give plain numbers: 2 is the registered generation and 1 the one that was
    // turned away.
    EXPECT_EQ(older.error().registered(), 2u);
    EXPECT_EQ(older.error().received(), 1u);
    EXPECT_EQ(stored_fetched_at(store, second), 2'000u);
    // The cursor {9, 9, 9} is ahead of the stored {1, 1, 0}, so ordering would let it through. The
    // refusal comes from the credential generation.
    const auto stale_ingest = store.ingest(request(first, raw_snapshot(3'000), {9, 9, 9}), 0);
    ASSERT_FALSE(stale_ingest);
    EXPECT_EQ(stale_ingest.error().kind(), UsageIngestError::Kind::CredentialGenerationMismatch);
}

// ---- Reading ----

TEST(UsageSnapshotStoreTest, ReadsOnlyForTheRegisteredIdentity) {
    UsageSnapshotStore store;
    const auto who = identity("a", 2);
    // Reading an account that is not registered is no error, it gives nothing.
    EXPECT_EQ(store.snapshot_for_source(who, UsageSource::ProviderAccount, 0), std::nullopt);
    ASSERT_TRUE(store.register_account(who));
    ASSERT_TRUE(store.ingest(request(who, raw_snapshot(1'000), {1, 1, 0}), 0));
    // Each of these identities differs from the registered one in a single part: an older
    // generation, a newer generation, another account. A read needs both parts to match exactly,
    // so even the newer generation sees nothing.
    EXPECT_EQ(store.snapshot_for_source(identity("a", 1), UsageSource::ProviderAccount, 0), std::nullopt);
    EXPECT_EQ(store.snapshot_for_source(identity("a", 3), UsageSource::ProviderAccount, 0), std::nullopt);
    EXPECT_EQ(store.snapshot_for_source(identity("b", 2), UsageSource::ProviderAccount, 0), std::nullopt);
    const auto shown = store.snapshot_for_source(who, UsageSource::ProviderAccount, 0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->identity, who);
    ASSERT_EQ(shown->windows.size(), 1u);
    EXPECT_EQ(shown->windows[0].used_ratio, std::optional(0.45));
}

TEST(UsageSnapshotStoreTest, StalenessIsJudgedAtEachRead) {
    UsageSnapshotStore store;
    const auto who = identity("a", 1);
    ASSERT_TRUE(store.register_account(who));
    ASSERT_TRUE(store.ingest(request(who, raw_snapshot(1'000), {1, 1, 0}), 1'000));
    // The snapshot goes stale at 1'000 + 120'000 = 121'000, and that moment itself already counts
    // as stale. The last row goes back to 2'000 after stale reads and must be fresh again, so a
    // read may not save its verdict in the store.
    const struct {
        const char* name;
        std::uint64_t now;
        bool stale;
    } rows[] = {{"fresh", 120'999, false},
                {"at_stale_time", 121'000, true},
                {"later", 500'000, true},
                {"earlier_again", 2'000, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto shown = store.snapshot_for_source(who, UsageSource::ProviderAccount, row.now);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->is_stale, row.stale);
    }
}

// ---- Threads ----

// Every thread offers the same cursor at once, round after round. The check of the cursor and
// the store that follows it must be one step: if two threads both passed the check, a round
// would count two winners.
TEST(UsageSnapshotStoreTest, RacingIngestsOfOneCursorHaveOneWinner) {
    // Must stay at 10 or below, because the thread's index is the last decimal digit of the
    // fetched time.
    constexpr int thread_count = 8;
    constexpr std::uint64_t rounds = 300;
    UsageSnapshotStore store;
    const auto who = identity("a", 1);
    ASSERT_TRUE(store.register_account(who));
    // One counter for each round, all starting at zero. Atomics cannot be moved, so the vector
    // gets its full size at once and never grows.
    std::vector<std::atomic<int>> winners(rounds);
    std::atomic<int> unexpected_errors{0};
    std::barrier start_round(thread_count);
    {
        // The jthreads join when this block ends, so the counters are final before they are
        // checked.
        std::vector<std::jthread> threads;
        for (int index = 0; index < thread_count; ++index) {
            threads.emplace_back([&, index] {
                for (std::uint64_t round = 0; round < rounds; ++round) {
                    // No thread enters a round until all of them have finished the one before.
                    // Without this, a slow thread could offer a cursor that is long out of date
                    // and the race would not happen.
                    start_round.arrive_and_wait();
                    // Sequence and time both rise by one with each round, so the first thread to
                    // arrive always has an acceptable cursor. The fetched time holds the round and
                    // the thread: round 299 and thread 3 give 2'993.
                    const auto result = store.ingest(
                        request(who, raw_snapshot(round * 10 + static_cast<std::uint64_t>(index)),
                                {1, round + 1, round}),
                        0);
                    if (result) {
                        winners[round].fetch_add(1);
                    } else if (result.error().kind() != UsageIngestError::Kind::OutOfOrder) {
                        // Counted here and checked after the join. An ASSERT would only leave this
                        // thread's function, and the others would then wait at the barrier for
                        // good.
                        unexpected_errors.fetch_add(1);
                    }
                    (void)store.snapshot_for_source(who, UsageSource::ProviderAccount, round);
                }
            });
        }
    }
    EXPECT_EQ(unexpected_errors.load(), 0);
    for (std::uint64_t round = 0; round < rounds; ++round) {
        ASSERT_EQ(winners[round].load(), 1) << "round " << round;
    }
    const auto last = stored_fetched_at(store, who);
    ASSERT_TRUE(last);
    // Dividing drops the thread's digit: 2'993 / 10 is 299, the last round, whichever thread won
    // it.
    EXPECT_EQ(*last / 10, rounds - 1);
}

}  // namespace
}  // namespace wrenfold::usage
