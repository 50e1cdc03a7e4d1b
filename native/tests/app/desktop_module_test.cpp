/*
 * Checks which files the desktop module loader accepts, and the exact text it gives when it
 * refuses one. Each table row makes a file in a temporary folder, picks the executable whose owner
 * counts, and states the expected refusal or none. The load happens in a forked child, which sends
 * its result back through a pipe as a short tagged message that the parent turns into an outcome.
 * Further tests cover the real module, two loads in one process, and the path worked out from the
 * executable's.
 */
#include "app/desktop_module.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace wrenfold::app {
namespace {

using tests::PrintTo;

namespace fs = std::filesystem;
using tests::TempDir;

// Plain numeric ids, as root can give a file to an id that has no account. They must differ from
// each other, or the row with a third owner would test nothing new.
constexpr uid_t other_user = 65534;
constexpr uid_t third_user = 65533;

// Resolves the link to the real file, so the loader is given the path of the test binary itself.
std::string this_program() { return fs::canonical("/proc/self/exe").string(); }

// A refusal fills error and leaves entry_result at -1; a load leaves error empty.
struct LoadOutcome {
    bool loaded = false;
    std::string error;
    int entry_result = -1;  // what the entry returned when the child called it
};

// Loads in a child process: a module loaded once stays loaded, so each load gets a fresh
// process, and the test program never maps the desktop libraries itself.
LoadOutcome load_in_child(const std::string& module, const std::string& executable, bool call_entry) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        close(pipe_fds[0]);
        const auto entry = load_desktop_module(module, executable);
        // The first letter tells the parent what follows: E and the error text, N for success with
        // a null entry, L and the entry's result. A module returning 42 gives "L42".
        std::string message;
        if (!entry) {
            message = "E" + entry.error();
        } else if (*entry == nullptr) {
            message = "N";
        } else {
            // When the entry is not called, "-1" is sent, the same value an outcome starts with.
            message = "L" + (call_entry ? std::to_string((*entry)(nullptr)) : std::string("-1"));
        }
        const char* at = message.data();
        std::size_t left = message.size();
        // One write may take just part of the message, so the loop continues from where the last
        // one stopped.
        while (left > 0) {
            const ssize_t written = write(pipe_fds[1], at, left);
            if (written <= 0) _exit(3);
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which could otherwise print test output twice.
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop would never see the end of the data
    // and would hang.
    close(pipe_fds[1]);
    std::string message;
    char buffer[4096];
    // Reads to the end before waiting. In the other order, a message larger than the pipe holds
    // would block the child in write and the parent in waitpid.
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A crash inside the module ends the child by signal and lands here, so it is reported as a
    // broken run and not taken for a refusal. A finished child sends at least its tag letter, so
    // an empty message is a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
        throw std::runtime_error("the loading child failed (status " + std::to_string(status) + ")");
    }
    LoadOutcome outcome;
    switch (message[0]) {
        case 'E': outcome.error = message.substr(1); break;
        case 'L':
            outcome.loaded = true;
            outcome.entry_result = std::stoi(message.substr(1));
            break;
        // Reached by the N tag: success without a callable entry breaks what the tests expect of
        // the loader.
        default: throw std::runtime_error("the loader succeeded with a null entry");
    }
    return outcome;
}

// Works on a copy, so a case can change mode and owner without touching the built module.
void copy_module(const char* from, const std::string& to, mode_t mode) {
    tests::write_file(to, tests::read_file(from), mode);
}

// Acts on a link itself rather than its target, and a group of -1 leaves the group alone. Giving a
// file away takes root, so rows that use this set needs_root.
void change_owner(const std::string& path, uid_t uid) {
    if (lchown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
        throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
    }
}

// Selects the path passed as the executable: the test binary, a file given to other_user, or a
// name that does not exist.
enum class Executable { ThisProgram, OtherUsers, Missing };

// One row of the table. The makers and refusals are plain function pointers, so the lambdas in the
// table cannot capture anything and get the paths as arguments.
struct ModuleCase {
    const char* name;
    // Makes the module at `path`; `dir` is the test's private folder.
    void (*make)(const TempDir& dir, const std::string& path);
    Executable executable;
    bool needs_root;
    // Refusals: the whole text, or its start when the rest comes from the dynamic loader.
    std::string (*refusal)(const std::string& module, const std::string& executable);
    bool refusal_is_prefix;
};

class DesktopModuleLoad : public testing::TestWithParam<ModuleCase> {};

TEST_P(DesktopModuleLoad, ChecksTheFileBeforeLoadingIt) {
    const auto& row = GetParam();
    // Skips before any file is made, as the change of owner would throw without root.
    if (row.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TempDir dir;
    const std::string module = dir.at("libwrenfold-desktop.so");
    row.make(dir, module);
    std::string executable = this_program();
    if (row.executable == Executable::OtherUsers) {
        executable = dir.at("wrenfold");
        // The test never runs this script; it exists to be a file with another owner.
        tests::write_file(executable, "#!/bin/sh\n", 0755);
        change_owner(executable, other_user);
    } else if (row.executable == Executable::Missing) {
        executable = dir.at("no-such-wrenfold");
    }

    const auto outcome = load_in_child(module, executable, /*call_entry=*/true);
    if (row.refusal == nullptr) {
        // A null refusal means the module has to load.
        ASSERT_TRUE(outcome.loaded) << outcome.error;
        // The value 42 comes from the test module's own function, so it proves that the returned
        // pointer leads there and not just that it is non-null.
        EXPECT_EQ(outcome.entry_result, 42) << "the entry is not the module's entry point";
    } else {
        ASSERT_FALSE(outcome.loaded);
        // Built at run time because the temporary folder is part of the message.
        const std::string expected = row.refusal(module, executable);
        if (row.refusal_is_prefix) {
            EXPECT_TRUE(outcome.error.starts_with(expected)) << outcome.error;
            // The dynamic loader's wording is not fixed here, but some text must follow the
            // prefix.
            EXPECT_GT(outcome.error.size(), expected.size()) << "the loader's reason is missing";
        } else {
            EXPECT_EQ(outcome.error, expected);
        }
    }
}

// The start shared by refusals about type, mode and owner. For /t/m.so and "it is not a regular
// file" it gives "refusing the desktop module /t/m.so: it is not a regular file".
std::string refusing(const std::string& module, const char* reason) {
    return "refusing the desktop module " + module + ": " + reason;
}

// Files made without a change of owner belong to whoever runs the tests: root in a root run,
// otherwise a user who has to own the test binary as well for the accepting rows to pass. In most
// refusing rows one property is off and the rest is acceptable, so the message points at that
// property.
INSTANTIATE_TEST_SUITE_P(
    Files, DesktopModuleLoad,
    testing::Values(
        ModuleCase{"root_owned_module",
                   [](const TempDir&, const std::string& path) { copy_module(WRENFOLD_TEST_MODULE, path, 0644); },
                   Executable::ThisProgram, false, nullptr, false},
        ModuleCase{"read_only_executable_module",
                   [](const TempDir&, const std::string& path) { copy_module(WRENFOLD_TEST_MODULE, path, 0555); },
                   Executable::ThisProgram, false, nullptr, false},
        ModuleCase{"module_of_the_executables_owner",
                   [](const TempDir&, const std::string& path) {
                       copy_module(WRENFOLD_TEST_MODULE, path, 0644);
                       // Module and executable now share an owner that is not root, which is the
                       // second accepted kind of ownership.
                       change_owner(path, other_user);
                   },
                   Executable::OtherUsers, true, nullptr, false},
        ModuleCase{"root_module_for_another_users_executable",
                   [](const TempDir&, const std::string& path) { copy_module(WRENFOLD_TEST_MODULE, path, 0644); },
                   Executable::OtherUsers, true, nullptr, false},
        ModuleCase{"missing_file", [](const TempDir&, const std::string&) {}, Executable::ThisProgram, false,
                   [](const std::string& module, const std::string&) {
                       return "cannot open " + module + ": " + std::strerror(ENOENT);
                   },
                   false},
        ModuleCase{"symbolic_link_to_a_valid_module",
                   [](const TempDir& dir, const std::string& path) {
                       // The target is a valid module with good permissions, so the link itself is
                       // the one ground for refusal.
                       copy_module(WRENFOLD_TEST_MODULE, dir.at("real.so"), 0644);
                       fs::create_symlink(dir.at("real.so"), path);
                   },
                   Executable::ThisProgram, false,
                   [](const std::string& module, const std::string&) {
                       // ELOOP is what open reports for a final symbolic link when told not to
                       // follow it.
                       return "cannot open " + module + ": " + std::strerror(ELOOP);
                   },
                   false},
        ModuleCase{
            "directory", [](const TempDir&, const std::string& path) { fs::create_directory(path); },
            Executable::ThisProgram, false,
            [](const std::string& module, const std::string&) { return refusing(module, "it is not a regular file"); },
            false},
        ModuleCase{"group_writable",
                   [](const TempDir&, const std::string& path) { copy_module(WRENFOLD_TEST_MODULE, path, 0664); },
                   Executable::ThisProgram, false,
                   [](const std::string& module, const std::string&) {
                       // Mode 0664 is the accepted 0644 plus the group's write bit.
                       return refusing(module, "it is writable by its group or by others");
                   },
                   false},
        ModuleCase{"other_writable",
                   [](const TempDir&, const std::string& path) { copy_module(WRENFOLD_TEST_MODULE, path, 0646); },
                   Executable::ThisProgram, false,
                   [](const std::string& module, const std::string&) {
                       // Mode 0646 adds the write bit for others instead, so both bits are tested
                       // separately.
                       return refusing(module, "it is writable by its group or by others");
                   },
                   false},
        ModuleCase{"group_writable_module_of_the_executables_owner",
                   [](const TempDir&, const std::string& path) {
                       copy_module(WRENFOLD_TEST_MODULE, path, 0664);
                       // The owner is acceptable here, which shows that a matching owner does not
                       // excuse a writable mode.
                       change_owner(path, other_user);
                   },
                   Executable::OtherUsers, true,
                   [](const std::string& module, const std::string&) {
                       return refusing(module, "it is writable by its group or by others");
                   },
                   false},
        ModuleCase{"owned_by_another_user",
                   [](const TempDir&, const std::string& path) {
                       copy_module(WRENFOLD_TEST_MODULE, path, 0644);
                       change_owner(path, other_user);
                   },
                   Executable::ThisProgram, true,
                   [](const std::string& module, const std::string&) {
                       return refusing(module, "it is owned neither by root nor by the executable's owner");
                   },
                   false},
        ModuleCase{"owned_by_a_user_other_than_the_executables_owner",
                   [](const TempDir&, const std::string& path) {
                       copy_module(WRENFOLD_TEST_MODULE, path, 0644);
                       // Three parties are involved: root, other_user who owns the executable, and
                       // third_user who owns the module. Not being root's is thus not enough; the
                       // module's owner has to match the executable's.
                       change_owner(path, third_user);
                   },
                   Executable::OtherUsers, true,
                   [](const std::string& module, const std::string&) {
                       return refusing(module, "it is owned neither by root nor by the executable's owner");
                   },
                   false},
        ModuleCase{"not_a_shared_object",
                   [](const TempDir&, const std::string& path) { tests::write_file(path, "not an ELF file\n", 0644); },
                   Executable::ThisProgram, false,
                   [](const std::string& module, const std::string&) { return "cannot load " + module + ": "; }, true},
        ModuleCase{"empty_file", [](const TempDir&, const std::string& path) { tests::write_file(path, "", 0644); },
                   Executable::ThisProgram, false,
                   [](const std::string& module, const std::string&) { return "cannot load " + module + ": "; }, true},
        ModuleCase{
            "no_entry_point",
            [](const TempDir&, const std::string& path) { copy_module(WRENFOLD_TEST_MODULE_NO_ENTRY, path, 0644); },
            Executable::ThisProgram, false,
            [](const std::string& module, const std::string&) {
                return module + " has no entry point wrenfold_desktop_run";
            },
            false},
        ModuleCase{"missing_executable",
                   [](const TempDir&, const std::string& path) { copy_module(WRENFOLD_TEST_MODULE, path, 0644); },
                   Executable::Missing, false,
                   [](const std::string&, const std::string& executable) {
                       // The module is fine in this row, so the message names the executable,
                       // whose owner cannot be looked up.
                       return "cannot inspect " + executable + ": " + std::strerror(ENOENT);
                   },
                   false}),
    tests::RowName{});

TEST(DesktopModule, RealModuleLoads) {
#ifdef WRENFOLD_TEST_DESKTOP_MODULE
    // Not called: its entry starts the desktop.
    const auto outcome = load_in_child(WRENFOLD_TEST_DESKTOP_MODULE, this_program(), /*call_entry=*/false);
    EXPECT_TRUE(outcome.loaded) << outcome.error;
#else
    // A skip shows up in the report, where an empty test would count as passed.
    GTEST_SKIP() << "this configuration builds no desktop module";
#endif
}

// The loader opens the module itself and hands the dynamic loader /proc/self/fd/<n>. The
// dynamic loader treats an object already loaded under a name as the one asked for, so if a
// later load reused the descriptor number it would see the first module instead of its file.
TEST(DesktopModule, ASecondLoadInOneProcessChecksItsOwnFile) {
    TempDir dir;
    copy_module(WRENFOLD_TEST_MODULE, dir.at("first.so"), 0644);
    tests::write_file(dir.at("second.so"), "not an ELF file\n", 0644);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both loads run in the same child, in this order, and the first module stays mapped while
        // the second is tried.
        const bool first = load_desktop_module(dir.at("first.so"), this_program()).has_value();
        const bool second = load_desktop_module(dir.at("second.so"), this_program()).has_value();
        const char answer[2] = {first ? '1' : '0', second ? '1' : '0'};
        // Two bytes fit in a single atomic pipe write, so the parent's one read gets both or, if
        // the child died first, none.
        _exit(write(pipe_fds[1], answer, 2) == 2 ? 0 : 3);
    }
    // With this end closed, a child that dies early makes the read return 0 instead of blocking
    // forever.
    close(pipe_fds[1]);
    char answer[2] = {};
    const ssize_t got = read(pipe_fds[0], answer, 2);
    close(pipe_fds[0]);
    int status = 0;
    // Collects the child before the fatal check below, so a failure there leaves no zombie behind.
    waitpid(child, &status, 0);
    ASSERT_EQ(got, 2);
    EXPECT_EQ(answer[0], '1') << "the first, valid module must load";
    // The expected answer is "10"; "11" would mean the second call was given the first module
    // again.
    EXPECT_EQ(answer[1], '0') << "a file that is no shared object must not load";
}

TEST(DesktopModule, PathIsBesideTheExecutable) {
    // The last part of the path is replaced and the folder kept, spaces included. A bare name has
    // no folder and gets "./", while a file in the root folder keeps its single slash.
    struct Row {
        const char* executable;
        const char* module;
    };
    for (const Row& row :
         {Row{"/a/b/wrenfold", "/a/b/libwrenfold-desktop.so"},
          Row{"/usr/lib/wren fold/wrenfold", "/usr/lib/wren fold/libwrenfold-desktop.so"},
          Row{"/wrenfold", "/libwrenfold-desktop.so"}, Row{"bin/wrenfold", "bin/libwrenfold-desktop.so"},
          Row{"wrenfold", "./libwrenfold-desktop.so"}}) {
        // Adds the row's input to a failure message, as the rows share one check.
        SCOPED_TRACE(row.executable);
        EXPECT_EQ(desktop_module_path(row.executable), row.module);
    }
}

}  // namespace
}  // namespace wrenfold::app
