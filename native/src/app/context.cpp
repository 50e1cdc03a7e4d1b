#include "app/context.h"

#include "shell/access_control.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#ifndef WRENFOLD_WEB_ENDPOINT
#error "WRENFOLD_WEB_ENDPOINT must name the product's web endpoint"
#endif

namespace wrenfold::app {
namespace {

shell::WindowConfig main_window() {
    shell::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Wrenfold";
    window.width = 344;
    window.height = 264;
    window.min_width = 344;
    window.min_height = 264;
    window.create_at_start = true;
    window.visible = false;
    window.decorations = false;
    window.transparent = true;
    window.shadow = false;
    window.always_on_top = true;
    window.visible_on_all_workspaces = true;
    window.skip_taskbar = true;
    window.focus = false;
    window.focusable = false;
    window.resizable = false;
    window.maximizable = false;
    window.minimizable = false;
    window.closable = false;
    window.accept_first_mouse = true;
    window.drag_drop_enabled = true;
    return window;
}

// The 32 x 32 window icon: a dark rounded square with four light keys and a green dot.
shell::WindowIcon window_icon() {
    constexpr int size = 32;
    shell::WindowIcon icon;
    icon.width = size;
    icon.height = size;
    icon.rgba.assign(static_cast<std::size_t>(size * size * 4), 0);
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        const auto at = static_cast<std::size_t>((y * size + x) * 4);
        icon.rgba[at] = r;
        icon.rgba[at + 1] = g;
        icon.rgba[at + 2] = b;
        icon.rgba[at + 3] = 255;
    };
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = std::max({0.0, 6.0 - x, x - 25.0});
            const double dy = std::max({0.0, 6.0 - y, y - 25.0});
            if (std::hypot(dx, dy) <= 6.0) put(x, y, 0x1f, 0x22, 0x21);
        }
    }
    for (const auto& [kx, ky] : {std::pair{7, 7}, std::pair{17, 7}, std::pair{7, 17}}) {
        for (int y = ky; y < ky + 8; ++y) {
            for (int x = kx; x < kx + 8; ++x) put(x, y, 0xd9, 0xda, 0xd7);
        }
    }
    for (int y = 17; y < 25; ++y) {
        for (int x = 17; x < 25; ++x) {
            if (std::hypot(x - 20.5, y - 20.5) <= 3.6) put(x, y, 0x3d, 0xd6, 0x8c);
        }
    }
    return icon;
}

}  // namespace

std::string content_security_policy(const std::string& web_endpoint) {
    // Our page bridge and our asset scheme take the places of the platform's IPC and asset
    // origins; the page loads no script that is not one of its own files.
    // Without a product endpoint the page sends nothing off the machine, and the policy names none.
    return "default-src 'self'; "
           "connect-src 'self' app: http://app.localhost" +
           (web_endpoint.empty() ? std::string() : " " + web_endpoint) +
           "; "
           "img-src 'self' asset: http://asset.localhost data: blob:; "
           "style-src 'self' 'unsafe-inline'";
}

shell::AppContext build_context(const shell::PageTable& page, const shell::PageTable* test_fixtures) {
#ifdef WRENFOLD_TESTS
    // Lets the end-to-end tests show that a context failure ends the start before any window.
    if (const char* fail = std::getenv("WRENFOLD_TEST_FAIL_CONTEXT"); fail != nullptr && fail[0] == '1') {
        throw std::runtime_error("injected context failure");
    }
#endif
    shell::AppContext context;
    context.product = {"Wrenfold", "0.1.0", app_identifier};
    context.package = {"Wrenfold", "0.1.0", "Wrenfold", "Wrenfold desktop companion for OpenAI Codex", "wrenfold"};
    context.windows.push_back(main_window());
    context.content_security_policy = content_security_policy(WRENFOLD_WEB_ENDPOINT);
    context.deep_link_schemes = {"wrenfold"};
    context.capabilities = {"default"};
    context.access_table = &shell::default_access_table();
    context.asset_protocol_enabled = true;
#ifdef WRENFOLD_DEV_SERVER
    context.page_source = {shell::PageSource::Kind::DevServer, "http://localhost:5173/"};
#endif
    context.default_window_icon = window_icon();
    context.page = &page;
    context.test_fixtures = test_fixtures;
    return context;
}

}  // namespace wrenfold::app
