/*
 * Tests the store that keeps one latest hook record in a JSON file, mostly in real temporary
 * folders. Hook text and a clock reading go into ingest, and the tests then check two things: the
 * outcome, which is stored, ignored with a reason, or an error, and what the file holds
 * afterwards. The ordering rules are checked first as a plain comparison of two records, then
 * through the file. Later tests put damaged files, links, leftover temporaries and a held lock in
 * the way. The last one lets several processes compete for the same file.
 */
#include "codex_hooks/lifecycle_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex_hooks/digest_fixtures.h"
#include "support/eventually.h"
#include "support/row_name.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace wrenfold::codex_hooks {
namespace {

using fixtures::session_s1;
using fixtures::turn_t1;
using tests::mode_of;
using tests::PrintTo;
namespace fs = std::filesystem;

// Joins the arguments into JSON without escaping them, so they must hold no quote, backslash or
// control character. An empty turn leaves the turn_id key out instead of writing null:
// hook("Stop", "s1", "t1") gives {"hook_event_name":"Stop","session_id":"s1","turn_id":"t1"}.
std::string hook(std::string_view event, std::string_view session, std::optional<std::string_view> turn) {
    std::string text = R"({"hook_event_name":")" + std::string(event) + R"(","session_id":")" + std::string(session) +
                       '"';
    if (turn) text += R"(,"turn_id":")" + std::string(*turn) + '"';
    return text + "}";
}

// Goes through the real normaliser, so the keys are digests and the state follows from the event.
// The arguments must be ones it accepts: Stop needs a turn, and a time of 0 is refused.
NormalizedCodexHook record_of(std::string_view event, std::string_view session, std::optional<std::string_view> turn,
                              std::uint64_t at) {
    return normalize_codex_hook(hook(event, session, turn), at).value();
}

// m_dir and m_file are built from m_home, and members are initialised in the order they are
// declared, so m_home has to stay first. m_file is just a path at this point: a test starts with a
// folder but no store in it.
class StoreFixture : public testing::Test {
protected:
    tests::TempDir m_home;
    fs::path m_dir = m_home.path() / "codex-hooks";
    fs::path m_file = m_dir / "latest-lifecycle.json";

    void SetUp() override {
        fs::create_directory(m_dir);
        // create_directory leaves the mode to the umask of whoever runs the tests. Replacing the
        // bits makes it exactly 0700, so the results do not depend on that setting.
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::replace);
    }

    // The names in the store's folder, sorted.
    [[nodiscard]] std::vector<std::string> files_beside_the_store() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
        // directory_iterator gives no fixed order, and callers compare with a literal list. A dot
        // sorts before letters, so the hidden lock file comes ahead of latest-lifecycle.json.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Ordering rules, each row a stored record and an incoming one.
struct OrderRow {
    const char* name;
    NormalizedCodexHook stored;
    NormalizedCodexHook incoming;
    // Empty when the incoming record should replace the stored one; otherwise the reason it is
    // dropped.
    std::optional<HookIgnoreReason> reason;
};

class OrderingRules : public testing::TestWithParam<OrderRow> {};

// Compares two records directly, with no file, lock or clock, so a failure here is in the rules
// and not in the storage around them.
TEST_P(OrderingRules, DecideWhetherToStore) {
    const auto& row = GetParam();
    EXPECT_EQ(ignore_reason(row.stored, row.incoming), row.reason);
}

const auto ignored_older = std::optional<HookIgnoreReason>(HookIgnoreReason::OlderThanCurrent);
const auto ignored_stopped = std::optional<HookIgnoreReason>(HookIgnoreReason::TurnAlreadyStopped);
const auto ignored_duplicate = std::optional<HookIgnoreReason>(HookIgnoreReason::DuplicateEvent);
const std::optional<HookIgnoreReason> store_it;

// Between sessions the time alone decides: 4000 after 5000 is dropped, but an equal 5000 is
// stored. Within a session, a stopped turn takes nothing but another Stop, while a newer event of
// another turn is stored. In the same millisecond another turn counts as older, the same event is
// a duplicate, and otherwise the higher rank wins: PermissionRequest (50) replaces PreToolUse
// (20), and PostToolUse (30) does not replace PermissionRequest. SubagentStop after Stop at 1000
// reports the stopped turn and not the lower rank, so the stop rule comes before the ranks.
INSTANTIATE_TEST_SUITE_P(
    Rules, OrderingRules,
    testing::Values(OrderRow{"OlderOfAnotherSession", record_of("Stop", "A", "T", 5000),
                             record_of("Stop", "B", "T", 4000), ignored_older},
                    OrderRow{"NewerOfAnotherSession", record_of("Stop", "A", "T", 5000),
                             record_of("SessionStart", "B", std::nullopt, 5001), store_it},
                    OrderRow{"SameMsOfAnotherSession", record_of("Stop", "A", "T", 5000),
                             record_of("SessionStart", "B", std::nullopt, 5000), store_it},
                    OrderRow{"AfterStopSameTurn", record_of("Stop", "A", "T", 1000),
                             record_of("PostToolUse", "A", "T", 2000), ignored_stopped},
                    OrderRow{"StopAfterStopSameTurn", record_of("Stop", "A", "T", 1000),
                             record_of("Stop", "A", "T", 2000), store_it},
                    OrderRow{"AfterStopOtherTurn", record_of("Stop", "A", "T", 1000),
                             record_of("UserPromptSubmit", "A", "U", 2000), store_it},
                    OrderRow{"NewerSameTurn", record_of("PermissionRequest", "A", "T", 1000),
                             record_of("PreToolUse", "A", "T", 1001), store_it},
                    OrderRow{"SameMsOtherTurn", record_of("PreToolUse", "A", "T", 1000),
                             record_of("PermissionRequest", "A", "U", 1000), ignored_older},
                    OrderRow{"SameMsNullAndTurn", record_of("SessionStart", "A", std::nullopt, 1000),
                             record_of("UserPromptSubmit", "A", "T", 1000), ignored_older},
                    OrderRow{"SameMsSameEvent", record_of("PreToolUse", "A", "T", 1000),
                             record_of("PreToolUse", "A", "T", 1000), ignored_duplicate},
                    OrderRow{"SameMsBothNull", record_of("SessionStart", "A", std::nullopt, 1000),
                             record_of("SessionStart", "A", std::nullopt, 1000), ignored_duplicate},
                    OrderRow{"RankPermissionOverPre", record_of("PreToolUse", "A", "T", 1000),
                             record_of("PermissionRequest", "A", "T", 1000), store_it},
                    OrderRow{"RankPostOverPre", record_of("PreToolUse", "A", "T", 1000),
                             record_of("PostToolUse", "A", "T", 1000), store_it},
                    OrderRow{"RankPostUnderPermission", record_of("PermissionRequest", "A", "T", 1000),
                             record_of("PostToolUse", "A", "T", 1000), ignored_older},
                    OrderRow{"RankStartUnderPrompt", record_of("UserPromptSubmit", "A", "T", 1000),
                             record_of("SessionStart", "A", "T", 1000), ignored_older},
                    OrderRow{"SameMsAfterStop", record_of("Stop", "A", "T", 1000),
                             record_of("SubagentStop", "A", "T", 1000), ignored_stopped}),
    tests::RowName{});

TEST_F(StoreFixture, StoresExactCompactBytesWithPrivateMode) {
    const CodexHookStore store(m_file);
    // The default age limit is five minutes. The time window test below builds its edges from this
    // number, so a change here must be made there too.
    EXPECT_EQ(store.max_age_ms(), 300000u);
    const auto outcome = store.ingest(hook("PreToolUse", "s1", "t1"), 1700000000123, 1700000000123);
    ASSERT_TRUE(outcome) << debug_text(outcome.error());
    ASSERT_TRUE(std::holds_alternative<HookStored>(*outcome));
    // The comparison is byte for byte, so it fixes the key order, the lack of white space and the
    // lack of a final newline. The state is not in the hook text: running is derived from
    // PreToolUse.
    const std::string expected = std::string(R"({"schemaVersion":1,"sessionKey":")") + std::string(session_s1) +
                                 R"(","turnKey":")" + std::string(turn_t1) +
                                 R"(","eventType":"PreToolUse","state":"running","observedAtUnixMs":1700000000123})";
    EXPECT_EQ(tests::read_file(m_file), expected);
    EXPECT_EQ(mode_of(m_file), 0600u);
    // The outcome hands back the record that was written, so a caller need not read the file
    // again. Reading it here also shows that the writer's bytes pass the reader's checks.
    EXPECT_EQ(std::get<HookStored>(*outcome).record, read_existing_envelope(m_file).value().value());
    // No temporary is left beside the store, only the lock's kept file.
    EXPECT_EQ(files_beside_the_store(),
              (std::vector<std::string>{".latest-lifecycle.json.vellumgate-lock", "latest-lifecycle.json"}));
}

TEST_F(StoreFixture, StoresNullTurnKeyForSessionStart) {
    const CodexHookStore store(m_file);
    // The clock reads 42, less than the age limit of 300000. Subtracting the limit from it in
    // unsigned arithmetic would wrap to a huge lower bound and shut this event out; it has to be
    // stored.
    ASSERT_TRUE(store.ingest(hook("SessionStart", "s1", std::nullopt), 42, 42));
    EXPECT_EQ(tests::read_file(m_file),
              std::string(R"({"schemaVersion":1,"sessionKey":")") + std::string(session_s1) +
                  R"(","turnKey":null,"eventType":"SessionStart","state":"idle","observedAtUnixMs":42})");
}

// Follows one store through four events. Stop for turn T is stored at 1000. PostToolUse at 2000 is
// newer, but its turn has stopped. The event of another session at 999 is older than 1000.
// UserPromptSubmit at 2000 belongs to turn U and is stored. Being ignored is a successful outcome
// with a reason, not an error.
TEST_F(StoreFixture, IngestAppliesOrderingAgainstStoredRecord) {
    const CodexHookStore store(m_file);
    ASSERT_TRUE(store.ingest(hook("Stop", "s1", "T"), 1000, 1000));
    const auto before = tests::read_file(m_file);
    const auto stopped = store.ingest(hook("PostToolUse", "s1", "T"), 2000, 2000);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, HookIngestOutcome{HookIgnored{HookIgnoreReason::TurnAlreadyStopped}});
    // Observed one millisecond before the clock, this event is well inside the time window, so the
    // refusal can come only from comparing it with the stored record.
    const auto older = store.ingest(hook("UserPromptSubmit", "other", "X"), 999, 1000);
    ASSERT_TRUE(older);
    EXPECT_EQ(*older, HookIngestOutcome{HookIgnored{HookIgnoreReason::OlderThanCurrent}});
    // Compared after both ignored events, so it shows that neither of them rewrote the file.
    EXPECT_EQ(tests::read_file(m_file), before);
    const auto next = store.ingest(hook("UserPromptSubmit", "s1", "U"), 2000, 2000);
    ASSERT_TRUE(next);
    ASSERT_TRUE(std::holds_alternative<HookStored>(*next));
    EXPECT_EQ(read_existing_envelope(m_file).value()->event_type, CodexLifecycleEvent::UserPromptSubmit);
}

TEST_F(StoreFixture, TimeWindowIsInclusiveAndLooksAtNoFile) {
    // A store path whose folder does not exist would fail every file step: an event outside the
    // window is ignored before any of them.
    const CodexHookStore nowhere(m_home.path() / "missing" / "latest-lifecycle.json");
    const CodexHookStore store(m_file);
    const std::uint64_t now = 1000000;
    struct Case {
        const char* name;
        std::uint64_t observed;
        bool inside;
    };
    // With the clock at 1000000 the window runs from 700000 to 1030000, both ends included. The
    // pairs sit on either side of each end: 700000 and 1030000 pass, 699999 and 1030001 do not.
    const std::vector<Case> cases{
        {"exactly max age", now - 300000, true},
        {"one ms too old", now - 300001, false},
        {"exactly 30 s ahead", now + 30000, true},
        {"one ms too far ahead", now + 30001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto far = nowhere.ingest(hook("SessionStart", "s1", std::nullopt), c.observed, now);
        if (c.inside) {
            // An error is the expected sign of success here: UnsafePath for the missing folder
            // shows that the event passed the window and went on to the file steps.
            ASSERT_FALSE(far);
            EXPECT_EQ(far.error(), CodexHookError::UnsafePath);
            // Clears the record of an earlier case, so that the window alone decides and not the
            // ordering against a leftover. Removing a file that is not there is no error.
            fs::remove(m_file);
            const auto stored = store.ingest(hook("SessionStart", "s1", std::nullopt), c.observed, now);
            ASSERT_TRUE(stored);
            EXPECT_TRUE(std::holds_alternative<HookStored>(*stored));
        } else {
            ASSERT_TRUE(far);
            EXPECT_EQ(*far, HookIngestOutcome{HookIgnored{HookIgnoreReason::OutsideWindow}});
        }
    }
}

// A record stamped before the clock was set back must not refuse every later event; one within
// the write window still orders as usual.
TEST_F(StoreFixture, RecordAheadOfTheWindowCountsAsNoRecord) {
    const CodexHookStore store(m_file);
    const std::uint64_t now = 1700000000000;
    struct Case {
        const char* name;
        std::uint64_t stored_at;
        bool replaced;
    };
    // The limit is the same 30000 ms that bounds incoming events. At now + 30001 the stored record
    // is disregarded and the event at now replaces it; at now + 30000 it still counts, so the
    // event at now is older and is ignored.
    const std::vector<Case> cases{
        {"an hour ahead", now + 3600000, true},
        {"one ms beyond the window", now + 30001, true},
        {"exactly at the window's edge", now + 30000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_file);
        // Written directly, because ingest with this clock would ignore a record so far ahead and
        // the file would never come to hold it. The turn is T and the later event's is U, so the
        // rule for stopped turns does not interfere.
        ASSERT_TRUE(write_envelope_atomically(m_file, record_of("Stop", "s1", "T", c.stored_at)));
        const auto outcome = store.ingest(hook("UserPromptSubmit", "s1", "U"), now, now);
        ASSERT_TRUE(outcome) << debug_text(outcome.error());
        const auto stored = read_existing_envelope(m_file).value().value();
        if (c.replaced) {
            ASSERT_TRUE(std::holds_alternative<HookStored>(*outcome));
            EXPECT_EQ(stored.event_type, CodexLifecycleEvent::UserPromptSubmit);
            EXPECT_EQ(stored.observed_at_unix_ms, now);
        } else {
            EXPECT_EQ(*outcome, HookIngestOutcome{HookIgnored{HookIgnoreReason::OlderThanCurrent}});
            EXPECT_EQ(stored.observed_at_unix_ms, c.stored_at);
        }
    }
}

// The pid of a child that has exited and been reaped: no process has it for now.
pid_t dead_pid() {
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test process.
    if (child == 0) ::_exit(0);
    int status = 0;
    // Until it is waited for, an exited child remains a zombie that still holds its pid, and a
    // check for a living process could find it.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return child;
}

// Relays killed between creating their temporary and renaming it leave it behind; the next write
// removes those whose process is gone, and nothing else.
TEST_F(StoreFixture, WriteRemovesTemporariesOfDeadWritersOnly) {
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(::getpid());
    const std::string prefix = ".latest-lifecycle.json.vellumgate-";
    // The names consist of the store's name, the writer's pid and a number. The second number is
    // the largest a 64-bit unsigned integer holds, so the whole range has to be recognised.
    const std::vector<std::string> removed{prefix + dead + "-0.tmp", prefix + dead + "-18446744073709551615.tmp"};
    // Near misses of the pattern: a living pid, another store's name, a longer ending, no number,
    // a leading zero in the pid, a hexadecimal number, no pid and no leading dot. A looser match
    // would delete files that are not leftovers of this store.
    const std::vector<std::string> kept{
        prefix + live + "-3.tmp",  // a live writer's
        ".other.json.vellumgate-" + dead + "-0.tmp",  // another file's
        prefix + dead + "-0.tmp.bak",
        prefix + dead + ".tmp",
        prefix + "0" + dead + "-0.tmp",
        prefix + dead + "-0x1.tmp",
        prefix + "-0.tmp",
        "latest-lifecycle.json.vellumgate-" + dead + "-0.tmp",
        "notes.txt",
    };
    for (const auto& name : removed) tests::write_file(m_dir / name, "{}", 0600);
    for (const auto& name : kept) tests::write_file(m_dir / name, "{}", 0600);
    // A link of the pattern is not a temporary of ours: neither it nor its target goes.
    const std::string link = prefix + dead + "-1.tmp";
    tests::write_file(m_home.path() / "target", "kept", 0600);
    fs::create_symlink(m_home.path() / "target", m_dir / link);

    // The old files are removed as part of a write that stores something, so the outcome has to be
    // HookStored before the checks on the folder mean anything.
    const auto outcome = CodexHookStore(m_file).ingest(hook("Stop", "s1", "t1"), 1000, 1000);
    ASSERT_TRUE(outcome) << debug_text(outcome.error());
    ASSERT_TRUE(std::holds_alternative<HookStored>(*outcome));
    // symlink_status looks at the name itself and does not follow a link, so a dangling link would
    // still count as present.
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / name))) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(m_dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(m_dir / link));
    EXPECT_EQ(tests::read_file(m_home.path() / "target"), "kept");
    EXPECT_EQ(read_existing_envelope(m_file).value()->event_type, CodexLifecycleEvent::Stop);
}

TEST_F(StoreFixture, NormalisationErrorComesFirstAndChangesNothing) {
    const CodexHookStore store(m_file);
    // Stop without a turn is refused while the text is being normalised, before there is any
    // record to compare or write.
    const auto refused = store.ingest(R"({"hook_event_name":"Stop","session_id":"s1"})", 5, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CodexHookError::InvalidInput);
    EXPECT_FALSE(fs::exists(m_file));
}

TEST_F(StoreFixture, ReadsNoRecordWhenAbsent) {
    // A missing file is a success holding an empty optional, not an error. That lets a first
    // ingest proceed with nothing to compare against, while a damaged file stops it.
    const auto none = read_existing_envelope(m_file);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

// The same record as record_of("Stop", "s1", "t1", 5), in the form the store writes. The corrupt
// rows below start from it and change one thing, so each refusal has a single cause.
std::string valid_bytes() {
    return std::string(R"({"schemaVersion":1,"sessionKey":")") + std::string(session_s1) + R"(","turnKey":")" +
           std::string(turn_t1) + R"(","eventType":"Stop","state":"complete","observedAtUnixMs":5})";
}

// Changes the first match only. If the text is missing, the position is npos and string::replace
// throws std::out_of_range, so a row whose edit no longer fits cannot pass on as an unchanged,
// valid record.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST_F(StoreFixture, ReadsStoredBytesWrittenElsewhere) {
    tests::write_file(m_file, valid_bytes(), 0600);
    const auto stored = read_existing_envelope(m_file);
    ASSERT_TRUE(stored) << debug_text(stored.error());
    // The first star opens the result and the second the optional record inside it; both have to
    // hold something.
    EXPECT_EQ(**stored, record_of("Stop", "s1", "t1", 5));
    // White space and another key order are still one record; a missing turnKey reads as null.
    const auto start = replace(replace(valid_bytes(), R"("turnKey":")" + std::string(turn_t1) + R"(",)", ""),
                               R"("eventType":"Stop","state":"complete")",
                               R"("state":"idle", "eventType":"SessionStart")");
    tests::write_file(m_file, " " + start + "\n", 0600);
    const auto started = read_existing_envelope(m_file);
    ASSERT_TRUE(started) << debug_text(started.error());
    EXPECT_EQ((*started)->turn_key, std::nullopt);
}

struct CorruptRow {
    const char* name;
    std::string bytes;
    mode_t mode;
    CodexHookError error;
};

class CorruptStore : public StoreFixture, public testing::WithParamInterface<CorruptRow> {};

// The ingested event is at 10 and the stored time is 5, so ordering alone would let it replace the
// record. It must fail instead and leave the bytes as they were: a store that cannot be read is
// never taken for an empty one.
TEST_P(CorruptStore, FailsReadAndEveryIngest) {
    const auto& row = GetParam();
    tests::write_file(m_file, row.bytes, row.mode);
    const auto read = read_existing_envelope(m_file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.error) << debug_text(read.error());
    const auto ingest = CodexHookStore(m_file).ingest(hook("Stop", "s9", "t9"), 10, 10);
    ASSERT_FALSE(ingest);
    // Ingest checks the location first, so bad bits are found there with the same error.
    EXPECT_EQ(ingest.error(), row.error) << debug_text(ingest.error());
    EXPECT_EQ(tests::read_file(m_file), row.bytes);
}

// Most rows are still well-formed JSON and break a rule of the record: an unknown, repeated or
// missing key, a state that does not belong to Stop, or a digest in upper case. TooLarge adds only
// trailing spaces, which a reader would otherwise skip, so its size alone is at fault.
// GroupReadable has valid contents, so its error comes from the mode.
INSTANTIATE_TEST_SUITE_P(
    Files, CorruptStore,
    testing::Values(
        CorruptRow{"Empty", "", 0600, CodexHookError::InvalidStore},
        CorruptRow{"TooLarge", valid_bytes() + std::string(16384, ' '), 0600, CodexHookError::InvalidStore},
        CorruptRow{"NotJson", "{", 0600, CodexHookError::InvalidStore},
        CorruptRow{"ExtraKey", replace(valid_bytes(), "}", R"(,"note":"x"})"), 0600, CodexHookError::InvalidStore},
        CorruptRow{"DuplicateKey", replace(valid_bytes(), "}", R"(,"observedAtUnixMs":6})"), 0600,
                   CodexHookError::InvalidStore},
        CorruptRow{"MissingState", replace(valid_bytes(), R"("state":"complete",)", ""), 0600,
                   CodexHookError::InvalidStore},
        CorruptRow{"WrongState", replace(valid_bytes(), "complete", "running"), 0600, CodexHookError::InvalidStore},
        CorruptRow{"SchemaTwo", replace(valid_bytes(), R"("schemaVersion":1)", R"("schemaVersion":2)"), 0600,
                   CodexHookError::InvalidStore},
        CorruptRow{"TimeZero", replace(valid_bytes(), R"(":5})", R"(":0})"), 0600, CodexHookError::InvalidStore},
        CorruptRow{"NegativeTime", replace(valid_bytes(), R"(":5})", R"(":-5})"), 0600, CodexHookError::InvalidStore},
        CorruptRow{"UpperCaseKey", replace(valid_bytes(), "36523c77", "36523C77"), 0600, CodexHookError::InvalidStore},
        CorruptRow{"StopWithNullTurn", replace(valid_bytes(), '"' + std::string(turn_t1) + '"', "null"), 0600,
                   CodexHookError::InvalidStore},
        CorruptRow{"Array", "[" + valid_bytes() + "]", 0600, CodexHookError::InvalidStore},
        CorruptRow{"GroupReadable", valid_bytes(), 0640, CodexHookError::UnsafePermissions}),
    tests::RowName{});

TEST_F(StoreFixture, RefusesStoreThatIsALinkOrAFolder) {
    const auto target = m_dir / "elsewhere.json";
    // The link's target is a valid record with private mode, so the refusal can only be due to the
    // link.
    tests::write_file(target, valid_bytes(), 0600);
    fs::create_symlink(target, m_file);
    const auto linked = read_existing_envelope(m_file);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), CodexHookError::UnsafePath);
    const auto ingest = CodexHookStore(m_file).ingest(hook("Stop", "s9", "t9"), 10, 10);
    ASSERT_FALSE(ingest);
    EXPECT_EQ(ingest.error(), CodexHookError::UnsafePath);
    // Removes the link and not its target, which frees the name for a folder.
    fs::remove(m_file);
    fs::create_directory(m_file);
    EXPECT_EQ(read_existing_envelope(m_file).error(), CodexHookError::UnsafePath);
}

TEST_F(StoreFixture, WriteRefusesInvalidRecord) {
    auto record = record_of("Stop", "s1", "t1", 5);
    // A Stop record must have a turn, so this one is no longer valid. The writer checks the record
    // before it puts anything in place, and no store file appears.
    record.turn_key.reset();
    const auto written = write_envelope_atomically(m_file, record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), CodexHookError::InvalidStore);
    EXPECT_FALSE(fs::exists(m_file));
}

TEST_F(StoreFixture, HeldLockMakesIngestWaitThenProceed) {
    const CodexHookStore store(m_file);
    {
        // Held by this same process and thread, yet the ingest below is kept out: the lock works
        // between two holders in one process as well as between processes. It is released at the
        // end of the block, since held owns it.
        auto held = StoreLock::acquire(m_file);
        ASSERT_TRUE(held);
        const auto busy = store.ingest(hook("Stop", "s1", "t1"), 10, 10);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), CodexHookError::StoreBusy);
        EXPECT_EQ(display_text(busy.error()), "Codex hook state is busy");
        EXPECT_FALSE(fs::exists(m_file));
    }
    // An optional lets the other thread release the lock early with reset. It is declared before
    // the jthread, so the thread is joined first and never touches a lock holder that is already
    // destroyed.
    std::optional<StoreLock> held;
    {
        auto lock = StoreLock::acquire(m_file);
        ASSERT_TRUE(lock);
        held.emplace(std::move(*lock));
    }
    // The ingest sleeps only between its tries of the lock, so the lock goes once it has tried.
    const pid_t ingesting = tests::current_thread_id();
    std::jthread releaser([&held, ingesting] {
        EXPECT_TRUE(tests::eventually([&] { return tests::thread_sleeping(ingesting); }));
        // Runs even if the wait above times out, so a failed expectation does not leave the ingest
        // facing a lock that nobody releases.
        held.reset();
    });
    const auto stored = store.ingest(hook("Stop", "s1", "t1"), 10, 10);
    ASSERT_TRUE(stored) << debug_text(stored.error());
    EXPECT_TRUE(std::holds_alternative<HookStored>(*stored));
}

// Several relay processes at once: each read-compare-write sees the latest record, so the newest
// event of all is the one left, and no ingest fails.
TEST_F(StoreFixture, ConcurrentProcessesSerialiseThroughTheLock) {
    constexpr int processes = 6;
    constexpr int events_each = 15;
    const std::uint64_t base = 1000000;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const CodexHookStore store(m_file);
            int failures = 0;
            for (int i = 0; i < events_each; ++i) {
                // Gives the processes interleaved times that never repeat: process 2 at step 3
                // gets 1000000 + 3 * 6 + 2 = 1000020. The times span only 89 ms, so a record from
                // a faster process stays within the 30 s window of a slower one and is still
                // compared.
                const std::uint64_t at = base + static_cast<std::uint64_t>(i * processes + p);
                const auto session = "session-" + std::to_string(p);
                // Busy only means the others held the lock for the whole wait; a relay would
                // give up, the test tries again so that every event is compared and written.
                auto outcome = store.ingest(hook("PreToolUse", session, "turn"), at, at);
                // Retries are kept for StoreBusy; another error ends the loop at once and counts
                // as a failure. An event ignored as older is a success, which is normal for a
                // process that has fallen behind.
                for (int retry = 0; retry < 200 && !outcome && outcome.error() == CodexHookError::StoreBusy; ++retry) {
                    outcome = store.ingest(hook("PreToolUse", session, "turn"), at, at);
                }
                // A failed expectation in a child would not reach the parent's results, so
                // failures are counted and passed back through the exit status.
                if (!outcome) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto last = read_existing_envelope(m_file);
    ASSERT_TRUE(last && last->has_value());
    // The last step of the last process: 14 * 6 + 5 = 89, so 1000089. If two processes could
    // compare against the same old record, an older event might be written last and this value
    // would be lost.
    const std::uint64_t newest = base + static_cast<std::uint64_t>((events_each - 1) * processes + processes - 1);
    EXPECT_EQ((*last)->observed_at_unix_ms, newest);
    EXPECT_EQ(files_beside_the_store(),
              (std::vector<std::string>{".latest-lifecycle.json.vellumgate-lock", "latest-lifecycle.json"}));
}

}  // namespace
}  // namespace wrenfold::codex_hooks
