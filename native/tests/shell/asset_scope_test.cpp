/*
 * Builds a small tree of files, folders, links and a FIFO, then checks which paths an AssetScope
 * resolves after which grants. A granting call returns std::nullopt on success and an error text
 * on refusal, while resolve returns the real path of an allowed file or std::nullopt. A table
 * covers single grants. The later tests cover grants that add up, repeat, are refused or are
 * withdrawn, and use a new scope wherever an earlier grant would blur the result.
 */
#include "shell/asset_scope.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::shell {
namespace {

using tests::PrintTo;

namespace fs = std::filesystem;
using tests::TempDir;
using tests::write_file;

// root/
//   allowed/file.txt  allowed/sub/deep.txt  allowed/pipe (a FIFO)
//   allowed/link-out -> outside/secret.txt
//   allowed-sibling/file.txt   (shares "allowed" as a name prefix)
//   outside/secret.txt  outside/other.txt
//   outside/link-in -> allowed/file.txt
//   outside/dir-link -> allowed
class AssetScopeTree : public testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test and runs this before its body, so a test
    // may rename or change the tree without touching the next one.
    void SetUp() override {
        write_file(root("allowed/file.txt"), "file");
        write_file(root("allowed/sub/deep.txt"), "deep");
        write_file(root("allowed-sibling/file.txt"), "sibling");
        write_file(root("outside/secret.txt"), "secret");
        write_file(root("outside/other.txt"), "other");
        // The two file links are opposites: this one has an allowed name and a target outside, the
        // next an outside name and an allowed target. Together they show whether a check goes by
        // the name or by the real file.
        fs::create_symlink(root("outside/secret.txt"), root("allowed/link-out"));
        fs::create_symlink(root("allowed/file.txt"), root("outside/link-in"));
        fs::create_directory_symlink(root("allowed"), root("outside/dir-link"));
        // A FIFO exists and lies in the allowed folder but is no regular file, so it tells a test
        // for existence apart from a test for the file's type. If it can't be made, the test body
        // is not run.
        ASSERT_EQ(mkfifo(root("allowed/pipe").c_str(), 0600), 0);
    }

    // Without an argument this gives the tree's own folder, which the resolve test uses as working
    // folder.
    [[nodiscard]] std::string root(std::string_view relative = "") const {
        return relative.empty() ? m_dir.path().string() : m_dir.at(relative);
    }

private:
    TempDir m_dir;
};

// The folder grants are for "allowed", the first without its subfolders. The single file is
// "outside/secret.txt", which "allowed/link-out" points to.
enum class Grant { FolderOnly, FolderRecursive, SingleFile };

struct ResolveCase {
    const char* name;
    Grant grant;
    const char* path;  // under the tree's root, or as it is when `relative` is set
    const char* resolved;  // under the tree's root; nullptr when refused
    bool relative = false;
};

// Takes the parameter through WithParamInterface because AssetScopeTree is already a
// testing::Test; TestWithParam would bring in a second one.
class AssetScopeResolve : public AssetScopeTree, public testing::WithParamInterface<ResolveCase> {};

TEST_P(AssetScopeResolve, AllowsOnlyWhatTheGrantCovers) {
    const auto& row = GetParam();
    AssetScope scope;
    // The grant is made while the working folder is still the old one; its path is absolute, so
    // the change below has no bearing on it.
    switch (row.grant) {
        case Grant::FolderOnly: ASSERT_EQ(scope.allow_directory(root("allowed"), Recursive::No), std::nullopt); break;
        case Grant::FolderRecursive:
            ASSERT_EQ(scope.allow_directory(root("allowed"), Recursive::Yes), std::nullopt);
            break;
        case Grant::SingleFile: ASSERT_EQ(scope.allow_file(root("outside/secret.txt")), std::nullopt); break;
    }
    // A relative path must not be taken relative to the working folder, even where it would
    // name an allowed file.
    const fs::path previous = fs::current_path();
    // From here "allowed/file.txt" does name an existing, allowed file, so a refusal of the
    // relative rows is owed to the path being relative and not to a missing file.
    fs::current_path(root());
    const auto resolved = scope.resolve(row.relative ? std::string(row.path) : root(row.path));
    // The working folder belongs to the whole process, so it is put back before the checks and
    // before the tree goes away.
    fs::current_path(previous);

    if (row.resolved == nullptr) {
        EXPECT_EQ(resolved, std::nullopt);
    } else {
        // The answer is the real path, not the one asked for: "outside/dir-link/file.txt" comes
        // back as "allowed/file.txt" under the root.
        EXPECT_EQ(resolved, std::optional<std::string>(root(row.resolved)));
    }
}

// Paths are judged after links and ".." are worked out. "allowed/../allowed-sibling/file.txt" ends
// up in "allowed-sibling", which begins with the text "allowed" yet is another folder, so a plain
// prefix comparison would wrongly accept it. The rows with a final true are passed as written,
// without the root in front.
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetScopeResolve,
    testing::Values(
        ResolveCase{"file_in_folder", Grant::FolderOnly, "allowed/file.txt", "allowed/file.txt"},
        ResolveCase{"file_in_subfolder", Grant::FolderOnly, "allowed/sub/deep.txt", nullptr},
        ResolveCase{"link_inside_pointing_out", Grant::FolderOnly, "allowed/link-out", nullptr},
        ResolveCase{"link_outside_pointing_in", Grant::FolderOnly, "outside/link-in", "allowed/file.txt"},
        ResolveCase{"through_linked_folder", Grant::FolderOnly, "outside/dir-link/file.txt", "allowed/file.txt"},
        ResolveCase{"dot_dot_staying_inside", Grant::FolderOnly, "allowed/sub/../file.txt", "allowed/file.txt"},
        ResolveCase{"dot_dot_escape", Grant::FolderOnly, "allowed/../outside/secret.txt", nullptr},
        ResolveCase{"dot_dot_into_name_sibling", Grant::FolderOnly, "allowed/../allowed-sibling/file.txt", nullptr},
        ResolveCase{"the_folder_itself", Grant::FolderOnly, "allowed", nullptr},
        ResolveCase{"the_folder_with_slash", Grant::FolderOnly, "allowed/", nullptr},
        ResolveCase{"a_subfolder", Grant::FolderOnly, "allowed/sub", nullptr},
        ResolveCase{"a_fifo", Grant::FolderOnly, "allowed/pipe", nullptr},
        ResolveCase{"missing_file", Grant::FolderOnly, "allowed/missing.txt", nullptr},
        ResolveCase{"file_with_trailing_slash", Grant::FolderOnly, "allowed/file.txt/", nullptr},
        ResolveCase{"relative_path", Grant::FolderOnly, "allowed/file.txt", nullptr, true},
        ResolveCase{"dot_relative_path", Grant::FolderOnly, "./allowed/file.txt", nullptr, true},
        ResolveCase{"empty_path", Grant::FolderOnly, "", nullptr, true},
        ResolveCase{"recursive_subfolder", Grant::FolderRecursive, "allowed/sub/deep.txt", "allowed/sub/deep.txt"},
        ResolveCase{"recursive_direct_file", Grant::FolderRecursive, "allowed/file.txt", "allowed/file.txt"},
        ResolveCase{"recursive_link_pointing_out", Grant::FolderRecursive, "allowed/link-out", nullptr},
        ResolveCase{"recursive_name_sibling", Grant::FolderRecursive, "allowed-sibling/file.txt", nullptr},
        ResolveCase{"recursive_outside", Grant::FolderRecursive, "outside/secret.txt", nullptr},
        ResolveCase{"recursive_a_subfolder", Grant::FolderRecursive, "allowed/sub", nullptr},
        ResolveCase{"recursive_a_fifo", Grant::FolderRecursive, "allowed/pipe", nullptr},
        ResolveCase{"single_file", Grant::SingleFile, "outside/secret.txt", "outside/secret.txt"},
        ResolveCase{"single_file_through_link", Grant::SingleFile, "allowed/link-out", "outside/secret.txt"},
        ResolveCase{"single_file_neighbour", Grant::SingleFile, "outside/other.txt", nullptr},
        ResolveCase{"single_file_neighbour_link", Grant::SingleFile, "outside/link-in", nullptr},
        ResolveCase{"single_file_its_folder", Grant::SingleFile, "outside", nullptr}),
    tests::RowName{});

TEST_F(AssetScopeTree, GrantingALinkedFolderAllowsItsRealFiles) {
    AssetScope scope;
    // The grant lands on the link's target. The folder that holds the link gains nothing, which is
    // why "outside/secret.txt" stays refused.
    ASSERT_EQ(scope.allow_directory(root("outside/dir-link"), Recursive::No), std::nullopt);
    EXPECT_EQ(scope.resolve(root("allowed/file.txt")), std::optional<std::string>(root("allowed/file.txt")));
    EXPECT_EQ(scope.resolve(root("outside/secret.txt")), std::nullopt);
}

TEST_F(AssetScopeTree, GrantsAddUp) {
    AssetScope scope;
    ASSERT_EQ(scope.allow_directory(root("allowed"), Recursive::No), std::nullopt);
    ASSERT_EQ(scope.allow_file(root("outside/other.txt")), std::nullopt);
    EXPECT_TRUE(scope.resolve(root("allowed/file.txt")).has_value());
    EXPECT_TRUE(scope.resolve(root("outside/other.txt")).has_value());
    // Its neighbour "outside/other.txt" was granted as a file, which must not open the rest of the
    // folder.
    EXPECT_FALSE(scope.resolve(root("outside/secret.txt")).has_value());
}

TEST_F(AssetScopeTree, RefusedGrantsAreDescribedAndLeaveTheScopeEmpty) {
    struct Row {
        const char* name;
        bool folder;  // allow_directory, else allow_file
        std::string path;
        const char* description;
    };
    const Row rows[] = {
        {"folder_grant_on_a_file", true, root("allowed/file.txt"), "not a folder: "},
        {"folder_grant_on_a_missing_path", true, root("missing"), "not a folder: "},
        {"folder_grant_on_a_relative_path", true, "allowed", "not a folder: "},
        {"folder_grant_on_nothing", true, "", "not a folder: "},
        {"file_grant_on_a_folder", false, root("allowed"), "not a file: "},
        {"file_grant_on_a_missing_path", false, root("allowed/missing.txt"), "not a file: "},
        {"file_grant_on_a_fifo", false, root("allowed/pipe"), "not a file: "},
        {"file_grant_on_a_relative_path", false, "allowed/file.txt", "not a file: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new scope for each row, so that a grant wrongly kept by one row can't show up as the
        // failure of another.
        AssetScope scope;
        const auto error = row.folder ? scope.allow_directory(row.path, Recursive::Yes) : scope.allow_file(row.path);
        // The error ends with the path exactly as it was passed in, so the relative row gives "not
        // a folder: allowed", with no root added.
        EXPECT_EQ(error, std::optional<std::string>(row.description + row.path));
        EXPECT_TRUE(scope.empty());
        EXPECT_EQ(scope.resolve(root("allowed/file.txt")), std::nullopt);
    }
}

TEST_F(AssetScopeTree, EmptyUntilSomethingIsGranted) {
    AssetScope folder_scope;
    EXPECT_TRUE(folder_scope.empty());
    EXPECT_EQ(folder_scope.resolve(root("allowed/file.txt")), std::nullopt);
    ASSERT_EQ(folder_scope.allow_directory(root("allowed"), Recursive::No), std::nullopt);
    EXPECT_FALSE(folder_scope.empty());

    // A second scope, because the first is no longer empty and could not show that a file grant
    // alone changes the answer.
    AssetScope file_scope;
    ASSERT_EQ(file_scope.allow_file(root("allowed/file.txt")), std::nullopt);
    EXPECT_FALSE(file_scope.empty());
}

// A file dropped on the window again and again, or a folder chosen again, must not make the scope
// grow: each grant is held once, a grant through a link included.
TEST_F(AssetScopeTree, AGrantMadeAgainIsHeldOnce) {
    AssetScope scope;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(scope.allow_file(root("outside/other.txt")), std::nullopt);
        // The link leads to "allowed/file.txt", so this and the next line are one grant; the same
        // goes for the two folder lines and "allowed".
        ASSERT_EQ(scope.allow_file(root("outside/link-in")), std::nullopt);
        ASSERT_EQ(scope.allow_file(root("allowed/file.txt")), std::nullopt);
        ASSERT_EQ(scope.allow_directory(root("allowed"), Recursive::No), std::nullopt);
        ASSERT_EQ(scope.allow_directory(root("outside/dir-link"), Recursive::No), std::nullopt);
    }
    // The 500 calls leave "outside/other.txt", "allowed/file.txt" and the non-recursive "allowed".
    EXPECT_EQ(scope.grant_count(), 3U) << "two files and one folder";
    ASSERT_EQ(scope.allow_directory(root("allowed"), Recursive::Yes), std::nullopt);
    EXPECT_EQ(scope.grant_count(), 4U) << "the recursive grant is another grant";
    scope.withdraw_directory(root("allowed"), Recursive::No);
    EXPECT_EQ(scope.grant_count(), 3U);
    // The count alone would not tell which folder grant was withdrawn. This file lies in a
    // subfolder, so it resolves only if the recursive one is still held.
    EXPECT_TRUE(scope.resolve(root("allowed/sub/deep.txt")).has_value());
}

TEST_F(AssetScopeTree, AWithdrawnFolderGrantTakesBackExactlyThatGrant) {
    AssetScope scope;
    ASSERT_EQ(scope.allow_directory(root("allowed"), Recursive::No), std::nullopt);
    ASSERT_EQ(scope.allow_directory(root("outside/dir-link"), Recursive::No), std::nullopt);
    ASSERT_EQ(scope.allow_directory(root("allowed"), Recursive::Yes), std::nullopt);
    // This file is covered by the folder grants as well, so it can show later that its own grant
    // outlives them.
    ASSERT_EQ(scope.allow_file(root("allowed/file.txt")), std::nullopt);
    ASSERT_EQ(scope.allow_directory(root("outside"), Recursive::No), std::nullopt);

    // Both non-recursive grants of the folder go, the second made through a link; the recursive
    // grant and the file's stay.
    scope.withdraw_directory(root("allowed"), Recursive::No);
    EXPECT_TRUE(scope.resolve(root("allowed/sub/deep.txt")).has_value());
    scope.withdraw_directory(root("allowed"), Recursive::Yes);
    // The last grant that reached into the subfolder is gone, so the file is refused although it
    // still exists.
    EXPECT_FALSE(scope.resolve(root("allowed/sub/deep.txt")).has_value());
    EXPECT_TRUE(scope.resolve(root("allowed/file.txt")).has_value()) << "the file's own grant";
    EXPECT_TRUE(scope.resolve(root("outside/other.txt")).has_value());

    // A folder that is gone at the withdrawal is still found by the path it was granted as: once
    // it is back, its files stay refused.
    const std::string outside = root("outside");
    // While the folder has another name, its old path leads nowhere and the withdrawal can't look
    // up the real path on disk.
    std::filesystem::rename(outside, root("renamed"));
    scope.withdraw_directory(outside, Recursive::No);
    // The old name has to be back before the check, or the file would be refused merely for being
    // missing.
    std::filesystem::rename(root("renamed"), outside);
    EXPECT_FALSE(scope.resolve(root("outside/other.txt")).has_value());
}

}  // namespace
}  // namespace wrenfold::shell
