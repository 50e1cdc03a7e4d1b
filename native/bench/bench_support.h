#pragma once

// What the benchmarks share: a private folder to build their data in, the bytes the process has
// read, and the median wall time of a number of runs, which a stray slow run (the machine busy
// with something else) does not move.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::bench {

// A new folder only this user can enter, under the system's temporary folder and named from
// `prefix`; none when it cannot be made.
inline std::optional<std::filesystem::path> private_folder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return std::filesystem::path(pattern);
}

// Bytes read through read(2) and its kin by this process so far.
inline std::uint64_t rchar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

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
