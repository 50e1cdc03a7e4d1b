/*
 * Checks find_terminal_emulator, which picks a terminal program and the arguments that go before
 * the command to run. The fixture builds an environment map and hands it over as an argument, so
 * the tests never change the variables of their own process. One table-driven test covers the
 * order of the sources, and a second covers paths given in $TERMINAL. Both compare full program
 * paths, which shows where a match was found and not only its name.
 */
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace wrenfold::platform {
namespace {

namespace fs = std::filesystem;

// A temporary desktop: a folder of programs that is the whole PATH, and the desktop settings kept
// in a key file of its own, which the real gsettings program reads.
class TerminalLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // With this one folder as the whole PATH, a terminal installed on the machine that runs
        // the tests cannot be found by name.
        m_environment["PATH"] = bin().string();
        m_environment["HOME"] = m_temp.path().string();
        m_environment["XDG_CONFIG_HOME"] = (m_temp.path() / "config").string();
        m_environment["GSETTINGS_BACKEND"] = "keyfile";
    }

    [[nodiscard]] fs::path bin() const { return m_temp.path() / "bin"; }

    fs::path program(const std::string& name) const {
        const auto path = bin() / name;
        tests::write_file(path, "#!/bin/sh\nexit 0\n", 0755);
        return path;
    }

    // Both values go into the key file unchanged, so a caller supplies the quotes as part of the
    // value: passing 'xterm' in single quotes writes the line exec='xterm'.
    void desktop_terminal(const std::string& exec, const std::string& exec_arg) const {
        tests::write_file(m_temp.path() / "config" / "glib-2.0" / "settings" / "keyfile",
                          "[org/gnome/desktop/applications/terminal]\nexec=" + exec + "\nexec-arg=" + exec_arg + "\n");
    }

    tests::TempDir m_temp;
    common::Environment m_environment;
};

TEST_F(TerminalLookup, TakesTheAlternativeThenTerminalThenTheDesktopsDefault) {
    struct Case {
        const char* name;
        std::vector<std::string> programs;  // put in the PATH folder
        std::optional<std::string> terminal;  // $TERMINAL
        std::optional<std::pair<std::string, std::string>> settings;  // exec, exec-arg as stored
        std::optional<std::string> found;  // the program, in the PATH folder
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"the alternative first",
         {"x-terminal-emulator", "kitty", "xterm"},
         "kitty",
         std::pair<std::string, std::string>{"'xterm'", "'-x'"},
         "x-terminal-emulator",
         {"-e"}},
        {"$TERMINAL by its name, with its own options",
         {"kitty", "xterm"},
         "kitty --single-instance",
         std::pair<std::string, std::string>{"'xterm'", "'-x'"},
         "kitty",
         {"--single-instance", "-e"}},
        {"$TERMINAL naming nothing runnable",
         {"xterm"},
         "kitty",
         std::pair<std::string, std::string>{"'xterm'", "'-x'"},
         "xterm",
         {"-x"}},
        {"the desktop's default with its execute option",
         {"mate-terminal"},
         std::nullopt,
         std::pair<std::string, std::string>{"'mate-terminal'", "'-x'"},
         "mate-terminal",
         {"-x"}},
        {"a default stored in double quotes",
         {"it's-term"},
         std::nullopt,
         std::pair<std::string, std::string>{"\"it's-term\"", "'--'"},
         "it's-term",
         {"--"}},
        // The system's own default is "x-terminal-emulator", which is not there either.
        {"no terminal at all", {}, std::nullopt, std::nullopt, std::nullopt, {}},
        {"a default naming a missing program",
         {"xterm-not"},
         std::nullopt,
         std::pair<std::string, std::string>{"'xterm'", "'-x'"},
         std::nullopt,
         {}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Rows share one temporary folder. Without this reset, a program or a setting left by an
        // earlier row could satisfy a later one.
        fs::remove_all(bin());
        fs::remove_all(m_temp.path() / "config");
        fs::create_directories(bin());
        for (const auto& name : item.programs) program(name);
        // A copy for each row keeps one row's TERMINAL from reaching the next.
        auto environment = m_environment;
        if (item.terminal) environment["TERMINAL"] = *item.terminal;
        if (item.settings) desktop_terminal(item.settings->first, item.settings->second);

        const auto found = find_terminal_emulator(environment);
        if (!item.found) {
            // The streamed program is evaluated only when the expectation fails, which is exactly
            // when found holds a value.
            EXPECT_FALSE(found.has_value()) << found->program;
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->program, bin() / *item.found);
        EXPECT_EQ(found->arguments, item.arguments);
    }
}

TEST_F(TerminalLookup, TakesTerminalByItsAbsolutePathButNeverARelativeOne) {
    fs::create_directories(bin());
    // This folder is not in the PATH, so only the absolute path can lead to the program.
    const auto elsewhere = m_temp.path() / "opt" / "term";
    tests::write_file(elsewhere, "#!/bin/sh\nexit 0\n", 0755);
    auto environment = m_environment;
    environment["TERMINAL"] = elsewhere.string();
    const auto found = find_terminal_emulator(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->program, elsewhere);

    // Relative to PWD this names the program that was just found, so an empty result shows that
    // the path is not resolved against the working folder. The PATH folder is empty and no setting
    // is stored, so no other source can answer.
    environment["TERMINAL"] = "opt/term";
    environment["PWD"] = m_temp.path().string();
    EXPECT_FALSE(find_terminal_emulator(environment).has_value());
}

}  // namespace
}  // namespace wrenfold::platform
