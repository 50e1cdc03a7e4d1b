// Start-up of the provider runtime against the real Codex program: the system Codex home and
// three registry homes, each signed in to an address of its own without the network, and the
// loopback model standing in for the usage service.

#include "codex_app_server/codex_app_server.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/commands.h"
#include "commands/peer/signed_in_peer.h"
#include "fakes/loopback_model.h"
#include "fakes/signed_in_home.h"
#include "profile_registry/profile_registry.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class StartupPeer : public tests::SignedInPeerTest {
protected:
    StartupPeer() : SignedInPeerTest("startup") {}
};

TEST_F(StartupPeer, TheSystemAccountAndTwoManagedSessionsWithTheirUsage) {
    sign_in(m_home / ".codex", "system@example.com");
    std::vector<std::string> ids;
    {
        auto registry = profile_registry::CodexProfileRegistry::load(m_config);
        ASSERT_TRUE(registry);
        for (int index = 0; index < 3; ++index) {
            auto prepared = registry->prepare_profile("Profile " + std::to_string(index));
            ASSERT_TRUE(prepared);
            const std::string email = "user" + std::to_string(index) + "@example.com";
            sign_in(*prepared->spec.codex_home, email);
            // The third record was made for another principal than the one its home holds.
            const std::string bound = index == 2 ? "someone-else@example.com" : email;
            prepared->record.bind_principal(
                codex_sessions::principal_fingerprint(*prepared->spec.principal_binding.salt, bound));
            ids.push_back(prepared->record.account_id);
            ASSERT_TRUE(registry->commit_profile(prepared->record));
        }
    }

    DiscoveryOptions options;
    options.probe = codex_profile_probe(
        codex_app_server::CodexAppServerClient{WRENFOLD_PEER_CODEX, tests::peer_request_timeout});
    auto state = ProviderRuntimeState::from_config_dir_inner(m_config, m_home / ".codex", options);
    EXPECT_EQ(codex_app_server::running_app_server_children(), 2u);

    const ordered_json snapshot = ordered_json::parse(*state->provider_snapshot_internal());
    EXPECT_EQ(snapshot["dataMode"], "live");
    EXPECT_EQ(snapshot["activeIdentity"]["accountId"], "codex-current");
    ASSERT_EQ(snapshot["accounts"].size(), 4u);
    std::map<std::string, ordered_json> accounts;
    for (const auto& account : snapshot["accounts"]) accounts[account["id"]] = account;
    EXPECT_EQ(accounts["codex-current"]["emailMasked"], "s***@example.com");
    EXPECT_EQ(accounts[ids[0]]["emailMasked"], "u***@example.com");
    EXPECT_EQ(accounts[ids[0]]["plan"], "Plus");
    EXPECT_EQ(accounts[ids[2]]["emailMasked"], nullptr);
    EXPECT_EQ(accounts[ids[2]]["label"], "Profile 2");

    // The system account and the two open sessions read their usage; the saved one has none.
    ASSERT_EQ(snapshot["usage"].size(), 3u);
    for (const auto& usage : snapshot["usage"]) {
        SCOPED_TRACE(usage["identity"]["accountId"].get<std::string>());
        EXPECT_NE(usage["identity"]["accountId"], ids[2]);
        ASSERT_EQ(usage["windows"].size(), 2u);
        EXPECT_EQ(usage["windows"][0]["displayName"], "5 hour");
        EXPECT_DOUBLE_EQ(usage["windows"][0]["usedRatio"].get<double>(), 0.42);
        EXPECT_EQ(usage["windows"][1]["displayName"], "Weekly");
        EXPECT_EQ(usage["isStale"], false);
    }
    {
        auto controller = state->lock();
        ASSERT_TRUE(controller);
        const auto& sessions = (*controller)->service.sessions;
        EXPECT_EQ(sessions.size(), 2u);
        EXPECT_TRUE(sessions.contains(account_key(*domain::AccountId::create(ids[0]))));
        EXPECT_TRUE(sessions.contains(account_key(*domain::AccountId::create(ids[1]))));
    }
    const ordered_json contract = *provider_contract(*state);
    EXPECT_EQ(contract["modes"][0]["adapterAvailability"], "connected");
    EXPECT_EQ(contract["modes"][1]["adapterAvailability"], "connected");

    state.reset();
    EXPECT_EQ(codex_app_server::running_app_server_children(), 0u);
}

}  // namespace
}  // namespace wrenfold::commands
