// The screenshot folder on temporary folders: which files discovery takes, how a new file
// settles before it is offered, the stored choice and the files it refuses, and the page's
// access to the chosen folder's files.

#include "screenshot_candidates/screenshot_candidates.h"

#include "support/ended_process.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace wrenfold::screenshot_candidates {
namespace {

namespace fs = std::filesystem;
using tests::mode_of;
using tests::TempDir;
using tests::write_file;

// Fixed seconds since the epoch: the order of files comes from the offsets the tests add to it,
// not from how fast the tests run. Scans report milliseconds, so `base_seconds + 1` appears there
// as 1,700,000,001,000.
constexpr std::int64_t base_seconds = 1'700'000'000;

// An image file of `size` bytes (holes past the first few) with its modification time set.
void make_image(const fs::path& path, std::int64_t seconds, std::uint64_t size = 64) {
    // Some callers pass paths in folders that do not exist yet, such as `sub/inner.png`, and rely
    // on `write_file` to make the parents.
    write_file(path, "\x89PNG", 0644);
    // Extending with `truncate` leaves a hole, so even a 25 MiB image costs almost no disk space
    // or time. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // This has to be the last step, because writing and truncating both stamp the file with the
    // current time.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Adding or removing an entry stamps the folder with the current time. Setting a fixed one
// afterwards gives the folder a time that differs from its earlier one by a known amount, whatever
// the clock's granularity.
void set_folder_time(const fs::path& folder, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

// Keeps the order of the input, so comparing the result with a list checks the sorting as well as
// the selection.
std::vector<std::string> names(const std::vector<DiscoveredScreenshot>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.name);
    return out;
}

std::vector<std::string> names(const ScreenshotCandidateScanDto& scan) {
    std::vector<std::string> out;
    for (const auto& candidate : scan.candidates) out.push_back(candidate.name);
    return out;
}

// Gives each test a fresh temporary folder with an existing screenshot folder and config folder.
// The store itself is not created here, so a test starts with nothing chosen unless it plants a
// file.
class Screenshots : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(shots);
        fs::create_directories(config);
    }

    // Each call opens a new state on the same config folder, which is how the tests play a
    // restart: only what was written to disk carries over. On failure it records the error and
    // returns null, so a caller that goes on to use the pointer would crash.
    [[nodiscard]] std::unique_ptr<ScreenshotCandidateState> state() {
        auto made = ScreenshotCandidateState::from_config_dir(config);
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        return made ? std::move(*made) : nullptr;
    }
    [[nodiscard]] fs::path store() const { return config / "screenshot-candidates" / "folder.json"; }

    // Must stay declared before `shots` and `config`, whose initializers call `dir.path()`.
    // Members are also destroyed in reverse order, so the temporary folder goes last.
    TempDir dir;
    fs::path shots = dir.path() / "Screenshots";
    fs::path config = dir.path() / "config";
    shell::AssetScope scope;
};

// Each rejected entry fails for one reason and is otherwise acceptable, so a rule that stops
// working shows up as one extra name in the list.
TEST_F(Screenshots, DiscoveryTakesOnlySmallEnoughImagesThatAreThemselvesFilesDirectlyInTheFolder) {
    // The size limit is inclusive: a file of exactly `max_image_bytes` is taken.
    make_image(shots / "exactly-20-mib.png", base_seconds + 1, max_image_bytes);
    // Extensions match in any case, as `Shot.JPG` and `pic.WebP` show, so only the size keeps this
    // one out.
    make_image(shots / "big.PNG", base_seconds + 2, 25 * 1024 * 1024);
    write_file(shots / "notes.txt", "text");
    make_image(dir.path() / "elsewhere.png", base_seconds + 3);
    // The target is a proper image, so a check that followed the link would take it. Discovery has
    // to look at the entry itself.
    fs::create_symlink(dir.path() / "elsewhere.png", shots / "link.png");
    make_image(shots / "sub" / "inner.png", base_seconds + 4);
    make_image(shots / "Shot.JPG", base_seconds + 5);
    make_image(shots / "anim.gif", base_seconds + 6);
    make_image(shots / "photo.jpeg", base_seconds + 7);
    make_image(shots / "pic.WebP", base_seconds + 8);
    // A name that is only a dot and letters has no extension in the sense of `std::filesystem`.
    // With the second highest time in the folder, it would stand near the front if it were taken.
    make_image(shots / ".png", base_seconds + 9);
    make_image(shots / "no-extension", base_seconds + 10);
    // A blocking open of a pipe that has no writer would hang the test, so discovery has to tell
    // the file type without such an open.
    ASSERT_EQ(::mkfifo((shots / "pipe.png").c_str(), 0600), 0);
    fs::create_directory(shots / "folder.png");

    const auto found = discover(shots);
    ASSERT_TRUE(found.has_value());
    // Newest first, from offset 8 down to 5, then the 20 MiB file at offset 1.
    EXPECT_EQ(names(*found),
              (std::vector<std::string>{"pic.WebP", "photo.jpeg", "anim.gif", "Shot.JPG", "exactly-20-mib.png"}));
    EXPECT_EQ(found->front().path, shots / "pic.WebP");
    EXPECT_EQ(found->front().size, 64U);
    EXPECT_EQ(found->front().modified_ms, static_cast<std::uint64_t>(base_seconds + 8) * 1000);
}

TEST_F(Screenshots, DiscoveryOrdersNewestFirstThenByNameAndKeepsTheNewest512) {
    for (int i = 0; i < 600; ++i) {
        char name[32];
        // Three padded digits make the order by name equal the order by number, which the
        // tie-break within a pair relies on.
        std::snprintf(name, sizeof(name), "shot-%03d.png", i);
        // Pairs share a time; the newest pair is 598 and 599.
        make_image(shots / name, base_seconds + i / 2);
    }
    // If the negative time were converted to unsigned without clamping, it would wrap to a huge
    // value and put this file first instead of last.
    make_image(shots / "before-epoch.png", -5);
    const auto found = discover(shots);
    ASSERT_TRUE(found.has_value());
    // There are 601 files. The cut has to come after sorting, since a cut during listing would
    // keep whichever entries the file system returned first.
    ASSERT_EQ(found->size(), 512U);
    EXPECT_EQ(found->at(0).name, "shot-598.png");
    EXPECT_EQ(found->at(1).name, "shot-599.png");
    // 512 files are 256 pairs, at offsets 299 down to 44. The pair at 44 is 88 and 89, and by name
    // 89 comes second, so it is the last one kept.
    EXPECT_EQ(found->back().name, "shot-089.png");
}

// The file is still listed; only its time is raised to zero, because `modified_ms` is unsigned and
// cannot hold -100,000.
TEST_F(Screenshots, AFileBeforeTheEpochHasTimeZero) {
    make_image(shots / "old.png", -100);
    const auto found = discover(shots);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1U);
    EXPECT_EQ(found->front().modified_ms, 0U);
}

TEST_F(Screenshots, AChosenFolderOffersItsThreeNewestAtOnceAndANewFileOnlyOnceItHasSettled) {
    make_image(shots / "a.png", base_seconds + 1);
    make_image(shots / "b.png", base_seconds + 2);
    make_image(shots / "c.png", base_seconds + 3);
    make_image(shots / "d.png", base_seconds + 3);
    auto screenshots = state();
    // Files already present when the folder is chosen count as settled, so this first result
    // offers them without a second scan.
    const auto chosen = screenshots->configure(shots.native(), scope);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_TRUE(chosen->enabled);
    EXPECT_EQ(chosen->status, ScanStatus::Ready);
    EXPECT_EQ(chosen->folder_name, "Screenshots");
    // `c.png` and `d.png` share a time and are ordered by name. `a.png` is the oldest of four and
    // falls outside the three offered.
    EXPECT_EQ(names(*chosen), (std::vector<std::string>{"c.png", "d.png", "b.png"}));

    // A screenshot still being written: the next scan sees it for the first time and holds it
    // back; the one after offers it, since it did not change in between.
    make_image(shots / "new.png", base_seconds + 10);
    // Gives the folder a later time than its files, as a real addition would, without depending on
    // the clock.
    set_folder_time(shots, base_seconds + 20);
    EXPECT_EQ(names(screenshots->scan()), (std::vector<std::string>{"c.png", "d.png", "b.png"}));
    // Once `new.png` is offered it takes the first place, and `b.png` drops off the end of the
    // three.
    EXPECT_EQ(names(screenshots->scan()), (std::vector<std::string>{"new.png", "c.png", "d.png"}));

    // One that keeps growing stays back until it stops.
    make_image(shots / "growing.png", base_seconds + 30, 100);
    EXPECT_EQ(names(screenshots->scan()), (std::vector<std::string>{"new.png", "c.png", "d.png"}));
    // The modification time is set back to the same second, so only the size differs, 100 against
    // 200 bytes. A change of size alone has to start the wait again.
    make_image(shots / "growing.png", base_seconds + 30, 200);
    EXPECT_EQ(names(screenshots->scan()), (std::vector<std::string>{"new.png", "c.png", "d.png"}));
    // The second scan in a row that sees 200 bytes, so the file now counts as settled.
    const auto settled = screenshots->scan();
    EXPECT_EQ(names(settled), (std::vector<std::string>{"growing.png", "new.png", "c.png"}));

    // A removed file leaves the list.
    fs::remove(shots / "growing.png");
    set_folder_time(shots, base_seconds + 40);
    // `d.png` comes back at once: it had only been pushed out of the first three and does not have
    // to settle again.
    EXPECT_EQ(names(screenshots->scan()), (std::vector<std::string>{"new.png", "c.png", "d.png"}));
}

TEST_F(Screenshots, CandidatesCarryAStableIdTheirPathAndTheirTime) {
    make_image(shots / "a.png", base_seconds + 1);
    auto screenshots = state();
    const auto chosen = screenshots->configure(shots.native(), scope);
    ASSERT_TRUE(chosen.has_value());
    ASSERT_EQ(chosen->candidates.size(), 1U);
    const auto& candidate = chosen->candidates.front();
    // Exactly sixteen lower-case hex digits, so the id has a fixed length whatever the path.
    EXPECT_TRUE(std::regex_match(candidate.id, std::regex("screenshot-[0-9a-f]{16}"))) << candidate.id;
    EXPECT_EQ(candidate.path, (shots / "a.png").string());
    EXPECT_EQ(candidate.created_at_unix_ms, static_cast<std::uint64_t>(base_seconds + 1) * 1000);

    // Another state, as in a later run, gives the unchanged file the same id; a new size or
    // time gives it a new one.
    auto later = state();
    // This is the new state's first scan, and `a.png` is in it already: files found in a restored
    // folder are not held back as new ones.
    EXPECT_EQ(later->scan().candidates.at(0).id, candidate.id);
    // Built by hand to show that the id follows from these fields alone, with nothing from the
    // state or the process mixed in.
    const DiscoveredScreenshot file{shots / "a.png", "a.png", 64, static_cast<std::uint64_t>(base_seconds + 1) * 1000};
    EXPECT_EQ(candidate_id(file), candidate.id);
    auto resized = file;
    resized.size = 65;
    auto retimed = file;
    // One millisecond is enough to change the id.
    retimed.modified_ms += 1;
    auto moved = file;
    // Only `path` changes while `name` stays `a.png`, so the path itself must go into the id.
    moved.path = shots / "b.png";
    EXPECT_NE(candidate_id(resized), candidate.id);
    EXPECT_NE(candidate_id(retimed), candidate.id);
    EXPECT_NE(candidate_id(moved), candidate.id);
}

TEST_F(Screenshots, TheChoiceIsStoredOwnerOnlyAndRestoredAtTheNextStart) {
    make_image(shots / "a.png", base_seconds + 1);
    {
        auto screenshots = state();
        // The detour through `..` has to be resolved before storing, since the file below is
        // expected to hold the plain path. The inner block ends the state's life, so what follows
        // can come only from disk.
        ASSERT_TRUE(screenshots->configure((dir.path() / "Screenshots" / ".." / "Screenshots").native(), scope));
    }
    // Compares the exact bytes, including the two-space indent and the absence of a final newline.
    EXPECT_EQ(tests::read_file(store()), "{\n  \"schemaVersion\": 1,\n  \"directory\": \"" + shots.string() + "\"\n}");
    EXPECT_EQ(mode_of(store()), 0600U);
    EXPECT_EQ(mode_of(store().parent_path()), 0700U);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(store().parent_path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, (std::vector<std::string>{"folder.json"})) << "no temporary stays behind";

    auto restarted = state();
    EXPECT_EQ(restarted->configured_root(), shots);
    EXPECT_EQ(names(restarted->scan()), (std::vector<std::string>{"a.png"}));
}

// A leftover is removed only if its whole name fits one of two patterns for `folder.json` and the
// process id in it no longer runs. Both conditions matter: a live writer may still be about to use
// its file.
TEST_F(Screenshots, OpeningRemovesTheTemporariesOfWritersThatDied) {
    make_image(shots / "a.png", base_seconds);
    ASSERT_TRUE(state()->configure(shots.native(), scope));
    const std::string dead = std::to_string(wrenfold::tests::ended_process_id());
    // The test's own process id, which is certain to be running while the state opens.
    const std::string alive = std::to_string(::getpid());
    const fs::path folder = store().parent_path();
    struct Planted {
        const char* name;
        fs::path path;
        bool kept;
    };
    const Planted planted[] = {
        {"a dead writer's", folder / (".folder.json.vellumgate-" + dead + "-3.tmp"), false},
        {"a dead writer's of earlier builds", folder / (".folder.json." + dead + ".12.tmp"), false},
        {"a live writer's", folder / (".folder.json.vellumgate-" + alive + "-7.tmp"), true},
        {"a live writer's of earlier builds", folder / (".folder.json." + alive + ".1.tmp"), true},
        {"one with no sequence", folder / (".folder.json." + dead + "..tmp"), true},
        {"another file's", folder / (".other.json." + dead + ".0.tmp"), true},
        {"some other file", folder / "notes.tmp", true},
    };
    // The content is cut off in the middle of the JSON, as an interrupted write would leave it.
    // Names and process ids decide here, not content.
    for (const auto& entry : planted) write_file(entry.path, "{\"schemaVersion\": 1", 0600);

    auto reopened = state();
    // The cleanup must leave `folder.json` itself alone, so the earlier choice is still restored.
    EXPECT_EQ(reopened->configured_root(), shots);
    for (const auto& entry : planted) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(fs::exists(entry.path), entry.kept);
    }
}

TEST_F(Screenshots, AStoredChoiceThatIsNotAcceptableLeavesNoFolderConfiguredAndTheFileAsItIs) {
    const auto document = [&](const std::string& directory, int version = 1) {
        return "{\"schemaVersion\": " + std::to_string(version) + ", \"directory\": \"" + directory + "\"}";
    };
    struct Row {
        const char* name;
        std::function<void(const fs::path& file)> make;
    };
    // Most rows hold a document that would be accepted but for the one thing named. The oversized
    // one is valid JSON followed by 16,384 spaces, so only its length can rule it out.
    const std::vector<Row> rows = {
        {"schema version 2", [&](const fs::path& f) { write_file(f, document(shots.string(), 2), 0600); }},
        {"a symbolic link",
         [&](const fs::path& f) {
             // Written as 0644, not 0600, so that a permission change made through the link would
             // be visible in the check at the end of the loop.
             write_file(dir.path() / "real.json", document(shots.string()), 0644);
             fs::create_symlink(dir.path() / "real.json", f);
         }},
        {"a second hard link",
         [&](const fs::path& f) {
             write_file(f, document(shots.string()), 0600);
             fs::create_hard_link(f, dir.path() / "second-name.json");
         }},
        {"empty", [&](const fs::path& f) { write_file(f, "", 0600); }},
        {"too large",
         [&](const fs::path& f) { write_file(f, document(shots.string()) + std::string(16'384, ' '), 0600); }},
        {"not JSON", [&](const fs::path& f) { write_file(f, "schemaVersion=1", 0600); }},
        {"no directory", [&](const fs::path& f) { write_file(f, "{\"schemaVersion\": 1}", 0600); }},
        {"an empty directory", [&](const fs::path& f) { write_file(f, document(""), 0600); }},
        {"a NUL in the directory",
         [&](const fs::path& f) { write_file(f, document(shots.string() + "\\u0000x"), 0600); }},
        {"a directory that is gone",
         [&](const fs::path& f) { write_file(f, document(shots.string() + "-gone"), 0600); }},
        {"a file for a directory",
         [&](const fs::path& f) { write_file(f, document((shots / "a.png").string()), 0600); }},
        {"a folder", [&](const fs::path& f) { fs::create_directories(f); }},
    };
    make_image(shots / "a.png", base_seconds);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(config);
        // These two lie outside `config`, so removing that folder does not reach them. A leftover
        // `real.json` would also make the link check run for later rows.
        fs::remove(dir.path() / "real.json");
        fs::remove(dir.path() / "second-name.json");
        fs::create_directories(store().parent_path());
        row.make(store());
        auto screenshots = state();
        // An unacceptable file is not an error at the start: the state opens and behaves as if
        // nothing had been chosen.
        ASSERT_TRUE(screenshots);
        EXPECT_EQ(screenshots->configured_root(), std::nullopt);
        EXPECT_EQ(screenshots->scan(), disabled_scan());
        // `symlink_status` looks at the entry itself, so this checks that the link is still there
        // and not merely its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(store())));
        // A link's target keeps its own bits: the repair never reaches through a link.
        if (fs::exists(dir.path() / "real.json")) {
            EXPECT_EQ(mode_of(dir.path() / "real.json"), 0644U);
        }
    }
}

TEST_F(Screenshots, AStoredChoiceWithOtherBitsAndUnknownKeysIsRepairedAndRead) {
    make_image(shots / "a.png", base_seconds);
    fs::create_directories(store().parent_path());
    // The key `later` stands for one this code does not know; it is ignored while the schema
    // version is still 1. The mode 0644 is wider than the store allows and is narrowed on opening.
    write_file(store(), "{\"schemaVersion\": 1, \"directory\": \"" + shots.string() + "\", \"later\": true}", 0644);
    auto screenshots = state();
    EXPECT_EQ(screenshots->configured_root(), shots);
    EXPECT_EQ(mode_of(store()), 0600U);
    EXPECT_EQ(mode_of(store().parent_path()), 0700U);
}

// Unlike an unacceptable `folder.json`, which only leaves nothing chosen, a link in place of the
// store's folder makes opening fail.
TEST_F(Screenshots, AStoreFolderThatIsALinkStopsTheStart) {
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", config / "screenshot-candidates");
    const auto made = ScreenshotCandidateState::from_config_dir(config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "screenshot candidate store directory is unsafe");
}

TEST_F(Screenshots, AChoiceThatIsNotAFolderIsRefusedAndChangesNothing) {
    make_image(shots / "a.png", base_seconds);
    auto screenshots = state();
    ASSERT_TRUE(screenshots->configure(shots.native(), scope));
    // Text that cannot be a path is "invalid", while a well-formed path with no folder behind it
    // is "unavailable". The NUL row needs its explicit length of 6: without it the string would
    // end at `/tmp`, which normally exists as a folder.
    const std::vector<std::pair<std::string, const char*>> rows = {
        {"", "the screenshot folder is invalid"},
        {std::string("/tmp\0x", 6), "the screenshot folder is invalid"},
        {(dir.path() / "missing").string(), "the screenshot folder is unavailable"},
        {(shots / "a.png").string(), "the screenshot folder is unavailable"},
    };
    for (const auto& [directory, text] : rows) {
        SCOPED_TRACE(directory);
        const auto refused = screenshots->configure(directory, scope);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(display_text(refused.error()), text);
        // Checked after every row, so no refusal may disturb the choice made before the loop.
        EXPECT_EQ(screenshots->configured_root(), shots);
    }
}

TEST_F(Screenshots, AChoiceThatCannotBeStoredIsRefusedAndTheEarlierOneStays) {
    make_image(shots / "a.png", base_seconds);
    fs::create_directories(dir.path() / "Other");
    auto screenshots = state();
    ASSERT_TRUE(screenshots->configure(shots.native(), scope));
    fs::remove(store());
    // A folder in the file's place makes saving fail even for root, which permission bits would
    // not do.
    fs::create_directory(store());
    const auto refused = screenshots->configure((dir.path() / "Other").native(), scope);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display_text(refused.error()), "the screenshot folder could not be saved");
    EXPECT_EQ(screenshots->configured_root(), shots);
    // A failed save must leave the page's access as it was too, or the remembered folder would be
    // offered with files the page could not read.
    EXPECT_TRUE(scope.resolve((shots / "a.png").string()).has_value());
}

TEST_F(Screenshots, ClearingForgetsTheFolderAndSucceedsWhenTheFileIsAlreadyGone) {
    make_image(shots / "a.png", base_seconds);
    auto screenshots = state();
    ASSERT_TRUE(screenshots->configure(shots.native(), scope));
    EXPECT_EQ(screenshots->clear(scope), disabled_scan());
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_EQ(screenshots->scan(), disabled_scan());
    // The first call already removed the file, so this one finds nothing to delete and must still
    // report success.
    EXPECT_EQ(screenshots->clear(scope), disabled_scan());
    // A new state finds no choice either, so the folder is forgotten on disk and not only in
    // memory.
    EXPECT_EQ(state()->configured_root(), std::nullopt);
}

TEST_F(Screenshots, TheChosenFolderAloneIsReadableThroughTheAssetScope) {
    const fs::path a = dir.path() / "A";
    const fs::path b = dir.path() / "B";
    make_image(a / "one.png", base_seconds);
    // The file really exists, so the refusal further down comes from the scope and not from a
    // missing file.
    make_image(a / "sub" / "deep.png", base_seconds);
    make_image(b / "two.png", base_seconds);
    auto screenshots = state();
    // A grant of A made before the choice goes with the move as well.
    ASSERT_EQ(scope.allow_directory(a.native(), shell::Recursive::No), std::nullopt);

    ASSERT_TRUE(screenshots->configure(a.native(), scope));
    EXPECT_TRUE(scope.resolve((a / "one.png").string()).has_value());
    EXPECT_FALSE(scope.resolve((a / "sub" / "deep.png").string()).has_value()) << "not its subfolders";

    ASSERT_TRUE(screenshots->configure(b.native(), scope));
    // Moving to B has to withdraw A in the same call; otherwise the page would keep access to each
    // folder ever chosen.
    EXPECT_FALSE(scope.resolve((a / "one.png").string()).has_value());
    EXPECT_TRUE(scope.resolve((b / "two.png").string()).has_value());

    ASSERT_TRUE(screenshots->clear(scope));
    EXPECT_FALSE(scope.resolve((b / "two.png").string()).has_value());
    // Stronger than the check on `two.png`: no grant of any kind may remain, including the one
    // made by hand for A.
    EXPECT_TRUE(scope.empty());
}

// As a user the folder's bits apply to: a folder it may not list.
TEST(ScreenshotPermissions, AFolderThatCannotBeListedNeedsPermission) {
    // Root can list a folder whatever its bits, so the body has to run as another user. It reports
    // through its return value, and each step has its own number, so a failure names the step.
    const int code = tests::run_unprivileged([](const fs::path& home) {
        const fs::path shots = home / "shots";
        fs::create_directories(shots);
        make_image(shots / "a.png", base_seconds);
        fs::create_directories(home / "config");
        auto made = ScreenshotCandidateState::from_config_dir(home / "config");
        if (!made) return 10;
        shell::AssetScope scope;
        auto& screenshots = **made;
        if (!screenshots.configure(shots.native(), scope)) return 11;
        // The folder changes and can no longer be listed.
        make_image(shots / "b.png", base_seconds + 1);
        // The new file and the times are set before the bits are cleared, because creating `b.png`
        // needs write and search permission on the folder.
        set_folder_time(shots, base_seconds + 2);
        ::chmod(shots.c_str(), 0);
        // Choosing it now is refused with the bare status word.
        const auto refused = screenshots.configure(shots.native(), scope);
        if (refused || display_text(refused.error()) != "permission_required") return 12;
        // The folder chosen before scans as needing permission, and stays chosen.
        const auto scan = screenshots.scan();
        // The result stays enabled with the folder's name but lists nothing, not even `a.png`,
        // which was there when the folder was chosen.
        if (!scan.enabled || scan.status != ScanStatus::PermissionRequired || scan.folder_name != "shots" ||
            !scan.candidates.empty()) {
            return 13;
        }
        if (screenshots.configured_root() != shots) return 14;
        // A folder it can no longer list on the next start: nothing configured.
        auto restarted = ScreenshotCandidateState::from_config_dir(home / "config");
        // Opening itself must succeed here; only the stored choice is dropped. That differs from
        // the running state above, which keeps its root.
        if (!restarted || (*restarted)->configured_root()) return 15;
        ::chmod(shots.c_str(), 0700);
        return 0;
    });
    // Checked first, so that a failure to switch users is not mistaken for a failed step of the
    // body.
    ASSERT_NE(code, 90) << "could not become nobody";
    EXPECT_EQ(code, 0);
}

TEST(ScreenshotJson, WritesTheKeysInTheOrderThePageReads) {
    ScreenshotCandidateScanDto scan{true,
                                    ScanStatus::Ready,
                                    "Shots",
                                    {{"screenshot-0123456789abcdef", "a.png", "/x/Shots/a.png", 1'700'000'000'000}}};
    // Compares the whole text, so key order and the lack of spaces are fixed too. The time is
    // written as a plain integer, although it does not fit in 32 bits.
    EXPECT_EQ(scan_json(scan),
              "{\"enabled\":true,\"status\":\"ready\",\"folderName\":\"Shots\",\"candidates\":[{"
              "\"id\":\"screenshot-0123456789abcdef\",\"name\":\"a.png\",\"path\":\"/x/Shots/a.png\","
              "\"createdAtUnixMs\":1700000000000}]}");
    // With no folder chosen, `folderName` is still written, as null, so the page finds the same
    // four keys in each case.
    EXPECT_EQ(scan_json(disabled_scan()),
              "{\"enabled\":false,\"status\":\"unavailable\",\"folderName\":null,\"candidates\":[]}");
    scan.status = ScanStatus::PermissionRequired;
    scan.candidates.clear();
    EXPECT_EQ(scan_json(scan),
              "{\"enabled\":true,\"status\":\"permission_required\",\"folderName\":\"Shots\",\"candidates\":[]}");
}

TEST(ScreenshotFolderName, IsTheLastComponentWhenItIsText) {
    EXPECT_EQ(folder_display_name("/home/me/Screenshots"), "Screenshots");
    // The root has no last component, so the whole path is shown rather than an empty name.
    EXPECT_EQ(folder_display_name("/"), "/");
    // The byte `\xff` cannot occur in UTF-8, so the last component is not text. The whole path is
    // shown instead, with that byte replaced by U+FFFD, whose UTF-8 form is `\xef\xbf\xbd`.
    EXPECT_EQ(folder_display_name("/home/me/Bilder \xff"), "/home/me/Bilder \xef\xbf\xbd");
}

}  // namespace
}  // namespace wrenfold::screenshot_candidates
