#include "shell/gtk/tray.h"

#include "shell/gtk/desktop.h"

#include <libayatana-appindicator/app-indicator.h>

namespace wrenfold::shell::gtk {
namespace {

// The icon goes to a file the indicator can name: the session's runtime folder.
std::string write_icon(const DesktopApp& app) {
    const std::string runtime = app.paths().runtime_dir;
    const WindowIcon& icon = app.context().default_window_icon;
    if (runtime.empty() || icon.width == 0) return {};
    const std::string folder = runtime + "/" + app.context().product.identifier;
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
    const std::string path = folder + "/tray-icon.png";
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) != 0;
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
    return saved ? path : std::string();
}

}  // namespace

std::unique_ptr<Tray> Tray::create(DesktopApp& app, std::string tooltip, std::vector<TrayMenuItem> items,
                                   std::function<void(const std::string& item_id)> on_item) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return nullptr;
    g_object_unref(bus);
    const std::string icon = write_icon(app);
    if (icon.empty()) return nullptr;

    std::unique_ptr<Tray> tray(new Tray());
    tray->m_on_item = std::move(on_item);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        tray->m_items.push_back(std::make_unique<Item>(Item{tray.get(), item.id}));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                             auto* chosen = static_cast<Item*>(data);
                             if (chosen->tray->m_on_item) chosen->tray->m_on_item(chosen->id);
                         }),
                         tray->m_items.back().get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    g_object_ref_sink(menu);

    AppIndicator* indicator = app_indicator_new(app.context().product.identifier.c_str(), icon.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray->m_indicator = indicator;
    tray->m_menu = menu;
    return tray;
}

Tray::~Tray() {
    if (m_indicator != nullptr) g_object_unref(m_indicator);
    if (m_menu != nullptr) g_object_unref(m_menu);
}

}  // namespace wrenfold::shell::gtk
