#pragma once

// Acting on the process a receipt names: observing it, stopping it, and waiting until a
// relaunched session has really become the resumed Codex. Nothing is ever signalled unless it
// is proven to be the receipt's own session at that moment. Every call blocks; callers that stop
// or replace sessions hold the registry lock for the whole sequence.

#include <chrono>

#include "codex_cli_sessions/errors.h"
#include "codex_cli_sessions/registry.h"
#include "common/clock.h"
#include "common/result.h"
#include "platform/processes.h"

namespace wrenfold::codex_cli_sessions {

inline constexpr std::chrono::milliseconds termination_wait{5000};
inline constexpr std::chrono::milliseconds committed_resume_wait{5000};
inline constexpr std::chrono::milliseconds committed_resume_hold{300};
inline constexpr std::chrono::milliseconds process_poll_interval{50};

// Never fails: a process that cannot be inspected is an observation without identity.
[[nodiscard]] ProcessObservation observe_receipt(const CodexCliSessionReceipt& receipt);

// The waits below are decided by what they see: each bound is held against the time read before
// a look, and that look decides first. A look that comes late, as on a loaded machine where
// reading /proc can take seconds, is taken for what it shows rather than ending the wait unseen.

// SIGTERM to the session's group once it is proven `Owned` and is not our own group, then a
// wait of up to 5 s for it to be gone or reused. No stronger signal is ever sent.
[[nodiscard]] Result<void, CodexCliSessionError> terminate_owned(
    const CodexCliSessionReceipt& receipt, const common::SteadyClock& clock = common::real_steady_clock());

// Success without a signal for a session that has exited or whose id was reused.
[[nodiscard]] Result<void, CodexCliSessionError> stop_or_confirm_exited(const CodexCliSessionReceipt& receipt);

// Succeeds once the replacement has been the committed resume, and owned, for 300 ms without a
// break; `RelaunchIncomplete` once it has exited or its id was reused, or when it has not been
// seen as the committed resume within 5 s. A replacement seen as the committed resume is watched
// until its 300 ms are complete or broken, however long the looks take.
[[nodiscard]] Result<void, CodexCliSessionError> wait_for_committed_resume(
    const CodexCliSessionReceipt& receipt, const common::SteadyClock& clock = common::real_steady_clock());

// Whether the process is Codex resuming the receipt's thread (not the wait wrapper, not a shell).
[[nodiscard]] bool process_is_committed_resume(const CodexCliSessionReceipt& receipt,
                                               const platform::ProcessIdentity& identity);

}  // namespace wrenfold::codex_cli_sessions
