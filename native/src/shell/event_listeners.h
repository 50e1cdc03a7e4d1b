#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace wrenfold::shell {

// The events that each window's page listens for, by window label and event name. The page
// numbers its own listeners, and unlisten names the same number; an event goes to a page only
// while it has a listener for it. Main thread only.
class EventListeners {
public:
    void listen(std::string_view window_label, std::string_view event, long long id) {
        m_windows[std::string(window_label)][std::string(event)].insert(id);
    }

    void unlisten(std::string_view window_label, std::string_view event, long long id) {
        const auto window = m_windows.find(window_label);
        if (window == m_windows.end()) return;
        const auto listeners = window->second.find(event);
        if (listeners != window->second.end()) listeners->second.erase(id);
    }

    [[nodiscard]] bool listens(std::string_view window_label, std::string_view event) const {
        const auto window = m_windows.find(window_label);
        if (window == m_windows.end()) return false;
        const auto listeners = window->second.find(event);
        return listeners != window->second.end() && !listeners->second.empty();
    }

private:
    std::map<std::string, std::map<std::string, std::set<long long>, std::less<>>, std::less<>> m_windows;
};

}  // namespace wrenfold::shell
