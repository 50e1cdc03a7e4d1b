// The widget shell's commands through the dispatcher, on the headless application after the
// widget's start-up: the texts the page receives for each argument it can get wrong, the
// widget's window, the control centre and the tray as the commands leave them, and the
// detail-size file an expand and collapse write.

#include "command_dispatch/command_dispatch.h"
#include "shell/access_control.h"
#include "tools/headless_app.h"
#include "widget_shell/detail_size_store.h"
#include "widget_shell/widget_shell.h"

#include "support/recorded_answer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wrenfold::command_dispatch {
namespace {

using nlohmann::json;
using shell::ActivationPolicy;
using shell::TrayMenuItem;

using tests::Answer;
using tests::quoted;
using tests::RecordingReply;

// The opener with no handler for the privacy pane's address, as on this desktop.
class Opener final : public shell::DesktopServices {
public:
    // Hands back `failure`, so a test chooses between an opener that refuses and, after a reset,
    // one that succeeds. The address is recorded in both cases.
    std::optional<std::string> open_with_default_handler(const std::string& url) override {
        opened.push_back(url);
        return failure;
    }
    // The callback is dropped, so a dialog command sent through this desktop would get no choice
    // back; the widget's commands tested here open none.
    void choose_files(shell::Window*, const shell::FileDialogOptions&,
                      std::function<void(std::vector<std::string>)>) override {}
    void show_message(shell::Window*, const shell::MessageDialogOptions&, std::function<void(bool)>) override {}
    std::optional<std::string> register_shortcuts(const std::vector<std::string>&, const std::string&,
                                                  long long) override {
        return std::nullopt;
    }
    void unregister_shortcuts(const std::vector<std::string>&) override {}
    void unregister_all_shortcuts() override {}
    bool shortcut_registered(const std::string&) const override { return false; }

    std::vector<std::string> opened;
    // Set from the start, so failing is the default; a test that wants success has to call
    // `reset()` first.
    std::optional<std::string> failure = "Operation not supported";
};

// The widget's window as the application defines it.
shell::AppContext widget_context() {
    // The compact widget as configured. Its 344 by 264 points are also the size a collapse has to
    // return to, and the width enters the start position checked below.
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.width = 344;
    main.height = 264;
    main.min_width = 344;
    main.min_height = 264;
    // Hidden by configuration, so a visible widget after start-up is the work of `initialize`.
    main.visible = false;
    main.resizable = false;
    context.windows.push_back(main);
    context.access_table = &shell::default_access_table();
    return context;
}

// The common frame of a decoding error around its own reason. Refusals by the command itself, such
// as an unknown panel, come without this frame.
Answer invalid(const char* key, const char* command, const std::string& why) {
    return {false, quoted(std::string("invalid args `") + key + "` for command `" + command + "`: " + why)};
}

class WidgetShellCommands : public ::testing::Test {
protected:
    // The order matters: the opener, the tray host and the state have to be in place before
    // `initialize`, which makes the tray and sets up the widget. A tray host set later would leave
    // `tray()` without an object to return.
    WidgetShellCommands() : app(widget_context()), dispatcher(command_table()) {
        app.set_desktop(&opener);
        app.set_tray_host(true);
        // The state lives in a subfolder of the test's own temporary folder, so each test starts
        // without a remembered size and can read the written file back.
        app.states().manage(widget_shell::WidgetShellState::from_root(folder.path() / "widget-shell"));
        const auto started = widget_shell::initialize(app);
        // A fatal assertion cannot be used in a constructor, so a failed start is recorded here
        // and the test body still runs.
        EXPECT_EQ(started, std::nullopt);
    }

    // Sends the command as the page of the main window. The slot is a local variable, so this
    // helper fits only commands that answer before `handle` returns; one that answers later would
    // need a slot that outlives the call.
    Answer call(const std::string& command, std::string body = "{}") {
        std::optional<Answer> slot;
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.origin = {shell::Origin::Kind::Local, "app://localhost/index.html"};
        call.body = std::move(body);
        dispatcher.handle(app, std::move(call), std::make_unique<RecordingReply>(slot));
        EXPECT_TRUE(slot.has_value()) << command << " did not answer at once";
        // With no answer the failure is already recorded, and this value keeps the test going
        // without touching an empty optional.
        return slot.value_or(Answer{false, "<none>"});
    }

    // Dereferences without a check, so it needs the configured main window to exist.
    tools::HeadlessWindow& main() { return *app.headless_window("main"); }
    // Valid only because the constructor set a tray host before the start; without one
    // `app.tray()` is null, as a later test shows.
    tools::HeadlessTray& tray() { return *app.tray(); }
    // Looks the item up by its id, so its place in the menu may change. A missing item is recorded
    // as a failure, since the returned false alone would look like an unchecked item.
    bool tray_checked() {
        for (const auto& item : tray().spec().items) {
            if (item.id == "always-on-top") return item.checked;
        }
        ADD_FAILURE() << "no check item";
        return false;
    }
    widget_shell::WidgetShellState& state() { return *app.states().find<widget_shell::WidgetShellState>(); }

    // Declared first and so destroyed last: the state works on files below it. `opener` likewise
    // has to outlive `app`, which keeps a pointer to it.
    tests::TempDir folder;
    Opener opener;
    tools::HeadlessApp app;
    Dispatcher dispatcher;
};

TEST_F(WidgetShellCommands, StartUpShowsThePinnedWidgetInTheTopRightCornerAsAnAccessoryWithItsTray) {
    EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);
    EXPECT_TRUE(main().is_visible());
    // Nothing has been stored in the fresh folder, so this is the default: pinned.
    EXPECT_TRUE(main().config().always_on_top);
    // 1920 - 24 - 344, 24 points below the top.
    EXPECT_EQ(main().outer_position().x, 1552);
    EXPECT_EQ(main().outer_position().y, 24);

    const auto& spec = tray().spec();
    EXPECT_EQ(spec.icon_id, "wrenfold");
    EXPECT_EQ(spec.tooltip, "Wrenfold");
    // The first eight bytes are the signature every PNG file begins with; this shows that real
    // image data was handed over without comparing the whole picture.
    EXPECT_EQ(spec.icon_png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(spec.secondary_item, "show-widget");
    // Flattens the menu to lines of id and label, with a mark for check items, as in
    // "always-on-top|Always on Top|check". One comparison then covers the order, the texts and the
    // kinds.
    std::vector<std::string> menu;
    for (const auto& item : spec.items) {
        menu.push_back(item.kind == TrayMenuItem::Kind::Separator
                           ? "---"
                           : item.id + "|" + item.label + (item.kind == TrayMenuItem::Kind::Check ? "|check" : ""));
    }
    EXPECT_EQ(menu, (std::vector<std::string>{"show-widget|Show Wrenfold", "hide-widget|Hide Wrenfold",
                                              "always-on-top|Always on Top|check", "open-settings|Settings\u2026",
                                              "---", "quit|Quit Wrenfold"}));
    // The check mark has to agree with the window's pinned state from the first moment, not only
    // after a change.
    EXPECT_TRUE(tray_checked());
}

TEST(WidgetShellStartUp, RunsOnWithoutATrayAndStopsWithoutTheWidgetWindow) {
    tests::TempDir folder;
    {
        // No tray host is set here, unlike in the fixture. Start-up has to succeed all the same
        // and show the widget, with no tray made.
        tools::HeadlessApp app(widget_context());
        app.states().manage(widget_shell::WidgetShellState::from_root(folder.path()));
        EXPECT_EQ(widget_shell::initialize(app), std::nullopt);
        EXPECT_TRUE(app.headless_window("main")->is_visible());
        EXPECT_EQ(app.tray(), nullptr);
    }
    // The same context without its windows. The widget cannot run without its own window, so here
    // `initialize` returns an error text instead of going on.
    shell::AppContext without_main = widget_context();
    without_main.windows.clear();
    tools::HeadlessApp app(without_main);
    app.states().manage(widget_shell::WidgetShellState::from_root(folder.path()));
    EXPECT_EQ(widget_shell::initialize(app),
              std::optional<std::string>("the configured main widget window is missing"));
}

TEST_F(WidgetShellCommands, RefuseArgumentsTheyCannotDecode) {
    // The reason names the command and the key once more, so the full text holds both twice. That
    // is the expected wording and not a slip in this helper.
    const auto missing = [](const char* key, const char* command) {
        return invalid(key, command, std::string("command ") + command + " missing required key " + key);
    };
    // The rows tell kinds of error apart. 65536 is one above the largest 16-bit number and -1 is
    // below zero, so both are an invalid value, while 2.5 is an invalid type. The panel 5 fails in
    // decoding, but "accounts" decodes as text and is then refused by the command, so its answer
    // lacks the argument frame.
    const struct {
        const char* command;
        const char* body;
        Answer expected;
    } cases[] = {
        {"set_widget_always_on_top", "{}", missing("alwaysOnTop", "set_widget_always_on_top")},
        {"set_widget_always_on_top", R"({"alwaysOnTop":"yes"})",
         invalid("alwaysOnTop", "set_widget_always_on_top", "invalid type: string \"yes\", expected a boolean")},
        {"set_widget_detail_expanded", R"({"expanded":1})",
         invalid("expanded", "set_widget_detail_expanded", "invalid type: integer `1`, expected a boolean")},
        {"present_widget_attention", "{}", missing("dismissMode", "present_widget_attention")},
        {"present_widget_attention", R"({"dismissMode":"7s"})",
         invalid("dismissMode", "present_widget_attention",
                 "unknown variant `7s`, expected one of `focus-change`, `3s`, `5s`")},
        {"present_widget_attention", R"({"dismissMode":{"3s":1}})",
         invalid("dismissMode", "present_widget_attention", "invalid type: integer `1`, expected unit variant")},
        {"set_widget_all_tasks_rows", R"({"requestedRows":65536})",
         invalid("requestedRows", "set_widget_all_tasks_rows", "invalid value: integer `65536`, expected u16")},
        {"set_widget_all_tasks_rows", R"({"requestedRows":-1})",
         invalid("requestedRows", "set_widget_all_tasks_rows", "invalid value: integer `-1`, expected u16")},
        {"set_widget_all_tasks_rows", R"({"requestedRows":2.5})",
         invalid("requestedRows", "set_widget_all_tasks_rows", "invalid type: floating point `2.5`, expected u16")},
        {"open_control_center_window", R"({"panel":5})",
         invalid("panel", "open_control_center_window", "invalid type: integer `5`, expected a string")},
        {"open_control_center_window",
         R"({"panel":"accounts"})",
         {false, quoted("the requested settings panel is invalid")}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(call(row.command, row.body), row.expected) << row.command << " " << row.body;
    }
    // Nothing of the refused calls reached the widget, and the refused panel did not make the
    // application a regular one.
    EXPECT_TRUE(state().always_on_top());
    // Taken together with the line above: neither the refused pin nor the refused expansion
    // changed the state.
    EXPECT_EQ(state().mode(), widget_shell::WidgetMode::Compact);
    // The control centre is made when it is first opened, so no window at all shows that the panel
    // is checked before anything is created.
    EXPECT_EQ(app.window("control-center"), nullptr);
    EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);
}

TEST_F(WidgetShellCommands, ShowHidePinAndPresentTheWidget) {
    EXPECT_EQ(call("hide_widget_window"), (Answer{true, "null"}));
    EXPECT_FALSE(main().is_visible());
    EXPECT_EQ(call("show_widget_window"), (Answer{true, "null"}));
    EXPECT_TRUE(main().is_visible());

    // Also sets the stage for the loop below: with the pin off, a floating window there can only
    // come from the attention mode.
    EXPECT_EQ(call("set_widget_always_on_top", R"({"alwaysOnTop":false})"), (Answer{true, "null"}));
    EXPECT_FALSE(main().config().always_on_top);
    // The command came from the page and not from the menu, yet the tray's check item has to
    // follow.
    EXPECT_FALSE(tray_checked());
    // Brought to the front: at the normal level for the next window to cover, or floating until
    // its delay ends it.
    const struct {
        // The last row writes the mode as an object with a null value, which is accepted like the
        // plain name. With a number in place of null the same form is refused, as the table of
        // refusals shows.
        const char* body;
        bool floating;
    } modes[] = {{R"({"dismissMode":"focus-change"})", false},
                 {R"({"dismissMode":"3s"})", true},
                 {R"({"dismissMode":{"5s":null}})", true}};
    for (const auto& mode : modes) {
        // Hidden before each round, so that the visible window afterwards is this call's doing and
        // not left from the round before.
        main().hide();
        EXPECT_EQ(call("present_widget_attention", mode.body), (Answer{true, "null"})) << mode.body;
        EXPECT_TRUE(main().is_visible()) << mode.body;
        // Read directly after the answer, well before a delay of three or five seconds could end
        // the floating.
        EXPECT_EQ(main().config().always_on_top, mode.floating) << mode.body;
    }
    EXPECT_EQ(call("set_widget_always_on_top", R"({"alwaysOnTop":true})"), (Answer{true, "null"}));
    EXPECT_TRUE(tray_checked());
}

TEST_F(WidgetShellCommands, SizeTheWidgetAndRememberTheExpandedSizeInTheFile) {
    // The largest 16-bit number is a valid argument but far more rows than the widget shows. The
    // answer tells the page what it really got: 8 rows at a height of 876. The window has that
    // height already when the answer arrives.
    EXPECT_EQ(call("set_widget_all_tasks_rows", R"({"requestedRows":65535})"),
              (Answer{true, R"({"visibleRows":8,"height":876.0})"}));
    EXPECT_EQ(main().inner_size().height, 876);

    EXPECT_EQ(call("set_widget_detail_expanded", R"({"expanded":true})"), (Answer{true, "null"}));
    // No size has been remembered yet, so the expanded widget takes its default of 600 by 800,
    // whatever height the task rows had set before.
    EXPECT_EQ(main().inner_size().width, 600);
    EXPECT_EQ(main().inner_size().height, 800);
    // Resizing is allowed only in the expanded form; the smallest size rises with it from 344 by
    // 264 to 420 by 540.
    EXPECT_TRUE(main().config().resizable);
    EXPECT_EQ(main().config().min_width, 420);
    EXPECT_EQ(main().config().min_height, 540);

    // The user drags an edge: the window reports its new size.
    main().resize(700, 900);
    // The event is built and delivered by hand, with the same numbers as the resize above, so that
    // the window and the widget's record of it agree.
    shell::WindowEvent resized{shell::WindowEventKind::Resized};
    resized.width = 700;
    resized.height = 900;
    widget_shell::handle_window_event(app, main(), resized);

    // Collapsing restores the configured size and its fixed edges. The 700 by 900 the user dragged
    // to are not lost: they are what the file checked next must hold.
    EXPECT_EQ(call("set_widget_detail_expanded", R"({"expanded":false})"), (Answer{true, "null"}));
    EXPECT_EQ(main().inner_size().width, 344);
    EXPECT_EQ(main().inner_size().height, 264);
    EXPECT_FALSE(main().config().resizable);
    const auto file = folder.path() / "widget-shell" / "widget-detail-size.json";
    // Compared as exact text: indented by two spaces, sizes with a decimal point, no line break at
    // the end. Any change of the layout shows up here, even one that still loads.
    EXPECT_EQ(tests::read_file(file),
              "{\n  \"schemaVersion\": 2,\n  \"size\": {\n    \"width\": 700.0,\n"
              "    \"height\": 900.0\n  }\n}");
    // Reads the same file back through the store's own loader, so writing and reading are shown to
    // fit together.
    EXPECT_EQ(widget_shell::load_detail_size(file), (widget_shell::WidgetDetailSize{700.0, 900.0}));
}

TEST_F(WidgetShellCommands, OpenTheControlCentreOnceAndReopenTheSameWindowOnTheSettings) {
    EXPECT_EQ(call("open_control_center_window", R"({"panel":"settings"})"), (Answer{true, "null"}));
    // The pointer is kept through closing and reopening. That works because closing hides the
    // window without destroying it, and the later comparison with this pointer proves it is the
    // same one.
    auto* centre = app.headless_window("control-center");
    ASSERT_NE(centre, nullptr);
    // The application is a regular one while the control centre is open and returns to an
    // accessory when it is closed.
    EXPECT_EQ(app.activation_policy(), ActivationPolicy::Regular);
    EXPECT_TRUE(centre->is_visible());
    EXPECT_EQ(centre->config().title, "Wrenfold Settings");
    EXPECT_EQ(centre->url(), "app://localhost/index.html?presentation=management&panel=settings");
    EXPECT_EQ(centre->inner_size().width, 600);
    EXPECT_EQ(centre->inner_size().height, 760);
    EXPECT_EQ(centre->config().min_width, 520);
    EXPECT_EQ(centre->config().min_height, 620);
    EXPECT_TRUE(centre->config().decorations);

    EXPECT_EQ(call("close_control_center_window"), (Answer{true, "null"}));
    // Reads through the old pointer: a window destroyed on closing would make this invalid.
    EXPECT_FALSE(centre->is_visible());
    EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);

    // The page moved on, the user resized and moved the window; the next open puts it back.
    centre->navigate("app://localhost/index.html?presentation=management&panel=accounts#top");
    // Both the size and the position are moved away from their defaults, as otherwise the checks
    // after reopening would pass without anything being restored.
    centre->resize(900, 700);
    centre->move_to(3, 4);
    // Sent without a panel, which must lead to the settings just as the named panel did.
    EXPECT_EQ(call("open_control_center_window"), (Answer{true, "null"}));
    EXPECT_EQ(app.headless_window("control-center"), centre);
    // Only the panel in the query is put back, from "accounts" to "settings"; the fragment "#top"
    // the page had set survives.
    EXPECT_EQ(centre->url(), "app://localhost/index.html?presentation=management&panel=settings#top");
    EXPECT_EQ(centre->inner_size().width, 600);
    EXPECT_EQ(centre->inner_size().height, 760);
    // Centred on a screen of 1920 by 1080: (1920 - 600) / 2 = 660 across and (1080 - 760) / 2 =
    // 160 down.
    EXPECT_EQ(centre->outer_position().x, (1920 - 600) / 2);
    EXPECT_EQ(centre->outer_position().y, (1080 - 760) / 2);
    EXPECT_TRUE(centre->is_visible());
    EXPECT_EQ(app.activation_policy(), ActivationPolicy::Regular);
}

// Joins id and label of each offered action, in order, so that a failed comparison prints readable
// lines.
std::vector<std::string> action_labels(const tools::HeadlessWindow& window) {
    std::vector<std::string> labels;
    for (const auto& action : window.actions()) labels.push_back(action.id + "|" + action.label);
    return labels;
}

TEST(WidgetShellControlCentre, OffersQuittingOnlyWhileNoTrayHostShowsTheIcon) {
    const std::vector<std::string> quit{"quit|Quit Wrenfold"};
    // A tray that was made and a tray that is shown are two things: without a host to show it the
    // icon is out of the user's reach, and the window has to offer the way out.
    struct Case {
        const char* name;
        bool tray_made;
        bool shown_at_open;
        std::vector<std::string> offered;
    };
    const std::vector<Case> cases{
        {"the shell made no tray at all", false, false, quit},
        {"the tray waits for a host", true, false, quit},
        {"a host shows the tray", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tests::TempDir folder;
        tools::HeadlessApp app(widget_context());
        // Has to come before `initialize`, which decides there whether a tray is made.
        app.set_tray_host(c.tray_made);
        app.states().manage(widget_shell::WidgetShellState::from_root(folder.path()));
        ASSERT_EQ(widget_shell::initialize(app), std::nullopt);
        // In the first case there is no tray object, so `app.tray()` must not be dereferenced.
        if (c.tray_made) app.tray()->set_shown(c.shown_at_open);
        // Calls the function directly and not through the dispatcher; the empty option stands for
        // a call without a panel.
        ASSERT_EQ(widget_shell::open_control_center_window(app, std::nullopt), std::nullopt);
        auto& centre = *app.headless_window("control-center");
        // The bar is there in all three cases, even with nothing to offer, so that an action can
        // appear later in the open window.
        EXPECT_TRUE(centre.config().action_bar);
        EXPECT_EQ(action_labels(centre), c.offered);
        // Where quitting is offered it must also work: choosing it ends the application with exit
        // code 0.
        if (!c.offered.empty()) {
            centre.choose_action("quit");
            EXPECT_EQ(app.exit_code(), std::optional<int>(0));
        }
    }
}

TEST_F(WidgetShellCommands, TheControlCentreFollowsTheTrayHostComingAndGoing) {
    // Shown before the control centre opens, so the window begins without the action.
    tray().set_shown(true);
    EXPECT_EQ(call("open_control_center_window"), (Answer{true, "null"}));
    auto& centre = *app.headless_window("control-center");
    EXPECT_TRUE(centre.actions().empty());

    // The host goes away while the window is open. The action has to appear at once, without
    // reopening the window.
    tray().set_shown(false);
    EXPECT_EQ(action_labels(centre), (std::vector<std::string>{"quit|Quit Wrenfold"}));
    // Hidden and opened again, it still offers it.
    EXPECT_EQ(call("close_control_center_window"), (Answer{true, "null"}));
    EXPECT_EQ(call("open_control_center_window"), (Answer{true, "null"}));
    EXPECT_EQ(action_labels(centre), (std::vector<std::string>{"quit|Quit Wrenfold"}));

    // With the icon back the action disappears again, and none of these changes may have ended the
    // application.
    tray().set_shown(true);
    EXPECT_TRUE(centre.actions().empty());
    EXPECT_EQ(app.exit_code(), std::nullopt);
}

TEST_F(WidgetShellCommands, InputMonitoringAsksTheOpenerAndAnswersItsFailure) {
    // The opener's error text reaches the page unchanged as a failed answer.
    EXPECT_EQ(call("open_input_monitoring_settings"), (Answer{false, quoted("Operation not supported")}));
    // The address was handed to the opener although it could not handle it: the command tries
    // first and does not decide by itself that it is unsupported.
    EXPECT_EQ(
        opener.opened,
        (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"}));
    // Clears the error, so the same command now succeeds and answers null.
    opener.failure.reset();
    EXPECT_EQ(call("open_input_monitoring_settings"), (Answer{true, "null"}));
}

TEST_F(WidgetShellCommands, TheTrayMenuDrivesTheWidgetAndItsCheckItemFollowsThePin) {
    // The item toggles. The widget starts pinned, so the first choice unpins it, and the state,
    // the check mark and the window have to change together; the second choice brings the pin
    // back.
    tray().choose("always-on-top");
    EXPECT_FALSE(state().always_on_top());
    EXPECT_FALSE(tray_checked());
    EXPECT_FALSE(main().config().always_on_top);
    tray().choose("always-on-top");
    EXPECT_TRUE(state().always_on_top());
    EXPECT_TRUE(tray_checked());

    tray().choose("hide-widget");
    EXPECT_FALSE(main().is_visible());
    tray().choose("show-widget");
    EXPECT_TRUE(main().is_visible());

    // Opens the same control centre window as the page's command does, under the same label.
    tray().choose("open-settings");
    ASSERT_NE(app.headless_window("control-center"), nullptr);
    EXPECT_TRUE(app.headless_window("control-center")->is_visible());

    // An unknown id is ignored. The empty exit code, checked just before "quit" is chosen, also
    // shows that none of the earlier choices ended the application.
    tray().choose("no-such-item");
    EXPECT_EQ(app.exit_code(), std::nullopt);
    tray().choose("quit");
    EXPECT_EQ(app.exit_code(), std::optional<int>(0));
}

}  // namespace
}  // namespace wrenfold::command_dispatch
