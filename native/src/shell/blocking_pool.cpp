/*
 * Runs queued jobs on worker threads that share one queue, one mutex and one condition variable.
 * Destruction sets `m_stopping` alone, so the workers empty the queue before they end; `stop` also
 * sets `m_dropping` and takes the queue away.
 */
#include "shell/blocking_pool.h"

#include "common/thread_name.h"

#include <string>

namespace wrenfold::shell {

BlockingPool::BlockingPool(std::size_t workers) {
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        m_workers.emplace_back([this, i] {
            common::name_current_thread("wrenfold-pool-" + std::to_string(i));
            work();
        });
    }
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    join_workers();
}

void BlockingPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_dropping = true;
        dropped.swap(m_jobs);
    }
    // Destroyed outside the lock: a dropped job's captures (a call's reply) may answer as they go.
    dropped.clear();
    join_workers();
}

void BlockingPool::join_workers() {
    m_wake.notify_all();
    for (auto& worker : m_workers) {
        // A thread cannot join itself, and one joined by an earlier call is no longer joinable.
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    }
}

void BlockingPool::spawn(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_dropping) {
            m_jobs.push_back(std::move(job));
            // A moved-from function is in an unspecified state; clearing it lets the test below
            // tell a queued job from a refused one.
            job = nullptr;
        }
    }
    if (job) {
        job = nullptr;  // dropped, outside the lock
        return;
    }
    m_wake.notify_one();
}

void BlockingPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // An empty queue here means the pool is stopping.
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs without the lock, so a job may itself call `spawn`.
        job();
    }
}

}  // namespace wrenfold::shell
