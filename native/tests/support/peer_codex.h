#pragma once

// What the tests against the real Codex program share.

#include <chrono>

namespace wrenfold::tests {

// The real program answers well inside the product's request timeout on a desktop. A test machine
// that runs several test programs per core, each starting a few Codex processes at once, can hold
// a first answer back past it; the tests check what is answered, not how fast.
inline constexpr std::chrono::milliseconds peer_request_timeout{30000};

}  // namespace wrenfold::tests
