/*
 * Carries out the commands and window events that show, hide, pin and present the widget, and the
 * delayed steps that end a temporary presentation. A command that starts one gets a token from the
 * state, changes the panel, then gives the scheduler a step holding that token and a weak pointer
 * to the presenter. When the step runs it hands the token back, and the panel is lowered or hidden
 * only if the state agrees. Panel and state are changed separately, so the order of the two calls
 * matters throughout, above all where a step fails.
 */
#include "widget_shell/presentation.h"

#include <system_error>
#include <utility>

#include "common/json_text.h"
#include "common/thread_name.h"

namespace wrenfold::widget_shell {
namespace {

// Same order as the enumerators of `WidgetAttentionDismissMode`: the index is cast to the enum
// when parsing and back when naming, so both lists must change together.
constexpr std::string_view dismiss_mode_names[] = {"focus-change", "3s", "5s"};
constexpr const char* expected_dismiss_modes = "one of `focus-change`, `3s`, `5s`";

Result<WidgetAttentionDismissMode, std::string> dismiss_mode_named(const std::string& name) {
    for (std::size_t index = 0; index < std::size(dismiss_mode_names); ++index) {
        if (name == dismiss_mode_names[index]) return static_cast<WidgetAttentionDismissMode>(index);
    }
    return fail("unknown variant `" + name + "`, expected " + expected_dismiss_modes);
}

// Asked only for the timed modes; `present_widget_attention` has returned before this for
// `FocusChange`, which would otherwise get five seconds.
std::chrono::milliseconds attention_delay(WidgetAttentionDismissMode mode) {
    return mode == WidgetAttentionDismissMode::ThreeSeconds ? std::chrono::milliseconds{3000}
                                                            : std::chrono::milliseconds{5000};
}

// The first error of two steps that both ran.
Result<void, WidgetShellError> first_error(Result<void, WidgetShellError> first,
                                           Result<void, WidgetShellError> second) {
    return first ? second : first;
}

std::optional<std::string> answer(const Result<void, WidgetShellError>& result) {
    if (result) return std::nullopt;
    return result.error().display_text();
}

}  // namespace

// Indexes without a bounds check, so `mode` must be one of the declared enumerators.
std::string_view dismiss_mode_name(WidgetAttentionDismissMode mode) noexcept {
    return dismiss_mode_names[static_cast<std::size_t>(mode)];
}

Result<WidgetAttentionDismissMode, std::string> parse_dismiss_mode(const nlohmann::json& value) {
    if (value.is_string()) return dismiss_mode_named(value.get<std::string>());
    // Exactly one key, so `begin()` is valid and no second member is silently ignored. An empty
    // object falls through to the type error below.
    if (value.is_object() && value.size() == 1) {
        const auto member = value.begin();
        auto mode = dismiss_mode_named(member.key());
        // The name is checked before its value, so {"x": 1} reports an unknown variant and {"3s":
        // 1} an invalid type.
        if (!mode) return mode;
        if (!member.value().is_null()) {
            return fail("invalid type: " + common::describe_json_value(member.value()) + ", expected unit variant");
        }
        return mode;
    }
    return fail("invalid type: " + common::describe_json_value(value) + ", expected " + expected_dismiss_modes);
}

// ---- Timers ----

Result<void, std::string> ThreadStepScheduler::schedule(std::string_view name, std::chrono::milliseconds delay,
                                                        std::function<void()> step) {
    // The threads that have posted their step are joined here, so the list stays as short as the
    // number of timers still sleeping.
    std::erase_if(m_timers, [](const auto& timer) { return timer->finished.load(); });
    // On the heap, so the `self` pointer the thread keeps stays valid when the owning pointer
    // moves into the list.
    auto timer = std::make_unique<Timer>();
    Timer* self = timer.get();
    try {
        timer->thread = std::jthread(
            [this, self, thread_name = std::string(name), delay, step = std::move(step)](const std::stop_token& stop) {
                common::name_current_thread(thread_name);
                {
                    std::unique_lock lock(m_sleep_mutex);
                    // The predicate is always false, so a spurious wake-up goes back to sleep; the
                    // wait ends when the delay has passed or a stop is requested.
                    m_sleep.wait_for(lock, stop, delay, [] { return false; });
                }
                // Tells the two ways out of the wait apart: a stopped timer drops its step.
                if (!stop.stop_requested()) m_post(step);
                // Set after the post, so a later `schedule` call that removes this timer has at
                // most the thread's last instructions to wait for.
                self->finished.store(true);
            });
    } catch (const std::system_error& error) {
        // The thread did not start. The timer has not joined the list yet and goes with its local
        // pointer.
        return fail(std::string(error.what()));
    }
    m_timers.push_back(std::move(timer));
    return {};
}

// ---- The presenter ----

std::shared_ptr<WidgetPresenter> WidgetPresenter::create(WidgetShellState& state, WidgetShellServices services) {
    // The constructor is private, out of reach of `std::make_shared`. Ownership by a `shared_ptr`
    // is what makes `weak_from_this` work in the timed steps.
    return std::shared_ptr<WidgetPresenter>(new WidgetPresenter(state, std::move(services)));
}

// `m_panel` reads `m_services`, not the moved-from parameter, and so relies on being declared
// after it. `panels` must not be null.
WidgetPresenter::WidgetPresenter(WidgetShellState& state, WidgetShellServices services)
    : m_state(state), m_services(std::move(services)), m_panel(*m_services.panels, m_services.emit) {}

Result<void, WidgetShellError> WidgetPresenter::demote_transient_widget() {
    // Kept in a local because the order in which function arguments are evaluated is unspecified;
    // the level has to drop before the window is ordered back.
    auto lowered = m_panel.set_always_on_top(false);
    return first_error(std::move(lowered), m_panel.order_back());
}

Result<void, WidgetShellError> WidgetPresenter::dismiss_transient_widget() {
    auto hidden = m_panel.hide();
    return first_error(std::move(hidden), m_panel.set_always_on_top(false));
}

std::optional<std::string> WidgetPresenter::show_widget_window() {
    const auto [token, start] = m_state.begin_focused_presentation();
    const bool pinned = m_state.always_on_top();
    Result<void, WidgetShellError> shown;
    // When the widget is neither pinned nor newly begun, its level is left alone and it is just
    // shown with focus.
    if (pinned || start == FocusedPresentationStart::Began) shown = m_panel.set_always_on_top(true);
    if (shown) shown = m_panel.show_focused();
    if (shown) return reconcile_focused_presentation(token, start);
    // The presentation is ended first, so its token is not left pending after the failure; a
    // pinned widget then keeps its level.
    m_state.finish_transient_presentation();
    if (!m_state.always_on_top()) (void)demote_transient_widget();
    return shown.error().display_text();
}

std::optional<std::string> WidgetPresenter::reconcile_focused_presentation(std::uint64_t token,
                                                                           FocusedPresentationStart start) {
    // A pinned widget floats regardless of focus, so there is nothing to confirm or undo.
    if (start == FocusedPresentationStart::Pinned) return std::nullopt;
    // A focus state that cannot be read counts as not focused, which leads to the delayed check
    // rather than a false confirmation.
    if (m_panel.is_focused().value_or(false)) {
        m_state.confirm_focus_acquired(token);
        return std::nullopt;
    }
    // A weak pointer, so a sleeping timer does not prolong the presenter's life and a late step
    // finds nothing to call.
    std::weak_ptr<WidgetPresenter> weak = weak_from_this();
    auto scheduled = m_services.scheduler->schedule(focus_reconcile_timer_name, focus_reconcile_delay, [weak, token] {
        if (auto self = weak.lock()) self->check_focus(token);
    });
    if (scheduled) return std::nullopt;
    // Nothing may stay pending without a timer to end it.
    if (m_state.abandon_focused_presentation(token)) (void)demote_transient_widget();
    return scheduled.error();
}

// The second and last look at the focus: it either confirms the token or gives it up, and starts
// no further timer.
void WidgetPresenter::check_focus(std::uint64_t token) {
    if (m_panel.is_focused().value_or(false)) {
        m_state.confirm_focus_acquired(token);
        return;
    }
    if (m_state.abandon_focused_presentation(token)) (void)demote_transient_widget();
}

std::optional<std::string> WidgetPresenter::hide_widget_window() {
    // Before the panel call, so the presentation is over even when hiding fails.
    m_state.finish_transient_presentation();
    if (auto hidden = m_panel.hide(); !hidden) return hidden.error().display_text();
    // A pinned widget keeps its level while hidden, so that showing it again floats at once.
    if (m_state.always_on_top()) return std::nullopt;
    return answer(m_panel.set_always_on_top(false));
}

std::optional<std::string> WidgetPresenter::set_widget_always_on_top(bool always_on_top) {
    return answer(apply_widget_always_on_top(always_on_top));
}

Result<void, WidgetShellError> WidgetPresenter::apply_widget_always_on_top(bool on) {
    // Read before the panel is touched, since the unpin branch decides by who held the keyboard
    // when the command came.
    const bool key = m_panel.is_focused().value_or(false);
    if (on) {
        if (auto pinned = m_panel.set_always_on_top(true); !pinned) return pinned;
        if (auto shown = m_panel.show(); !shown) return shown;
        // Recorded after both panel steps have succeeded, so a failed pin is not remembered as
        // one.
        m_state.pin();
    } else {
        m_state.unpin(key);
        // A widget that holds the keyboard stays in front at the normal level until it loses it.
        if (!key) {
            if (auto demoted = demote_transient_widget(); !demoted) return demoted;
        }
    }
    // Reached when the steps above succeeded; an early return leaves the tray and the pages as
    // they were.
    m_state.update_tray_check_item(on);
    if (m_services.emit) m_services.emit(always_on_top_changed_event, on ? "true" : "false");
    return {};
}

std::optional<std::string> WidgetPresenter::present_widget_attention(WidgetAttentionDismissMode mode) {
    const std::optional<std::uint64_t> began = m_state.begin_transient_presentation();
    if (began) {
        if (auto pinned = m_panel.set_always_on_top(true); !pinned) {
            m_state.finish_transient_presentation();
            (void)demote_transient_widget();
            return pinned.error().display_text();
        }
    }
    if (auto presented = m_panel.present_attention(); !presented) {
        // Undone only if this call began the presentation; otherwise the widget was already up for
        // another reason and keeps its level.
        if (began) {
            m_state.finish_transient_presentation();
            if (!m_state.always_on_top()) (void)demote_transient_widget();
        }
        return presented.error().display_text();
    }
    // A pinned or focused widget is only brought forward: nothing of it is to be undone later.
    if (!began) return std::nullopt;
    const std::uint64_t token = *began;

    if (mode == WidgetAttentionDismissMode::FocusChange) {
        // The widget stays in front at the normal level, so the next window activated covers it.
        if (!m_state.end_transient_presentation(token)) return std::nullopt;
        auto placed = m_panel.set_always_on_top(false);
        if (placed) placed = m_panel.show();
        if (placed) return std::nullopt;
        (void)demote_transient_widget();
        return placed.error().display_text();
    }

    std::weak_ptr<WidgetPresenter> weak = weak_from_this();
    auto scheduled = m_services.scheduler->schedule(presentation_timer_name, attention_delay(mode), [weak, token] {
        if (auto self = weak.lock()) self->end_attention(token);
    });
    if (scheduled) return std::nullopt;
    // With no timer to end it, the presentation ends at once, and the caller still gets the
    // scheduler's error.
    end_attention(token);
    return scheduled.error();
}

// Hides the widget, unlike the focus check, which sends it behind other windows.
void WidgetPresenter::end_attention(std::uint64_t token) {
    if (m_state.should_restore_transient(token)) (void)dismiss_transient_widget();
}

void WidgetPresenter::focus_gained() { m_state.focus_gained(); }

void WidgetPresenter::focus_lost() {
    // Only the expanded widget keeps the right to the keyboard once it has lost it.
    (void)m_panel.set_keyboard_access(m_state.mode() == WidgetMode::Expanded);
    // The panel is asked again because the event may be out of date; if it still has the focus,
    // the state is not told of a loss.
    if (m_panel.is_focused().value_or(false)) return;
    if (m_state.focus_lost()) (void)demote_transient_widget();
}

void WidgetPresenter::window_resized(double physical_width, double physical_height,
                                     std::optional<double> scale_factor) {
    // The mode test keeps the compact and grid sizes from replacing the expanded one. Example:
    // 1200 x 1600 pixels at scale 2 is remembered as 600 x 800.
    if (!scale_factor || m_state.mode() != WidgetMode::Expanded) return;
    // No upper limit here: the user may drag the widget larger than the next expansion allows.
    if (const auto size = geometry::detail_size_from_physical(physical_width, physical_height, *scale_factor)) {
        m_state.remember_detail_size(size->width, size->height);
    }
}

}  // namespace wrenfold::widget_shell
