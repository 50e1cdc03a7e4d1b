#include "app/run.h"

#include "app/context.h"
#include "app/desktop_module.h"
#include "app/embedded_page.h"
#include "app/setup.h"
#include "codex_app_server/codex_app_server.h"
#include "command_dispatch/command_dispatch.h"
#include "commands/runtime_service.h"
#include "shell/asset_scope.h"
#include "shell/blocking_pool.h"
#include "shell/paths.h"
#include "shell/shell.h"
#include "shell/state_registry.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::app {
namespace {

constexpr int fatal_status = 101;
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
constexpr std::size_t blocking_workers = 8;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(fatal_status);
}

struct ContextJob {
    std::optional<shell::AppContext> context;
    std::string failure;
};

void* build_context_on_thread(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    try {
#ifdef WRENFOLD_TESTS
        job->context = build_context(embedded_page(), &test_fixture_pages());
#else
        job->context = build_context(embedded_page(), nullptr);
#endif
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack, and joined before anything
// of the shell starts.
shell::AppContext build_context_thread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, context_stack_size);
    ContextJob job;
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attributes, &build_context_on_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    if (!job.context) fatal("the generated application context failed during creation: " + job.failure);
    return std::move(*job.context);
}

std::vector<shell::PluginRegistration> plugins() {
    return {
        {shell::PluginKind::DeepLink, false},    {shell::PluginKind::Opener, true},
        {shell::PluginKind::Dialog, false},      {shell::PluginKind::GlobalShortcut, false},
        {shell::PluginKind::NativePanel, false},
    };
}

// The shell sees only the deep links of the command line; every other argument is ignored, so
// an unknown option cannot stop the start.
std::vector<std::string> shell_arguments(std::span<char* const> arguments, const shell::AppContext& context) {
    std::vector<std::string> kept;
    kept.emplace_back(arguments.empty() ? "wrenfold" : arguments[0]);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument(arguments[i]);
        for (const auto& scheme : context.deep_link_schemes) {
            if (argument.size() > scheme.size() + 1 && argument.starts_with(scheme) && argument[scheme.size()] == ':') {
                kept.emplace_back(argument);
            }
        }
    }
    return kept;
}

}  // namespace

void run(std::span<char* const> arguments) {
    // A user whose widget says nothing about Codex can read on the terminal which Codex it tried.
    commands::enable_codex_status_reports();
    shell::ShellLaunch launch;
    launch.builder.plugins = plugins();
    launch.builder.setup = [](shell::AppHandle& app) { return setup(app); };
    launch.builder.window_event = &handle_window_event;

    static const shell::AppContext context = build_context_thread();
    launch.context = &context;

    const auto executable = shell::executable_path();
    if (!executable) fatal("failed to run Wrenfold Quarn: " + executable.error());
    const auto entry = load_desktop_module(desktop_module_path(*executable), *executable);
    if (!entry) fatal("failed to run Wrenfold Quarn: " + entry.error());

    static shell::StateRegistry states;
    static shell::AssetScope asset_scope;
    static shell::BlockingPool blocking_pool(blocking_workers);
    // Made after the states, so that, should the statics ever be destroyed, the dispatcher's
    // command lane is joined before the states its commands use are gone.
    static command_dispatch::Dispatcher commands(command_dispatch::command_table());
    launch.builder.command_handler = &commands;
    launch.states = &states;
    launch.asset_scope = &asset_scope;
    launch.blocking_pool = &blocking_pool;
    launch.paths = shell::desktop_paths(context.product.identifier);
    launch.arguments = shell_arguments(arguments, context);

    const auto outcome = static_cast<shell::DesktopExit>((*entry)(&launch));
    switch (outcome) {
        case shell::DesktopExit::Ended:
            // Codex children would outlive us waiting on their standard input.
            codex_app_server::end_all_app_server_children();
            std::fflush(nullptr);
            // The states and worker threads (the pool's, the command lane) end with the process;
            // nothing is torn down one by one.
            std::_Exit(0);
        case shell::DesktopExit::SetupFailed: fatal("Failed to setup app: " + launch.error);
        case shell::DesktopExit::RunFailed: break;
    }
    fatal("failed to run Wrenfold Quarn: " + launch.error);
}

}  // namespace wrenfold::app
