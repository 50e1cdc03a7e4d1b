// The Codex desktop relaunch against the scripted desktop-app layer: every result it can give,
// with the waits run on the fake clock, the home checks, the new instance's environment, and what
// this desktop's own controller answers.

#include "codex_desktop_relaunch/codex_desktop_relaunch.h"
#include "fakes/fake_desktop_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::codex_desktop_relaunch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = CodexDesktopRelaunchResult;
using tests::FakeDesktopAppClock;
using tests::FakeDesktopAppController;
using tests::FakeInstance;
using tests::FakeOpen;

// The controller's record of a bundle lookup. It comes first in each expected list of this test
// program, because the app is looked up before the homes are checked or an instance is asked to
// quit.
const std::string app_url = "application_url com.openai.codex";
const std::string open_app = "open /Applications/Codex.app";

// An account's Codex home with its "auth.json", and the system home that holds the database.
struct Homes {
    // Lays out homes that pass the checks, so a test spoils one thing at a time. Nothing else
    // makes the profile folder, so write_file has to create the parents of "auth.json".
    Homes() {
        tests::write_file(codex_home() / "auth.json", "{}", 0600);
        fs::create_directories(sqlite_home());
    }
    [[nodiscard]] fs::path codex_home() const { return dir.path() / "codex-profiles" / "work"; }
    [[nodiscard]] fs::path sqlite_home() const { return dir.path() / ".codex"; }
    tests::TempDir dir;
};

struct ScriptedRun {
    const char* name;
    // Changes the fake controller before the relaunch starts; what it leaves alone keeps the
    // defaults of an installed app that opens and shows up at once.
    std::function<void(FakeDesktopAppController&)> script;
    Kind expected;
    // The full record in order. A missing "open" shows that the relaunch stopped before opening,
    // and an extra "quit" would fail the row as well.
    std::vector<std::string> actions;
    // Bounds of the time the relaunch took on the fake clock.
    std::chrono::milliseconds at_least = 0ms;
    // With both bounds at zero the fake clock may not move at all, so such a row also proves that
    // the result came without waiting.
    std::chrono::milliseconds at_most = 0ms;
};

// The quit, the open's completion and the app's appearance have 10 s each, counted separately.
// Rows just inside a limit, such as 9.5 s or 9.9 s, must succeed, and allow 50 ms for the step at
// which the change is noticed; rows beyond it must end at 10 s exactly where no earlier wait adds
// to it.
TEST(CodexDesktopRelaunch, GivesEachResultItsScriptCalledFor) {
    const ScriptedRun runs[] = {
        {"an app that is not running is opened at once", [](auto&) {}, Kind::Relaunched, {app_url, open_app}},
        {"a running instance is asked to quit, then the app is opened",
         [](auto& app) { app.instances = {{.id = 1}}; },
         Kind::Relaunched,
         {app_url, "quit 1", open_app}},
        {"an instance that has already ended is not asked",
         [](auto& app) {
             // Instance 1 has ended but is still listed, so the list alone does not say who must
             // be asked.
             app.instances = {{.id = 1, .terminated = true}, {.id = 2}};
         },
         Kind::Relaunched,
         {app_url, "quit 2", open_app}},
        {"the second of two instances refuses: the first stays asked",
         [](auto& app) {
             // The refusal comes after instance 1 was asked, and that request is not taken back.
             // The app is not opened either.
             app.instances = {{.id = 1}, {.id = 2, .refuses_quit = true}};
         },
         Kind::QuitDeclined,
         {app_url, "quit 1", "quit 2"}},
        {"a refusal is final: nobody after it is asked",
         [](auto& app) {
             // The reverse order of the row above: instance 2 does not appear in the actions.
             app.instances = {{.id = 1, .refuses_quit = true}, {.id = 2}};
         },
         Kind::QuitDeclined,
         {app_url, "quit 1"}},
        {"an app that quits after 9.5 s is still reopened",
         [](auto& app) { app.instances = {{.id = 1, .quits_after = 9500ms}}; },
         Kind::Relaunched,
         {app_url, "quit 1", open_app},
         9500ms,
         9550ms},
        {"an app still running 10 s after the request times out",
         [](auto& app) { app.instances = {{.id = 1, .quits_after = 10500ms}}; },
         Kind::QuitTimedOut,
         {app_url, "quit 1"},
         10000ms,
         10000ms},
        {"an app that never quits times out",
         [](auto& app) { app.instances = {{.id = 1, .quits_after = std::nullopt}}; },
         Kind::QuitTimedOut,
         {app_url, "quit 1"},
         10000ms,
         10000ms},
        {"an open that completes with an error fails without waiting for the app",
         [](auto& app) { app.open.no_error = false; },
         Kind::ReopenFailed,
         {app_url, open_app}},
        {"an open that hands back no application fails",
         [](auto& app) { app.open.application_returned = false; },
         Kind::ReopenFailed,
         {app_url, open_app}},
        {"a completion let go of without a call fails at once",
         [](auto& app) { app.open.completion = FakeOpen::Completion::Drops; },
         Kind::ReopenFailed,
         {app_url, open_app}},
        {"a completion that never comes fails after 10 s",
         [](auto& app) { app.open.completion = FakeOpen::Completion::Keeps; },
         Kind::ReopenFailed,
         {app_url, open_app},
         10000ms,
         10000ms},
        {"a completion after 9.9 s is still taken",
         [](auto& app) { app.open.completes_after = 9900ms; },
         Kind::Relaunched,
         {app_url, open_app},
         9900ms,
         9950ms},
        {"an app that never shows up as running fails 10 s after the completion",
         [](auto& app) {
             // The wait for the app starts at the completion and not at the open, so 2 s + 10 s
             // gives the 12 s expected below.
             app.open.completes_after = 2000ms;
             app.open.appears_after = std::nullopt;
         },
         Kind::ReopenFailed,
         {app_url, open_app},
         12000ms,
         12050ms},
        {"an app that shows up 9.5 s after the completion is relaunched",
         [](auto& app) { app.open.appears_after = 9500ms; },
         Kind::Relaunched,
         {app_url, open_app},
         9500ms,
         9550ms},
        {"no application for the bundle identifier",
         [](auto& app) { app.installed_at = std::nullopt; },
         Kind::AppNotFound,
         {app_url}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        Homes homes;
        // Declared before the controller that is given it, so it is destroyed after it.
        FakeDesktopAppClock clock;
        FakeDesktopAppController app(clock);
        run.script(app);
        // The same clock goes to the relaunch and to the fake app. Waiting moves it forward, and
        // that is what lets an instance with quits_after reach its end.
        EXPECT_EQ(relaunch_codex_desktop(homes.codex_home(), homes.sqlite_home(), app, clock), run.expected);
        EXPECT_EQ(app.actions(), run.actions);
        EXPECT_GE(clock.elapsed(), run.at_least);
        // The larger of the two bounds is used, so a row that set just the lower one would demand
        // that exact time.
        EXPECT_LE(clock.elapsed(), std::max(run.at_least, run.at_most));
    }
}

// Each layout spoils a single point of good homes. The lookup is allowed before the check, but no
// instance may be asked to quit for homes that cannot be handed to the new one.
TEST(CodexDesktopRelaunch, RefusesHomesItCannotVerifyBeforeTouchingTheApp) {
    struct Layout {
        const char* name;
        // Changes the homes; answers the codex home and sqlite home to pass.
        std::function<std::pair<fs::path, fs::path>(const Homes&)> make;
    };
    // Returns the link, so a layout can create it and pass it on in one expression.
    const auto link_to = [](const fs::path& target, const fs::path& link) {
        fs::create_directory_symlink(target, link);
        return link;
    };
    const Layout layouts[] = {
        {"a codex home that is a symbolic link to a directory",
         [&](const Homes& h) {
             return std::pair{link_to(h.codex_home(), h.dir.path() / "work-link"), h.sqlite_home()};
         }},
        {"the same link with a trailing separator",
         [&](const Homes& h) {
             // Appending an empty path adds a separator. The system follows a link written with a
             // trailing slash, so looking at this path as it stands would show the directory and
             // hide the link.
             return std::pair{link_to(h.codex_home(), h.dir.path() / "work-link") / "", h.sqlite_home()};
         }},
        {"a codex home that does not exist",
         [](const Homes& h) {
             return std::pair{h.dir.path() / "gone", h.sqlite_home()};
         }},
        {"a codex home that is a file",
         [](const Homes& h) {
             tests::write_file(h.dir.path() / "file", "x");
             return std::pair{h.dir.path() / "file", h.sqlite_home()};
         }},
        {"no auth.json",
         [](const Homes& h) {
             fs::remove(h.codex_home() / "auth.json");
             return std::pair{h.codex_home(), h.sqlite_home()};
         }},
        {"an auth.json that is a symbolic link, even to a file beside it",
         [](const Homes& h) {
             // The link's target is relative and resolves in the link's own folder, so it points
             // at a good file. The refusal is about the link and not about where it leads.
             fs::rename(h.codex_home() / "auth.json", h.codex_home() / "auth-real.json");
             fs::create_symlink("auth-real.json", h.codex_home() / "auth.json");
             return std::pair{h.codex_home(), h.sqlite_home()};
         }},
        {"an auth.json that is a directory",
         [](const Homes& h) {
             // The file has to go first, because a directory cannot be created under a name that
             // is taken.
             fs::remove(h.codex_home() / "auth.json");
             fs::create_directory(h.codex_home() / "auth.json");
             return std::pair{h.codex_home(), h.sqlite_home()};
         }},
        {"a sqlite home that is a symbolic link",
         [&](const Homes& h) {
             return std::pair{h.codex_home(), link_to(h.sqlite_home(), h.dir.path() / "system-link")};
         }},
        {"a sqlite home that does not exist",
         [](const Homes& h) {
             return std::pair{h.codex_home(), h.dir.path() / "no-system"};
         }},
        {"a codex home whose path is not UTF-8",
         [](const Homes& h) {
             // The byte 0xe9 opens a longer sequence in UTF-8 and nothing follows it, so the name
             // is not valid text although the file system takes it.
             const fs::path odd = h.dir.path() / "caf\xe9";
             // The home is complete apart from its name, so a missing "auth.json" cannot be the
             // reason for the refusal.
             tests::write_file(odd / "auth.json", "{}", 0600);
             return std::pair{odd, h.sqlite_home()};
         }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Homes homes;
        const auto [codex_home, sqlite_home] = layout.make(homes);
        FakeDesktopAppClock clock;
        FakeDesktopAppController app(clock);
        // A running instance that would agree to quit, so that a check made too late would show up
        // as "quit 1" in the actions.
        app.instances = {{.id = 1}};
        EXPECT_EQ(relaunch_codex_desktop(codex_home, sqlite_home, app, clock), Kind::HomeUnverified);
        EXPECT_EQ(app.actions(), std::vector<std::string>{app_url});
    }
}

// A link above the home is accepted, unlike a home that is a link itself. The paths are then
// resolved before they are handed over, so the new instance does not depend on the link.
TEST(CodexDesktopRelaunch, TheNewInstanceGetsThisEnvironmentWithTheCanonicalHomes) {
    Homes homes;
    // The caller reaches both homes through a linked parent folder.
    const fs::path linked = homes.dir.path() / "linked";
    fs::create_directory_symlink(homes.dir.path(), linked);
    // The caller's own value, which must be replaced and not passed on. The next variable is the
    // counterpart: unrelated ones are inherited as they are.
    ASSERT_EQ(::setenv("CODEX_HOME", "/somewhere/else", 1), 0);
    ASSERT_EQ(::setenv("WRENFOLD_RELAUNCH_TEST", "kept", 1), 0);

    FakeDesktopAppClock clock;
    FakeDesktopAppController app(clock);
    ASSERT_EQ(relaunch_codex_desktop(linked / "codex-profiles" / "work", linked / ".codex", app, clock),
              Kind::Relaunched);

    const auto configurations = app.configurations();
    // Guards front(), and shows that the app was opened exactly once.
    ASSERT_EQ(configurations.size(), 1u);
    const auto& opened = configurations.front();
    EXPECT_TRUE(opened.activates);
    EXPECT_FALSE(opened.adds_to_recent_items);
    EXPECT_TRUE(opened.creates_new_instance);
    // Canonical on the expected side too, because the temporary folder may itself be reached
    // through a link. A missing variable makes at() throw, which fails the test.
    EXPECT_EQ(opened.environment.at("CODEX_HOME"), fs::canonical(homes.codex_home()).string());
    EXPECT_EQ(opened.environment.at("CODEX_SQLITE_HOME"), fs::canonical(homes.sqlite_home()).string());
    EXPECT_EQ(opened.environment.at("WRENFOLD_RELAUNCH_TEST"), "kept");
    // Comparing a string with a null pointer is undefined, so the variable must exist before it is
    // compared.
    ASSERT_NE(std::getenv("PATH"), nullptr);
    EXPECT_EQ(opened.environment.at("PATH"), std::getenv("PATH"));
}

TEST(CodexDesktopRelaunch, TakesACompletionFromAnotherThread) {
    Homes homes;
    // The real clock for the controller and the relaunch alike, since the 120 ms pass on another
    // thread in real time.
    FakeDesktopAppController app(platform::real_desktop_app_clock());
    app.open.completion = FakeOpen::Completion::Thread;
    app.open.completes_after = 120ms;
    EXPECT_EQ(relaunch_codex_desktop(homes.codex_home(), homes.sqlite_home(), app, platform::real_desktop_app_clock()),
              Kind::Relaunched);
    // Confirms that the result rests on a completion that did arrive.
    EXPECT_TRUE(app.completed_at().has_value());
}

// Uses the platform's own controller instead of the fake, so it expects a machine where the Codex
// app is neither installed nor running.
TEST(CodexDesktopRelaunch, ThisDesktopHasNoCodexAppToRelaunch) {
    Homes homes;
    auto& controller = platform::desktop_app_controller();
    EXPECT_EQ(controller.application_url(platform::codex_desktop_bundle_identifier), std::nullopt);
    EXPECT_TRUE(controller.running_applications(platform::codex_desktop_bundle_identifier).empty());
    EXPECT_FALSE(controller.has_running_application(platform::codex_desktop_bundle_identifier));
    // Answered at once, whatever the homes: they guard only what the app would be handed.
    EXPECT_EQ(relaunch_codex_desktop(homes.codex_home(), homes.sqlite_home()), Kind::AppNotFound);
    // Both homes are missing, which gives HomeUnverified when an app is found. AppNotFound here
    // pins the order: lookup first, homes second.
    EXPECT_EQ(relaunch_codex_desktop(homes.dir.path() / "gone", homes.dir.path() / "gone"), Kind::AppNotFound);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_relaunch
