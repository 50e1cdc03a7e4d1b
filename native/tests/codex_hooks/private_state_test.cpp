/*
 * Checks how hook storage reports errors, judges path strings, reads files up to a cap and
 * serialises writers through a lock file beside the store. Tables of rows give the inputs and
 * expected results, and the tests that touch the disk work in a temporary folder of their own. The
 * lock is tried with real processes: forked children take it, then report through an exit code or
 * a pipe, and the parent does the asserting. Locks are released by scope, so the inner braces in
 * the tests mark the point of release, and checks placed after them see what a holder leaves
 * behind.
 */
#include "codex_hooks/private_state.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::codex_hooks {
namespace {

namespace fs = std::filesystem;
using tests::PrintTo;
using tests::read_file;
using tests::TempDir;
using tests::write_file;

// ---- The error type ----

struct ErrorCase {
    // Doubles as the expected debug_text, so it must spell the enumerator exactly.
    const char* name;
    CodexHookError error;
    const char* display;
};

// Rows stand in the order of the enumerators, because the test compares a row's index with the
// enumerator's value: UnsafePath is the fifth row and must have the value 4. A new enumerator in
// the middle needs its row at the same place.
const ErrorCase error_cases[] = {
    {"InputTooLarge", CodexHookError::InputTooLarge, "Codex hook input is too large"},
    {"InvalidInput", CodexHookError::InvalidInput, "Codex hook input is invalid"},
    {"UnknownEvent", CodexHookError::UnknownEvent, "Codex hook event is unsupported"},
    {"InvalidIdentifier", CodexHookError::InvalidIdentifier, "Codex hook identity is invalid"},
    {"UnsafePath", CodexHookError::UnsafePath, "Codex hook storage path is unsafe"},
    {"UnsafePermissions", CodexHookError::UnsafePermissions, "Codex hook storage permissions are unsafe"},
    {"InvalidStore", CodexHookError::InvalidStore, "Codex hook state is invalid"},
    {"StoreBusy", CodexHookError::StoreBusy, "Codex hook state is busy"},
    {"PersistenceFailed", CodexHookError::PersistenceFailed, "Codex hook state could not be persisted"},
    {"InvalidConfig", CodexHookError::InvalidConfig, "Codex hook configuration is invalid"},
    {"InvalidCommand", CodexHookError::InvalidCommand, "Codex hook relay command is invalid"},
    {"InvalidReceipt", CodexHookError::InvalidReceipt, "Codex hook install receipt is invalid"},
    {"InvalidOwnership", CodexHookError::InvalidOwnership, "Codex hook ownership binding is invalid"},
    {"AlreadyInstalled", CodexHookError::AlreadyInstalled, "Codex hooks are already installed"},
    {"NotInstalled", CodexHookError::NotInstalled, "Codex hooks are not installed"},
    {"DriftDetected", CodexHookError::DriftDetected, "Codex hook settings have drifted"},
    {"PersistenceUncertain", CodexHookError::PersistenceUncertain,
     "Codex hook persistence completed with uncertain durability"},
};

TEST(CodexHookErrorTexts, SeventeenVariantsInOrderWithTheirTexts) {
    // Adding a row means raising this count as well; a mismatch ends the test before the rows are
    // compared.
    ASSERT_EQ(std::size(error_cases), 17u);
    for (std::size_t i = 0; i < std::size(error_cases); ++i) {
        const auto& row = error_cases[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<std::size_t>(row.error), i);
        EXPECT_EQ(debug_text(row.error), row.name);
        EXPECT_EQ(display_text(row.error), row.display);
    }
}

// ---- Path strings ----

struct BoundCase {
    const char* name;
    // A std::string rather than a C string, so that a row can carry an embedded NUL.
    std::string text;
    bool absolute_bound;  // valid_absolute_bound_path
    // Nothing means the call must succeed and give the text back unchanged; the same holds for the
    // next field.
    std::optional<CodexHookError> bound_string_error;  // path_to_bound_string
    std::optional<CodexHookError> receipt_path_error;  // receipt_bound_path
};

// The three functions disagree on purpose-made rows. A relative path is a fine bound string but
// not a receipt path, and a byte that is not UTF-8 is refused as a bound string but accepted as a
// receipt path. Length does not matter to valid_absolute_bound_path: the longest row has 1 + 32768
// = 32769 bytes and still passes there. The NUL row gives its length, 4, because otherwise the
// text would end at "/a" and be an ordinary absolute path.
const BoundCase bound_cases[] = {
    {"Absolute", "/home/a/.codex/hooks.json", true, std::nullopt, std::nullopt},
    {"Relative", "hooks.json", false, std::nullopt, CodexHookError::InvalidReceipt},
    {"Empty", "", false, CodexHookError::UnsafePath, CodexHookError::InvalidReceipt},
    {"LineFeed", "/a\nb", false, CodexHookError::UnsafePath, CodexHookError::InvalidReceipt},
    {"CarriageReturn", "/a\rb", false, CodexHookError::UnsafePath, CodexHookError::InvalidReceipt},
    {"Nul", std::string("/a\0b", 4), false, CodexHookError::UnsafePath, CodexHookError::InvalidReceipt},
    {"InvalidUtf8", "/a\xff", false, CodexHookError::UnsafePath, std::nullopt},
    {"AtTheBound", "/" + std::string(32767, 'a'), true, std::nullopt, std::nullopt},
    {"OneOverTheBound", "/" + std::string(32768, 'a'), true, CodexHookError::UnsafePath,
     CodexHookError::InvalidReceipt},
};

class BoundPath : public testing::TestWithParam<BoundCase> {};

TEST_P(BoundPath, FollowsTheRulesOfEachUse) {
    const auto& row = GetParam();
    EXPECT_EQ(valid_absolute_bound_path(fs::path(row.text)), row.absolute_bound);
    const auto text = path_to_bound_string(fs::path(row.text));
    if (row.bound_string_error) {
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), *row.bound_string_error);
    } else {
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, row.text);
    }
    const auto path = receipt_bound_path(row.text);
    if (row.receipt_path_error) {
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), *row.receipt_path_error);
    } else {
        ASSERT_TRUE(path);
        // The native bytes are compared, so any normalising of the path on the way would show.
        EXPECT_EQ(path->native(), row.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BoundPath, testing::ValuesIn(bound_cases), tests::RowName{});

// ---- Bounded reads of the two callers ----

struct HookReadCase {
    const char* name;
    std::size_t size;
    mode_t mode;
    std::uint64_t cap;
    // Picks two things at once: the permission rule for the read, and which error a bad size turns
    // into, InvalidReceipt when true or InvalidConfig when false.
    bool strict;
    std::optional<CodexHookError> error;
};

// 4194304 is 4 MiB and is still read, while one byte more is refused, so the cap is inclusive. An
// empty file counts as a bad size and gives the caller's own error. Bad permissions give
// UnsafePermissions for both callers. Group read, 0640, already rules out a receipt, while a
// configuration may be 0644 and is refused only once the group can write, 0664.
const HookReadCase hook_read_cases[] = {
    {"ReceiptAtItsCap", 4194304, 0600, install_receipt_read_cap, true, std::nullopt},
    {"ReceiptOneOver", 4194305, 0600, install_receipt_read_cap, true, CodexHookError::InvalidReceipt},
    {"ReceiptEmpty", 0, 0600, install_receipt_read_cap, true, CodexHookError::InvalidReceipt},
    {"ReceiptGroupReadable", 10, 0640, install_receipt_read_cap, true, CodexHookError::UnsafePermissions},
    {"ConfigWorldReadable", 10, 0644, hooks_config_read_cap, false, std::nullopt},
    {"ConfigGroupWritable", 10, 0664, hooks_config_read_cap, false, CodexHookError::UnsafePermissions},
    {"ConfigEmpty", 0, 0644, hooks_config_read_cap, false, CodexHookError::InvalidConfig},
    {"ConfigOneOver", 1048577, 0644, hooks_config_read_cap, false, CodexHookError::InvalidConfig},
};

class HookBoundedRead : public testing::TestWithParam<HookReadCase> {};

TEST_P(HookBoundedRead, MapsSizeErrorsToTheCaller) {
    const auto& row = GetParam();
    TempDir root;
    const fs::path path = root.path() / "file.json";
    const std::string content(row.size, 'r');
    write_file(path, content, row.mode);
    // A receipt is read as a private file, a configuration as one that is not shared-writable.
    const auto bytes =
        common::read_bounded_file(
            path, row.cap, row.strict ? common::PermissionRule::Private : common::PermissionRule::NotSharedWritable)
            .map_error(bounded_read_error(row.strict ? CodexHookError::InvalidReceipt : CodexHookError::InvalidConfig));
    if (row.error) {
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), *row.error) << debug_text(bytes.error());
    } else {
        ASSERT_TRUE(bytes) << debug_text(bytes.error());
        // The length is enough to show that nothing was cut off, since the content is one repeated
        // letter.
        EXPECT_EQ(bytes->size(), row.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HookBoundedRead, testing::ValuesIn(hook_read_cases), tests::RowName{});

// The steps share one store path and depend on their order: absent, written, present, removed,
// then removed again.
TEST(HookPrivateFiles, ErrorsArriveAsHookErrors) {
    TempDir root;
    const fs::path store = root.path() / "latest-lifecycle.json";
    // Takes the result by value and moves it into map_error, so one lambda serves results of
    // different value types.
    const auto hook = [](auto result) { return std::move(result).map_error(to_codex_hook_error); };
    EXPECT_EQ(hook(common::private_file_exists(store)), false);
    ASSERT_TRUE(hook(common::atomic_private_write(store, "{\"v\":1}")));
    EXPECT_EQ(hook(common::private_file_exists(store)), true);
    EXPECT_TRUE(hook(common::validate_private_location(store)));
    EXPECT_TRUE(hook(common::remove_private_file(store)));
    // Removing a file that is already gone is an error, not a quiet success.
    EXPECT_EQ(hook(common::remove_private_file(store)).error(), CodexHookError::PersistenceFailed);
    // A missing file keeps its own error here; the InvalidReceipt handed to bounded_read_error is
    // used for a bad size, as the rows above show.
    EXPECT_EQ(common::read_bounded_file(store, 10, common::PermissionRule::Private)
                  .map_error(bounded_read_error(CodexHookError::InvalidReceipt))
                  .error(),
              CodexHookError::PersistenceFailed);

    // The target does not exist, so a check that followed the link would see just a missing file.
    // UnsafePath shows that the link itself is judged.
    fs::create_symlink("/nonexistent", root.path() / "link.json");
    EXPECT_EQ(hook(common::validate_private_location(root.path() / "link.json")).error(), CodexHookError::UnsafePath);
    // A missing parent folder counts as a failed write, not as a bad path; the directory sync
    // below reports it the same way.
    EXPECT_EQ(hook(common::PrivateTemporary::create(root.path() / "missing", "x")).error(),
              CodexHookError::PersistenceFailed);
    EXPECT_EQ(hook(common::sync_directory(root.path() / "missing")).error(), CodexHookError::PersistenceFailed);
    EXPECT_TRUE(hook(common::sync_directory(root.path())));

    const fs::path directory = root.path() / "codex-hooks";
    ASSERT_TRUE(hook(common::ensure_private_directory(directory)));
    // A candidate need not exist yet, so this succeeds with no receipt in the folder. The next
    // call asks for an existing file at the same path and fails.
    EXPECT_EQ(hook(common::canonical_private_candidate(directory / "install-receipt.json")),
              directory / "install-receipt.json");
    EXPECT_EQ(hook(common::canonical_existing_private_file(directory / "install-receipt.json")).error(),
              CodexHookError::UnsafePath);
    EXPECT_EQ(hook(common::canonical_candidate(fs::path("/nonexistent/a/b"))).error(), CodexHookError::UnsafePath);
    EXPECT_EQ(hook(common::canonical_executable(fs::path("relative"))).error(), CodexHookError::UnsafePath);
    ::chmod(root.path().c_str(), 0777);
    // The new folder does not exist yet, so the refusal comes from its parent, which everyone may
    // write to at this point.
    EXPECT_EQ(hook(common::ensure_private_directory(root.path() / "other")).error(), CodexHookError::UnsafePermissions);
    ::chmod(root.path().c_str(), 0700);
}

// ---- The store lock ----

std::string lock_name_of(const fs::path& store) { return "." + store.filename().string() + ".vellumgate-lock"; }

// A relay takes the store lock on every hook event, so its file is made once and kept: no holder
// creates, writes or deletes a file on the way.
TEST(StoreLockFile, IsOnePrivateFileKeptUnwrittenForEveryHolder) {
    TempDir root;
    const fs::path store = root.path() / "latest-lifecycle.json";
    // Spelled out rather than built with lock_name_of, so a change to the naming fails here even
    // if the helper is changed along with it.
    const fs::path lock_path = root.path() / ".latest-lifecycle.json.vellumgate-lock";
    ino_t first_inode = 0;
    for (int holder = 0; holder < 3; ++holder) {
        SCOPED_TRACE(holder);
        {
            // The lock goes at the end of this block, so the checks below see the file as a
            // released holder leaves it.
            auto lock = StoreLock::acquire(store);
            ASSERT_TRUE(lock) << debug_text(lock.error());
            EXPECT_EQ(lock->lock_path(), lock_path);
        }
        struct stat info {};
        ASSERT_EQ(::lstat(lock_path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        // No holder has written a token: with this life of the lock the file's content carries no
        // meaning.
        EXPECT_EQ(info.st_size, 0);
        // The first holder's inode is the yardstick for the later ones; deleting and remaking the
        // file between holders could change it.
        if (holder == 0) first_inode = info.st_ino;
        EXPECT_EQ(info.st_ino, first_inode);
    }
}

// The other life of the same lock, for records of which there are many (a workflow's runs): the
// holder writes its token into a file of its own and deletes it on release.
TEST(RemovedLockFile, HoldsTheTokenAndRemovesItOnRelease) {
    TempDir root;
    const fs::path store = root.path() / "latest-lifecycle.json";
    {
        // The last argument chooses the life of the file. StoreLock::acquire without it keeps the
        // file, as the test above shows.
        auto lock = common::FileLock::acquire(store, store_lock_patience, common::LockFileLife::RemovedOnRelease);
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->lock_path(), root.path() / ".latest-lifecycle.json.vellumgate-lock");
        const std::string prefix = std::to_string(::getpid()) + ":";
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" check.
        EXPECT_EQ(lock->token().rfind(prefix, 0), 0u);
        EXPECT_EQ(lock->token().back(), '\n');
        // Between the prefix and the closing line feed only digits may stand. For the token
        // "4242:17\n" the prefix has 5 characters, the first non-digit after it is at 7, and the
        // size is 8.
        EXPECT_EQ(lock->token().find_first_not_of("0123456789", prefix.size()), lock->token().size() - 1);
        EXPECT_EQ(read_file(lock->lock_path()), lock->token());
        struct stat info {};
        ASSERT_EQ(::lstat(lock->lock_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    EXPECT_FALSE(fs::exists(root.path() / lock_name_of(store)));
}

TEST(StoreLockFile, SecondHolderWaitsAboutAHundredMillisecondsThenIsBusy) {
    TempDir root;
    const fs::path store = root.path() / "latest-lifecycle.json";
    // Both locks are taken in this one process: the second attempt is shut out all the same, so no
    // child is needed.
    auto first = StoreLock::acquire(store);
    ASSERT_TRUE(first);
    const auto start = std::chrono::steady_clock::now();
    const auto second = StoreLock::acquire(store);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CodexHookError::StoreBusy);
    // Only a lower bound, a little under the nominal 100 ms to allow for timing slack. A loaded
    // machine can make the wait longer, so no upper bound is checked.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_EQ(read_file(first->lock_path()), "");  // the waiter did not touch it
}

TEST(StoreLockFile, LockReplacedBySomeoneElseIsLeftInPlace) {
    TempDir root;
    const fs::path store = root.path() / "latest-lifecycle.json";
    fs::path lock_path;
    {
        auto lock = StoreLock::acquire(store);
        ASSERT_TRUE(lock);
        lock_path = lock->lock_path();
        // Foreign content is put at the lock's path while the lock is held. The release at the end
        // of the block must neither delete the file nor rewrite it.
        write_file(lock_path, "4242:8\n", 0600);
    }
    ASSERT_TRUE(fs::exists(lock_path));
    EXPECT_EQ(read_file(lock_path), "4242:8\n");
}

struct BadLockCase {
    const char* name;
    // Puts something other than a regular file at the lock's path before the lock is tried. A
    // plain function pointer is enough because the rows' lambdas capture nothing.
    void (*layout)(const fs::path& lock_path);
    CodexHookError error;
};

const BadLockCase bad_lock_cases[] = {
    {"Symlink", [](const fs::path& lock) { fs::create_symlink("/nonexistent", lock); }, CodexHookError::UnsafePath},
    {"SymlinkToPrivateFile",
     [](const fs::path& lock) {
         // The target is a regular file with mode 0600, so nothing but the link itself can be the
         // reason for the refusal.
         write_file(lock.parent_path() / "elsewhere", "", 0600);
         fs::create_symlink(lock.parent_path() / "elsewhere", lock);
     },
     CodexHookError::UnsafePath},
    {"Directory", [](const fs::path& lock) { fs::create_directory(lock); }, CodexHookError::UnsafePath},
    {"Fifo", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, CodexHookError::UnsafePath},
};

class StoreLockRefusal : public testing::TestWithParam<BadLockCase> {};

TEST_P(StoreLockRefusal, RefusesALockFileThatIsNotPrivate) {
    const auto& row = GetParam();
    TempDir root;
    const fs::path store = root.path() / "latest-lifecycle.json";
    row.layout(root.path() / lock_name_of(store));
    const auto lock = StoreLock::acquire(store);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), row.error) << debug_text(lock.error());
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreLockRefusal, testing::ValuesIn(bad_lock_cases), tests::RowName{});

// ---- Lock files left with other bits, seen by a user without root's way past them ----

constexpr uid_t nobody = 65534;

// Runs `body` in a child process as a user to whom file bits apply: nobody when this test runs
// as root, else the user running it. The child's exit code, or nothing when the switch to nobody
// is impossible here.
template <class Body>
std::optional<int> as_ordinary_user(Body body) {
    // The child works on a copy of this process's memory, so `body` can read what it captured, but
    // changes it makes to variables are lost. Only its exit code comes back, which limits the
    // result to 0 to 255.
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // Groups go first, then the group id, then the user id, since after setuid the process
        // would no longer have the right to change the others. A process that is not root skips
        // all three calls and runs `body` as it is.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    // The code 99 is reserved for a failed switch, so `body` must not return it. A child that
    // ended by a signal also gives nothing.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 99) return std::nullopt;
    return WEXITSTATUS(status);
}

// A folder the ordinary user owns, private, inside a test folder they may pass through.
struct OrdinaryUserFolder {
    // Declared first because members are initialised in order: `store` is built from `root`, and
    // `lock_path` from both.
    TempDir root;
    fs::path store = root.path() / "latest-lifecycle.json";
    fs::path lock_path = root.path() / lock_name_of(store);

    // Without root there is nothing to hand over, as the user already owns the folder. With root
    // the folder goes to nobody, who could otherwise not create files in it.
    bool hand_to_ordinary_user() const { return ::geteuid() != 0 || ::chown(root.path().c_str(), nobody, nobody) == 0; }
};

// What the child saw while holding the lock: 0 when it held it with the file at exactly 0600, its
// own, and a second taker shut out; otherwise 10 + the error, or 1 for a wrong file.
int hold_and_check(const fs::path& store) {
    auto lock = StoreLock::acquire(store);
    // The offset keeps errors apart from the results 0 and 1: StoreBusy has the value 7 and comes
    // back as 17. The largest error gives 26, well clear of the reserved 99.
    if (!lock) return 10 + static_cast<int>(lock.error());
    struct stat info {};
    if (::lstat(lock->lock_path().c_str(), &info) != 0 || (info.st_mode & 07777) != 0600 ||
        info.st_uid != ::geteuid()) {
        return 1;
    }
    // A separate open gives its own open file description, which flock treats as another taker
    // even within the same process. Reading rights are enough for flock.
    const int other = ::open(lock->lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (other < 0) return 1;
    // LOCK_NB turns waiting into an immediate failure. Only EWOULDBLOCK means that someone holds
    // the lock; another errno does not count as being shut out.
    const bool shut_out = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(other);
    return shut_out ? 0 : 1;
}

// A holder killed between creating the lock file and setting its bits leaves what the umask
// gave (0400 under umask 0277); the next holder of the same user takes the lock and repairs them.
TEST(StoreLockLeftoverBits, OwnLockFileWithOtherBitsIsTakenAndRepaired) {
    // Too few bits and too many are both tried: 0400 lacks write, 0200 lacks read and 0000 lacks
    // both, while 0644, 0640 and 0700 grant more than 0600.
    const mode_t modes[] = {0400, 0000, 0200, 0644, 0640, 0700};
    for (const mode_t mode : modes) {
        SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
        OrdinaryUserFolder folder;
        ASSERT_TRUE(folder.hand_to_ordinary_user());
        write_file(folder.lock_path, "4242:7\n", mode);
        if (::geteuid() == 0) {
            // The file was just written by root, so it needs its own change of owner; handing over
            // the folder does not change the files in it.
            ASSERT_EQ(::chown(folder.lock_path.c_str(), nobody, nobody), 0);
        }
        const auto seen = as_ordinary_user([&] { return hold_and_check(folder.store); });
        if (!seen) GTEST_SKIP() << "cannot switch to user nobody here, so file bits cannot be tried as they apply";
        EXPECT_EQ(*seen, 0);
        struct stat info {};
        ASSERT_EQ(::lstat(folder.lock_path.c_str(), &info), 0);  // released and kept like any lock file of ours
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// A lock file of another owner is never changed, and refused unless it is private.
TEST(StoreLockLeftoverBits, LockFileOfAnotherOwnerIsRefusedAndKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a lock file of another owner needs root";
    // 0600 is among them although its bits are right: there the owner alone is the reason for the
    // refusal.
    const mode_t modes[] = {0644, 0600, 0400};
    for (const mode_t mode : modes) {
        SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
        OrdinaryUserFolder folder;
        ASSERT_TRUE(folder.hand_to_ordinary_user());
        write_file(folder.lock_path, "4242:7\n", mode);  // owned by root
        const auto seen = as_ordinary_user([&] { return hold_and_check(folder.store); });
        if (!seen) GTEST_SKIP() << "cannot switch to user nobody here, so file bits cannot be tried as they apply";
        // Any error from acquire will do, whichever one it is; 0 and 1 would both mean that the
        // lock had been taken.
        EXPECT_GE(*seen, 10);
        struct stat info {};
        ASSERT_EQ(::lstat(folder.lock_path.c_str(), &info), 0);
        // The ordinary user owns the folder and could therefore delete or replace the file in it.
        // Unchanged bits, owner and content show that the lock code did not take that way round.
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(read_file(folder.lock_path), "4242:7\n");
    }
}

TEST(StoreLockStale, LeftoverLockFileWithoutAHolderDoesNotBlock) {
    TempDir root;
    const fs::path store = root.path() / "latest-lifecycle.json";
    const fs::path lock_path = root.path() / lock_name_of(store);
    // No process has this file locked. Its content looks like a holder's token, but that alone
    // must not keep anyone out.
    write_file(lock_path, "999999:12345678901\n", 0600);
    {
        auto lock = StoreLock::acquire(store);
        ASSERT_TRUE(lock) << debug_text(lock.error());
    }
    EXPECT_EQ(read_file(lock_path), "999999:12345678901\n");  // an earlier holder's file, taken as it is
}

// A relay that is killed while it holds the lock must not stop every later event from being
// stored: the kernel drops its advisory lock, and its leftover lock file is taken over.
TEST(StoreLockStale, HolderKilledWhileHoldingDoesNotBlockTheNext) {
    TempDir root;
    const fs::path store = root.path() / "latest-lifecycle.json";
    // The child reports over this pipe once it has tried the lock, so the parent does not test for
    // a holder too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto lock = StoreLock::acquire(store);
        const char state = lock ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        // The loop never ends, so the lock's destructor does not run in the child; pause alone
        // would return after a handled signal.
        while (true) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char state = 0;
    // The parent has closed its own writing end, so a child that dies early shows as end of file,
    // with read returning 0, instead of leaving the test hanging.
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(state, 'y');

    // While it lives, it holds the lock.
    const auto while_alive = StoreLock::acquire(store);
    ASSERT_FALSE(while_alive);
    EXPECT_EQ(while_alive.error(), CodexHookError::StoreBusy);

    // SIGKILL cannot be caught, so the child gets no chance to release the lock itself.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting comes before the next acquire: once the child has been reaped its descriptors are
    // closed, and with them its advisory lock is gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const fs::path lock_path = root.path() / lock_name_of(store);
    ASSERT_TRUE(fs::exists(lock_path));  // the dead holder's file stays behind

    {
        auto lock = StoreLock::acquire(store);
        ASSERT_TRUE(lock) << debug_text(lock.error());
        ASSERT_TRUE(common::atomic_private_write(store, "{\"stored\":true}"));
    }
    EXPECT_TRUE(fs::exists(lock_path));
    EXPECT_EQ(read_file(store), "{\"stored\":true}");
}

// Several processes run read-modify-write cycles on one counter under the lock. Mutual
// exclusion shows as no overlap (an exclusively created marker) and no lost increment.
// How the processes of a row take the lock: all keeping its file, all removing it, or (relays and
// the application at once) every other process removing the file the others keep.
struct LockProcessesRow {
    const char* name;
    // Gets the child's number, 0 to 3, and is called in the child for each attempt.
    common::LockFileLife (*life_of)(int process);
    std::optional<bool> lock_file_left;  // nothing: whoever held it last decides
};

// In the mixed row children 0 and 2 keep the file while 1 and 3 delete it. A taker may then have
// opened a file that is deleted before its lock is granted. If two children held locks on two
// different files at once, the marker or the final count would show it.
const LockProcessesRow lock_processes_rows[] = {
    {"Kept", [](int) { return common::LockFileLife::Kept; }, true},
    {"RemovedOnRelease", [](int) { return common::LockFileLife::RemovedOnRelease; }, false},
    {"Mixed",
     [](int process) { return process % 2 == 0 ? common::LockFileLife::Kept : common::LockFileLife::RemovedOnRelease; },
     std::nullopt},
};

class StoreLockProcesses : public testing::TestWithParam<LockProcessesRow> {};

TEST_P(StoreLockProcesses, SerialiseTheReadCompareWrite) {
    const auto& row = GetParam();
    TempDir root;
    const fs::path store = root.path() / "counter";
    const fs::path marker = root.path() / "inside";
    write_file(store, "0", 0600);
    constexpr int processes = 4;
    constexpr int rounds = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The header has no increment: a round counts only once its write is done, so an
            // attempt that ended in StoreBusy is repeated, not lost.
            for (int round = 0; round < rounds;) {
                auto lock = StoreLock::acquire(store, row.life_of(p));
                if (!lock) {
                    if (lock.error() == CodexHookError::StoreBusy) {
                        continue;  // a slow neighbour under the sanitizers; try the round again
                    }
                    ::_exit(2);
                }
                // O_EXCL makes the open fail when the marker already exists, which under a working
                // lock cannot happen.
                const int inside = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                if (inside < 0) {
                    ::_exit(3);  // someone else is inside too
                }
                ::close(inside);
                const auto value = common::read_bounded_file(store, 64, common::PermissionRule::Private);
                if (!value) {
                    ::_exit(4);
                }
                const std::string next = std::to_string(std::stoi(*value) + 1);
                // The counter is deliberately rewritten in place, not through an atomic
                // replacement: O_TRUNC leaves it empty for a moment, so a reader that got in
                // without the lock could find no number.
                const int fd = ::open(store.c_str(), O_WRONLY | O_TRUNC);
                if (fd < 0 || ::write(fd, next.data(), next.size()) != static_cast<ssize_t>(next.size())) {
                    ::_exit(5);
                }
                ::close(fd);
                ::unlink(marker.c_str());
                // The marker has just been deleted, and the lock is released only when this pass
                // ends. In the opposite order the next holder could still find the marker and exit
                // with 3.
                ++round;
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The code tells which step failed: 2 for a lock error other than busy, 3 for an overlap,
        // 4 for the read and 5 for the write.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Four children with 150 rounds each must give 600; two that read the same value would lose an
    // increment and leave less.
    EXPECT_EQ(read_file(store), std::to_string(processes * rounds));
    // The mixed row has no expected value, because whether the file remains depends on which child
    // released the lock last.
    if (row.lock_file_left) {
        EXPECT_EQ(fs::exists(root.path() / lock_name_of(store)), *row.lock_file_left);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreLockProcesses, testing::ValuesIn(lock_processes_rows), tests::RowName{});

}  // namespace
}  // namespace wrenfold::codex_hooks
