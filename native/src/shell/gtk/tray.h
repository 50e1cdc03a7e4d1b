#pragma once

#include "common/result.h"
#include "shell/shell.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::shell::gtk {

class DesktopApp;

// A tray icon with a native menu, as a StatusNotifier item whose menu the host reads over the
// session bus. Main thread only.
class Tray final : public TrayIcon {
public:
    // Nothing when the session has no bus or the icon cannot be written: the application runs on
    // without a tray. The error is a picture that is no PNG image.
    static Result<std::unique_ptr<Tray>, std::string> create(DesktopApp& app, TraySpec spec);
    ~Tray() override;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void set_checked(std::string_view item_id, bool checked) override;
    [[nodiscard]] bool shown() const override { return m_shown; }

private:
    Tray() = default;
    struct Item {
        Tray* tray = nullptr;
        std::string id;
        void* widget = nullptr;  // the menu item, owned by the menu
        unsigned long handler = 0;
        bool check = false;
    };
    static void on_activate(void* widget, void* data);
    static void on_connection_changed(void* indicator, int connected, void* data);

    void* m_indicator = nullptr;
    void* m_menu = nullptr;
    std::vector<std::unique_ptr<Item>> m_items;
    std::function<void(const std::string& item_id)> m_on_item;
    std::function<void(bool shown)> m_on_shown;
    // The indicator is registered with the session's StatusNotifier watcher, which hands it to
    // the desktop's tray; without a watcher nothing shows it.
    bool m_shown = false;
};

}  // namespace wrenfold::shell::gtk
