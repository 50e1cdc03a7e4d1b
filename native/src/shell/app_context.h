#pragma once

#include "shell/page_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wrenfold::shell {

struct AccessTable;

// A window as the configuration defines it. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url;  // a page of the application's own origin, such as "index.html"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool create_at_start = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool accept_first_mouse = false;
    bool drag_drop_enabled = true;
    // Room under the page for the actions `Window::set_actions` offers.
    bool action_bar = false;
};

struct ProductInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct WindowIcon {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

// Where the page comes from.
struct PageSource {
    enum class Kind { Embedded, DevServer };
    Kind kind = Kind::Embedded;
    std::string dev_url;  // only for DevServer
};

// The one immutable value that the build fixes: identity, windows, policy and the page.
struct AppContext {
    ProductInfo product;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> capabilities;
    // Which page may call which command, fixed when the program is built.
    const AccessTable* access_table = nullptr;
    bool asset_protocol_enabled = true;
    PageSource page_source;
    WindowIcon default_window_icon;
    const PageTable* page = nullptr;
    // Test builds only: the end-to-end tests' fixture pages, served under "/__test/".
    const PageTable* test_fixtures = nullptr;
};

}  // namespace wrenfold::shell
