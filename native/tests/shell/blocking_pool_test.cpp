#include "shell/blocking_pool.h"

#include "support/eventually.h"
#include "support/threads.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::shell {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsEveryJob) {
    constexpr int jobs = 2000;
    std::atomic<int> ran{0};
    std::atomic<long> sum{0};
    {
        BlockingPool pool(4);
        for (int i = 1; i <= jobs; ++i) {
            pool.spawn([&ran, &sum, i] {
                sum += i;
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), jobs);
    EXPECT_EQ(sum.load(), static_cast<long>(jobs) * (jobs + 1) / 2) << "a job ran twice or another not at all";
}

// Two jobs that each wait for the other finish only when they run at the same time.
TEST(BlockingPool, RunsJobsConcurrently) {
    std::mutex mutex;
    std::condition_variable arrived_cv;
    int arrived = 0;
    std::atomic<int> met{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    {
        BlockingPool pool(2);
        for (int i = 0; i < 2; ++i) {
            pool.spawn([&] {
                {
                    std::lock_guard ids_lock(ids_mutex);
                    ids.insert(std::this_thread::get_id());
                }
                std::unique_lock lock(mutex);
                ++arrived;
                arrived_cv.notify_all();
                if (arrived_cv.wait_for(lock, 10s, [&] { return arrived == 2; })) ++met;
            });
        }
    }
    EXPECT_EQ(met.load(), 2) << "the jobs did not run at the same time";
    EXPECT_EQ(ids.size(), 2U);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0U) << "a job ran on the caller's thread";
}

TEST(BlockingPool, OneWorkerRunsJobsInQueueOrder) {
    std::vector<int> order;
    {
        BlockingPool pool(1);
        for (int i = 0; i < 100; ++i) pool.spawn([&order, i] { order.push_back(i); });
    }
    ASSERT_EQ(order.size(), 100U);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// The first job holds the only worker while the rest wait in the queue; the destructor starts
// with all of them still queued and must run them before it returns.
TEST(BlockingPool, DestructorRunsTheJobsStillQueued) {
    constexpr int queued = 50;
    std::atomic<int> ran{0};
    std::atomic<bool> closing{false};
    const pid_t test_thread = tests::current_thread_id();
    {
        BlockingPool pool(1);
        pool.spawn([&] {
            // Holds the worker until the destructor has begun and waits for it, the queue full.
            EXPECT_TRUE(tests::eventually([&] { return closing.load() && tests::thread_sleeping(test_thread); }));
            ++ran;
        });
        for (int i = 0; i < queued; ++i) pool.spawn([&ran] { ++ran; });
        EXPECT_EQ(ran.load(), 0);
        // Declared after the pool, so it is destroyed just before the pool is.
        struct Closing {
            std::atomic<bool>& flag;
            ~Closing() { flag = true; }
        } closing_mark{closing};
    }
    EXPECT_EQ(ran.load(), queued + 1);
}

// The application stops the pool at quit, before what its jobs hold is destroyed: the stop
// returns once the running jobs have ended, the queued ones are let go of unrun, and a job
// spawned after is dropped at once.
TEST(BlockingPool, AStopEndsTheRunningJobsAndDropsTheRest) {
    BlockingPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<int> others_ran{0};
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> held_by_jobs = held;
    pool.spawn([&, released] {
        started = true;
        released.wait();
        finished = true;
    });
    pool.spawn([&, held] { ++others_ran; });
    ASSERT_TRUE(tests::eventually([&] { return started.load(); }));

    std::atomic<pid_t> stopper{0};
    std::thread stopping([&] {
        stopper = tests::current_thread_id();
        pool.stop();
    });
    ASSERT_TRUE(tests::eventually([&] { return stopper.load() != 0 && tests::thread_sleeping(stopper.load()); }));
    EXPECT_FALSE(finished.load());
    release.set_value();
    stopping.join();
    EXPECT_TRUE(finished.load());

    pool.spawn([&, held = std::move(held)] { ++others_ran; });
    EXPECT_TRUE(held_by_jobs.expired()) << "the queued and the late job are let go of";
    pool.stop();
    EXPECT_EQ(others_ran.load(), 0);
}

TEST(BlockingPool, JobsMayQueueMoreJobs) {
    std::atomic<int> ran{0};
    std::promise<void> done;
    auto finished = done.get_future();
    {
        BlockingPool pool(2);
        pool.spawn([&pool, &ran, &done] {
            ++ran;
            pool.spawn([&ran, &done] {
                ++ran;
                done.set_value();
            });
        });
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(ran.load(), 2);
}

// Named workers are how a blocked job is found in a debugger or in top; the kernel keeps at
// most 15 characters of a name and refuses a longer one outright.
TEST(BlockingPool, WorkersCarryTheirOwnThreadName) {
    char creator[64] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), creator, sizeof creator), 0);
    std::promise<std::string> named;
    auto name = named.get_future();
    {
        BlockingPool pool(1);
        pool.spawn([&named] {
            char own[64] = {};
            pthread_getname_np(pthread_self(), own, sizeof own);
            named.set_value(own);
        });
    }
    const std::string worker = name.get();
    EXPECT_NE(worker, creator);
    EXPECT_NE(worker.find("wrenfold-pool"), std::string::npos) << worker;
}

}  // namespace
}  // namespace wrenfold::shell
