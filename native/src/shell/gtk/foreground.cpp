#include "shell/gtk/foreground.h"

#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <string_view>

namespace wrenfold::shell::gtk {
namespace {

// WM_CLASS is an ISO 8859-1 string; every byte is the code point of its own value.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x80) {
            text += byte;
        } else {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
}

// The class half of the window's WM_CLASS; empty when it has none. A window that went away
// between the two reads gives an X error, which the trap keeps from ending the process.
std::string window_class(GdkDisplay* display, unsigned long window) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    XClassHint hint{nullptr, nullptr};
    gdk_x11_display_error_trap_push(display);
    const Status status = XGetClassHint(xdisplay, window, &hint);
    const int error = gdk_x11_display_error_trap_pop(display);
    std::string found;
    if (status != 0 && error == 0 && hint.res_class != nullptr) found = latin1_to_utf8(hint.res_class);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return found;
}

// The localized name of the first installed desktop entry whose StartupWMClass is `wm_class`;
// empty when none claims it.
std::string desktop_entry_name(const std::string& wm_class) {
    std::string name;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item != nullptr; item = item->next) {
        auto* info = static_cast<GAppInfo*>(item->data);
        if (!G_IS_DESKTOP_APP_INFO(info)) continue;
        const char* claimed = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info));
        if (claimed == nullptr || wm_class != claimed) continue;
        if (const char* localized = g_app_info_get_name(info)) name = localized;
        break;
    }
    g_list_free_full(all, g_object_unref);
    return name;
}

}  // namespace

unsigned long active_x_window(GdkDisplay* display) {
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return 0;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const Atom property = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const int status = XGetWindowProperty(xdisplay, DefaultRootWindow(xdisplay), property, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &remaining, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    unsigned long id = 0;
    if (status == Success && data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
        id = *reinterpret_cast<const unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return id;
}

std::optional<platform::ForegroundApplication> X11Foreground::frontmost() {
    GdkDisplay* display = gdk_display_get_default();
    const unsigned long window = active_x_window(display);
    if (window == 0) return std::nullopt;
    std::string identifier = window_class(display, window);
    if (identifier.empty()) return std::nullopt;
    std::string name = desktop_entry_name(identifier);
    return platform::ForegroundApplication{std::move(identifier), std::move(name)};
}

}  // namespace wrenfold::shell::gtk
