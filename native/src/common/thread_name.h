#pragma once

// Names the calling thread, so that a thread of ours can be told apart in a debugger, in top and
// under /proc. Linux keeps the first 15 bytes of a name; the code keeps the full names, and only
// what Linux can hold is handed to it.

#include <pthread.h>

#include <string>
#include <string_view>

namespace wrenfold::common {

inline constexpr std::size_t thread_name_bytes = 15;

// The part of `name` that Linux keeps.
[[nodiscard]] inline std::string kept_thread_name(std::string_view name) {
    return std::string(name.substr(0, thread_name_bytes));
}

inline void name_current_thread(std::string_view name) {
    const std::string kept = kept_thread_name(name);
    (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace wrenfold::common
