/*
 * Lays out small folders on disk and checks how the reconciliation marker is read, validated,
 * written and cleared. The state comes from two files together, the marker and its pending form,
 * so the tests vary which of them exist and in what condition. Writing leads from absent or
 * pending to present, and clearing leads back to absent. A state that the reader reports as an
 * error is refused by both calls and left as it was found. The two fixtures give each test its own
 * temporary folder, forced to mode 0700.
 */
#include "codex_cli_sessions/marker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process_limits.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_cli_sessions {
namespace {

using tests::names_in;
using tests::put_file;

namespace fs = std::filesystem;
using tests::FileSizeCap;
using tests::PrintTo;
using tests::read_file;
using tests::TempDir;
using tests::UmaskGuard;
using tests::write_file;

// The valid text is 39 bytes long, 38 characters and a line feed, so substr(0, 38) in the rows
// below gives a text that lacks the line feed and nothing else.
const std::string content(reconciliation_marker_content);
const std::string marker(reconciliation_marker_name);
const std::string pending(pending_reconciliation_marker_name);
// Has the form of a session receipt's file name. It stands for the other files in the folder,
// which writing and clearing a marker must leave alone.
const std::string receipt_name = std::string(64, 'a') + ".json";

// Uses lstat, so a symbolic link is reported as itself and not as its target. A missing path
// throws, which gtest reports as a failure of the running test.
struct stat look(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path.string());
    return info;
}

class MarkerFolder : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(m_root);
        // Creating a directory obeys the umask, so the mode is replaced afterwards to get 0700
        // whatever mask the test run has.
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path& base() const { return m_dir.path(); }
    const fs::path& root() const { return m_root; }

private:
    // Must stay above m_root: members are initialised in the order of declaration, and m_root is
    // built from this path.
    TempDir m_dir;
    fs::path m_root = m_dir.path() / "codex-cli-sessions";
};

// ---- Reading the state ----

using Layout = std::function<void(const fs::path& root, const fs::path& base)>;

struct StateRow {
    const char* name;
    // Gets the folder and its parent. The target of a link goes into the parent, so that it does
    // not show up among the folder's names.
    Layout setup;
    std::optional<ReconciliationMarkerState> state;  // none: `RegistryUnavailable`
};

class MarkerState : public testing::TestWithParam<StateRow> {
protected:
    void SetUp() override {
        fs::create_directory(m_root);
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::replace);
    }
    TempDir m_dir;
    fs::path m_root = m_dir.path() / "codex-cli-sessions";
};

TEST_P(MarkerState, CombinesBothFiles) {
    GetParam().setup(m_root, m_dir.path());
    // Taken after the setup and before the read, so the comparison at the end shows what the read
    // itself did to the folder.
    const auto before = names_in(m_root);
    const auto state = reconciliation_marker_state(m_root);
    if (GetParam().state) {
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(*state, *GetParam().state);
    } else {
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error(), CodexCliSessionError::RegistryUnavailable);
    }
    // Reading never repairs anything.
    EXPECT_EQ(names_in(m_root), before);
}

// A file counts if it is a regular file with exactly the right 39 bytes and mode 0600. A narrower
// mode such as 0400 is refused like a wider one, and the text ending in v2 has the right length
// but fails on its bytes. Two valid files together are an error, while a valid pending file alone
// is a state of its own.
INSTANTIATE_TEST_SUITE_P(
    Files, MarkerState,
    testing::Values(
        StateRow{"NeitherFile", [](auto&, auto&) {}, ReconciliationMarkerState::Absent},
        StateRow{"OnlyOtherFiles",
                 [](auto& root, auto&) {
                     put_file(root, receipt_name, "{}");
                     // The marker's text under another name: the name decides whether a file is
                     // looked at, not its content.
                     put_file(root, "reconciliation-required.json", content);
                 },
                 ReconciliationMarkerState::Absent},
        StateRow{"MarkerOnly", [](auto& root, auto&) { put_file(root, marker, content); },
                 ReconciliationMarkerState::Present},
        StateRow{"PendingOnly", [](auto& root, auto&) { put_file(root, pending, content); },
                 ReconciliationMarkerState::PendingOnly},
        StateRow{"BothValid",
                 [](auto& root, auto&) {
                     put_file(root, marker, content);
                     put_file(root, pending, content);
                 },
                 std::nullopt},
        StateRow{"WithoutFinalLineFeed", [](auto& root, auto&) { put_file(root, marker, content.substr(0, 38)); },
                 std::nullopt},
        StateRow{"ExtraLineFeed", [](auto& root, auto&) { put_file(root, marker, content + "\n"); }, std::nullopt},
        StateRow{"SameLengthOtherText",
                 [](auto& root, auto&) { put_file(root, marker, "vellumgate-codex-cli-reconciliation-v2\n"); },
                 std::nullopt},
        StateRow{"Empty", [](auto& root, auto&) { put_file(root, marker, ""); }, std::nullopt},
        StateRow{"GroupReadable", [](auto& root, auto&) { put_file(root, marker, content, 0644); }, std::nullopt},
        StateRow{"OwnerReadOnly", [](auto& root, auto&) { put_file(root, marker, content, 0400); }, std::nullopt},
        StateRow{"SymlinkToValidMarker",
                 [](auto& root, auto& base) {
                     put_file(base, "real-marker", content);
                     // The target would be valid as a marker by itself, so the link is the one
                     // reason for the error.
                     fs::create_symlink(base / "real-marker", root / marker);
                 },
                 std::nullopt},
        StateRow{"DirectoryNamedMarker", [](auto& root, auto&) { fs::create_directory(root / marker); }, std::nullopt},
        StateRow{"Fifo",
                 [](auto& root, auto&) {
                     // Opening a FIFO for reading normally blocks until a writer comes, so a
                     // reader that did this would hang here instead of returning an error.
                     if (::mkfifo((root / marker).c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                 },
                 std::nullopt},
        StateRow{"InvalidPendingAlone", [](auto& root, auto&) { put_file(root, pending, "x"); }, std::nullopt},
        StateRow{"InvalidPendingBesideMarker",
                 [](auto& root, auto&) {
                     put_file(root, marker, content);
                     // The marker alone would read as present. Mode 0640 on the file beside it
                     // turns the whole state into an error.
                     put_file(root, pending, content, 0640);
                 },
                 std::nullopt}),
    tests::RowName{});

// A path that is no folder, and an empty path, must give an error. If they read as absent, a
// caller would take a wrong path for a folder without a marker.
TEST(MarkerStateRoot, ARootThatIsAFileIsNotAbsent) {
    const TempDir dir;
    write_file(dir.path() / "file", "x", 0600);
    EXPECT_FALSE(reconciliation_marker_state(dir.path() / "file").has_value());
    EXPECT_FALSE(reconciliation_marker_state(fs::path()).has_value());
}

// Text and mode are valid and root can read the file, so the owner is the one thing left to
// refuse. Clearing refuses too, and the file stays.
TEST_F(MarkerFolder, AMarkerOfAnotherOwnerIsInvalid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    put_file(root(), marker, content);
    ASSERT_EQ(::chown((root() / marker).c_str(), 54321, 54321), 0);
    EXPECT_FALSE(validate_reconciliation_marker(root() / marker).has_value());
    EXPECT_FALSE(reconciliation_marker_state(root()).has_value());
    EXPECT_FALSE(clear_reconciliation_marker(root()).has_value());
    EXPECT_TRUE(fs::exists(root() / marker));
}

// The check looks at the file and not at its name. A missing file is an error here, while the
// state reader reports a missing marker as absent.
TEST_F(MarkerFolder, ValidatesOneFileByItsPath) {
    put_file(root(), "any-name", content);
    EXPECT_TRUE(validate_reconciliation_marker(root() / "any-name").has_value());
    EXPECT_FALSE(validate_reconciliation_marker(root() / "absent").has_value());
    EXPECT_FALSE(validate_reconciliation_marker(fs::path()).has_value());
}

// ---- Writing ----

TEST_F(MarkerFolder, WritingFromAbsentLeavesOnlyAPrivateMarker) {
    // The mask 0277 would cut a file created with 0600 down to 0400, a mode the state reader
    // rejects. The 0600 expected below can therefore not come from the creation mode alone.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        fs::remove(root() / marker);
        put_file(root(), receipt_name, "{}");
        // Set once the files of this round are in place, so the mask does not affect the setup. It
        // ends with the round.
        const UmaskGuard umask_guard(mask);
        ASSERT_TRUE(write_reconciliation_marker(root()).has_value());
        EXPECT_EQ(read_file(root() / marker), content);
        EXPECT_EQ(look(root() / marker).st_mode & 07777, 0600u);
        // The names come sorted, with the receipt first. A pending file left behind by the write
        // would show up here.
        EXPECT_EQ(names_in(root()), (std::vector<std::string>{receipt_name, marker}));
        EXPECT_EQ(read_file(root() / receipt_name), "{}");
        EXPECT_EQ(reconciliation_marker_state(root()), ReconciliationMarkerState::Present);
    }
}

TEST_F(MarkerFolder, WritingCompletesAPendingMarkerWithoutRewritingIt) {
    put_file(root(), pending, content);
    const auto pending_inode = look(root() / pending).st_ino;
    ASSERT_TRUE(write_reconciliation_marker(root()).has_value());
    EXPECT_EQ(names_in(root()), std::vector<std::string>{marker});
    // The same inode under the new name shows that the pending file itself was put in place. A
    // copy made while it still existed would have another number.
    EXPECT_EQ(look(root() / marker).st_ino, pending_inode);
    EXPECT_EQ(read_file(root() / marker), content);
}

TEST_F(MarkerFolder, WritingOverAPresentMarkerTouchesNothing) {
    put_file(root(), marker, content);
    const auto before = look(root() / marker);
    ASSERT_TRUE(write_reconciliation_marker(root()).has_value());
    const auto after = look(root() / marker);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Rewriting the same bytes in place would keep the inode and the text, so the modification
    // time is what would give it away.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(names_in(root()), std::vector<std::string>{marker});
}

TEST_F(MarkerFolder, WritingRefusesABrokenStateAndLeavesItAlone) {
    struct Row {
        const char* name;
        Layout setup;
        // The names expected after the refusal, in sorted order, where the pending name comes
        // before the marker.
        std::vector<std::string> left;
    };
    const Row rows[] = {
        {"BothFiles",
         [](auto& r, auto&) {
             put_file(r, marker, content);
             put_file(r, pending, content);
         },
         {pending, marker}},
        {"GroupReadableMarker", [](auto& r, auto&) { put_file(r, marker, content, 0644); }, {marker}},
        {"ShortPending", [](auto& r, auto&) { put_file(r, pending, content.substr(0, 38)); }, {pending}},
        {"PendingIsASymlink",
         [](auto& r, auto& b) {
             put_file(b, "elsewhere", content);
             fs::create_symlink(b / "elsewhere", r / pending);
         },
         {pending}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one folder, so whatever the previous row left is removed first. Removing
        // a link does not touch its target.
        for (const auto& name : names_in(root())) {
            fs::remove(root() / name);
        }
        row.setup(root(), base());
        const auto result = write_reconciliation_marker(root());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodexCliSessionError::RegistryUnavailable);
        EXPECT_EQ(names_in(root()), row.left);
    }
    // The target of the link lies in the parent folder, out of reach of the removal at the top of
    // the loop, and must still hold its text.
    EXPECT_EQ(read_file(base() / "elsewhere"), content);
}

TEST_F(MarkerFolder, AWriteThatFailsPartwayLeavesTheFolderWritable) {
    {
        // With 20 bytes allowed, the 39-byte text cannot be completed, so the write fails after it
        // has begun. The cap ends with the block.
        const FileSizeCap cap(20);
        const auto result = write_reconciliation_marker(root());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodexCliSessionError::RegistryUnavailable);
    }
    // A partial file left here would read as a broken state, and every later write would be
    // refused, as the row with the short pending file shows.
    EXPECT_TRUE(names_in(root()).empty());
    EXPECT_EQ(reconciliation_marker_state(root()), ReconciliationMarkerState::Absent);
    ASSERT_TRUE(write_reconciliation_marker(root()).has_value());
    EXPECT_EQ(reconciliation_marker_state(root()), ReconciliationMarkerState::Present);
}

// Writing does not create the folder it is given, so the folder must exist before the call.
TEST_F(MarkerFolder, WritingIntoAMissingFolderFails) {
    EXPECT_FALSE(write_reconciliation_marker(root() / "absent").has_value());
    EXPECT_FALSE(fs::exists(root() / "absent"));
}

// ---- Clearing ----

TEST_F(MarkerFolder, ClearingAnAbsentMarkerTouchesNothing) {
    put_file(root(), receipt_name, "{}");
    // Taken after the receipt is written. Adding or removing an entry later would change the
    // folder's modification time even if the names ended up the same.
    const auto before = look(root());
    ASSERT_TRUE(clear_reconciliation_marker(root()).has_value());
    EXPECT_EQ(names_in(root()), std::vector<std::string>{receipt_name});
    EXPECT_EQ(read_file(root() / receipt_name), "{}");
    EXPECT_EQ(look(root()).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(MarkerFolder, ClearingRemovesEitherValidFile) {
    // Each round ends with the receipt alone in the folder, so the second round starts without the
    // file of the first.
    for (const auto& name : {marker, pending}) {
        SCOPED_TRACE(name);
        put_file(root(), name, content);
        put_file(root(), receipt_name, "{}");
        ASSERT_TRUE(clear_reconciliation_marker(root()).has_value());
        EXPECT_EQ(names_in(root()), std::vector<std::string>{receipt_name});
        EXPECT_EQ(reconciliation_marker_state(root()), ReconciliationMarkerState::Absent);
    }
}

// Clearing follows the same rule as writing: a file it cannot validate is not deleted, although
// deleting is its purpose.
TEST_F(MarkerFolder, ClearingRefusesABrokenStateAndLeavesItAlone) {
    struct Row {
        const char* name;
        Layout setup;
        std::vector<std::string> left;
    };
    const Row rows[] = {
        {"BothFiles",
         [](auto& r, auto&) {
             put_file(r, marker, content);
             put_file(r, pending, content);
         },
         {pending, marker}},
        {"MarkerWithoutLineFeed", [](auto& r, auto&) { put_file(r, marker, content.substr(0, 38)); }, {marker}},
        {"GroupReadablePending", [](auto& r, auto&) { put_file(r, pending, content, 0644); }, {pending}},
        {"MarkerIsASymlink",
         [](auto& r, auto& b) {
             put_file(b, "elsewhere", content);
             fs::create_symlink(b / "elsewhere", r / marker);
         },
         {marker}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& name : names_in(root())) {
            fs::remove(root() / name);
        }
        row.setup(root(), base());
        const auto result = clear_reconciliation_marker(root());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodexCliSessionError::RegistryUnavailable);
        EXPECT_EQ(names_in(root()), row.left);
    }
    EXPECT_EQ(read_file(base() / "elsewhere"), content);
}

TEST_F(MarkerFolder, WriteAndClearCycleAgain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(write_reconciliation_marker(root()).has_value());
        // The second write finds the marker present, and the second clear below finds it absent.
        // Both succeed without work, so a caller may repeat either call.
        ASSERT_TRUE(write_reconciliation_marker(root()).has_value());
        EXPECT_EQ(reconciliation_marker_state(root()), ReconciliationMarkerState::Present);
        ASSERT_TRUE(clear_reconciliation_marker(root()).has_value());
        ASSERT_TRUE(clear_reconciliation_marker(root()).has_value());
        EXPECT_EQ(reconciliation_marker_state(root()), ReconciliationMarkerState::Absent);
        EXPECT_TRUE(names_in(root()).empty());
    }
}

}  // namespace
}  // namespace wrenfold::codex_cli_sessions
