// The widget's three sizes on the window "main": the work area, placement, the resize with its
// edge anchor, and the two commands that change the size mode.

#include <utility>

#include "widget_shell/presentation.h"

namespace wrenfold::widget_shell {
namespace {

// The window adapter fails with plain text; this turns it into the error type the panel and
// geometry steps also use.
WidgetShellError shell_error(const std::string& text) { return WidgetShellError::app_shell(text); }

}  // namespace

// A failed query ends the call, but a monitor that is merely absent does not: both optional areas
// go to `choose_work_area`, which decides between them.
Result<WidgetWorkArea, WidgetShellError> WidgetPresenter::current_widget_work_area(const WidgetWindow& window) {
    auto monitor = window.monitor_work_area();
    if (!monitor) return fail(shell_error(monitor.error()));
    auto primary = window.primary_work_area();
    if (!primary) return fail(shell_error(primary.error()));
    return geometry::choose_work_area(*monitor, *primary);
}

Result<void, WidgetShellError> WidgetPresenter::place_widget(WidgetWindow& window) {
    auto work_area = current_widget_work_area(window);
    if (!work_area) return fail(work_area.error());
    auto position = geometry::initial_position(*work_area);
    if (!position) return fail(position.error());
    if (auto placed = window.set_outer_position(*position); !placed) return fail(shell_error(placed.error()));
    return {};
}

// Placement comes first because configuring the panel ends by showing it, so the widget appears
// already in its corner. A failed placement leaves the panel unconfigured.
Result<void, WidgetShellError> WidgetPresenter::place_and_configure(WidgetWindow& window) {
    if (auto placed = place_widget(window); !placed) return placed;
    return m_panel.configure();
}

Result<void, WidgetShellError> WidgetPresenter::resize_widget_window(WidgetWindow& window, WidgetMode mode,
                                                                     std::uint8_t rows,
                                                                     const std::optional<WidgetWorkArea>& work_area,
                                                                     const std::optional<PhysicalPosition>& restore,
                                                                     const WidgetDetailSize& detail) {
    const LogicalSize target = geometry::mode_size(mode, rows, detail);
    std::optional<PhysicalPosition> position;
    // Read before the resize, since the edge anchor is worked out from the old frame. If either
    // read fails or there is no work area, the window is still resized, just not moved by the
    // anchor.
    const auto outer = window.outer_position();
    const auto size = window.outer_size();
    if (outer && size && work_area) {
        position = geometry::edge_aware_resize_position(outer->x, outer->y, size->width, size->height, *work_area,
                                                        target.width, target.height);
    }
    // A position to restore wins over the anchored one, and also applies when no anchor could be
    // computed.
    if (restore) position = restore;
    if (auto resized = window.set_size(target); !resized) return fail(shell_error(resized.error()));
    if (position) {
        if (auto moved = window.set_outer_position(*position); !moved) return fail(shell_error(moved.error()));
    }
    return {};
}

void WidgetPresenter::remember_current_detail_size(const WidgetWindow& window) {
    const auto inner = window.inner_size();
    const auto scale = window.scale_factor();
    // Without a readable size or scale, the size remembered earlier stays as it is. The same holds
    // when the conversion yields none.
    if (!inner || !scale) return;
    if (const auto size = geometry::detail_size_from_physical(inner->width, inner->height, *scale)) {
        m_state.remember_detail_size(size->width, size->height);
    }
}

void WidgetPresenter::persist_current_detail_size() {
    const WidgetDetailSize size = m_state.detail_size();
    // The in-memory size stays valid whatever happens to the file.
    (void)persist_detail_size(m_state.detail_size_path(), size.width, size.height);
}

// Closes a focused presentation that could not be completed. A pinned widget keeps its level;
// otherwise it is demoted. The demotion's own failure is dropped, because the callers return the
// error that brought them here.
void WidgetPresenter::end_failed_presentation() {
    m_state.finish_transient_presentation();
    if (!m_state.always_on_top()) (void)demote_transient_widget();
}

Result<WidgetAllTasksLayout, std::string> WidgetPresenter::set_widget_all_tasks_rows(WidgetWindow& window,
                                                                                     std::uint16_t requested_rows) {
    auto work_area = current_widget_work_area(window);
    if (!work_area) return fail(work_area.error().display_text());
    // The rows are fitted to the work area, so the layout returned can differ from the request;
    // the page has to use the answer.
    const std::uint8_t rows = geometry::visible_all_tasks_rows(requested_rows, *work_area);
    const WidgetAllTasksLayout layout{rows, geometry::all_tasks_height(rows)};
    const WidgetDetailSize detail = m_state.detail_size();

    // The result tells whether anything changed, whether the expanded mode was left, and which
    // position to restore.
    const ModeChange change = m_state.enter_all_tasks(rows);
    // Asking again for the rows already shown neither resizes nor refocuses the widget.
    if (!change.changed) return layout;
    // The window still has its expanded size here. After the resize below, the size the user had
    // chosen could no longer be measured.
    if (change.left_expanded()) {
        remember_current_detail_size(window);
        persist_current_detail_size();
    }
    // The limits go before the resize, so that the new size is applied under this mode's minimum
    // and not under the larger one of the mode being left.
    if (auto limited = window.set_size_limits({geometry::compact_width, geometry::compact_height}, false); !limited) {
        return fail(limited.error());
    }
    if (auto resized = resize_widget_window(window, WidgetMode::AllTasks, rows, *work_area, change.restore, detail);
        !resized) {
        return fail(resized.error().display_text());
    }

    // The token identifies this presentation for `reconcile_focused_presentation`, and `start`
    // says whether this call began it. From here on, each failing panel step must go through
    // `end_failed_presentation`.
    const auto [token, start] = m_state.begin_focused_presentation();
    // The compact mode gives the keyboard back, so it has to come before `show_focused`, which
    // lets the panel take it again. In the other order the grid would end up without the keyboard.
    if (auto compact = m_panel.set_interaction_mode(false); !compact) {
        // Nothing may stay pending without a step to end it.
        end_failed_presentation();
        return fail(compact.error().display_text());
    }
    // Only the call that began the presentation raises the panel; any other start leaves the level
    // alone.
    if (start == FocusedPresentationStart::Began) {
        if (auto pinned = m_panel.set_always_on_top(true); !pinned) {
            end_failed_presentation();
            return fail(pinned.error().display_text());
        }
    }
    if (auto shown = m_panel.show_focused(); !shown) {
        end_failed_presentation();
        return fail(shown.error().display_text());
    }
    if (auto reconciled = reconcile_focused_presentation(token, start)) return fail(*reconciled);
    return layout;
}

std::optional<std::string> WidgetPresenter::set_widget_detail_expanded(WidgetWindow& window, bool expanded) {
    auto work_area = current_widget_work_area(window);
    if (!work_area) return work_area.error().display_text();
    const WidgetMode target = expanded ? WidgetMode::Expanded : WidgetMode::Compact;
    // Read before the mode changes, so `detail` is the size remembered from earlier and not one
    // measured during this call.
    const WidgetDetailSize detail = m_state.detail_size();
    const WidgetDetailSize maximum = geometry::expanded_maximum(*work_area);
    std::optional<PhysicalPosition> outer;
    // An unreadable position is no error: the state is then given none to remember.
    if (auto read = window.outer_position()) outer = *read;

    const ModeChange change = m_state.set_detail_expanded(expanded, outer);
    // Compact asked for again has nothing to do. Expanded asked for again skips the resizing but
    // still goes on to the focused presentation below, which brings the widget back to the user.
    if (!change.changed && !expanded) return std::nullopt;
    if (change.changed) {
        // A size remembered on a larger screen is cut to this one, and the cut size is kept.
        const WidgetDetailSize sized = geometry::clamp_detail_size(detail, maximum);
        // Leaving the expanded mode stores the size the window has now; entering it stores the cut
        // size. A change between the two smaller modes stores neither.
        if (change.left_expanded()) {
            remember_current_detail_size(window);
            persist_current_detail_size();
        } else if (expanded) {
            m_state.remember_detail_size(sized.width, sized.height);
        }
        const LogicalSize minimum = expanded ? LogicalSize{geometry::expanded_min_width, geometry::expanded_min_height}
                                             : LogicalSize{geometry::compact_width, geometry::compact_height};
        // Only the expanded widget may be resized by the user, down to its minimum; the compact
        // one is fixed.
        if (auto limited = window.set_size_limits(minimum, expanded); !limited) {
            return shell_error(limited.error()).display_text();
        }
        // The row count is 0 because neither target is the all-tasks grid.
        if (auto resized = resize_widget_window(window, target, 0, *work_area, change.restore, sized); !resized) {
            return resized.error().display_text();
        }
    }

    if (expanded) {
        const auto [token, start] = m_state.begin_focused_presentation();
        // Starts out as success, so when the presentation was not begun here the pinning is
        // skipped and the interaction mode is still set.
        Result<void, WidgetShellError> interactive;
        if (start == FocusedPresentationStart::Began) interactive = m_panel.set_always_on_top(true);
        if (interactive) interactive = m_panel.set_interaction_mode(true);
        if (!interactive) {
            end_failed_presentation();
            return interactive.error().display_text();
        }
        return reconcile_focused_presentation(token, start);
    }

    if (auto compact = m_panel.set_interaction_mode(false); !compact) return compact.error().display_text();
    // A pinned widget stays on the floating level, so there is nothing to demote.
    if (m_state.always_on_top()) return std::nullopt;
    // The transient presentation is ended in the state before the panel is demoted, the same order
    // as in `end_failed_presentation`. Here a failed demotion is reported, since no earlier error
    // stands in its place.
    m_state.finish_transient_presentation();
    if (auto demoted = demote_transient_widget(); !demoted) return demoted.error().display_text();
    return std::nullopt;
}

}  // namespace wrenfold::widget_shell
