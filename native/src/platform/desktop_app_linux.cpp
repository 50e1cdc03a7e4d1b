#include "platform/desktop_app.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace wrenfold::platform {

bool DesktopAppController::has_running_application(std::string_view bundle_identifier) {
    const auto running = running_applications(bundle_identifier);
    return std::ranges::any_of(running, [](const RunningApplication& application) { return !application.terminated; });
}

namespace {

// Linux desktops register applications by desktop file, not by bundle identifier, and the
// applications this layer drives exist only on another platform: there is never one to find.
class LinuxDesktopAppController final : public DesktopAppController {
public:
    [[nodiscard]] std::optional<std::string> application_url(std::string_view) override { return std::nullopt; }
    [[nodiscard]] std::vector<RunningApplication> running_applications(std::string_view) override { return {}; }
    [[nodiscard]] bool request_quit(const RunningApplication&) override { return false; }
    void open_application(const std::string&, OpenConfiguration, OpenCompletion completion) override {
        if (completion) completion(false, false);
    }
};

class RealDesktopAppClock final : public DesktopAppClock {
public:
    [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

}  // namespace

DesktopAppController& desktop_app_controller() {
    static LinuxDesktopAppController controller;
    return controller;
}

DesktopAppClock& real_desktop_app_clock() {
    static RealDesktopAppClock clock;
    return clock;
}

}  // namespace wrenfold::platform
