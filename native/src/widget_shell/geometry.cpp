/*
 * Computes the widget's sizes and positions from plain values, keeping no state between calls.
 * Positions scale logical points to whole pixels through `pixels`, do their sums in 64 bits and
 * are narrowed after a range check. Size limits go the other way: the work area is divided by its
 * scale, the margins come off and the fixed minimums apply. Bad input makes a position function
 * return an error or nothing, while the row and maximum-size functions fall back to a value the
 * caller can still use.
 */
#include "widget_shell/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace wrenfold::widget_shell {

std::string all_tasks_layout_json(const WidgetAllTasksLayout& layout) {
    // The ordered variant keeps insertion order; plain `nlohmann::json` sorts its keys and would
    // put `height` first.
    nlohmann::ordered_json reply;
    reply["visibleRows"] = layout.visible_rows;
    reply["height"] = layout.height;
    return reply.dump();
}

namespace geometry {
namespace {

// Pixel values are computed in 64 bits; a rounded value beyond this bound cannot be a pixel
// count and makes the computation give up rather than overflow.
constexpr double largest_pixel_value = 4.0e15;

std::optional<std::int64_t> pixels(double value) noexcept {
    const double rounded = round_half_away(value);
    // Must come before the cast, since converting a double outside the integer's range is
    // undefined. NaN needs the `isfinite` test because it compares false with the bound.
    if (!std::isfinite(rounded) || std::fabs(rounded) > largest_pixel_value) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

bool positive(double value) noexcept { return std::isfinite(value) && value > 0.0; }

bool fits_int32(std::int64_t value) noexcept {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

double round_half_away(double value) noexcept { return std::round(value); }

Result<WidgetWorkArea, WidgetShellError> choose_work_area(const std::optional<WidgetWorkArea>& window_monitor,
                                                          const std::optional<WidgetWorkArea>& primary_monitor) {
    if (window_monitor) return *window_monitor;
    if (primary_monitor) return *primary_monitor;
    return fail(WidgetShellError::missing_work_area());
}

Result<PhysicalPosition, WidgetShellError> initial_position(const WidgetWorkArea& work_area) {
    const double scale = work_area.scale_factor;
    if (!positive(scale)) return fail(WidgetShellError::missing_work_area());
    const auto width = pixels(compact_width * scale);
    const auto height = pixels(compact_height * scale);
    const auto margin = pixels(work_area_margin * scale);
    if (!width || !height || !margin) return fail(WidgetShellError::missing_work_area());
    if (static_cast<std::int64_t>(work_area.width) < *width || static_cast<std::int64_t>(work_area.height) < *height) {
        return fail(WidgetShellError::missing_work_area());
    }
    // The braces widen the origin first, so a negative `x` is not mixed with an unsigned width in
    // 32 bits. Example: scale 2, area x 0, y 50, width 2880 gives width 688 and margin 48, so x is
    // 2880 - 688 - 48 = 2144 and y is 98.
    const std::int64_t x = std::int64_t{work_area.x} + work_area.width - *width - *margin;
    const std::int64_t y = std::int64_t{work_area.y} + *margin;
    if (!fits_int32(x) || !fits_int32(y)) return fail(WidgetShellError::missing_work_area());
    return PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::optional<PhysicalPosition> edge_aware_resize_position(std::int32_t current_x, std::int32_t current_y,
                                                           std::uint32_t current_width, std::uint32_t current_height,
                                                           const WidgetWorkArea& work_area, double new_width,
                                                           double new_height) {
    if (current_width == 0 || current_height == 0) return std::nullopt;
    const double scale = work_area.scale_factor;
    if (!positive(new_width) || !positive(new_height) || !positive(scale)) return std::nullopt;
    const auto margin = pixels(work_area_margin * scale);
    const auto width = pixels(new_width * scale);
    const auto height = pixels(new_height * scale);
    if (!margin || !width || !height) return std::nullopt;

    // One axis: the allowed range of the origin, the anchored origin, then the clamp.
    const auto place = [&](std::int64_t origin, std::int64_t size, std::int64_t area_origin, std::int64_t area_size,
                           std::int64_t new_size) -> std::optional<std::int64_t> {
        const std::int64_t lowest = area_origin + *margin;
        const std::int64_t highest = area_origin + area_size - *margin - new_size;
        // `std::clamp` requires its lower bound not to exceed the upper one, so a size that leaves
        // no room ends here.
        if (highest < lowest) return std::nullopt;
        // Both centres are doubled, which avoids halving odd sizes. On a tie the left or top edge
        // is the one kept.
        const bool past_centre = 2 * origin + size > 2 * area_origin + area_size;
        // Example at scale 1 in an area 0 to 1440: a window at 1072, 344 wide, growing to 600.
        // 2488 exceeds 1440, so the right edge at 1416 stays and the origin becomes 816, which is
        // also the highest allowed.
        const std::int64_t anchored = past_centre ? origin + size - new_size : origin;
        const std::int64_t clamped = std::clamp(anchored, lowest, highest);
        if (!fits_int32(clamped)) return std::nullopt;
        return clamped;
    };
    const auto x = place(current_x, current_width, work_area.x, work_area.width, *width);
    const auto y = place(current_y, current_height, work_area.y, work_area.height, *height);
    if (!x || !y) return std::nullopt;
    return PhysicalPosition{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
}

std::uint8_t clamp_all_tasks_rows(std::uint64_t requested) noexcept {
    // Clamped before narrowing: 258 becomes 8, where a bare cast to eight bits would wrap it to 2.
    return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(requested, all_tasks_min_rows, all_tasks_max_rows));
}

// Two rows give 60 + 204 = 264, the compact height; eight give 876.
double all_tasks_height(std::uint8_t rows) noexcept { return all_tasks_header_height + all_tasks_row_height * rows; }

std::uint8_t visible_all_tasks_rows(std::uint16_t requested, const WidgetWorkArea& work_area) noexcept {
    const std::uint8_t wanted = clamp_all_tasks_rows(requested);
    // Example: height 900 at scale 1.5 is 600 points, less 48 is 552, and (552 - 60) / 102 is 4.8,
    // so a request for 6 shows 4. A zero scale gives infinity or NaN; `std::max` returns its first
    // argument when that is NaN, so both reach the next check and the clamped request stands.
    const double budget = std::max(work_area.height / work_area.scale_factor - work_area_margins, compact_height);
    if (!std::isfinite(budget)) return wanted;
    const double fit = std::floor((budget - all_tasks_header_height) / all_tasks_row_height);
    // The clamp keeps the floating-point value within what eight bits hold before the cast.
    const auto fitting = static_cast<std::uint8_t>(
        std::clamp(fit, static_cast<double>(all_tasks_min_rows), static_cast<double>(all_tasks_max_rows)));
    return std::min(wanted, fitting);
}

LogicalSize mode_size(WidgetMode mode, std::uint8_t rows, const WidgetDetailSize& detail) noexcept {
    switch (mode) {
        case WidgetMode::Compact: return {compact_width, compact_height};
        // Clamped here as well, so a row count that did not pass through `visible_all_tasks_rows`
        // still gives a height between 264 and 876.
        case WidgetMode::AllTasks: return {all_tasks_width, all_tasks_height(clamp_all_tasks_rows(rows))};
        case WidgetMode::Expanded: return {detail.width, detail.height};
    }
    return {compact_width, compact_height};
}

WidgetDetailSize expanded_maximum(const WidgetWorkArea& work_area) noexcept {
    const auto at_least = [](double value, double minimum) {
        // `std::max` alone would return a NaN first argument, hence the explicit test. Infinity
        // passes through and means no upper limit.
        return std::isnan(value) ? minimum : std::max(value, minimum);
    };
    return {at_least(work_area.width / work_area.scale_factor - work_area_margins, expanded_min_width),
            at_least(work_area.height / work_area.scale_factor - work_area_margins, expanded_min_height)};
}

WidgetDetailSize clamp_detail_size(const WidgetDetailSize& size, const WidgetDetailSize& maximum) noexcept {
    // Raising the maximum to the minimum first keeps the bounds of `std::clamp` in order. Rounding
    // comes last, so the result is in whole points.
    return {
        round_half_away(std::clamp(size.width, expanded_min_width, std::max(maximum.width, expanded_min_width))),
        round_half_away(std::clamp(size.height, expanded_min_height, std::max(maximum.height, expanded_min_height)))};
}

bool valid_detail_size(double width, double height) noexcept {
    return std::isfinite(width) && std::isfinite(height) && width >= expanded_min_width &&
           height >= expanded_min_height;
}

std::optional<WidgetDetailSize> detail_size_from_physical(double physical_width, double physical_height,
                                                          double scale_factor) noexcept {
    const double width = physical_width / scale_factor;
    const double height = physical_height / scale_factor;
    // Tested before rounding, so a width of 419.6 is refused although it would round to 420. A
    // zero scale gives infinity or NaN and is refused too.
    if (!valid_detail_size(width, height)) return std::nullopt;
    return WidgetDetailSize{round_half_away(width), round_half_away(height)};
}

}  // namespace geometry
}  // namespace wrenfold::widget_shell
