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
// after the jobs already queued, or when stopped, without them.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t workers);
    virtual ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    virtual void spawn(std::function<void()> job);
    // Ends the pool before what its jobs reach is gone, as the application does at quit: the
    // jobs still queued are dropped, the running ones end, and the workers are joined when it
    // returns. A job spawned after is dropped at once. Once is enough; later calls do nothing.
    void stop();

private:
    void work();
    void join_workers();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    bool m_dropping = false;  // queued jobs are dropped rather than run
    std::vector<std::thread> m_workers;
};

}  // namespace wrenfold::shell
