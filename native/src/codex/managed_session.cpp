/*
 * Reads Codex profiles over app-server connections, either once or through a session that keeps
 * its connection for later readings. probe_profiles starts one thread per spec, and each runs
 * probe_profile, which chooses by mode between a one-time probe and an opened session. Request ids
 * on a connection must not repeat, so the first reading has fixed ids and the session's counter
 * continues after them. A session's profile can be replaced only by one that matches it in
 * account, home and credential generation.
 */
#include "codex/managed_session.h"

#include "codex/discovery.h"

#include <future>
#include <limits>
#include <optional>
#include <thread>

namespace wrenfold::codex {

std::string_view managed_state_text(CodexManagedState state) {
    switch (state) {
        case CodexManagedState::Idle: return "idle";
        case CodexManagedState::Running: return "running";
        case CodexManagedState::RequiresInput: return "requires_input";
        case CodexManagedState::Complete: return "complete";
        case CodexManagedState::Error: return "error";
    }
    return {};
}

CodexManagedSession::CodexManagedSession(AppServerConnection connection, CodexProfileSpec profile,
                                         std::int64_t next_request_id)
    : m_connection(std::move(connection)), m_profile(std::move(profile)), m_next_request_id(next_request_id) {}

Result<CodexLiveProfile, CodexAppServerError> CodexManagedSession::refresh(UnixMillis fetched_at) {
    // Two ids are needed, so the largest value is refused: adding one to it would overflow.
    // Starting one below it still works, using that id and the largest, after which the counter
    // stays there and the next call fails here.
    if (m_next_request_id < 0 || m_next_request_id == std::numeric_limits<std::int64_t>::max()) {
        return fail(CodexAppServerError::Protocol);
    }
    const std::int64_t account_id = m_next_request_id;
    const std::int64_t rate_limits_id = m_next_request_id + 1;
    // Both ids are used up whatever the reading gives; the counter saturates rather than wrap.
    m_next_request_id = rate_limits_id == std::numeric_limits<std::int64_t>::max() ? rate_limits_id
                                                                                   : rate_limits_id + 1;
    return read_profile_from_connection(m_connection, m_profile, fetched_at, account_id, rate_limits_id);
}

Result<void, CodexAppServerError> CodexManagedSession::bind_verified_profile(CodexProfileSpec spec) {
    // Two absent homes count as the same, an absent and a present one do not. The order of the
    // tests also guards both dereferences.
    const bool same_home = (!spec.codex_home && !m_profile.codex_home) ||
                           (spec.codex_home && m_profile.codex_home &&
                            same_path_components(*spec.codex_home, *m_profile.codex_home));
    // The fingerprint only has to be present; its value is not compared with the old one. On a
    // mismatch the session keeps its current profile.
    if (spec.mode != domain::ProviderMode::CodexManaged || !spec.principal_binding.principal_fingerprint ||
        spec.account_id != m_profile.account_id || !same_home ||
        spec.credential_generation != m_profile.credential_generation) {
        return fail(CodexAppServerError::ProfileMismatch);
    }
    m_profile = std::move(spec);
    return {};
}

namespace {

// The first request id of a managed session: 1 went to the handshake, 2 and 3 to the reading.
constexpr std::int64_t first_session_request_id = 4;

bool is_managed_with_home(const CodexProfileSpec& spec) {
    return spec.mode == domain::ProviderMode::CodexManaged && spec.codex_home.has_value();
}

}  // namespace

Result<CodexLiveProfile, CodexAppServerError> CodexAppServerClient::probe(CodexProfileSpec spec,
                                                                          std::uint64_t fetched_at) const {
    auto connection = connect(spec);
    if (!connection) return fail(connection.error());
    // The connection ends here, and the child with it, whatever the reading gave.
    return read_profile_from_connection(*connection, std::move(spec), fetched_at, 2, 3);
}

Result<OpenedManagedSession, CodexAppServerError> CodexAppServerClient::open_managed_session(
    CodexProfileSpec spec, std::uint64_t fetched_at) const {
    // Checked before connecting, so a spec without a managed home costs no child process.
    if (!is_managed_with_home(spec)) return fail(CodexAppServerError::Rejected);
    auto connection = connect(spec);
    if (!connection) return fail(connection.error());
    // The spec is copied here because the session built below takes it over. If the reading fails,
    // the connection ends on return.
    auto profile = read_profile_from_connection(*connection, spec, fetched_at, 2, 3);
    if (!profile) return fail(profile.error());
    return OpenedManagedSession{
        CodexManagedSession{std::move(*connection), std::move(spec), first_session_request_id},
        std::move(*profile)};
}

Result<DiscoveredCodexProfile, CodexAppServerError> probe_profile(CodexProfileSpec spec, UnixMillis fetched_at) {
    // The executable is looked up again for each profile, so parallel probes share no client.
    const CodexAppServerClient client{discover_codex_executable(), default_request_timeout};
    if (spec.mode != domain::ProviderMode::CodexManaged) {
        auto profile = client.probe(std::move(spec), fetched_at);
        if (!profile) return fail(profile.error());
        return DiscoveredCodexProfile{ProbedProfile{std::move(*profile)}};
    }
    auto opened = client.open_managed_session(std::move(spec), fetched_at);
    if (!opened) return fail(opened.error());
    return DiscoveredCodexProfile{std::move(*opened)};
}

std::vector<Result<DiscoveredCodexProfile, CodexAppServerError>> probe_profiles(std::vector<CodexProfileSpec> specs,
                                                                               UnixMillis fetched_at) {
    using Outcome = Result<DiscoveredCodexProfile, CodexAppServerError>;
    // Holds one entry per spec, in the order of the specs, so outcome i belongs to spec i
    // whichever thread finishes first. An empty entry marks a thread that could not start.
    std::vector<std::optional<std::future<Outcome>>> pending;
    pending.reserve(specs.size());
    std::vector<std::jthread> threads;
    threads.reserve(specs.size());
    for (CodexProfileSpec& spec : specs) {
        std::packaged_task<Outcome()> task(
            [profile = std::move(spec), fetched_at]() mutable { return probe_profile(std::move(profile), fetched_at); });
        // The future must be taken before the task is moved into its thread.
        std::future<Outcome> future = task.get_future();
        try {
            threads.emplace_back(std::move(task));
            pending.emplace_back(std::move(future));
        } catch (const std::system_error&) {
            // One thread that cannot start costs only its own profile, which is reported as Launch
            // below; the others go on.
            pending.emplace_back(std::nullopt);
        }
    }
    std::vector<Outcome> outcomes;
    outcomes.reserve(pending.size());
    for (auto& future : pending) {
        if (!future) {
            outcomes.emplace_back(fail(CodexAppServerError::Launch));
            continue;
        }
        // Waits for that probe and rethrows an exception that left it. The jthreads join when they
        // are destroyed, so no probe outlives this call.
        outcomes.push_back(future->get());
    }
    return outcomes;
}

}  // namespace wrenfold::codex
