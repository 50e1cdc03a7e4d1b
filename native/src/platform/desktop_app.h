#pragma once

// The desktop-app layer: finding an outside application by its bundle identifier, asking its
// running instances to quit and opening it again with an environment of our choosing. The Codex
// desktop app is driven only through it, and only gracefully: nothing here forces an instance to
// end. Linux has no such application and no bundle registry, so its controller finds nothing;
// tests drive a scripted controller with a clock of their own.

#include "common/child_process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::platform {

inline constexpr std::string_view codex_desktop_bundle_identifier = "com.openai.codex";

// One running instance of an application, as the controller lists it.
struct RunningApplication {
    // The controller's handle of the instance; meaningful only to the controller that listed it.
    std::uint64_t id = 0;
    // The instance has ended but is still listed.
    bool terminated = false;

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// How an application is opened.
struct OpenConfiguration {
    bool activates = true;
    bool adds_to_recent_items = false;
    // A new instance even when one is running.
    bool creates_new_instance = true;
    // The new instance's whole environment.
    common::Environment environment;
};

// Told once, on a thread of the controller's choosing, how an open ended: whether an application
// was handed back and whether no error was. A controller that drops it without calling it has
// nothing more to say about that open.
using OpenCompletion = std::function<void(bool application_returned, bool no_error)>;

// The applications of the desktop. Every member may be called from any thread.
class DesktopAppController {
public:
    virtual ~DesktopAppController() = default;

    // Where the application registered for `bundle_identifier` lives; nothing when none is.
    [[nodiscard]] virtual std::optional<std::string> application_url(std::string_view bundle_identifier) = 0;
    // The running instances of that application, in the desktop's order.
    [[nodiscard]] virtual std::vector<RunningApplication> running_applications(std::string_view bundle_identifier) = 0;
    // Asks the instance to quit as its user would; false when it refused the request. The
    // instance may take its time to end.
    [[nodiscard]] virtual bool request_quit(const RunningApplication& application) = 0;
    // Starts opening the application at `application_url`; `completion` tells how it went.
    virtual void open_application(const std::string& application_url, OpenConfiguration configuration,
                                  OpenCompletion completion) = 0;

    // Whether an instance of the application runs and has not ended.
    [[nodiscard]] bool has_running_application(std::string_view bundle_identifier);
};

// The controller of this desktop, for the life of the process. On Linux it finds no application
// for any bundle identifier and no running instance.
[[nodiscard]] DesktopAppController& desktop_app_controller();

// The clock every wait for an application goes through: the time, and a pause of the calling
// thread. A test's clock moves its time forward instead of pausing, so that waits of seconds
// take none.
class DesktopAppClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~DesktopAppClock() = default;
    [[nodiscard]] virtual time_point now() const = 0;
    virtual void sleep_for(std::chrono::milliseconds pause) = 0;
};

// The steady clock and real sleeps.
[[nodiscard]] DesktopAppClock& real_desktop_app_clock();

}  // namespace wrenfold::platform
