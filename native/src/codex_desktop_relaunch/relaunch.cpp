#include "codex_desktop_relaunch/codex_desktop_relaunch.h"

#include "common/child_process.h"
#include "common/utf8.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace wrenfold::codex_desktop_relaunch {

namespace fs = std::filesystem;
using platform::DesktopAppClock;
using platform::DesktopAppController;
using Kind = CodexDesktopRelaunchResult;

std::string_view debug_text(CodexDesktopRelaunchResult result) {
    switch (result) {
        case Kind::HomeUnverified: return "HomeUnverified";
        case Kind::AppNotFound: return "AppNotFound";
        case Kind::QuitDeclined: return "QuitDeclined";
        case Kind::QuitTimedOut: return "QuitTimedOut";
        case Kind::ReopenFailed: return "ReopenFailed";
        case Kind::Unsupported: return "Unsupported";
        case Kind::Relaunched: return "Relaunched";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, CodexDesktopRelaunchResult result) { return out << debug_text(result); }

namespace {

// A trailing separator would make the look-up below follow a final symbolic link.
fs::path without_trailing_separator(fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// The path's own kind, a final symbolic link not followed.
bool is_own(const fs::path& path, fs::file_type kind) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && status.type() == kind;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

struct CanonicalHomes {
    fs::path codex_home;
    fs::path sqlite_home;
};

std::optional<CanonicalHomes> verified_homes(const fs::path& codex_home, const fs::path& sqlite_home) {
    const fs::path given_codex = without_trailing_separator(codex_home);
    if (!is_own(given_codex, fs::file_type::directory)) return std::nullopt;
    auto canonical_codex = canonical_path(given_codex);
    if (!canonical_codex) return std::nullopt;

    // The app signs in from this file, so it must be the account's own: not a link to another
    // account's credentials, and directly in the home.
    const fs::path auth = *canonical_codex / "auth.json";
    if (!is_own(auth, fs::file_type::regular)) return std::nullopt;
    auto canonical_auth = canonical_path(auth);
    if (!canonical_auth || canonical_auth->parent_path() != *canonical_codex) return std::nullopt;

    const fs::path given_sqlite = without_trailing_separator(sqlite_home);
    if (!is_own(given_sqlite, fs::file_type::directory)) return std::nullopt;
    auto canonical_sqlite = canonical_path(given_sqlite);
    if (!canonical_sqlite) return std::nullopt;

    // The homes travel as environment variables, which the app reads as UTF-8.
    if (!common::is_valid_utf8(canonical_codex->native()) || !common::is_valid_utf8(canonical_sqlite->native())) {
        return std::nullopt;
    }
    return CanonicalHomes{std::move(*canonical_codex), std::move(*canonical_sqlite)};
}

bool waited_too_long(const DesktopAppClock& clock, DesktopAppClock::time_point since) {
    return clock.now() - since >= relaunch_wait_limit;
}

// The one message of an open's completion. The completion may run on any thread, once, or never:
// a completion that the controller lets go of without calling closes the channel, so the wait
// ends at once instead of at its limit.
struct OpenOutcome {
    bool application_returned = false;
    bool no_error = false;
};

class OpenChannel {
public:
    void send(OpenOutcome outcome) {
        std::lock_guard lock(m_mutex);
        if (!m_message && !m_closed) m_message = outcome;
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // The message once it came; a closed channel without one is a failed open.
    enum class State { Waiting, Received, Closed };
    [[nodiscard]] std::pair<State, OpenOutcome> poll() {
        std::lock_guard lock(m_mutex);
        if (m_message) return {State::Received, *m_message};
        return {m_closed ? State::Closed : State::Waiting, {}};
    }

private:
    std::mutex m_mutex;
    std::optional<OpenOutcome> m_message;
    bool m_closed = false;
};

// The sending end, shared by every copy of the completion; the last copy to go closes the channel.
class OpenSender {
public:
    explicit OpenSender(std::shared_ptr<OpenChannel> channel) : m_channel(std::move(channel)) {}
    ~OpenSender() { m_channel->close(); }
    OpenSender(const OpenSender&) = delete;
    OpenSender& operator=(const OpenSender&) = delete;
    void send(OpenOutcome outcome) const { m_channel->send(outcome); }

private:
    std::shared_ptr<OpenChannel> m_channel;
};

Kind relaunch_verified(const std::string& application_url, const CanonicalHomes& homes,
                       DesktopAppController& controller, DesktopAppClock& clock) {
    const std::string_view bundle = platform::codex_desktop_bundle_identifier;
    for (const auto& application : controller.running_applications(bundle)) {
        if (application.terminated) continue;
        if (!controller.request_quit(application)) return Kind::QuitDeclined;
    }

    const auto quit_asked = clock.now();
    while (controller.has_running_application(bundle)) {
        if (waited_too_long(clock, quit_asked)) return Kind::QuitTimedOut;
        clock.sleep_for(relaunch_poll_interval);
    }

    // Everything the app needs to run (PATH, HOME, the display) comes from this process; only the
    // homes are ours to choose.
    platform::OpenConfiguration configuration;
    configuration.environment = common::current_environment();
    configuration.environment["CODEX_HOME"] = homes.codex_home.string();
    configuration.environment["CODEX_SQLITE_HOME"] = homes.sqlite_home.string();

    auto channel = std::make_shared<OpenChannel>();
    auto sender = std::make_shared<OpenSender>(channel);
    const auto opened = clock.now();
    controller.open_application(application_url, std::move(configuration),
                                [sender = std::move(sender)](bool application_returned, bool no_error) {
                                    sender->send({application_returned, no_error});
                                });
    OpenOutcome outcome;
    for (;;) {
        const auto [state, received] = channel->poll();
        if (state == OpenChannel::State::Received) {
            outcome = received;
            break;
        }
        if (state == OpenChannel::State::Closed || waited_too_long(clock, opened)) return Kind::ReopenFailed;
        clock.sleep_for(relaunch_poll_interval);
    }
    if (!outcome.application_returned || !outcome.no_error) return Kind::ReopenFailed;

    const auto completed = clock.now();
    while (!controller.has_running_application(bundle)) {
        if (waited_too_long(clock, completed)) return Kind::ReopenFailed;
        clock.sleep_for(relaunch_poll_interval);
    }
    return Kind::Relaunched;
}

}  // namespace

CodexDesktopRelaunchResult relaunch_codex_desktop(const fs::path& codex_home, const fs::path& sqlite_home,
                                                  DesktopAppController& controller, DesktopAppClock& clock) {
    auto application_url = controller.application_url(platform::codex_desktop_bundle_identifier);
    if (!application_url) return Kind::AppNotFound;
    auto homes = verified_homes(codex_home, sqlite_home);
    if (!homes) return Kind::HomeUnverified;
    return relaunch_verified(*application_url, *homes, controller, clock);
}

CodexDesktopRelaunchResult relaunch_codex_desktop(const fs::path& codex_home, const fs::path& sqlite_home) {
    return relaunch_codex_desktop(codex_home, sqlite_home, platform::desktop_app_controller(),
                                  platform::real_desktop_app_clock());
}

}  // namespace wrenfold::codex_desktop_relaunch
