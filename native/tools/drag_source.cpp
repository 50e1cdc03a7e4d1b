// A test-only drag source: a small window at a fixed place that offers the files named on its
// command line as a "text/uri-list" drag, as a file manager does. A test drives the pointer
// (xdotool) from this window onto another one. Never installed.
//
//   wrenfold-drag-source <x> <y> <file>...
//
// Prints "ready" once the window is shown and "ended" when the drag ends ("cancelled" before it
// when the target refused it), then exits; after 60 s it exits with status 2.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    std::vector<gchar*> uris;
    for (auto& uri : g_uris) uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) {
    std::puts("ended");
    std::fflush(stdout);
    gtk_main_quit();
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
    std::puts("cancelled");
    std::fflush(stdout);
    return FALSE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    std::puts("ready");
    std::fflush(stdout);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <x> <y> <file>...\n", argv[0]);
        return 1;
    }
    gtk_init(&argc, &argv);
    for (int i = 3; i < argc; ++i) {
        gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        if (uri == nullptr) {
            std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
            return 1;
        }
        g_uris.emplace_back(uri);
        g_free(uri);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new("files"));
    gtk_container_add(GTK_CONTAINER(window), area);

    const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
    g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
    g_signal_connect(area, "drag-failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_timeout_add_seconds(
        60, +[](gpointer) -> gboolean { std::exit(2); }, nullptr);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
