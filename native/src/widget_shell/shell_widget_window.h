#pragma once

// The widget's sizes over a window of the application shell. The shell counts in logical
// pixels, which are the widget's points; physical pixels are those times the window's integer
// scale factor.

#include "shell/shell.h"
#include "widget_shell/widget_window.h"

namespace wrenfold::widget_shell {

class ShellWidgetWindow final : public WidgetWindow {
public:
    explicit ShellWidgetWindow(shell::Window& window) : m_window(window) {}

    [[nodiscard]] Result<PhysicalPosition, std::string> outer_position() const override;
    [[nodiscard]] Result<PhysicalSize, std::string> outer_size() const override;
    [[nodiscard]] Result<PhysicalSize, std::string> inner_size() const override;
    [[nodiscard]] Result<double, std::string> scale_factor() const override;
    [[nodiscard]] Result<std::optional<WidgetWorkArea>, std::string> monitor_work_area() const override;
    [[nodiscard]] Result<std::optional<WidgetWorkArea>, std::string> primary_work_area() const override;
    [[nodiscard]] Result<void, std::string> set_size(const LogicalSize& size) override;
    [[nodiscard]] Result<void, std::string> set_outer_position(const PhysicalPosition& position) override;
    [[nodiscard]] Result<void, std::string> set_size_limits(const LogicalSize& minimum, bool resizable) override;

private:
    [[nodiscard]] int scale() const;

    shell::Window& m_window;
};

}  // namespace wrenfold::widget_shell
