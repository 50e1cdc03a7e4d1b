/*
 * Runs a separate router program as a child process for one test and reads back what it recorded.
 * Construction writes the script into the home, builds the command line, starts the child and
 * blocks until its output says it is ready, so the test can connect straight afterwards. The exit,
 * once seen, is kept in m_exit, which running() and wait_for_exit() share. The record is read from
 * its file afresh on each call, and frames() filters and parses those lines.
 */
#include "fakes/desktop_router.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace wrenfold::tests {
namespace {

constexpr auto ready_timeout = std::chrono::seconds(10);

// Gives plain octal digits without a leading zero: mode 0700 becomes "700". A 32-bit value needs
// at most 11 digits, so the buffer cannot truncate it.
[[nodiscard]] std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

[[nodiscard]] common::ChildCommand router_command(const std::filesystem::path& home,
                                                  const std::filesystem::path& script,
                                                  const std::filesystem::path& record,
                                                  const DesktopRouterOptions& options) {
    common::ChildCommand command(fake_desktop_router_program(), common::current_environment());
    for (const std::string& argument : {std::string("--home"), home.string(), std::string("--script"), script.string(),
                                        std::string("--record"), record.string()}) {
        command.add_argument(argument);
    }
    if (options.dir_mode) {
        command.add_argument("--dir-mode");
        command.add_argument(octal(*options.dir_mode));
    }
    if (options.socket_mode) {
        command.add_argument("--socket-mode");
        command.add_argument(octal(*options.socket_mode));
    }
    if (options.run_as) {
        command.add_argument("--run-as");
        command.add_argument(std::to_string(*options.run_as));
    }
    return command;
}

[[nodiscard]] common::ChildProcess started(const common::ChildCommand& command) {
    auto process = common::ChildProcess::start(command, common::ChildInput::Null);
    if (!process) throw std::runtime_error("the fake desktop router did not start");
    return std::move(*process);
}

[[nodiscard]] std::filesystem::path written_script(const std::filesystem::path& home, const nlohmann::json& script) {
    const std::filesystem::path path = home / "router-script.json";
    write_file(path, script.dump(), 0600);
    return path;
}

// Reads the router's output until its "ready" line.
void await_ready(int output) {
    // Output is gathered across reads because a pipe may split the line, for example "rea" and
    // then "dy\n".
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
    while (seen.find("ready\n") == std::string::npos) {
        // Recomputed each round so that partial output cannot extend the total wait. The cast
        // rounds down, so less than a millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the fake desktop router never became ready");
        pollfd waiting{.fd = output, .events = POLLIN, .revents = 0};
        // A time-out or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[64];
        const ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got <= 0) throw std::runtime_error("the fake desktop router ended before it was ready: " + seen);
        seen.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

std::filesystem::path fake_desktop_router_program() { return WRENFOLD_FAKE_DESKTOP_ROUTER; }

// m_record is declared before m_process, so it is already set when the command is built from it.
// If await_ready throws, the destructor below does not run; only the members are destroyed.
DesktopRouter::DesktopRouter(const std::filesystem::path& home, const nlohmann::json& script,
                             DesktopRouterOptions options)
    : m_record(home / "router-record.txt"),
      m_process(started(router_command(home, written_script(home, script), m_record, options))) {
    await_ready(m_process.output_fd());
}

DesktopRouter::~DesktopRouter() { m_process.end(); }

bool DesktopRouter::running() {
    if (m_exit) return false;
    auto exit = m_process.poll_exit();
    // Both layers must hold a value before the exit is stored; otherwise the child counts as still
    // running.
    if (exit && *exit) m_exit = **exit;
    return !m_exit.has_value();
}

std::optional<int> DesktopRouter::wait_for_exit() {
    if (!eventually([&] { return !running(); })) return std::nullopt;
    // running() turns false only with m_exit set, so it holds a value here.
    return m_exit->exit_code;
}

// "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line, and an empty file gives no
// lines.
std::vector<std::string> DesktopRouter::record() const {
    std::vector<std::string> lines;
    const std::string text = read_file(m_record);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<nlohmann::json> DesktopRouter::frames(int connection) const {
    std::vector<nlohmann::json> bodies;
    // The space keeps connection 1 from also matching lines of connection 12.
    const std::string prefix = std::to_string(connection) + " ";
    for (const std::string& line : record()) {
        if (line.starts_with(prefix)) bodies.push_back(nlohmann::json::parse(line.substr(prefix.size())));
    }
    return bodies;
}

}  // namespace wrenfold::tests
