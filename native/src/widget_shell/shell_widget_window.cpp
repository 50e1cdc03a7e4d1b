/*
 * Translates between the widget's units and the shell window's logical pixels. What is read from
 * the window is multiplied by its integer scale on the way out; sizes given in points and
 * positions given in physical pixels become whole logical pixels on the way in. No geometry is
 * kept here, so each call asks the window again and follows a changed scale. Only the two size
 * setters report errors, and they do so before touching the window.
 */
#include "widget_shell/shell_widget_window.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace wrenfold::widget_shell {
namespace {

// The product is formed in 64 bits, where two ints cannot overflow, and then limited: 340 at scale
// 2 gives 680, a negative length gives 0, and a product too large for 32 bits stops at the
// maximum.
std::uint32_t physical_length(int logical, int scale) {
    const long long length = static_cast<long long>(logical) * scale;
    if (length <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<long long>(length, std::numeric_limits<std::uint32_t>::max()));
}

// Unlike a length, a coordinate keeps its sign: -200 at scale 2 gives -400. Products outside the
// 32-bit range stop at its nearer end instead of wrapping.
std::int32_t physical_coordinate(int logical, int scale) {
    const long long coordinate = static_cast<long long>(logical) * scale;
    return static_cast<std::int32_t>(std::clamp<long long>(coordinate, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

std::optional<WidgetWorkArea> physical_area(const std::optional<shell::MonitorArea>& area, int scale) {
    if (!area) return std::nullopt;
    return WidgetWorkArea{static_cast<double>(scale), physical_coordinate(area->x, scale),
                          physical_coordinate(area->y, scale), physical_length(area->width, scale),
                          physical_length(area->height, scale)};
}

// Points to the shell's whole logical pixels; a size that is no positive finite number is refused.
Result<int, std::string> logical_length(double points) {
    // Converting a NaN or an out-of-range double to int is undefined, so both are refused before
    // the cast below. The upper limit is itself a whole number, so rounding cannot step past it.
    if (!std::isfinite(points) || points <= 0.0 || points > std::numeric_limits<int>::max()) {
        return fail(std::string("the window size is out of range"));
    }
    return static_cast<int>(geometry::round_half_away(points));
}

}  // namespace

// Never below 1, which lets set_outer_position divide by it.
int ShellWidgetWindow::scale() const { return std::max(1, m_window.scale_factor()); }

Result<PhysicalPosition, std::string> ShellWidgetWindow::outer_position() const {
    const shell::WindowPoint point = m_window.outer_position();
    return PhysicalPosition{physical_coordinate(point.x, scale()), physical_coordinate(point.y, scale())};
}

Result<PhysicalSize, std::string> ShellWidgetWindow::outer_size() const {
    const shell::WindowSize size = m_window.outer_size();
    return PhysicalSize{physical_length(size.width, scale()), physical_length(size.height, scale())};
}

Result<PhysicalSize, std::string> ShellWidgetWindow::inner_size() const {
    const shell::WindowSize size = m_window.inner_size();
    return PhysicalSize{physical_length(size.width, scale()), physical_length(size.height, scale())};
}

Result<double, std::string> ShellWidgetWindow::scale_factor() const { return static_cast<double>(scale()); }

Result<std::optional<WidgetWorkArea>, std::string> ShellWidgetWindow::monitor_work_area() const {
    return physical_area(m_window.monitor_work_area(), scale());
}

Result<std::optional<WidgetWorkArea>, std::string> ShellWidgetWindow::primary_work_area() const {
    return physical_area(m_window.primary_work_area(), scale());
}

// Both lengths are checked before the resize, so a bad height does not leave a new width behind.
Result<void, std::string> ShellWidgetWindow::set_size(const LogicalSize& size) {
    auto width = logical_length(size.width);
    if (!width) return fail(width.error());
    auto height = logical_length(size.height);
    if (!height) return fail(height.error());
    m_window.resize(*width, *height);
    return {};
}

Result<void, std::string> ShellWidgetWindow::set_outer_position(const PhysicalPosition& position) {
    // The shell places in logical pixels; a position between two of them goes to the nearer one.
    const double factor = static_cast<double>(scale());
    // At scale 2, physical 301 is 150.5 and goes to 151, while -301 goes to -151.
    m_window.move_to(static_cast<int>(geometry::round_half_away(position.x / factor)),
                     static_cast<int>(geometry::round_half_away(position.y / factor)));
    return {};
}

Result<void, std::string> ShellWidgetWindow::set_size_limits(const LogicalSize& minimum, bool resizable) {
    auto width = logical_length(minimum.width);
    if (!width) return fail(width.error());
    auto height = logical_length(minimum.height);
    if (!height) return fail(height.error());
    // Reached only with a valid minimum, so a refused size leaves the resizable flag as it was
    // too.
    m_window.set_resizable(resizable);
    m_window.set_min_size(*width, *height);
    return {};
}

}  // namespace wrenfold::widget_shell
