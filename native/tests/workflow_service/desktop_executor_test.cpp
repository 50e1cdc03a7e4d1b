// The desktop executor over the headless application: each action is carried out on the main
// thread (the test's, which drains the posted work) while a run's thread waits, with the fixed
// texts of every refusal, and a run still waiting for the main thread when the application ends.

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "tools/headless_app.h"
#include "workflow/workflow_builders.h"
#include "workflow_service/desktop_executor.h"
#include "workflow_service/workflow_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::workflow_service {
namespace {

namespace fs = std::filesystem;
using workflow::WorkflowAction;

// Clears the windows so that the application starts with none, whatever a default context holds.
shell::AppContext empty_context() {
    shell::AppContext context;
    context.windows.clear();
    return context;
}

// The order of the fields matters. `entries` is made from `dir`, and the executor is given `app`
// and a callback that uses the two control centre fields, so all of these are built before it and
// destroyed after it. The callback captures `this`, so a Desk must stay where it was made.
struct Desk {
    tests::TempDir dir;
    fs::path entries = dir.path() / "launched";
    tools::HeadlessApp app{empty_context()};
    std::vector<std::thread::id> control_center_threads;
    std::optional<std::string> control_center_refusal;
    // Stands in for opening the control centre: it notes the thread it was called on and answers
    // with the refusal a test has set, where nullopt means that it opened.
    DesktopWorkflowActionExecutor executor{app, [this](shell::AppHandle&) {
                                               control_center_threads.push_back(std::this_thread::get_id());
                                               return control_center_refusal;
                                           }};

    // The environment belongs to the whole process, so only one Desk may live at a time, and the
    // destructor removes the variable so that the next test does not inherit it.
    Desk() { ::setenv(tools::launched_entries_variable, entries.c_str(), 1); }
    ~Desk() { ::unsetenv(tools::launched_entries_variable); }

    // The action's result, carried out from a thread of its own as a run would.
    std::string run(WorkflowAction::Kind kind) {
        // Shared by both threads: the run's thread sets it under the application's lock, and the
        // main thread waits for it to hold a value.
        std::optional<std::string> outcome;
        std::thread run_thread([&] {
            workflow::ExecutionContext context(std::map<std::string, std::string>{},
                                               std::make_shared<workflow::CancellationNode>());
            // Carried out before the lock is taken. execute() waits for the main thread to do the
            // work, and holding the lock meanwhile could keep that thread from its queue.
            auto done = executor.execute(WorkflowAction{std::move(kind)}, context);
            std::lock_guard lock(app.mutex());
            outcome = done ? "ok" : done.error().text();
            // Without the wake the main thread could sleep on after the outcome is set, as nothing
            // else need be posted.
            app.wake();
        });
        app.run_until([&] { return outcome.has_value(); });
        // The thread uses this function's locals by reference, so it must end before they go;
        // destroying a thread not yet joined would also end the process.
        run_thread.join();
        return *outcome;
    }
    // The file appears with the first launch, so a missing one reads as nothing launched.
    std::string launched() const { return fs::exists(entries) ? tests::read_file(entries) : ""; }
};

TEST(DesktopWorkflowActionExecutor, DesktopEntriesAreTheOnlyThingsLaunched) {
    Desk desk;
    const fs::path entry = desk.dir.path() / "Editor.desktop";
    tests::write_file(entry, "[Desktop Entry]\nType=Application\nName=Editor\nExec=true\n");
    // Executable on purpose, so the refusal cannot come from a missing permission.
    tests::write_file(desk.dir.path() / "tool", "#!/bin/sh\n", 0755);
    // A folder with the right suffix shows that the name alone is not enough.
    fs::create_directory(desk.dir.path() / "Folder.desktop");
    const std::pair<std::string, std::string> cases[] = {
        {entry.string(), "ok"},
        {(desk.dir.path() / "tool").string(), "the selected path could not be opened"},
        {(desk.dir.path() / "Folder.desktop").string(), "the selected path could not be opened"},
        {(desk.dir.path() / "Missing.desktop").string(), "the selected path could not be opened"},
        {"C:\\Apps\\Editor.desktop", "the selected path could not be opened"},
        {"\\\\server\\share\\Editor.desktop", "the selected path could not be opened"},
    };
    for (const auto& [path, outcome] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(desk.run(WorkflowAction::LaunchApp{path}), outcome);
    }
    // Only the entry reached the launcher.
    EXPECT_EQ(desk.launched(), entry.string() + "\n");
}

TEST(DesktopWorkflowActionExecutor, ARefusedLaunchHasTheFixedText) {
    Desk desk;
    ::unsetenv(tools::launched_entries_variable);
    const fs::path entry = desk.dir.path() / "Editor.desktop";
    // A regular file with the right suffix, yet with the variable unset it is refused in the same
    // words as a bad path: the caller cannot tell the two apart.
    tests::write_file(entry, "[Desktop Entry]\n");
    EXPECT_EQ(desk.run(WorkflowAction::LaunchApp{entry.string()}), "the selected path could not be opened");
}

TEST(DesktopWorkflowActionExecutor, TheControlCentreOpensOnTheMainThreadAndOtherProvidersFail) {
    Desk desk;
    const auto main_thread = std::this_thread::get_id();
    EXPECT_EQ(desk.run(WorkflowAction::Provider{"vellumgate", "open_control_center", nlohmann::json{{"panel", "x"}}}),
              "ok");
    // Desk::run calls the executor from another thread, so a callback run directly by execute()
    // would have left a different id here.
    ASSERT_EQ(desk.control_center_threads, std::vector<std::thread::id>{main_thread});
    // The callback's own text becomes the action's error unchanged.
    desk.control_center_refusal = "the control centre could not be shown";
    EXPECT_EQ(desk.run(WorkflowAction::Provider{"vellumgate", "open_control_center", std::nullopt}),
              "the control centre could not be shown");
    // Both names are matched exactly: a capital letter in the provider or "centre" for "center" in
    // the operation is enough to fail.
    const WorkflowAction::Provider others[] = {
        {"Vellumgate", "open_control_center", std::nullopt},
        {"vellumgate", "open_control_centre", std::nullopt},
        {"codex", "start_turn", nlohmann::json::object()},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.provider + "/" + other.operation);
        EXPECT_EQ(desk.run(other), "provider action requires an active managed provider session");
    }
    // One call for the opening and one for the refusal; the three other providers added none.
    EXPECT_EQ(desk.control_center_threads.size(), 2U);
}

TEST(DesktopWorkflowActionExecutor, CommandsNeverRun) {
    Desk desk;
    // The command would create this file, so its absence shows that nothing ran, which the error
    // text alone would not.
    const fs::path marker = desk.dir.path() / "ran";
    EXPECT_EQ(desk.run(WorkflowAction::RunCommand{"/bin/touch", {marker.string()}}),
              "command actions are disabled unless an executable is explicitly allowlisted");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(DesktopWorkflowActionExecutor, UrlsAndPathsGoToTheOpener) {
    Desk desk;
    const fs::path opened = desk.dir.path() / "opened";
    ::setenv(tools::opened_urls_variable, opened.c_str(), 1);
    // The space makes the escaping visible: the opener is given a file URI ending in My%20Folder.
    fs::create_directory(desk.dir.path() / "My Folder");
    EXPECT_EQ(desk.run(WorkflowAction::OpenUrl{"https://example.com/a?b=c"}), "ok");
    EXPECT_EQ(desk.run(WorkflowAction::OpenPath{(desk.dir.path() / "My Folder").string()}), "ok");
    // Paths that name nothing here never reach the opener.
    EXPECT_EQ(desk.run(WorkflowAction::OpenPath{(desk.dir.path() / "missing").string()}),
              "the selected path could not be opened");
    EXPECT_EQ(desk.run(WorkflowAction::OpenPath{"C:\\Users"}), "the selected path could not be opened");
    ::unsetenv(tools::opened_urls_variable);
    // Two lines for four actions, in the order they ran; either refused path would have added a
    // third.
    EXPECT_EQ(tests::read_file(opened),
              "https://example.com/a?b=c\n" + file_uri((desk.dir.path() / "My Folder").string()) + "\n");
}

TEST(DesktopWorkflowActionExecutor, TheOpenerGetsOnlyTheUrlValidationChecked) {
    Desk desk;
    const fs::path opened = desk.dir.path() / "opened";
    ::setenv(tools::opened_urls_variable, opened.c_str(), 1);
    // The text, and what the opener is given; none when it is never opened.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  https://b.example", std::nullopt},
        {"https:\\c.example", std::nullopt},
        {"https:///d", std::nullopt},
        {"https://e.example/\x01x", std::nullopt},
        {"https://a.example/\nfile:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https://example.com/path?q=1#f", "https://example.com/path?q=1#f"},
        {"HTTPS://EXAMPLE.COM", "https://example.com/"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
    };
    // Collects, in the order of the cases, one line for each URL that should be opened. A refused
    // text adds nothing, so the comparison at the end fails if one got through.
    std::string expected;
    // What reaches the opener is the parsed address and not the text as typed: the upper-case case
    // arrives in lower case and with a slash for its empty path.
    for (const auto& [url, opened_as] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(desk.run(WorkflowAction::OpenUrl{url}), opened_as ? "ok" : "the selected URL could not be opened");
        if (opened_as) expected += *opened_as + "\n";
    }
    ::unsetenv(tools::opened_urls_variable);
    EXPECT_EQ(tests::read_file(opened), expected);
}

TEST(DesktopWorkflowActionExecutor, PathsAndUrlsWithoutAnOpenerFailWithTheirTexts) {
    Desk desk;
    // This desk never names a file for opened URLs, so the headless opener refuses even a sound
    // address and an existing folder.
    EXPECT_EQ(desk.run(WorkflowAction::OpenUrl{"https://example.com/"}), "the selected URL could not be opened");
    EXPECT_EQ(desk.run(WorkflowAction::OpenPath{desk.dir.path().string()}), "the selected path could not be opened");
    EXPECT_EQ(desk.run(WorkflowAction::OpenPath{(desk.dir.path() / "missing").string()}),
              "the selected path could not be opened");
}

// The main thread never runs its queue here, so the run's first action waits until the
// application ends. Its end drops that work and any posted after it, so the run goes on to its
// end, and the service joins it before the application's queue and lock are gone.
TEST(DesktopWorkflowActionExecutor, TheApplicationsEndLetsARunWaitingForTheMainThreadEnd) {
    // Outside the block, so the run's file can still be read once the application and the service
    // are gone.
    tests::TempDir dir;
    const fs::path base = dir.path() / "workflow-engine";
    std::string run_id;
    {
        tools::HeadlessApp app{empty_context()};
        auto executor = std::make_shared<const DesktopWorkflowActionExecutor>(
            app, [](shell::AppHandle&) { return std::optional<std::string>(); });
        auto made = WorkflowService::create(base, executor);
        ASSERT_TRUE(made) << made.error();
        // Moving the unique_ptr on the next line does not move the service itself, so this
        // reference holds until the application's end.
        WorkflowService& service = **made;
        // The application now owns the service, so leaving the block ends both.
        app.states().manage(std::make_unique<DesktopWorkflowState>(std::move(*made)));
        // With Continue, the failure of "first" does not stop the run, which goes on to "second"
        // while the application is ending.
        const workflow::ExecutionPolicy go_on{workflow::RetryPolicy{1, 0}, std::nullopt, workflow::OnError::Continue};
        ASSERT_TRUE(service.save_workflow(
            workflow::tests::workflow("s", {workflow::tests::sequence("s", {"first", "second"}),
                                            workflow::tests::open("first", "https://example.com/1", go_on),
                                            workflow::tests::open("second", "https://example.com/2")})));
        auto started = service.start_workflow("w", {}, std::nullopt);
        ASSERT_TRUE(started) << started.error();
        run_id = started->run_id;
        // The block may end only once the first action is queued; sooner, the run might not be
        // waiting for the main thread at all.
        ASSERT_TRUE(tests::eventually([&] { return app.posted() == 1; }));
    }
    EXPECT_EQ(tests::threads_named(run_thread_name), 0U);
    const auto file = nlohmann::json::parse(tests::read_file(base / "runs" / (run_id + ".json")));
    // Both phases are right, as the test does not settle which the run meets first, the dropped
    // work or the service's stop.
    EXPECT_TRUE(file["phase"] == "failed" || file["phase"] == "cancelled") << file.dump();
}

TEST(DesktopWorkflowActionExecutor, FileUrisEscapeEverythingButUnreservedCharacters) {
    // Bytes are escaped one by one in upper-case hex, so the two-byte é becomes %C3%A9. Slashes
    // stay as they are, and a percent sign already in the path is escaped as well, so %d becomes
    // %25d.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/me/Notes", "file:///home/me/Notes"},
        {"/tmp/a b#c%d?e", "file:///tmp/a%20b%23c%25d%3Fe"},
        {"/tmp/caf\xc3\xa9", "file:///tmp/caf%C3%A9"},
        {"/x/y-z_1.~", "file:///x/y-z_1.~"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(file_uri(path), uri) << path;
}

}  // namespace
}  // namespace wrenfold::workflow_service
