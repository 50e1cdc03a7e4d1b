/*
 * Starts a program with posix_spawn in a process group of its own, follows its exit and output,
 * and ends the whole group when the holder is done. A command is turned into argument and
 * environment strings, these into pointer arrays, and the resulting pid and parent pipe ends stay
 * with one holder. The captured run drives that holder in a loop that alternates between asking
 * for the exit and reading the pipe. The pid is reaped only when the group is killed, so polling
 * must leave the zombie in place.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace wrenfold::common {

Environment current_environment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // An entry without a name or without an equals sign is skipped. The split is at the first
        // sign, so "A=b=c" gives the name "A" and the value "b=c".
        if (equals == std::string_view::npos || equals == 0) continue;
        // The first definition wins, as getenv sees it.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

ChildCommand::ChildCommand(std::filesystem::path program, Environment environment)
    : m_program(std::move(program)), m_environment(std::move(environment)) {}

std::optional<std::string> ChildCommand::variable(std::string_view name) const {
    const auto found = m_environment.find(name);
    if (found == m_environment.end()) return std::nullopt;
    return found->second;
}

void ChildCommand::add_argument(std::string argument) { m_arguments.push_back(std::move(argument)); }

void ChildCommand::set_variable(std::string_view name, std::string value) {
    m_environment.insert_or_assign(std::string(name), std::move(value));
}

void ChildCommand::remove_variable(std::string_view name) {
    const auto found = m_environment.find(name);
    // Erased through the iterator because the lookup by string_view has already found the entry;
    // an unknown name changes nothing.
    if (found != m_environment.end()) m_environment.erase(found);
}

std::vector<std::string> ChildCommand::argv() const {
    std::vector<std::string> result;
    result.reserve(m_arguments.size() + 1);
    result.push_back(m_program.string());
    result.insert(result.end(), m_arguments.begin(), m_arguments.end());
    return result;
}

std::vector<std::string> ChildCommand::envp() const {
    std::vector<std::string> result;
    result.reserve(m_environment.size());
    // The map's order makes the entries come out sorted by name, each name once.
    for (const auto& [name, value] : m_environment) result.push_back(name + "=" + value);
    return result;
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

UniqueFd::~UniqueFd() { reset(); }

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the new one is taken; without the
        // self-check, a move onto itself would close the descriptor it means to keep.
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UniqueFd::reset() noexcept {
    // Zero is a valid descriptor, so only negative values mean that nothing is held.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

namespace {

// The spawn attributes and file actions, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    // Each flag is set only after its init call succeeded, since destroying an object that was
    // never initialised is undefined.
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// The pointers borrow the strings' own buffers, so `texts` must stay alive and unchanged until the
// spawn call has returned. Two strings give three pointers, the last one null, which is how exec
// finds the end of the array.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// On failure both ends keep what they held before.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Close-on-exec, so a child started concurrently by another thread never holds our ends.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    return true;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, UniqueFd input, UniqueFd output) noexcept
    : m_pid(pid), m_input(std::move(input)), m_output(std::move(output)) {}

Result<ChildProcess, ChildError> ChildProcess::start(const ChildCommand& command, ChildInput input) {
    if (!command.program().is_absolute()) return fail(ChildError::StartFailed);
    auto argv_texts = command.argv();
    auto envp_texts = command.envp();
    // The system reads each text as a C string, so one holding a NUL would reach the child cut
    // short: "a", NUL, "b" would arrive as "a".
    for (const auto* texts : {&argv_texts, &envp_texts}) {
        for (const auto& text : *texts) {
            if (text.find('\0') != std::string::npos) return fail(ChildError::StartFailed);
        }
    }

    // The child's ends are closed here when the function returns. If the parent kept the write end
    // of the output, reading it would never come to an end.
    UniqueFd input_read, input_write, output_read, output_write;
    if (input == ChildInput::Pipe && !make_pipe(input_read, input_write)) return fail(ChildError::StartFailed);
    if (!make_pipe(output_read, output_write)) return fail(ChildError::StartFailed);

    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) return fail(ChildError::StartFailed);
    setup.actions_ready = true;
    if (posix_spawnattr_init(&setup.attributes) != 0) return fail(ChildError::StartFailed);
    setup.attributes_ready = true;

    // The calls return error numbers, which are or-ed together; the sum says only whether one of
    // them failed.
    int status = 0;
    if (input == ChildInput::Pipe) {
        // The duplicate made by dup2 does not carry close-on-exec, so the child keeps its standard
        // input while the original pipe ends close at exec.
        status |= posix_spawn_file_actions_adddup2(&setup.actions, input_read.get(), STDIN_FILENO);
    } else {
        status |= posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    status |= posix_spawn_file_actions_adddup2(&setup.actions, output_write.get(), STDOUT_FILENO);
    status |= posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // Our own SIGPIPE is ignored and an ignored signal survives exec; the child gets the
    // default back, along with an empty signal mask whatever the starting thread blocks.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    status |= posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    status |= posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
    // Group 0 means a new group whose id is the child's pid, which is why `end` can pass the pid
    // to killpg.
    status |= posix_spawnattr_setpgroup(&setup.attributes, 0);
    // An attribute set above takes effect only if its flag is given here.
    status |= posix_spawnattr_setflags(
        &setup.attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
    if (status != 0) return fail(ChildError::StartFailed);

    auto argv = c_strings(argv_texts);
    auto envp = c_strings(envp_texts);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the program is the trusted absolute path and is never
    // looked up in PATH.
    if (posix_spawn(&pid, argv_texts.front().c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data()) !=
        0) {
        return fail(ChildError::StartFailed);
    }
    return ChildProcess(pid, std::move(input_write), std::move(output_read));
}

ChildProcess::~ChildProcess() { end(); }

// The source is left with pid -1, so its destructor touches no process. The exit is exchanged
// because a moved-from optional would still hold a value.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_input(std::move(other.m_input)),
      m_output(std::move(other.m_output)),
      m_exit(std::exchange(other.m_exit, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The present child is ended before its pid is overwritten; afterwards nothing could kill
        // or reap it.
        end();
        m_pid = std::exchange(other.m_pid, -1);
        m_input = std::move(other.m_input);
        m_output = std::move(other.m_output);
        m_exit = std::exchange(other.m_exit, std::nullopt);
    }
    return *this;
}

UniqueFd ChildProcess::take_input() noexcept { return std::move(m_input); }

UniqueFd ChildProcess::take_output() noexcept { return std::move(m_output); }

Result<std::optional<ChildExit>, ChildError> ChildProcess::poll_exit() {
    // Once seen, the exit is answered from here without another system call, even after `end`.
    if (m_exit) return m_exit;
    if (m_pid < 0) return fail(ChildError::WaitFailed);
    // waitid also returns 0 while the child still runs, so the zeroed si_pid is what tells the two
    // cases apart.
    siginfo_t info{};
    int result = 0;
    do {
        // WNOWAIT leaves the child a zombie: its pid, and so its process group id, stays ours
        // until `end` has killed the group.
        result = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return fail(ChildError::WaitFailed);
    if (info.si_pid == 0) return std::optional<ChildExit>{};
    ChildExit exit;
    if (info.si_code == CLD_EXITED) {
        exit.exit_code = info.si_status;
    } else {
        // Without stop or continue events asked for, what remains is death by a signal, and
        // si_status is then the signal's number.
        exit.signal = info.si_status;
    }
    m_exit = exit;
    return m_exit;
}

void ChildProcess::end() noexcept {
    m_input.reset();
    m_output.reset();
    // Covers a moved-from holder and a second call. It must come before the kills, since kill with
    // -1 addresses every process this one may signal.
    if (m_pid < 0) return;
    // The child is not reaped yet, so neither its pid nor its group id can belong to anyone
    // else. The child itself is killed too in case it left the group.
    killpg(m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    int ignored = 0;
    // Blocks until the killed child is gone, starting again when a signal interrupts the wait.
    while (waitpid(m_pid, &ignored, 0) < 0 && errno == EINTR) {}
    // After the reaping the system may give the pid to another process, so it is forgotten at
    // once.
    m_pid = -1;
}

namespace {

// Appends what can be read from `fd` without waiting, up to its end or until nothing more is
// there.
Result<void, ChildError> drain_available(int fd, std::string& output, std::size_t max_output) {
    while (true) {
        pollfd entry{fd, POLLIN, 0};
        // A zero timeout makes this a mere look, so a pipe held open by a descendant cannot block
        // the read that follows.
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(ChildError::WaitFailed);
        if (ready == 0) return {};
        char buffer[16384];
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count < 0) return fail(ChildError::WaitFailed);
        if (count == 0) return {};
        output.append(buffer, static_cast<std::size_t>(count));
        // The limit itself is allowed: with a limit of 10, 10 bytes pass and 11 fail.
        if (output.size() > max_output) return fail(ChildError::OutputTooLarge);
    }
}

}  // namespace

Result<CapturedRun, ChildError> run_captured(const ChildCommand& command, std::chrono::milliseconds timeout,
                                             std::size_t max_output) {
    using Clock = std::chrono::steady_clock;
    // The longest the loop sleeps before it asks for the exit again, since the end of the child
    // does not wake a poll on the pipe.
    constexpr std::chrono::milliseconds poll_interval{10};
    ignore_sigpipe();
    auto started = ChildProcess::start(command, ChildInput::Null);
    if (!started) return fail(started.error());
    // From here on the holder kills the group and reaps the child whatever we return.
    ChildProcess child = std::move(*started);

    const auto deadline = Clock::now() + timeout;
    CapturedRun run;
    bool output_closed = false;
    std::optional<ChildExit> exit;
    while (true) {
        if (!exit) {
            auto polled = child.poll_exit();
            if (!polled) return fail(polled.error());
            exit = *polled;
            // A failed child's descendants may hold the pipe open for ever, so its end is not
            // waited for; what the child itself wrote before it ended is in the pipe already
            // and is read first, or its message would be lost.
            if (exit && !exit->success()) {
                if (!output_closed) {
                    auto drained = drain_available(child.output_fd(), run.output, max_output);
                    if (!drained) return fail(drained.error());
                }
                break;
            }
        }
        if (exit && output_closed) break;
        const auto now = Clock::now();
        // Applies as well when the child has exited with success but something still holds its
        // output open.
        if (now >= deadline) return fail(ChildError::TimedOut);
        // Rounded up, so that 0.4 ms left waits 1 ms and not 0, which would spin until the
        // deadline; with 50 ms left the wait is the full 10.
        const auto wait = std::min(poll_interval, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        // A pipe at its end reports ready at once, so polling it further would turn the loop into
        // a busy one. The sleep is at most 10,000 microseconds.
        if (output_closed) {
            usleep(static_cast<useconds_t>(wait.count() * 1000));
            continue;
        }
        pollfd entry{child.output_fd(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(ChildError::WaitFailed);
        }
        // Nothing arrived in this interval; the next round looks at the exit and the deadline.
        if (ready == 0) continue;
        char buffer[16384];
        const auto count = ::read(child.output_fd(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(ChildError::WaitFailed);
        }
        if (count == 0) {
            output_closed = true;
            continue;
        }
        run.output.append(buffer, static_cast<std::size_t>(count));
        // Checked after each chunk, so the text may pass the limit by at most one buffer before
        // the run fails and its output is dropped.
        if (run.output.size() > max_output) return fail(ChildError::OutputTooLarge);
    }
    // Both ways out of the loop require a known exit, so the value is there.
    run.exit = *exit;
    return run;
}

}  // namespace wrenfold::common
