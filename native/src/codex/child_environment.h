#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/errors.h"
#include "common/result.h"

namespace wrenfold::codex {

// A process environment by variable name. Built from the parent's and edited before a child
// starts; the parent's own environment is never changed.
using Environment = std::map<std::string, std::string, std::less<>>;

// Variables through which a Node or dynamic-linker runtime, or the API endpoint, could be
// redirected. No child that runs Codex inherits them.
inline constexpr std::array<std::string_view, 12> runtime_injection_variables = {
    "NODE_OPTIONS",          "NODE_PATH",         "NODE_REPL_EXTERNAL_MODULE", "ELECTRON_RUN_AS_NODE",
    "LD_PRELOAD",            "LD_LIBRARY_PATH",   "DYLD_INSERT_LIBRARIES",     "DYLD_LIBRARY_PATH",
    "OPENAI_BASE_URL",       "OPENAI_API_BASE",   "CODEX_BASE_URL",            "CODEX_API_BASE_URL",
};

// Credentials and the state location of whoever started us. The version check and the
// app-server must act only for the profile they were started for, so these never pass through.
inline constexpr std::array<std::string_view, 7> credential_variables = {
    "OPENAI_API_KEY",      "OPENAI_ACCESS_TOKEN",  "CODEX_API_KEY",     "CODEX_ACCESS_TOKEN",
    "CODEX_REFRESH_TOKEN", "CHATGPT_ACCESS_TOKEN", "CODEX_SQLITE_HOME",
};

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

// Removes the twelve runtime injection variables from the command's environment.
void scrub_runtime_injection(ChildCommand& command);

// Removes the seven credential variables from the command's environment.
void scrub_credentials(ChildCommand& command);

// Sets the command's PATH: the directory of a trusted `node` when the executable is a Node
// script and one is found above it, then the executable's own directory, then the inherited
// PATH of the command's environment. `Launch` when the executable has no parent directory or an
// entry holds the list separator.
[[nodiscard]] Result<void, CodexAppServerError> install_executable_runtime_path(
    ChildCommand& command, const std::filesystem::path& executable);

// Removes CODEX_HOME and CODEX_SQLITE_HOME, then sets each one that is given, so a child only
// ever sees the homes of the profile it was started for. A home holding a NUL byte cannot be
// passed intact through the environment and is `RejectedInput`.
[[nodiscard]] Result<void, CodexAppServerError> set_codex_homes(
    ChildCommand& command, const std::optional<std::filesystem::path>& codex_home,
    const std::optional<std::filesystem::path>& sqlite_home);

// Whether the app-server is told to keep credentials in a file of its Codex home rather than
// in a store of its own choosing.
enum class CredentialsStore { Default, ForceFile };

// The arguments after the program for an app-server child:
// [-c cli_auth_credentials_store="file"] app-server --stdio.
[[nodiscard]] std::vector<std::string> app_server_arguments(CredentialsStore store);

// The complete app-server command for an executable that already passed the trust test and
// the version check: PATH installed, injection and credential variables removed, the Codex
// homes set from the profile's, and the arguments of `app_server_arguments`.
[[nodiscard]] Result<ChildCommand, CodexAppServerError> app_server_command(
    const std::filesystem::path& trusted_executable, const Environment& parent, CredentialsStore store,
    const std::optional<std::filesystem::path>& codex_home,
    const std::optional<std::filesystem::path>& sqlite_home);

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
    std::optional<int> signal;     // set when a signal ended it
    [[nodiscard]] bool success() const noexcept { return exit_code == 0; }
};

// One running child with standard output on a pipe, standard error on the null device and
// standard input from the null device or a pipe. It leads a process group of its own, so that
// ending it also ends whatever it started (the Codex launcher is a script that starts the real
// program). The holder ends the group, reaps the child and closes the pipes on every way out.
// Used by one thread at a time.
class ChildProcess {
public:
    [[nodiscard]] static Result<ChildProcess, CodexAppServerError> start(const ChildCommand& command,
                                                                         ChildInput input);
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
    // the system call is `Launch`.
    [[nodiscard]] Result<std::optional<ChildExit>, CodexAppServerError> poll_exit();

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

}  // namespace wrenfold::codex
