/*
 * Registers key combinations with the X server and reports their presses and releases to a page's
 * channel as JSON. A request passes through grab_all to grab, which takes the key on the root
 * window and records it in `m_grabs`; the event filter then looks up incoming key events in that
 * map. Functions that can fail return an error text, and an empty optional means success. The
 * filter goes in with the first grab and stays until destruction.
 */
#include "shell/gtk/global_shortcuts.h"

#include "shell/gtk/desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace wrenfold::shell::gtk {
namespace {

using nlohmann::json;

// Caps Lock and Num Lock must not change whether a shortcut matches, so every grab is made
// once for each combination of them.
constexpr unsigned lock_variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

// Alt is taken as Mod1 and Super as Mod4. Control with Shift, for example, gives 4 | 1 = 5.
unsigned x_modifiers(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & ModifierShift) mask |= ShiftMask;
    if (modifiers & ModifierControl) mask |= ControlMask;
    if (modifiers & ModifierAlt) mask |= Mod1Mask;
    if (modifiers & ModifierSuper) mask |= Mod4Mask;
    return mask;
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(DesktopApp& app) : m_app(app) {}

// The filter is registered with `this` as its data, so it has to be removed before the object
// goes; GDK would otherwise call it with a dangling pointer.
GlobalShortcuts::~GlobalShortcuts() {
    release_all();
    if (m_filter_installed) gdk_window_remove_filter(gdk_get_default_root_window(), &filter, this);
}

std::optional<std::string> GlobalShortcuts::grab_all(const std::vector<std::string>& shortcuts,
                                                     const std::string& window_label, long long channel) {
    if (is_wayland_session()) return std::string(wayland_shortcuts_refusal);
    // Holds only what this call has grabbed. If the third of three shortcuts fails, the first two
    // are released, while grabs from earlier calls stay. A list that names one shortcut twice
    // fails as a whole.
    std::vector<std::string> done;
    for (const auto& shortcut : shortcuts) {
        if (auto error = grab(shortcut, window_label, channel)) {
            for (const auto& grabbed : done) release(grabbed);
            return error;
        }
        done.push_back(shortcut);
    }
    return std::nullopt;
}

void GlobalShortcuts::release_all() {
    while (!m_grabs.empty()) release(m_grabs.begin()->first);
}

std::optional<std::string> GlobalShortcuts::grab(const std::string& shortcut, const std::string& window_label,
                                                 long long channel) {
    if (m_grabs.contains(shortcut)) return "shortcut " + shortcut + " is already registered";
    const auto accelerator = parse_accelerator(shortcut);
    if (!accelerator) return accelerator.error();
    Display* display = x_display();
    if (display == nullptr) return std::string("global shortcuts need an X11 display");
    const KeySym keysym = XStringToKeysym(accelerator->key.c_str());
    // Zero is never a valid keycode, so it stands both for an unknown key name and for a key
    // missing from the current layout.
    const int keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0) return "shortcut " + shortcut + " names a key this keyboard does not have";

    if (!m_filter_installed) {
        // A held key reports one press and one release, not a stream of both.
        XkbSetDetectableAutoRepeat(display, True, nullptr);
        gdk_window_add_filter(gdk_get_default_root_window(), &filter, this);
        m_filter_installed = true;
    }
    const unsigned modifiers = x_modifiers(accelerator->modifiers);
    const ::Window root = DefaultRootWindow(display);
    GdkDisplay* gdk_display = gdk_display_get_default();
    // XGrabKey has no useful return value: a conflict comes back later as an X error. Popping the
    // trap waits for the server and returns that error.
    gdk_x11_display_error_trap_push(gdk_display);
    for (const unsigned lock : lock_variants) {
        XGrabKey(display, keycode, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Some of the four lock variants may have been granted before one was refused, so all are
        // given back.
        gdk_x11_display_error_trap_push(gdk_display);
        for (const unsigned lock : lock_variants) XUngrabKey(display, keycode, modifiers | lock, root);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return "shortcut " + shortcut + " is already taken by another program";
    }
    // The id advances only on success and is not reused, which tells a new registration from an
    // earlier one of the same shortcut.
    m_grabs[shortcut] = Grab{shortcut, m_next_id++, keycode, modifiers, window_label, channel, false};
    return std::nullopt;
}

void GlobalShortcuts::release(const std::string& shortcut) {
    const auto found = m_grabs.find(shortcut);
    if (found == m_grabs.end()) return;
    // Without an X display the record is still erased, which release_all relies on to finish its
    // loop.
    if (Display* display = x_display()) {
        GdkDisplay* gdk_display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gdk_display);
        for (const unsigned lock : lock_variants) {
            XUngrabKey(display, found->second.keycode, found->second.modifiers | lock, DefaultRootWindow(display));
        }
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }
    // `shortcut` may refer to the key of this very entry, as it does from release_all, so it must
    // not be read after the erase.
    m_grabs.erase(found);
}

GdkFilterReturn GlobalShortcuts::filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* shortcuts = static_cast<GlobalShortcuts*>(self);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Drops the lock keys and mouse button bits. Control with Caps Lock and Num Lock arrives as 4
    // | 2 | 16 = 22 and is compared as 4.
    const unsigned state = event->xkey.state & ~(LockMask | Mod2Mask) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    for (auto& [name, grab] : shortcuts->m_grabs) {
        if (static_cast<int>(event->xkey.keycode) != grab.keycode) continue;
        const bool press = event->type == KeyPress;
        // A release may come with the modifiers already let go; it ends the press all the same.
        if (press && state != grab.modifiers) continue;
        // Skips repeated presses of a held key, and releases for a grab that was not pressed. When
        // two shortcuts share a key, the release thus goes to the one whose press was reported.
        if (press == grab.pressed) continue;
        grab.pressed = press;
        const json message{{"shortcut", grab.shortcut}, {"id", grab.id}, {"state", press ? "Pressed" : "Released"}};
        shortcuts->m_app.send_to_channel(grab.window_label, grab.channel, message.dump());
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace wrenfold::shell::gtk
