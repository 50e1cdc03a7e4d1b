#pragma once

#include "shell/accelerator.h"
#include "shell/shell.h"

#include <gdk/gdk.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::shell::gtk {

class DesktopApp;

// Global shortcuts as X11 key grabs on the root window. Both the press and the release of a
// shortcut reach the page that registered it (hold-to-talk needs the release); a key held down
// reports one press. None is registered until a page asks. Main thread only.
class GlobalShortcuts {
public:
    explicit GlobalShortcuts(DesktopApp& app);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Grabs every shortcut for the page of `window_label` and its channel; all or none. Refused
    // in a Wayland session, where the grabs would not see the user's keys.
    [[nodiscard]] std::optional<std::string> grab_all(const std::vector<std::string>& shortcuts,
                                                      const std::string& window_label, long long channel);
    void release(const std::string& shortcut);
    void release_all();
    [[nodiscard]] bool grabbed(const std::string& shortcut) const { return m_grabs.contains(shortcut); }

private:
    struct Grab {
        std::string shortcut;  // as the page wrote it
        long long id = 0;
        int keycode = 0;
        unsigned modifiers = 0;
        std::string window_label;
        long long channel = 0;
        bool pressed = false;
    };

    std::optional<std::string> grab(const std::string& shortcut, const std::string& window_label, long long channel);
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent* event, gpointer self);

    DesktopApp& m_app;
    std::map<std::string, Grab> m_grabs;
    long long m_next_id = 1;
    bool m_filter_installed = false;
};

}  // namespace wrenfold::shell::gtk
