#pragma once

#include "codex_protocol/errors.h"

namespace wrenfold::codex_protocol::fixtures {

// What a reader reports for an answer it cannot read, and for input it refuses to send.
inline constexpr auto protocol = CodexAppServerError::Protocol;
inline constexpr auto rejected = CodexAppServerError::RejectedInput;

}  // namespace wrenfold::codex_protocol::fixtures
