// The path command's folder: each directory name the page may use, and the refusal of every
// path that could name something outside it.

#include "shell/paths.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace wrenfold::shell {
namespace {

using tests::PrintTo;

// Fixed folders that don't depend on the environment. All five differ, so a directory name mapped
// to the wrong member shows up in the result.
DesktopPaths folders() {
    DesktopPaths paths;
    paths.home_dir = "/home/u";
    paths.config_dir = "/home/u/.config/com.wrenfold.desktop";
    paths.data_dir = "/home/u/.local/share/com.wrenfold.desktop";
    paths.runtime_dir = "/run/user/1000";
    paths.temp_dir = "/var/tmp/u";
    return paths;
}

// A row with a resolved path ignores its refusal. A row that ends in nullptr expects the default,
// UnknownDirectory.
struct DirectoryCase {
    const char* name;
    const char* directory;
    const char* path;
    const char* resolved;  // nullptr: refused with `refusal`
    DirectoryRefusal refusal = DirectoryRefusal::UnknownDirectory;
};

class ResolveDirectory : public testing::TestWithParam<DirectoryCase> {};

// On success the resolved text must match exactly; on refusal the reason is compared as well, so a
// path refused for the wrong cause fails.
TEST_P(ResolveDirectory, NamesAFolderInsideTheDirectoryOrRefuses) {
    const auto& row = GetParam();
    const auto got = resolve_directory(folders(), row.directory, row.path);
    if (row.resolved != nullptr) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, row.resolved);
    } else {
        ASSERT_FALSE(got.has_value()) << "resolved to " << *got;
        EXPECT_EQ(got.error(), row.refusal);
    }
}

// Parent segments are refused by their presence, not by where they lead: "a/.." would end in the
// temp folder itself and is still refused. Dots count just when they form a whole segment, so
// "a..b/..c/d.." passes. The runtime folder is filled in by folders(), yet "runtime" is no
// accepted name. With "desktop" and "/etc" both parts are wrong, and the row fixes that the
// directory is judged first.
INSTANTIATE_TEST_SUITE_P(
    Directories, ResolveDirectory,
    testing::Values(DirectoryCase{"home_with_an_empty_path", "home", "", "/home/u"},
                    DirectoryCase{"app_config", "appConfig", "", "/home/u/.config/com.wrenfold.desktop"},
                    DirectoryCase{"app_data", "appData", "", "/home/u/.local/share/com.wrenfold.desktop"},
                    DirectoryCase{"temp", "temp", "", "/var/tmp/u"},
                    DirectoryCase{"relative_path_joined", "appData", "screens/today.png",
                                  "/home/u/.local/share/com.wrenfold.desktop/screens/today.png"},
                    DirectoryCase{"dots_inside_a_name_are_no_segment", "home", "a..b/..c/d..", "/home/u/a..b/..c/d.."},
                    DirectoryCase{"unknown_directory", "desktop", "", nullptr},
                    DirectoryCase{"directory_names_are_case_sensitive", "Home", "", nullptr},
                    DirectoryCase{"runtime_folder_is_not_offered", "runtime", "", nullptr},
                    DirectoryCase{"empty_directory", "", "notes", nullptr},
                    DirectoryCase{"leading_parent_segment", "home", "../etc", nullptr, DirectoryRefusal::NotRelative},
                    DirectoryCase{"inner_parent_segment", "appConfig", "a/../../b", nullptr,
                                  DirectoryRefusal::NotRelative},
                    DirectoryCase{"trailing_parent_segment", "temp", "a/..", nullptr, DirectoryRefusal::NotRelative},
                    DirectoryCase{"parent_segment_alone", "home", "..", nullptr, DirectoryRefusal::NotRelative},
                    DirectoryCase{"absolute_path", "home", "/etc/passwd", nullptr, DirectoryRefusal::NotRelative},
                    DirectoryCase{"unknown_directory_comes_before_the_path", "desktop", "/etc", nullptr}),
    tests::RowName{});

// An empty folder stands for one that could not be determined. It must be refused instead of being
// joined into a path without its root, and the other directories must keep working.
TEST(ResolveDirectory, ADirectoryWhoseFolderHasNoNameIsUnknown) {
    DesktopPaths paths = folders();
    paths.home_dir.clear();
    const auto got = resolve_directory(paths, "home", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), DirectoryRefusal::UnknownDirectory);
    // On a refusal value_or gives an empty string, so the test fails with a readable difference.
    EXPECT_EQ(resolve_directory(paths, "appConfig", "").value_or(""), "/home/u/.config/com.wrenfold.desktop");
}

TEST(TempDir, IsTmpdirWhenItIsSet) {
    const char* saved = std::getenv("TMPDIR");
    // The text is copied, since the setenv and unsetenv calls below may invalidate the pointer
    // from getenv.
    const std::optional<std::string> kept = saved == nullptr ? std::nullopt : std::optional<std::string>(saved);
    struct Row {
        const char* value;  // nullptr: unset
        const char* expected;
    };
    // An empty TMPDIR counts as unset, and both give "/tmp".
    for (const Row& row : {Row{nullptr, "/tmp"}, Row{"", "/tmp"}, Row{"/var/tmp/u", "/var/tmp/u"}}) {
        SCOPED_TRACE(row.value == nullptr ? "(unset)" : row.value);
        if (row.value == nullptr) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", row.value, 1);
        }
        EXPECT_EQ(temp_dir(), row.expected);
        // desktop_paths has to report the same folder as temp_dir, or the "temp" directory would
        // differ from the one used elsewhere.
        EXPECT_EQ(desktop_paths("com.wrenfold.desktop").temp_dir, row.expected);
    }
    // The checks above are EXPECT and not ASSERT, so a failed one still reaches this restore. A
    // variable that was unset before is unset again.
    if (kept) {
        setenv("TMPDIR", kept->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

}  // namespace
}  // namespace wrenfold::shell
