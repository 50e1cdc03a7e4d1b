#pragma once

// Runs one piece of blocking work per input at once, each on a thread of its own, so that the
// caller waits for the slowest rather than for the sum.

#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace wrenfold::common {

// `work(input)` for every input, each on its own thread, all started before any is waited for;
// the outcomes come back in the order of `inputs`, whatever order the threads end in. Every
// thread has ended when this returns. An input whose thread cannot be started, or whose work
// ends by an exception, gets `fallback()`.
template <typename Input, typename Work, typename Fallback, typename Outcome = std::invoke_result_t<Work&, Input&&>>
[[nodiscard]] std::vector<Outcome> run_each_on_own_thread(std::vector<Input> inputs, Work work, Fallback fallback) {
    std::vector<std::optional<std::future<Outcome>>> pending;
    pending.reserve(inputs.size());
    std::vector<std::jthread> threads;
    threads.reserve(inputs.size());
    for (Input& input : inputs) {
        std::packaged_task<Outcome()> task(
            [&work, item = std::move(input)]() mutable -> Outcome { return work(std::move(item)); });
        std::future<Outcome> future = task.get_future();
        try {
            threads.emplace_back(std::move(task));
            pending.emplace_back(std::move(future));
        } catch (const std::system_error&) {
            pending.emplace_back(std::nullopt);
        }
    }
    std::vector<Outcome> outcomes;
    outcomes.reserve(pending.size());
    for (auto& future : pending) {
        if (!future) {
            outcomes.push_back(fallback());
            continue;
        }
        try {
            outcomes.push_back(future->get());
        } catch (...) {
            outcomes.push_back(fallback());
        }
    }
    return outcomes;
}

}  // namespace wrenfold::common
