#pragma once

// The widget's sizes and where it goes on its monitor. Sizes are logical points unless a name
// says otherwise; positions and work areas are physical pixels (points times the scale factor).
// Everything here is pure, so the rules can be checked without a display.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "widget_shell/errors.h"

namespace wrenfold::widget_shell {

// Which of its three sizes the widget has; the values are the ones the runtime stores.
enum class WidgetMode : std::uint8_t { Compact = 0, AllTasks = 1, Expanded = 2 };

// The remembered size of the expanded widget, in logical points.
struct WidgetDetailSize {
    double width = 600.0;
    double height = 800.0;

    friend bool operator==(const WidgetDetailSize&, const WidgetDetailSize&) = default;
};

struct LogicalSize {
    double width = 0.0;
    double height = 0.0;

    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// A monitor's work area as the shell reports it: its scale factor and its physical rectangle.
struct WidgetWorkArea {
    double scale_factor = 1.0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const WidgetWorkArea&, const WidgetWorkArea&) = default;
};

// The reply of `set_widget_all_tasks_rows`.
struct WidgetAllTasksLayout {
    std::uint8_t visible_rows = 2;
    double height = 264.0;

    friend bool operator==(const WidgetAllTasksLayout&, const WidgetAllTasksLayout&) = default;
};

// {"visibleRows": …, "height": …}, in this order; the height written as a floating-point number.
[[nodiscard]] std::string all_tasks_layout_json(const WidgetAllTasksLayout& layout);

namespace geometry {

inline constexpr double compact_width = 344.0;
inline constexpr double compact_height = 264.0;
inline constexpr double all_tasks_width = 344.0;
inline constexpr double all_tasks_header_height = 60.0;
inline constexpr double all_tasks_row_height = 102.0;
inline constexpr std::uint8_t all_tasks_min_rows = 2;
inline constexpr std::uint8_t all_tasks_max_rows = 8;
inline constexpr double expanded_min_width = 420.0;
inline constexpr double expanded_min_height = 540.0;
inline constexpr WidgetDetailSize default_detail_size{600.0, 800.0};
// Kept between the widget and each edge of the work area.
inline constexpr double work_area_margin = 24.0;
// The expanded widget and the ALL TASKS grid leave the margin free on both sides.
inline constexpr double work_area_margins = 2 * work_area_margin;

// Rounds half away from zero, as every conversion between points and pixels does.
[[nodiscard]] double round_half_away(double value) noexcept;

// The work area of the monitor the window is on, else the primary monitor's; neither is
// `MissingWorkArea`.
[[nodiscard]] Result<WidgetWorkArea, WidgetShellError> choose_work_area(
    const std::optional<WidgetWorkArea>& window_monitor, const std::optional<WidgetWorkArea>& primary_monitor);

// Where the compact widget starts: the top-right corner of the work area, the margin away from
// the top and the right edge. `MissingWorkArea` when the scale is not a positive number, when the
// compact widget does not fit in the work area, or when the position leaves the signed 32-bit range.
[[nodiscard]] Result<PhysicalPosition, WidgetShellError> initial_position(const WidgetWorkArea& work_area);

// The position that keeps the window on its work area when its size changes to `new_width` x
// `new_height` points: the edge nearest the window's centre stays where it is (the right edge
// when the centre is right of the work area's centre, likewise the bottom), then the origin is
// clamped so the window keeps the margin from every edge. Nothing when the current size is
// empty, the new size or the scale is not a positive number, the new size does not fit within
// the margins, or a value leaves the signed 32-bit range: the window then keeps its origin.
[[nodiscard]] std::optional<PhysicalPosition> edge_aware_resize_position(std::int32_t current_x, std::int32_t current_y,
                                                                         std::uint32_t current_width,
                                                                         std::uint32_t current_height,
                                                                         const WidgetWorkArea& work_area,
                                                                         double new_width, double new_height);

// The requested rows brought into 2 to 8.
[[nodiscard]] std::uint8_t clamp_all_tasks_rows(std::uint64_t requested) noexcept;
// 60 points of header and 102 per row.
[[nodiscard]] double all_tasks_height(std::uint8_t rows) noexcept;
// The rows shown for a request: the clamped request, cut to what fits in the work area's height
// less the margins (never less than the compact height, so that at least two rows fit).
[[nodiscard]] std::uint8_t visible_all_tasks_rows(std::uint16_t requested, const WidgetWorkArea& work_area) noexcept;

// The window's size in a mode: compact, the ALL TASKS grid of `rows` (clamped), or the detail size.
[[nodiscard]] LogicalSize mode_size(WidgetMode mode, std::uint8_t rows, const WidgetDetailSize& detail) noexcept;

// The largest expanded size: the work area in points less the margins, never below the expanded
// minimum (a value that is not a number counts as the minimum).
[[nodiscard]] WidgetDetailSize expanded_maximum(const WidgetWorkArea& work_area) noexcept;
// `size` brought between the expanded minimum and `maximum`, each side rounded.
[[nodiscard]] WidgetDetailSize clamp_detail_size(const WidgetDetailSize& size,
                                                 const WidgetDetailSize& maximum) noexcept;

// Whether a size may be remembered for the expanded widget: finite, at least the expanded minimum.
[[nodiscard]] bool valid_detail_size(double width, double height) noexcept;
// A physical size turned into the detail size to remember: divided by the scale and rounded;
// nothing when the result is not a valid detail size.
[[nodiscard]] std::optional<WidgetDetailSize> detail_size_from_physical(double physical_width, double physical_height,
                                                                        double scale_factor) noexcept;

}  // namespace geometry
}  // namespace wrenfold::widget_shell
