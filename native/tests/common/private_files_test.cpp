/*
 * Runs the private-file functions against real files, links, folders and a FIFO in temporary
 * directories, and checks both the result and what is left on disk. Tables pair an expected error
 * with a layout function, which builds the case and returns the path to use; the parameterized
 * tests build, call and compare. Other tests swap files under a reader from a thread, or fork a
 * child that dies in mid-write or gives up root. The umask and the file sequence belong to the
 * whole process, so tests that depend on them set or read them first.
 */
#include "common/private_files.h"
#include "support/process_limits.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::common {
namespace {

using tests::mode_of;
using tests::names_in;

namespace fs = std::filesystem;
using tests::PrintTo;
using tests::read_file;
using tests::TempDir;
using tests::UmaskGuard;
using tests::write_file;

// ---- The private-location check and existence ----

using Layout = fs::path (*)(const fs::path& root);  // builds the case, returns the path to check

struct LocationCase {
    const char* name;
    Layout layout;
    std::optional<PrivateFileError> location_error;  // none: the check passes
    // Compared as a whole, value or error. It can differ from the location check on the same path:
    // a missing folder is UnsafePath there, but simply false here.
    Result<bool, PrivateFileError> exists;
};

// Rows that pass rely on the temporary directory itself being closed to group and others, since a
// folder with 0750 is refused further down. The first row shows that a location can pass with no
// file in it.
const LocationCase location_cases[] = {
    {"AbsentFileInPrivateFolder", [](const fs::path& root) { return root / "state.json"; }, std::nullopt, false},
    {"PrivateFile",
     [](const fs::path& root) {
         write_file(root / "state.json", "{}", 0600);
         return root / "state.json";
     },
     std::nullopt, true},
    {"OwnerReadOnlyFile",
     [](const fs::path& root) {
         // The rule forbids bits for group and others; it does not ask for exactly 0600, so a file
         // without owner write passes too.
         write_file(root / "state.json", "{}", 0400);
         return root / "state.json";
     },
     std::nullopt, true},
    {"GroupReadableFile",
     [](const fs::path& root) {
         write_file(root / "state.json", "{}", 0640);
         return root / "state.json";
     },
     PrivateFileError::UnsafePermissions, fail(PrivateFileError::UnsafePermissions)},
    {"OtherReadableFile",
     [](const fs::path& root) {
         write_file(root / "state.json", "{}", 0604);
         return root / "state.json";
     },
     PrivateFileError::UnsafePermissions, fail(PrivateFileError::UnsafePermissions)},
    {"SymlinkToPrivateFile",
     [](const fs::path& root) {
         // The link's target would pass on its own, so the refusal can only come from the link.
         write_file(root / "real.json", "{}", 0600);
         fs::create_symlink(root / "real.json", root / "state.json");
         return root / "state.json";
     },
     PrivateFileError::UnsafePath, fail(PrivateFileError::UnsafePath)},
    {"DanglingSymlink",
     [](const fs::path& root) {
         // A check that followed the link would find nothing and report an absent file; the
         // expected error shows that the link itself is what counts.
         fs::create_symlink(root / "nowhere", root / "state.json");
         return root / "state.json";
     },
     PrivateFileError::UnsafePath, fail(PrivateFileError::UnsafePath)},
    {"DirectoryAtPath",
     [](const fs::path& root) {
         // The directory gets owner-only bits, which leaves its type as the one reason to refuse
         // it. The bits are set by a separate chmod because create_directory is subject to the
         // umask.
         fs::create_directory(root / "state.json");
         ::chmod((root / "state.json").c_str(), 0700);
         return root / "state.json";
     },
     PrivateFileError::UnsafePath, fail(PrivateFileError::UnsafePath)},
    {"GroupReadableFolder",
     [](const fs::path& root) {
         fs::create_directory(root / "hooks");
         ::chmod((root / "hooks").c_str(), 0750);
         return root / "hooks" / "state.json";
     },
     PrivateFileError::UnsafePermissions, fail(PrivateFileError::UnsafePermissions)},
    {"FolderIsSymlinkToPrivateFolder",
     [](const fs::path& root) {
         fs::create_directory(root / "real");
         ::chmod((root / "real").c_str(), 0700);
         // The folder behind the link is private, so this row fails only if the last folder of the
         // path is examined without following it.
         fs::create_directory_symlink(root / "real", root / "hooks");
         return root / "hooks" / "state.json";
     },
     PrivateFileError::UnsafePath, fail(PrivateFileError::UnsafePath)},
    {"FolderIsAFile",
     [](const fs::path& root) {
         write_file(root / "hooks", "", 0600);
         return root / "hooks" / "state.json";
     },
     PrivateFileError::UnsafePath, fail(PrivateFileError::UnsafePath)},
    {"MissingFolder", [](const fs::path& root) { return root / "missing" / "state.json"; },
     PrivateFileError::UnsafePath, false},
    {"TrailingSlash", [](const fs::path& root) { return root / "state.json" / ""; }, PrivateFileError::UnsafePath,
     false},
    {"RelativePath", [](const fs::path&) { return fs::path("state.json"); }, PrivateFileError::UnsafePath,
     fail(PrivateFileError::UnsafePath)},
};

class PrivateLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(PrivateLocation, ChecksTypeAndBitsWithoutFollowingLinks) {
    const auto& row = GetParam();
    TempDir root;
    // The layout has to run first: it creates the files and also decides which path is checked.
    const fs::path path = row.layout(root.path());
    const auto checked = validate_private_location(path);
    if (row.location_error) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), *row.location_error);
    } else {
        EXPECT_TRUE(checked);
    }
    EXPECT_EQ(private_file_exists(path), row.exists);
}

INSTANTIATE_TEST_SUITE_P(Rows, PrivateLocation, testing::ValuesIn(location_cases), tests::RowName{});

// The owner is not part of the rule: the hook files are judged by type and bits only.
TEST(PrivateLocationOwner, FileOfAnotherOwnerIsJudgedByItsBits) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    TempDir root;
    write_file(root.path() / "state.json", "{}", 0600);
    // The new owner differs from the running user, who is root here, so a check that compared
    // owners would refuse the file in the next step.
    ASSERT_EQ(::chown((root.path() / "state.json").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(validate_private_location(root.path() / "state.json"));
    ::chmod((root.path() / "state.json").c_str(), 0644);
    EXPECT_EQ(validate_private_location(root.path() / "state.json").error(), PrivateFileError::UnsafePermissions);
}

// ---- Bounded reads ----

struct ReadCase {
    const char* name;
    std::size_t size;  // bytes of 'x' written, when no layout is given
    // Used together with size for the plain file only. Rows with a layout set their own bits, and
    // this value is then not read.
    mode_t mode;
    std::uint64_t cap;
    PermissionRule rule;
    Layout layout;  // replaces the plain file when set
    std::optional<PrivateFileError> error;
};

// Sizes from 1 up to and including the cap are accepted: with a cap of 64, files of 1 and 64 bytes
// are read, while 0 and 65 give SizeOutOfRange. NotSharedWritable refuses write bits for group or
// others, as in 0664 and 0602, but lets 0644 through; Private already refuses the group read bit
// of 0640.
const ReadCase read_cases[] = {
    {"AtTheCap", 64, 0600, 64, PermissionRule::Private, nullptr, std::nullopt},
    {"OneByte", 1, 0600, 64, PermissionRule::Private, nullptr, std::nullopt},
    {"OneOverTheCap", 65, 0600, 64, PermissionRule::Private, nullptr, PrivateFileError::SizeOutOfRange},
    {"Empty", 0, 0600, 64, PermissionRule::Private, nullptr, PrivateFileError::SizeOutOfRange},
    {"StrictRefusesGroupRead", 8, 0640, 64, PermissionRule::Private, nullptr, PrivateFileError::UnsafePermissions},
    {"LooseAcceptsWorldRead", 8, 0644, 64, PermissionRule::NotSharedWritable, nullptr, std::nullopt},
    {"LooseRefusesGroupWrite", 8, 0664, 64, PermissionRule::NotSharedWritable, nullptr,
     PrivateFileError::UnsafePermissions},
    {"LooseRefusesOtherWrite", 8, 0602, 64, PermissionRule::NotSharedWritable, nullptr,
     PrivateFileError::UnsafePermissions},
    {"Missing", 0, 0600, 64, PermissionRule::Private, [](const fs::path& root) { return root / "missing"; },
     PrivateFileError::IoFailed},
    {"Symlink", 0, 0600, 64, PermissionRule::Private,
     [](const fs::path& root) {
         write_file(root / "real", "content", 0600);
         fs::create_symlink(root / "real", root / "link");
         return root / "link";
     },
     PrivateFileError::UnsafePath},
    {"Directory", 0, 0600, 64, PermissionRule::Private,
     [](const fs::path& root) {
         fs::create_directory(root / "dir");
         ::chmod((root / "dir").c_str(), 0700);
         return root / "dir";
     },
     PrivateFileError::UnsafePath},
    {"Fifo", 0, 0600, 64, PermissionRule::Private,
     [](const fs::path& root) {
         ::mkfifo((root / "fifo").c_str(), 0600);
         // Nothing ever opens the other end. An ordinary blocking open for reading would wait for
         // a writer, so the read must settle the file's type without getting stuck here.
         return root / "fifo";
     },
     PrivateFileError::UnsafePath},
};

class BoundedRead : public testing::TestWithParam<ReadCase> {};

TEST_P(BoundedRead, ReadsWithinTheCapAndTheRule) {
    const auto& row = GetParam();
    TempDir root;
    fs::path path = root.path() / "file";
    const std::string content(row.size, 'x');
    if (row.layout != nullptr) {
        path = row.layout(root.path());
    } else {
        write_file(path, content, row.mode);
    }
    // A missing file comes back as IoFailed, while a link, a directory or a FIFO gives UnsafePath,
    // so callers can tell the two apart.
    const auto bytes = read_bounded_file(path, row.cap, row.rule);
    if (row.error) {
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), *row.error);
    } else {
        ASSERT_TRUE(bytes) << display_text(bytes.error());
        EXPECT_EQ(*bytes, content);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BoundedRead, testing::ValuesIn(read_cases), tests::RowName{});

// A private file is swapped, by rename, with a world-writable one of the same size over and
// over while it is read. The reader must never hand back the foreign content: whatever it looked
// at is what it must have opened.
TEST(BoundedReadIdentity, NeverReturnsAFileSwappedInAfterTheLook) {
    TempDir root;
    const fs::path target = root.path() / "receipt.json";
    const fs::path own = root.path() / "own";
    const fs::path foreign = root.path() / "foreign";
    // Both contents are eight bytes long, so the size cannot give the swap away; only the
    // permission bits and the file's identity differ.
    write_file(target, "private!", 0600);
    write_file(foreign, "foreign!", 0666);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The first three renames exchange the two files and the next three exchange them back.
        // Each full round therefore ends with the private file under the target's name again.
        while (!stop.load()) {
            // target <-> foreign, leaving the target in place at every moment.
            fs::rename(target, own);
            fs::rename(foreign, target);
            fs::rename(own, foreign);
            fs::rename(target, own);
            fs::rename(foreign, target);
            fs::rename(own, foreign);
        }
    });
    int swapped_seen = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto bytes = read_bounded_file(target, 64, PermissionRule::Private);
        // Only returned bytes are held to a rule. An error is an acceptable outcome whatever its
        // kind, because the reader may meet the foreign file, or a change between its look and its
        // open.
        if (bytes) {
            ASSERT_EQ(*bytes, "private!");
        } else if (bytes.error() == PrivateFileError::UnsafePath) {
            ++swapped_seen;
        }
    }
    // The flag must be set before the join, since the swapping thread ends only when it sees it.
    stop = true;
    swapper.join();
    // How often a swap is caught depends on timing, so the number is recorded for the report and
    // not asserted.
    RecordProperty("swaps_caught", swapped_seen);
}

// ---- Temporary files and atomic replacement ----

TEST(PrivateTemporaryFile, UniqueNamesInTheSameFolderWithOwnerOnlyBits) {
    TempDir root;
    const UmaskGuard open_umask(0);  // the bits must not depend on the creator's umask
    const std::string process = std::to_string(::getpid());
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto temporary = PrivateTemporary::create(root.path(), "latest-lifecycle.json");
        ASSERT_TRUE(temporary);
        EXPECT_EQ(temporary->path().parent_path(), root.path());
        const std::string name = temporary->path().filename().string();
        const std::string prefix = ".latest-lifecycle.json.vellumgate-" + process + "-";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The name consists of a dot, the final name, a fixed tag, the process id, a
        // sequence number and the .tmp ending.
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
        EXPECT_EQ(mode_of(temporary->path()), 0600u);
        names.insert(name);
    }
    // The set drops duplicates, so three entries mean that no name was handed out twice.
    EXPECT_EQ(names.size(), 3u);
}

struct CollisionCase {
    const char* name;
    int taken;  // names taken in advance, in sequence order
    bool created;
};

class TemporaryCollision : public testing::TestWithParam<CollisionCase> {};

TEST_P(TemporaryCollision, SkipsNamesThatExist) {
    const auto& row = GetParam();
    TempDir root;
    const std::string process = std::to_string(::getpid());
    // The call uses up one sequence number, so the next temporary starts at the one after it. With
    // five names taken, next to next + 4 exist and the file gets next + 5. Anything that drew
    // another number between here and the create call would shift the expected names.
    const std::uint64_t next = next_file_sequence() + 1;
    for (int i = 0; i < row.taken; ++i) {
        write_file(root.path() / (".f.vellumgate-" + process + "-" + std::to_string(next + i) + ".tmp"), "", 0600);
    }
    auto temporary = PrivateTemporary::create(root.path(), "f");
    ASSERT_EQ(temporary.has_value(), row.created);
    if (row.created) {
        EXPECT_EQ(temporary->path().filename().string(),
                  ".f.vellumgate-" + process + "-" + std::to_string(next + row.taken) + ".tmp");
    } else {
        EXPECT_EQ(temporary.error(), PrivateFileError::IoFailed);
    }
}

// The last two rows mark the limit on attempts: with 31 names taken the 32nd try succeeds, and
// with 32 taken the call gives up with IoFailed.
INSTANTIATE_TEST_SUITE_P(Rows, TemporaryCollision,
                         testing::Values(CollisionCase{"NoneTaken", 0, true}, CollisionCase{"FiveTaken", 5, true},
                                         CollisionCase{"ThirtyOneTaken", 31, true},
                                         CollisionCase{"ThirtyTwoTaken", 32, false}),
                         tests::RowName{});

struct WriteCase {
    const char* name;
    std::optional<std::string> previous;  // none: no target yet
    // The result must be 0600 under any of these masks. Creation with mode 0600 alone would not
    // do: under 0277 it leaves 0400, so the bits have to be set after the file exists.
    mode_t umask;
    // Rows that name no durability run with Flushed; the remaining ones repeat the main cases with
    // Unflushed, which must look the same from outside.
    Durability durability = Durability::Flushed;
};

class AtomicWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(AtomicWrite, ReplacesWithAPrivateFileAndLeavesNothingElse) {
    const auto& row = GetParam();
    TempDir root;
    const UmaskGuard mask(row.umask);
    const fs::path target = root.path() / "latest-lifecycle.json";
    if (row.previous) {
        write_file(target, *row.previous, 0600);
    }
    ASSERT_TRUE(atomic_private_write(target, "{\"new\":true}", row.durability));
    EXPECT_EQ(read_file(target), "{\"new\":true}");
    EXPECT_EQ(mode_of(target), 0600u);
    // The target being the only name in the folder shows that the temporary was renamed and not
    // copied or left behind.
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"latest-lifecycle.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AtomicWrite,
    testing::Values(WriteCase{"NewFile", std::nullopt, 022}, WriteCase{"Replaces", std::string("{\"old\":1}"), 022},
                    WriteCase{"OpenUmask", std::string("old"), 0}, WriteCase{"TightUmask", std::nullopt, 0277},
                    WriteCase{"UnflushedNewFile", std::nullopt, 022, Durability::Unflushed},
                    WriteCase{"UnflushedReplaces", std::string("{\"old\":1}"), 022, Durability::Unflushed},
                    WriteCase{"UnflushedOpenUmask", std::string("old"), 0, Durability::Unflushed}),
    tests::RowName{});

struct FailingWriter {
    const char* name;
    ContentWriter write;
    // What the caller must see. It is IoFailed when the writer itself reports failure, and
    // otherwise the error that fits what the writer did to the target.
    PrivateFileError error;
    bool target_is_link;  // the writer put a link there, which must not have been replaced
};

// The writers are lambdas without captures, so the path reaches them through this pointer. It
// points at a local of the running test and is set anew in each round, before the write starts.
const fs::path* swap_target = nullptr;  // the target a writer below tampers with

const FailingWriter failing_writers[] = {
    {"FailsAfterHalf",
     [](int fd, const void*) {
         const std::string half(4096, 'h');
         // The bytes really are written, but the trailing false turns the result into a failure,
         // so the temporary holds partial content when the write is abandoned.
         return ::write(fd, half.data(), half.size()) == static_cast<ssize_t>(half.size()) && false;
     },
     PrivateFileError::IoFailed, false},
    {"TargetBecomesSymlink",
     [](int fd, const void*) {
         // The target is an ordinary private file when the write starts and changes only while the
         // content is being produced. The expected error can therefore come only from a look at
         // the target made after the writer returns and before the rename.
         fs::remove(*swap_target);
         fs::create_symlink("/nonexistent-elsewhere", *swap_target);
         return ::write(fd, "new", 3) == 3;
     },
     PrivateFileError::UnsafePath, true},
    {"TargetBecomesShared",
     [](int fd, const void*) {
         ::chmod(swap_target->c_str(), 0644);
         // The writer reports success, so the refusal is due to the target's new bits and not to
         // the content.
         return ::write(fd, "new", 3) == 3;
     },
     PrivateFileError::UnsafePermissions, false},
};

class AtomicWriteFailure : public testing::TestWithParam<FailingWriter> {};

TEST_P(AtomicWriteFailure, KeepsTheTargetAndRemovesTheTemporary) {
    const auto& row = GetParam();
    // Durability must not change the outcome of a failed write, so each writer runs once with
    // either setting, in a fresh directory.
    for (const Durability durability : {Durability::Flushed, Durability::Unflushed}) {
        SCOPED_TRACE(durability == Durability::Flushed ? "flushed" : "unflushed");
        TempDir root;
        const fs::path target = root.path() / "latest-lifecycle.json";
        write_file(target, "old content", 0600);
        struct stat before {};
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
        swap_target = &target;
        const auto written = atomic_private_write_with(target, row.write, nullptr, durability);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), row.error);
        // No second name in the folder means the temporary was removed on the failure path too.
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"latest-lifecycle.json"});
        if (row.target_is_link) {
            // A rename would have put a regular file in place of the link, so a link still being
            // here shows that no rename took place.
            EXPECT_TRUE(fs::is_symlink(target));
        } else {
            EXPECT_EQ(read_file(target), "old content");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AtomicWriteFailure, testing::ValuesIn(failing_writers), tests::RowName{});

// A writer process that dies before the rename leaves the old target whole; what it leaves
// behind is a dot-named temporary, never anything under the target's name.
TEST(AtomicWriteCrash, DeathBeforeRenameKeepsTheOldContent) {
    TempDir root;
    const fs::path target = root.path() / "latest-lifecycle.json";
    write_file(target, "old content", 0600);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both paths. That skips destructors and exit handlers, so
    // it neither removes the directory the parent still needs nor runs on into the rest of the
    // tests.
    if (child == 0) {
        (void)atomic_private_write_with(
            target,
            [](int fd, const void*) {
                (void)!::write(fd, "half of the new", 15);
                ::_exit(0);
                // Not reached, because _exit does not return; it gives the lambda the bool result
                // a writer must have.
                return false;
            },
            nullptr);
        ::_exit(1);
    }
    int status = 0;
    // Waiting first makes sure the child has ended before the folder is examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(read_file(target), "old content");
    const auto names = names_in(root.path());
    // The indexes below rely on names_in giving sorted names, in which the dot of the temporary
    // comes before the letter of the target.
    ASSERT_EQ(names.size(), 2u);
    // The part after the last dash is copied from the name itself, so this compares the prefix and
    // the child's process id and leaves the sequence number open.
    EXPECT_EQ(names[0], ".latest-lifecycle.json.vellumgate-" + std::to_string(child) + "-" +
                            names[0].substr(names[0].rfind('-') + 1));
    EXPECT_TRUE(names[0].ends_with(".tmp"));
    EXPECT_EQ(names[1], "latest-lifecycle.json");
    // A later write is not disturbed by the leftover.
    ASSERT_TRUE(atomic_private_write(target, "new content"));
    // The parent's temporary carries its own process id, so its name cannot clash with the one the
    // child left.
    EXPECT_EQ(read_file(target), "new content");
}

TEST(AtomicWriteLocation, RefusesWithoutTouchingTheTarget) {
    TempDir root;
    write_file(root.path() / "real", "real", 0600);
    fs::create_symlink(root.path() / "real", root.path() / "link");
    write_file(root.path() / "shared", "shared", 0644);
    for (const Durability durability : {Durability::Flushed, Durability::Unflushed}) {
        SCOPED_TRACE(durability == Durability::Flushed ? "flushed" : "unflushed");
        EXPECT_EQ(atomic_private_write(root.path() / "link", "new", durability).error(), PrivateFileError::UnsafePath);
        EXPECT_EQ(atomic_private_write(root.path() / "shared", "new", durability).error(),
                  PrivateFileError::UnsafePermissions);
        EXPECT_EQ(atomic_private_write(root.path() / "missing" / "f", "new", durability).error(),
                  PrivateFileError::UnsafePath);
    }
    // Checked after both rounds: a write that went through the link would show up in the file
    // behind it.
    EXPECT_EQ(read_file(root.path() / "real"), "real");
    EXPECT_EQ(read_file(root.path() / "shared"), "shared");
    EXPECT_TRUE(fs::is_symlink(root.path() / "link"));
    // The unchanged listing shows that the refused writes left no temporary and did not create the
    // missing folder.
    EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{"link", "real", "shared"}));
}

TEST(RemovePrivateFile, DeletesOnlyAPrivateFileThatExists) {
    TempDir root;
    write_file(root.path() / "own", "x", 0600);
    write_file(root.path() / "shared", "x", 0644);
    EXPECT_TRUE(remove_private_file(root.path() / "own"));
    EXPECT_FALSE(fs::exists(root.path() / "own"));
    // Removing a file that is already gone is an error, not a silent success, so a caller that
    // accepts absence has to handle IoFailed.
    EXPECT_EQ(remove_private_file(root.path() / "own").error(), PrivateFileError::IoFailed);
    EXPECT_EQ(remove_private_file(root.path() / "shared").error(), PrivateFileError::UnsafePermissions);
    EXPECT_TRUE(fs::exists(root.path() / "shared"));
}

// ---- The private directory ----

struct DirectoryCase {
    const char* name;
    Layout layout;
    std::optional<PrivateFileError> error;
};

// A success means the directory exists with 0700 afterwards, whether it was created or had wider
// bits before. The parent may be readable by all, but not writable by all: whoever can write to a
// parent can usually rename or replace what is in it.
const DirectoryCase directory_cases[] = {
    {"Created", [](const fs::path& root) { return root / "codex-hooks"; }, std::nullopt},
    {"CreatedWithTrailingSlash", [](const fs::path& root) { return root / "codex-hooks" / ""; }, std::nullopt},
    {"ExistingOpenIsTightened",
     [](const fs::path& root) {
         fs::create_directory(root / "codex-hooks");
         ::chmod((root / "codex-hooks").c_str(), 0755);
         return root / "codex-hooks";
     },
     std::nullopt},
    {"ParentReadableByAll",
     [](const fs::path& root) {
         ::chmod(root.c_str(), 0755);
         return root / "codex-hooks";
     },
     std::nullopt},
    {"ParentSharedWritable",
     [](const fs::path& root) {
         fs::create_directory(root / "shared");
         ::chmod((root / "shared").c_str(), 0777);
         return root / "shared" / "codex-hooks";
     },
     PrivateFileError::UnsafePermissions},
    {"Symlink",
     [](const fs::path& root) {
         // The folder behind the link gets 0755 as a marker. Had the call followed the link, the
         // bits would now be 0700, which the test looks for after the refusal.
         fs::create_directory(root / "real");
         ::chmod((root / "real").c_str(), 0755);
         fs::create_directory_symlink(root / "real", root / "codex-hooks");
         return root / "codex-hooks";
     },
     PrivateFileError::UnsafePath},
    {"RegularFile",
     [](const fs::path& root) {
         write_file(root / "codex-hooks", "", 0600);
         return root / "codex-hooks";
     },
     PrivateFileError::UnsafePath},
    {"ParentMissing", [](const fs::path& root) { return root / "missing" / "codex-hooks"; },
     PrivateFileError::UnsafePath},
    {"Relative", [](const fs::path&) { return fs::path("codex-hooks"); }, PrivateFileError::UnsafePath},
};

class PrivateDirectory : public testing::TestWithParam<DirectoryCase> {};

TEST_P(PrivateDirectory, CreatesOrTightensToOwnerOnly) {
    const auto& row = GetParam();
    TempDir root;
    // With this mask a plain mkdir with mode 0777 would give 0755, so the 0700 expected below has
    // to come from the function under test.
    const UmaskGuard mask(022);
    const fs::path directory = row.layout(root.path());
    const auto ensured = ensure_private_directory(directory);
    if (row.error) {
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error(), *row.error);
        // Of the rows that expect an error, only the one with a link gets here, and it is also the
        // one whose layout creates the folder named real.
        if (fs::is_symlink(directory)) {
            EXPECT_EQ(mode_of(root.path() / "real"), 0755u);  // the link was not followed
        }
    } else {
        ASSERT_TRUE(ensured) << display_text(ensured.error());
        // symlink_status describes the entry itself, so a link that leads to a directory is not
        // taken for one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(directory)));
        EXPECT_EQ(mode_of(directory), 0700u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PrivateDirectory, testing::ValuesIn(directory_cases), tests::RowName{});

// A directory whose bits this user cannot change is refused, not silently accepted open.
TEST(PrivateDirectoryOwner, DirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to set up a directory owned by someone else";
    }
    TempDir root;
    ::chmod(root.path().c_str(), 0711);  // the unprivileged child must reach the directory
    const fs::path directory = root.path() / "codex-hooks";
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0755);
    // Root may change the bits of any directory, so the case needs a process without that right.
    // The child gives up root for good, while the parent keeps it to judge and clean up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user id is no longer root's, the process may not
        // switch its group. Exit code 10 marks a failed setup, as opposed to 1 for a wrong answer.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        const auto ensured = ensure_private_directory(directory);
        ::_exit(!ensured && ensured.error() == PrivateFileError::UnsafePermissions ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mode_of(directory), 0755u);
}

// ---- Canonical bindings ----

TEST(CanonicalBindings, ResolveTheFolderAndKeepTheName) {
    TempDir root;
    // The expected paths below are built from the temporary directory's path, so they match only
    // if that path contains no links itself.
    const fs::path real = root.path() / "real";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::create_directory_symlink(real, root.path() / "via");
    write_file(real / "tool", "#!/bin/sh\n", 0755);
    fs::create_symlink(real / "tool", real / "tool-link");
    write_file(real / "state.json", "{}", 0600);
    fs::create_symlink(real / "state.json", real / "state-link");
    fs::create_directory(root.path() / "open");

    // canonical_candidate: the folder is resolved, the name is kept even when it is a link.
    EXPECT_EQ(canonical_candidate(root.path() / "via" / "absent.json"), real / "absent.json");
    EXPECT_EQ(canonical_candidate(root.path() / "via" / "tool-link"), real / "tool-link");
    EXPECT_EQ(canonical_candidate(root.path() / "missing" / "a").error(), PrivateFileError::UnsafePath);
    // The trailing slash leaves an empty file name, so there is no name to keep.
    EXPECT_EQ(canonical_candidate(root.path() / "via" / "").error(), PrivateFileError::UnsafePath);

    // canonical_private_candidate: the folder itself must be a private directory, not a link.
    EXPECT_EQ(canonical_private_candidate(real / "absent.json"), real / "absent.json");
    EXPECT_EQ(canonical_private_candidate(real / "state.json"), real / "state.json");
    // The link leads to a private folder, and canonical_candidate above resolves it without
    // complaint; this stricter form refuses it because the folder as written is a link.
    EXPECT_EQ(canonical_private_candidate(root.path() / "via" / "absent.json").error(), PrivateFileError::UnsafePath);
    EXPECT_EQ(canonical_private_candidate(real / "state-link").error(), PrivateFileError::UnsafePath);
    ::chmod((root.path() / "open").c_str(), 0755);
    EXPECT_EQ(canonical_private_candidate(root.path() / "open" / "a").error(), PrivateFileError::UnsafePermissions);

    // canonical_existing_private_file: it must be there.
    EXPECT_EQ(canonical_existing_private_file(real / "state.json"), real / "state.json");
    // The same path is accepted by canonical_private_candidate above, which allows for a file that
    // does not exist yet.
    EXPECT_EQ(canonical_existing_private_file(real / "absent.json").error(), PrivateFileError::UnsafePath);
    EXPECT_EQ(canonical_existing_private_file(real / "tool").error(), PrivateFileError::UnsafePermissions);

    // canonical_executable: links are followed to a regular file; bits are not judged.
    EXPECT_EQ(canonical_executable(root.path() / "via" / "tool-link"), real / "tool");
    EXPECT_EQ(canonical_executable(real / "absent").error(), PrivateFileError::UnsafePath);
    EXPECT_EQ(canonical_executable(real).error(), PrivateFileError::UnsafePath);
    EXPECT_EQ(canonical_executable("tool").error(), PrivateFileError::UnsafePath);
    EXPECT_EQ(canonical_executable((real / "to\nol").string()).error(), PrivateFileError::UnsafePath);
}

// ---- Path text ----

struct TextCase {
    const char* name;
    std::string text;
    bool valid;
    // Counts only for valid texts, because the test combines the two flags. Invalid rows say false
    // here even where the text starts with a slash.
    bool absolute;
};

// The UTF-8 rows sit at the edges of the encoding. The bytes c0 af spell the slash, 0x2f, in two
// bytes, and e0 80 af in three; ed a0 80 is U+D800, the first surrogate; f4 90 80 80 is U+110000,
// one past the last code point. The NUL row gives its length, 4, so that the text does not end at
// the NUL.
const TextCase text_cases[] = {
    {"Absolute", "/home/a/.codex/hooks.json", true, true},
    {"Relative", "home/a", true, false},
    {"Dot", ".", true, false},
    {"Empty", "", false, false},
    {"Nul", std::string("/a\0b", 4), false, false},
    {"LineFeed", "/a\nb", false, false},
    {"CarriageReturn", "/a\rb", false, false},
    {"Tab", "/a\tb", true, true},
    {"MultiByte", "/home/\xc3\xa9t\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", true, true},
    {"InvalidByte", "/a\xff", false, false},
    {"Overlong", "/\xc0\xaf", false, false},
    {"OverlongThree", "/\xe0\x80\xaf", false, false},
    {"Surrogate", "/\xed\xa0\x80", false, false},
    {"AboveUnicode", "/\xf4\x90\x80\x80", false, false},
    {"Truncated", "/\xe2\x82", false, false},
    {"LoneContinuation", "/\x80", false, false},
};

class PathText : public testing::TestWithParam<TextCase> {};

TEST_P(PathText, AcceptsOnlyCleanUtf8) {
    const auto& row = GetParam();
    EXPECT_EQ(valid_path_text(row.text), row.valid);
    EXPECT_EQ(valid_absolute_path_text(row.text), row.valid && row.absolute);
}

INSTANTIATE_TEST_SUITE_P(Rows, PathText, testing::ValuesIn(text_cases), tests::RowName{});

// A bound counts bytes, and the single-line rule alone does not ask for UTF-8.
TEST(PathTextBound, CountsBytesUpToTheBound) {
    const std::string at_bound = "/" + std::string(9, 'a');
    // The text is one slash and nine letters, 10 bytes, and passes a bound of 10; one more letter
    // makes 11 and is refused. The bound itself is thus still allowed.
    EXPECT_TRUE(valid_path_text(at_bound, 10));
    EXPECT_FALSE(valid_path_text(at_bound + "a", 10));
    EXPECT_TRUE(valid_absolute_path_text(at_bound, 10));
    EXPECT_FALSE(valid_absolute_path_text(at_bound + "a", 10));
    EXPECT_TRUE(single_line_text(at_bound, 10));
    EXPECT_FALSE(single_line_text(at_bound + "a", 10));
    EXPECT_TRUE(single_line_text("/a\xff", 10));
    EXPECT_FALSE(valid_path_text("/a\xff", 10));
    EXPECT_FALSE(single_line_text(""));
    EXPECT_FALSE(single_line_text(std::string("a\0b", 3)));
    EXPECT_FALSE(single_line_text("a\nb"));
    EXPECT_FALSE(single_line_text("a\rb"));
}

// ---- Create-new files and owner-only folders ----

TEST(NewPrivateFile, WritesOnceWithOwnerOnlyBitsAndNeverReplaces) {
    TempDir root;
    const UmaskGuard mask(0277);  // the creation mode alone would give 0400
    const fs::path path = root.path() / "receipt.json";
    ASSERT_TRUE(write_new_private_file(path, "first"));
    EXPECT_EQ(read_file(path), "first");
    EXPECT_EQ(mode_of(path), 0600u);
    // An existing file makes the call fail before it changes anything, so the first content must
    // still be there.
    EXPECT_EQ(write_new_private_file(path, "second").error(), PrivateFileError::IoFailed);
    EXPECT_EQ(read_file(path), "first");

    // The link dangles on purpose: a creation that followed it would succeed and make the file
    // elsewhere, which the check after the call rules out.
    fs::create_symlink(root.path() / "elsewhere", root.path() / "link");
    EXPECT_EQ(write_new_private_file(root.path() / "link", "x").error(), PrivateFileError::IoFailed);
    EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));
    // A missing folder is IoFailed here, while atomic_private_write reports UnsafePath for the
    // same situation.
    EXPECT_EQ(write_new_private_file(root.path() / "missing" / "f", "x").error(), PrivateFileError::IoFailed);
}

TEST(RestrictDirectory, SetsOwnerOnlyBitsWithoutFollowingALink) {
    TempDir root;
    fs::create_directory(root.path() / "open");
    ::chmod((root.path() / "open").c_str(), 0755);
    ASSERT_TRUE(restrict_directory_to_owner(root.path() / "open"));
    EXPECT_EQ(mode_of(root.path() / "open"), 0700u);

    fs::create_directory(root.path() / "real");
    ::chmod((root.path() / "real").c_str(), 0755);
    fs::create_directory_symlink(root.path() / "real", root.path() / "link");
    EXPECT_EQ(restrict_directory_to_owner(root.path() / "link").error(), PrivateFileError::UnsafePath);
    // The refusal alone would not show that the bits behind the link were left as they were, so
    // they are checked too.
    EXPECT_EQ(mode_of(root.path() / "real"), 0755u);
    write_file(root.path() / "file", "", 0600);
    EXPECT_EQ(restrict_directory_to_owner(root.path() / "file").error(), PrivateFileError::UnsafePath);
    EXPECT_EQ(restrict_directory_to_owner(root.path() / "missing").error(), PrivateFileError::UnsafePath);
}

TEST(ExaminedFile, SetsBitsAndReadsTheFileItLookedAtNeverALinksTarget) {
    TempDir root;
    write_file(root.path() / "store.json", "content", 0644);
    auto examined = ExaminedFile::open(root.path() / "store.json");
    ASSERT_TRUE(examined.has_value());
    EXPECT_TRUE(examined->is_regular());
    // The text "content" has seven bytes.
    EXPECT_EQ(examined->info().st_size, 7);
    // The name now leads elsewhere; the bits and the read still reach the file looked at.
    fs::rename(root.path() / "store.json", root.path() / "moved.json");
    write_file(root.path() / "other.json", "other", 0644);
    fs::create_symlink(root.path() / "other.json", root.path() / "store.json");
    ASSERT_TRUE(examined->restrict_mode(0600));
    EXPECT_EQ(examined->read_up_to(100), std::optional<std::string>("content"));
    // The second read starts at the beginning again, as "con" shows, so earlier reads do not move
    // the position. A longer file is cut at the limit, whereas read_bounded_file refuses it.
    EXPECT_EQ(examined->read_up_to(3), std::optional<std::string>("con"));
    EXPECT_EQ(mode_of(root.path() / "moved.json"), 0600u);
    EXPECT_EQ(mode_of(root.path() / "other.json"), 0644u);

    // Opening a link succeeds, so success says nothing about the type. Callers find out through
    // is_regular, and both changing the bits and reading are refused for a link.
    auto link = ExaminedFile::open(root.path() / "store.json");
    ASSERT_TRUE(link.has_value());
    EXPECT_FALSE(link->is_regular()) << "the link itself is examined";
    EXPECT_FALSE(link->restrict_mode(0600));
    EXPECT_EQ(link->read_up_to(100), std::nullopt);
    EXPECT_EQ(mode_of(root.path() / "other.json"), 0644u);
    // The error is a plain errno value here, not a PrivateFileError.
    EXPECT_EQ(ExaminedFile::open(root.path() / "missing").error(), ENOENT);
}

TEST(ExaminedFile, AFileWithoutOwnerReadIsRepairedBeforeItIsRead) {
    TempDir root;
    // Mode 0200 lets the owner write but not read. Opening must therefore work without read
    // access, and for an ordinary user the content can be read only once the bits have been
    // repaired.
    write_file(root.path() / "store.json", "content", 0200);
    auto examined = ExaminedFile::open(root.path() / "store.json");
    ASSERT_TRUE(examined.has_value());
    ASSERT_TRUE(examined->restrict_mode(0600));
    EXPECT_EQ(examined->read_up_to(100), std::optional<std::string>("content"));
}

}  // namespace
}  // namespace wrenfold::common
