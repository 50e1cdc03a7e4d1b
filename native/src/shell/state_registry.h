#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace wrenfold::shell {

// The states under management, keyed by type. Filled once in a fixed order at setup and never
// replaced, so a reference handed out stays valid for the life of the process; each state
// guards itself. The registry's own lock only guards the map.
class StateRegistry {
public:
    // Puts `state` under management; false (and the state is dropped) when one of that type
    // is already managed.
    template <typename T>
    bool manage(std::unique_ptr<T> state) {
        std::lock_guard lock(m_mutex);
        const std::type_index key(typeid(T));
        if (m_states.contains(key)) return false;
        m_order.push_back(key);
        m_states.emplace(key, Holder{std::shared_ptr<void>(std::move(state))});
        return true;
    }

    // Nothing when no state of that type is under management.
    template <typename T>
    [[nodiscard]] T* find() const {
        std::lock_guard lock(m_mutex);
        const auto found = m_states.find(std::type_index(typeid(T)));
        return found == m_states.end() ? nullptr : static_cast<T*>(found->second.state.get());
    }

    // The managed types' names in the order they came under management.
    [[nodiscard]] std::vector<std::type_index> order() const {
        std::lock_guard lock(m_mutex);
        return m_order;
    }

private:
    struct Holder {
        std::shared_ptr<void> state;
    };
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, Holder> m_states;
    std::vector<std::type_index> m_order;
};

}  // namespace wrenfold::shell
