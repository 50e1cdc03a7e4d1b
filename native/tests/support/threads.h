#pragma once

// What a test can see of its own threads through /proc: to act once another thread has blocked,
// and to count the threads of one name.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace wrenfold::tests {

// The kernel's id of the calling thread, as /proc/self/task names it.
[[nodiscard]] inline pid_t current_thread_id() { return ::gettid(); }

// Whether a thread of this process is asleep in the kernel (state S): waiting on a lock, a
// timer, a child or a pipe. A thread that only computes never is, so a test that must act while
// another thread waits on something looks for this instead of sleeping.
[[nodiscard]] inline bool thread_sleeping(pid_t thread_id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread_id) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the command name, which is in parentheses and may hold anything.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// How many threads of this process carry `name` (as Linux keeps it: its first 15 bytes).
[[nodiscard]] inline std::size_t threads_named(std::string_view name) {
    const std::string kept(name.substr(0, 15));
    std::size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == kept) ++count;
    }
    return count;
}

}  // namespace wrenfold::tests
