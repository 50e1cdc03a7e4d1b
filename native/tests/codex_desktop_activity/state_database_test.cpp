/*
 * Exercises the reader of a Codex state database: the rules for thread ids and project labels, the
 * list of root threads, the task list below one root, the directory of one thread, and the error
 * given when the database cannot be read. The database tests build a SQLite file with
 * CodexHomeFixture, spoil or change it with raw SQL where needed, then compare the reader's rows
 * or error with values worked out by hand. Threads are written as small numbers that
 * codex_thread_id turns into ids, a larger number giving a larger id, which the tie rules rely on.
 * A reader keeps its connection from call to call, so the polling tests read once before they
 * change the file. Many tests run on two schemas because the root listing takes a different path
 * in each.
 */
#include "codex_desktop_activity/state_database.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codex_desktop_activity/activity_fixtures.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "support/codex_home.h"
#include "support/row_name.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using fixtures::ids;
using fixtures::state_of;

using tests::codex_thread_id;
using tests::CodexHomeFixture;
using tests::CodexStateSchema;
using tests::CodexThreadFixture;
using tests::numbered_child;
using tests::numbered_thread;
using tests::PrintTo;

// Short names for the three errors the reader gives: the database could not be read, the thread
// has no place under a live root, and the id is malformed.
constexpr auto unavailable = CodexDesktopActivityError::Unavailable;
constexpr auto not_root_task = CodexDesktopActivityError::NotRootTask;
constexpr auto invalid_thread_id = CodexDesktopActivityError::InvalidThreadId;

// Takes any range of rows with an `id`, root rows and task rows alike. The order of the rows is
// kept, so comparing the result checks the sorting as well as which rows are there.
[[nodiscard]] std::vector<std::string> ids_of(const auto& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

// ---- Thread identifiers ----------------------------------------------------------------------

TEST(CodexThreadId, ShapeIsExactlyThirtySixBytesOfHexAndDashes) {
    struct Row {
        const char* name;
        std::string id;
        bool valid;
    };
    // Several bad ids are exactly 36 bytes long, so that the length check alone cannot refuse
    // them. The braces and the leading space each take the place of a hex digit, and the dashes
    // still stand at 8, 13, 18 and 23. The non-ASCII id has 34 plain bytes and one character of
    // two UTF-8 bytes, 36 in all, and fails on the hex check.
    const Row rows[] = {
        {"lower_case", "0194f3a2-7b1c-7d2e-9f30-aabbccddeeff", true},
        {"upper_case_digit", "0194F3A2-7B1C-7D2E-9F30-AABBCCDDEEFF", true},
        {"any_version_and_variant", "00000000-0000-0000-0000-000000000000", true},
        {"thirty_five_bytes", "0194f3a2-7b1c-7d2e-9f30-aabbccddeef", false},
        {"thirty_seven_bytes", "0194f3a2-7b1c-7d2e-9f30-aabbccddeeff0", false},
        {"dash_missing_at_23", "0194f3a2-7b1c-7d2e-9f300aabbccddeeff", false},
        {"dash_moved", "0194f3a-27b1c-7d2e-9f30-aabbccddeeff", false},
        {"not_hex", "0194f3a2-7b1c-7d2e-9f30-aabbccddeefg", false},
        {"braces", "{194f3a2-7b1c-7d2e-9f30-aabbccddeef}", false},
        {"surrounding_space", " 194f3a2-7b1c-7d2e-9f30-aabbccddeeff", false},
        {"empty", "", false},
        {"non_ascii", "0194f3a2-7b1c-7d2e-9f30-aabbccddee\u00e9", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_codex_thread_id(row.id), row.valid);
    }
}

TEST(CodexThreadId, IsCheckedBeforeTheDatabaseIsOpened) {
    // No database at all: a malformed id is refused as such, a well-formed one finds nothing to open.
    const tests::TempDir dir;
    // The folder is empty, so the two errors tell how far a call got: `invalid_thread_id` means it
    // stopped at the id, `unavailable` means it went on to the database.
    const auto state = CodexDesktopActivityState::from_codex_home(dir.path());
    // The second id has the right length and fails only because a digit stands where the last dash
    // belongs.
    for (const std::string bad : {"not-a-thread", "0194f3a2-7b1c-7d2e-9f300aabbccddeeff"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(state.task_rows(bad).error(), invalid_thread_id);
        EXPECT_EQ(state.known_observed_thread_cwd(bad).error(), invalid_thread_id);
    }
    // Upper-case hex is well formed, so this id passes the check and the call fails later, at the
    // missing file.
    const std::string good = "0194F3A2-7B1C-7D2E-9F30-AABBCCDDEEFF";
    EXPECT_EQ(state.task_rows(good).error(), unavailable);
    EXPECT_EQ(state.known_observed_thread_cwd(good).error(), unavailable);
    EXPECT_EQ(display_text(state.task_rows("x").error()), "the Codex thread identifier is invalid");
    // Opening read-only never creates the file.
    EXPECT_FALSE(std::filesystem::exists(state.database_path()));
}

// ---- Project labels --------------------------------------------------------------------------

TEST(ProjectLabel, IsTheFinalNameOrProject) {
    struct Row {
        const char* name;
        std::string cwd;
        std::string label;
    };
    // The limit is 48 characters, not bytes: sixty two-byte characters are cut to 48, which is 96
    // bytes. Control characters go before the cut: ten of them and fifty `k` give 48 `k`, where
    // cutting first would leave 38. A path with nothing left to show becomes "Project". The
    // literal with controls is split after `\x01` because a hex escape takes in all hex digits
    // that follow, and would swallow the `b`.
    const Row rows[] = {
        {"directory", "/home/user/wrenfold", "wrenfold"},
        {"trailing_slash", "/home/user/wrenfold/", "wrenfold"},
        {"trailing_dot", "/home/user/wrenfold/.", "wrenfold"},
        {"relative", "src/app", "app"},
        {"root_alone", "/", "Project"},
        {"empty", "", "Project"},
        {"parent_reference", "/home/user/..", "Project"},
        {"sixty_characters", "/x/" + std::string(60, 'n'), std::string(48, 'n')},
        {"sixty_multibyte_characters",
         "/x/" +
             [] {
                 // Built in a loop because the fill constructor of std::string repeats a single
                 // char, and this character takes two bytes in UTF-8.
                 std::string s;
                 for (int i = 0; i < 60; ++i) s += "\u00e9";
                 return s;
             }(),
         [] {
             std::string s;
             for (int i = 0; i < 48; ++i) s += "\u00e9";
             return s;
         }()},
        {"controls_dropped",
         "/x/a\x01"
         "b\u0085c\x7f",
         "abc"},
        {"controls_do_not_count", "/x/" + std::string(10, '\x01') + std::string(50, 'k'), std::string(48, 'k')},
        {"only_controls", "/x/\x01\x02\x1f", "Project"},
        {"not_utf8", "/x/\xff\xfe", "Project"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(project_label(row.cwd), row.label);
    }
}

// ---- The column probe ------------------------------------------------------------------------

struct SchemaRow {
    const char* name;
    CodexStateSchema schema;
    // Whether the schema's `threads` table has the column. The expected rows and the expected SQL
    // text are both derived from these two flags.
    bool has_model;
    bool has_effort;
};

// Runs once for each schema, with and without the two optional columns.
class ThreadSettingsColumns : public testing::TestWithParam<SchemaRow> {};

TEST_P(ThreadSettingsColumns, ReadAsAbsentWhereTheColumnIsMissing) {
    const auto& row = GetParam();
    CodexHomeFixture home(row.schema);
    auto root = numbered_thread(1);
    // Both settings are given for every schema, also where the column is missing, so an absent
    // value in the result comes from the schema and not from a setting left out here.
    root.model = "gpt-5.2";
    root.reasoning_effort = "high";
    home.add_thread(root);
    auto sub = numbered_child(2);
    sub.model = "gpt-5.2-mini";
    sub.reasoning_effort = "low";
    home.add_thread(sub);
    home.add_spawn_edge(root.id, sub.id);

    // What a row must hold: the value where the column exists, nothing where it does not. A
    // missing column must not make the query fail.
    const auto expected = [&](const char* model, const char* effort) {
        return std::pair(row.has_model ? std::optional<std::string>(model) : std::nullopt,
                         row.has_effort ? std::optional<std::string>(effort) : std::nullopt);
    };
    // One state serves both calls, so the root listing and the task list are checked against the
    // same database and the same connection.
    const auto state = state_of(home);
    const auto roots = state.root_thread_rows();
    ASSERT_TRUE(roots) << roots.error();
    ASSERT_EQ(roots->size(), 1u);
    EXPECT_EQ(std::pair((*roots)[0].model, (*roots)[0].reasoning_effort), expected("gpt-5.2", "high"));

    const auto tasks = state.task_rows(root.id);
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->size(), 2u);
    EXPECT_EQ(std::pair((*tasks)[0].model, (*tasks)[0].reasoning_effort), expected("gpt-5.2", "high"));
    EXPECT_EQ(std::pair((*tasks)[1].model, (*tasks)[1].reasoning_effort), expected("gpt-5.2-mini", "low"));

    // The placeholder is filled wherever it stands, with the alias given.
    auto connection = readonly_connection(home.database_path());
    // Stops the test here on failure, as the connection is dereferenced below.
    ASSERT_TRUE(connection);
    // Has no FROM and is not run: only the text that comes back is compared. The placeholder
    // stands twice to show that the replacement does not end at the first one.
    const std::string statement = "SELECT __WRENFOLD_THREAD_SETTINGS_COLUMNS__, __WRENFOLD_THREAD_SETTINGS_COLUMNS__";
    // A missing column is replaced by NULL under the same name, so the columns keep their number
    // and order. Without the model, alias `x` gives "NULL AS model, x.reasoning_effort AS
    // reasoning_effort".
    const std::string columns = std::string(row.has_model ? "x.model" : "NULL") + " AS model, " +
                                (row.has_effort ? "x.reasoning_effort" : "NULL") + " AS reasoning_effort";
    EXPECT_EQ(query_with_thread_settings_columns(connection->get(), statement, "x"),
              "SELECT " + columns + ", " + columns);
}

// The five schemas cover all four combinations of the two columns; the first two rows both have
// both.
INSTANTIATE_TEST_SUITE_P(
    Schemas, ThreadSettingsColumns,
    testing::Values(SchemaRow{"codex_0144", CodexStateSchema::Codex0144, true, true},
                    SchemaRow{"minimum", CodexStateSchema::Minimum, true, true},
                    SchemaRow{"without_model", CodexStateSchema::MinimumWithoutModel, false, true},
                    SchemaRow{"without_reasoning_effort", CodexStateSchema::MinimumWithoutReasoningEffort, true, false},
                    SchemaRow{"without_both", CodexStateSchema::MinimumWithoutThreadSettings, false, false}),
    tests::RowName{});

// ---- Root tasks ------------------------------------------------------------------------------

struct StateSchemaRow {
    const char* name;
    CodexStateSchema schema;
};

// Runs each test on Codex's schema and on the minimum one, which must give the same rows although
// the listing reads them in different ways.
class RootThreadRows : public testing::TestWithParam<StateSchemaRow> {};

TEST_P(RootThreadRows, AreTheLatestThirtyTwoNewestFirstLargerIdFirst) {
    CodexHomeFixture home(GetParam().schema);
    // Roots 1 to 33, newer as the number grows; 32 and 33 tie, so 33 (the larger id) comes first.
    for (std::uint64_t n = 1; n <= 33; ++n)
        home.add_thread(numbered_thread(n, n >= 32 ? 2'000 : 1'000 + std::int64_t(n)));
    const auto rows = state_of(home).root_thread_rows();
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::string> expected;
    // 33 down to 2 is 32 ids. Root 1, the oldest at 1001 s, is the one that falls off the list.
    for (std::uint64_t n = 33; n >= 2; --n) expected.push_back(codex_thread_id(n));
    EXPECT_EQ(ids_of(*rows), expected);

    const RootThreadRow& first = rows->front();
    EXPECT_EQ(first.rollout_path, home.rollout_path(first.id).string());
    EXPECT_EQ(first.cwd, "/work/t33");
    EXPECT_EQ(first.updated_at, 2'000'000);  // seconds become milliseconds
    EXPECT_EQ(first.child_count, 0u);
    // The last row is root 2, at 1002 s.
    EXPECT_EQ(rows->back().updated_at, 1'002'000);
}

TEST_P(RootThreadRows, AreLiveUserThreadsWithoutAParent) {
    CodexHomeFixture home(GetParam().schema);
    home.add_thread(numbered_thread(1));
    auto archived = numbered_thread(2);
    archived.archived = true;
    home.add_thread(archived);
    // A thread whose source is NULL does not count as started by the user, so it is no root.
    auto no_source = numbered_thread(3);
    no_source.thread_source = std::nullopt;
    home.add_thread(no_source);
    // Has no parent either, and is still left out because its source is not the user.
    home.add_thread(numbered_child(4));
    auto spawned_by_user = numbered_thread(5);  // a user thread that is somebody's child
    home.add_thread(spawned_by_user);
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(5));
    auto precise = numbered_thread(6, 1'000);
    // Both time columns are set and disagree: 1000 s against 1000789 ms. The result shows which of
    // them was read.
    precise.updated_at_ms = 1'000'789;
    home.add_thread(precise);

    const auto rows = state_of(home).root_thread_rows();
    ASSERT_TRUE(rows) << rows.error();
    // Root 1 coming before root 6 means its time is the later one, since on a tie the larger id
    // would lead.
    EXPECT_EQ(ids_of(*rows), ids({1, 6}));
    EXPECT_EQ(rows->back().updated_at, 1'000'789);  // the milliseconds column wins when it is set
    // Thread 5 counts as a child of 1 although its source is the user: the edge decides what is a
    // descendant, the source does not.
    EXPECT_EQ(rows->front().child_count, 1u);
}

TEST_P(RootThreadRows, CountLiveDescendantsAndStopAtArchivedChildren) {
    CodexHomeFixture home(GetParam().schema);
    // 1 ─┬─ 2 ── 5
    //    ├─ 3 (archived) ── 6 (newest of all)
    //    └─ 4 (newest that is counted)
    home.add_thread(numbered_thread(1, 100));
    home.add_thread(numbered_child(2, 200));
    auto archived = numbered_child(3, 300);
    archived.archived = true;
    home.add_thread(archived);
    home.add_thread(numbered_child(4, 700));
    home.add_thread(numbered_child(5, 400));
    home.add_thread(numbered_child(6, 900));
    // The edges of the tree drawn above, as parent and child.
    for (auto [parent, sub] : {std::pair{1, 2}, {1, 3}, {1, 4}, {2, 5}, {3, 6}}) {
        home.add_spawn_edge(codex_thread_id(parent), codex_thread_id(sub));
    }
    // A root with 40 live children.
    home.add_thread(numbered_thread(100, 50));
    // Forty children are more than the 32 roots a listing holds, so the count is seen not to be
    // cut by that limit. They are also newer than their root, 60 s against 50 s, so the root's
    // time has to come from them.
    for (std::uint64_t n = 101; n <= 140; ++n) {
        home.add_thread(numbered_child(n, 60));
        home.add_spawn_edge(codex_thread_id(100), codex_thread_id(n));
    }

    const auto state = state_of(home);
    const auto rows = state.root_thread_rows();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(ids_of(*rows), ids({1, 100}));
    // Threads 2, 4 and 5. The archived thread 3 is not counted and the walk does not go on below
    // it, so 6 is not counted either.
    EXPECT_EQ((*rows)[0].child_count, 3u);
    // The time of thread 4, the latest of 100, 200, 400 and 700 s. Had the walk gone past the
    // archived thread, the 900 s of thread 6 would show here.
    EXPECT_EQ((*rows)[0].updated_at, 700'000);
    EXPECT_EQ((*rows)[1].child_count, 40u);
    EXPECT_EQ((*rows)[1].updated_at, 60'000);

    // The task list still reaches below the archived child, and leaves the archived child out.
    const auto tasks = state.task_rows(codex_thread_id(1));
    ASSERT_TRUE(tasks) << tasks.error();
    // The root stands first whatever its time; the rest follow newest first: 900, 700, 400 and 200
    // s.
    EXPECT_EQ(ids_of(*tasks), ids({1, 6, 4, 5, 2}));
    // The parent of thread 6 is the archived thread 3, which is not in the list itself. Whoever
    // builds a tree from these rows must expect a parent id that matches no row.
    EXPECT_EQ((*tasks)[1].parent_thread_id, codex_thread_id(3));
}

TEST_P(RootThreadRows, WalkEightEdgesDeep) {
    CodexHomeFixture home(GetParam().schema);
    // A chain 0 → 1 → … → 9: thread n is n edges below the root.
    home.add_thread(numbered_thread(0, 100));
    // Each thread is one second newer than its parent, so the latest time in the row tells how
    // deep the walk went.
    for (std::uint64_t n = 1; n <= 9; ++n) {
        home.add_thread(numbered_child(n, 100 + std::int64_t(n)));
        home.add_spawn_edge(codex_thread_id(n - 1), codex_thread_id(n));
    }
    const auto state = state_of(home);
    const auto rows = state.root_thread_rows();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().child_count, 8u);
    // Thread 8, the last one within eight edges, has 108 s.
    EXPECT_EQ(rows->front().updated_at, 108'000);  // thread 9 is too deep to count

    const auto tasks = state.task_rows(codex_thread_id(0));
    ASSERT_TRUE(tasks) << tasks.error();
    // The task list stops at the same depth: the root, then threads 8 to 1, and no 9.
    EXPECT_EQ(ids_of(*tasks), ids({0, 8, 7, 6, 5, 4, 3, 2, 1}));

    for (std::uint64_t n = 0; n <= 9; ++n) {
        SCOPED_TRACE(n);
        const auto cwd = state.known_observed_thread_cwd(codex_thread_id(n));
        // The lookup of a single directory climbs no further than the listings descend. Thread 9
        // does lie under a live root, nine edges away, and is answered like a thread without one.
        if (n <= 8) {
            EXPECT_EQ(cwd, "/work/t" + std::to_string(n));
        } else {
            EXPECT_EQ(cwd.error(), not_root_task);
        }
    }
}

// A root over eight layers of eight sub-agents, each linked to every sub-agent of the next
// layer: 8^8 paths reach the last layer. The count is of agents, not of paths, and the query
// that walks them answers well inside its budget.
TEST(RootThreadRowsOfManyPaths, CountEachSubAgentOnceHoweverManyPathsReachIt) {
    constexpr std::uint64_t width = 8;
    // Only a database without a key on the edges can give a thread several parents.
    CodexHomeFixture home(CodexStateSchema::Minimum);
    home.add_thread(numbered_thread(1, 100));
    // Layer 1 takes the numbers 100 to 107 and layer 8 takes 800 to 807, so no layer runs into
    // another or into root 1.
    const auto layer_member = [](std::uint64_t layer, std::uint64_t index) { return 100 * layer + index; };
    for (std::uint64_t layer = 1; layer <= 8; ++layer) {
        for (std::uint64_t index = 0; index < width; ++index) {
            home.add_thread(numbered_child(layer_member(layer, index), 200 + std::int64_t(layer)));
            // The first layer hangs from the root alone, the other seven from all eight members of
            // the layer above: 8 + 7 × 64 = 456 edges.
            for (std::uint64_t parent = 0; parent < (layer == 1 ? 1 : width); ++parent) {
                home.add_spawn_edge(codex_thread_id(layer == 1 ? 1 : layer_member(layer - 1, parent)),
                                    codex_thread_id(layer_member(layer, index)));
            }
        }
    }
    const auto state = state_of(home);
    const auto rows = state.root_thread_rows();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    // Eight layers of eight are 64 agents. A count of paths would run into the millions.
    EXPECT_EQ(rows->front().child_count, 8 * width);
    // The last layer has 200 + 8 seconds, so the walk reached all eight layers.
    EXPECT_EQ(rows->front().updated_at, 208'000);
    const auto tasks = state.task_rows(codex_thread_id(1));
    ASSERT_TRUE(tasks) << tasks.error();
    // The 64 sub-agents just fill the list, which holds the root and up to `descendant_row_limit`
    // descendants.
    EXPECT_EQ(tasks->size(), 1 + descendant_row_limit);
}

// Codex's seconds column can hold any integer; one whose milliseconds overflow a 64-bit number
// reads as the latest time there is, and the other projects stay listed.
TEST_P(RootThreadRows, ATimeTooLargeForMillisecondsIsTheLatestAndHidesNoOtherRow) {
    CodexHomeFixture home(GetParam().schema);
    home.add_thread(numbered_thread(1, 100));
    home.add_thread(numbered_thread(2, 200));
    home.add_thread(numbered_thread(3, 300));
    home.add_thread(numbered_child(4, 400));
    home.add_spawn_edge(codex_thread_id(3), codex_thread_id(4));
    // The milliseconds column is cleared first, because it wins over the seconds when it is set.
    // The seconds are the largest 64-bit number, so multiplying them by 1000 cannot fit.
    home.execute("UPDATE threads SET updated_at_ms = NULL, updated_at = 9223372036854775807 WHERE id = '" +
                 codex_thread_id(1) + "'");
    // The same at the other end: the product is too small for 64 bits and reads as the earliest
    // time.
    home.execute("UPDATE threads SET updated_at_ms = NULL, updated_at = -9223372036854775807 WHERE id = '" +
                 codex_thread_id(4) + "'");
    const auto state = state_of(home);
    const auto rows = state.root_thread_rows();
    ASSERT_TRUE(rows) << rows.error();
    // Root 1 leads with the largest time. Root 3 keeps its own 300 s, as the latest time of its
    // tree is not pulled down by its child, and so stays ahead of root 2 at 200 s.
    ASSERT_EQ(ids_of(*rows), ids({1, 3, 2}));
    EXPECT_EQ(rows->front().updated_at, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ((*rows)[1].updated_at, 300'000);
    const auto tasks = state.task_rows(codex_thread_id(3));
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(ids_of(*tasks), ids({3, 4}));
    // The task list shows a thread's own time, so here the child's lowest value can be seen.
    EXPECT_EQ(tasks->back().updated_at, std::numeric_limits<std::int64_t>::min());
}

INSTANTIATE_TEST_SUITE_P(Schemas, RootThreadRows,
                         testing::Values(StateSchemaRow{"codex_0144", CodexStateSchema::Codex0144},
                                         StateSchemaRow{"minimum", CodexStateSchema::Minimum}),
                         tests::RowName{});

// ---- Task rows -------------------------------------------------------------------------------

TEST(TaskRows, StartWithTheRootAndListAtMostSixtyFourDescendantsNewestFirst) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    // With 10 s the root is older than all its children, so it leads the list by rule and not by
    // its time.
    auto root = numbered_thread(1, 10);
    // The trailing slash is there on purpose: the row must hold the label made from the directory,
    // "wrenfold".
    root.cwd = "/home/user/wrenfold/";
    root.title = "The root's own title is not shown";
    root.model = "gpt-5.2";
    home.add_thread(root);
    for (std::uint64_t n = 2; n <= 71; ++n) {
        // 70 children, newer as the number grows; 70 and 71 tie, so 71 comes first.
        home.add_thread(numbered_child(n, n == 70 ? 1'071 : 1'000 + std::int64_t(n)));
        home.add_spawn_edge(root.id, codex_thread_id(n));
    }
    const auto tasks = state_of(home).task_rows(root.id);
    ASSERT_TRUE(tasks) << tasks.error();
    // The root and 64 of its 70 children.
    ASSERT_EQ(tasks->size(), 65u);
    // ProjectTaskRow is filled by position, so a change in the order of its members has to be
    // followed here. The second id of the root's row is its own, and the 10 s are 10'000 ms.
    const ProjectTaskRow expected_root{
        root.id, root.id, home.rollout_path(root.id).string(), "wrenfold", "gpt-5.2", std::nullopt, 10'000};
    EXPECT_EQ(tasks->front(), expected_root);
    // For a child the second id is the root's, and the text shown is its own title rather than the
    // label of its directory.
    const ProjectTaskRow expected_newest{
        codex_thread_id(71), root.id,  home.rollout_path(codex_thread_id(71)).string(), "Task 71", std::nullopt,
        std::nullopt,        1'071'000};
    EXPECT_EQ((*tasks)[1], expected_newest);
    EXPECT_EQ((*tasks)[2].id, codex_thread_id(70));
    // The oldest six, 2 to 7, fall beyond the limit.
    EXPECT_EQ(tasks->back().id, codex_thread_id(8));
}

TEST(TaskRows, RefuseWhatIsNotALiveRootTask) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    home.add_thread(numbered_thread(1));
    home.add_thread(numbered_child(2));
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(2));
    auto archived = numbered_thread(3);
    archived.archived = true;
    home.add_thread(archived);
    auto desktop_source = numbered_thread(4);
    // A live thread without a parent, but with a source other than "user": that alone keeps it
    // from being a root.
    desktop_source.thread_source = "vscode";
    home.add_thread(desktop_source);

    const auto state = state_of(home);
    // A sub-agent, an archived root, a thread of another source, and an id that was not stored.
    // All four get the same error, so a caller cannot tell them apart.
    for (const std::uint64_t n : {2, 3, 4, 99}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(state.task_rows(codex_thread_id(n)).error(), not_root_task);
    }
    EXPECT_EQ(display_text(not_root_task), "the Codex thread is not a known root task");
    // Thread ids are compared as stored: the same id in upper case names no thread.
    std::string upper = codex_thread_id(0xabc);
    // Stored after the state was built and used, so the last check also shows that a later read
    // sees the new thread.
    home.add_thread(numbered_thread(0xabc));
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });
    EXPECT_EQ(state.task_rows(upper).error(), not_root_task);
    EXPECT_TRUE(state.task_rows(codex_thread_id(0xabc)));
}

TEST(TaskRows, ListEachThreadOnceWhenEdgesFormADiamond) {
    // Only a database without a key on the edges can give a thread two parents.
    CodexHomeFixture home(CodexStateSchema::Minimum);
    // 1 ─┬─ 2 ─┬─ 4 ── 5
    //    └─ 3 ─┘
    home.add_thread(numbered_thread(1, 10));
    home.add_thread(numbered_child(2, 20));
    home.add_thread(numbered_child(3, 30));
    home.add_thread(numbered_child(4, 40));
    home.add_thread(numbered_child(5, 50));
    for (auto [parent, sub] : {std::pair{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}}) {
        home.add_spawn_edge(codex_thread_id(parent), codex_thread_id(sub));
    }
    const auto state = state_of(home);
    const auto tasks = state.task_rows(codex_thread_id(1));
    ASSERT_TRUE(tasks) << tasks.error();
    // Thread 4 can be reached through 2 and through 3, and 5 lies below it; both must still appear
    // once. After the root the order is by time: 50, 40, 30 and 20 s.
    EXPECT_EQ(ids_of(*tasks), ids({1, 5, 4, 3, 2}));
    EXPECT_EQ((*tasks)[2].parent_thread_id, codex_thread_id(2));  // the least of its parents

    // The project counts each sub-agent once: 2, 3, 4 and 5.
    const auto roots = state.root_thread_rows();
    ASSERT_TRUE(roots) << roots.error();
    ASSERT_EQ(roots->size(), 1u);
    EXPECT_EQ(roots->front().child_count, 4u);

    // The real schema refuses a second parent.
    CodexHomeFixture real(CodexStateSchema::Codex0144);
    real.add_thread(numbered_child(4));
    // The first edge is accepted although thread 2 has no row in this database: it is the second
    // parent of 4 that is refused, not a parent that does not exist.
    real.add_spawn_edge(codex_thread_id(2), codex_thread_id(4));
    EXPECT_THROW(real.add_spawn_edge(codex_thread_id(3), codex_thread_id(4)), std::runtime_error);
}

// ---- Known observed threads ------------------------------------------------------------------

TEST(KnownObservedThreadCwd, IsTheThreadsOwnDirectoryUnderALiveRoot) {
    CodexHomeFixture home(CodexStateSchema::Minimum);
    home.add_thread(numbered_thread(1));
    home.add_thread(numbered_child(2));
    home.add_thread(numbered_child(3));
    auto archived = numbered_child(4);
    archived.archived = true;
    home.add_thread(archived);
    home.add_thread(numbered_child(5));
    home.add_thread(numbered_child(6));  // no parent and not started by the user
    auto archived_root = numbered_thread(7);
    archived_root.archived = true;
    home.add_thread(archived_root);
    home.add_thread(numbered_child(8));
    // Thread 6 gets no edge. Threads 7 and 8 form a tree of their own whose root is archived.
    for (auto [parent, sub] : {std::pair{1, 2}, {2, 3}, {1, 4}, {4, 5}, {7, 8}}) {
        home.add_spawn_edge(codex_thread_id(parent), codex_thread_id(sub));
    }
    home.add_thread(numbered_child(9));
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(9));
    // A directory that is NULL is treated as an unknown thread, whereas the blob given to thread
    // 10 below is an error of the database.
    home.execute("UPDATE threads SET cwd = NULL WHERE id = '" + codex_thread_id(9) + "'");
    home.add_thread(numbered_child(10));
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(10));
    home.execute("UPDATE threads SET cwd = X'2F78' WHERE id = '" + codex_thread_id(10) + "'");

    struct Row {
        std::uint64_t thread;
        // Without a value the call must fail with `not_root_task`. Thread 10 fails with another
        // error, so it is checked after the loop.
        std::optional<std::string> cwd;
    };
    // Being archived matters at two places: at the thread itself (4, 7) and at the root above it
    // (8). An archived thread between the two changes nothing, as 5 shows, which matches what the
    // task list does.
    const Row rows[] = {
        {1, "/work/t1"},  // the root itself
        {2, "/work/t2"},  // a child
        {3, "/work/t3"},  // a grandchild has its own directory
        {4, std::nullopt},  // archived
        {5, "/work/t5"},  // below an archived child, still under the root
        {6, std::nullopt},  // no root above it
        {7, std::nullopt},  // an archived root
        {8, std::nullopt},  // under an archived root
        {9, std::nullopt},  // no directory
        {99, std::nullopt},
    };
    const auto state = state_of(home);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.thread);
        const auto cwd = state.known_observed_thread_cwd(codex_thread_id(row.thread));
        if (row.cwd) {
            EXPECT_EQ(cwd, *row.cwd);
        } else {
            EXPECT_EQ(cwd.error(), not_root_task);
        }
    }
    // A directory stored as bytes rather than text is no directory the reader can trust.
    EXPECT_EQ(state.known_observed_thread_cwd(codex_thread_id(10)).error(), unavailable);
}

// ---- Strict column types ---------------------------------------------------------------------

struct StrictRow {
    const char* name;
    // Applied to a root 1 with a child 2; `%1` and `%2` stand for their ids.
    std::string change;
    // Whether the root listing still succeeds. It shows the root's own columns but takes from
    // descendants no more than their count and times, so a bad title, effort or path in child 2
    // leaves it readable.
    bool roots_read;
    // Whether the task list of root 1 still succeeds. It returns the columns of every row, so one
    // bad value in root or child fails the whole list. A NULL time shows the difference: the root
    // listing falls back on the 200 s of the child, while the task list needs a time for each row.
    bool tasks_read;
};

// Each case spoils one value, and both listings are then read from the same state.
class StrictColumnTypes : public testing::TestWithParam<StrictRow> {};

TEST_P(StrictColumnTypes, ANullOrMistypedValueFailsTheQuery) {
    const auto& row = GetParam();
    CodexHomeFixture home(CodexStateSchema::Minimum);
    home.add_thread(numbered_thread(1, 100));
    home.add_thread(numbered_child(2, 200));
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(2));
    std::string sql = row.change;
    for (auto [mark, number] : {std::pair{"%1", 1}, {"%2", 2}}) {
        // Replaces a mark until none is left. The loop ends because the quoted id put in holds no
        // `%`, so it cannot bring in a new mark.
        for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark)) {
            sql.replace(at, 2, "'" + codex_thread_id(number) + "'");
        }
    }
    home.execute(sql);

    const auto state = state_of(home);
    // Both results are taken before anything is checked, so a failure of the first listing does
    // not hide what the second one does.
    const auto roots = state.root_thread_rows();
    const auto tasks = state.task_rows(codex_thread_id(1));
    EXPECT_EQ(roots.has_value(), row.roots_read);
    EXPECT_EQ(tasks.has_value(), row.tasks_read);
    if (!roots) {
        EXPECT_EQ(roots.error(), unavailable);
    }
    if (!tasks) {
        EXPECT_EQ(tasks.error(), unavailable);
    }
}

// SQLite stores what it is given unless the column's type converts it, and some cases depend on
// that. The `cwd` column is made anew without a type so that the 7 stays an integer and does not
// become text. The time 1000000.5 has a fraction, so an integer column keeps it as a real. The
// cast to TEXT changes the type but not the bytes, which gives a text value that is not valid
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictColumnTypes,
    testing::Values(
        StrictRow{"unchanged", "SELECT 1", true, true},
        StrictRow{"null_model_is_absent", "UPDATE threads SET model = NULL, reasoning_effort = NULL", true, true},
        StrictRow{"null_root_rollout_path", "UPDATE threads SET rollout_path = NULL WHERE id = %1", false, false},
        StrictRow{"blob_root_cwd", "UPDATE threads SET cwd = X'2F78' WHERE id = %1", false, false},
        StrictRow{"integer_root_cwd_in_untyped_column",
                  "ALTER TABLE threads RENAME COLUMN cwd TO old_cwd; ALTER TABLE threads ADD COLUMN cwd; "
                  "UPDATE threads SET cwd = 7",
                  false, false},
        StrictRow{"invalid_utf8_root_cwd", "UPDATE threads SET cwd = CAST(X'2FFF' AS TEXT) WHERE id = %1", false,
                  false},
        StrictRow{"blob_root_model", "UPDATE threads SET model = X'41' WHERE id = %1", false, false},
        StrictRow{"real_root_time", "UPDATE threads SET updated_at = 1000000.5 WHERE id = %1", false, false},
        StrictRow{"text_root_milliseconds", "UPDATE threads SET updated_at_ms = 'soon' WHERE id = %1", false, false},
        // The project's activity is the latest time in its tree, and the latest skips a NULL.
        StrictRow{"null_root_times", "UPDATE threads SET updated_at = NULL WHERE id = %1", true, false},
        StrictRow{"null_child_title", "UPDATE threads SET title = NULL WHERE id = %2", true, false},
        StrictRow{"blob_child_effort", "UPDATE threads SET reasoning_effort = X'00' WHERE id = %2", true, false},
        StrictRow{"null_child_times", "UPDATE threads SET updated_at = NULL WHERE id = %2", true, false},
        StrictRow{"null_child_rollout_path", "UPDATE threads SET rollout_path = NULL WHERE id = %2", true, false}),
    tests::RowName{});

// ---- Unreadable databases --------------------------------------------------------------------

TEST(StateDatabase, AnyDatabaseFailureIsUnavailable) {
    struct Row {
        const char* name;
        // Damages a good database that already holds root 1.
        std::function<void(CodexHomeFixture&)> spoil;
    };
    const Row rows[] = {
        {"missing_file", [](CodexHomeFixture& home) { std::filesystem::remove(home.database_path()); }},
        {"not_a_database",
         [](CodexHomeFixture& home) { tests::write_file(home.database_path(), std::string(4096, 'x')); }},
        {"no_edges_table", [](CodexHomeFixture& home) { home.execute("DROP TABLE thread_spawn_edges"); }},
        {"no_threads_table", [](CodexHomeFixture& home) { home.execute("DROP TABLE threads"); }},
        {"a_directory",
         [](CodexHomeFixture& home) {
             // The file has to go first, since a folder cannot be created over it.
             std::filesystem::remove(home.database_path());
             std::filesystem::create_directory(home.database_path());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CodexHomeFixture home(CodexStateSchema::Minimum);
        home.add_thread(numbered_thread(1));
        // Runs before the state exists, so the first open already meets the damage.
        row.spoil(home);
        const auto state = state_of(home);
        EXPECT_EQ(state.root_thread_rows().error(), unavailable);
        EXPECT_EQ(state.task_rows(codex_thread_id(1)).error(), unavailable);
        // Thread 1 is a root and has no edges, yet its lookup fails as well when the edges table
        // is missing: a query that cannot run is not read as "no parent".
        EXPECT_EQ(state.known_observed_thread_cwd(codex_thread_id(1)).error(), unavailable);
    }
}

// A FIFO, a device or a folder where SQLite would open a file is answered without opening it.
// Were a FIFO opened, the read would wait for a writer: the release thread plays that writer,
// which it can only be while a reader holds the FIFO open, so a failing read shows as a release
// instead of a hung test.
TEST(StateDatabase, AFifoOrDeviceAtTheDatabaseOrBesideItIsUnavailableAtOnce) {
    enum class Entry { Fifo, LinkToFifo, Folder, LinkToDevice };
    struct Row {
        const char* name;
        const char* suffix;  // where the entry goes, beside the database; "" for the database
        Entry entry;
        const char* device = nullptr;  // what a link to a device names
    };
    const Row rows[] = {
        {"fifo_database", "", Entry::Fifo},
        {"link_to_a_fifo", "", Entry::LinkToFifo},
        {"fifo_journal", "-journal", Entry::Fifo},
        {"fifo_write_ahead_log", "-wal", Entry::Fifo},
        {"fifo_shared_memory", "-shm", Entry::Fifo},
        {"link_to_a_fifo_log", "-wal", Entry::LinkToFifo},
        {"link_to_a_device", "", Entry::LinkToDevice, "/dev/zero"},
        {"link_to_the_null_device", "", Entry::LinkToDevice, "/dev/null"},
        {"null_device_as_journal", "-journal", Entry::LinkToDevice, "/dev/null"},
        {"folder_database", "", Entry::Folder},
        {"folder_shared_memory", "-shm", Entry::Folder},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CodexHomeFixture home(CodexStateSchema::Minimum);
        home.add_thread(numbered_thread(1));
        // SQLite names its side files by adding a suffix to the database's file name, so an empty
        // suffix is the database and the others are the files beside it.
        const std::filesystem::path entry = home.database_path().string() + row.suffix;
        // Makes room for the entry. For a side file that does not exist this does nothing and is
        // no error.
        std::filesystem::remove(entry);
        // Set for the FIFO entries alone. Without it the release thread below ends at once.
        std::optional<std::filesystem::path> fifo;
        switch (row.entry) {
            case Entry::Fifo:
            case Entry::LinkToFifo:
                // For a link the FIFO gets a name of its own beside the entry, and the entry is a
                // symlink to it. Otherwise the FIFO is the entry itself.
                fifo = entry.string() + (row.entry == Entry::LinkToFifo ? ".fifo" : "");
                ASSERT_EQ(::mkfifo(fifo->c_str(), 0600), 0);
                if (row.entry == Entry::LinkToFifo) std::filesystem::create_symlink(*fifo, entry);
                break;
            case Entry::Folder: std::filesystem::create_directory(entry); break;
            case Entry::LinkToDevice: std::filesystem::create_symlink(row.device, entry); break;
        }
        std::atomic<bool> answered{false};
        std::atomic<int> releases{0};
        // From here to the join only EXPECT checks may be used: a failing ASSERT would return from
        // the test, and destroying a std::thread that was not joined ends the whole program.
        std::thread release([&] {
            while (fifo && !answered) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // With O_NONBLOCK, opening a FIFO for writing fails while nobody has it open for
                // reading. A descriptor here therefore proves that a read has opened the FIFO;
                // opening it and closing it again lets that reader go on.
                const int writer = ::open(fifo->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) {
                    ++releases;
                    ::close(writer);
                }
            }
        });
        const auto state = state_of(home);
        EXPECT_EQ(state.root_thread_rows().error(), unavailable);
        EXPECT_EQ(state.task_rows(codex_thread_id(1)).error(), unavailable);
        EXPECT_EQ(state.known_observed_thread_cwd(codex_thread_id(1)).error(), unavailable);
        // Has to come before the join, because the thread loops until it sees this flag.
        answered = true;
        release.join();
        EXPECT_EQ(releases, 0) << "a read opened the FIFO and waited for a writer";
    }
}

// A `threads` that never ends (a view over an endless recursive query) is given up on once the
// budget has passed, instead of holding the caller for ever.
TEST(StateDatabase, AStatementWithoutEndIsUnavailableOnceItsBudgetIsSpent) {
    CodexHomeFixture home(CodexStateSchema::Minimum);
    // Every row of the view would be a live root, and each is newer than the one before, so no
    // first part of the rows can give the newest 32. The view has no model or effort column, which
    // the reader takes as absent.
    home.execute(
        "DROP TABLE threads; CREATE VIEW threads AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
        "SELECT printf('%036d', x) AS id, '/r' AS rollout_path, '/w' AS cwd, 't' AS title, 0 AS archived, "
        "'user' AS thread_source, x AS updated_at, NULL AS updated_at_ms FROM n");
    const auto state = state_of(home);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(state.root_thread_rows().error(), unavailable);
    // Tells the two ways of failing apart: a statement refused at once, for a column missing from
    // the view, say, would also be unavailable, but long before the budget was spent.
    EXPECT_GE(std::chrono::steady_clock::now() - start, statement_budget);
}

TEST(StateDatabase, ALockedDatabaseIsUnavailableAfterAShortWait) {
    CodexHomeFixture home(CodexStateSchema::Minimum);
    home.add_thread(numbered_thread(1));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(home.database_path().c_str(), &raw), SQLITE_OK);
    // Holds the second handle for the rest of the test; it must stay open, as closing it would
    // drop the lock.
    const Connection writer(raw);
    // In a database with a rollback journal an exclusive transaction keeps readers out too. With a
    // write-ahead log readers could go on, and the call below would succeed.
    ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(state_of(home).root_thread_rows().error(), unavailable);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the reader waited for the lock instead of giving up at once, the
    // upper one that it did not wait long.
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::seconds(2));

    ASSERT_EQ(sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // The lock left no damage: a fresh state reads the database as soon as the writer has
    // committed.
    EXPECT_TRUE(state_of(home).root_thread_rows());
}

TEST(StateDatabase, AReplacedDatabaseIsReadOnTheNextCall) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    home.add_thread(numbered_thread(1));
    CodexHomeFixture other(CodexStateSchema::Minimum);
    other.add_thread(numbered_thread(2));
    const auto state = state_of(home);
    // Opens the connection on the first file. Without this call the read after the rename would be
    // the first one and would prove nothing.
    ASSERT_EQ(ids_of(state.root_thread_rows().value()), ids({1}));

    // The path now names another file, while a connection opened earlier still holds the old one.
    // A reader that did not look at the path again would go on answering with root 1.
    std::filesystem::rename(other.database_path(), home.database_path());
    EXPECT_EQ(ids_of(state.root_thread_rows().value()), ids({2}));
}

TEST(StateDatabase, ConnectionsRefuseWrites) {
    CodexHomeFixture home(CodexStateSchema::Minimum);
    auto connection = readonly_connection(home.database_path());
    ASSERT_TRUE(connection);
    EXPECT_NE(sqlite3_exec(connection->get(), "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    // SQLite answers 1 for a read-only database, 0 for a writable one and -1 for an unknown name,
    // so the exact value matters.
    EXPECT_EQ(sqlite3_db_readonly(connection->get(), "main"), 1);
}

class DatabaseUnchanged : public testing::TestWithParam<StateSchemaRow> {};

TEST_P(DatabaseUnchanged, ByEveryRead) {
    CodexHomeFixture home(GetParam().schema);
    home.add_thread(numbered_thread(1));
    home.add_thread(numbered_child(2));
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(2));
    // The whole content of the file, so any changed byte is noticed, not just a changed row.
    const std::string before = tests::read_file(home.database_path());

    const auto state = state_of(home);
    // The first round opens the connection and the later ones use it again, so both ways of
    // reading are covered.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(state.root_thread_rows());
        ASSERT_TRUE(state.task_rows(codex_thread_id(1)));
        ASSERT_TRUE(state.known_observed_thread_cwd(codex_thread_id(2)));
        // A read that ends in an error must leave the file alone as well.
        ASSERT_EQ(state.task_rows(codex_thread_id(3)).error(), not_root_task);
    }
    EXPECT_EQ(tests::read_file(home.database_path()), before);
}

INSTANTIATE_TEST_SUITE_P(Schemas, DatabaseUnchanged,
                         testing::Values(StateSchemaRow{"codex_0144", CodexStateSchema::Codex0144},
                                         StateSchemaRow{"minimum", CodexStateSchema::Minimum}),
                         tests::RowName{});

// ---- The kept connection ---------------------------------------------------------------------

// The statements the reader's kept connection runs from now on, as SQLite traces them.
class TracedStatements {
public:
    // Hands `this` to SQLite as the callback's context. The object must therefore not be moved,
    // and the state must run no more statements once it is gone. A connection the state opens
    // later is not traced.
    explicit TracedStatements(const CodexDesktopActivityState& state) {
        // Checked with EXPECT because a constructor cannot hold gtest's ASSERT, which returns a
        // value-less result from the function it stands in.
        EXPECT_TRUE(state.database().read([this](sqlite3* connection) -> ActivityResult<void> {
            sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, record, this);
            return {};
        }));
    }

    // Those traced since the last call.
    [[nodiscard]] std::vector<std::string> take() { return std::exchange(m_statements, {}); }

private:
    // Static because SQLite calls a plain function pointer; the object comes back through
    // `context`. sqlite3_sql gives the statement as it was prepared, without bound values, so the
    // text can be compared with a fixed string.
    static int record(unsigned, void* context, void* statement, void*) {
        static_cast<TracedStatements*>(context)->m_statements.emplace_back(
            sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
    }

    // In the order in which the statements started. take() moves them out and leaves the list
    // empty for the next stretch.
    std::vector<std::string> m_statements;
};

// Reads again and again through one state, whose connection stays open between the calls.
class KeptConnection : public testing::TestWithParam<StateSchemaRow> {};

// Root 1 (100 s) with its sub-agent 2 (200 s), and root 3 (150 s): listed 1, 3.
void add_two_roots(CodexHomeFixture& home) {
    home.add_thread(numbered_thread(1, 100));
    // Its 200 s lift root 1 above root 3. By their own times, 100 s and 150 s, the order would be
    // the other way round.
    home.add_thread(numbered_child(2, 200));
    home.add_spawn_edge(codex_thread_id(1), codex_thread_id(2));
    home.add_thread(numbered_thread(3, 150));
}

// An unchanged poll asks SQLite for the data version only: no statement reads a table.
TEST_P(KeptConnection, AnUnchangedDatabaseIsAnsweredWithoutAQuery) {
    CodexHomeFixture home(GetParam().schema);
    add_two_roots(home);
    const auto state = state_of(home);
    const auto first = state.root_thread_rows();
    ASSERT_TRUE(first) << first.error();
    // Set up after the first listing, so the queries that filled the first answer are not in the
    // trace.
    TracedStatements traced(state);

    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(state.root_thread_rows(), first);
        // The fresh state has a connection of its own, so what it runs does not appear in the
        // trace.
        EXPECT_EQ(fixtures::state_of(home).root_thread_rows(), first) << "a fresh state reads the same rows";
    }
    // One statement for each of the three polls, and nothing besides.
    EXPECT_EQ(traced.take(), std::vector<std::string>(3, "PRAGMA data_version"));

    // The same connection runs the listing's query once something was committed.
    home.add_thread(numbered_thread(4, 300));
    const auto changed = state.root_thread_rows();
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(ids_of(*changed), ids({4, 1, 3}));
    // The data version and at least one more statement. It also shows that the old connection was
    // kept, since a new one would not be traced.
    EXPECT_GT(traced.take().size(), 1u);
}

// Each change Codex can make is seen by the first poll after it, by the connection kept open
// since the poll before.
TEST_P(KeptConnection, SeesEachChangeOnTheNextPoll) {
    struct Row {
        const char* name;
        std::function<void(CodexHomeFixture&)> change;
        std::vector<std::string> roots;
        // The child count of whichever root comes first after the change, not of root 1.
        std::uint32_t first_children;
    };
    // Sets both time columns to the same moment. The milliseconds win where they are set, so
    // changing the seconds alone could leave the old time in force.
    const auto set_time = [](CodexHomeFixture& home, std::uint64_t thread, std::int64_t seconds) {
        home.execute("UPDATE threads SET updated_at = " + std::to_string(seconds) + ", updated_at_ms = " +
                     std::to_string(seconds * 1000) + " WHERE id = '" + codex_thread_id(thread) + "'");
    };
    // Moving child 2 back to 50 s leaves root 1 with its own 100 s, behind the 150 s of root 3.
    // Archiving root 1 leaves root 3 alone: child 2 does not move up into its parent's place.
    const Row rows[] = {
        {"nothing", [](CodexHomeFixture&) {}, ids({1, 3}), 1},
        {"new_root", [](CodexHomeFixture& home) { home.add_thread(numbered_thread(4, 400)); }, ids({4, 1, 3}), 0},
        {"root_updated", [&](CodexHomeFixture& home) { set_time(home, 3, 500); }, ids({3, 1}), 0},
        {"child_updated", [&](CodexHomeFixture& home) { set_time(home, 2, 50); }, ids({3, 1}), 0},
        {"new_child",
         [](CodexHomeFixture& home) {
             home.add_thread(numbered_child(5, 250));
             home.add_spawn_edge(codex_thread_id(1), codex_thread_id(5));
         },
         ids({1, 3}), 2},
        {"root_archived",
         [](CodexHomeFixture& home) {
             home.execute("UPDATE threads SET archived = 1 WHERE id = '" + codex_thread_id(1) + "'");
         },
         ids({3}), 0},
        {"file_replaced",
         [](CodexHomeFixture& home) {
             // Uses the same schema as the file it replaces, so that the file itself is all that
             // differs.
             CodexHomeFixture other(home.schema());
             other.add_thread(numbered_thread(7, 100));
             std::filesystem::rename(other.database_path(), home.database_path());
         },
         ids({7}), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CodexHomeFixture home(GetParam().schema);
        add_two_roots(home);
        const auto state = state_of(home);
        // Gives the state an answer and an open connection, which the change below then has to
        // make out of date.
        ASSERT_EQ(ids_of(state.root_thread_rows().value()), ids({1, 3}));

        row.change(home);
        const auto rows_now = state.root_thread_rows();
        ASSERT_TRUE(rows_now) << rows_now.error();
        EXPECT_EQ(ids_of(*rows_now), row.roots);
        EXPECT_EQ(rows_now->front().child_count, row.first_children);
        EXPECT_EQ(rows_now, state_of(home).root_thread_rows()) << "a fresh state reads the same rows";
    }
}

// A commit that leaves the database the same size, with its time set back, moves only the data
// version, and that is enough.
TEST(KeptConnectionWithoutALog, SeesACommitThatLeavesTheFileAsItLooked) {
    CodexHomeFixture home(CodexStateSchema::Minimum);
    home.add_thread(numbered_thread(1, 100));
    home.add_thread(numbered_thread(2, 200));
    const auto state = state_of(home);
    ASSERT_EQ(ids_of(state.root_thread_rows().value()), ids({2, 1}));

    // The word `struct` is needed because the function of the same name hides the type.
    struct stat before {};
    ASSERT_EQ(::stat(home.database_path().c_str(), &before), 0);
    // Moves root 1 from 100 s to 300 s, past root 2 at 200 s, so an answer kept from before would
    // show the old order.
    home.execute("UPDATE threads SET updated_at = 300 WHERE id = '" + codex_thread_id(1) + "'");
    // utimensat takes the access time first and the modification time second.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, home.database_path().c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(home.database_path().c_str(), &after), 0);
    // Size and inode must be the same for the test to mean anything; otherwise the reader could
    // have noticed the commit by the look of the file.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);

    EXPECT_EQ(ids_of(state.root_thread_rows().value()), ids({1, 2}));
}

// A database that is gone is unavailable, also to the connection that still has it open, and is
// read again once it is back.
TEST_P(KeptConnection, ADeletedDatabaseIsUnavailableUntilItIsBack) {
    CodexHomeFixture home(GetParam().schema);
    home.add_thread(numbered_thread(1));
    const auto state = state_of(home);
    ASSERT_EQ(ids_of(state.root_thread_rows().value()), ids({1}));
    const std::filesystem::path kept = home.codex_home() / "kept.sqlite";
    // Moved away rather than deleted, so the very same file can come back. The open connection
    // could still read it under its new name, and the calls below must fail all the same.
    std::filesystem::rename(home.database_path(), kept);
    EXPECT_EQ(state.root_thread_rows().error(), unavailable);
    EXPECT_EQ(state.task_rows(codex_thread_id(1)).error(), unavailable);
    std::filesystem::rename(kept, home.database_path());
    EXPECT_EQ(ids_of(state.root_thread_rows().value()), ids({1}));
}

INSTANTIATE_TEST_SUITE_P(Schemas, KeptConnection,
                         testing::Values(StateSchemaRow{"codex_0144", CodexStateSchema::Codex0144},
                                         StateSchemaRow{"minimum", CodexStateSchema::Minimum}),
                         tests::RowName{});

// A database its reader may no longer read is unavailable although the kept connection could
// still read it, and is read again once it may.
TEST(KeptConnectionUnprivileged, ADatabaseMadeUnreadableIsUnavailable) {
    // Run without privileges because permission bits do not stop root from reading a file.
    const int code = tests::run_as_nobody([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        CodexHomeFixture home(CodexStateSchema::Codex0144);
        home.add_thread(numbered_thread(1));
        const auto state = state_of(home);
        // Each step returns its own number, so the one check at the end tells which failed: 1 for
        // the first read, 2 for the unreadable file, 3 for the read after the permissions are
        // back.
        if (!state.root_thread_rows()) return 1;
        // Permissions are checked when a file is opened, so a connection already open is not
        // affected. The reader has to notice the change by itself.
        std::filesystem::permissions(home.database_path(), std::filesystem::perms::none);
        const auto unreadable = state.root_thread_rows();
        if (unreadable || unreadable.error() != unavailable) return 2;
        std::filesystem::permissions(home.database_path(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return state.root_thread_rows() ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

// Every copy of the state shares the one connection; polls from several pool threads at once,
// while Codex writes, each get a whole answer.
TEST(KeptConnectionShared, AnswersPollsFromSeveralThreadsAtOnce) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    for (std::uint64_t n = 1; n <= 40; ++n) home.add_thread(numbered_thread(n, 1'000 + std::int64_t(n)));
    const auto state = state_of(home);
    // The pollers count what goes wrong, and the main thread checks the sum once after they have
    // ended.
    std::atomic<int> failures{0};
    std::vector<std::jthread> pollers;
    for (int poller = 0; poller < 4; ++poller) {
        // Each thread gets its own copy of the state, made before the thread starts.
        pollers.emplace_back([copy = state, &failures] {
            for (int poll = 0; poll < 40; ++poll) {
                const auto rows = copy.root_thread_rows();
                // Forty roots are stored before the first poll and none is removed, so a whole
                // answer has exactly 32 rows at any moment of the writing.
                if (!rows || rows->size() != 32) ++failures;
                if (!copy.task_rows(codex_thread_id(40))) ++failures;
            }
        });
    }
    for (std::uint64_t n = 41; n <= 60; ++n) home.add_thread(numbered_thread(n, 2'000 + std::int64_t(n)));
    // A jthread would join by itself, but not before it is destroyed. The checks below need all
    // polls to be over.
    for (auto& poller : pollers) poller.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(state.root_thread_rows().value().front().id, codex_thread_id(60));
}

// ---- Finding the newest roots ----------------------------------------------------------------

// The same threads in Codex's schema, where the listing walks the newest threads and reads only
// the trees it lists, and in the minimum schema, where the projects statement reads them all,
// give the same rows: forests of roots, sub-agents newer and older than their roots, chains past
// the depth limit, archived threads and their subtrees, orphans, threads of other sources, and
// times that tie, also at the 32nd root (seed 1: half the threads are roots, and times repeat).
TEST(NewestRoots, AreThoseOfTheStatementThatReadsEveryThread) {
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        // The standard fixes the numbers this engine gives for a seed, and `draw` takes a plain
        // remainder instead of a library distribution, whose results may differ. A seed therefore
        // makes the same forest everywhere.
        std::mt19937 random(seed);
        const auto draw = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
        CodexHomeFixture walked(CodexStateSchema::Codex0144);
        CodexHomeFixture every(CodexStateSchema::Minimum);
        std::string threads;
        std::string edges;
        std::vector<std::uint64_t> made;
        // Between 120 and 269 threads.
        const int count = 120 + draw(150);
        for (std::uint64_t n = 1; n <= static_cast<std::uint64_t>(count); ++n) {
            // Seeds 1 and 2 spread their threads over 40 different seconds, so many times must
            // tie. Seeds 3 and 4 have 4000 to draw from.
            CodexThreadFixture thread = numbered_thread(n, 1'000 + draw(seed <= 2 ? 40 : 4'000));
            // The same path goes into both databases. The default path lies in the folder of each
            // fixture, and the rows would then differ for that reason alone.
            thread.rollout_path = "/rollouts/" + thread.id;
            thread.model = "gpt-5.2";
            thread.archived = draw(9) == 0;
            if (draw(25) == 0) thread.thread_source = std::nullopt;
            // The first thread has no one to hang from. After that half the threads become
            // sub-agents with an odd seed, and three quarters with an even one.
            if (!made.empty() && draw(4) >= (seed % 2 == 1 ? 2 : 1)) {
                thread.thread_source = "subagent";
                // Mostly below a recent thread, so that chains grow past the depth limit.
                const std::size_t back = static_cast<std::size_t>(
                    draw(std::min<int>(6, static_cast<int>(made.size()))));
                // About one sub-agent in fifteen gets a parent that is not stored and so becomes
                // an orphan. The others hang from one of the last six threads made; `back` is less
                // than their number, so the index stays in range.
                const std::uint64_t parent = draw(15) == 0 ? 100'000 + n : made[made.size() - 1 - back];
                for (auto* home : {&walked, &every}) home->add_spawn_edge(codex_thread_id(parent), thread.id);
            }
            // Each thread is drawn once and stored twice. Drawing it separately for each database
            // would give two different forests.
            for (auto* home : {&walked, &every}) home->add_thread(thread);
            made.push_back(n);
        }
        const auto walked_state = state_of(walked);
        // Reading through the state opens its connection, so the very first listing is already
        // traced.
        TracedStatements traced(walked_state);
        const auto walked_rows = walked_state.root_thread_rows();
        const auto every_rows = state_of(every).root_thread_rows();
        ASSERT_TRUE(walked_rows) << walked_rows.error();
        ASSERT_TRUE(every_rows) << every_rows.error();
        EXPECT_EQ(*walked_rows, *every_rows);
        for (const std::string& statement : traced.take()) {
            // Without this check a listing that fell back on the statement reading all threads
            // would pass unnoticed, as both sides would then be answered in the same way.
            EXPECT_EQ(statement.find("project_activity"), std::string::npos) << "read every thread:\n" << statement;
        }
    }
}

// The 32nd place, tied, goes to the larger root id, also when the time that ties is a sub-agent's
// whose own id is the smaller one.
TEST(NewestRoots, ATieForTheLastPlaceGoesToTheLargerRootId) {
    for (const auto schema : {CodexStateSchema::Codex0144, CodexStateSchema::Minimum}) {
        CodexHomeFixture home(schema);
        // These 31 roots, at 2100 to 2130 s, fill all places but the last.
        for (std::uint64_t n = 100; n <= 130; ++n) home.add_thread(numbered_thread(n, 2'000 + std::int64_t(n)));
        home.add_thread(numbered_thread(20, 500));
        home.add_thread(numbered_thread(90, 100));
        // Gives root 90 the same 500 s that root 20 has of its own. Its id is smaller than 20, so
        // a tie settled by the id of the thread that holds the time would wrongly put root 20 in
        // the last place.
        home.add_thread(numbered_child(5, 500));
        home.add_spawn_edge(codex_thread_id(90), codex_thread_id(5));
        const auto rows = state_of(home).root_thread_rows();
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 32u);
        EXPECT_EQ(rows->back().id, codex_thread_id(90));
        EXPECT_EQ(rows->back().updated_at, 500'000);
        EXPECT_EQ(rows->back().child_count, 1u);
    }
}

// A time of another type among the newest threads is for the projects statement to refuse, as
// it always did.
TEST(NewestRoots, AMistypedTimeFailsTheListingAsBefore) {
    CodexHomeFixture home(CodexStateSchema::Codex0144);
    home.add_thread(numbered_thread(1, 100));
    home.add_thread(numbered_thread(2, 200));
    // A single text value among the times. The whole listing must fail, although root 2 is well
    // formed.
    home.execute("UPDATE threads SET updated_at_ms = 'soon' WHERE id = '" + codex_thread_id(1) + "'");
    EXPECT_EQ(state_of(home).root_thread_rows().error(), unavailable);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
