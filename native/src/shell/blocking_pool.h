#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace wrenfold::shell {

// A fixed set of worker threads for blocking work (the async commands' bodies). Jobs run in
// the order they were queued, several at a time; the pool ends its workers when destroyed,
// after the jobs already queued.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t workers);
    virtual ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    virtual void spawn(std::function<void()> job);

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

}  // namespace wrenfold::shell
