#pragma once

#include "shell/shell.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wrenfold::shell::gtk {

class DesktopApp;

// A tray icon with a native menu, as a StatusNotifier item. Main thread only.
class Tray {
public:
    // Nothing when the session has no bus or the icon cannot be written: the application runs on
    // without a tray.
    static std::unique_ptr<Tray> create(DesktopApp& app, std::string tooltip, std::vector<TrayMenuItem> items,
                                        std::function<void(const std::string& item_id)> on_item);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

private:
    Tray() = default;
    struct Item {
        Tray* tray;
        std::string id;
    };
    void* m_indicator = nullptr;
    void* m_menu = nullptr;
    std::vector<std::unique_ptr<Item>> m_items;
    std::function<void(const std::string& item_id)> m_on_item;
};

}  // namespace wrenfold::shell::gtk
