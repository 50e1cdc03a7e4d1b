#pragma once

// The bodies of the shell's own commands ("plugin:<namespace>|<command>"), which every page of
// the application may call through the same bridge as the system's own. They run on the main
// thread. What needs no display is done here; the rest goes to the desktop's services, and an
// application without a desktop answers those commands as it answers a name nothing serves.

#include "command_dispatch/command_dispatch.h"
#include "shell/shell.h"

#include <optional>
#include <string>
#include <vector>

namespace wrenfold::command_dispatch {

// The shell's commands read their arguments leniently, as the shell always has: every one needs
// an arguments object ("invalid args `args` …: expected a JSON object" otherwise, before anything
// else), and a value of another kind than the one asked for reads as absent, so that each
// command words its own refusal of a value it needs.
struct ShellArguments {};
[[nodiscard]] bool read(common::CallArguments& arguments, ShellArguments& request);

// "kind" ("info", "warning" or "error"), "title" and "message".
struct MessageDialogRequest {
    shell::MessageDialogOptions options;
};
[[nodiscard]] bool read(common::CallArguments& arguments, MessageDialogRequest& request);

// "directory", "multiple", "title", "defaultPath" and "filters" (each {"name", "extensions"}),
// wrapped in "options" or not.
struct FileDialogRequest {
    shell::FileDialogOptions options;
};
[[nodiscard]] bool read(common::CallArguments& arguments, FileDialogRequest& request);
// The options' object itself, every value of another kind passed over.
[[nodiscard]] bool read_leniently(common::RecordReader& reader, FileDialogRequest& request);

// "event", and the page's number of its listener: "handler" to listen, "eventId" to stop.
struct EventListenRequest {
    std::optional<std::string> event;
    std::optional<long long> handler;
};
[[nodiscard]] bool read(common::CallArguments& arguments, EventListenRequest& request);
struct EventUnlistenRequest {
    std::optional<std::string> event;
    std::optional<long long> event_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, EventUnlistenRequest& request);

// "shortcuts" as a list (its strings), or else one "shortcut"; and the page's "handler" channel.
struct ShortcutsRequest {
    std::vector<std::string> shortcuts;
    std::optional<long long> handler;
};
[[nodiscard]] bool read(common::CallArguments& arguments, ShortcutsRequest& request);

// "url", and "with" the application to open it with.
struct OpenUrlRequest {
    std::optional<std::string> url;
    std::optional<std::string> with;
};
[[nodiscard]] bool read(common::CallArguments& arguments, OpenUrlRequest& request);

// "directory", and "path" inside it.
struct ResolveDirectoryRequest {
    std::optional<std::string> directory;
    std::optional<std::string> path;
};
[[nodiscard]] bool read(common::CallArguments& arguments, ResolveDirectoryRequest& request);

void deep_link_get_current(Invocation& call, const ShellArguments& request);
void dialog_message(Invocation& call, const MessageDialogRequest& request);
void dialog_open(Invocation& call, const FileDialogRequest& request);
void event_listen(Invocation& call, const EventListenRequest& request);
void event_unlisten(Invocation& call, const EventUnlistenRequest& request);
void global_shortcut_is_registered(Invocation& call, const ShortcutsRequest& request);
void global_shortcut_register(Invocation& call, const ShortcutsRequest& request);
void global_shortcut_unregister(Invocation& call, const ShortcutsRequest& request);
void global_shortcut_unregister_all(Invocation& call, const ShellArguments& request);
void opener_open_url(Invocation& call, const OpenUrlRequest& request);
void path_resolve_directory(Invocation& call, const ResolveDirectoryRequest& request);
void window_internal_toggle_maximize(Invocation& call, const ShellArguments& request);
void window_scale_factor(Invocation& call, const ShellArguments& request);
void window_start_dragging(Invocation& call, const ShellArguments& request);

}  // namespace wrenfold::command_dispatch
