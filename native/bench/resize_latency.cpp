// How long the widget takes to reach a new size, seen from outside: from the moment a request
// leaves for the application's test endpoint to the moment the X server reports the window's new
// size in a ConfigureNotify event. Two ways are measured in turn, so that drift hits both alike:
// the page's own `set_widget_detail_expanded` (true, then false) run in the widget's page, and a
// bare resize of the window to the same two sizes through the shell.
//
//   resize-latency <window-id> <host:port> <token> <pairs>
//
// Prints one JSON object: the two sizes, every step's time in milliseconds for both ways, and the
// round trips of a script that does nothing in the page, which is what reaching the page costs.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "resize-latency: %s\n", text.c_str());
    std::exit(1);
}

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string token;
};

// Sends one POST without waiting for its answer; the caller reads that once the window has moved.
int post(const Endpoint& endpoint, const std::string& path, const std::string& body) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("cannot connect");
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + endpoint.host +
                                "\r\nX-Ipc-Token: " + endpoint.token +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t written = write(fd, request.data() + sent, request.size() - sent);
        if (written <= 0) die("cannot send the request");
        sent += static_cast<std::size_t>(written);
    }
    return fd;
}

void expect_ok(int fd, const std::string& what) {
    std::string answer;
    char buffer[4096];
    pollfd waiting{fd, POLLIN, 0};
    while (poll(&waiting, 1, 10000) > 0) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    if (!answer.starts_with("HTTP/1.1 200")) die(what + " was refused: " + answer.substr(0, answer.find('\r')));
}

class Watcher {
public:
    Watcher(Display* display, Window window) : m_display(display), m_window(window) {
        XSelectInput(display, window, StructureNotifyMask);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) == 0) die("no such window");
        m_size = {attributes.width, attributes.height};
    }

    Size size() const { return m_size; }

    // A size change and where it ended: the window's final size, when the X server reported it,
    // and every size it passed through on the way.
    struct Followed {
        Size size;
        Clock::time_point reported;
        std::vector<Size> sizes;
    };

    // Waits for the window's size to change, then for it to stay put for `quiet_ms`.
    Followed follow(int timeout_ms, int quiet_ms) {
        Followed followed;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        auto quiet_until = deadline;
        while (Clock::now() < quiet_until) {
            for (const Size& size : read_pending()) {
                followed.sizes.push_back(size);
                quiet_until = m_last + std::chrono::milliseconds(quiet_ms);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until - Clock::now()).count();
            if (left <= 0) break;
            pollfd waiting{ConnectionNumber(m_display), POLLIN, 0};
            poll(&waiting, 1, static_cast<int>(left));
        }
        if (followed.sizes.empty()) die("the window's size did not change");
        followed.size = m_size;
        followed.reported = m_last;
        return followed;
    }

private:
    // The sizes reported since the last call, in order.
    std::vector<Size> read_pending() {
        std::vector<Size> reported;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != ConfigureNotify || event.xconfigure.window != m_window) continue;
            const Size reported_size{event.xconfigure.width, event.xconfigure.height};
            if (reported_size == m_size) continue;
            m_size = reported_size;
            m_last = Clock::now();
            reported.push_back(reported_size);
        }
        return reported;
    }

    Display* m_display;
    Window m_window;
    Size m_size;
    Clock::time_point m_last;
};

std::string json_text(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string expand_request(bool expanded) {
    // The page's call is not awaited: the measurement ends at the X server, not at the answer.
    const std::string script = std::string("window.__wrenfoldShell.invoke('set_widget_detail_expanded', { expanded: ") +
                               (expanded ? "true" : "false") + " }); return null;";
    return "{\"window\": \"main\", \"script\": " + json_text(script) + "}";
}

std::string resize_request(Size size) {
    return "{\"window\": \"main\", \"width\": " + std::to_string(size.width) +
           ", \"height\": " + std::to_string(size.height) + "}";
}

double milliseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

std::string text_of(Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

struct Step {
    double ms = 0;
    Size size;
    std::string path;
};

// One step: the request, then the window's size reports until it stays put; its time runs to the
// last report, so a size that is passed through on the way does not end it early.
Step step(Watcher& watcher, const Endpoint& endpoint, const std::string& path, const std::string& body,
          const std::string& what) {
    const auto sent = Clock::now();
    const int fd = post(endpoint, path, body);
    const auto followed = watcher.follow(5000, 150);
    expect_ok(fd, what);
    Step done{milliseconds(followed.reported - sent), followed.size, {}};
    for (const Size& size : followed.sizes) done.path += (done.path.empty() ? "" : " ") + text_of(size);
    return done;
}

void expect_size(const Step& done, Size expected, const std::string& what) {
    if (!(done.size == expected))
        die(what + " left the window at " + text_of(done.size) + ", not " + text_of(expected));
}

std::string list(const std::vector<double>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%s%.3f", i == 0 ? "" : ", ", values[i]);
        text += number;
    }
    return text + "]";
}

std::string list(const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + json_text(values[i]);
    return text + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) die("usage: resize-latency <window-id> <host:port> <token> <pairs>");
    const Window window = std::strtoul(argv[1], nullptr, 0);
    Endpoint endpoint;
    endpoint.host = argv[2];
    const auto colon = endpoint.host.rfind(':');
    if (colon == std::string::npos) die("the endpoint is host:port");
    endpoint.port = static_cast<std::uint16_t>(std::stoi(endpoint.host.substr(colon + 1)));
    endpoint.token = argv[3];
    const int pairs = std::atoi(argv[4]);
    if (pairs <= 0) die("the number of pairs is at least 1");

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) die("cannot open the display");
    Watcher watcher(display, window);
    const Size compact = watcher.size();

    // The first expansion also settles what the application remembers of it; it is not measured.
    step(watcher, endpoint, "/__test/control/eval", expand_request(true), "expanding");
    expect_size(step(watcher, endpoint, "/__test/control/eval", expand_request(false), "collapsing"), compact,
                "collapsing");

    std::vector<double> page;
    std::vector<double> direct;
    std::vector<double> reach;
    // Each step's sizes on the way, for the page's steps and the direct ones.
    std::vector<std::string> page_paths;
    std::vector<std::string> direct_paths;
    for (int i = 0; i < pairs; ++i) {
        // How much of the page's time is only the way into the page: a script that does nothing.
        const auto sent = Clock::now();
        expect_ok(post(endpoint, "/__test/control/eval", R"({"window": "main", "script": "return null;"})"),
                  "an empty script");
        reach.push_back(milliseconds(Clock::now() - sent));

        // The direct resize goes to the size that the expansion ended at, whatever it was.
        const Step expanding = step(watcher, endpoint, "/__test/control/eval", expand_request(true), "expanding");
        if (expanding.size == compact) die("expanding left the window at its compact size");
        const Step collapsing = step(watcher, endpoint, "/__test/control/eval", expand_request(false), "collapsing");
        expect_size(collapsing, compact, "collapsing");
        const Step resizing = step(watcher, endpoint, "/__test/control/resize", resize_request(expanding.size),
                                   "resizing");
        expect_size(resizing, expanding.size, "resizing");
        const Step back = step(watcher, endpoint, "/__test/control/resize", resize_request(compact), "resizing back");
        expect_size(back, compact, "resizing back");
        for (const Step* done : {&expanding, &collapsing}) {
            page.push_back(done->ms);
            page_paths.push_back(done->path);
        }
        for (const Step* done : {&resizing, &back}) {
            direct.push_back(done->ms);
            direct_paths.push_back(done->path);
        }
    }
    std::printf(
        "{\"compact\": \"%s\", \"page_ms\": %s, \"direct_ms\": %s, \"empty_script_ms\": %s, "
        "\"page_paths\": %s, \"direct_paths\": %s}\n",
        text_of(compact).c_str(), list(page).c_str(), list(direct).c_str(), list(reach).c_str(),
        list(page_paths).c_str(), list(direct_paths).c_str());
    XCloseDisplay(display);
    return 0;
}
