#pragma once

// The application in front: the one whose window has the desktop's focus, as the desktop names
// it. The app experiences read it to bind the widget's behaviour to that application. On X11
// the desktop module reads the window manager's active window and that window's class; a
// desktop that cannot tell (no display, no active window) has none. Main thread only.

#include <optional>
#include <string>

namespace wrenfold::platform {

struct ForegroundApplication {
    // What the desktop identifies the application by, as UTF-8: on X11 the class of its window
    // (WM_CLASS), the part that names the program rather than the instance. Never empty.
    std::string identifier;
    // The name the desktop shows for it in the user's language; empty when it has none.
    std::string localized_name;

    friend bool operator==(const ForegroundApplication&, const ForegroundApplication&) = default;
};

class ForegroundApplications {
public:
    virtual ~ForegroundApplications() = default;
    // Nothing when no application is in front or the one in front has no identifier.
    [[nodiscard]] virtual std::optional<ForegroundApplication> frontmost() = 0;
};

}  // namespace wrenfold::platform
