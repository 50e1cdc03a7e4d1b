#pragma once

// A channel that carries one value from one thread to another: the sender gives it once, the
// receiver waits for it with a time limit. The receiver also learns when the sender went away
// without giving anything, so a wait never outlasts the only party that could answer it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wrenfold::common {

template <typename T>
class OneSlot {
    struct Shared {
        std::mutex mutex;
        std::condition_variable filled;
        std::optional<T> value;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

public:
    // The sending end. Only its first `send` counts; dropping it unsent closes the channel.
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // False when the slot is already full or the receiver is gone; the value is dropped.
        bool send(T value) {
            if (!m_shared) return false;
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->value || m_shared->receiver_gone) return false;
            m_shared->value = std::move(value);
            m_shared->filled.notify_all();
            return true;
        }

    private:
        void close() {
            if (!m_shared) return;
            {
                std::lock_guard lock(m_shared->mutex);
                m_shared->sender_gone = true;
            }
            m_shared->filled.notify_all();
            m_shared.reset();
        }
        std::shared_ptr<Shared> m_shared;
    };

    enum class Outcome { Received, TimedOut, Closed };

    // The receiving end.
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (!m_shared) return;
            std::lock_guard lock(m_shared->mutex);
            m_shared->receiver_gone = true;
        }

        // Waits up to `limit` for the value. `Closed` when the sender went away without one.
        [[nodiscard]] std::pair<Outcome, std::optional<T>> receive(std::chrono::milliseconds limit) {
            std::unique_lock lock(m_shared->mutex);
            m_shared->filled.wait_for(lock, limit, [this] { return m_shared->value || m_shared->sender_gone; });
            if (m_shared->value) return {Outcome::Received, std::exchange(m_shared->value, std::nullopt)};
            return {m_shared->sender_gone ? Outcome::Closed : Outcome::TimedOut, std::nullopt};
        }

    private:
        std::shared_ptr<Shared> m_shared;
    };

    // A fresh channel's two ends.
    [[nodiscard]] static std::pair<Sender, Receiver> make() {
        auto shared = std::make_shared<Shared>();
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace wrenfold::common
