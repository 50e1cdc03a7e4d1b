#pragma once

// A mutex that remembers a fault: when an exception unwinds through a critical section (an
// internal fault, as opposed to an operation returning an error), the mutex is marked poisoned
// for good, and every later holder treats what it guards as unusable, since the fault may have
// left it half changed.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace wrenfold::common {

// A mutex with a poisoned mark.
class PoisonableMutex {
public:
    [[nodiscard]] bool poisoned() const noexcept { return m_poisoned.load(); }

private:
    template <typename T>
    friend class PoisonGuard;
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
};

// Holds a `PoisonableMutex` and gives access to what it guards. When the guard goes while an
// exception that was not under way at its making unwinds the stack, the mark is set for good.
// Taking the guard does not look at the mark: a holder asks `poisoned()` and refuses.
template <typename T>
class PoisonGuard {
public:
    PoisonGuard(PoisonableMutex& mutex, T* guarded)
        : m_mutex(&mutex), m_lock(mutex.m_mutex), m_guarded(guarded), m_exceptions(std::uncaught_exceptions()) {}
    PoisonGuard(PoisonGuard&& other) noexcept
        : m_mutex(std::exchange(other.m_mutex, nullptr)),
          m_lock(std::move(other.m_lock)),
          m_guarded(other.m_guarded),
          m_exceptions(other.m_exceptions) {}
    PoisonGuard& operator=(PoisonGuard&&) = delete;
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;
    ~PoisonGuard() {
        if (m_mutex != nullptr && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) {
            m_mutex->m_poisoned.store(true);
        }
    }

    [[nodiscard]] bool poisoned() const noexcept { return m_mutex != nullptr && m_mutex->poisoned(); }
    [[nodiscard]] T& operator*() const noexcept { return *m_guarded; }
    [[nodiscard]] T* operator->() const noexcept { return m_guarded; }

private:
    PoisonableMutex* m_mutex;
    std::unique_lock<std::mutex> m_lock;
    T* m_guarded;
    int m_exceptions;
};

}  // namespace wrenfold::common
