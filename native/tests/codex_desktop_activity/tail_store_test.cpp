/*
 * Checks that a tail cache saved as text and taken up by a new process gives the same task
 * lifecycle as a fresh scan of the rollout file. A cache is filled by lifecycle_for_row, turned
 * into bytes by tail_store_text and read back by parse_tail_store into the next cache's `stored`,
 * from which the next lifecycle_for_row can resume. The flag scanned_since_saved tells a resumed
 * lookup from a new scan, which equal results alone can't show. Later tests alter the store's
 * bytes, its permissions and the file under a whole project listing.
 */
#include "codex_desktop_activity/tail_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "support/codex_home.h"
#include "support/rollout_records.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_desktop_activity {
namespace {

namespace fs = std::filesystem;
namespace rollout = tests::rollout;

// The cache's entries are looked up by this id, so the listing before and after a restart must use
// the same one for the stored entry to be found.
const std::string stored_thread = tests::codex_thread_id(1);

// The task is started and never completed, so a test that expects Complete can only get it from
// bytes written later.
[[nodiscard]] std::string running_rollout() {
    return rollout::rollout_text({rollout::user_message("Build it"), rollout::task_started("turn-1"),
                                  rollout::assistant_message("Working"), rollout::tool_output("lots of output")});
}

// A cache that listed the rollout once, as the previous process left it.
[[nodiscard]] TailCache listed_once(const fs::path& path) {
    // The returned snapshot is dropped because the call is made for what it leaves in the cache.
    TailCache cache;
    (void)lifecycle_for_row(stored_thread, path, cache);
    return cache;
}

// A new process's cache holding what the store's bytes give.
[[nodiscard]] TailCache restarted_from(const std::string& store_text) {
    TailCache cache;
    // Only `stored` is filled and `entries` stays empty, so the first lookup has nothing but the
    // store's entry to resume from.
    auto stored = parse_tail_store(store_text);
    // An ASSERT can't be used in a function that returns a value, so the check records the failure
    // and the `if` below keeps an empty result from being dereferenced.
    EXPECT_TRUE(stored);
    if (stored) cache.stored = std::move(*stored);
    cache.stored_loaded = true;
    return cache;
}

TEST(TailStore, ARestartWithTheFileUnchangedTakesTheStoredEntryAndAgreesWithAScan) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    // The last line is still being written, so the entry carries a partial line too.
    tests::write_file(path, running_rollout() + R"({"type":"event_msg","payload":{"type":"task_compl)");
    // Kept const so that it stays as it was at the save; the comparison further down works on a
    // copy.
    const TailCache before = listed_once(path);

    TailCache after = restarted_from(tail_store_text(before));
    // latest_lifecycle_from_tail uses no cache, which makes it the reference for what the file
    // says now.
    EXPECT_EQ(lifecycle_for_row(stored_thread, path, after), latest_lifecycle_from_tail(path).value());
    // Without this the test would also pass if the stored entry were ignored and the file scanned
    // again.
    EXPECT_FALSE(after.scanned_since_saved);
    EXPECT_EQ(after.entries.at(stored_thread).trailing_incomplete_line,
              before.entries.at(stored_thread).trailing_incomplete_line);

    // The partial line then ends and the stored entry carries on from it as the old one would.
    {
        // The inner scope closes the stream, so the bytes are in the file before the lookups below
        // read it.
        std::ofstream out(path, std::ios::app);
        // Joined to the partial line, `task_compl` and `ete` make one whole `task_complete`
        // record, which parses only if the stored part was kept byte for byte.
        out << "ete\",\"last_agent_message\":\"Done\"}}\n";
    }
    // A lookup changes its cache, so the old process's cache is continued in a copy.
    TailCache kept = before;
    EXPECT_EQ(lifecycle_for_row(stored_thread, path, after), lifecycle_for_row(stored_thread, path, kept));
    // The line above has already read the appended bytes, so this lookup also shows that the state
    // holds when nothing new has arrived.
    EXPECT_EQ(lifecycle_for_row(stored_thread, path, after).state, CodexDesktopTaskState::Complete);
}

// A running task's file grows while no process lists it: the next one reads only what was
// appended since the store was written, exactly as the process that wrote the store would have,
// and shows what a scan of the whole file shows.
TEST(TailStore, AGrownRolloutIsTakenUpWhereTheStoreLeftIt) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path, running_rollout());
    TailCache kept = listed_once(path);
    // The text must be taken before the append, since the test is about what the store doesn't
    // know yet.
    const std::string store_text = tail_store_text(kept);

    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::app) << rollout::rollout_text(
        {rollout::assistant_message("Almost"), rollout::task_complete(std::nullopt)});
    TailCache after = restarted_from(store_text);
    const LifecycleSnapshot resumed = lifecycle_for_row(stored_thread, path, after);
    EXPECT_FALSE(after.scanned_since_saved);
    EXPECT_EQ(resumed, lifecycle_for_row(stored_thread, path, kept));
    // A resumed snapshot is held to a full scan only in the form that is shown, while the line
    // above compares the whole snapshot with that of the continued cache.
    EXPECT_EQ(lifecycle_dto(resumed), lifecycle_dto(latest_lifecycle_from_tail(path).value()));
    EXPECT_EQ(resumed.state, CodexDesktopTaskState::Complete);
    // The completion record carries no message, so the text comes from the last assistant message
    // before it: "Almost", not the earlier "Working".
    EXPECT_EQ(resumed.completion_message, "Almost");
}

// One way for the rollout to change between the save and the restart, such that the stored entry
// must not be resumed.
struct ChangeRow {
    const char* name;
    std::function<void(const fs::path&)> change;
};

class ChangedRollouts : public testing::TestWithParam<ChangeRow> {};

TEST_P(ChangedRollouts, AreScannedAgain) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path, running_rollout());
    // The store describes the file as it was before the change, so this line has to come before
    // `change` runs.
    const std::string store_text = tail_store_text(listed_once(path));

    GetParam().change(path);
    TailCache after = restarted_from(store_text);
    EXPECT_EQ(lifecycle_for_row(stored_thread, path, after), latest_lifecycle_from_tail(path).value());
    // Shows that the stored entry was turned down, and not that it happened to give the right
    // answer.
    EXPECT_TRUE(after.scanned_since_saved);
}

// Same length, other content: only the times can tell.
[[nodiscard]] std::string same_length_completed() {
    // Overwrites the end of the running text with a completion record of n bytes, starting at size
    // - n, so the total length stays the same. The running text must be at least n bytes long, or
    // the subtraction wraps and replace throws.
    std::string text = running_rollout();
    const std::string completed = rollout::rollout_text({rollout::task_complete("Done")});
    text.replace(text.size() - completed.size(), completed.size(), completed);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedRollouts,
    testing::Values(ChangeRow{"rewritten_in_place_and_grown",
                              [](const fs::path& path) {
                                  // Truncating keeps the same file, and the result is longer than
                                  // before, so by identity and size it looks like a plain append.
                                  // Only the part already read differs.
                                  std::ofstream(path, std::ios::binary | std::ios::trunc)
                                      << same_length_completed()
                                      << rollout::rollout_text({rollout::assistant_message("More")});
                              }},
                    ChangeRow{"replaced_by_another_file",
                              [](const fs::path& path) {
                                  // The new content is written beside the rollout and renamed over
                                  // it, so the path and length stay the same while the file behind
                                  // them is another one.
                                  const fs::path other = path.string() + ".new";
                                  tests::write_file(other, same_length_completed());
                                  fs::rename(other, path);
                              }},
                    ChangeRow{"rewritten_in_place_to_the_same_length",
                              [](const fs::path& path) {
                                  // Waits 20 ms so that the second write gets a later file time
                                  // than the first; file times can be coarse, and two quick writes
                                  // might otherwise share one.
                                  struct timespec pause {
                                      0, 20'000'000
                                  };
                                  ::nanosleep(&pause, nullptr);
                                  std::ofstream(path, std::ios::binary | std::ios::trunc) << same_length_completed();
                              }},
                    ChangeRow{"truncated",
                              [](const fs::path& path) {
                                  tests::write_file(path, rollout::rollout_text({rollout::user_message("Build it")}));
                              }}),
    tests::RowName{});

// The store's bytes with `edit` applied to the body, and its checksum made right again when
// `reseal` is set, as a hostile writer would.
[[nodiscard]] std::string edited(std::string text, const std::function<void(std::string&)>& edit, bool reseal) {
    // The last eight bytes are the checksum, so `edit` sees the body alone and its offsets count
    // from the start of the store. The text must hold at least eight bytes.
    std::string body = text.substr(0, text.size() - 8);
    edit(body);
    // The old checksum goes back unchanged, so it no longer fits a body that was edited.
    if (!reseal) return body + text.substr(text.size() - 8);
    std::uint64_t checksum = tail_store_checksum(body);
    // Written lowest byte first: a checksum of 0x0102 would be appended as 02, 01 and six zero
    // bytes.
    for (int byte = 0; byte < 8; ++byte, checksum >>= 8) body += static_cast<char>(checksum & 0xFF);
    return body;
}

TEST(TailStore, ATornOrAlteredStoreIsIgnoredWhole) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "rollout.jsonl";
    tests::write_file(path, running_rollout());
    const std::string text = tail_store_text(listed_once(path));
    // The unaltered text has to parse to one entry first, or the refusals below would prove
    // nothing about the alterations.
    ASSERT_TRUE(parse_tail_store(text));
    ASSERT_EQ(parse_tail_store(text)->size(), 1U);

    // Counts ten bytes back from the first "turn-1" in the store. A field added between the state
    // and the turn id would shift this, and the last case would then alter some other byte.
    const std::size_t state_at = text.find("turn-1") - 8 - 1 - 1;  // the state byte before the turn id
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Rows that pass `true` get a matching checksum, so they get past that check and must be
    // refused for the body itself. The header line is 25 bytes long: byte 25 is set to 2 though
    // the store holds one entry, and byte 40 is set to 0x7F to make a length huge.
    const Case cases[] = {
        {"empty", ""},
        {"cut_short", text.substr(0, text.size() / 2)},
        {"checksum_cut", text.substr(0, text.size() - 1)},
        {"a_byte_flipped", edited(
                               text, [](std::string& body) { body[body.size() / 2] ^= 1; }, false)},
        {"another_header", edited(
                               text, [](std::string& body) { body[0] = 'W'; }, true)},
        {"bytes_after_the_entries", edited(
                                        text, [](std::string& body) { body += "x"; }, true)},
        {"a_count_beyond_the_entries",
         edited(
             text, [](std::string& body) { body[std::string_view("wrenfold rollout tails 1\n").size()] = 2; }, true)},
        {"a_huge_length",
         edited(
             text, [](std::string& body) { body[std::string_view("wrenfold rollout tails 1\n").size() + 15] = 0x7F; },
             true)},
        {"a_state_out_of_range", edited(
                                     text, [&](std::string& body) { body[state_at] = 9; }, true)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(parse_tail_store(row.bytes));
    }
}

TEST(TailStore, AStoreThatIsNotPrivateIsNotRead) {
    tests::TempDir dir;
    const fs::path rollout_path = dir.path() / "rollout.jsonl";
    tests::write_file(rollout_path, running_rollout());
    const fs::path folder = dir.path() / "store";
    const fs::path store = folder / "rollout-tails";
    // The folder doesn't exist yet, so saving has to create it as well as the file.
    save_tail_store(store, tail_store_text(listed_once(rollout_path)));
    EXPECT_EQ(load_tail_store(store).size(), 1U);
    // The mask keeps the nine read, write and execute bits, so special bits on the folder don't
    // disturb the comparison.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    ::chmod(store.c_str(), 0644);
    EXPECT_TRUE(load_tail_store(store).empty());
    ::chmod(store.c_str(), 0600);
    // The mode is back at 0600 by now, so the link is the only thing left for which the load can
    // be refused.
    const fs::path link = folder / "linked";
    fs::create_symlink(store, link);
    EXPECT_TRUE(load_tail_store(link).empty());
}

// The listing of a new state over the store equals that of a state without one: with the store
// as the last process left it, and with a store file of garbage.
TEST(TailStore, ARestartedListingEqualsAFreshOne) {
    tests::CodexHomeFixture home(tests::CodexStateSchema::Codex0144);
    // One running, one completed and one asking for approval, so the listings compared below cover
    // more than one state.
    const std::string contents[] = {
        running_rollout(),
        rollout::rollout_text(
            {rollout::user_message("Ship it"), rollout::task_started("turn-2"), rollout::task_complete("Shipped")}),
        rollout::rollout_text({rollout::user_message("Ask"), rollout::event("exec_approval_request")}),
    };
    for (std::uint64_t n = 1; n <= 3; ++n) {
        // Each thread gets its own time, one second apart, so no two of them tie.
        home.add_thread(tests::numbered_thread(n, 1'700'000'000 + static_cast<std::int64_t>(n)));
        home.append_rollout(tests::codex_thread_id(n), contents[n - 1]);
    }
    tests::TempDir config;
    const fs::path store = config.path() / "desktop-activity" / "rollout-tails";
    // Built without a store path, this listing is what each later one must equal.
    const auto fresh = CodexDesktopActivityState::from_codex_home(home.codex_home()).projects();
    ASSERT_TRUE(fresh);
    // The first state given the store path finds no file there and leaves one behind for the next
    // state to read.
    ASSERT_EQ(CodexDesktopActivityState::from_codex_home(home.codex_home(), store).projects(), fresh);
    // If nothing had been saved, the next comparison would merely repeat the one above.
    ASSERT_TRUE(fs::exists(store));

    EXPECT_EQ(CodexDesktopActivityState::from_codex_home(home.codex_home(), store).projects(), fresh);
    // The header line is right and the mode is private, so the file can't be passed over for those
    // and the garbage itself has to be dealt with.
    tests::write_file(store, "wrenfold rollout tails 1\ngarbage that is no store at all", 0600);
    EXPECT_EQ(CodexDesktopActivityState::from_codex_home(home.codex_home(), store).projects(), fresh);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
