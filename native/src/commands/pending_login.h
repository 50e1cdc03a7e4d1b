#pragma once

// The one managed sign-in that may be pending: the ChatGPT sign-in running on an app-server child
// of its own, and the new profile it will become, whose home the registry has prepared but not
// stored.

#include "codex_protocol/codex_protocol.h"
#include "codex_sessions/login.h"
#include "common/clock.h"
#include "profile_registry/profile_registry.h"

#include <chrono>

namespace wrenfold::commands {

// A sign-in is given ten minutes; exactly ten minutes is not yet too long.
inline constexpr std::chrono::seconds login_lifetime{600};

struct PendingCodexLogin {
    codex_sessions::CodexLoginSession session;
    profile_registry::ManagedCodexProfileRecord prepared_record;
    codex_protocol::CodexProfileSpec prepared_spec;
    // Taken right after the sign-in started.
    common::SteadyClock::time_point started;

    [[nodiscard]] bool expired(common::SteadyClock::time_point now) const { return now - started > login_lifetime; }
};

}  // namespace wrenfold::commands
