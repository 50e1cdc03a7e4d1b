#include "command_dispatch/shell_commands.h"

#include "common/json_text.h"
#include "shell/access_control.h"
#include "shell/asset_scope.h"
#include "shell/page_contract.h"
#include "shell/paths.h"

#include <memory>
#include <string>
#include <vector>

namespace wrenfold::command_dispatch {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Every shell command refuses arguments that are no object before it reads any of them.
bool refused_arguments(Invocation& call) {
    if (call.arguments_object() != nullptr) return false;
    call.reject_text(call.invalid("args", "expected a JSON object"));
    return true;
}

// The desktop's services; without a desktop the command is answered as a name nothing serves.
shell::DesktopServices* desktop_of(Invocation& call) {
    shell::DesktopServices* desktop = call.app().desktop();
    if (desktop == nullptr) call.reject_text(shell::command_not_found(call.command()));
    return desktop;
}

std::string text_or(const json& object, const char* key, const std::string& fallback) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

bool flag(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// "shortcuts" as a list (its strings), or else one "shortcut".
std::vector<std::string> shortcut_list(const Invocation& call) {
    std::vector<std::string> list;
    if (const json* shortcuts = call.given("shortcuts"); shortcuts != nullptr && shortcuts->is_array()) {
        for (const auto& item : *shortcuts) {
            if (item.is_string()) list.push_back(item.get<std::string>());
        }
    } else if (auto one = call.given_text("shortcut")) {
        list.push_back(std::move(*one));
    }
    return list;
}

// The page may wrap the dialog's options in "options"; they are read at either level.
shell::FileDialogOptions file_dialog_options(const json& arguments) {
    const auto wrapped = arguments.find("options");
    const json& options = wrapped != arguments.end() && wrapped->is_object() ? *wrapped : arguments;
    shell::FileDialogOptions read;
    read.directory = flag(options, "directory");
    read.multiple = flag(options, "multiple");
    read.title = text_or(options, "title", read.directory ? "Choose a folder" : "Choose files");
    read.default_path = text_or(options, "defaultPath", "");
    if (const auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const auto& entry : *filters) {
            if (!entry.is_object()) continue;
            shell::FileFilter filter{text_or(entry, "name", "Files"), {}};
            if (const auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
                for (const auto& extension : *extensions) {
                    if (extension.is_string()) filter.extensions.push_back(extension.get<std::string>());
                }
            }
            read.filters.push_back(std::move(filter));
        }
    }
    return read;
}

shell::MessageDialogOptions message_dialog_options(const json& arguments) {
    shell::MessageDialogOptions read;
    const std::string kind = text_or(arguments, "kind", "info");
    read.kind = kind == "error"     ? shell::MessageDialogOptions::Kind::Error
                : kind == "warning" ? shell::MessageDialogOptions::Kind::Warning
                                    : shell::MessageDialogOptions::Kind::Info;
    read.title = text_or(arguments, "title", "");
    read.message = text_or(arguments, "message", "");
    return read;
}

}  // namespace

void deep_link_get_current(Invocation& call) {
    if (refused_arguments(call)) return;
    const auto links = call.app().current_deep_links();
    if (links.empty()) return call.resolve_null();
    call.resolve(ordered_json(links));
}

void dialog_message(Invocation& call) {
    if (refused_arguments(call)) return;
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    std::shared_ptr<shell::CommandReply> reply = call.take_reply();
    desktop->show_message(call.app().window(call.window_label()), message_dialog_options(*call.arguments_object()),
                          [reply](bool confirmed) { reply->resolve_json(confirmed ? "true" : "false"); });
}

void dialog_open(Invocation& call) {
    if (refused_arguments(call)) return;
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    auto options = file_dialog_options(*call.arguments_object());
    std::shared_ptr<shell::CommandReply> reply = call.take_reply();
    shell::AppHandle* app = &call.app();
    const bool directory = options.directory;
    const bool multiple = options.multiple;
    desktop->choose_files(app->window(call.window_label()), options,
                          [app, reply, directory, multiple](std::vector<std::string> picked) {
                              // The files the user picked, the page may show. A picked folder is
                              // granted by the setting it is picked for, the screenshot folder,
                              // which takes the grant back when the folder is replaced or cleared;
                              // a grant made here as well would outlive both, and a choice the
                              // setting refused.
                              if (!directory) {
                                  for (const auto& path : picked) (void)app->asset_scope().allow_file(path);
                              }
                              json answer = nullptr;
                              if (!picked.empty()) answer = multiple ? json(picked) : json(picked.front());
                              reply->resolve_json(common::reply_json_text(answer));
                          });
}

void event_listen(Invocation& call) {
    if (refused_arguments(call)) return;
    // The page numbers its own listeners; unlisten names the same number.
    const auto event = call.given_text("event");
    const auto handler = call.given_integer("handler");
    if (!event) return call.reject_text(call.invalid("event", "expected a string"));
    if (!handler) return call.reject_text(call.invalid("handler", "expected an integer"));
    if (call.app().window(call.window_label()) == nullptr) return call.reject_text("no window " + call.window_label());
    call.app().event_listeners().listen(call.window_label(), *event, *handler);
    call.resolve(*handler);
}

void event_unlisten(Invocation& call) {
    if (refused_arguments(call)) return;
    const auto event = call.given_text("event");
    const auto id = call.given_integer("eventId");
    if (!event) return call.reject_text(call.invalid("event", "expected a string"));
    if (!id) return call.reject_text(call.invalid("eventId", "expected an integer"));
    call.app().event_listeners().unlisten(call.window_label(), *event, *id);
    call.resolve_null();
}

void global_shortcut_is_registered(Invocation& call) {
    if (refused_arguments(call)) return;
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    const auto shortcuts = shortcut_list(call);
    call.resolve(!shortcuts.empty() && desktop->shortcut_registered(shortcuts.front()));
}

void global_shortcut_register(Invocation& call) {
    if (refused_arguments(call)) return;
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    const auto shortcuts = shortcut_list(call);
    if (shortcuts.empty()) return call.reject_text(call.invalid("shortcuts", "expected a list of strings"));
    const auto channel = call.given_integer("handler");
    if (!channel) return call.reject_text(call.invalid("handler", "expected a channel id"));
    if (auto error = desktop->register_shortcuts(shortcuts, call.window_label(), *channel)) {
        return call.reject_text(*error);
    }
    call.resolve_null();
}

void global_shortcut_unregister(Invocation& call) {
    if (refused_arguments(call)) return;
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    desktop->unregister_shortcuts(shortcut_list(call));
    call.resolve_null();
}

void global_shortcut_unregister_all(Invocation& call) {
    if (refused_arguments(call)) return;
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    desktop->unregister_all_shortcuts();
    call.resolve_null();
}

void opener_open_url(Invocation& call) {
    if (refused_arguments(call)) return;
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    const auto url = call.given_text("url");
    const auto with = call.given_text("with");
    if (!url) return call.reject_text(call.invalid("url", "expected a string"));
    // The gate let the call through; the scopes of what let it through must allow the URL too.
    const shell::AccessTable* table = call.app().context().access_table;
    const auto with_app = with ? std::optional<std::string_view>(*with) : std::nullopt;
    if (table == nullptr ||
        !shell::opener_allows(*table, call.window_label(), call.webview_label(), call.origin(), *url, with_app)) {
        return call.reject_text(shell::url_refusal(*url));
    }
    if (auto failure = desktop->open_with_default_handler(*url)) return call.reject_text(*failure);
    call.resolve_null();
}

void path_resolve_directory(Invocation& call) {
    if (refused_arguments(call)) return;
    const auto directory = call.given_text("directory");
    if (!directory) return call.reject_text(call.invalid("directory", "expected a string"));
    const auto resolved = shell::resolve_directory(call.app().paths(), *directory,
                                                   call.given_text("path").value_or(""));
    if (resolved) return call.resolve(*resolved);
    switch (resolved.error()) {
        case shell::DirectoryRefusal::UnknownDirectory: return call.reject_text("unknown directory " + *directory);
        case shell::DirectoryRefusal::NotRelative:
            return call.reject_text(call.invalid("path", "expected a relative path without \"..\""));
    }
}

void window_internal_toggle_maximize(Invocation& call) {
    if (refused_arguments(call)) return;
    if (shell::Window* window = call.app().window(call.window_label())) window->toggle_maximize();
    call.resolve_null();
}

void window_scale_factor(Invocation& call) {
    if (refused_arguments(call)) return;
    const shell::Window* window = call.app().window(call.window_label());
    call.resolve(window != nullptr ? window->scale_factor() : 1);
}

void window_start_dragging(Invocation& call) {
    if (refused_arguments(call)) return;
    if (shell::Window* window = call.app().window(call.window_label())) window->start_dragging();
    call.resolve_null();
}

}  // namespace wrenfold::command_dispatch
