// A stand-in for the Codex command-line program, for tests that need a peer speaking the
// app-server protocol without a network, an account or the real program.
//
// Configuration comes from the environment, because the client removes only a fixed list of
// injection and credential variables from its children and keeps every other one:
//   WRENFOLD_FAKE_CODEX_SCENARIO  path of a scenario file (JSON, described below);
//   WRENFOLD_FAKE_CODEX_LOG       path of a log file, appended to as JSON lines;
//   WRENFOLD_FAKE_CODEX_VERSION   the line `--version` prints (default "codex-cli 0.144.6").
// Without WRENFOLD_FAKE_CODEX_SCENARIO the file "<own executable>.scenario.json" is used when it
// exists, so an installed copy can be configured where the environment does not reach it.
//
// Scenario (every member optional):
//   "version":     a line to print, or {"stdout": text, "stdout_hex": hex, "exit": code,
//                  "delay_ms": ms, "kill": true} for `--version`;
//   "log":         the log path when WRENFOLD_FAKE_CODEX_LOG is not set;
//   "user_agent":  the `userAgent` of the default initialize answer;
//   "on_start":    actions run as soon as the app-server starts;
//   "requests":    {method: [entry, ...]} or {method: {"responses": [entry, ...],
//                  "default": entry}}; each request of the method takes the next entry, then the
//                  method's default, then the scenario's "default", then the built-in answer;
//   "default":     the entry for requests without one of their own;
//   "on_initialized", "on_notification": {method: entry}: run for each received notification;
//   "on_response": {id: entry}: run when the client answers a server request with that id
//                  (an integer id by its decimal text, a text id by itself);
//   "on_eof":      run when standard input closes, before the exit with status 0.
//
// Without a mode, or with [--yolo] [resume <thread>], the fake is an interactive session: it
// stays in the foreground of its terminal until SIGTERM ends it (status 0). What one session
// does comes from its own Codex home, since a terminal's environment is not the test's:
//   $CODEX_HOME/fake-interactive.json  {"ignore_sigterm": true} to survive SIGTERM;
//   $CODEX_HOME/fake-interactive.log   a JSON line {"pid", "argv"} at the start and
//                                      {"pid", "terminated": true} at the end.
// An entry is one action object or an array of them, run in order; an empty array answers
// nothing. Actions: {"result": v}, {"error": v}, {"answer": "default"}, {"send": message},
// {"raw": text}, {"raw_hex": hex}, {"raw_repeat": {"text": t, "count": n}}, {"delay_ms": n},
// {"exit": code}, {"kill": true} (SIGKILL to itself), {"close_stdout": true},
// {"wait_for_file": path} (no further reading or answering until the file exists, for at most
// 120 s: the test decides when a slow answer comes).
// Strings in values and raw texts may hold ${id} (a string that is exactly "${id}" becomes the
// id in its own JSON form), ${method}, ${CODEX_HOME}, ${VERSION} and ${env:NAME}.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

constexpr std::string_view default_version_line = "codex-cli 0.144.6";
constexpr std::string_view version_prefix = "codex-cli ";
// Exit statuses of the fake's own failures, apart from those a scenario asks for.
constexpr int exit_usage = 2;
constexpr int exit_scenario = 3;

// A scenario that cannot be followed stops the fake: carrying on would hand the test a peer
// that behaves differently from what it wrote.
struct ScenarioError {
    std::string message;
};

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string hex_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4U]);
        out.push_back(digits[byte & 0x0fU]);
    }
    return out;
}

std::string hex_bytes(std::string_view hex) {
    const auto nibble = [&](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw ScenarioError{"raw_hex holds a character that is not a hexadecimal digit"};
    };
    if (hex.size() % 2 != 0) throw ScenarioError{"raw_hex has an odd number of digits"};
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<char>((nibble(hex[i]) << 4U) | nibble(hex[i + 1])));
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    try {
        (void)json(std::string(text)).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// Writes every byte, repeating interrupted and partial writes.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

class Log {
public:
    void open(const std::string& path) {
        if (path.empty()) return;
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            std::fprintf(stderr, "fake codex: cannot open the log %s: %s\n", path.c_str(), std::strerror(errno));
        }
    }

    // One write per record, so a test reading the file while the fake runs never sees half a
    // line. What arrived is on disk before the fake acts on it, and what it sent once the bytes
    // are written: a test that sees a record knows that its line has been read, or waits in the
    // client's pipe, and can wait for that instead of sleeping.
    void record(const json& value) const {
        if (m_fd < 0) return;
        std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
        line.push_back('\n');
        (void)write_all(m_fd, line);
    }

    // A text that may not be UTF-8 is kept byte for byte under a "_hex" twin of its key.
    void record_text(const std::string& key, std::string_view text, json extra = json::object()) const {
        if (valid_utf8(text)) {
            extra[key] = std::string(text);
        } else {
            extra[key + "_hex"] = hex_text(text);
        }
        record(extra);
    }

private:
    int m_fd = -1;
};

Log g_log;

[[noreturn]] void exit_now(int status) {
    g_log.record({{"exit", status}});
    std::_Exit(status);
}

// A client that has gone away is the normal end of a test, not an error worth reporting.
void write_out(std::string_view bytes) {
    if (!write_all(STDOUT_FILENO, bytes)) {
        g_log.record({{"stdout_failed", std::strerror(errno)}});
        exit_now(0);
    }
}

std::string canonical_or_given(const std::filesystem::path& path) {
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    return error ? path.string() : canonical.string();
}

// The home the real program would use: $CODEX_HOME, else ".codex" in the user's home, which it
// creates on first use.
std::string codex_home() {
    const std::string configured = env_text("CODEX_HOME");
    if (!configured.empty()) return canonical_or_given(configured);
    std::string home = env_text("HOME");
    if (home.empty()) {
        const passwd* entry = getpwuid(geteuid());
        home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
    }
    const std::filesystem::path path = std::filesystem::path(home) / ".codex";
    (void)::mkdir(path.c_str(), 0700);
    return canonical_or_given(path);
}

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

struct Settings {
    std::string scenario_path;
    json scenario = json::object();
    std::string version_line;  // printed by --version, line feed added
    std::optional<std::string> version_stdout;  // printed exactly, when the scenario says so
    int version_exit = 0;
    long long version_delay_ms = 0;
    bool version_kill = false;
    std::string version;  // the version number the user agent reports
};

json load_scenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError{"cannot read the scenario " + path};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json value;
    try {
        value = json::parse(text);
    } catch (const json::exception& error) {
        throw ScenarioError{"the scenario " + path + " is not JSON: " + error.what()};
    }
    if (!value.is_object()) throw ScenarioError{"the scenario " + path + " is not a JSON object"};
    return value;
}

std::string own_executable() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

Settings read_settings() {
    Settings settings;
    settings.scenario_path = env_text("WRENFOLD_FAKE_CODEX_SCENARIO");
    if (settings.scenario_path.empty()) {
        const std::string self = own_executable();
        std::error_code error;
        if (!self.empty() && std::filesystem::is_regular_file(self + ".scenario.json", error)) {
            settings.scenario_path = self + ".scenario.json";
        }
    }
    if (!settings.scenario_path.empty()) settings.scenario = load_scenario(settings.scenario_path);
    const json& scenario = settings.scenario;

    settings.version_line = std::string(default_version_line);
    if (const auto it = scenario.find("version"); it != scenario.end()) {
        if (it->is_string()) {
            settings.version_line = it->get<std::string>();
        } else if (it->is_object()) {
            if (it->contains("stdout")) settings.version_stdout = it->at("stdout").get<std::string>();
            if (it->contains("stdout_hex"))
                settings.version_stdout = hex_bytes(it->at("stdout_hex").get<std::string>());
            settings.version_exit = it->value("exit", 0);
            settings.version_delay_ms = it->value("delay_ms", 0LL);
            settings.version_kill = it->value("kill", false);
        } else {
            throw ScenarioError{"\"version\" must be a string or an object"};
        }
    }
    if (const std::string line = env_text("WRENFOLD_FAKE_CODEX_VERSION"); !line.empty()) {
        settings.version_line = line;
        settings.version_stdout.reset();
    }

    // The user agent follows whatever --version prints, so a test that changes one changes both.
    const std::string printed = trim(settings.version_stdout.value_or(settings.version_line));
    settings.version = printed.starts_with(version_prefix) ? printed.substr(version_prefix.size()) : printed;
    return settings;
}

json env_object() {
    json env = json::object();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    return env;
}

// Everything the app-server mode needs while it follows a scenario.
class AppServer {
public:
    explicit AppServer(Settings settings)
        : m_settings(std::move(settings)), m_scenario(m_settings.scenario), m_codex_home(codex_home()) {}

    int run() {
        if (const auto it = m_scenario.find("on_start"); it != m_scenario.end()) run_entry(*it, nullptr);
        std::string buffer;
        char chunk[65536];
        while (true) {
            const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                g_log.record({{"stdin_failed", std::strerror(errno)}});
                exit_now(1);
            }
            if (count == 0) break;
            buffer.append(chunk, static_cast<std::size_t>(count));
            std::size_t start = 0;
            for (auto end = buffer.find('\n', start); end != std::string::npos; end = buffer.find('\n', start)) {
                const std::string line = buffer.substr(start, end - start);
                start = end + 1;
                g_log.record_text("received", line);
                handle_line(line);
            }
            buffer.erase(0, start);
        }
        if (!buffer.empty()) g_log.record_text("received", buffer, {{"unterminated", true}});
        g_log.record({{"eof", true}});
        if (const auto it = m_scenario.find("on_eof"); it != m_scenario.end()) run_entry(*it, nullptr);
        exit_now(0);
    }

private:
    struct Message {
        json id;  // null for notifications
        std::string method;
    };

    void handle_line(const std::string& line) {
        json message;
        try {
            message = json::parse(line);
        } catch (const json::exception&) {
            // The real program would complain on its standard error; the log already holds the
            // line, which is what a test looks for.
            return;
        }
        if (!message.is_object()) return;
        const auto method = message.find("method");
        const auto id = message.find("id");
        if (method != message.end() && method->is_string()) {
            const Message context{id != message.end() ? *id : json(), method->get<std::string>()};
            if (id != message.end()) {
                handle_request(context);
            } else {
                handle_notification(context);
            }
        } else if (id != message.end()) {
            handle_response(*id);
        }
    }

    void handle_request(const Message& request) {
        const std::size_t index = m_consumed[request.method]++;
        if (const auto entry = request_entry(request.method, index)) {
            run_entry(*entry, &request);
        } else {
            answer_default(request);
        }
    }

    std::optional<json> request_entry(const std::string& method, std::size_t index) const {
        if (const auto requests = m_scenario.find("requests"); requests != m_scenario.end()) {
            if (const auto plan = requests->find(method); plan != requests->end()) {
                const json* responses = plan->is_array() ? &*plan : nullptr;
                if (plan->is_object()) {
                    if (const auto list = plan->find("responses"); list != plan->end()) responses = &*list;
                }
                if (responses != nullptr && responses->is_array() && index < responses->size()) {
                    return (*responses)[index];
                }
                if (plan->is_object()) {
                    if (const auto fallback = plan->find("default"); fallback != plan->end()) return *fallback;
                }
            }
        }
        if (const auto fallback = m_scenario.find("default"); fallback != m_scenario.end()) return *fallback;
        return std::nullopt;
    }

    void handle_notification(const Message& notification) {
        if (notification.method == "initialized") {
            if (const auto it = m_scenario.find("on_initialized"); it != m_scenario.end()) {
                run_entry(*it, &notification);
            }
        }
        if (const auto table = m_scenario.find("on_notification"); table != m_scenario.end()) {
            if (const auto it = table->find(notification.method); it != table->end()) run_entry(*it, &notification);
        }
    }

    void handle_response(const json& id) {
        const auto table = m_scenario.find("on_response");
        if (table == m_scenario.end()) return;
        const std::string key = id.is_string() ? id.get<std::string>() : id.dump();
        if (const auto it = table->find(key); it != table->end()) {
            const Message context{id, std::string()};
            run_entry(*it, &context);
        }
    }

    void answer_default(const Message& request) {
        json result = json::object();
        if (request.method == "initialize") {
            const auto agent = m_scenario.find("user_agent");
            result = {
                {"userAgent", agent != m_scenario.end()
                                  ? substitute(*agent, &request)
                                  : json("wrenfold_fake_codex/" + m_settings.version + " (linux; test double)")},
                {"codexHome", m_codex_home},
                {"platformFamily", "unix"},
                {"platformOs", "linux"},
            };
        }
        send({{"id", request.id}, {"result", result}});
    }

    void send(const json& message) {
        const std::string line = message.dump();
        write_out(line + "\n");
        g_log.record({{"sent", line}});
    }

    void run_entry(const json& entry, const Message* message) {
        if (entry.is_array()) {
            for (const json& action : entry) run_action(action, message);
        } else {
            run_action(entry, message);
        }
    }

    const Message& needs_request(const Message* message, std::string_view action) const {
        if (message == nullptr || message->id.is_null()) {
            throw ScenarioError{std::string(action) + " needs a request to answer"};
        }
        return *message;
    }

    void run_action(const json& action, const Message* message) {
        if (!action.is_object() || action.size() != 1) {
            throw ScenarioError{"an action must be an object with one member: " + action.dump()};
        }
        const std::string name = action.begin().key();
        const json& value = action.begin().value();
        if (name == "result" || name == "error") {
            const Message& request = needs_request(message, name);
            send({{"id", request.id}, {name, substitute(value, message)}});
        } else if (name == "answer") {
            answer_default(needs_request(message, name));
        } else if (name == "send") {
            send(substitute(value, message));
        } else if (name == "raw") {
            const std::string text = substitute_text(value.get<std::string>(), message);
            write_out(text);
            g_log.record_text("sent_raw", text);
        } else if (name == "raw_hex") {
            const std::string bytes = hex_bytes(value.get<std::string>());
            write_out(bytes);
            g_log.record_text("sent_raw", bytes);
        } else if (name == "raw_repeat") {
            const std::string text = value.at("text").get<std::string>();
            const auto count = value.at("count").get<std::size_t>();
            std::string bytes;
            bytes.reserve(text.size() * count);
            for (std::size_t i = 0; i < count; ++i) bytes += text;
            write_out(bytes);
            g_log.record({{"sent_raw_repeat", {{"text", text}, {"count", count}}}});
        } else if (name == "delay_ms") {
            // The scenario asks for a slow peer: real time has to pass, as with a slow program.
            std::this_thread::sleep_for(std::chrono::milliseconds(value.get<long long>()));
        } else if (name == "wait_for_file") {
            const std::filesystem::path path = substitute_text(value.get<std::string>(), message);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            std::error_code error;
            while (!std::filesystem::exists(path, error) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (name == "exit") {
            exit_now(value.get<int>());
        } else if (name == "kill") {
            g_log.record({{"kill", "SIGKILL"}});
            (void)::raise(SIGKILL);
        } else if (name == "close_stdout") {
            // The client sees the end of output while the process lives on; later writes vanish.
            const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_fd >= 0) {
                (void)::dup2(null_fd, STDOUT_FILENO);
                ::close(null_fd);
            }
            g_log.record({{"closed_stdout", true}});
        } else {
            throw ScenarioError{"unknown action \"" + name + "\""};
        }
    }

    std::optional<std::string> placeholder(std::string_view name, const Message* message) const {
        if (name == "id") {
            if (message == nullptr) return std::nullopt;
            return message->id.is_string() ? message->id.get<std::string>() : message->id.dump();
        }
        if (name == "method") return message != nullptr ? std::optional(message->method) : std::nullopt;
        if (name == "CODEX_HOME") return m_codex_home;
        if (name == "VERSION") return m_settings.version;
        if (name.starts_with("env:")) return env_text(std::string(name.substr(4)).c_str());
        return std::nullopt;
    }

    std::string substitute_text(const std::string& text, const Message* message) const {
        std::string out;
        std::size_t position = 0;
        while (true) {
            const auto open = text.find("${", position);
            const auto close = open == std::string::npos ? std::string::npos : text.find('}', open + 2);
            if (close == std::string::npos) break;
            out.append(text, position, open - position);
            const auto value = placeholder(std::string_view(text).substr(open + 2, close - open - 2), message);
            out += value ? *value : text.substr(open, close - open + 1);
            position = close + 1;
        }
        out.append(text, position);
        return out;
    }

    json substitute(const json& value, const Message* message) const {
        if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            if (text == "${id}" && message != nullptr) return message->id;
            return substitute_text(text, message);
        }
        if (value.is_array()) {
            json out = json::array();
            for (const json& item : value) out.push_back(substitute(item, message));
            return out;
        }
        if (value.is_object()) {
            json out = json::object();
            for (const auto& [key, item] : value.items()) out[key] = substitute(item, message);
            return out;
        }
        return value;
    }

    Settings m_settings;
    const json& m_scenario;
    std::string m_codex_home;
    std::map<std::string, std::size_t> m_consumed;
};

int run_version(const Settings& settings) {
    if (settings.version_delay_ms > 0) {
        // A version probe that takes real time, for the client's time-out of the probe.
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.version_delay_ms));
    }
    if (settings.version_kill) {
        g_log.record({{"kill", "SIGKILL"}});
        (void)::raise(SIGKILL);
    }
    write_out(settings.version_stdout.value_or(settings.version_line + "\n"));
    return settings.version_exit;
}

volatile std::sig_atomic_t g_terminated = 0;

void on_sigterm(int) { g_terminated = 1; }

void append_interactive_log(const std::string& codex_home, const json& line) {
    if (codex_home.empty()) return;
    std::ofstream out(codex_home + "/fake-interactive.log", std::ios::app);
    out << line.dump() << "\n";
}

int run_interactive(const std::vector<std::string>& argv) {
    const std::string codex_home = env_text("CODEX_HOME");
    bool ignore_sigterm = false;
    if (!codex_home.empty()) {
        std::ifstream in(codex_home + "/fake-interactive.json");
        if (in) {
            const json options = json::parse(in, nullptr, false);
            ignore_sigterm = options.is_object() && options.value("ignore_sigterm", false);
        }
    }
    struct sigaction action {};
    action.sa_handler = ignore_sigterm ? SIG_IGN : on_sigterm;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGTERM, &action, nullptr);
    append_interactive_log(codex_home, {{"pid", static_cast<long long>(::getpid())}, {"argv", argv}});
    while (g_terminated == 0) ::pause();
    append_interactive_log(codex_home, {{"pid", static_cast<long long>(::getpid())}, {"terminated", true}});
    return 0;
}

bool interactive_arguments(const std::vector<std::string>& rest) {
    std::size_t next = 0;
    if (next < rest.size() && rest[next] == "--yolo") ++next;
    if (next == rest.size()) return true;
    return rest[next] == "resume" && next + 2 == rest.size();
}

int usage(const std::string& message) {
    std::fprintf(stderr, "fake codex: %s\n", message.c_str());
    g_log.record({{"usage_error", message}});
    return exit_usage;
}

int dispatch(const std::vector<std::string>& argv, const std::vector<std::string>& args, Settings settings) {
    std::size_t next = 0;
    // Global options come before the mode, as the client writes them.
    while (next + 1 < args.size() && args[next] == "-c") next += 2;
    const std::vector<std::string> tail(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    if (interactive_arguments(tail)) return run_interactive(argv);
    const std::string& mode = args[next];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(next) + 1, args.end());
    if (mode == "--version") return run_version(settings);
    if (mode == "app-server") {
        if (rest != std::vector<std::string>{"--stdio"}) return usage("app-server needs exactly --stdio");
        return AppServer(std::move(settings)).run();
    }
    return usage("unknown mode \"" + mode + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe shows up as a failed write, which ends the fake quietly.
    (void)std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string env_log = env_text("WRENFOLD_FAKE_CODEX_LOG");
    try {
        Settings settings;
        std::string scenario_error;
        try {
            settings = read_settings();
        } catch (const ScenarioError& error) {
            scenario_error = error.message;
        } catch (const json::exception& error) {
            scenario_error = std::string("the scenario has a value of the wrong type: ") + error.what();
        }
        std::string log_path = env_log;
        if (log_path.empty() && settings.scenario.is_object()) {
            if (const auto it = settings.scenario.find("log"); it != settings.scenario.end() && it->is_string()) {
                log_path = it->get<std::string>();
            }
        }
        g_log.open(log_path);
        g_log.record({{"argv", std::vector<std::string>(argv, argv + argc)},
                      {"pid", static_cast<long long>(::getpid())},
                      {"scenario", settings.scenario_path.empty() ? json() : json(settings.scenario_path)}});
        g_log.record({{"env", env_object()}});
        if (!scenario_error.empty()) throw ScenarioError{scenario_error};
        exit_now(dispatch(std::vector<std::string>(argv, argv + argc), args, std::move(settings)));
    } catch (const ScenarioError& error) {
        std::fprintf(stderr, "fake codex: %s\n", error.message.c_str());
        g_log.record({{"scenario_error", error.message}});
        exit_now(exit_scenario);
    } catch (const json::exception& error) {
        std::fprintf(stderr, "fake codex: the scenario has a value of the wrong type: %s\n", error.what());
        g_log.record({{"scenario_error", error.what()}});
        exit_now(exit_scenario);
    }
}
