/*
 * Stands in for a real window so that size and placement rules can be checked without a display.
 * Both size queries work out pixels from the logical size and the scale, so an accepted resize
 * changes what later queries answer. A message is logged before its failure is looked up, so a
 * refused one still appears in the log while the fields keep their old values.
 */
#pragma once

// A window "main" for the widget's size rules: it answers the queries from fields the test sets,
// records every message as text ("set_size(600x800)") and applies it, and fails the messages and
// queries the test names.

#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "widget_shell/widget_window.h"

namespace wrenfold::tests {

class FakeWidgetWindow final : public widget_shell::WidgetWindow {
public:
    double scale = 1.0;
    widget_shell::PhysicalPosition position{1552, 24};
    widget_shell::LogicalSize size{344, 264};
    // An empty optional means that no monitor was found, which is a different answer from a query
    // that fails.
    std::optional<widget_shell::WidgetWorkArea> monitor = widget_shell::WidgetWorkArea{1.0, 0, 0, 1920, 1080};
    std::optional<widget_shell::WidgetWorkArea> primary = widget_shell::WidgetWorkArea{1.0, 0, 0, 1920, 1080};
    // Names of the queries and messages that fail ("outer_position", "set_size", …).
    std::set<std::string, std::less<>> failing;
    std::vector<std::string> calls;

    Result<widget_shell::PhysicalPosition, std::string> outer_position() const override {
        if (failing.contains("outer_position")) return wrenfold::fail(std::string("no position"));
        return position;
    }
    Result<widget_shell::PhysicalSize, std::string> outer_size() const override { return physical(); }
    Result<widget_shell::PhysicalSize, std::string> inner_size() const override { return physical(); }
    Result<double, std::string> scale_factor() const override {
        if (failing.contains("scale_factor")) return wrenfold::fail(std::string("no scale"));
        return scale;
    }
    Result<std::optional<widget_shell::WidgetWorkArea>, std::string> monitor_work_area() const override {
        if (failing.contains("monitor_work_area")) return wrenfold::fail(std::string("no monitors"));
        return monitor;
    }
    Result<std::optional<widget_shell::WidgetWorkArea>, std::string> primary_work_area() const override {
        return primary;
    }

    Result<void, std::string> set_size(const widget_shell::LogicalSize& logical) override {
        calls.push_back("set_size(" + number(logical.width) + "x" + number(logical.height) + ")");
        if (failing.contains("set_size")) return wrenfold::fail(std::string("size refused"));
        size = logical;
        return {};
    }
    Result<void, std::string> set_outer_position(const widget_shell::PhysicalPosition& moved) override {
        calls.push_back("set_outer_position(" + std::to_string(moved.x) + "," + std::to_string(moved.y) + ")");
        if (failing.contains("set_outer_position")) return wrenfold::fail(std::string("move refused"));
        position = moved;
        return {};
    }
    // The limits are logged but not applied: size is not clamped to them, and a test reads the
    // resizable flag from the text.
    Result<void, std::string> set_size_limits(const widget_shell::LogicalSize& minimum, bool resizable) override {
        calls.push_back("set_size_limits(" + number(minimum.width) + "x" + number(minimum.height) +
                        (resizable ? ", resizable)" : ", fixed)"));
        if (failing.contains("set_size_limits")) return wrenfold::fail(std::string("limits refused"));
        return {};
    }

    // Swapping with an empty vector hands over the log and clears it, so the next check sees just
    // the messages sent after this call.
    std::vector<std::string> take_calls() {
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }

private:
    // Halves round away from zero: 344 x 264 points at scale 1.0625 are 365.5 x 280.5 and become
    // 366 x 281 pixels.
    widget_shell::PhysicalSize physical() const {
        return {static_cast<std::uint32_t>(std::lround(size.width * scale)),
                static_cast<std::uint32_t>(std::lround(size.height * scale))};
    }
    // to_chars gives the shortest text that reads back as the same double, so 600.0 is logged as
    // 600 and 600.5 as 600.5. The returned pointer marks the end of the text, because no
    // terminating zero is written.
    static std::string number(double value) {
        char buffer[32];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, written.ptr);
    }
};

}  // namespace wrenfold::tests
