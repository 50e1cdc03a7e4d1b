#pragma once

// The command lane: one named worker thread that runs the lane commands' jobs one at a time, in
// the order they were queued. Commands that wait on a Codex child or a socket, or that write the
// workflows' files, run here rather than on the main thread, so that a wait of several seconds or
// a flush to the disk never freezes the windows, and rather than on the blocking pool, so that two
// such commands never overtake or overlap each other.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace wrenfold::command_dispatch {

// Owns the queue and its thread ("wrenfold-lane"). `post` may be called from any thread. A job
// must not throw: the dispatcher's jobs catch what their bodies throw.
//
// Destruction finishes the job that is running, drops every job still queued without running
// it, and joins the thread. A dropped job is destroyed on the destroying thread, and with it the
// call it holds, whose reply then answers the page with the shell's "ended without an answer"
// error; queued commands are not worth running at shutdown, since each may wait seconds on a
// Codex child. The owner destroys the lane before anything a job reaches (the states), so no job
// runs after it is gone.
class CommandLane {
public:
    CommandLane();
    ~CommandLane();
    CommandLane(const CommandLane&) = delete;
    CommandLane& operator=(const CommandLane&) = delete;

    void post(std::function<void()> job);
    // What the destructor does, earlier: for the application's quit, before the application its
    // jobs hold is destroyed. A job posted after is dropped at once. Later calls do nothing.
    void stop();

private:
    void serve(const std::stop_token& stop);

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::function<void()>> m_jobs;  // guarded by m_mutex
    bool m_stopped = false;  // guarded by m_mutex
    // Last, so that the thread starts after the queue exists.
    std::jthread m_thread;
};

}  // namespace wrenfold::command_dispatch
