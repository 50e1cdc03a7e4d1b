/*
 * Keeps the widget's shared record under one mutex and moves it between presentation states and
 * size modes. Starting a presentation advances a generation counter and hands its value out as a
 * token; later steps bring the token back and are refused once another presentation has taken
 * over. Pinning overrides all of this, holding the presentation at idle until the widget is
 * unpinned. Detail sizes go into the record first and are then written by the store, which reads
 * them back through a callback. The tray's function sits under a mutex of its own.
 */
#include "widget_shell/state.h"

#include <utility>

namespace wrenfold::widget_shell {

std::unique_ptr<WidgetShellState> WidgetShellState::from_root(const std::filesystem::path& root,
                                                              DetailSizeStore::Options store_options) {
    // The store gets the same path that is read here, so a remembered size is found again at the
    // next start.
    const std::filesystem::path path = root / detail_size_file_name;
    WidgetShellRuntime runtime;
    runtime.detail_size = load_detail_size(path);
    return std::make_unique<WidgetShellState>(path, runtime, std::move(store_options));
}

WidgetShellState::WidgetShellState(std::filesystem::path path, WidgetShellRuntime runtime,
                                   DetailSizeStore::Options store_options)
    : m_path(std::move(path)), m_runtime(runtime) {
    // Created in the body, once the path and the record exist, because the callback may read the
    // record from the writer's thread. It captures this object's address, which therefore has to
    // stay fixed while the store lives.
    m_store = std::make_unique<DetailSizeStore>(
        m_path, [this] { return detail_size(); }, std::move(store_options));
}

WidgetShellRuntime WidgetShellState::runtime() const {
    std::lock_guard lock(m_mutex);
    return m_runtime;
}

bool WidgetShellState::always_on_top() const {
    std::lock_guard lock(m_mutex);
    return m_runtime.always_on_top;
}

WidgetMode WidgetShellState::mode() const {
    std::lock_guard lock(m_mutex);
    return m_runtime.mode;
}

WidgetDetailSize WidgetShellState::detail_size() const {
    std::lock_guard lock(m_mutex);
    return m_runtime.detail_size;
}

void WidgetShellState::remember_detail_size(double width, double height) {
    {
        // The inner scope releases the lock before the store is asked to write, since the store's
        // callback takes the same mutex.
        std::lock_guard lock(m_mutex);
        m_runtime.detail_size = {width, height};
    }
    m_store->request();
}

// The caller must already hold m_mutex, which is not recursive. With the generation at 7, the new
// presentation gets 8 as both generation and token.
void WidgetShellState::begin(WidgetShellRuntime& runtime, PresentationState presentation) {
    runtime.generation += 1;
    runtime.presentation = presentation;
    runtime.presentation_token = runtime.generation;
}

// A transient presentation is taken over rather than kept: if it held token 5, the focused one
// gets 6, and a later end_transient_presentation(5) changes nothing.
FocusedPresentation WidgetShellState::begin_focused_presentation() {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top) return {0, FocusedPresentationStart::Pinned};
    if (m_runtime.presentation == PresentationState::FocusPending ||
        m_runtime.presentation == PresentationState::Focused) {
        return {m_runtime.presentation_token, FocusedPresentationStart::AlreadyActive};
    }
    begin(m_runtime, PresentationState::FocusPending);
    return {m_runtime.presentation_token, FocusedPresentationStart::Began};
}

// The token stays the same through this step, so the holder can still pass it to
// abandon_focused_presentation afterwards.
bool WidgetShellState::confirm_focus_acquired(std::uint64_t token) {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top || m_runtime.presentation != PresentationState::FocusPending ||
        m_runtime.presentation_token != token) {
        return false;
    }
    m_runtime.presentation = PresentationState::Focused;
    return true;
}

// Despite its name this is no plain query: a true answer has already set the record to idle, so a
// second call with the same token gets false. A confirmed focus is left alone, which keeps a late
// restore from ending it.
bool WidgetShellState::should_restore_transient(std::uint64_t token) {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top || m_runtime.presentation_token != token ||
        (m_runtime.presentation != PresentationState::Transient &&
         m_runtime.presentation != PresentationState::FocusPending)) {
        return false;
    }
    m_runtime.generation += 1;
    m_runtime.presentation = PresentationState::Idle;
    return true;
}

// Differs from should_restore_transient in the states it accepts: it also ends a focus already
// held, but not a transient presentation.
bool WidgetShellState::abandon_focused_presentation(std::uint64_t token) {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top || m_runtime.presentation_token != token ||
        (m_runtime.presentation != PresentationState::FocusPending &&
         m_runtime.presentation != PresentationState::Focused)) {
        return false;
    }
    m_runtime.generation += 1;
    m_runtime.presentation = PresentationState::Idle;
    return true;
}

// Takes no token, so it ends whichever presentation is current, a focused one included.
void WidgetShellState::finish_transient_presentation() {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top || m_runtime.presentation == PresentationState::Idle) return;
    m_runtime.generation += 1;
    m_runtime.presentation = PresentationState::Idle;
}

// Calling this during a transient presentation restarts it under a new token. If the first call
// gave 3 and the second 4, ending 3 is refused and only 4 can end it. A pending or held focus is
// not interrupted.
std::optional<std::uint64_t> WidgetShellState::begin_transient_presentation() {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top ||
        (m_runtime.presentation != PresentationState::Idle && m_runtime.presentation != PresentationState::Transient)) {
        return std::nullopt;
    }
    begin(m_runtime, PresentationState::Transient);
    return m_runtime.presentation_token;
}

bool WidgetShellState::end_transient_presentation(std::uint64_t token) {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top || m_runtime.presentation != PresentationState::Transient ||
        m_runtime.presentation_token != token) {
        return false;
    }
    m_runtime.generation += 1;
    m_runtime.presentation = PresentationState::Idle;
    return true;
}

// The new token outdates those handed out before, so a delayed step from before pinning stays
// without effect even after unpinning.
void WidgetShellState::pin() {
    std::lock_guard lock(m_mutex);
    m_runtime.always_on_top = true;
    begin(m_runtime, PresentationState::Idle);
}

// A panel that is already key goes straight to focused, without the pending step, since there is
// no focus left to wait for.
void WidgetShellState::unpin(bool panel_is_key) {
    std::lock_guard lock(m_mutex);
    m_runtime.always_on_top = false;
    begin(m_runtime, panel_is_key ? PresentationState::Focused : PresentationState::Idle);
}

void WidgetShellState::focus_gained() {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top) {
        m_runtime.presentation = PresentationState::Idle;
        return;
    }
    switch (m_runtime.presentation) {
        case PresentationState::Idle:
        // Focus that arrived without being asked for gets its own token, so the timer of a
        // transient presentation can no longer end it.
        case PresentationState::Transient: begin(m_runtime, PresentationState::Focused); return;
        // Requested focus keeps its token, as in confirm_focus_acquired; whichever of the two
        // comes first completes the step.
        case PresentationState::FocusPending: m_runtime.presentation = PresentationState::Focused; return;
        case PresentationState::Focused: return;
    }
}

bool WidgetShellState::focus_lost() {
    std::lock_guard lock(m_mutex);
    if (m_runtime.always_on_top) {
        m_runtime.presentation = PresentationState::Idle;
        return false;
    }
    // A loss while focus is still pending is ignored, so the request can yet be confirmed or
    // abandoned by its token.
    if (m_runtime.presentation != PresentationState::Focused) return false;
    m_runtime.generation += 1;
    m_runtime.presentation = PresentationState::Idle;
    return true;
}

ModeChange WidgetShellState::enter_all_tasks(std::uint8_t rows) {
    std::lock_guard lock(m_mutex);
    ModeChange change{.changed = true, .previous = m_runtime.mode, .restore = std::nullopt};
    // Another row count within the grid counts as a change: going from 2 rows to 3 reports
    // AllTasks as the previous mode and nothing to restore.
    if (m_runtime.mode == WidgetMode::AllTasks && m_runtime.all_tasks_rows == rows) {
        change.changed = false;
        return change;
    }
    // The exchange hands the position over and clears it, so it is restored at most once.
    if (m_runtime.mode == WidgetMode::Expanded) change.restore = std::exchange(m_runtime.saved_compact_position, {});
    m_runtime.mode = WidgetMode::AllTasks;
    m_runtime.all_tasks_rows = rows;
    return change;
}

ModeChange WidgetShellState::set_detail_expanded(bool expanded, std::optional<PhysicalPosition> outer_position) {
    std::lock_guard lock(m_mutex);
    const WidgetMode target = expanded ? WidgetMode::Expanded : WidgetMode::Compact;
    ModeChange change{.changed = true, .previous = m_runtime.mode, .restore = std::nullopt};
    if (m_runtime.mode == target) {
        change.changed = false;
        return change;
    }
    if (expanded) {
        // Also saved when coming from the grid. An unknown position is stored as empty, and
        // leaving the expanded mode then has nothing to restore.
        m_runtime.saved_compact_position = outer_position;
    } else if (m_runtime.mode == WidgetMode::Expanded) {
        change.restore = std::exchange(m_runtime.saved_compact_position, {});
    }
    m_runtime.mode = target;
    return change;
}

void WidgetShellState::set_tray_check_item(std::function<void(bool checked)> set_checked) {
    std::lock_guard lock(m_tray_mutex);
    m_tray_check_item = std::move(set_checked);
}

void WidgetShellState::update_tray_check_item(bool checked) {
    std::function<void(bool)> set_checked;
    {
        std::lock_guard lock(m_tray_mutex);
        // Works on a copy, so replacing the function meanwhile cannot destroy the one being
        // called.
        set_checked = m_tray_check_item;
    }
    // Called outside the lock: the shell may run the item's handlers while setting it.
    if (set_checked) set_checked(checked);
}

}  // namespace wrenfold::widget_shell
