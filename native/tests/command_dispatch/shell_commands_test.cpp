// The shell's own commands through the dispatcher, on an application without a display and a
// desktop that records what it is asked: the exact texts the page receives, what reaches the
// desktop, and what stays in the core.

#include "command_dispatch/command_dispatch.h"
#include "shell/access_control.h"
#include "shell/asset_scope.h"
#include "tools/headless_app.h"

#include "support/recorded_answer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::command_dispatch {
namespace {

using nlohmann::json;

using tests::Answer;
using tests::quoted;
using tests::RecordingReply;

// A desktop that keeps what it is asked and lets the test answer its dialogs.
class RecordingDesktop final : public shell::DesktopServices {
public:
    // Records the address and reports success, as an empty result means no error text. The opener
    // test later reads `opened` to prove which addresses got past the command's own checks.
    std::optional<std::string> open_with_default_handler(const std::string& url) override {
        opened.push_back(url);
        return std::nullopt;
    }
    // Keeps the callback and returns without running it, so the command stays unanswered until the
    // test calls `file_done`. A second dialog overwrites the stored parent, options and callback,
    // so a test must finish one dialog before it opens the next.
    void choose_files(shell::Window* parent, const shell::FileDialogOptions& options,
                      std::function<void(std::vector<std::string>)> done) override {
        file_parent = parent;
        file_options = options;
        file_done = std::move(done);
    }
    // The parent window is dropped here, unlike in `choose_files`; a test can check the options
    // and the answer, but not which window the message belonged to.
    void show_message(shell::Window*, const shell::MessageDialogOptions& options,
                      std::function<void(bool)> done) override {
        message_options = options;
        message_done = std::move(done);
    }
    // Takes a list as a whole or not at all. The returned text is what the page receives as its
    // error, so the wording here and in the expected row must stay the same.
    std::optional<std::string> register_shortcuts(const std::vector<std::string>& shortcuts,
                                                  const std::string& window_label, long long channel) override {
        // This pass runs to its end before anything is stored. For {"Ctrl+J", "Taken+K"} the
        // refusal at the second entry leaves `grabs` without "Ctrl+J"; with one merged loop the
        // first shortcut would stay behind.
        for (const auto& shortcut : shortcuts) {
            if (shortcut == "Taken+K") return "shortcut Taken+K is already taken by another program";
        }
        // Assignment replaces an earlier holder of the same shortcut. Window "control-center" with
        // channel 3 is stored as "control-center#3", which lets one comparison check both the
        // sender and the channel.
        for (const auto& shortcut : shortcuts) grabs[shortcut] = window_label + "#" + std::to_string(channel);
        return std::nullopt;
    }
    // Erasing a shortcut that is not in the map does nothing, so unregistering twice is no error
    // here.
    void unregister_shortcuts(const std::vector<std::string>& shortcuts) override {
        for (const auto& shortcut : shortcuts) grabs.erase(shortcut);
    }
    void unregister_all_shortcuts() override { grabs.clear(); }
    bool shortcut_registered(const std::string& shortcut) const override { return grabs.contains(shortcut); }

    std::vector<std::string> opened;
    std::map<std::string, std::string> grabs;  // shortcut -> "window#channel"
    // Not owned: it points at a window of the application and is compared by address only.
    shell::Window* file_parent = nullptr;
    shell::FileDialogOptions file_options;
    // Empty until a file dialog is asked for. Calling an empty std::function throws, which is why
    // the tests assert on it before the first use.
    std::function<void(std::vector<std::string>)> file_done;
    shell::MessageDialogOptions message_options;
    std::function<void(bool)> message_done;
};

// Two windows exist, "main" and "control-center". The label "settings" is left out on purpose of
// the rows that use it: they check what a command answers when its caller has no window.
shell::AppContext shell_context() {
    shell::AppContext context;
    for (const char* label : {"main", "control-center"}) {
        shell::WindowConfig window;
        window.label = label;
        context.windows.push_back(window);
    }
    // The context stores the table's address, not a copy, so the table has to outlive the
    // application built from this context.
    context.access_table = &shell::default_access_table();
    return context;
}

// Fixed paths that no test creates. The expected answers of `resolve_directory` are built from
// them, so a change here must be repeated in the rows for home, appData, temp and appConfig.
shell::DesktopPaths test_paths() {
    shell::DesktopPaths paths;
    paths.home_dir = "/home/u";
    paths.config_dir = "/home/u/.config/com.wrenfold.desktop";
    paths.data_dir = "/home/u/.local/share/com.wrenfold.desktop";
    paths.temp_dir = "/tmp";
    return paths;
}

class ShellCommands : public ::testing::Test {
protected:
    // The application gets a plain pointer to `desktop`. Members are built in the order of their
    // declaration and destroyed in reverse, so `desktop` has to stay declared before `app` to
    // outlive it.
    ShellCommands() : app(shell_context(), test_paths()), dispatcher(command_table()) { app.set_desktop(&desktop); }

    // The answer slot outlives the call, for the commands that answer when the user has.
    std::shared_ptr<std::optional<Answer>> send(const std::string& command, std::string body = "{}",
                                                const std::string& window = "main") {
        // Shared between the reply and the test: a dialog's reply may be completed long after this
        // function has returned, and both sides must still see the same slot.
        auto slot = std::make_shared<std::optional<Answer>>();
        shell::CommandCall call;
        call.command = command;
        call.window_label = window;
        call.webview_label = window;
        // The call is marked as local and carries the application's own page address, so the rows
        // test the commands and not the handling of foreign origins.
        call.origin = {shell::Origin::Kind::Local, "app://localhost/index.html"};
        call.body = std::move(body);
        dispatcher.handle(app, std::move(call), std::make_unique<RecordingReply>(slot));
        return slot;
    }

    Answer call(const std::string& command, std::string body = "{}", const std::string& window = "main") {
        const auto slot = send(command, std::move(body), window);
        EXPECT_TRUE(slot->has_value()) << command << " did not answer at once";
        return slot->value_or(Answer{false, "<none>"});
    }

    // Declared first so that it is destroyed last; `app` keeps a pointer to it until its own
    // destruction.
    RecordingDesktop desktop;
    tools::HeadlessApp app;
    Dispatcher dispatcher;
};

// One row of the table, filled by position. `window` is the label the call is sent from, and
// `expected` holds both the success flag and the exact text, so an error with the right words but
// the wrong flag still fails.
struct TextCase {
    const char* name;
    const char* command;
    const char* body;
    const char* window;
    Answer expected;
};

TEST_F(ShellCommands, AnswerWithTheShellsOwnTexts) {
    // Builds the common refusal text. The key "event" with the reason "expected a string" gives:
    // invalid args `event` for command `plugin:event|listen`: expected a string. The key "args" is
    // used when the body as a whole is wrong.
    const auto invalid = [](const char* key, const char* command, const char* why) {
        return Answer{false, quoted(std::string("invalid args `") + key + "` for command `" + command + "`: " + why)};
    };
    // The rows share one application and one desktop and run from top to bottom. The shortcut rows
    // depend on it: "is registered" needs the "register" row before it, and "is no longer
    // registered" needs the "unregister" row. The checks after the loop read what the whole table
    // left behind.
    const TextCase cases[] = {
        {"arguments that are no object", "plugin:window|start_dragging", "[1]", "main",
         invalid("args", "plugin:window|start_dragging", "expected a JSON object")},
        {"an empty body reads as no arguments", "plugin:window|start_dragging", "", "main", {true, "null"}},
        {"listen", "plugin:event|listen", R"({"event":"e","handler":7})", "main", {true, "7"}},
        {"listen without an event", "plugin:event|listen", R"({"handler":7})", "main",
         invalid("event", "plugin:event|listen", "expected a string")},
        {"listen with a handler of text", "plugin:event|listen", R"({"event":"e","handler":"7"})", "main",
         invalid("handler", "plugin:event|listen", "expected an integer")},
        {"listen from no window",
         "plugin:event|listen",
         R"({"event":"e","handler":7})",
         "settings",
         {false, quoted("no window settings")}},
        {"unlisten", "plugin:event|unlisten", R"({"event":"e","eventId":7})", "main", {true, "null"}},
        {"unlisten without an id", "plugin:event|unlisten", R"({"event":"e"})", "main",
         invalid("eventId", "plugin:event|unlisten", "expected an integer")},
        {"home", "plugin:path|resolve_directory", R"({"directory":"home"})", "main", {true, quoted("/home/u")}},
        {"a path inside a directory",
         "plugin:path|resolve_directory",
         R"({"directory":"appData","path":"a/b"})",
         "main",
         {true, quoted("/home/u/.local/share/com.wrenfold.desktop/a/b")}},
        {"a path that is no text is ignored",
         "plugin:path|resolve_directory",
         R"({"directory":"temp","path":5})",
         "main",
         {true, quoted("/tmp")}},
        {"a path out of the directory", "plugin:path|resolve_directory", R"({"directory":"home","path":"../etc"})",
         "main", invalid("path", "plugin:path|resolve_directory", "expected a relative path without \"..\"")},
        {"an unknown directory",
         "plugin:path|resolve_directory",
         R"({"directory":"desktop"})",
         "main",
         {false, quoted("unknown directory desktop")}},
        {"no directory", "plugin:path|resolve_directory", R"({"directory":1})", "main",
         invalid("directory", "plugin:path|resolve_directory", "expected a string")},
        {"scale factor", "plugin:window|scale_factor", "{}", "main", {true, "1"}},
        {"scale factor of no window", "plugin:window|scale_factor", "{}", "settings", {true, "1"}},
        {"maximize toggle", "plugin:window|internal_toggle_maximize", "{}", "main", {true, "null"}},
        {"no deep link yet", "plugin:deep-link|get_current", "{}", "main", {true, "null"}},
        {"a web address", "plugin:opener|open_url", R"({"url":"https://example.com/a"})", "main", {true, "null"}},
        {"an address with a user name",
         "plugin:opener|open_url",
         R"({"url":"http://me@example.com/"})",
         "main",
         {false, quoted("Not allowed to open url http://me@example.com/")}},
        {"an address outside the scope",
         "plugin:opener|open_url",
         R"({"url":"file:///etc/passwd"})",
         "main",
         {false, quoted("Not allowed to open url file:///etc/passwd")}},
        {"a named application",
         "plugin:opener|open_url",
         R"({"url":"https://example.com/b","with":"firefox"})",
         "main",
         {false, quoted("Not allowed to open url https://example.com/b")}},
        {"no address", "plugin:opener|open_url", R"({"url":null})", "main",
         invalid("url", "plugin:opener|open_url", "expected a string")},
        {"register without shortcuts", "plugin:global-shortcut|register", R"({"shortcuts":[1],"handler":3})", "main",
         invalid("shortcuts", "plugin:global-shortcut|register", "expected a list of strings")},
        {"register without a channel", "plugin:global-shortcut|register", R"({"shortcut":"Ctrl+K"})", "main",
         invalid("handler", "plugin:global-shortcut|register", "expected a channel id")},
        {"register a taken shortcut",
         "plugin:global-shortcut|register",
         R"({"shortcuts":["Ctrl+J","Taken+K"],"handler":3})",
         "main",
         {false, quoted("shortcut Taken+K is already taken by another program")}},
        {"register",
         "plugin:global-shortcut|register",
         R"({"shortcuts":["Ctrl+K","Alt+M"],"handler":3})",
         "control-center",
         {true, "null"}},
        {"is registered", "plugin:global-shortcut|is_registered", R"({"shortcut":"Ctrl+K"})", "main", {true, "true"}},
        {"unregister", "plugin:global-shortcut|unregister", R"({"shortcuts":["Ctrl+K"]})", "main", {true, "null"}},
        {"is no longer registered",
         "plugin:global-shortcut|is_registered",
         R"({"shortcuts":["Ctrl+K"]})",
         "main",
         {true, "false"}},
    };
    for (const auto& row : cases) {
        // Names the row in a failure message, since the comparison below is the same line for the
        // whole table.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(call(row.command, row.body, row.window), row.expected);
    }
    // One row toggled the window, which started unmaximized, so it ends maximized; a second toggle
    // row would turn this around. The cast relies on the headless application making its windows
    // as HeadlessWindow.
    EXPECT_TRUE(static_cast<tools::HeadlessWindow*>(app.window("main"))->maximized());
    // One address out of five rows. The one with a user name, the file address, the one with a
    // named application and the null one were refused before the desktop was asked.
    EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://example.com/a"}));
    // What is left after the shortcut rows: "Ctrl+K" was registered and removed again, "Ctrl+J"
    // fell with the refused list, and "Alt+M" remains under the window and channel that registered
    // it.
    EXPECT_EQ(desktop.grabs, (std::map<std::string, std::string>{{"Alt+M", "control-center#3"}}));
    EXPECT_EQ(call("plugin:global-shortcut|unregister_all"), (Answer{true, "null"}));
    EXPECT_TRUE(desktop.grabs.empty());
}

TEST_F(ShellCommands, ListenersAreKeptPerWindowUntilUnlistened) {
    // The handler number doubles as the listener's id: `listen` answers it, and `unlisten` takes
    // it back as `eventId`. Here two handlers of one window wait for the same event.
    EXPECT_TRUE(call("plugin:event|listen", R"({"event":"deep-link://new-url","handler":1})").ok);
    EXPECT_TRUE(call("plugin:event|listen", R"({"event":"deep-link://new-url","handler":2})").ok);
    EXPECT_TRUE(app.event_listeners().listens("main", "deep-link://new-url"));
    // The calls came from "main", so the other window must not count as listening although it
    // belongs to the same application.
    EXPECT_FALSE(app.event_listeners().listens("control-center", "deep-link://new-url"));
    EXPECT_TRUE(call("plugin:event|unlisten", R"({"event":"deep-link://new-url","eventId":1})").ok);
    EXPECT_TRUE(app.event_listeners().listens("main", "deep-link://new-url")) << "listener 2 is still there";
    EXPECT_TRUE(call("plugin:event|unlisten", R"({"event":"deep-link://new-url","eventId":2})").ok);
    EXPECT_FALSE(app.event_listeners().listens("main", "deep-link://new-url"));

    // Before any link is set the command answers null, as the table above shows. With links it
    // answers a JSON list, even for a single one.
    app.set_deep_links({"wrenfold://task/42"});
    EXPECT_EQ(call("plugin:deep-link|get_current"), (Answer{true, R"(["wrenfold://task/42"])"}));
}

TEST_F(ShellCommands, TheFileDialogAnswersWhenTheUserHasAndThePageMayShowWhatWasPicked) {
    tests::TempDir folder;
    tests::write_file(folder.path() / "one.png", "1");
    tests::write_file(folder.path() / "two.png", "2");
    const std::string one = folder.at("one.png");
    const std::string two = folder.at("two.png");

    // The filter list is partly malformed on purpose. The first filter has no name and a number
    // among its extensions, and the second is plain text. The checks below expect one filter,
    // named "Files" by default, with "png" alone: bad parts are dropped and the call is not
    // refused.
    const auto picked = send("plugin:dialog|open",
                             R"({"options":{"multiple":true,"filters":[{"extensions":["png",1]},"x"]}})");
    EXPECT_FALSE(picked->has_value()) << "the answer waits for the user";
    // Stops the test if no callback was stored, as calling it further down would throw.
    ASSERT_TRUE(desktop.file_done);
    // The dialog belongs to the window whose page sent the command.
    EXPECT_EQ(desktop.file_parent, app.window("main"));
    EXPECT_EQ(desktop.file_options.title, "Choose files");
    EXPECT_TRUE(desktop.file_options.multiple);
    // Has to be fatal: the next lines index element 0.
    ASSERT_EQ(desktop.file_options.filters.size(), 1U);
    EXPECT_EQ(desktop.file_options.filters[0].name, "Files");
    EXPECT_EQ(desktop.file_options.filters[0].extensions, (std::vector<std::string>{"png"}));
    // Taken before the user has picked, so that the same lookup succeeding below is shown to come
    // from the pick and not from an earlier grant.
    EXPECT_FALSE(app.asset_scope().resolve(one).has_value());
    // Plays the user's choice. This one call completes the waiting reply with both paths as a JSON
    // list and lets the asset scope resolve them.
    desktop.file_done({one, two});
    EXPECT_EQ(**picked, (Answer{true, json({one, two}).dump()}));
    EXPECT_EQ(app.asset_scope().resolve(one), one);
    EXPECT_EQ(app.asset_scope().resolve(two), two);

    // The options stand at the top level here and under "options" above; the command reads both
    // shapes.
    const auto cancelled = send("plugin:dialog|open", R"({"directory":true,"title":"Pick a folder"})");
    EXPECT_TRUE(desktop.file_options.directory);
    EXPECT_EQ(desktop.file_options.title, "Pick a folder");
    // An empty list means the user cancelled. The page then receives null, not an empty list, and
    // the call still counts as a success.
    desktop.file_done({});
    EXPECT_EQ(**cancelled, (Answer{true, "null"}));

    const auto shown = send("plugin:dialog|message", R"({"kind":"warning","message":"Careful","title":"Wrenfold"})");
    EXPECT_EQ(desktop.message_options.kind, shell::MessageDialogOptions::Kind::Warning);
    EXPECT_EQ(desktop.message_options.message, "Careful");
    EXPECT_EQ(desktop.message_options.title, "Wrenfold");
    ASSERT_TRUE(desktop.message_done);
    desktop.message_done(true);
    EXPECT_EQ(**shown, (Answer{true, "true"}));
}

// A folder is picked for the screenshot folder setting, which grants it while it is the chosen
// folder and takes the grant back when it is replaced or cleared. The dialog grants none itself:
// such a grant would stay after both, and after a choice the setting refused.
TEST_F(ShellCommands, TheFileDialogGrantsEachPickedFileOnceAndNoPickedFolder) {
    tests::TempDir folder;
    tests::write_file(folder.path() / "one.png", "1");
    const std::string one = folder.at("one.png");

    // Without "multiple" the answer is a single string instead of a list, which the comparison
    // below pins down.
    const auto chosen = send("plugin:dialog|open", R"({"options":{"directory":true}})");
    ASSERT_TRUE(desktop.file_done);
    desktop.file_done({folder.path().string()});
    EXPECT_EQ(**chosen, (Answer{true, quoted(folder.path().string())}));
    // The file lies inside the picked folder and exists, so a grant of the folder would have made
    // it resolvable.
    EXPECT_EQ(app.asset_scope().resolve(one), std::nullopt);
    EXPECT_TRUE(app.asset_scope().empty());

    // Three dialogs naming the same file twice make six picks and must leave one grant. The answer
    // still repeats the file, as the page gets back what was picked; the duplicates are dropped in
    // the scope alone.
    for (int i = 0; i < 3; ++i) {
        const auto picked = send("plugin:dialog|open", R"({"options":{"multiple":true}})");
        desktop.file_done({one, one});
        EXPECT_EQ(**picked, (Answer{true, json({one, one}).dump()}));
    }
    EXPECT_EQ(app.asset_scope().resolve(one), one);
    EXPECT_EQ(app.asset_scope().grant_count(), 1U);
}

TEST_F(ShellCommands, WithoutADesktopWhatNeedsOneIsNotFoundAndTheRestIsServed) {
    // Replaces the pointer the fixture set. The `desktop` object itself lives on, so its records
    // can still be checked at the end.
    app.set_desktop(nullptr);
    for (const auto* command : {"plugin:opener|open_url", "plugin:dialog|open", "plugin:dialog|message",
                                "plugin:global-shortcut|register", "plugin:global-shortcut|is_registered"}) {
        SCOPED_TRACE(command);
        // One body carries the address, the shortcut and the handler, so that these arguments are
        // present whichever command reads them and the missing desktop is what decides the answer.
        EXPECT_EQ(call(command, R"({"url":"https://example.com/","shortcut":"Ctrl+K","handler":1})"),
                  (Answer{false, quoted("Command " + std::string(command) + " not found")}));
    }
    // Resolving directories and keeping listeners need the application alone and go on working.
    EXPECT_EQ(call("plugin:path|resolve_directory", R"({"directory":"appConfig"})"),
              (Answer{true, quoted("/home/u/.config/com.wrenfold.desktop")}));
    EXPECT_EQ(call("plugin:event|listen", R"({"event":"e","handler":1})"), (Answer{true, "1"}));
    EXPECT_TRUE(desktop.opened.empty());
}

// The headless opener stands in for the desktop's default handlers in the command runner and
// the tests: what the backend opens is read back from the file the variable names.
TEST(HeadlessOpener, WritesEachURLItTakesAsALineOfTheNamedFile) {
    tests::TempDir dir;
    const auto record = dir.path() / "opened";
    tools::HeadlessApp headless{shell::AppContext{}};

    // The variable belongs to the whole process, so the test first clears whatever the environment
    // brought along. Without it there is no place to record and the URL is not taken.
    ASSERT_EQ(::unsetenv(tools::opened_urls_variable), 0);
    EXPECT_FALSE(headless.open_url("codex://threads/a"));
    // A variable that is set but empty counts like one that is not set.
    ASSERT_EQ(::setenv(tools::opened_urls_variable, "", 1), 0);
    EXPECT_FALSE(headless.open_url("codex://threads/a"));

    ASSERT_EQ(::setenv(tools::opened_urls_variable, record.c_str(), 1), 0);
    // Two URLs in a row show that the second is added after the first and does not replace the
    // file's content.
    EXPECT_TRUE(headless.open_url("codex://threads/a"));
    EXPECT_TRUE(headless.open_url("https://example.com/b?c=d"));
    // A line break would make one URL read as two; an empty URL is none.
    EXPECT_FALSE(headless.open_url("codex://threads/a\ncodex://threads/b"));
    EXPECT_FALSE(headless.open_url(""));
    // Exactly the two accepted URLs, each ended by a line break. The refused ones left neither
    // text nor an empty line.
    EXPECT_EQ(tests::read_file(record), "codex://threads/a\nhttps://example.com/b?c=d\n");

    // The parent folder does not exist, so the file cannot be opened; the opener reports that as a
    // URL not taken.
    ASSERT_EQ(::setenv(tools::opened_urls_variable, (dir.path() / "missing" / "opened").c_str(), 1), 0);
    EXPECT_FALSE(headless.open_url("codex://threads/a"));
    // Leaves no setting behind for tests that run later in the same process.
    ASSERT_EQ(::unsetenv(tools::opened_urls_variable), 0);
}

}  // namespace
}  // namespace wrenfold::command_dispatch
