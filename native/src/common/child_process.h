#pragma once

// Starting and ending child programs: the environment they get, their command, an owned file
// descriptor, and a child whose process group is ended with it. Every module that runs another
// program builds on these and maps `ChildError` to its own error.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wrenfold::common {

enum class ChildError {
    StartFailed,  // the program could not be started (or its command holds a NUL byte)
    WaitFailed,  // waiting for it or reading its output failed
    TimedOut,  // it neither ended nor closed its output in time
    OutputTooLarge,  // it wrote more than the caller allows
};

// A process environment by variable name. Built from the parent's and edited before a child
// starts; the parent's own environment is never changed.
using Environment = std::map<std::string, std::string, std::less<>>;

// The environment of this process, read once per call.
[[nodiscard]] Environment current_environment();

// What a child is started with: the program (an absolute path, executed as it is, never looked
// up in PATH), its arguments after argv[0], and its complete environment.
class ChildCommand {
public:
    ChildCommand(std::filesystem::path program, Environment environment);

    [[nodiscard]] const std::filesystem::path& program() const noexcept { return m_program; }
    [[nodiscard]] const std::vector<std::string>& arguments() const noexcept { return m_arguments; }
    [[nodiscard]] const Environment& environment() const noexcept { return m_environment; }
    [[nodiscard]] std::optional<std::string> variable(std::string_view name) const;

    void add_argument(std::string argument);
    void set_variable(std::string_view name, std::string value);
    void remove_variable(std::string_view name);

    // argv[0] is the program path, then the arguments.
    [[nodiscard]] std::vector<std::string> argv() const;
    // "NAME=value" entries.
    [[nodiscard]] std::vector<std::string> envp() const;

private:
    std::filesystem::path m_program;
    std::vector<std::string> m_arguments;
    Environment m_environment;
};

// Makes writing to a pipe whose reader has gone fail with EPIPE instead of ending the whole
// process, which a child that exits early would otherwise do. Process-wide and idempotent; every
// code path that writes to a child calls it first. Children started by `ChildProcess` get the
// default SIGPIPE back.
void ignore_sigpipe();

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    void reset() noexcept;

private:
    int m_fd = -1;
};

// Where a child's standard input comes from.
enum class ChildInput { Null, Pipe };

// How a child ended.
struct ChildExit {
    std::optional<int> exit_code;  // set when it exited
    std::optional<int> signal;  // set when a signal ended it
    [[nodiscard]] bool success() const noexcept { return exit_code == 0; }
};

// One running child with standard output on a pipe, standard error on the null device and
// standard input from the null device or a pipe. It leads a process group of its own, so that
// ending it also ends whatever it started (the Codex launcher is a script that starts the real
// program). The holder ends the group, reaps the child and closes the pipes on every way out.
// Used by one thread at a time.
class ChildProcess {
public:
    [[nodiscard]] static Result<ChildProcess, ChildError> start(const ChildCommand& command, ChildInput input);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
    // -1 when the input is the null device or was taken.
    [[nodiscard]] int input_fd() const noexcept { return m_input.get(); }
    // -1 once taken.
    [[nodiscard]] int output_fd() const noexcept { return m_output.get(); }
    // Hands a pipe end to another owner (for example a reader thread).
    [[nodiscard]] UniqueFd take_input() noexcept;
    [[nodiscard]] UniqueFd take_output() noexcept;

    // Without blocking: how the child ended, or nothing while it runs. The child stays
    // unreaped until `end`, so its process group cannot be reused before that. A failure of
    // the system call is `WaitFailed`.
    [[nodiscard]] Result<std::optional<ChildExit>, ChildError> poll_exit();

    // Kills the process group if it may still run, reaps the child and closes both pipes.
    // Safe to call twice.
    void end() noexcept;

private:
    ChildProcess(pid_t pid, UniqueFd input, UniqueFd output) noexcept;

    pid_t m_pid = -1;
    UniqueFd m_input;
    UniqueFd m_output;
    std::optional<ChildExit> m_exit;
};

// How a captured run ended: its exit and everything it wrote on standard output.
struct CapturedRun {
    ChildExit exit;
    std::string output;
};

// Runs the command with standard input from the null device, reading its output while waiting,
// so that a child filling the pipe is not mistaken for a slow one. The run ends when the child
// has exited and its output is closed (a program it started may still hold the pipe), or, when
// it exits with a failure, once what it wrote is read, without waiting for the output's end.
// Past `timeout`, or past `max_output` bytes, the group is killed.
[[nodiscard]] Result<CapturedRun, ChildError> run_captured(const ChildCommand& command,
                                                           std::chrono::milliseconds timeout, std::size_t max_output);

}  // namespace wrenfold::common
