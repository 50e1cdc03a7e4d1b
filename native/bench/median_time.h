#pragma once

// The timing the benchmarks share: the median wall time of a number of runs, which a stray slow
// run (the machine busy with something else) does not move.

#include <algorithm>
#include <chrono>
#include <ratio>
#include <vector>

namespace wrenfold::bench {

// The median of `runs` timed calls of `work`, in units of `Unit` seconds (micro by default).
template <typename Unit = std::micro, typename Work>
double median_time(int runs, Work&& work) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(runs));
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, Unit>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace wrenfold::bench
