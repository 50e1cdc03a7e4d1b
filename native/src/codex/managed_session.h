#pragma once

// One live conversation with an app-server child on behalf of one managed Codex profile, and the
// start-up probe of every profile.

#include "codex/account.h"
#include "codex/connection.h"
#include "codex/errors.h"
#include "codex/profile_spec.h"
#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wrenfold::codex {

// Summary of a whole session.
enum class CodexManagedState : std::uint8_t { Idle, Running, RequiresInput, Complete, Error };

// "idle", "running", "requires_input", "complete", "error".
[[nodiscard]] std::string_view managed_state_text(CodexManagedState state);

// Owns the connection (and so the child) and the profile it serves. Used by one thread at a time:
// the provider runtime's, under its lock.
class CodexManagedSession {
public:
    CodexManagedSession(CodexManagedSession&&) noexcept = default;
    CodexManagedSession& operator=(CodexManagedSession&&) = delete;

    // Reads the profile again on the session's next two ids. A counter that is negative or could
    // not take two more ids is `Protocol` with nothing written; a failure leaves the session and
    // its connection open.
    [[nodiscard]] Result<CodexLiveProfile, CodexAppServerError> refresh(UnixMillis fetched_at);

    // Replaces the profile with a newly verified one of the same account: codex_managed, with an
    // expected principal fingerprint, the same account id, Codex home (by path components) and
    // credential generation. Otherwise `ProfileMismatch` and the profile stays.
    [[nodiscard]] Result<void, CodexAppServerError> bind_verified_profile(CodexProfileSpec spec);

    [[nodiscard]] const CodexProfileSpec& profile() const noexcept { return m_profile; }
    [[nodiscard]] std::int64_t next_request_id() const noexcept { return m_next_request_id; }
    [[nodiscard]] CodexManagedState state() const noexcept { return m_state; }
    [[nodiscard]] AppServerConnection& connection() noexcept { return m_connection; }

private:
    friend struct CodexAppServerClient;

    CodexManagedSession(AppServerConnection connection, CodexProfileSpec profile, std::int64_t next_request_id);

    AppServerConnection m_connection;
    CodexProfileSpec m_profile;
    std::int64_t m_next_request_id;
    CodexManagedState m_state = CodexManagedState::Idle;
};

struct OpenedManagedSession {
    CodexManagedSession session;
    CodexLiveProfile profile;
};

// What probing one profile at start-up found.
struct ProbedProfile {
    CodexLiveProfile profile;
};
using DiscoveredCodexProfile = std::variant<OpenedManagedSession, ProbedProfile>;

// The probe of one profile: the discovered executable with a 5 s timeout, then `probe` for a
// companion profile or `open_managed_session` for a managed one.
[[nodiscard]] Result<DiscoveredCodexProfile, CodexAppServerError> probe_profile(CodexProfileSpec spec,
                                                                                UnixMillis fetched_at);

// Probes every profile at once, one thread each, all started before any is waited for, so
// start-up waits for the slowest profile rather than the sum. The outcomes come in the order of
// `specs`. A thread that cannot be started gives its profile `Launch`.
[[nodiscard]] std::vector<Result<DiscoveredCodexProfile, CodexAppServerError>> probe_profiles(
    std::vector<CodexProfileSpec> specs, UnixMillis fetched_at);

}  // namespace wrenfold::codex
