/*
 * Builds the command and environment for a Codex child process, starts it, and ends it together
 * with its process group. A ChildCommand begins as a copy of the parent's environment;
 * app_server_command then installs PATH, strips variables, adds arguments and sets the homes, in
 * an order that matters. ChildProcess::start turns the finished command into C arrays and spawns
 * it with pipes held by UniqueFd. From then on m_pid stands for an unreaped child: poll_exit only
 * looks at it, and end kills, reaps and clears it.
 */
#include "codex/child_environment.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "codex/discovery.h"

extern char** environ;

namespace wrenfold::codex {

namespace {

constexpr char path_list_separator = ':';

// A Node launcher script starts with exactly this line.
constexpr std::string_view node_script_first_line = "#!/usr/bin/env node\n";
// The expected first line is 20 bytes long, so this leaves room to spare while a large binary is
// not read in full.
constexpr std::size_t script_head_bytes = 64;

// The executable's own path and its 11 nearest ancestors: far enough for a package installed
// under a prefix's lib/node_modules, near enough not to wander over the whole disk.
constexpr int node_search_paths = 12;

// Returns at most limit bytes. A shorter file sets the stream's fail and end bits but not its bad
// bit, so it still counts as read, and the string is cut to what arrived.
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The bin directory of a trusted `node` next to a Node launcher script, if there is one.
std::optional<std::filesystem::path> node_directory_for(const std::filesystem::path& executable) {
    const auto head = read_head(executable, script_head_bytes);
    // The newline is part of the comparison, so a first line with extra arguments or a carriage
    // return does not match, and PATH then gets no node directory.
    if (!head || !head->starts_with(node_script_first_line)) return std::nullopt;
    std::filesystem::path current = executable;
    // For /opt/x/lib/node_modules/p/bin/run the walk tests bin/node below run, bin, p,
    // node_modules and lib, then finds /opt/x/bin/node on the sixth try.
    for (int tested = 0; tested < node_search_paths; ++tested) {
        if (const auto node = trusted_codex_executable(current / "bin" / "node")) {
            // The directory comes from the path the trust test returned, which need not be spelled
            // like the candidate handed to it.
            return node->parent_path();
        }
        const auto parent = current.parent_path();
        if (parent.empty() || parent == current) break;  // the root was the last one
        current = parent;
    }
    return std::nullopt;
}

// Keeps empty entries, so joining the result with the separator gives the same list back: "a::b"
// becomes "a", "" and "b", and an empty list becomes one empty entry.
std::vector<std::string> split_path_list(std::string_view list) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (true) {
        const auto end = list.find(path_list_separator, start);
        entries.emplace_back(list.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return entries;
}

}  // namespace

Environment current_environment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Entries without a name cannot be looked up and are dropped. Only the first equals sign
        // splits, so "A=b=c" gives the name "A" and the value "b=c".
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
    // The map's transparent comparison lets a string_view be looked up without building a string;
    // erasing through the iterator keeps it that way. A name that is not set is no error.
    const auto found = m_environment.find(name);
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
    for (const auto& [name, value] : m_environment) result.push_back(name + "=" + value);
    return result;
}

void scrub_runtime_injection(ChildCommand& command) {
    for (const auto name : runtime_injection_variables) command.remove_variable(name);
}

void scrub_credentials(ChildCommand& command) {
    for (const auto name : credential_variables) command.remove_variable(name);
}

Result<void, CodexAppServerError> install_executable_runtime_path(ChildCommand& command,
                                                                  const std::filesystem::path& executable) {
    const auto executable_directory = executable.parent_path();
    // A bare file name has an empty parent and the root is its own parent; neither gives a
    // directory to put in PATH.
    if (executable_directory.empty() || executable_directory == executable) return fail(CodexAppServerError::Launch);

    std::vector<std::filesystem::path> entries;
    if (auto node_directory = node_directory_for(executable)) entries.push_back(std::move(*node_directory));
    bool listed = false;
    // When node sits beside the executable the directory is added once. With both in /opt/x/bin
    // and an inherited "/usr/bin:/bin", the result is "/opt/x/bin:/usr/bin:/bin".
    for (const auto& entry : entries) listed = listed || entry == executable_directory;
    if (!listed) entries.push_back(executable_directory);
    if (const auto inherited = command.variable("PATH")) {
        for (auto& entry : split_path_list(*inherited)) entries.emplace_back(std::move(entry));
    }

    std::string joined;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::string entry = entries[index].string();
        // A separator inside an entry would split it into two other directories. Inherited entries
        // were split at that character already, so only the directories added above can fail here.
        if (entry.find(path_list_separator) != std::string::npos) return fail(CodexAppServerError::Launch);
        if (index > 0) joined += path_list_separator;
        joined += entry;
    }
    // PATH is written only after every entry has passed, so a failure leaves the command as it
    // was.
    command.set_variable("PATH", std::move(joined));
    return {};
}

Result<void, CodexAppServerError> set_codex_homes(ChildCommand& command,
                                                  const std::optional<std::filesystem::path>& codex_home,
                                                  const std::optional<std::filesystem::path>& sqlite_home) {
    // Both homes are checked before anything is edited, so a rejected one does not leave the
    // command half changed.
    for (const auto& home : {codex_home, sqlite_home}) {
        if (home && home->native().find('\0') != std::string::npos) return fail(CodexAppServerError::RejectedInput);
    }
    command.remove_variable("CODEX_HOME");
    command.remove_variable("CODEX_SQLITE_HOME");
    if (codex_home) command.set_variable("CODEX_HOME", codex_home->string());
    if (sqlite_home) command.set_variable("CODEX_SQLITE_HOME", sqlite_home->string());
    return {};
}

std::vector<std::string> app_server_arguments(CredentialsStore store) {
    std::vector<std::string> arguments;
    switch (store) {
        case CredentialsStore::Default: break;
        case CredentialsStore::ForceFile:
            arguments.emplace_back("-c");
            // The quotes belong to the argument itself: posix_spawn involves no shell that would
            // strip them.
            arguments.emplace_back("cli_auth_credentials_store=\"file\"");
            break;
    }
    arguments.emplace_back("app-server");
    arguments.emplace_back("--stdio");
    return arguments;
}

Result<ChildCommand, CodexAppServerError> app_server_command(const std::filesystem::path& trusted_executable,
                                                             const Environment& parent, CredentialsStore store,
                                                             const std::optional<std::filesystem::path>& codex_home,
                                                             const std::optional<std::filesystem::path>& sqlite_home) {
    ChildCommand command(trusted_executable, parent);
    // This needs the PATH copied from the parent, which it extends rather than replaces.
    if (auto installed = install_executable_runtime_path(command, trusted_executable); !installed) {
        return fail(installed.error());
    }
    scrub_runtime_injection(command);
    scrub_credentials(command);
    for (auto& argument : app_server_arguments(store)) command.add_argument(std::move(argument));
    // Must come after scrub_credentials, which also removes CODEX_SQLITE_HOME; in the other order
    // the profile's own value would be lost.
    if (auto homes = set_codex_homes(command, codex_home, sqlite_home); !homes) return fail(homes.error());
    return command;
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

// The source is left with -1, so exactly one object closes the descriptor.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// Setting -1 afterwards makes a second call do nothing; closing twice could hit a descriptor
// number that has since been given to another file.
void UniqueFd::reset() noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

namespace {

// The spawn attributes and file actions, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    // The flags record which init calls succeeded, since destroying an object that was not
    // initialised is undefined.
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// The pointers refer into texts, which must outlive the result and stay unmodified. The closing
// null is how posix_spawn finds the end of the array.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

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

// Every failure before the spawn returns through destructors that close the pipes and release the
// setup, so no child and no descriptor is left behind.
Result<ChildProcess, CodexAppServerError> ChildProcess::start(const ChildCommand& command, ChildInput input) {
    if (!command.program().is_absolute()) return fail(CodexAppServerError::Launch);
    auto argv_texts = command.argv();
    auto envp_texts = command.envp();
    for (const auto* texts : {&argv_texts, &envp_texts}) {
        for (const auto& text : *texts) {
            // C strings end at the first NUL, so the child would receive such an argument or
            // variable cut short.
            if (text.find('\0') != std::string::npos) return fail(CodexAppServerError::Launch);
        }
    }

    // The child's ends, input_read and output_write, stay local and close on return. If this
    // process kept output_write open, reading the output would not reach end of file after the
    // child had gone.
    UniqueFd input_read, input_write, output_read, output_write;
    if (input == ChildInput::Pipe && !make_pipe(input_read, input_write)) return fail(CodexAppServerError::Launch);
    if (!make_pipe(output_read, output_write)) return fail(CodexAppServerError::Launch);

    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) return fail(CodexAppServerError::Launch);
    setup.actions_ready = true;
    if (posix_spawnattr_init(&setup.attributes) != 0) return fail(CodexAppServerError::Launch);
    setup.attributes_ready = true;

    // These calls return zero or an error number. Combining them with OR keeps only whether one
    // failed, which is all the test below needs.
    int status = 0;
    if (input == ChildInput::Pipe) {
        // The copy made by dup2 has no close-on-exec flag, so it survives into the program while
        // the original pipe descriptors close.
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
    // Group 0 means a new group whose id equals the child's pid, which is why end can pass m_pid
    // to killpg. The attributes set above take effect only through the flags below.
    status |= posix_spawnattr_setpgroup(&setup.attributes, 0);
    status |= posix_spawnattr_setflags(&setup.attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                                          POSIX_SPAWN_SETPGROUP));
    if (status != 0) return fail(CodexAppServerError::Launch);

    auto argv = c_strings(argv_texts);
    auto envp = c_strings(envp_texts);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the program is the trusted absolute path and is never
    // looked up in PATH.
    if (posix_spawn(&pid, argv_texts.front().c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data()) !=
        0) {
        return fail(CodexAppServerError::Launch);
    }
    // With ChildInput::Null no input pipe was made, so input_write is still -1 and input_fd
    // reports that.
    return ChildProcess(pid, std::move(input_write), std::move(output_read));
}

ChildProcess::~ChildProcess() { end(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_input(std::move(other.m_input)),
      m_output(std::move(other.m_output)),
      m_exit(std::exchange(other.m_exit, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped first; overwriting its pid would leave it
        // running with no owner.
        end();
        m_pid = std::exchange(other.m_pid, -1);
        m_input = std::move(other.m_input);
        m_output = std::move(other.m_output);
        m_exit = std::exchange(other.m_exit, std::nullopt);
    }
    return *this;
}

// The move leaves -1 behind, so end no longer closes this descriptor and the new owner must. A
// child reading its input sees end of file only once that owner closes it.
UniqueFd ChildProcess::take_input() noexcept { return std::move(m_input); }

UniqueFd ChildProcess::take_output() noexcept { return std::move(m_output); }

Result<std::optional<ChildExit>, CodexAppServerError> ChildProcess::poll_exit() {
    // Once seen, the ending is remembered, so later calls return it without a system call, even
    // after end has reaped the child.
    if (m_exit) return m_exit;
    // Without a recorded ending, a moved-from or already ended object has no child to ask about.
    if (m_pid < 0) return fail(CodexAppServerError::Launch);
    siginfo_t info{};
    int result = 0;
    do {
        // WNOWAIT leaves the child a zombie: its pid, and so its process group id, stays ours
        // until `end` has killed the group.
        result = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return fail(CodexAppServerError::Launch);
    // With WNOHANG, waitid also succeeds when nothing has ended. The zeroed si_pid is what tells a
    // running child from an ended one.
    if (info.si_pid == 0) return std::optional<ChildExit>{};
    ChildExit exit;
    // si_status holds the exit code for CLD_EXITED and the signal number when a signal ended the
    // child, so exactly one field is set.
    if (info.si_code == CLD_EXITED) {
        exit.exit_code = info.si_status;
    } else {
        exit.signal = info.si_status;
    }
    m_exit = exit;
    return m_exit;
}

void ChildProcess::end() noexcept {
    m_input.reset();
    m_output.reset();
    if (m_pid < 0) return;
    // The child is not reaped yet, so neither its pid nor its group id can belong to anyone
    // else. The child itself is killed too in case it left the group.
    killpg(m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    int ignored = 0;
    // Blocks until the child is reaped; SIGKILL cannot be caught or ignored. Only an interrupted
    // wait is retried.
    while (waitpid(m_pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    // Must follow the reaping: from here the system may reuse the pid, and a second call must not
    // signal it.
    m_pid = -1;
}

}  // namespace wrenfold::codex
