// The private store on temporary folders: the folder states an opening meets, what a read
// takes, a replace torn by a failing writer, and the sweep of the temporaries writers left.

#include "common/private_store.h"
#include "support/ended_process.h"
#include "support/process_limits.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::common::store_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::mode_of;
using tests::names_in;
using tests::PrintTo;
using tests::read_file;
using tests::TempDir;
using tests::write_file;

// ---- The folder ----

using FolderLayout = fs::path (*)(const fs::path& root);  // builds the case, returns the folder

// One row of the folder table. The layout runs in a fresh temporary root, the store is opened with
// the setup, and the row states which error comes back and what must be on disk afterwards, so a
// refusal that still changed the folder fails too.
struct FolderCase {
    const char* name;
    FolderLayout layout;
    FolderSetup setup;
    std::optional<PrivateFileError> error;  // none: the store opens
    // Zero also covers a plain file standing at the path, since the check only asks that no
    // directory is there. Rows whose path is a link never reach this value: the test checks the
    // link's target instead.
    mode_t mode_after;  // the folder's bits afterwards (0: the folder is absent)
    bool needs_root = false;
};

fs::path missing(const fs::path& root) { return root / "store"; }
fs::path missing_with_ancestors(const fs::path& root) { return root / "config" / "app" / "store"; }
// The explicit chmod fixes the bits whatever umask the process runs with. 0755 is the starting
// point for both outcomes: Make tightens it to 0700, while LookOnly refuses it and leaves 0755.
fs::path open_folder(const fs::path& root) {
    fs::create_directory(root / "store");
    ::chmod((root / "store").c_str(), 0755);
    return root / "store";
}
fs::path private_folder(const fs::path& root) {
    fs::create_directory(root / "store");
    ::chmod((root / "store").c_str(), 0700);
    return root / "store";
}
// The target is left at 0755 on purpose: an opening with Make that followed the link would tighten
// it to 0700, and the test would see the change.
fs::path link_to_folder(const fs::path& root) {
    fs::create_directory(root / "real");
    ::chmod((root / "real").c_str(), 0755);
    fs::create_directory_symlink(root / "real", root / "store");
    return root / "store";
}
// The link sits one level above the store, so the last component is still missing. Its parent
// exists through the link, which is enough for MakeInExistingParent.
fs::path under_a_linked_parent(const fs::path& root) {
    fs::create_directory(root / "kept-elsewhere");
    fs::create_directory_symlink(root / "kept-elsewhere", root / "config");
    return root / "config" / "store";
}
fs::path regular_file(const fs::path& root) {
    write_file(root / "store", "", 0600);
    return root / "store";
}
// The chmod is needed because a umask of 022 would cut a new folder's 0777 down to 0755, and the
// parent would no longer be writable by others. The store itself is not made here, so the refusal
// can only come from the parent.
fs::path in_shared_parent(const fs::path& root) {
    fs::create_directory(root / "shared");
    ::chmod((root / "shared").c_str(), 0777);
    return root / "shared" / "store";
}
// Starts from the private 0700 folder so that ownership is the only thing wrong with it. A failed
// chown throws rather than letting the row run against a folder the test's own user still owns.
fs::path of_another_owner(const fs::path& root) {
    const fs::path folder = private_folder(root);
    if (::chown(folder.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
    return folder;
}

// Several layouts appear under more than one setup, so the setup alone explains the different
// outcome. For example, missing_with_ancestors ends at 0700 under Make, but under
// MakeInExistingParent it gives UnsafePath and no folder is left at the path.
const FolderCase folder_cases[] = {
    {"MissingIsMade", missing, FolderSetup::Make, std::nullopt, 0700},
    {"MissingAncestorsAreMade", missing_with_ancestors, FolderSetup::Make, std::nullopt, 0700},
    {"MissingInAnExistingParent", missing, FolderSetup::MakeInExistingParent, std::nullopt, 0700},
    {"MissingParentIsRefused", missing_with_ancestors, FolderSetup::MakeInExistingParent, PrivateFileError::UnsafePath,
     0},
    {"MissingIsNotMadeByALook", missing, FolderSetup::LookOnly, PrivateFileError::UnsafePath, 0},
    {"OpenIsTightened", open_folder, FolderSetup::Make, std::nullopt, 0700},
    {"OpenIsRefusedByALook", open_folder, FolderSetup::LookOnly, PrivateFileError::UnsafePermissions, 0755},
    {"PrivateIsTakenByALook", private_folder, FolderSetup::LookOnly, std::nullopt, 0700},
    {"AncestorsMayBeLinks", under_a_linked_parent, FolderSetup::MakeInExistingParent, std::nullopt, 0700},
    {"LinkIsRefused", link_to_folder, FolderSetup::Make, PrivateFileError::UnsafePath, 0},
    {"LinkIsRefusedByALook", link_to_folder, FolderSetup::LookOnly, PrivateFileError::UnsafePath, 0},
    {"FileIsRefused", regular_file, FolderSetup::Make, PrivateFileError::UnsafePath, 0},
    {"SharedParentIsRefused", in_shared_parent, FolderSetup::Make, PrivateFileError::UnsafePermissions, 0},
    {"AnotherOwnersIsRefused", of_another_owner, FolderSetup::Make, PrivateFileError::UnsafePermissions, 0700, true},
    {"AnotherOwnersIsRefusedByALook", of_another_owner, FolderSetup::LookOnly, PrivateFileError::UnsafePermissions,
     0700, true},
};

class StoreFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(StoreFolder, IsMadeOrCheckedOnceAtOpening) {
    const auto& row = GetParam();
    // Only root can hand a folder to another user.
    if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another owner";
    TempDir root;
    // Set before the layout and the opening. A folder made with default bits would come out as
    // 0755 under this umask, so the 0700 the rows expect has to come from the store.
    const tests::UmaskGuard mask(022);
    const fs::path folder = row.layout(root.path());
    StoreOptions options;
    options.folder = row.setup;
    const auto store = PrivateStore::open(folder, options);
    if (row.error) {
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error(), *row.error);
    } else {
        // The streamed text is evaluated only when the assertion fails, so error() is not asked of
        // a store that opened.
        ASSERT_TRUE(store) << display_text(store.error());
        // Paths compare by their text, so the store must report the path it was given. For the row
        // with a linked parent that means the link is still in it, not resolved.
        EXPECT_EQ(store->folder(), folder);
    }
    // Tested first because link rows carry a mode_after of 0 and would otherwise pass below
    // without anyone looking at the target.
    if (fs::is_symlink(folder)) {
        EXPECT_EQ(mode_of(root.path() / "real"), 0755u);  // the link was not followed
    } else if (row.mode_after == 0) {
        // symlink_status looks at the path itself without following a link. The check holds both
        // for a path that is absent and for the regular file of FileIsRefused.
        EXPECT_FALSE(fs::is_directory(fs::symlink_status(folder)));
    } else {
        EXPECT_EQ(mode_of(folder), row.mode_after);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreFolder, testing::ValuesIn(folder_cases), tests::RowName{});

// ---- Reading ----

using FileLayout = void (*)(const fs::path& folder);  // puts what the row reads at folder/"state.json"

struct ReadCase {
    const char* name;
    FileLayout layout;
    ReadRule rule;
    // Three outcomes are kept apart: an error, success with no value for an absent file, and
    // success with text, which may be empty.
    Result<std::optional<std::string>, PrivateFileError> read;
    mode_t mode_after = 0;  // the file's bits afterwards (0: not checked)
};

// Small enough to test the edge exactly: 16 characters are read and 17 give SizeOutOfRange. The
// JSON sample has 7 characters, so size plays no part in the other rows.
constexpr std::uint64_t cap = 16;

void absent(const fs::path&) {}
void private_text(const fs::path& folder) { write_file(folder / "state.json", "{\"a\":1}", 0600); }
void readable_by_others(const fs::path& folder) { write_file(folder / "state.json", "{\"a\":1}", 0644); }
void empty_file(const fs::path& folder) { write_file(folder / "state.json", "", 0600); }
void exactly_the_cap(const fs::path& folder) { write_file(folder / "state.json", std::string(cap, 'x'), 0600); }
void over_the_cap(const fs::path& folder) { write_file(folder / "state.json", std::string(cap + 1, 'x'), 0600); }
// The target is readable by others and the row uses the repairing rule, so a read that followed
// the link would turn the target's 0644 into 0600 and be noticed.
void link_to_file(const fs::path& folder) {
    write_file(folder / "real.json", "{\"a\":1}", 0644);
    fs::create_symlink(folder / "real.json", folder / "state.json");
}
// A read that followed this link would find no file and could report it as absent. The row demands
// UnsafePath, so a link is told apart from nothing at all.
void dangling_link(const fs::path& folder) { fs::create_symlink(folder / "missing.json", folder / "state.json"); }
void directory(const fs::path& folder) { fs::create_directory(folder / "state.json"); }
// The file has to exist before it can get a hard link. Both names then share one inode with a link
// count of 2, while the path itself is still a regular file.
void second_name(const fs::path& folder) {
    private_text(folder);
    fs::create_hard_link(folder / "state.json", folder / "other.json");
}

// Each of these rules differs from the next in one field only. The same layout read under two
// neighbours therefore shows the effect of that field: a 0644 file is refused by the first, but
// returned and set to 0600 by the second.
const ReadRule private_rule{.cap = cap, .bits = FoundBits::MustBePrivate, .other_names = OtherNames::Allowed};
const ReadRule repair_rule{.cap = cap, .bits = FoundBits::Repair, .other_names = OtherNames::Allowed};
const ReadRule one_name_rule{.cap = cap, .bits = FoundBits::Repair, .other_names = OtherNames::Refused};

using Read = Result<std::optional<std::string>, PrivateFileError>;
// Keep the rules and these two values above read_cases. Objects at namespace scope in one file are
// initialised in order of definition, and the table copies them.
const Read nothing = std::optional<std::string>();
const Read text = std::optional<std::string>("{\"a\":1}");

const ReadCase read_cases[] = {
    {"AbsentIsNothing", absent, private_rule, nothing},
    {"PrivateFile", private_text, private_rule, text, 0600},
    {"EmptyFileIsEmptyText", empty_file, private_rule, std::optional<std::string>("")},
    {"ExactlyTheCap", exactly_the_cap, private_rule, std::optional<std::string>(std::string(cap, 'x'))},
    {"OverTheCap", over_the_cap, private_rule, fail(PrivateFileError::SizeOutOfRange)},
    {"ReadableByOthersIsRefused", readable_by_others, private_rule, fail(PrivateFileError::UnsafePermissions), 0644},
    {"ReadableByOthersIsRepaired", readable_by_others, repair_rule, text, 0600},
    {"LinkIsRefused", link_to_file, repair_rule, fail(PrivateFileError::UnsafePath)},
    {"DanglingLinkIsRefused", dangling_link, private_rule, fail(PrivateFileError::UnsafePath)},
    {"DirectoryIsRefused", directory, private_rule, fail(PrivateFileError::UnsafePath)},
    {"SecondNameAllowed", second_name, repair_rule, text},
    {"SecondNameRefused", second_name, one_name_rule, fail(PrivateFileError::UnsafePath)},
};

class StoreRead : public testing::TestWithParam<ReadCase> {};

// The store is opened first because the layouts write into its folder. Comparing the whole result
// checks the error, the absence or the text in one step, and the bits are looked at only after the
// read has had its chance to repair them.
TEST_P(StoreRead, TakesOnlyARegularFileWithinItsBound) {
    const auto& row = GetParam();
    TempDir root;
    auto store = PrivateStore::open(root.path() / "store");
    ASSERT_TRUE(store);
    row.layout(store->folder());
    EXPECT_EQ(store->read("state.json", row.rule), row.read);
    if (row.mode_after != 0) {
        EXPECT_EQ(mode_of(store->path("state.json")), row.mode_after);
    }
    // The layout's address identifies the link row, the only one in which real.json exists.
    if (row.layout == &link_to_file) {
        EXPECT_EQ(mode_of(store->path("real.json")), 0644u);  // the link's target was left alone
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreRead, testing::ValuesIn(read_cases), tests::RowName{});

TEST(StoreNames, OnlyOnePlainComponentNamesAFile) {
    TempDir root;
    auto store = PrivateStore::open(root.path() / "store");
    ASSERT_TRUE(store);
    // The explicit length of 3 keeps the zero byte inside the name. Built from the plain literal,
    // the view would end at that byte and become "a", an ordinary name. The last entry is a single
    // byte that is never valid in UTF-8.
    const std::string_view names[] = {"", ".", "..", "../state.json", "a/b", std::string_view("a\0b", 3), "\xff"};
    for (const std::string_view name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store->read(name, private_rule).error(), PrivateFileError::UnsafePath);
        EXPECT_EQ(store->replace(name, "x").error(), PrivateFileError::UnsafePath);
    }
    // Shows that no refused name wrote outside the folder: "../state.json", for instance, would
    // have appeared here beside the store.
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"store"});
}

// ---- Writing ----

TEST(StoreReplace, WritesAPrivateFileWhateverTheUmaskAndLeavesNothingElse) {
    TempDir root;
    // With a umask of 0 nothing is masked away, so the 0600 found below must be what the store
    // itself set.
    const tests::UmaskGuard open_umask(0);
    auto store = PrivateStore::open(root.path() / "store");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->replace("state.json", "first"));
    // The second call meets the file left by the first, so both creating and overwriting are
    // covered before the folder is listed.
    ASSERT_TRUE(store->replace("state.json", "second"));
    EXPECT_EQ(read_file(store->path("state.json")), "second");
    EXPECT_EQ(mode_of(store->path("state.json")), 0600u);
    EXPECT_EQ(names_in(store->folder()), std::vector<std::string>{"state.json"});
}

TEST(StoreReplace, ATornWriteLeavesTheOldFileAndNoTemporary) {
    // The new text has 15 characters, so every limit falls short of it: nothing written, "the", or
    // "the new c".
    for (const std::size_t written : {0, 3, 9}) {
        SCOPED_TRACE(written);
        TempDir root;
        // The old content goes in through a separate store with the ordinary writer. That store is
        // a temporary and is gone at the end of the statement, before the failing one opens.
        ASSERT_TRUE(PrivateStore::open(root.path() / "store")->replace("state.json", "old content"));
        StoreOptions failing;
        failing.writer = writer_failing_after(written);
        auto store = PrivateStore::open(root.path() / "store", failing);
        ASSERT_TRUE(store);
        const auto replaced = store->replace("state.json", "the new content");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), PrivateFileError::IoFailed);
        EXPECT_EQ(read_file(store->path("state.json")), "old content");
        EXPECT_EQ(names_in(store->folder()), std::vector<std::string>{"state.json"});
        // A text the writer can take whole still goes through.
        ASSERT_TRUE(store->replace("state.json", std::string(written, 'n')));
        EXPECT_EQ(read_file(store->path("state.json")), std::string(written, 'n'));
    }
}

// Replacing is stricter than a repairing read: a file found at 0644 is refused, not tightened. The
// link's target is read as well, to show that the write did not pass through it.
TEST(StoreReplace, ALinkOrAnOpenFileIsRefusedAndLeftAsItIs) {
    TempDir root;
    auto store = PrivateStore::open(root.path() / "store");
    ASSERT_TRUE(store);
    write_file(root.path() / "elsewhere.json", "theirs", 0600);
    fs::create_symlink(root.path() / "elsewhere.json", store->path("link.json"));
    write_file(store->path("open.json"), "open", 0644);
    EXPECT_EQ(store->replace("link.json", "ours").error(), PrivateFileError::UnsafePath);
    EXPECT_EQ(store->replace("open.json", "ours").error(), PrivateFileError::UnsafePermissions);
    EXPECT_EQ(read_file(root.path() / "elsewhere.json"), "theirs");
    EXPECT_EQ(read_file(store->path("open.json")), "open");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(names_in(store->folder()), (std::vector<std::string>{"link.json", "open.json"}));
}

TEST(StoreCreate, WritesOnceAndNeverReplaces) {
    TempDir root;
    auto store = PrivateStore::open(root.path() / "store");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->create("receipt.json", "first"));
    EXPECT_EQ(mode_of(store->path("receipt.json")), 0600u);
    // A file that already exists is reported as IoFailed, with no error of its own, so a caller
    // cannot tell the two apart by the code alone.
    EXPECT_EQ(store->create("receipt.json", "second").error(), PrivateFileError::IoFailed);
    EXPECT_EQ(read_file(store->path("receipt.json")), "first");
}

TEST(StoreRemove, SaysWhetherTheFileWasThere) {
    TempDir root;
    auto store = PrivateStore::open(root.path() / "store");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->replace("state.json", "x"));
    // Compared with the value on purpose. A result tests as true whenever the call succeeded, so
    // EXPECT_TRUE would also accept an answer of false.
    EXPECT_EQ(store->remove("state.json"), true);
    EXPECT_EQ(store->remove("state.json"), false);
    fs::create_directory(store->path("folder"));
    // The folder is empty, so the failure comes from its being a directory and not from anything
    // inside it.
    EXPECT_EQ(store->remove("folder").error(), PrivateFileError::IoFailed);
    EXPECT_TRUE(store->flush());
}

// ---- The sweep at opening ----

struct Planted {
    // Only labels a failure in the trace, so a test that does not use the label may leave it
    // empty.
    const char* name;
    std::string file;
    bool old;  // last changed an hour ago
    bool kept;
};

// The test's own process id stands for a live writer and that of an ended process for a dead one.
// Names with a random token carry no process id, so there age decides: the hour-old one goes and
// the recent one stays. The near misses must stay despite their age: 31 characters instead of 32,
// and "g", which lies just past the hex digits.
std::vector<Planted> planted_temporaries() {
    const std::string dead = std::to_string(tests::ended_process_id());
    const std::string alive = std::to_string(::getpid());
    return {
        {"a dead writer's", ".state.json.vellumgate-" + dead + "-3.tmp", false, false},
        {"a live writer's", ".state.json.vellumgate-" + alive + "-7.tmp", false, true},
        {"another file's", ".other.json.vellumgate-" + dead + "-0.tmp", false, true},
        {"an old random one of an earlier build", ".earlier-" + std::string(32, 'a') + ".tmp", true, false},
        {"a recent random one of an earlier build", ".earlier-" + std::string(32, 'b') + ".tmp", false, true},
        {"an old one with a short token", ".earlier-" + std::string(31, 'c') + ".tmp", true, true},
        {"an old one with a token that is not hex", ".earlier-" + std::string(32, 'g') + ".tmp", true, true},
        {"a dead writer's of the dotted scheme", ".state.json." + dead + ".12.tmp", false, false},
        {"a live writer's of the dotted scheme", ".state.json." + alive + ".1.tmp", false, true},
        {"one of the dotted scheme with no sequence", ".state.json." + dead + "..tmp", false, true},
        {"some other file", "notes.tmp", true, true},
        {"the file itself", "state.json", true, true},
    };
}

StoreOptions sweeping_options() {
    StoreOptions options;
    options.file_name = "state.json";
    // The two forms take their text differently: the random form is given the prefix with its
    // leading dot, while the dotted form is given the plain file name and matches names that start
    // with a dot before it.
    options.earlier_temporaries = {{EarlierTemporaries::Form::RandomToken, ".earlier-"},
                                   {EarlierTemporaries::Form::DottedProcess, "state.json"}};
    return options;
}

StoreOptions locked_options(HeldSweepLock when_held) {
    StoreOptions options;
    options.file_name = "state.json";
    options.sweep_lock = SweepLock{"state.json", 10ms, when_held};
    return options;
}

// The time is set after the write, because writing would set it back to now. It is taken from the
// file clock, the one last_write_time works with.
void plant(const fs::path& folder, const std::vector<Planted>& planted) {
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& entry : planted) {
        write_file(folder / entry.file, "{", 0600);
        if (entry.old) fs::last_write_time(folder / entry.file, an_hour_ago);
    }
}

TEST(StoreSweep, OpeningRemovesOnlyTheTemporariesOfWritersThatAreGone) {
    TempDir root;
    const fs::path folder = root.path() / "store";
    // Makes the folder while it is still empty, so the sweep under test is the one in the second
    // opening.
    ASSERT_TRUE(PrivateStore::open(folder));
    const auto planted = planted_temporaries();
    plant(folder, planted);
    ASSERT_TRUE(PrivateStore::open(folder, sweeping_options()));
    for (const auto& entry : planted) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(fs::exists(folder / entry.file), entry.kept);
    }
}

// The options name no file here, so temporaries of any record are candidates and only the process
// id decides. Compare the sweep for state.json alone, which spares another file's.
TEST(StoreSweep, AStoreOfManyRecordsTakesTheTemporariesOfEveryName) {
    TempDir root;
    const fs::path folder = root.path() / "store";
    ASSERT_TRUE(PrivateStore::open(folder));
    const std::string dead = std::to_string(tests::ended_process_id());
    const std::string alive = std::to_string(::getpid());
    plant(folder, {{"", ".a.json.vellumgate-" + dead + "-1.tmp", false, false},
                   {"", ".b.json.vellumgate-" + dead + "-2.tmp", false, false},
                   {"", ".c.json.vellumgate-" + alive + "-3.tmp", false, true}});
    ASSERT_TRUE(PrivateStore::open(folder));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{".c.json.vellumgate-" + alive + "-3.tmp"});
}

TEST(StoreSweep, AStoreWhoseWritersMakeNoTemporariesLeavesTheFolderAlone) {
    TempDir root;
    const fs::path folder = root.path() / "store";
    ASSERT_TRUE(PrivateStore::open(folder));
    const std::string temporary = ".a.json.vellumgate-" + std::to_string(tests::ended_process_id()) + "-1.tmp";
    write_file(folder / temporary, "{", 0600);
    StoreOptions options;
    // The planted name belongs to a dead writer, the kind a default opening removes, so its
    // survival is due to this option.
    options.temporaries = StoreTemporaries::NeverMade;
    ASSERT_TRUE(PrivateStore::open(folder, options));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{temporary});
}

// Three openings meet the same leftover. While the lock is held, one fails with Busy and the other
// succeeds but leaves the temporary; once the lock is free, the options that failed before open
// the store and sweep.
TEST(StoreSweep, RunsUnderTheLockOrWaitsForTheNextOpening) {
    TempDir root;
    const fs::path folder = root.path() / "store";
    ASSERT_TRUE(PrivateStore::open(folder));
    const std::string dead = std::to_string(tests::ended_process_id());
    const std::string temporary = ".state.json.vellumgate-" + dead + "-3.tmp";
    write_file(folder / temporary, "{", 0600);
    // Another holder of the lock is, as far as flock can tell, another process.
    auto held = FileLock::acquire(folder / "state.json");
    ASSERT_TRUE(held);
    const StoreOptions failing = locked_options(HeldSweepLock::FailsTheOpening);
    EXPECT_EQ(PrivateStore::open(folder, failing).error(), PrivateFileError::Busy);
    ASSERT_TRUE(PrivateStore::open(folder, locked_options(HeldSweepLock::PostponesTheSweep)));
    EXPECT_TRUE(fs::exists(folder / temporary));
    // Overwriting the result destroys the lock it held. The error is only a value to put in its
    // place, and which one it is does not matter.
    held = fail(PrivateFileError::IoFailed);  // lets the lock go
    ASSERT_TRUE(PrivateStore::open(folder, failing));
    EXPECT_FALSE(fs::exists(folder / temporary));
}

}  // namespace
}  // namespace wrenfold::common::store_tests
