#pragma once

// What the widget's sizes need of the application shell's window "main": its position and
// sizes, its scale, its monitors' work areas, and the size messages. A thin adapter over the
// shell's window implements it; tests use a fake that records the messages. A failure carries
// the shell's own text and becomes `AppShell`. Main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "widget_shell/geometry.h"

namespace wrenfold::widget_shell {

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

class WidgetWindow {
public:
    virtual ~WidgetWindow() = default;

    // The frame's top-left corner and size, in physical pixels.
    [[nodiscard]] virtual Result<PhysicalPosition, std::string> outer_position() const = 0;
    [[nodiscard]] virtual Result<PhysicalSize, std::string> outer_size() const = 0;
    // The content's size, in physical pixels.
    [[nodiscard]] virtual Result<PhysicalSize, std::string> inner_size() const = 0;
    [[nodiscard]] virtual Result<double, std::string> scale_factor() const = 0;
    // The work area of the monitor the window is on (nothing when it is on none), and of the
    // primary monitor (nothing when there is none).
    [[nodiscard]] virtual Result<std::optional<WidgetWorkArea>, std::string> monitor_work_area() const = 0;
    [[nodiscard]] virtual Result<std::optional<WidgetWorkArea>, std::string> primary_work_area() const = 0;

    // The content's size, in logical points.
    [[nodiscard]] virtual Result<void, std::string> set_size(const LogicalSize& size) = 0;
    [[nodiscard]] virtual Result<void, std::string> set_outer_position(const PhysicalPosition& position) = 0;
    // No maximum size, this minimum size, and whether the user may resize the window.
    [[nodiscard]] virtual Result<void, std::string> set_size_limits(const LogicalSize& minimum, bool resizable) = 0;
};

}  // namespace wrenfold::widget_shell
