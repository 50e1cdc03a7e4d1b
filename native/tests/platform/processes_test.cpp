/*
 * Tests the process calls of the platform layer, on text made by hand and on real programs. Tables
 * feed the parsers of terminal paths, stat lines, arguments and environments. For the rest, spawn
 * forks a child, arranges its session, group and terminal, runs a program from /bin and waits
 * until /proc shows it; the Spawned it returns kills and reaps what was started. Checks that need
 * another user run in a forked child whose exit code carries the result back. A pseudo-terminal
 * has to outlive the program on it, so the tests declare the terminal first.
 */
#include "platform/processes.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/row_name.h"

namespace wrenfold::platform {
namespace {

using namespace std::string_literals;
using tests::PrintTo;
using Environment = std::map<std::string, std::string, std::less<>>;

// The usual Linux id of "nobody"; run_as_nobody uses the number for the group as well as the user.
constexpr uid_t nobody = 65534;
// The polls in spawn and read_line spell the same five seconds as 5'000 milliseconds, so change
// them together.
constexpr std::chrono::seconds child_deadline{5};

// Orphaned grandchildren of the test's children come back to this process, so that every one
// of them is reaped here rather than left to whatever init the machine has.
void become_subreaper() {
    // A function-local static is set up once, so the kernel is asked on the first spawn and later
    // calls cost nothing.
    static const bool done = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();
    (void)done;
}

std::string read_proc_file(pid_t pid, const char* name) {
    // Stream buffer iterators take the bytes as they are, NULs and line feeds included. A process
    // that has gone gives an empty string, which compares unequal to the command line a caller
    // waits for.
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Ends every item with a NUL, the last one too, which is how /proc shows a command line: {"sleep",
// "30"} becomes 9 bytes, 5 + 1 and 2 + 1.
std::string joined_with_nuls(const std::vector<std::string>& items) {
    std::string bytes;
    for (const auto& item : items) {
        bytes += item;
        bytes += '\0';
    }
    return bytes;
}

// argv or envp, built before fork so that the child only makes system calls.
class CStrings {
public:
    // The pointers lead into this object's own strings, so they are taken from m_items after the
    // move and not from the parameter. The object has to stay in place while they are in use, as
    // spawn's locals do through the fork.
    explicit CStrings(std::vector<std::string> items) : m_items(std::move(items)) {
        for (auto& item : m_items) {
            m_pointers.push_back(item.data());
        }
        // execve finds the end of each list by its null pointer; an empty environment is this one
        // entry alone.
        m_pointers.push_back(nullptr);
    }
    [[nodiscard]] char* const* get() const { return m_pointers.data(); }

private:
    std::vector<std::string> m_items;
    std::vector<char*> m_pointers;
};

// A pseudo-terminal whose master this test holds for as long as the object lives.
class PseudoTerminal {
public:
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
    // keeps the started programs from holding the master. When a step fails, m_slave stays empty
    // and ready() is false; the master, if it was opened, is still closed by the destructor.
    PseudoTerminal() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        // The slave side can be opened once it has been granted and unlocked, so both steps come
        // before its name is handed out. ptsname_r writes to our buffer rather than to one shared
        // by the whole process.
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0) {
            return;
        }
        m_slave = name;
    }
    ~PseudoTerminal() {
        // Closing the master hangs up the terminal, which can end the programs on it. The tests
        // declare the terminal before the Spawned, so destruction in reverse order ends the
        // program first.
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    [[nodiscard]] bool ready() const { return !m_slave.empty(); }
    [[nodiscard]] const std::string& slave() const { return m_slave; }

private:
    int m_master = -1;
    std::string m_slave;
};

// In all four setups the program leads a process group whose id is its own process id, by setsid
// or by setpgid. Spawned::end relies on that when it signals and reaps the group -m_pid.
enum class Setup {
    NewSession,  // a session of its own, so no controlling terminal
    ControllingTerminal,  // a session whose controlling terminal is the pseudo-terminal, in front
    ForegroundChild,  // as above, then a child in a group of its own is put in front
    NewGroup,  // a process group of its own in our session
};

// The tests fill this by position, so the order of the fields matters. argv.front() is the bare
// name of a program in /bin, and `terminal` has to be set for the two setups that use one.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    Setup setup = Setup::NewSession;
    const PseudoTerminal* terminal = nullptr;
    rlim_t stack_bytes = 0;  // 0: as inherited
    int output_fd = -1;  // standard output, or -1 to keep ours
    // Needed when the program replaces itself: a shell that ends with "exec sleep 30" is ready
    // once /proc shows "sleep 30", not its own arguments.
    std::vector<std::string> running_as = {};  // the arguments once started, when not `argv`
};

// What the child reports on its pipe before it runs the program.
struct Report {
    char kind;  // 'E': a step failed with `value` as errno; 'G': the foreground child's id
    int value;
};

void report(int fd, char kind, int value) {
    const Report message{kind, value};
    (void)!::write(fd, &message, sizeof message);
}

// Call it straight after the failed step, while errno still belongs to that step. _exit skips the
// exit handlers and stream buffers the child copied from the test program, which would otherwise
// run or be written twice.
[[noreturn]] void fail_in_child(int fd) {
    report(fd, 'E', errno);
    ::_exit(127);
}

// A started program and, for `ForegroundChild`, the child it put in front. Both groups are
// killed and every process reaped when the object goes.
class Spawned {
public:
    Spawned() = default;
    // The source is left with -1 in both ids, so its destructor finds nothing to end. Had it kept
    // them, the moved-from object would kill the program the new owner has just taken over.
    Spawned(Spawned&& other) noexcept
        : m_pid(std::exchange(other.m_pid, -1)),
          m_foreground(std::exchange(other.m_foreground, -1)),
          m_error(std::move(other.m_error)),
          m_exec_errno(other.m_exec_errno) {}
    Spawned& operator=(Spawned&&) = delete;
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    ~Spawned() { end(); }

    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] pid_t foreground() const { return m_foreground; }
    [[nodiscard]] const std::string& error() const { return m_error; }
    [[nodiscard]] int exec_errno() const { return m_exec_errno; }

    // Kills both groups, reaps the program and everything of those groups that came back to us.
    void end() {
        // Makes a second call, and the destructor after it, do nothing. It also guards the signals
        // below: with m_pid at -1, kill(m_pid) would address every process we may signal.
        if (m_pid <= 0) {
            return;
        }
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        // The foreground child is in a group of its own, which the signal to the program's group
        // does not reach.
        if (m_foreground > 0) {
            ::kill(-m_foreground, SIGKILL);
        }
        ::waitpid(m_pid, nullptr, 0);
        // A negative id waits for any child of ours in that group. Orphans become our children
        // when their parent ends, so the program is reaped first; then the loop runs until no
        // member is left. Everything in the group has been sent SIGKILL, so the wait is short.
        while (::waitpid(-m_pid, nullptr, 0) > 0) {}
        if (m_foreground > 0) {
            while (::waitpid(-m_foreground, nullptr, 0) > 0) {}
        }
        m_pid = -1;
        m_foreground = -1;
    }

    // Reaps the program once it has ended by itself (or fails the calling test after the
    // deadline); its wait status.
    std::optional<int> wait_for_exit() {
        // Stays empty when the deadline passes. m_pid is then still set, so the destructor kills
        // the program after all.
        std::optional<int> exit;
        (void)tests::eventually(
            [&] {
                int status = 0;
                // WNOHANG makes this a question rather than a wait, so `eventually` can ask again
                // until its deadline.
                if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
                // Once reaped, the id may be given to an unrelated process, so end() must no
                // longer signal it.
                m_pid = -1;
                exit = status;
                return true;
            },
            child_deadline);
        return exit;
    }

    // Marks the program reaped elsewhere.
    void forget() { m_pid = -1; }

private:
    friend Spawned spawn(const Launch& launch);

    pid_t m_pid = -1;
    pid_t m_foreground = -1;
    std::string m_error;
    // The errno of the last step that reported a failure, execve or an earlier one, and 0 when
    // none did. Tests with large environments compare it with E2BIG.
    int m_exec_errno = 0;
};

// Whether /proc already shows the new program's arguments: the exec may have closed our report
// pipe a moment before the kernel fills them in.
bool wait_until_running(pid_t pid, const std::string& cmdline) {
    // Between fork and exec /proc still shows the test program's own command line, so equality
    // with the whole expected text, final NUL included, means the new program is in place.
    return tests::eventually([&] { return read_proc_file(pid, "cmdline") == cmdline; }, child_deadline);
}

Spawned spawn(const Launch& launch) {
    // Has to come before the fork, so that a grandchild orphaned early already comes back to this
    // process.
    become_subreaper();
    Spawned spawned;
    const CStrings argv(launch.argv);
    const CStrings envp(launch.envp);
    // {"sleep", "30"} runs /bin/sleep. An empty argv gives an empty path, which execve refuses,
    // and the failure comes back as a report.
    const std::string program = launch.argv.empty() ? "" : "/bin/" + launch.argv.front();
    const std::string slave = launch.terminal != nullptr ? launch.terminal->slave() : "";
    const bool with_terminal = launch.setup == Setup::ControllingTerminal || launch.setup == Setup::ForegroundChild;
    // Returns with m_pid still at -1, so the destructor has nothing to kill; the caller sees the
    // reason in error().
    if (with_terminal && slave.empty()) {
        spawned.m_error = "no pseudo-terminal";
        return spawned;
    }
    int reports[2];
    // O_CLOEXEC turns the pipe into the sign of success: a successful execve closes the child's
    // write end, and the parent reads end of file. A step that fails writes a report first.
    if (::pipe2(reports, O_CLOEXEC) != 0) {
        spawned.m_error = "pipe2 failed";
        return spawned;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        spawned.m_error = "fork failed";
        ::close(reports[0]);
        ::close(reports[1]);
        return spawned;
    }
    // From here the child goes on with strings and pointers prepared above and leaves by execve or
    // _exit; it must not return into the test program.
    if (pid == 0) {
        ::close(reports[0]);
        const int out = reports[1];
        // setpgid keeps the child in our session. setsid, for the other setups, starts a session
        // without a controlling terminal, which the terminal steps below need.
        if (launch.setup == Setup::NewGroup) {
            if (::setpgid(0, 0) != 0) {
                fail_in_child(out);
            }
        } else if (::setsid() < 0) {
            fail_in_child(out);
        }
        if (with_terminal) {
            // The order matters: a session leader without a terminal may take this one as its
            // controlling terminal, and only then can tcsetpgrp put a group in front on it. The
            // descriptor has no O_CLOEXEC, so the started program keeps the terminal open.
            const int tty = ::open(slave.c_str(), O_RDWR);
            if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0 || ::tcsetpgrp(tty, ::getpid()) != 0) {
                fail_in_child(out);
            }
            if (launch.setup == Setup::ForegroundChild) {
                const pid_t front = ::fork();
                if (front < 0) {
                    fail_in_child(out);
                }
                if (front == 0) {
                    // The child and its parent both set this group, so it exists whichever of them
                    // runs first: here before the program starts, and in the parent before the
                    // group is put in front.
                    if (::setpgid(0, 0) != 0) {
                        fail_in_child(out);
                    }
                    ::execve(program.c_str(), argv.get(), envp.get());
                    fail_in_child(out);
                }
                // The child may already have run its program, having made its group itself.
                if (::setpgid(front, front) != 0 && errno != EACCES) {
                    fail_in_child(out);
                }
                // The caller's own group is still in front at this moment, so it may hand the
                // place on; a caller in the background would be stopped by SIGTTOU.
                if (::tcsetpgrp(tty, front) != 0) {
                    fail_in_child(out);
                }
                // fork told this id to the session leader alone, so the test learns it through the
                // pipe. The foreground child holds the write end too, so end of file waits for
                // both programs to start.
                report(out, 'G', front);
            }
        }
        // The copy made by dup2 does not close on exec even when the original does. It is made
        // after the foreground child was forked, so that child keeps the inherited output.
        if (launch.output_fd >= 0 && ::dup2(launch.output_fd, STDOUT_FILENO) < 0) {
            fail_in_child(out);
        }
        // Linux gives arguments and environment at most a quarter of the stack limit, measured at
        // execve, so the limit has to be set before it. With a common 8 MiB that is 2 MiB; with
        // large_stack's 64 MiB a quarter is 16 MiB, though newer kernels also set a fixed cap.
        if (launch.stack_bytes != 0) {
            const rlimit limit{launch.stack_bytes, launch.stack_bytes};
            if (::setrlimit(RLIMIT_STACK, &limit) != 0) {
                fail_in_child(out);
            }
        }
        ::execve(program.c_str(), argv.get(), envp.get());
        // Reached when execve has failed, since it does not return after success.
        fail_in_child(out);
    }
    // Recorded before anything else can go wrong, so the destructor cleans up on every later
    // error. The close that follows drops our own write end; while it stayed open, the read below
    // would not see end of file.
    spawned.m_pid = pid;
    ::close(reports[1]);
    Report message{};
    // Takes one report per turn. The usual course is end of file at once, or a 'G' and then end of
    // file. After an 'E' the loop goes on until the pipe closes, and the error stays set.
    for (;;) {
        pollfd ready{reports[0], POLLIN, 0};
        // The five seconds start again for each report. On a timeout the child may still be
        // running, and the returned object ends it.
        if (::poll(&ready, 1, 5'000) <= 0) {
            spawned.m_error = "the child did not report";
            break;
        }
        const ssize_t n = ::read(reports[0], &message, sizeof message);
        // No write end is open any more: each child has started its program or has ended after
        // reporting.
        if (n == 0) {
            break;
        }
        if (n != static_cast<ssize_t>(sizeof message)) {
            spawned.m_error = "a short report";
            break;
        }
        if (message.kind == 'G') {
            spawned.m_foreground = message.value;
        } else {
            spawned.m_exec_errno = message.value;
            spawned.m_error = "a step of the child failed: "s + std::strerror(message.value);
        }
    }
    ::close(reports[0]);
    if (spawned.m_error.empty()) {
        // The foreground child runs the same argv as the leader, so both are compared with one
        // command line.
        const std::string cmdline = joined_with_nuls(launch.running_as.empty() ? launch.argv : launch.running_as);
        if (!wait_until_running(pid, cmdline) ||
            (spawned.m_foreground > 0 && !wait_until_running(spawned.m_foreground, cmdline))) {
            spawned.m_error = "the program did not start";
        }
    }
    // Returned on failure as well. Callers check error() before they use the ids, and the
    // destructor ends whatever had been started.
    return spawned;
}

// Sleeps well past the five-second deadline, so it is still there while a test looks at it;
// Spawned kills it long before it would finish.
const std::vector<std::string> sleeper = {"sleep", "30"};

// /bin/sh is often a link to another shell, and /bin itself may be a link, so the expected
// executable is the path with links resolved.
std::string canonical(const char* path) { return std::filesystem::canonical(path).string(); }

std::string boot_id() {
    std::string id;
    // Reading with >> stops at white space, so the id comes without the file's line feed.
    std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
    return id;
}

// Runs `body` in a child that has given up root for "nobody" (when we are root) and returns
// its exit code, or -1 when it did not exit normally.
template <typename Body>
int run_as_nobody(Body body) {
    // The body runs in a copy of the test program, so what it finds has to fit in an exit code of
    // 8 bits. An assertion failing there would not be recorded in the parent, which is why the
    // bodies return numbers.
    const pid_t checker = ::fork();
    if (checker == 0) {
        // The user id goes last: once it is given up, the process may no longer change its groups.
        // Code 90 tells a failed change from the body's own results. Without root the body runs as
        // the current user, and tests that depend on the change skip themselves.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(90);
        }
        ::_exit(body());
    }
    int status = 0;
    // A body ended by a signal gives -1 here, so a crash cannot pass for the 0 the callers expect.
    if (checker < 0 || ::waitpid(checker, &status, 0) != checker || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// ---- The terminal path rule ----

struct TerminalPathRow {
    const char* name;
    std::string path;
    bool valid;
};

class ValidTerminalPathTest : public testing::TestWithParam<TerminalPathRow> {};

TEST_P(ValidTerminalPathTest, AcceptsOnlyTerminalDeviceNames) {
    EXPECT_EQ(valid_terminal_path(GetParam().path), GetParam().valid);
}

// Both limits are tested from either side: 32 characters after "/dev/tty" pass and 33 do not, ten
// digits after "/dev/pts/" pass and eleven do not. The `s` suffix matters for the row with a NUL:
// a plain literal would end at that byte and become the valid "/dev/tty1".
INSTANTIATE_TEST_SUITE_P(
    Paths, ValidTerminalPathTest,
    testing::Values(TerminalPathRow{"MacStyle", "/dev/ttys001", true}, TerminalPathRow{"Console", "/dev/tty1", true},
                    TerminalPathRow{"ShortestTty", "/dev/ttyA", true},
                    TerminalPathRow{"LongestTty", "/dev/tty" + std::string(32, 'z'), true},
                    TerminalPathRow{"TtyTooLong", "/dev/tty" + std::string(33, 'z'), false},
                    TerminalPathRow{"BareTty", "/dev/tty", false}, TerminalPathRow{"TtyHyphen", "/dev/tty-1", false},
                    TerminalPathRow{"TtyNonAscii", "/dev/tty\xC3\xA9", false},
                    TerminalPathRow{"TtyWithNul", "/dev/tty1\0"s, false},
                    TerminalPathRow{"TtySlash", "/dev/tty1/x", false}, TerminalPathRow{"Pts", "/dev/pts/0", true},
                    TerminalPathRow{"PtsTenDigits", "/dev/pts/1234567890", true},
                    TerminalPathRow{"PtsElevenDigits", "/dev/pts/12345678901", false},
                    TerminalPathRow{"PtsBare", "/dev/pts/", false}, TerminalPathRow{"PtsLetters", "/dev/pts/1a", false},
                    TerminalPathRow{"PtsMultiplexer", "/dev/pts/ptmx", false},
                    TerminalPathRow{"PtsTraversal", "/dev/pts/../tty1", false},
                    TerminalPathRow{"OtherDevice", "/dev/null", false}, TerminalPathRow{"Relative", "dev/tty1", false},
                    TerminalPathRow{"Empty", "", false}),
    tests::RowName());

// ---- The stat line ----

// A stat line as the kernel writes it, with every field after the name.
std::string stat_line(std::string_view pid, std::string_view name, std::string_view group, std::string_view tty,
                      std::string_view foreground, std::string_view start) {
    // The arguments become fields 1, 2, 5, 7, 8 and 22 of the line; state S, parent 1 and session
    // 900 are fixed. Text after the start time is there to show that the parser lets it follow.
    std::string line(pid);
    line += " (";
    line += name;
    line += ") S 1 ";
    line += group;
    line += " 900 ";
    line += tty;
    line += ' ';
    line += foreground;
    line += " 4194304 308 0 1 0 0 0 0 0 20 0 1 0 ";
    line += start;
    line += " 2560000 285 18446744073709551615 93952443629568 0 0 0 0 0 0 0 0 17 7 0 0 0 0 0\n";
    return line;
}

struct StatRow {
    const char* name;
    std::string line;
    // Empty when the line has to be refused as a whole.
    std::optional<ProcessStat> expected;
};

class ParseProcessStatTest : public testing::TestWithParam<StatRow> {};

TEST_P(ParseProcessStatTest, ReadsTheFieldsAfterTheLastParenthesis) {
    const auto parsed = parse_process_stat(GetParam().line);
    const auto& expected = GetParam().expected;
    // Stops the test when one side has a value and the other has none, so the dereferences below
    // are reached with both present.
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (!expected) {
        return;
    }
    EXPECT_EQ(parsed->pid, expected->pid);
    EXPECT_EQ(parsed->process_group_id, expected->process_group_id);
    EXPECT_EQ(parsed->tty_device, expected->tty_device);
    EXPECT_EQ(parsed->terminal_foreground_group, expected->terminal_foreground_group);
    EXPECT_EQ(parsed->start_ticks, expected->start_ticks);
    EXPECT_EQ(parsed->state, expected->state);
}

// A name may hold parentheses and spaces, so in "12 (x) S 1 77 77 34816 77) S 1 500 ..." the
// fields start after the last ")", and the group is 500, not 77. The device is printed as a signed
// number: -2147448832 has the same 32 bits as 0x80008800. 2147483648 is one past the largest
// process id type value, and 4294967296 one past 32 bits. The shortest accepted line ends at field
// 22, the start time.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseProcessStatTest,
    testing::Values(
        StatRow{"KernelLine",
                "27595 (sleep) S 27548 27595 27595 34816 27595 4194304 308 0 1 0 0 0 0 0 20 0 1 0 2157499 2560000 285 "
                "18446744073709551615 93952443629568 93952443647497 140724063402784 0 0 0 0 16781312 0 1 0 0 17 7 0 0 "
                "0 0 0 93952443661584 93952443662848 93953383673856 140724063408097 140724063408105 140724063408105 "
                "140724063408109 0\n",
                ProcessStat{27595, 27595, 34816, 27595, 2157499, 'S'}},
        StatRow{"NameWithClosingAndOpening", stat_line("4242", "a) (b c", "4200", "34817", "4300", "99"),
                ProcessStat{4242, 4200, 34817, 4300, 99, 'S'}},
        StatRow{"NameLikeFields", stat_line("12", "x) S 1 77 77 34816 77", "500", "0", "-1", "7"),
                ProcessStat{12, 500, 0, -1, 7, 'S'}},
        StatRow{"NameEndingInParenthesis", stat_line("12", "x)", "12", "1025", "12", "5"),
                ProcessStat{12, 12, 1025, 12, 5, 'S'}},
        StatRow{"EmptyName", stat_line("12", "", "12", "0", "-1", "5"), ProcessStat{12, 12, 0, -1, 5, 'S'}},
        StatRow{"NameWithLineFeed", stat_line("12", "a\nb", "12", "0", "-1", "5"), ProcessStat{12, 12, 0, -1, 5, 'S'}},
        StatRow{"HighMinorDeviceNumber", stat_line("12", "sh", "12", "-2147448832", "12", "5"),
                ProcessStat{12, 12, 0x80008800u, 12, 5, 'S'}},
        StatRow{"LargestStartTime", stat_line("12", "sh", "12", "0", "-1", "18446744073709551615"),
                ProcessStat{12, 12, 0, -1, 18446744073709551615ull, 'S'}},
        StatRow{"EndsAtStartTime", "12 (sh) S 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n",
                ProcessStat{12, 12, 34816, 12, 5, 'S'}},
        StatRow{"NoLineFeed", "12 (sh) S 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
                ProcessStat{12, 12, 34816, 12, 5, 'S'}},
        StatRow{"Zombie", "12 (sh) Z 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n",
                ProcessStat{12, 12, 34816, 12, 5, 'Z'}},
        StatRow{"StateOfTwoLetters", "12 (sh) SZ 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", std::nullopt},
        StatRow{"OneFieldShort", "12 (sh) S 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0\n", std::nullopt},
        StatRow{"NoOpeningParenthesis", "12 sh) S 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", std::nullopt},
        StatRow{"NoClosingParenthesis", "12 (sh S 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", std::nullopt},
        StatRow{"ClosingBeforeOpening", "12 )sh( S 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", std::nullopt},
        StatRow{"NoProcessId", "(sh) S 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", std::nullopt},
        StatRow{"ProcessIdNotANumber", stat_line("1x", "sh", "12", "0", "-1", "5"), std::nullopt},
        StatRow{"ProcessIdOutOfRange", stat_line("2147483648", "sh", "12", "0", "-1", "5"), std::nullopt},
        StatRow{"NoSpaceAfterName", "12 (sh)S 1 12 12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", std::nullopt},
        StatRow{"DoubleSpace", "12 (sh) S 1 12  12 34816 12 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", std::nullopt},
        StatRow{"GroupNotANumber", stat_line("12", "sh", "g", "0", "-1", "5"), std::nullopt},
        StatRow{"GroupWithPlusSign", stat_line("12", "sh", "+12", "0", "-1", "5"), std::nullopt},
        StatRow{"DeviceOutOfRange", stat_line("12", "sh", "12", "4294967296", "-1", "5"), std::nullopt},
        StatRow{"ForegroundNotANumber", stat_line("12", "sh", "12", "0", "-", "5"), std::nullopt},
        StatRow{"NegativeStartTime", stat_line("12", "sh", "12", "0", "-1", "-5"), std::nullopt},
        StatRow{"Empty", "", std::nullopt}),
    tests::RowName());

// ---- Arguments ----

std::string repeated(std::string_view piece, std::size_t count) {
    // Pieces are passed with the `s` suffix so that their NUL counts: "x\0" three times is 6 bytes
    // and three arguments, and "\0" three times is three empty arguments.
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes += piece;
    }
    return bytes;
}

struct ArgumentsRow {
    const char* name;
    std::string bytes;
    std::optional<std::vector<std::string>> expected;
};

class ParseArgumentsTest : public testing::TestWithParam<ArgumentsRow> {};

TEST_P(ParseArgumentsTest, SplitsAtNulBytes) {
    const auto parsed = parse_arguments(GetParam().bytes);
    // Compares presence before content, so that a refusal where a list was expected, or the
    // reverse, fails here.
    ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
    if (parsed) {
        EXPECT_EQ(*parsed, *GetParam().expected);
    }
}

// A NUL ends an argument rather than separating two, so "a\0\0" is "a" and an empty argument,
// while "a\0b" is refused because its last argument has no end. Empty text is refused too. The
// count may reach max_process_arguments and no more, and empty arguments count like others.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ParseArgumentsTest,
    testing::Values(ArgumentsRow{"One", "sleep\0"s, std::vector<std::string>{"sleep"}},
                    ArgumentsRow{"Several", "sh\0-c\0echo two words\0"s,
                                 std::vector<std::string>{"sh", "-c", "echo two words"}},
                    ArgumentsRow{"EmptyArgumentKept", "a\0\0b\0"s, std::vector<std::string>{"a", "", "b"}},
                    ArgumentsRow{"TrailingEmptyArgument", "a\0\0"s, std::vector<std::string>{"a", ""}},
                    ArgumentsRow{"OnlyAnEmptyArgument", "\0"s, std::vector<std::string>{""}},
                    ArgumentsRow{"BytesAsTheyAre", "\xFF\xFE=\0"s, std::vector<std::string>{"\xFF\xFE="}},
                    ArgumentsRow{"MostArguments", repeated("x\0"s, max_process_arguments),
                                 std::vector<std::string>(max_process_arguments, "x")},
                    ArgumentsRow{"TooManyArguments", repeated("x\0"s, max_process_arguments + 1), std::nullopt},
                    ArgumentsRow{"TooManyEmptyArguments", repeated("\0"s, max_process_arguments + 1), std::nullopt},
                    ArgumentsRow{"LastNotEnded", "a\0b"s, std::nullopt},
                    ArgumentsRow{"NoNulAtAll", "sleep", std::nullopt}, ArgumentsRow{"Empty", "", std::nullopt}),
    tests::RowName());

// ---- Environment ----

struct EnvironmentRow {
    const char* name;
    std::string bytes;
    // An empty map is a valid result for a process without variables; no value at all means the
    // text was refused.
    std::optional<Environment> expected;
};

class ParseEnvironmentTest : public testing::TestWithParam<EnvironmentRow> {};

TEST_P(ParseEnvironmentTest, ReadsNamedEntries) {
    const auto parsed = parse_environment(GetParam().bytes);
    ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
    if (parsed) {
        EXPECT_EQ(*parsed, *GetParam().expected);
    }
}

// Looser than the argument rules: the last entry needs no NUL, and runs of NULs are skipped. The
// first "=" splits, so "A=b=c" gives A the value "b=c", and a later entry replaces an earlier one
// of the same name. Invalid UTF-8 in a value becomes EF BF BD, the replacement character. In a
// name it refuses the whole text, as do an empty name and an entry without "=".
INSTANTIATE_TEST_SUITE_P(
    Bytes, ParseEnvironmentTest,
    testing::Values(EnvironmentRow{"Plain", "HOME=/home/a\0CODEX_HOME=/tmp/c\0"s,
                                   Environment{{"CODEX_HOME", "/tmp/c"}, {"HOME", "/home/a"}}},
                    EnvironmentRow{"LastNotEnded", "A=1\0B=2"s, Environment{{"A", "1"}, {"B", "2"}}},
                    EnvironmentRow{"ValueWithEquals", "A=b=c\0"s, Environment{{"A", "b=c"}}},
                    EnvironmentRow{"EmptyValue", "A=\0"s, Environment{{"A", ""}}},
                    EnvironmentRow{"LaterDuplicateWins", "A=1\0B=2\0A=3\0"s, Environment{{"A", "3"}, {"B", "2"}}},
                    EnvironmentRow{"NulRuns", "\0\0A=1\0\0\0\0B=2\0\0"s, Environment{{"A", "1"}, {"B", "2"}}},
                    EnvironmentRow{"UnicodeName", "CAF\xC3\x89=1\0"s, Environment{{"CAF\xC3\x89", "1"}}},
                    EnvironmentRow{"BadValueBytes", "A=caf\xC3\0B=\xFFok\0"s,
                                   Environment{{"A", "caf\xEF\xBF\xBD"}, {"B", "\xEF\xBF\xBDok"}}},
                    EnvironmentRow{"Empty", "", Environment{}}, EnvironmentRow{"OnlyNuls", "\0\0\0"s, Environment{}},
                    EnvironmentRow{"NoEquals", "A=1\0JUSTANAME\0B=2\0"s, std::nullopt},
                    EnvironmentRow{"NoEqualsLast", "A=1\0B"s, std::nullopt},
                    EnvironmentRow{"EmptyName", "A=1\0=x\0"s, std::nullopt},
                    EnvironmentRow{"BadNameBytes", "\xFF=1\0"s, std::nullopt},
                    EnvironmentRow{"TruncatedNameCharacter", "CAF\xC3=1\0"s, std::nullopt}),
    tests::RowName());

// ---- Inspecting real processes ----

TEST(InspectProcess, ReadsAProcessUnderAPseudoTerminal) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    // The ":" after the sleep gives the shell something left to do, so it stays instead of
    // replacing itself with sleep, and its arguments stay as given. The empty argument and the one
    // with a space show that the boundaries are kept.
    const std::vector<std::string> argv = {"sh", "-c", "sleep 30; :", "", "two words"};
    auto child = spawn({argv, {"HOME=/tmp/h", "WRENFOLD_SESSION=s-1"}, Setup::ControllingTerminal, &terminal});
    ASSERT_EQ(child.error(), "");

    const auto identity = inspect_process(child.pid());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->pid, child.pid());
    // The child made its own session, so it leads a group named by its own id.
    EXPECT_EQ(identity->process_group_id, child.pid());
    EXPECT_EQ(identity->tty, terminal.slave());
    EXPECT_TRUE(valid_terminal_path(identity->tty));
    EXPECT_EQ(identity->executable, canonical("/bin/sh"));
    EXPECT_EQ(identity->arguments, argv);
    EXPECT_EQ(identity->environment, (Environment{{"HOME", "/tmp/h"}, {"WRENFOLD_SESSION", "s-1"}}));

    // The signature is the start time in ticks, one space and the boot id. Ticks start again at
    // each boot, so the boot id keeps equal counts from two boots apart.
    const std::string signature = identity->start_signature;
    const auto space = signature.find(' ');
    ASSERT_NE(space, std::string::npos) << signature;
    // Checked on its own because the digit search below finds nothing wrong in an empty string
    // either.
    EXPECT_NE(signature.substr(0, space), "");
    EXPECT_EQ(signature.substr(0, space).find_first_not_of("0123456789"), std::string::npos) << signature;
    EXPECT_EQ(signature.substr(space + 1), boot_id());

    // The signature identifies a process over time, so a second look at the same one has to give
    // the same text.
    const auto again = inspect_process(child.pid());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->start_signature, signature);

    // Start times count clock ticks since boot, so a process started once the tick count has
    // moved past the first one's carries another.
    const auto first_ticks = std::stoull(signature.substr(0, space));
    const auto ticks_per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    ASSERT_TRUE(tests::eventually([&] {
        timespec since_boot{};
        if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return false;
        const auto seconds = static_cast<unsigned long long>(since_boot.tv_sec);
        const auto fraction = static_cast<unsigned long long>(since_boot.tv_nsec);
        // Turns the boot clock into ticks: at 100 ticks per second, 12.345 seconds are 1200 + 34 =
        // 1234. It has to be greater, not equal, because a program started within the same tick
        // would get the same start time.
        return seconds * ticks_per_second + fraction * ticks_per_second / 1'000'000'000ULL > first_ticks;
    }));
    PseudoTerminal other_terminal;
    ASSERT_TRUE(other_terminal.ready());
    auto later = spawn({sleeper, {}, Setup::ControllingTerminal, &other_terminal});
    ASSERT_EQ(later.error(), "");
    const auto later_identity = inspect_process(later.pid());
    ASSERT_TRUE(later_identity);
    EXPECT_NE(later_identity->start_signature, signature);
    EXPECT_EQ(later_identity->tty, other_terminal.slave());
    EXPECT_EQ(later_identity->executable, canonical("/bin/sleep"));
    EXPECT_EQ(later_identity->environment, Environment{});
}

// The environment as given to execve, entry for entry, reaches the inspection.
struct InspectedEnvironmentRow {
    const char* name;
    std::vector<std::string> envp;
    std::optional<Environment> expected;  // none: the inspection fails as malformed
    rlim_t stack_bytes = 0;
};

// Environments near the bound, built by the test: rows of a table are built on every start of
// the test program, and megabytes of them would be copied for every test it runs.
struct LargeEnvironmentRow {
    const char* name;
    std::size_t entries;
    bool within_bound;
};

class InspectedEnvironmentTest : public testing::TestWithParam<InspectedEnvironmentRow> {};

// Shared by the small and the large tables. An empty `expected` means the inspection has to fail
// as malformed. An assertion or skip in here leaves this function and not its caller, so callers
// do nothing after it.
void expect_inspected_environment(const std::vector<std::string>& envp, const std::optional<Environment>& expected,
                                  rlim_t stack_bytes) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    auto child = spawn({sleeper, envp, Setup::ControllingTerminal, &terminal, stack_bytes});
    // Asked before error(), because a refused execve sets that too and would fail the test instead
    // of skipping it.
    if (child.exec_errno() == E2BIG) {
        GTEST_SKIP() << "this machine's limits do not let a program start with so large an environment";
    }
    ASSERT_EQ(child.error(), "");
    const auto identity = inspect_process(child.pid());
    if (!expected) {
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), InspectError::Malformed);
        return;
    }
    ASSERT_TRUE(identity) << static_cast<int>(identity.error());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of environment; the
    // sizes below give a short hint instead.
    EXPECT_TRUE(identity->environment == *expected);
    EXPECT_EQ(identity->environment.size(), expected->size());
}

TEST_P(InspectedEnvironmentTest, FollowsTheEntryRules) {
    expect_inspected_environment(GetParam().envp, GetParam().expected, GetParam().stack_bytes);
}

// Entries of `size` bytes each ("Vnnn=aaa…"), under the kernel's bound on one string.
std::vector<std::string> large_entries(std::size_t count, std::size_t size) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < count; ++i) {
        // Counting from 1000 keeps the names distinct and, up to 9000 entries, equally long. With
        // 130'000 bytes an entry is "V1000=" and 129'994 times "a".
        std::string entry = "V" + std::to_string(1000 + i) + "=";
        entry.resize(size, 'a');
        entries.push_back(std::move(entry));
    }
    return entries;
}

Environment as_environment(const std::vector<std::string>& entries) {
    Environment environment;
    for (const auto& entry : entries) {
        // Expects an "=" in every entry, which large_entries provides. Assigning by name lets a
        // later duplicate win, as the parser's rule does.
        const auto equals = entry.find('=');
        environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return environment;
}

// Large environments need a larger stack limit for execve to take them.
constexpr rlim_t large_stack = 64ull * 1024 * 1024;
// With its NUL an entry takes 130'001 bytes, just under the 131'072 that Linux allows one string
// with 4 KiB pages. Few entries are then enough to reach the bound on the whole text.
constexpr std::size_t large_entry_bytes = 130'000;

// Repeats rules from the parser's table, this time with the bytes going through execve and /proc
// before they are read.
INSTANTIATE_TEST_SUITE_P(
    Processes, InspectedEnvironmentTest,
    testing::Values(
        InspectedEnvironmentRow{"Plain", {"A=1", "PATH=/usr/bin"}, Environment{{"A", "1"}, {"PATH", "/usr/bin"}}},
        InspectedEnvironmentRow{"Empty", {}, Environment{}},
        InspectedEnvironmentRow{"LaterDuplicateWins", {"A=1", "B=2", "A=3"}, Environment{{"A", "3"}, {"B", "2"}}},
        InspectedEnvironmentRow{
            "BadValueBytes", {"A=caf\xC3", "B=ok"}, Environment{{"A", "caf\xEF\xBF\xBD"}, {"B", "ok"}}},
        InspectedEnvironmentRow{"EntryWithoutEquals", {"A=1", "JUSTANAME", "B=2"}, std::nullopt},
        InspectedEnvironmentRow{"EmptyName", {"=x"}, std::nullopt},
        InspectedEnvironmentRow{"BadNameBytes", {"\xFF=1"}, std::nullopt}),
    tests::RowName());

class LargeInspectedEnvironmentTest : public testing::TestWithParam<LargeEnvironmentRow> {};

TEST_P(LargeInspectedEnvironmentTest, FollowsTheBound) {
    const std::vector<std::string> envp = large_entries(GetParam().entries, large_entry_bytes);
    // The expectation is built from the same entries that are handed to the program, so nothing
    // may be lost or cut short below the bound.
    const std::optional<Environment> expected = GetParam().within_bound
                                                    ? std::optional<Environment>(as_environment(envp))
                                                    : std::nullopt;
    expect_inspected_environment(envp, expected, large_stack);
}

// 31 entries take 4'030'031 bytes and 33 take 4'290'033, so the two rows sit closely on either
// side of the bound.
INSTANTIATE_TEST_SUITE_P(Processes, LargeInspectedEnvironmentTest,
                         testing::Values(LargeEnvironmentRow{"WithinTheBound", 31, true},
                                         LargeEnvironmentRow{"BeyondTheBound", 33, false}),
                         tests::RowName());

// Arguments and environment share one bound: each half alone stays under it.
TEST(InspectProcess, ArgumentsAndEnvironmentShareTheBound) {
    struct Case {
        const char* name;
        std::size_t arguments;
        std::size_t entries;
        bool accepted;
    };
    // "Within" adds 30 large strings, about 3.9 million bytes. "Beyond" adds 33, about 4.29
    // million, split so that neither half exceeds 2.3 million.
    const Case cases[] = {{"Within", 15, 15, true}, {"Beyond", 16, 17, false}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = {"sh", "-c", "sleep 30; :"};
        for (std::size_t i = 0; i < row.arguments; ++i) {
            // Arguments after the script become the shell's positional parameters, which the
            // script ignores.
            argv.push_back(std::string(large_entry_bytes, 'b'));
        }
        const auto envp = large_entries(row.entries, large_entry_bytes);
        // Makes sure that each half stays under the bound by itself, so the refusal of the second
        // case comes from the sum.
        ASSERT_LT(joined_with_nuls(argv).size(), max_process_text_bytes);
        ASSERT_LT(joined_with_nuls(envp).size(), max_process_text_bytes);
        PseudoTerminal terminal;
        ASSERT_TRUE(terminal.ready());
        auto child = spawn({argv, envp, Setup::ControllingTerminal, &terminal, large_stack});
        if (child.exec_errno() == E2BIG) {
            GTEST_SKIP() << "this machine's limits do not let a program start with so large an environment";
        }
        ASSERT_EQ(child.error(), "");
        const auto identity = inspect_process(child.pid());
        if (!row.accepted) {
            ASSERT_FALSE(identity);
            EXPECT_EQ(identity.error(), InspectError::Malformed);
            // The program and its terminal belong to this turn of the loop, so they are gone
            // before the next case starts.
            continue;
        }
        ASSERT_TRUE(identity) << static_cast<int>(identity.error());
        EXPECT_TRUE(identity->arguments == argv);
        EXPECT_EQ(identity->environment.size(), row.entries);
    }
}

TEST(InspectProcess, RefusesAProcessWithoutATerminal) {
    // setsid leaves the program without a controlling terminal. It is alive and readable, yet the
    // inspection has to answer malformed rather than gone.
    auto child = spawn({sleeper, {"A=1"}, Setup::NewSession});
    ASSERT_EQ(child.error(), "");
    const auto identity = inspect_process(child.pid());
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), InspectError::Malformed);
}

TEST(InspectProcess, EndedProcessesAreGone) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    auto child = spawn({sleeper, {}, Setup::ControllingTerminal, &terminal});
    ASSERT_EQ(child.error(), "");
    const pid_t pid = child.pid();
    // Shows that the process could be inspected while it ran, so the refusals below come from its
    // end.
    ASSERT_TRUE(inspect_process(pid));

    // Killed but not yet reaped: the id still has a /proc folder, but the process has ended.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the process unreaped, so the id stays taken and the
    // next inspection meets a zombie.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    const auto zombie = inspect_process(pid);
    ASSERT_FALSE(zombie);
    EXPECT_EQ(zombie.error(), InspectError::Gone);

    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    // The id is free once waitpid has returned, and the destructor must not send signals to it.
    child.forget();
    const auto reaped = inspect_process(pid);
    ASSERT_FALSE(reaped);
    EXPECT_EQ(reaped.error(), InspectError::Gone);
}

TEST(InspectProcess, RefusesIdsBelowTwo) {
    // To kill, 0 and negative ids mean groups or every process, and 1 is init. INT_MIN is among
    // them because it has no positive counterpart in the type.
    for (const pid_t pid : {1, 0, -1, INT_MIN}) {
        SCOPED_TRACE(pid);
        const auto identity = inspect_process(pid);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), InspectError::Malformed);
    }
}

TEST(InspectProcess, AnotherUsersProcessIsUnreadableButExists) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a check as another user";
    }
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    auto child = spawn({sleeper, {"SECRET=1"}, Setup::ControllingTerminal, &terminal});
    ASSERT_EQ(child.error(), "");
    const pid_t target = child.pid();
    // Each failed check sets its own bit, so 3 means both failed. 90 means the user could not be
    // changed, and -1 that the child ended abnormally.
    const int code = run_as_nobody([target] {
        const auto identity = inspect_process(target);
        int failures = 0;
        if (identity || identity.error() != InspectError::Unreadable) {
            failures |= 1;
        }
        if (!process_exists(target)) {
            failures |= 2;
        }
        return failures;
    });
    EXPECT_EQ(code, 0) << "1: not refused as unreadable; 2: not seen as existing";
}

// ---- Foreground groups ----

TEST(TerminalForegroundGroup, IsTheLeaderThatPutItselfInFront) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    auto child = spawn({sleeper, {}, Setup::ControllingTerminal, &terminal});
    ASSERT_EQ(child.error(), "");
    EXPECT_EQ(terminal_foreground_group(terminal.slave()), child.pid());
}

TEST(TerminalForegroundGroup, IsTheGroupInFrontNotTheSessionLeaders) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    auto child = spawn({sleeper, {}, Setup::ForegroundChild, &terminal});
    ASSERT_EQ(child.error(), "");
    ASSERT_GT(child.foreground(), 0);
    // Without two different groups the next check could not tell the front group from the
    // leader's.
    ASSERT_NE(child.foreground(), child.pid());
    EXPECT_EQ(terminal_foreground_group(terminal.slave()), child.foreground());

    const auto leader = inspect_process(child.pid());
    ASSERT_TRUE(leader);
    EXPECT_EQ(leader->process_group_id, child.pid());
    const auto front = inspect_process(child.foreground());
    ASSERT_TRUE(front);
    EXPECT_EQ(front->process_group_id, child.foreground());
    EXPECT_EQ(front->tty, terminal.slave());
}

TEST(TerminalForegroundGroup, NothingWithoutASessionOnTheTerminal) {
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    EXPECT_EQ(terminal_foreground_group(terminal.slave()), std::nullopt);

    auto child = spawn({sleeper, {}, Setup::ControllingTerminal, &terminal});
    ASSERT_EQ(child.error(), "");
    ASSERT_EQ(terminal_foreground_group(terminal.slave()), child.pid());
    // Ends and reaps the session leader while the test still holds the master, so the terminal
    // exists but no session has it any more.
    child.end();
    EXPECT_EQ(terminal_foreground_group(terminal.slave()), std::nullopt);
}

TEST(TerminalForegroundGroup, NothingForPathsThatAreNotTerminals) {
    // Beside devices that do not exist there are names that need refusing as text:
    // "/dev/pts/0/../0" could lead to a real terminal, and the last one hides a NUL after a valid
    // name.
    const std::string paths[] = {
        "/dev/null", "/dev/pts/ptmx", "/dev/ttyNOSUCH9", "/dev/pts/999999999", "/dev/pts/0/../0", "", "/dev/tty1\0"s};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(terminal_foreground_group(path), std::nullopt);
    }
}

// ---- Existence and stopping ----

TEST(ProcessExists, FollowsTheProcessLifetime) {
    // Id 1 gives false although init is running: ids below two are outside what these calls deal
    // with, as for inspect_process.
    for (const pid_t pid : {1, 0, -1, INT_MIN}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(process_exists(pid));
    }
    auto child = spawn({sleeper, {}, Setup::NewSession});
    ASSERT_EQ(child.error(), "");
    const pid_t pid = child.pid();
    EXPECT_TRUE(process_exists(pid));

    // Ended but not reaped: a null signal still finds the id, yet nothing runs there any more.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(process_exists(pid));

    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    child.forget();
    EXPECT_FALSE(process_exists(pid));
}

// Reads a line the child writes, waiting at most the child deadline.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    // Reads byte by byte, so nothing after the line feed is taken from the pipe. It stops at 64
    // characters, and a timeout, an error or the end of the pipe returns what has come so far. The
    // five seconds apply to each byte.
    while (line.size() < 64) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5'000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') {
            break;
        }
        line += c;
    }
    return line;
}

TEST(TerminateProcessGroup, EndsEveryProcessOfTheGroupAndNoOther) {
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    // The shell starts a sleep in the background, prints its id and then becomes a sleep itself,
    // all in one group. Passing `sleeper` as running_as makes spawn wait for that last step, by
    // which time the id is already in the pipe.
    auto group = spawn(
        {{"sh", "-c", "sleep 30 & echo $!; exec sleep 30"}, {}, Setup::NewGroup, nullptr, 0, output[1], sleeper});
    ::close(output[1]);
    const std::string member_text = read_line(output[0]);
    ::close(output[0]);
    ASSERT_EQ(group.error(), "");
    const pid_t member = std::stoi(member_text);
    // Confirms that the background sleep shares the group; otherwise its end would say nothing
    // about signalling a group.
    ASSERT_EQ(::getpgid(member), group.pid());

    // Same user and session but another group, so a signal that reached too far would end it.
    auto bystander = spawn({sleeper, {}, Setup::NewGroup});
    ASSERT_EQ(bystander.error(), "");

    ASSERT_TRUE(terminate_process_group(group.pid()));
    const auto status = group.wait_for_exit();
    ASSERT_TRUE(status);
    // SIGTERM as the cause shows that the tested call ended the program, since Spawned's own
    // cleanup uses SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    // The member's parent has gone, so it came back to this process to be reaped.
    int member_status = 0;
    ASSERT_EQ(::waitpid(member, &member_status, 0), member);
    EXPECT_TRUE(WIFSIGNALED(member_status) && WTERMSIG(member_status) == SIGTERM);

    EXPECT_TRUE(process_exists(bystander.pid()));
    // With WNOHANG, 0 means that the child is there and has not ended.
    EXPECT_EQ(::waitpid(bystander.pid(), nullptr, WNOHANG), 0);
}

TEST(TerminateProcessGroup, FailsForAGroupThatIsGone) {
    auto child = spawn({sleeper, {}, Setup::NewGroup});
    ASSERT_EQ(child.error(), "");
    const pid_t group = child.pid();
    // Kills and reaps the whole group, so not even a zombie keeps the group id in use.
    child.end();
    EXPECT_FALSE(terminate_process_group(group));
}

// sig_atomic_t is the kind of object a signal handler may write. The checking process sets its own
// copy after the fork, so the test program's stays 0 from row to row.
volatile sig_atomic_t terminated = 0;

struct RefusedGroupRow {
    const char* name;
    // A function rather than a number, because the witness and the checking process get their ids
    // after the test has forked.
    pid_t (*group)(pid_t witness);  // evaluated in the checking process
    bool needs_root;  // "every process" reaches too far unless the check runs as nobody
};

class RefusedGroupTest : public testing::TestWithParam<RefusedGroupRow> {};

// The checking process leads a group of its own and a witness of the same user sits in another,
// so a signal wrongly sent to "every process", to "my group" or to the own group is seen.
TEST_P(RefusedGroupTest, SendsNothing) {
    if (GetParam().needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the check as nobody";
    }
    const auto group_of = GetParam().group;
    const int code = run_as_nobody([group_of] {
        // A group apart from the test program's, so that a signal to "my group" stays within the
        // check. 91 and 92 report a failed setup and differ from every sum of the failure bits.
        if (::setpgid(0, 0) != 0) {
            return 91;
        }
        struct sigaction action {};
        action.sa_handler = [](int) { terminated = 1; };
        ::sigaction(SIGTERM, &action, nullptr);
        const pid_t witness = ::fork();
        if (witness == 0) {
            ::setpgid(0, 0);
            ::pause();
            ::_exit(0);
        }
        if (witness < 0) {
            return 92;
        }
        ::setpgid(witness, witness);
        int failures = terminate_process_group(group_of(witness)) ? 1 : 0;
        // The handler sets the flag when SIGTERM reaches the checking process, so it lives on to
        // report the failure.
        if (terminated != 0) {
            failures |= 2;
        }
        // A SIGTERM already sent decides how the witness ends, even with SIGKILL after it.
        ::kill(witness, SIGKILL);
        int status = 0;
        ::waitpid(witness, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
            failures |= 4;
        }
        return failures;
    });
    EXPECT_EQ(code, 0) << "1: reported as sent; 2: this group was signalled; 4: another process was";
}

// A group is signalled as kill(-group), which shows what each id would turn into: 1 becomes -1,
// every process; 0 stays 0, the caller's group; a negated process id becomes that single process
// again. INT_MIN cannot be negated in the type. The last row is the caller's own group given by
// its real id.
INSTANTIATE_TEST_SUITE_P(Groups, RefusedGroupTest,
                         testing::Values(RefusedGroupRow{"Init", [](pid_t) { return pid_t{1}; }, true},
                                         RefusedGroupRow{"Zero", [](pid_t) { return pid_t{0}; }, false},
                                         RefusedGroupRow{"NegatedProcessId", [](pid_t witness) { return -witness; },
                                                         false},
                                         RefusedGroupRow{"Lowest", [](pid_t) { return pid_t{INT_MIN}; }, false},
                                         RefusedGroupRow{"OwnGroup", [](pid_t) { return own_process_group(); }, false}),
                         tests::RowName());

// ---- The peer of a socket ----

TEST(SocketPeerUserId, IsOursAcrossASocketPair) {
    // This process makes both ends, so each one sees the test's own user as its peer.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    EXPECT_EQ(socket_peer_user_id(ends[0]), ::geteuid());
    EXPECT_EQ(socket_peer_user_id(ends[1]), ::geteuid());
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(SocketPeerUserId, IsTheUserThePeerConnectedAs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as nobody";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // An abstract address: no file whose permissions would stand in the way of nobody.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The process id in the name keeps test programs that run at the same time from meeting at one
    // address.
    const std::string name = "wrenfold-peer-test-" + std::to_string(::getpid());
    // The name starts at the second byte: the first stays 0 from the initialisation, and that
    // marks an abstract address.
    name.copy(address.sun_path + 1, name.size());
    // Every byte counted here belongs to an abstract name, so the length stops right after it,
    // with no closing NUL. With the path at offset 2, a 23-character name gives 2 + 1 + 23 = 26.
    // bind and connect have to pass the same length.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The connection waits in the listener's queue after the child has gone; its credentials
    // are those it was made with.
    const int code = run_as_nobody([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    // Does not wait: the child has connected and ended by now, and its connection is already in
    // the queue.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // The listener belongs to root, so "nobody" shows that the answer describes the connecting
    // side.
    EXPECT_EQ(socket_peer_user_id(accepted), nobody);
    ::close(accepted);
    ::close(listener);
}

// Covers a descriptor that is no socket, a socket without a peer, and no descriptor at all; each
// has to give nothing rather than some user id.
TEST(SocketPeerUserId, NothingForWhatIsNoConnectedSocket) {
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    EXPECT_EQ(socket_peer_user_id(pipe_ends[0]), std::nullopt);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unconnected, 0);
    EXPECT_EQ(socket_peer_user_id(unconnected), std::nullopt);
    ::close(unconnected);
    EXPECT_EQ(socket_peer_user_id(-1), std::nullopt);
}

}  // namespace
}  // namespace wrenfold::platform
