#include "platform/terminal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <span>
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
constexpr std::array<std::string_view, 2> gsettings_locations = {"/usr/bin/gsettings", "/bin/gsettings"};
constexpr std::string_view terminal_settings_schema = "org.gnome.desktop.default-applications.terminal";
// gsettings answers in milliseconds; a settings service that hangs must not hold the launch.
constexpr std::chrono::milliseconds gsettings_timeout{2000};
constexpr std::size_t max_gsettings_output = 16'384;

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

std::optional<std::filesystem::path> first_executable(std::span<const std::string_view> locations) {
    for (const auto location : locations) {
        if (auto found = executable_file(std::filesystem::path(location))) return found;
    }
    return std::nullopt;
}

// A program named as a shell would run it: by its absolute path, or looked up on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name, const common::Environment& environment) {
    if (name.empty()) return std::nullopt;
    if (name.front() == '/') return executable_file(name);
    // A relative path would resolve against whatever the working directory is.
    if (name.find('/') != std::string::npos) return std::nullopt;
    return find_in_path(name, environment);
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(text.find_first_of(" \t", start), text.size());
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// "program [arguments…]" and the execute option after them.
std::optional<TerminalEmulator> emulator_from(std::string_view command, std::vector<std::string> execute_option,
                                              const common::Environment& environment) {
    auto words = words_of(command);
    if (words.empty()) return std::nullopt;
    auto program = find_program(words.front(), environment);
    if (!program) return std::nullopt;
    TerminalEmulator emulator{*program, {}};
    emulator.arguments.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    for (auto& word : execute_option) emulator.arguments.push_back(std::move(word));
    return emulator;
}

// A string value as gsettings prints it: in single quotes, or in double quotes when it holds a
// single quote, with backslash escapes.
std::optional<std::string> settings_string(std::string_view value) {
    if (value.size() < 2 || (value.front() != '\'' && value.front() != '"') || value.back() != value.front()) {
        return std::nullopt;
    }
    value = value.substr(1, value.size() - 2);
    std::string text;
    for (std::size_t index = 0; index < value.size(); ++index) {
        if (value[index] == '\\' && index + 1 < value.size()) ++index;
        text += value[index];
    }
    return text;
}

// The "exec" and "exec-arg" keys of the desktop's terminal settings, as one listing.
std::optional<TerminalEmulator> desktop_settings_terminal(const common::Environment& environment) {
    const auto gsettings = first_executable(gsettings_locations);
    if (!gsettings) return std::nullopt;
    common::ChildCommand command(*gsettings, environment);
    command.add_argument("list-recursively");
    command.add_argument(std::string(terminal_settings_schema));
    auto run = common::run_captured(command, gsettings_timeout, max_gsettings_output);
    if (!run || !run->exit.success()) return std::nullopt;
    std::optional<std::string> exec;
    std::optional<std::string> exec_arg;
    std::string_view output = run->output;
    while (!output.empty()) {
        const auto end = std::min(output.find('\n'), output.size());
        std::string_view line = output.substr(0, end);
        output.remove_prefix(std::min(end + 1, output.size()));
        // "<schema> <key> <value>"
        if (!line.starts_with(terminal_settings_schema) || line.size() <= terminal_settings_schema.size() ||
            line[terminal_settings_schema.size()] != ' ') {
            continue;
        }
        line.remove_prefix(terminal_settings_schema.size() + 1);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, space);
        if (key == "exec") exec = settings_string(line.substr(space + 1));
        if (key == "exec-arg") exec_arg = settings_string(line.substr(space + 1));
    }
    if (!exec) return std::nullopt;
    return emulator_from(*exec, words_of(exec_arg.value_or("")), environment);
}

// The word as a POSIX shell reads it back: as it is when it holds nothing the shell would change,
// else in single quotes.
std::string shell_word(std::string_view word) {
    const bool plain = !word.empty() && std::ranges::all_of(word, [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9') ||
               std::string_view("_-./:@%+,").find(character) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (const char character : word) {
        if (character == '\'') {
            quoted += "'\\''";
        } else {
            quoted += character;
        }
    }
    return quoted + "'";
}

// The socket's path as the user knows it: under "~/" when it is in the home folder and the rest
// needs no quotes.
std::string socket_word(const std::filesystem::path& socket, const common::Environment& environment) {
    const std::string path = socket.string();
    const auto home = environment.find("HOME");
    if (home != environment.end() && home->second.size() > 1 && home->second.front() == '/') {
        std::string prefix = home->second;
        if (prefix.back() != '/') prefix += '/';
        if (path.starts_with(prefix)) {
            const std::string rest = path.substr(prefix.size());
            if (shell_word(rest) == rest) return "~/" + rest;
        }
    }
    return shell_word(path);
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
// outlives us, and a thread of its own reaps it. An emulator that cannot show a window (no display
// it may use, a broken installation) ends at once with a failure, which counts as no window.
bool open_window(const TerminalEmulator& emulator, const TerminalLayer& layer, const std::string& session_name) {
    std::vector<std::string> texts = {emulator.program.string()};
    texts.insert(texts.end(), emulator.arguments.begin(), emulator.arguments.end());
    for (std::string text : {layer.tmux.string(), std::string("-S"), layer.socket().string(),
                             std::string("attach-session"), std::string("-t"), "=" + session_name}) {
        texts.push_back(std::move(text));
    }
    const common::ChildCommand command(emulator.program, layer.environment);
    auto envp_texts = command.envp();
    std::vector<char*> argv, envp;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : envp_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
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
    const bool started = status == 0 &&
                         posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data()) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return false;

    constexpr auto poll_interval = std::chrono::milliseconds{20};
    for (auto waited = std::chrono::milliseconds{0}; waited < emulator_failure_wait; waited += poll_interval) {
        int exit_status = 0;
        const pid_t ended = ::waitpid(pid, &exit_status, WNOHANG);
        if (ended == pid) {
            // Some emulators hand the window to a server of theirs and end with success at once.
            return WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0;
        }
        if (ended < 0 && errno != EINTR) return false;
        std::this_thread::sleep_for(poll_interval);
    }
    std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
}

}  // namespace

TerminalLayer default_terminal_layer(std::filesystem::path folder, common::Environment environment) {
    TerminalLayer layer;
    layer.folder = std::move(folder);
    layer.tmux = first_executable(tmux_locations).value_or(std::filesystem::path(tmux_locations.front()));
    if (has_display(environment)) layer.lookup = EmulatorLookup::AtLaunch;
    layer.environment = std::move(environment);
    return layer;
}

std::optional<TerminalEmulator> find_terminal_emulator(const common::Environment& environment) {
    if (auto alternative = find_in_path("x-terminal-emulator", environment)) return TerminalEmulator{*alternative};
    if (const auto named = environment.find("TERMINAL"); named != environment.end()) {
        if (auto emulator = emulator_from(named->second, {"-e"}, environment)) return emulator;
    }
    return desktop_settings_terminal(environment);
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

Result<TerminalLaunch, TerminalError> launch_terminal_session(const TerminalLayer& layer,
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
    TerminalLaunch launch;
    if (!reply) {
        launch.reply = std::move(run->output);
        return launch;
    }
    launch.reply = std::move(*reply);
    // tmux tries the exact name first, and only this server's sessions are candidates.
    launch.attach_command = "tmux -S " + socket_word(layer.socket(), layer.environment) + " attach-session -t " +
                            shell_word(session_name);
    std::optional<TerminalEmulator> emulator = layer.emulator;
    if (!emulator && layer.lookup == EmulatorLookup::AtLaunch) emulator = find_terminal_emulator(layer.environment);
    launch.window_opened = emulator && open_window(*emulator, layer, session_name);
    return launch;
}

}  // namespace wrenfold::platform
