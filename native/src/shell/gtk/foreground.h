#pragma once

// The application in front on X11: the window manager's active window (_NET_ACTIVE_WINDOW) and
// the class of that window (WM_CLASS), named by the installed desktop entry that claims the
// class. Main thread only.

#include "platform/foreground.h"

#include <gdk/gdk.h>

namespace wrenfold::shell::gtk {

// The active toplevel as the window manager reports it; 0 for none or on a display that is not
// X11.
[[nodiscard]] unsigned long active_x_window(GdkDisplay* display);

class X11Foreground final : public platform::ForegroundApplications {
public:
    [[nodiscard]] std::optional<platform::ForegroundApplication> frontmost() override;
};

}  // namespace wrenfold::shell::gtk
