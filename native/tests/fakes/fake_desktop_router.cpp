// A stand-in for the Codex desktop app's IPC router, for tests of the desktop IPC client and
// outside checks: it listens where the desktop app would and plays a script, one list of steps
// per connection, recording every frame it reads.
//
//   fake-desktop-router --home DIR --script FILE --record FILE
//                       [--dir-mode OCTAL] [--socket-mode OCTAL] [--run-as UID]
//
// It makes DIR/ipc (mode 0700 unless told) and listens on DIR/ipc/ipc.sock (mode 0600 unless
// told); with --run-as (root only) it listens and serves as that user, so that its peers read
// that user in its credentials. It prints "ready" once it listens, serves the script's
// connections one after the other in order, and exits 0 after the last.
//
// Script: {"connections": [[step, ...], ...]}. Steps:
//   {"read": N}               reads N frames;
//   {"send": VALUE}           sends VALUE as one frame (compact JSON, keys sorted); every string
//                             "$request" in VALUE becomes the "requestId" of the last frame read
//                             on the connection;
//   {"repeat": N, "send": VALUE}  sends it N times;
//   {"sendRaw": "HEX"}        sends the bytes as they are;
//   {"sleepMs": N}            waits;
//   {"close": true}           closes the connection at once, reading nothing more.
// After its last step a connection is read to its end. When a read or a write fails (the peer
// went away), the script of the connection ends there; it is still read to its end, so that every
// frame the peer wrote is recorded, and the next connection is served.
//
// The record file holds one line per frame read: the connection's number from 1, a space, and
// the body exactly as received. Bad use exits 2, a failed set-up 1.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Frames are read whole; a bound keeps a broken length from asking for gigabytes.
constexpr std::uint32_t max_body_bytes = 64U * 1024 * 1024;

struct Options {
    std::string home;
    std::string script;
    std::string record;
    mode_t dir_mode = 0700;
    mode_t socket_mode = 0600;
    std::optional<uid_t> run_as;
};

[[noreturn]] void usage(std::string_view why) {
    std::cerr << "fake-desktop-router: " << why << "\n"
              << "usage: fake-desktop-router --home DIR --script FILE --record FILE [--dir-mode OCTAL] "
                 "[--socket-mode OCTAL] [--run-as UID]\n";
    std::exit(2);
}

[[noreturn]] void setup_failed(std::string_view what) {
    std::cerr << "fake-desktop-router: " << what << ": " << std::strerror(errno) << "\n";
    std::exit(1);
}

[[nodiscard]] unsigned long number_argument(const std::string& text, int base, std::string_view name) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (text.empty() || errno != 0 || end == nullptr || *end != '\0') usage(std::string(name) + " needs a number");
    return value;
}

[[nodiscard]] Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) usage(std::string(name) + " needs a value");
        const std::string value = argv[i + 1];
        if (name == "--home") {
            options.home = value;
        } else if (name == "--script") {
            options.script = value;
        } else if (name == "--record") {
            options.record = value;
        } else if (name == "--dir-mode") {
            options.dir_mode = static_cast<mode_t>(number_argument(value, 8, name));
        } else if (name == "--socket-mode") {
            options.socket_mode = static_cast<mode_t>(number_argument(value, 8, name));
        } else if (name == "--run-as") {
            options.run_as = static_cast<uid_t>(number_argument(value, 10, name));
        } else {
            usage("unknown option " + std::string(name));
        }
    }
    if (options.home.empty() || options.script.empty() || options.record.empty()) {
        usage("--home, --script and --record are required");
    }
    if (options.run_as && ::geteuid() != 0) usage("--run-as needs root");
    return options;
}

[[nodiscard]] bool is_count(const json& value) { return value.is_number_unsigned(); }

[[nodiscard]] std::optional<std::string> hex_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char digit = hex[i + k];
            value <<= 4;
            if (digit >= '0' && digit <= '9') {
                value |= static_cast<unsigned>(digit - '0');
            } else if (digit >= 'a' && digit <= 'f') {
                value |= static_cast<unsigned>(digit - 'a' + 10);
            } else if (digit >= 'A' && digit <= 'F') {
                value |= static_cast<unsigned>(digit - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

[[nodiscard]] bool known_step(const json& step) {
    if (!step.is_object()) return false;
    if (step.size() == 2) return step.contains("send") && step.contains("repeat") && is_count(step["repeat"]);
    if (step.size() != 1) return false;
    if (step.contains("read")) return is_count(step["read"]);
    if (step.contains("send")) return true;
    if (step.contains("sendRaw")) {
        return step["sendRaw"].is_string() && hex_bytes(step["sendRaw"].get_ref<const std::string&>()).has_value();
    }
    if (step.contains("sleepMs")) return is_count(step["sleepMs"]);
    return step.contains("close") && step["close"] == true;
}

// Refuses a script that is not {"connections": [[step, ...], ...]} of known steps.
void check_script(const json& script) {
    if (!script.is_object() || !script.contains("connections") || !script["connections"].is_array()) {
        usage("the script must be {\"connections\": [[step, ...], ...]}");
    }
    for (const json& connection : script["connections"]) {
        if (!connection.is_array()) usage("each connection is an array of steps");
        for (const json& step : connection) {
            if (!known_step(step)) usage("unknown step " + step.dump());
        }
    }
}

[[nodiscard]] bool read_exactly(int fd, char* bytes, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::recv(fd, bytes + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

[[nodiscard]] bool send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        sent += static_cast<std::size_t>(put);
    }
    return true;
}

[[nodiscard]] std::string frame_of(std::string_view body) {
    std::string frame;
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFFu));
    frame.append(body);
    return frame;
}

// One accepted connection and its script.
class Connection {
public:
    Connection(int fd, std::size_t number, int record) : m_fd(fd), m_number(number), m_record(record) {}
    ~Connection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void play(const json& steps) {
        for (const json& step : steps) {
            if (!run(step)) break;
        }
        // What the peer wrote before it went is still recorded, also after a failed send.
        while (read_one()) {}
    }

private:
    // False once the script of the connection cannot go on.
    bool run(const json& step) {
        if (step.contains("read")) {
            for (std::uint64_t i = 0; i < step["read"].get<std::uint64_t>(); ++i) {
                if (!read_one()) return false;
            }
            return true;
        }
        if (step.contains("send")) {
            const std::uint64_t times = step.contains("repeat") ? step["repeat"].get<std::uint64_t>() : 1;
            const std::string frame = frame_of(with_request_id(step["send"]).dump());
            for (std::uint64_t i = 0; i < times; ++i) {
                if (!send_all(m_fd, frame)) return false;
            }
            return true;
        }
        if (step.contains("sendRaw")) {
            return send_all(m_fd, *hex_bytes(step["sendRaw"].get_ref<const std::string&>()));
        }
        if (step.contains("sleepMs")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleepMs"].get<std::uint64_t>()));
            return true;
        }
        ::close(m_fd);
        m_fd = -1;
        return false;
    }

    bool read_one() {
        if (m_fd < 0) return false;
        unsigned char prefix[4];
        if (!read_exactly(m_fd, reinterpret_cast<char*>(prefix), sizeof prefix)) return false;
        const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                                     std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
        if (length > max_body_bytes) return false;
        std::string body(length, '\0');
        if (!read_exactly(m_fd, body.data(), body.size())) return false;
        std::string line = std::to_string(m_number) + " " + body + "\n";
        // One write per line, so that a reader never sees half a line.
        if (::write(m_record, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            setup_failed("writing the record");
        }
        const json message = json::parse(body, nullptr, false);
        if (message.is_object() && message.contains("requestId")) m_last_request_id = message["requestId"];
        return true;
    }

    [[nodiscard]] json with_request_id(json value) const {
        if (value.is_string() && value.get_ref<const std::string&>() == "$request" && m_last_request_id) {
            return *m_last_request_id;
        }
        if (value.is_array() || value.is_object()) {
            for (auto& item : value) item = with_request_id(item);
        }
        return value;
    }

    int m_fd;
    std::size_t m_number;
    int m_record;
    std::optional<json> m_last_request_id;
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Options options = parse_options(argc, argv);

    std::ifstream script_file(options.script, std::ios::binary);
    if (!script_file) usage("cannot read the script " + options.script);
    const json script = json::parse(std::string(std::istreambuf_iterator<char>(script_file), {}), nullptr, false);
    check_script(script);

    const int record = ::open(options.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (record < 0) setup_failed("opening the record");

    const std::string directory = options.home + "/ipc";
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) setup_failed("making the ipc folder");
    if (::chmod(directory.c_str(), options.dir_mode) != 0) setup_failed("setting the folder's mode");

    const std::string socket_path = directory + "/ipc.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        setup_failed("the socket path");
    }
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) setup_failed("socket");
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) setup_failed("bind");
    if (::chmod(socket_path.c_str(), options.socket_mode) != 0) setup_failed("setting the socket's mode");

    if (options.run_as) {
        // The listening socket's credentials are taken when it starts to listen, so the user
        // changes first.
        const gid_t group = static_cast<gid_t>(*options.run_as);
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*options.run_as) != 0) {
            setup_failed("changing the user");
        }
    }
    if (::listen(listener, 16) != 0) setup_failed("listen");
    std::cout << "ready" << std::endl;

    std::size_t number = 0;
    for (const json& steps : script["connections"]) {
        int accepted = -1;
        do {
            accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        } while (accepted < 0 && errno == EINTR);
        if (accepted < 0) setup_failed("accept");
        Connection connection(accepted, ++number, record);
        connection.play(steps);
    }
    ::close(listener);
    ::close(record);
    return 0;
}
