#include "platform/terminal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include "common/private_files.h"

namespace wrenfold::platform {

namespace {

// The session's first program. Its arguments after the script are: its own name, the Codex
// program, the working directory, the two homes, the session id, then the command to become.
constexpr std::string_view session_script =
    "test -x \"$1\" && cd \"$2\" && export CODEX_HOME=\"$3\" CODEX_SQLITE_HOME=\"$4\" "
    "VELLUMGATE_CLI_SESSION_ID=\"$5\" && shift 5 && exec \"$@\"";
constexpr std::string_view session_script_name = "vellumgate-session";

// Waits for the predecessor to go, then becomes Codex; its process id, group and terminal stay
// those of the session throughout. An ended process counts as gone before its parent has reaped
// it, as the terminal server sometimes leaves a pane's ended process. The state is the field
// after the last ") " of its stat line, since the name before it may hold anything.
constexpr std::string_view wait_script =
    "wait_pid=\"$1\"; shift; while read -r stat 2>/dev/null < \"/proc/$wait_pid/stat\"; do "
    "case \"${stat##*) }\" in Z*|X*) break ;; esac; /bin/sleep 0.05; done; exec \"$@\"";

constexpr std::string_view launch_format = "#{window_id}\t#{pane_index}\t#{pane_tty}";
// More than any answer tmux gives to one new session.
constexpr std::size_t max_launcher_output = 65'536;

constexpr std::array<std::string_view, 2> tmux_locations = {"/usr/bin/tmux", "/bin/tmux"};

std::optional<std::filesystem::path> executable_file(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name, const common::Environment& environment) {
    const auto path = environment.find("PATH");
    if (path == environment.end()) return std::nullopt;
    std::string_view list = path->second;
    while (true) {
        const auto end = list.find(':');
        const std::filesystem::path directory(std::string(list.substr(0, end)));
        // A relative entry would resolve against whatever the working directory is.
        if (directory.is_absolute()) {
            if (auto found = executable_file(directory / name)) return found;
        }
        if (end == std::string_view::npos) return std::nullopt;
        list.remove_prefix(end + 1);
    }
}

bool has_display(const common::Environment& environment) {
    for (const auto* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const auto found = environment.find(name);
        if (found != environment.end() && !found->second.empty()) return true;
    }
    return false;
}

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "@<window>\t<pane>\t<tty>" into the reply line; nothing when tmux answered in another form.
std::optional<std::string> reply_line(std::string_view output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
    const auto first = output.find('\t');
    const auto second = first == std::string_view::npos ? first : output.find('\t', first + 1);
    if (second == std::string_view::npos || !output.starts_with('@')) return std::nullopt;
    const auto window = decimal<std::uint64_t>(output.substr(1, first - 1));
    const auto pane = decimal<std::uint32_t>(output.substr(first + 1, second - first - 1));
    if (!window || !pane || *window == UINT64_MAX || *pane == UINT32_MAX) return std::nullopt;
    std::string reply(terminal_reply_tag);
    reply += '\t' + std::to_string(*window + 1) + '\t' + std::to_string(*pane + 1) + '\t';
    reply += output.substr(second + 1);
    return reply;
}

// tmux expands formats in a window name, and "#{…}" or "#(…)" from a folder's name must stay text.
std::string literal_format(std::string_view text) {
    std::string escaped;
    for (const char character : text) {
        if (character == '#') escaped += '#';
        escaped += character;
    }
    return escaped;
}

// The window is the user's own from the moment it opens: it gets a session of its own, so it
// outlives us, and a thread of its own reaps it.
void open_window(const TerminalLayer& layer, const std::string& session_name) {
    if (!layer.emulator) return;
    std::vector<std::string> texts = {
        layer.emulator->string(), "-e", layer.tmux.string(), "-S", layer.socket().string(),
        "attach-session",         "-t", "=" + session_name};
    const common::ChildCommand command(*layer.emulator, layer.environment);
    auto envp_texts = command.envp();
    std::vector<char*> argv, envp;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : envp_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    int status = 0;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        status |= posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                                   0);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    status |= posix_spawnattr_setsigdefault(&attributes, &defaults);
    status |= posix_spawnattr_setsigmask(&attributes, &empty_mask);
    status |= posix_spawnattr_setflags(
        &attributes, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    pid_t pid = -1;
    if (status == 0 && posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data()) == 0) {
        std::thread([pid] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
        }).detach();
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

TerminalLayer default_terminal_layer(std::filesystem::path folder, common::Environment environment) {
    TerminalLayer layer;
    layer.folder = std::move(folder);
    layer.tmux = std::filesystem::path(tmux_locations.front());
    for (const auto location : tmux_locations) {
        if (auto found = executable_file(std::filesystem::path(location))) {
            layer.tmux = *found;
            break;
        }
    }
    if (has_display(environment)) layer.emulator = find_in_path("x-terminal-emulator", environment);
    layer.environment = std::move(environment);
    return layer;
}

std::vector<std::string> session_command(const TerminalLaunchRequest& request) {
    std::vector<std::string> codex = {request.codex_executable.string()};
    if (request.yolo) codex.emplace_back("--yolo");
    if (!request.thread_id.empty()) {
        codex.emplace_back("resume");
        codex.push_back(request.thread_id);
    }
    std::vector<std::string> command = {"/bin/sh",
                                        "-c",
                                        std::string(session_script),
                                        std::string(session_script_name),
                                        request.codex_executable.string(),
                                        request.working_directory.string(),
                                        request.codex_home.string(),
                                        request.sqlite_home.string(),
                                        request.session_id};
    if (request.predecessor) {
        for (auto text : {std::string("/bin/sh"), std::string("-c"), std::string(wait_script),
                          std::string(wait_wrapper_name), std::to_string(*request.predecessor)}) {
            command.push_back(std::move(text));
        }
    }
    command.insert(command.end(), codex.begin(), codex.end());
    return command;
}

Result<std::string, TerminalError> launch_terminal_session(const TerminalLayer& layer,
                                                           const TerminalLaunchRequest& request) {
    if (!layer.tmux.is_absolute()) return fail(TerminalError::LauncherFailed);
    if (!common::ensure_private_directory(layer.folder)) return fail(TerminalError::LauncherFailed);

    // The session's name only has to be unique on our own server; the id's first half is.
    const std::string session_name = "codex-" + request.session_id.substr(0, 32);
    common::ChildCommand launcher(layer.tmux, layer.environment);
    // No configuration file: the user's own could change what a new session runs or numbers.
    for (std::string argument :
         {std::string("-S"), layer.socket().string(), std::string("-f"), std::string("/dev/null"),
          std::string("new-session"), std::string("-d"), std::string("-P"), std::string("-F"),
          std::string(launch_format), std::string("-s"), session_name, std::string("-n"), literal_format(request.title),
          std::string("-x"), std::string("120"), std::string("-y"), std::string("40"), std::string("--")}) {
        launcher.add_argument(std::move(argument));
    }
    for (auto& argument : session_command(request)) launcher.add_argument(std::move(argument));

    auto run = common::run_captured(launcher, layer.launcher_timeout, max_launcher_output);
    if (!run || !run->exit.success()) return fail(TerminalError::LauncherFailed);
    auto reply = reply_line(run->output);
    if (!reply) return std::move(run->output);
    open_window(layer, session_name);
    return std::move(*reply);
}

}  // namespace wrenfold::platform
