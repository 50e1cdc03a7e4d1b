/*
 * Connects the widget's presenter to the application shell: start-up, commands, tray choices and
 * window events reach one `WidgetShell` through the state registry. `initialize` has to register
 * that object first; until then the widget commands answer with an error text and window events
 * are dropped. A widget command finds the window and the shell, then leaves the work to the
 * presenter, while the control centre is created, refilled and hidden here directly. Tray choices
 * run through the same command functions, apart from pinning and quitting. Opening the control
 * centre switches the activation policy to Regular, and closing it switches back to Accessory.
 */
#include "widget_shell/widget_shell.h"

#include "shell/state_registry.h"
#include "widget_shell/shell_widget_window.h"
#include "widget_shell/tray_icon.h"

#include <cmath>
#include <utility>

namespace wrenfold::widget_shell {
namespace {

// Used when the control centre is first created; a window that already exists gets
// `control_center_query` instead. The query part of both must stay the same, or the first opening
// and later ones would show different pages.
constexpr const char* control_center_page = "index.html?presentation=management&panel=settings";
constexpr const char* control_center_query = "presentation=management&panel=settings";
constexpr const char* control_center_title = "Wrenfold Settings";
constexpr int control_center_width = 600;
constexpr int control_center_height = 760;
constexpr int control_center_min_width = 520;
constexpr int control_center_min_height = 620;

// Null until `initialize` has registered the shell, so callers that can run earlier have to check.
WidgetShell* widget_shell_of(shell::AppHandle& app) { return app.states().find<WidgetShell>(); }

std::string missing_window_text() { return WidgetShellError::missing_widget_window().display_text(); }

// The shell's parts the widget's commands need: the window "main" and the presentation rules.
// Before start-up made the rules, the widget has no panel yet.
struct Widget {
    // Both pointers are borrowed and are set together: a `Widget` returned by `find_widget` has
    // neither of them null.
    shell::Window* window = nullptr;
    WidgetShell* shell = nullptr;
};

// The window is checked before the shell, so when both are absent the caller gets the
// missing-window text. Success means both were found, which is why the commands dereference them
// without further checks.
Result<Widget, std::string> find_widget(shell::AppHandle& app) {
    shell::Window* window = app.window(main_window_label);
    if (window == nullptr) return fail(missing_window_text());
    WidgetShell* shell = widget_shell_of(app);
    if (shell == nullptr) return fail(WidgetShellError::missing_widget_panel().display_text());
    return Widget{window, shell};
}

// The address with its query replaced, its path and fragment kept.
std::string with_query(const std::string& url, std::string_view query) {
    // With the query `y=2`, `a.html?x=1#top` splits into the base `a.html` and the fragment
    // `#top`, and comes back as `a.html?y=2#top`.
    const auto fragment_at = url.find('#');
    const std::string fragment = fragment_at == std::string::npos ? std::string() : url.substr(fragment_at);
    // `npos` is the largest value, so the minimum is whichever marker comes first, and the whole
    // address when there is neither. A `?` inside the fragment lies after the `#` and is therefore
    // not taken for the start of a query.
    std::string base = url.substr(0, std::min(url.find('?'), fragment_at));
    return base + "?" + std::string(query) + fragment;
}

}  // namespace

// Both lambdas hold `app` by reference, so the application must outlive this object. The presenter
// receives the scheduler's address, which works because the scheduler is declared, and so
// constructed, before it.
WidgetShell::WidgetShell(shell::AppHandle& app, WidgetShellState& state)
    : m_state(state),
      m_scheduler([&app](std::function<void()> step) { app.post_to_main(std::move(step)); }),
      m_presenter(WidgetPresenter::create(
          state, WidgetShellServices{&app.panels(), &m_scheduler, [&app](std::string_view event, std::string payload) {
                                         app.emit(event, std::move(payload));
                                     }})) {}

// Answers nothing on success. The steps build on each other: the shell must be registered before
// its presenter is used for placement, and before the tray is built, since `build_tray` hands the
// icon to it.
std::optional<std::string> initialize(shell::AppHandle& app) {
    auto* state = app.states().find<WidgetShellState>();
    if (state == nullptr) return std::string("the widget shell state is not under management");
    if (auto refused = app.set_activation_policy(shell::ActivationPolicy::Accessory)) {
        return WidgetShellError::app_shell(*refused).display_text();
    }
    shell::Window* window = app.window(main_window_label);
    if (window == nullptr) return missing_window_text();
    // Registered only when absent, so a repeated call keeps the existing presenter and the timers
    // that refer to it.
    if (widget_shell_of(app) == nullptr) app.states().manage(std::make_unique<WidgetShell>(app, *state));
    // The adapter lives on the stack and is lent to the presenter for this call only; the
    // presenter must not keep a reference to it.
    ShellWidgetWindow widget(*window);
    if (auto configured = widget_shell_of(app)->presenter().place_and_configure(widget); !configured) {
        return configured.error().display_text();
    }
    if (auto tray = build_tray(app, *state); !tray) return tray.error().display_text();
    return std::nullopt;
}

// ---- The commands ----

std::optional<std::string> show_widget_window(shell::AppHandle& app) {
    auto widget = find_widget(app);
    if (!widget) return widget.error();
    return widget->shell->presenter().show_widget_window();
}

std::optional<std::string> hide_widget_window(shell::AppHandle& app) {
    auto widget = find_widget(app);
    if (!widget) return widget.error();
    return widget->shell->presenter().hide_widget_window();
}

std::optional<std::string> set_widget_always_on_top(shell::AppHandle& app, bool always_on_top) {
    auto widget = find_widget(app);
    if (!widget) return widget.error();
    return widget->shell->presenter().set_widget_always_on_top(always_on_top);
}

std::optional<std::string> present_widget_attention(shell::AppHandle& app, WidgetAttentionDismissMode mode) {
    auto widget = find_widget(app);
    if (!widget) return widget.error();
    return widget->shell->presenter().present_widget_attention(mode);
}

// Changing the size needs the window itself as well as the panel, so this command and the rows
// command wrap it in an adapter for the length of the call.
std::optional<std::string> set_widget_detail_expanded(shell::AppHandle& app, bool expanded) {
    auto widget = find_widget(app);
    if (!widget) return widget.error();
    ShellWidgetWindow window(*widget->window);
    return widget->shell->presenter().set_widget_detail_expanded(window, expanded);
}

Result<WidgetAllTasksLayout, std::string> set_widget_all_tasks_rows(shell::AppHandle& app,
                                                                    std::uint16_t requested_rows) {
    auto widget = find_widget(app);
    if (!widget) return fail(widget.error());
    ShellWidgetWindow window(*widget->window);
    return widget->shell->presenter().set_widget_all_tasks_rows(window, requested_rows);
}

std::optional<std::string> open_control_center_window(shell::AppHandle& app, const std::optional<std::string>& panel) {
    // No panel at all is accepted and means the settings too. Any other name is refused before the
    // activation policy or a window is touched.
    if (panel && *panel != "settings") return std::string(invalid_settings_panel_text);
    if (auto refused = app.set_activation_policy(shell::ActivationPolicy::Regular)) return refused;
    // The label decides between creating and reusing: closing only hides the window, so a later
    // opening normally finds it here.
    shell::Window* window = app.window(control_center_label);
    if (window == nullptr) {
        shell::WindowConfig config;
        config.label = control_center_label;
        config.url = control_center_page;
        config.title = control_center_title;
        config.width = control_center_width;
        config.height = control_center_height;
        config.min_width = control_center_min_width;
        config.min_height = control_center_min_height;
        config.create_at_start = false;
        // Created hidden, so that centring and the action bar are settled before `show` makes the
        // window visible.
        config.visible = false;
        config.action_bar = true;
        window = app.create_window(config);
        if (window == nullptr) return std::string("the control center window could not be created");
        window->center();
    } else {
        // A reused window may have been navigated, resized or moved since, so its page, title,
        // limits, size and position are all set again.
        window->navigate(with_query(window->url(), control_center_query));
        window->set_title(control_center_title);
        window->set_min_size(control_center_min_width, control_center_min_height);
        window->resize(control_center_width, control_center_height);
        window->center();
    }
    // Has to follow the creation, because it looks the window up by label and does nothing when
    // there is none.
    offer_tray_items_missing(app);
    window->show();
    window->focus();
    return std::nullopt;
}

std::optional<std::string> close_control_center_window(shell::AppHandle& app) {
    // A missing window is not an error; the policy still goes back to Accessory and its result is
    // the answer.
    if (shell::Window* window = app.window(control_center_label)) window->hide();
    return app.set_activation_policy(shell::ActivationPolicy::Accessory);
}

std::optional<std::string> open_input_monitoring_settings(shell::AppHandle& app) {
    shell::DesktopServices* desktop = app.desktop();
    // Without desktop services the text names the address that could not be opened; otherwise the
    // opener's own answer is passed on.
    if (desktop == nullptr) return std::string("no desktop handler can open ") + std::string(input_monitoring_address);
    return desktop->open_with_default_handler(std::string(input_monitoring_address));
}

// ---- The tray ----

Result<void, WidgetShellError> build_tray(shell::AppHandle& app, WidgetShellState& state) {
    using Kind = shell::TrayMenuItem::Kind;
    shell::TraySpec spec;
    spec.icon_id = "wrenfold";
    spec.tooltip = "Wrenfold";
    spec.icon_png = tray_icon_png();
    spec.items = {
        {tray_items::show_widget, "Show Wrenfold", Kind::Item, false},
        {tray_items::hide_widget, "Hide Wrenfold", Kind::Item, false},
        {tray_items::always_on_top, "Always on Top", Kind::Check, true},
        {tray_items::open_settings, "Settings\u2026", Kind::Item, false},
        {"", "", Kind::Separator, false},
        {tray_items::quit, "Quit Wrenfold", Kind::Item, false},
    };
    // Hosts here open the menu on any click, so the left click's showing of the widget moves to
    // the secondary activation, which chooses the show item.
    spec.secondary_item = tray_items::show_widget;
    // The callbacks keep a reference to `app` beyond this call, so the application has to outlive
    // the tray.
    spec.on_item = [&app](const std::string& item_id) { handle_tray_item(app, item_id); };
    // The flag is ignored; `offer_tray_items_missing` asks the stored tray icon itself whether it
    // is shown.
    spec.on_shown = [&app](bool) { offer_tray_items_missing(app); };
    auto shown = app.show_tray(std::move(spec));
    if (!shown) return fail(WidgetShellError::app_shell(shown.error()));
    // A successful call may still give no icon. The state then gets no check item from here, and
    // `tray_shown` stays false, which keeps the quit action in the control centre.
    if (shell::TrayIcon* tray = *shown) {
        // Lets the state move the menu's check mark when pinning changes, without knowing the tray
        // type. The raw pointer is captured, so the icon must live as long as the state can call
        // this.
        state.set_tray_check_item([tray](bool checked) { tray->set_checked(tray_items::always_on_top, checked); });
        if (WidgetShell* shell = widget_shell_of(app)) shell->set_tray(tray);
    }
    return {};
}

// Also serves the control centre's quit action. Command errors are dropped, as a menu choice has
// nobody to return them to, and an unknown id does nothing.
void handle_tray_item(shell::AppHandle& app, std::string_view item_id) {
    if (item_id == tray_items::always_on_top) {
        if (auto widget = find_widget(app)) {
            // The new value is the opposite of what the state holds, not of the check mark the
            // menu displays.
            const bool pinned = widget->shell->state().always_on_top();
            (void)widget->shell->presenter().apply_widget_always_on_top(!pinned);
        }
    } else if (item_id == tray_items::open_settings) {
        (void)open_control_center_window(app, std::string("settings"));
    } else if (item_id == tray_items::show_widget) {
        (void)show_widget_window(app);
    } else if (item_id == tray_items::hide_widget) {
        (void)hide_widget_window(app);
    } else if (item_id == tray_items::quit) {
        app.exit(0);
    }
}

// Called when the tray's visibility changes and on each opening of the control centre, so either
// order of events ends with the right actions. Without a control centre window there is nothing to
// update.
void offer_tray_items_missing(shell::AppHandle& app) {
    shell::Window* window = app.window(control_center_label);
    if (window == nullptr) return;
    // A shell that does not exist yet counts as no tray, so quitting is offered.
    const WidgetShell* shell = widget_shell_of(app);
    if (shell != nullptr && shell->tray_shown()) {
        window->set_actions({}, nullptr);
        return;
    }
    // Pinning is in these settings and the settings are behind the widget's gear; without the
    // tray nothing hides the widget, so nothing needs showing it again. Only quitting is left.
    window->set_actions({{tray_items::quit, "Quit Wrenfold"}},
                        [&app](const std::string& item_id) { handle_tray_item(app, item_id); });
}

// ---- Window events ----

void handle_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event) {
    // Only the widget's window drives the presenter; events of the control centre end here.
    if (window.label() != main_window_label) return;
    WidgetShell* shell = widget_shell_of(app);
    // Events can arrive before start-up has registered the shell.
    if (shell == nullptr) return;
    switch (event.kind) {
        case shell::WindowEventKind::Resized: {
            // The event's size is multiplied by the scale before it is passed on: 344 x 264 at
            // scale 2 arrives as 688 x 528. A scale of zero or less is reported as unknown instead
            // of as a number to divide by.
            const int scale = window.scale_factor();
            shell->presenter().window_resized(static_cast<double>(event.width) * scale,
                                              static_cast<double>(event.height) * scale,
                                              scale > 0 ? std::optional<double>(scale) : std::nullopt);
            break;
        }
        case shell::WindowEventKind::Focused: shell->presenter().focus_gained(); break;
        case shell::WindowEventKind::Unfocused: shell->presenter().focus_lost(); break;
        default: break;
    }
}

}  // namespace wrenfold::widget_shell
