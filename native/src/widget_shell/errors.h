#pragma once

#include <string>
#include <utility>

namespace wrenfold::widget_shell {

// The one error of every widget-shell operation. The page gets `display_text()`.
class WidgetShellError {
public:
    enum class Kind {
        AppShell,  // an error of the application shell, shown as its own text
        MissingWidgetWindow,
        MissingWidgetPanel,
        NativeWindow,  // the native window refused a configuration step; carries what it said
        MissingWorkArea,
    };

    [[nodiscard]] static WidgetShellError app_shell(std::string text) {
        return WidgetShellError(Kind::AppShell, std::move(text));
    }
    [[nodiscard]] static WidgetShellError native_window(std::string message) {
        return WidgetShellError(Kind::NativeWindow, std::move(message));
    }
    [[nodiscard]] static WidgetShellError missing_widget_window() {
        return WidgetShellError(Kind::MissingWidgetWindow);
    }
    [[nodiscard]] static WidgetShellError missing_widget_panel() { return WidgetShellError(Kind::MissingWidgetPanel); }
    [[nodiscard]] static WidgetShellError missing_work_area() { return WidgetShellError(Kind::MissingWorkArea); }

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    // The application shell's text or the native window's message; empty for the other kinds.
    [[nodiscard]] const std::string& detail() const noexcept { return m_detail; }

    [[nodiscard]] std::string display_text() const;
    // The kind's name, with the carried text for `AppShell` and `NativeWindow`: for logs and tests.
    [[nodiscard]] std::string debug_text() const;

    friend bool operator==(const WidgetShellError&, const WidgetShellError&) = default;

private:
    explicit WidgetShellError(Kind kind, std::string detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}

    Kind m_kind;
    std::string m_detail;
};

}  // namespace wrenfold::widget_shell
