/*
 * Reads the arguments of the shell's own commands and carries them out on the application, its
 * windows or the desktop's services. Each command pairs a read overload, which fills a request and
 * leaves unusable values absent, with a body that decides which absences to refuse. Bodies that
 * need the desktop start with desktop_of and stop when it returns null, since the call is answered
 * by then. The two dialogs take the reply out of the call and answer it from a callback once the
 * user is done; the other commands answer before they return.
 */
#include "command_dispatch/shell_commands.h"

#include "common/json_text.h"
#include "shell/access_control.h"
#include "shell/asset_scope.h"
#include "shell/page_contract.h"
#include "shell/paths.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenfold::command_dispatch {
namespace {

using common::RecordReader;
using common::ValueKind;
using nlohmann::json;
using nlohmann::ordered_json;

// The desktop's services; without a desktop the command is answered as a name nothing serves.
shell::DesktopServices* desktop_of(Invocation& call) {
    // A null return means the call has already been rejected here. The caller must return at once
    // and must not answer again.
    shell::DesktopServices* desktop = call.app().desktop();
    if (desktop == nullptr) call.reject_text(shell::command_not_found(call.command()));
    return desktop;
}

// The lenient reads of a dialog's options: a value of another kind is passed over.
bool given_flag(RecordReader& reader, bool& out) {
    // Skipping consumes the unwanted value, so the reader stands at the next one and the output
    // keeps what it held. A skip that fails still ends the whole read.
    if (reader.next_kind() != ValueKind::Boolean) return reader.skip();
    return reader.read_boolean(out);
}

bool given_text(RecordReader& reader, std::optional<std::string>& out) {
    if (reader.next_kind() != ValueKind::String) return reader.skip();
    // The text is read into a local first, so the output stays absent unless a whole string was
    // read.
    std::string text;
    if (!reader.read_string(text)) return false;
    out = std::move(text);
    return true;
}

bool given_texts(RecordReader& reader, std::vector<std::string>& out) {
    if (reader.next_kind() != ValueKind::Array) return reader.skip();
    // Elements are judged one by one, so a stray value costs itself and not the list: ["png", 7,
    // "jpg"] gives "png" and "jpg".
    return reader.read_sequence([&] {
        if (reader.next_kind() != ValueKind::String) return reader.skip();
        return reader.read_string(out.emplace_back());
    });
}

// The position in this table is the number that the callback in given_filters receives: 0 is the
// name, and the other one is the extensions. Reordering the entries means changing that callback.
constexpr common::FieldShape filter_fields[] = {{"name", common::Presence::Defaulted},
                                                {"extensions", common::Presence::Defaulted}};
constexpr common::StructShape filter_shape{"struct FileFilter", filter_fields};

bool given_filters(RecordReader& reader, std::vector<shell::FileFilter>& out) {
    if (reader.next_kind() != ValueKind::Array) return reader.skip();
    // An element that is not an object is dropped, while an object with missing parts still
    // counts: [{"extensions": ["png"]}, 3] gives one filter, named "Files", with the extension
    // "png".
    return reader.read_sequence([&] {
        if (reader.next_kind() != ValueKind::Object) return reader.skip();
        std::optional<std::string> name;
        std::vector<std::string> extensions;
        const bool read = reader.read_struct(filter_shape, [&](std::size_t field) {
            return field == 0 ? given_text(reader, name) : given_texts(reader, extensions);
        });
        // The filter is added only after its whole object was read, so a failed read leaves no
        // half-filled entry in the list.
        if (read) out.push_back(shell::FileFilter{name.value_or("Files"), std::move(extensions)});
        return read;
    });
}

// The order here fixes the case numbers in read_leniently: "directory" is 0 and "filters" is 4,
// which falls to the default branch. A field added after "filters" would land in that branch too
// unless it gets its own case.
constexpr common::FieldShape file_dialog_fields[] = {{"directory", common::Presence::Defaulted},
                                                     {"multiple", common::Presence::Defaulted},
                                                     {"title", common::Presence::Defaulted},
                                                     {"defaultPath", common::Presence::Defaulted},
                                                     {"filters", common::Presence::Defaulted}};
constexpr common::StructShape file_dialog_shape{"struct FileDialogOptions", file_dialog_fields};

}  // namespace

bool read_leniently(RecordReader& reader, FileDialogRequest& request) {
    shell::FileDialogOptions& options = request.options;
    // Title and path are held back as optionals because the default title depends on "directory",
    // which may come later in the object than "title" does.
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    const bool read = reader.read_struct(file_dialog_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return given_flag(reader, options.directory);
            case 1: return given_flag(reader, options.multiple);
            case 2: return given_text(reader, title);
            case 3: return given_text(reader, default_path);
            default: return given_filters(reader, options.filters);
        }
    });
    // With no title given, a folder dialog says "Choose a folder" and any other says "Choose
    // files". An empty title from the page counts as given and is kept.
    options.title = title.value_or(options.directory ? "Choose a folder" : "Choose files");
    options.default_path = default_path.value_or("");
    return read;
}

bool read(common::CallArguments& arguments, ShellArguments& /*request*/) { return arguments.require_object(); }

bool read(common::CallArguments& arguments, MessageDialogRequest& request) {
    if (!arguments.require_object()) return false;
    // A missing kind and an unknown one end the same way: "fatal", for example, matches neither
    // comparison and gives an Info dialog.
    const std::string kind = arguments.given_text("kind").value_or("info");
    request.options.kind = kind == "error"     ? shell::MessageDialogOptions::Kind::Error
                           : kind == "warning" ? shell::MessageDialogOptions::Kind::Warning
                                               : shell::MessageDialogOptions::Kind::Info;
    request.options.title = arguments.given_text("title").value_or("");
    request.options.message = arguments.given_text("message").value_or("");
    return true;
}

// The page may wrap the dialog's options in "options"; they are read at either level.
bool read(common::CallArguments& arguments, FileDialogRequest& request) {
    return arguments.require_object() && arguments.given_record_or_arguments("options", request);
}

bool read(common::CallArguments& arguments, EventListenRequest& request) {
    if (!arguments.require_object()) return false;
    // Absent values do not fail the read. They stay empty in the request so that event_listen can
    // name the argument it lacks.
    request.event = arguments.given_text("event");
    request.handler = arguments.given_integer("handler");
    return true;
}

bool read(common::CallArguments& arguments, EventUnlistenRequest& request) {
    if (!arguments.require_object()) return false;
    request.event = arguments.given_text("event");
    request.event_id = arguments.given_integer("eventId");
    return true;
}

bool read(common::CallArguments& arguments, ShortcutsRequest& request) {
    if (!arguments.require_object()) return false;
    // The list wins when both are given; "shortcut" is looked at only if "shortcuts" yields no
    // list. With neither, the request stays empty, and each command decides what that means.
    if (auto list = arguments.given_texts("shortcuts")) {
        request.shortcuts = std::move(*list);
    } else if (auto one = arguments.given_text("shortcut")) {
        request.shortcuts.push_back(std::move(*one));
    }
    request.handler = arguments.given_integer("handler");
    return true;
}

bool read(common::CallArguments& arguments, OpenUrlRequest& request) {
    if (!arguments.require_object()) return false;
    request.url = arguments.given_text("url");
    request.with = arguments.given_text("with");
    return true;
}

bool read(common::CallArguments& arguments, ResolveDirectoryRequest& request) {
    if (!arguments.require_object()) return false;
    request.directory = arguments.given_text("directory");
    request.path = arguments.given_text("path");
    return true;
}

void deep_link_get_current(Invocation& call, const ShellArguments& /*request*/) {
    const auto links = call.app().current_deep_links();
    // No links is answered as null and not as an empty list, so the page has to expect both
    // shapes.
    if (links.empty()) return call.resolve_null();
    call.resolve(ordered_json(links));
}

void dialog_message(Invocation& call, const MessageDialogRequest& request) {
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    // The reply is taken only after the desktop was found, because desktop_of needs the call to
    // reject it. From here on the callback owes the answer, and its shared pointer keeps the reply
    // alive until the dialog closes.
    std::shared_ptr<shell::CommandReply> reply = call.take_reply();
    desktop->show_message(call.app().window(call.window_label()), request.options,
                          [reply](bool confirmed) { reply->resolve_json(confirmed ? "true" : "false"); });
}

void dialog_open(Invocation& call, const FileDialogRequest& request) {
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    const shell::FileDialogOptions& options = request.options;
    std::shared_ptr<shell::CommandReply> reply = call.take_reply();
    // The callback may run after this function has returned, so it captures the application's
    // pointer and copies of the two flags, and nothing that refers to the call or the request.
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
                              // The shape follows the request, not the number of files: one pick
                              // "a.png" is answered as ["a.png"] with "multiple" and as "a.png"
                              // without. Nothing picked, as when the dialog is cancelled, gives
                              // null.
                              json answer = nullptr;
                              if (!picked.empty()) answer = multiple ? json(picked) : json(picked.front());
                              reply->resolve_json(common::reply_json_text(answer));
                          });
}

void event_listen(Invocation& call, const EventListenRequest& request) {
    // The page numbers its own listeners; unlisten names the same number.
    if (!request.event) return call.reject_text(call.invalid("event", "expected a string"));
    if (!request.handler) return call.reject_text(call.invalid("handler", "expected an integer"));
    // Listeners are kept under the window's label, so one for a window that does not exist is
    // refused before it is recorded.
    if (call.app().window(call.window_label()) == nullptr) return call.reject_text("no window " + call.window_label());
    call.app().event_listeners().listen(call.window_label(), *request.event, *request.handler);
    call.resolve(*request.handler);
}

void event_unlisten(Invocation& call, const EventUnlistenRequest& request) {
    if (!request.event) return call.reject_text(call.invalid("event", "expected a string"));
    if (!request.event_id) return call.reject_text(call.invalid("eventId", "expected an integer"));
    // Unlike listening, this does not ask whether the window still exists, and it answers null
    // whether or not such a listener was there.
    call.app().event_listeners().unlisten(call.window_label(), *request.event, *request.event_id);
    call.resolve_null();
}

void global_shortcut_is_registered(Invocation& call, const ShortcutsRequest& request) {
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    // Only the first shortcut is asked about, even if the page sent several. An empty request
    // answers false without asking the desktop.
    call.resolve(!request.shortcuts.empty() && desktop->shortcut_registered(request.shortcuts.front()));
}

void global_shortcut_register(Invocation& call, const ShortcutsRequest& request) {
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    // This one check covers a missing argument, a value of the wrong kind and a list without
    // strings, since all of them leave the request's list empty.
    if (request.shortcuts.empty()) return call.reject_text(call.invalid("shortcuts", "expected a list of strings"));
    if (!request.handler) return call.reject_text(call.invalid("handler", "expected a channel id"));
    // A returned text is the desktop's reason for refusing and goes to the page unchanged; no text
    // means success. The window's label goes along with the handler to say whose channel it is.
    if (auto error = desktop->register_shortcuts(request.shortcuts, call.window_label(), *request.handler)) {
        return call.reject_text(*error);
    }
    call.resolve_null();
}

void global_shortcut_unregister(Invocation& call, const ShortcutsRequest& request) {
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    // An empty list is not refused here as it is when registering: it is passed on, and the page
    // gets null.
    desktop->unregister_shortcuts(request.shortcuts);
    call.resolve_null();
}

void global_shortcut_unregister_all(Invocation& call, const ShellArguments& /*request*/) {
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    desktop->unregister_all_shortcuts();
    call.resolve_null();
}

void opener_open_url(Invocation& call, const OpenUrlRequest& request) {
    shell::DesktopServices* desktop = desktop_of(call);
    if (desktop == nullptr) return;
    // The desktop is looked up before the arguments are checked, so without one even a call
    // lacking its URL is answered as an unknown command.
    if (!request.url) return call.reject_text(call.invalid("url", "expected a string"));
    const std::string& url = *request.url;
    // The gate let the call through; the scopes of what let it through must allow the URL too.
    const shell::AccessTable* table = call.app().context().access_table;
    const auto with_app = request.with ? std::optional<std::string_view>(*request.with) : std::nullopt;
    // Without an access table there is nothing that could allow the URL, so the call is refused.
    // The null test must stay first, since the table is dereferenced right after it.
    if (table == nullptr ||
        !shell::opener_allows(*table, call.window_label(), call.webview_label(), call.origin(), url, with_app)) {
        return call.reject_text(shell::url_refusal(url));
    }
    if (auto failure = desktop->open_with_default_handler(url)) return call.reject_text(*failure);
    call.resolve_null();
}

void path_resolve_directory(Invocation& call, const ResolveDirectoryRequest& request) {
    if (!request.directory) return call.reject_text(call.invalid("directory", "expected a string"));
    // A missing path is passed as an empty one, so the page can ask for the directory itself.
    const auto resolved = shell::resolve_directory(call.app().paths(), *request.directory, request.path.value_or(""));
    if (resolved) return call.resolve(*resolved);
    // Each refusal returns its own answer, and nothing follows the switch. A new DirectoryRefusal
    // value needs a case here, or the call would leave without an answer.
    switch (resolved.error()) {
        case shell::DirectoryRefusal::UnknownDirectory:
            return call.reject_text("unknown directory " + *request.directory);
        case shell::DirectoryRefusal::NotRelative:
            return call.reject_text(call.invalid("path", "expected a relative path without \"..\""));
    }
}

void window_internal_toggle_maximize(Invocation& call, const ShellArguments& /*request*/) {
    // A window that is already gone is not an error: there is nothing to toggle, and the page
    // still gets its null.
    if (shell::Window* window = call.app().window(call.window_label())) window->toggle_maximize();
    call.resolve_null();
}

void window_scale_factor(Invocation& call, const ShellArguments& /*request*/) {
    const shell::Window* window = call.app().window(call.window_label());
    // Without a window the answer is a scale of 1, so the page gets a number it can calculate with
    // instead of a rejection.
    call.resolve(window != nullptr ? window->scale_factor() : 1);
}

void window_start_dragging(Invocation& call, const ShellArguments& /*request*/) {
    // As with maximizing, a missing window is passed over and the call still resolves. The null
    // says that the request was handled, not that a drag took place.
    if (shell::Window* window = call.app().window(call.window_label())) window->start_dragging();
    call.resolve_null();
}

}  // namespace wrenfold::command_dispatch
