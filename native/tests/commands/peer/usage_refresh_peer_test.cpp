// The usage refresh against the real Codex program: the system Codex home and one registry home,
// each signed in without the network, the loopback model standing in for the usage service, and
// a wall clock the test sets for the refresh's throttle.

#include "codex_app_server/codex_app_server.h"
#include "codex_desktop_followup/state.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/commands.h"
#include "commands/peer/signed_in_peer.h"
#include "fakes/loopback_model.h"
#include "fakes/signed_in_home.h"
#include "profile_registry/profile_registry.h"
#include "support/clocks.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace wrenfold::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs one runtime state over a system home and a managed home and watches the throttle from
// outside, by counting the requests that reach the loopback model. The test moves both of its
// clocks by hand, so it needs no real waiting, and it checks the ratios in the snapshots against
// the percentage the model reports.
class UsageRefreshPeer : public tests::SignedInPeerTest {
protected:
    UsageRefreshPeer() : SignedInPeerTest("usage") {}

    // How often Codex has asked the usage service so far.
    [[nodiscard]] std::size_t usage_reads() const {
        std::size_t count = 0;
        for (const auto& request : m_model->requests()) {
            // The comparison adds 1 or 0. Matching by prefix also counts a target that carries a
            // query string.
            count += request.target.starts_with("/backend-api/wham/usage");
        }
        return count;
    }
};

// The five-hour window's used ratio of each account in a snapshot.
std::map<std::string, double> used_ratios(const std::string& snapshot) {
    std::map<std::string, double> ratios;
    const json parsed = json::parse(snapshot);
    for (const auto& usage : parsed["usage"]) {
        // Needs a non-empty windows array with the five-hour window in first place. Two entries
        // with the same account id would collapse into one, which the size check in expect_both_at
        // would report.
        ratios[usage["identity"]["accountId"].get<std::string>()] = usage["windows"][0]["usedRatio"].get<double>();
    }
    return ratios;
}

// Both accounts' five-hour windows at `ratio`.
void expect_both_at(const std::string& snapshot, const std::string& managed, double ratio) {
    const auto ratios = used_ratios(snapshot);
    EXPECT_EQ(ratios.size(), 2U) << snapshot;
    for (const std::string& account : {std::string("codex-current"), managed}) {
        // Ends this helper before at() could throw for a missing account; the calling test still
        // goes on.
        ASSERT_TRUE(ratios.contains(account)) << account;
        EXPECT_DOUBLE_EQ(ratios.at(account), ratio) << account;
    }
}

TEST_F(UsageRefreshPeer, TheSystemAndTheManagedAccountAreReadAgainOncePerFifteenSeconds) {
    sign_in(m_home / ".codex", "system@example.com");
    std::string managed;
    {
        // The registry lives in this block alone, so the profile is committed and the object gone
        // before the state below loads the same config folder.
        auto registry = profile_registry::CodexProfileRegistry::load(m_config);
        ASSERT_TRUE(registry);
        auto prepared = registry->prepare_profile("Work");
        ASSERT_TRUE(prepared);
        sign_in(*prepared->spec.codex_home, "work@example.com");
        // The fingerprint uses the profile's own salt and the same address that its home signed in
        // with.
        prepared->record.bind_principal(
            codex_sessions::principal_fingerprint(*prepared->spec.principal_binding.salt, "work@example.com"));
        managed = prepared->record.account_id;
        ASSERT_TRUE(registry->commit_profile(prepared->record));
    }

    const codex_app_server::CodexAppServerClient client{WRENFOLD_PEER_CODEX, tests::peer_request_timeout};
    tests::ManualWallClock clock{std::chrono::system_clock::now()};
    tests::ManualSteadyClock steady;
    const auto start = clock.now();
    DiscoveryOptions options;
    options.probe = codex_profile_probe(client);
    options.clock = &clock;
    options.steady_clock = &steady;
    auto state = ProviderRuntimeState::from_config_dir_inner(m_config, m_home / ".codex", options);
    (*state->lock())->service.client = client;
    const auto system = codex_desktop_followup::CodexSystemUsageState::from_codex_home(client, m_home / ".codex");

    // Later counts are relative to this point, so requests made during sign-in or while the state
    // loads do not disturb them.
    const std::size_t at_start = usage_reads();
    auto first = state->refresh_provider_usage_internal(system);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(usage_reads(), at_start + 2) << "both accounts were read again";
    expect_both_at(*first, managed, 0.42);

    // One second inside the 15 s window, on both clocks.
    clock.set(start + 14s);
    steady.advance(14s);
    auto throttled = state->refresh_provider_usage_internal(system);
    ASSERT_TRUE(throttled) << throttled.error();
    EXPECT_EQ(usage_reads(), at_start + 2) << "Codex was not asked within 15 s";
    EXPECT_EQ(used_ratios(*throttled), used_ratios(*first));

    // Changed after the throttled call, so a ratio of 0.55 in the next snapshot shows a new read.
    m_model->set_five_hour_used_percent(55);
    clock.set(start + 16s);
    // The steady clock moves by steps: 14 s plus 2 s gives 16 s, level with the wall clock and
    // past the window.
    steady.advance(2s);
    auto again = state->refresh_provider_usage_internal(system);
    ASSERT_TRUE(again) << again.error();
    // Two reads from the first refresh and two from this one; the throttled call added none.
    EXPECT_EQ(usage_reads(), at_start + 4);
    expect_both_at(*again, managed, 0.55);

    // Drops the state while the system usage state still exists. At the end of the scope, system
    // would go first, since it is declared later.
    state.reset();
}

}  // namespace
}  // namespace wrenfold::commands
