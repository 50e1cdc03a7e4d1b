/*
 * Builds a tray icon and its menu from a specification and passes the user's choices to the owner.
 * The picture is decoded, then saved as a file for the indicator to name, and only then are the
 * menu and the indicator made. GTK's signals come back through static functions that find their
 * object in the data pointer. Marks on check items are changed with the item's own handler
 * blocked, so that only a user's choice reaches the owner.
 */
#include "shell/gtk/tray.h"

#include "shell/gtk/desktop.h"

#include <libayatana-appindicator/app-indicator.h>

namespace wrenfold::shell::gtk {
namespace {

struct PixbufDeleter {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// Both steps have to succeed, since a picture that is cut short may show up only when the loader
// is closed.
Result<Pixbuf, std::string> decode_png(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return fail(std::string("the tray icon cannot be decoded: no PNG loader"));
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                                 &error) != 0;
    // The loader is closed either way; after a failed write its own error is the one to tell.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != 0;
    if (!written || !closed) {
        std::string text = "the tray icon cannot be decoded: ";
        text += error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(loader);
        return fail(std::move(text));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the picture and would take it along, so a reference is added before the
    // loader is released. The returned pointer drops that one.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
    g_object_unref(loader);
    if (pixbuf == nullptr) return fail(std::string("the tray icon cannot be decoded: no picture"));
    return Pixbuf(pixbuf);
}

// The icon goes to a file the indicator can name: the session's runtime folder, owner-only.
std::string write_icon(const DesktopApp& app, GdkPixbuf* pixbuf) {
    const std::string runtime = app.paths().runtime_dir;
    if (runtime.empty()) return {};
    const std::string folder = runtime + "/" + app.context().product.identifier;
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return {};
    const std::string path = folder + "/tray-icon.png";
    return gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) != 0 ? path : std::string();
}

}  // namespace

Result<std::unique_ptr<Tray>, std::string> Tray::create(DesktopApp& app, TraySpec spec) {
    // Comes before the session checks, so a bad picture is reported as an error even where there
    // would be no tray anyway.
    auto picture = decode_png(spec.icon_png);
    if (!picture) return fail(picture.error());
    // Only a probe for a session bus; the connection itself is not used, so it is released at
    // once.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return std::unique_ptr<Tray>();
    g_object_unref(bus);
    const std::string icon = write_icon(app, picture->get());
    if (icon.empty()) return std::unique_ptr<Tray>();

    std::unique_ptr<Tray> tray(new Tray());
    tray->m_on_item = std::move(spec.on_item);
    tray->m_on_shown = std::move(spec.on_shown);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* secondary = nullptr;
    for (const auto& item : spec.items) {
        GtkWidget* entry = nullptr;
        switch (item.kind) {
            case TrayMenuItem::Kind::Separator:
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                // A separator gets no record and no handler, so it can be neither chosen nor the
                // secondary item.
                continue;
            case TrayMenuItem::Kind::Check:
                entry = gtk_check_menu_item_new_with_label(item.label.c_str());
                // Set before the handler is connected, because setting a mark emits "activate" and
                // the owner would take it for a click.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked ? TRUE : FALSE);
                break;
            case TrayMenuItem::Kind::Item: entry = gtk_menu_item_new_with_label(item.label.c_str()); break;
        }
        // Each record has its own heap allocation, so the pointer given to the signal stays valid
        // while the vector grows.
        auto record = std::make_unique<Item>();
        record->tray = tray.get();
        record->id = item.id;
        record->widget = entry;
        record->check = item.kind == TrayMenuItem::Kind::Check;
        record->handler = g_signal_connect(entry, "activate", G_CALLBACK(&Tray::on_activate), record.get());
        tray->m_items.push_back(std::move(record));
        // If several items share the id, the last one becomes the target.
        if (!spec.secondary_item.empty() && item.id == spec.secondary_item) secondary = entry;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    // A new menu has only a floating reference; this turns it into one that the tray owns and the
    // destructor drops. The records' widget pointers rely on it.
    g_object_ref_sink(menu);

    AppIndicator* indicator = app_indicator_new(spec.icon_id.c_str(), icon.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (secondary != nullptr) app_indicator_set_secondary_activate_target(indicator, secondary);
    // Connected before the status becomes active, so a connection change from then on is noted.
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&Tray::on_connection_changed),
                     tray.get());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray->m_indicator = indicator;
    tray->m_menu = menu;
    return tray;
}

// A check item's mark follows its owner, not the click: the toggle that the menu made is taken
// back before the owner hears of the choice, and the owner sets the mark with `set_checked`
// once it has acted, so a failed action leaves the mark where the state is.
void Tray::on_activate(void* widget, void* data) {
    auto* chosen = static_cast<Item*>(data);
    if (chosen->check) {
        auto* check = GTK_CHECK_MENU_ITEM(widget);
        // Setting the mark emits "activate" again, and without the block this function would call
        // itself. A click on a checked item arrives here unchecked and is put back to checked
        // before the owner is told.
        g_signal_handler_block(widget, chosen->handler);
        gtk_check_menu_item_set_active(check, gtk_check_menu_item_get_active(check) ? FALSE : TRUE);
        g_signal_handler_unblock(widget, chosen->handler);
    }
    if (chosen->tray->m_on_item) chosen->tray->m_on_item(chosen->id);
}

void Tray::on_connection_changed(void*, int connected, void* data) {
    auto* tray = static_cast<Tray*>(data);
    const bool shown = connected != 0;
    // Repeated reports are dropped, so the owner hears of real changes only. As the state starts
    // as not shown, a first "not connected" is silent.
    if (shown == tray->m_shown) return;
    tray->m_shown = shown;
    if (tray->m_on_shown) tray->m_on_shown(shown);
}

// An unknown id, or one of an item without a mark, changes nothing.
void Tray::set_checked(std::string_view item_id, bool checked) {
    for (const auto& item : m_items) {
        if (!item->check || item->id != item_id) continue;
        // Blocked so that the owner's own update does not come back to it as a choice.
        g_signal_handler_block(item->widget, item->handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), checked ? TRUE : FALSE);
        g_signal_handler_unblock(item->widget, item->handler);
    }
}

Tray::~Tray() {
    if (m_indicator != nullptr) {
        // Something else may still hold the indicator, so its signals are cut off before this
        // object goes. The item records are members and outlast this body, so they are still there
        // while the menu is released.
        g_signal_handlers_disconnect_by_data(m_indicator, this);
        g_object_unref(m_indicator);
    }
    if (m_menu != nullptr) g_object_unref(m_menu);
}

}  // namespace wrenfold::shell::gtk
