/*
 * Checks how the shell finds its folders from environment variables, and how it finds its own
 * executable. PathsEnvironment saves the variables before a test and restores them afterwards;
 * AppFolders adds a table of environments on top, with the folder or error expected for each. An
 * XDG folder counts only when it is an absolute path, and otherwise the config and data folders
 * fall back to places under HOME. The environment belongs to the whole process, so these tests
 * must not run beside other threads that read or change it.
 */
#include "shell/paths.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::shell {
namespace {

using tests::PrintTo;

// Becomes the last part of the config and data folders that the table expects.
constexpr const char* identifier = "com.wrenfold.desktop";

// The folders come from the environment; every test here rewrites it, so the fixture puts the
// variables back as they were.
class PathsEnvironment : public testing::Test {
protected:
    // A test that sets a variable missing from this list would leak its value into later tests.
    static constexpr const char* variables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};

    void SetUp() override {
        for (std::size_t i = 0; i < std::size(variables); ++i) {
            const char* value = std::getenv(variables[i]);
            // The value is copied because a later setenv may invalidate the pointer from getenv.
            // An empty optional means unset, which is kept apart from a variable set to an empty
            // string.
            m_saved[i] = value == nullptr ? std::nullopt : std::optional<std::string>(value);
        }
    }

    // GoogleTest calls this even when an ASSERT has ended the test body early, so the restore is
    // not skipped.
    void TearDown() override {
        for (std::size_t i = 0; i < std::size(variables); ++i)
            set(variables[i], m_saved[i] ? m_saved[i]->c_str() : nullptr);
    }

    // nullptr unsets the variable.
    static void set(const char* name, const char* value) {
        if (value == nullptr) {
            unsetenv(name);
        } else {
            // The last argument of 1 makes setenv replace an existing value.
            setenv(name, value, 1);
        }
    }

private:
    // Slot i belongs to variables[i].
    std::optional<std::string> m_saved[std::size(variables)];
};

struct FolderCase {
    const char* name;
    const char* home;  // nullptr: unset
    const char* config_home;
    const char* data_home;
    const char* home_dir;  // nullptr: an error
    const char* config_dir;
    const char* data_dir;
};

// Uses WithParamInterface because PathsEnvironment already derives from testing::Test;
// TestWithParam would bring in a second Test base.
class AppFolders : public PathsEnvironment, public testing::WithParamInterface<FolderCase> {};

// An ASSERT leaves just this function, so after a failure the caller still checks the remaining
// folders. An expected error must mention HOME, the variable the user would have to set.
void expect_folder(const Result<std::string, std::string>& got, const char* expected) {
    if (expected == nullptr) {
        ASSERT_FALSE(got.has_value()) << "got " << *got;
        EXPECT_NE(got.error().find("HOME"), std::string::npos) << got.error();
    } else {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, expected);
    }
}

TEST_P(AppFolders, FollowTheEnvironment) {
    const auto& row = GetParam();
    set("HOME", row.home);
    set("XDG_CONFIG_HOME", row.config_home);
    set("XDG_DATA_HOME", row.data_home);
    {
        SCOPED_TRACE("home_dir");
        expect_folder(home_dir(), row.home_dir);
    }
    {
        SCOPED_TRACE("app_config_dir");
        expect_folder(app_config_dir(identifier), row.config_dir);
    }
    {
        SCOPED_TRACE("app_data_dir");
        expect_folder(app_data_dir(identifier), row.data_dir);
    }
}

// The folders are resolved independently. With HOME unset and both XDG folders absolute, home_dir
// fails while the other two succeed. A relative "home/u" is treated like a missing HOME, so it
// cannot serve as the fallback either.
INSTANTIATE_TEST_SUITE_P(
    Environment, AppFolders,
    testing::Values(FolderCase{"xdg_folders_absolute", "/home/u", "/xdg/config", "/xdg/data", "/home/u",
                               "/xdg/config/com.wrenfold.desktop", "/xdg/data/com.wrenfold.desktop"},
                    FolderCase{"xdg_folders_unset", "/home/u", nullptr, nullptr, "/home/u",
                               "/home/u/.config/com.wrenfold.desktop", "/home/u/.local/share/com.wrenfold.desktop"},
                    FolderCase{"xdg_folders_relative", "/home/u", "xdg/config", "xdg/data", "/home/u",
                               "/home/u/.config/com.wrenfold.desktop", "/home/u/.local/share/com.wrenfold.desktop"},
                    FolderCase{"xdg_folders_empty", "/home/u", "", "", "/home/u",
                               "/home/u/.config/com.wrenfold.desktop", "/home/u/.local/share/com.wrenfold.desktop"},
                    FolderCase{"one_xdg_folder_set", "/home/u", "/xdg/config", nullptr, "/home/u",
                               "/xdg/config/com.wrenfold.desktop", "/home/u/.local/share/com.wrenfold.desktop"},
                    FolderCase{"no_home_but_xdg_folders_absolute", nullptr, "/xdg/config", "/xdg/data", nullptr,
                               "/xdg/config/com.wrenfold.desktop", "/xdg/data/com.wrenfold.desktop"},
                    FolderCase{"no_home_and_no_xdg_folders", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                    FolderCase{"home_relative", "home/u", nullptr, nullptr, nullptr, nullptr, nullptr},
                    FolderCase{"home_empty", "", "xdg/config", nullptr, nullptr, nullptr, nullptr}),
    tests::RowName{});

// Unlike the other folders, this one has no fallback and no error: an unset, empty or relative
// value gives an empty string.
TEST_F(PathsEnvironment, RuntimeFolderOnlyWhenAbsolute) {
    struct Row {
        const char* value;
        const char* expected;
    };
    for (const Row& row :
         {Row{nullptr, ""}, Row{"", ""}, Row{"run/user/0", ""}, Row{"/run/user/1000", "/run/user/1000"}}) {
        SCOPED_TRACE(row.value == nullptr ? "(unset)" : row.value);
        set("XDG_RUNTIME_DIR", row.value);
        EXPECT_EQ(runtime_dir(), row.expected);
    }
}

TEST(Paths, ExecutablePathNamesThisProgram) {
    const auto path = executable_path();
    ASSERT_TRUE(path.has_value()) << path.error();
    // The link /proc/self/exe exists on Linux, and canonical follows it to the real file.
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
    // Renaming the test program means changing this name too.
    EXPECT_EQ(std::filesystem::path(*path).filename(), "shell_tests");
}

}  // namespace
}  // namespace wrenfold::shell
