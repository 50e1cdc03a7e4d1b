#include "command_dispatch/command_lane.h"

#include "common/thread_name.h"

#include <utility>

namespace wrenfold::command_dispatch {

CommandLane::CommandLane() : m_thread([this](const std::stop_token& stop) { serve(stop); }) {}

CommandLane::~CommandLane() { stop(); }

void CommandLane::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
    // The jobs never started are dropped here, after the thread has ended; see the header.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_jobs);
    }
}

void CommandLane::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopped) {
            m_jobs.push_back(std::move(job));
            job = nullptr;
        }
    }
    if (job) {
        job = nullptr;  // dropped outside the lock: its reply answers as it goes
        return;
    }
    m_wake.notify_one();
}

void CommandLane::serve(const std::stop_token& stop) {
    common::name_current_thread("wrenfold-lane");
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, stop, [this] { return !m_jobs.empty(); });
            // Once a stop is asked for, nothing more begins: the queue is left for the destructor.
            if (stop.stop_requested()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

}  // namespace wrenfold::command_dispatch
