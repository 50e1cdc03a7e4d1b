/*
 * Shows GTK's native file chooser and message box without waiting for the user: each opening
 * function returns once the dialog is shown, and the answer arrives later through the `done`
 * callback. Until then the callback lives on the heap, its pointer travelling as the data of the
 * "response" signal. The response handler takes that pointer back, runs the callback and then lets
 * go of the dialog, so one dialog gives one answer.
 */
#include "shell/gtk/desktop.h"

namespace wrenfold::shell::gtk {
namespace {

struct FileDialog {
    GtkFileChooserNative* chooser;
    std::function<void(std::vector<std::string>)> done;
};

// Any response other than accept, such as cancelling, still calls `done`, with an empty list. The
// unique_ptr frees the state on return, so the handler must run only once per dialog.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<FileDialog> state(static_cast<FileDialog*>(data));
    std::vector<std::string> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The caller owns both the list and its strings; they are copied into `picked` before
        // g_slist_free_full releases them.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item != nullptr; item = item->next)
            picked.emplace_back(static_cast<char*>(item->data));
        g_slist_free_full(files, g_free);
    }
    state->done(std::move(picked));
    // Drops the reference that gtk_file_chooser_native_new gave to the opener; no parent or
    // container holds the chooser for us.
    g_object_unref(state->chooser);
}

}  // namespace

void open_file_dialog(DesktopWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::vector<std::string>)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.c_str(), parent != nullptr ? parent->gtk_window() : nullptr,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    if (!options.default_path.empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path.c_str());
    }
    for (const auto& entry : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry.name.c_str());
        // Extensions come without a dot: "png" becomes the pattern "*.png".
        for (const auto& extension : entry.extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    auto* state = new FileDialog{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_message_dialog(DesktopWindow* parent, const MessageDialogOptions& options,
                         std::function<void(bool confirmed)> done) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    switch (options.kind) {
        case MessageDialogOptions::Kind::Info: type = GTK_MESSAGE_INFO; break;
        case MessageDialogOptions::Kind::Warning: type = GTK_MESSAGE_WARNING; break;
        case MessageDialogOptions::Kind::Error: type = GTK_MESSAGE_ERROR; break;
    }
    // The message goes through "%s" so that a percent sign in it is shown as text and not read as
    // a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent != nullptr ? parent->gtk_window() : nullptr, GTK_DIALOG_MODAL,
                                               type, GTK_BUTTONS_OK, "%s", options.message.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* owned = new std::function<void(bool)>(std::move(done));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
            // Only the OK button yields true; closing the window sends a different response and so
            // yields false.
            std::unique_ptr<std::function<void(bool)>> answer(static_cast<std::function<void(bool)>*>(data));
            (*answer)(response == GTK_RESPONSE_OK);
            gtk_widget_destroy(GTK_WIDGET(shown));
        }),
        owned);
    gtk_widget_show(dialog);
}

}  // namespace wrenfold::shell::gtk
