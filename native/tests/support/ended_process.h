#pragma once

// The id of a process that has ended and been reaped, for tests of what is left behind by a
// writer that is gone.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace wrenfold::tests {

[[nodiscard]] inline pid_t ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child < 0 || ::waitpid(child, nullptr, 0) != child) throw std::runtime_error("no child process to end");
    return child;
}

}  // namespace wrenfold::tests
