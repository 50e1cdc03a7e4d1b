#pragma once

#include <span>

namespace wrenfold::app {

// The desktop application. Does not come back: the process ends when the event loop ends, and
// every failure is fatal (one line on standard error, exit status 101).
[[noreturn]] void run(std::span<char* const> arguments);

}  // namespace wrenfold::app
