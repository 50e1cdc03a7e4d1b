/*
 * Turns an error's kind and carried text into a sentence for the page or a constructor-like form
 * for logs. Both switches name each kind and have no default, so a compiler can warn when a new
 * one is left out.
 */
#include "widget_shell/errors.h"

namespace wrenfold::widget_shell {

std::string WidgetShellError::display_text() const {
    switch (m_kind) {
        case Kind::AppShell: return m_detail;
        case Kind::MissingWidgetWindow: return "the configured main widget window is missing";
        case Kind::MissingWidgetPanel: return "the macOS widget panel is missing";
        case Kind::NativeWindow: return "native widget window configuration failed: " + m_detail;
        case Kind::MissingWorkArea: return "the primary monitor does not expose a usable work area";
    }
    return {};
}

// The carried text goes between the quotes unescaped: a form to read, not to parse.
std::string WidgetShellError::debug_text() const {
    switch (m_kind) {
        case Kind::AppShell: return "AppShell(\"" + m_detail + "\")";
        case Kind::MissingWidgetWindow: return "MissingWidgetWindow";
        case Kind::MissingWidgetPanel: return "MissingWidgetPanel";
        case Kind::NativeWindow: return "NativeWindow(\"" + m_detail + "\")";
        case Kind::MissingWorkArea: return "MissingWorkArea";
    }
    return {};
}

}  // namespace wrenfold::widget_shell
