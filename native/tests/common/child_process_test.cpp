// Children: signals they start with, and a captured run's bounds.
#include "common/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace wrenfold::common {
namespace {

using namespace std::chrono_literals;
using tests::read_file;
using tests::TempDir;
using tests::write_file;

// ---------------------------------------------------------------------------------------------
// Writing to a child that has gone

TEST(ChildProcessSignals, WritingToAnExitedChildIsAnErrorNotTheEndOfUs) {
    ignore_sigpipe();
    TempDir temp;
    const auto status = temp.path() / "status.txt";
    const auto program = temp.path() / "child";
    write_file(program, "#!/bin/sh\ngrep '^SigIgn' /proc/$$/status > '" + status.string() + "'\n", 0755);
    auto child = ChildProcess::start(ChildCommand(program, {{"PATH", "/usr/bin:/bin"}}), ChildInput::Pipe);
    ASSERT_TRUE(child.has_value());
    std::optional<ChildExit> exit;
    EXPECT_TRUE(tests::eventually([&] {
        exit = child->poll_exit().value();
        return exit.has_value();
    }));
    ASSERT_TRUE(exit.has_value());

    const char byte = 'x';
    const auto written = ::write(child->input_fd(), &byte, 1);
    const int error = errno;
    EXPECT_EQ(written, -1);
    EXPECT_EQ(error, EPIPE);

    // The child itself got the default SIGPIPE back (bit 13 of the ignored mask is clear).
    const auto line = read_file(status);
    const auto mask = std::stoull(line.substr(line.find_first_of("0123456789abcdef", 7)), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0U) << line;
}

TEST(ChildProcessSignals, StartRefusesARelativeProgram) {
    const auto child = ChildProcess::start(ChildCommand("codex", {}), ChildInput::Null);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), ChildError::StartFailed);
}

// ---------------------------------------------------------------------------------------------
// Captured runs

ChildCommand shell(const std::string& script) {
    ChildCommand command("/bin/sh", {{"PATH", "/usr/bin:/bin"}});
    command.add_argument("-c");
    command.add_argument(script);
    return command;
}

TEST(CapturedRun, GivesTheExitAndTheWholeOutput) {
    auto run = run_captured(shell("printf 'one\\n'; printf two; exit 0"), 10s, 1024);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->exit.success());
    EXPECT_EQ(run->output, "one\ntwo");
}

TEST(CapturedRun, AFailedExitEndsTheRunAlthoughAProgramItStartedHoldsTheOutput) {
    // The background sleep keeps the pipe open for far longer than the time-out, so a run that
    // waited for the end of the output would end in `TimedOut`.
    auto run = run_captured(shell("printf 'why it failed'; sleep 30 & exit 3"), 10s, 1024);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit.exit_code, 3);
    EXPECT_EQ(run->output, "why it failed");
}

// What a failing child wrote just before it ended is its message: it is kept whether the exit
// or the output is seen first, which differs from run to run.
TEST(CapturedRun, AFailedChildsLastOutputIsKept) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto run = run_captured(shell("printf '{\"error\":\"refused\"}\n'; exit 1"), 10s, 1024);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->exit.exit_code, 1);
        ASSERT_EQ(run->output, "{\"error\":\"refused\"}\n") << "attempt " << attempt;
    }
}

// Whether no process has this id any more, or only an ended one waiting to be reaped.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(CapturedRun, EndsAChildThatOutlivesItsTimeOrWritesTooMuch) {
    TempDir temp;
    const auto marker = temp.path() / "still-running";
    const auto pid_file = temp.path() / "background.pid";
    // The child's group is killed: the program it started never gets to write its marker. That
    // program first tells its id (renamed into place, so the file is whole whenever it exists),
    // so the test can see it end instead of sleeping past the second it waits.
    auto slow = run_captured(shell("sh -c 'echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; sleep 1; touch \"$1\"' '" +
                                   pid_file.string() + "' '" + marker.string() + "' & sleep 30"),
                             200ms, 1024);
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), ChildError::TimedOut);
    // Without the file the program was killed before it got that far.
    if (std::filesystem::exists(pid_file)) {
        const auto background = static_cast<pid_t>(std::stol(read_file(pid_file)));
        EXPECT_TRUE(tests::eventually([&] { return process_gone(background); }));
    }
    EXPECT_FALSE(std::filesystem::exists(marker));

    auto chatty = run_captured(shell("head -c 5000 /dev/zero; sleep 30"), 10s, 4096);
    ASSERT_FALSE(chatty.has_value());
    EXPECT_EQ(chatty.error(), ChildError::OutputTooLarge);
}

}  // namespace
}  // namespace wrenfold::common
