#include "shell/gtk/desktop.h"

#include "shell/asset_scope.h"

#include "common/strict_json.h"

#include <nlohmann/json.hpp>

namespace wrenfold::shell::gtk {
namespace {

using nlohmann::json;

struct FileDialog {
    DesktopApp* app;
    GtkFileChooserNative* chooser;
    bool directory;
    bool multiple;
    std::unique_ptr<CommandReply> reply;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<FileDialog> state(static_cast<FileDialog*>(data));
    json picked = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        json paths = json::array();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item != nullptr; item = item->next) {
            const std::string path = static_cast<char*>(item->data);
            // What the user picked, the page may show.
            if (state->directory) {
                (void)state->app->asset_scope().allow_directory(path, Recursive::No);
            } else {
                (void)state->app->asset_scope().allow_file(path);
            }
            paths.push_back(path);
        }
        g_slist_free_full(files, g_free);
        if (!paths.empty()) picked = state->multiple ? paths : paths.front();
    }
    state->reply->resolve_json(picked.dump());
    g_object_unref(state->chooser);
}

std::string text_or(const json& args, const char* key, const std::string& fallback) {
    const auto found = args.find(key);
    return found != args.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// A dialog's arguments as an object; anything else reads as no arguments.
json arguments_object(const std::string& args_json) {
    auto parsed = common::read_json<json>(args_json.empty() ? std::string_view("{}") : args_json,
                                          common::library_parser_options);
    if (!parsed || !parsed->is_object()) return json::object();
    return std::move(*parsed);
}

bool flag(const json& args, const char* key) {
    const auto found = args.find(key);
    return found != args.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

void open_file_dialog(DesktopApp& app, DesktopWindow* parent, const std::string& args_json,
                      std::unique_ptr<CommandReply> reply) {
    json args = arguments_object(args_json);
    // The page wraps its options in "options"; accept them at either level.
    if (args.contains("options") && args["options"].is_object()) args = args["options"];
    const bool directory = flag(args, "directory");
    const bool multiple = flag(args, "multiple");
    const std::string title = text_or(args, "title", directory ? "Choose a folder" : "Choose files");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent != nullptr ? parent->gtk_window() : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    const std::string start = text_or(args, "defaultPath", "");
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    if (const auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
        for (const auto& entry : *filters) {
            if (!entry.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_or(entry, "name", "Files").c_str());
            if (const auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
                for (const auto& extension : *extensions) {
                    if (extension.is_string())
                        gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
                }
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        }
    }
    auto* state = new FileDialog{&app, chooser, directory, multiple, std::move(reply)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_message_dialog(DesktopWindow* parent, const std::string& args_json, std::unique_ptr<CommandReply> reply) {
    const json args = arguments_object(args_json);
    const std::string kind = text_or(args, "kind", "info");
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent != nullptr ? parent->gtk_window() : nullptr, GTK_DIALOG_MODAL,
                                               type, GTK_BUTTONS_OK, "%s", text_or(args, "message", "").c_str());
    const std::string title = text_or(args, "title", "");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* owned = reply.release();
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                         std::unique_ptr<CommandReply> answer(static_cast<CommandReply*>(data));
                         answer->resolve_json(response == GTK_RESPONSE_OK ? "true" : "false");
                         gtk_widget_destroy(GTK_WIDGET(shown));
                     }),
                     owned);
    gtk_widget_show(dialog);
}

}  // namespace wrenfold::shell::gtk
