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
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs the provider runtime's start-up on homes written to disk beforehand and compares what it
// reports with what was written. One test commits three profiles to the registry under m_config,
// starts the runtime on that folder, then follows the result through the snapshot, the session
// table, the contract and the number of child processes. The other repeats start-up over a table
// of Codex installs and compares the snapshot's codexProblem with the captured standard error.
// Both rely on the fixture's SetUp having pointed HOME at m_home and started the loopback model,
// which sign_in needs for its address.
class StartupPeer : public tests::SignedInPeerTest {
protected:
    // The fixture adds the process id, so process 4711 works in "startup-4711" and test processes
    // running side by side keep separate roots.
    StartupPeer() : SignedInPeerTest("startup") {}
};

TEST_F(StartupPeer, TheSystemAccountAndTwoManagedSessionsWithTheirUsage) {
    sign_in(m_home / ".codex", "system@example.com");
    std::vector<std::string> ids;
    {
        // The registry object lives only in this block; start-up is given just the folder and has
        // to find the profiles that commit_profile stored there.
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
    // The two children belong to profiles 0 and 1. The mismatched third profile keeps none, and
    // neither does the system account, although its details appear in the snapshot.
    EXPECT_EQ(codex_app_server::running_app_server_children(), 2u);

    const ordered_json snapshot = ordered_json::parse(*state->provider_snapshot_internal());
    EXPECT_EQ(snapshot["dataMode"], "live");
    EXPECT_EQ(snapshot["activeIdentity"]["accountId"], "codex-current");
    ASSERT_EQ(snapshot["accounts"].size(), 4u);
    // Keyed by id so that the checks do not depend on the order of the accounts array.
    std::map<std::string, ordered_json> accounts;
    for (const auto& account : snapshot["accounts"]) accounts[account["id"]] = account;
    EXPECT_EQ(accounts["codex-current"]["emailMasked"], "s***@example.com");
    EXPECT_EQ(accounts[ids[0]]["emailMasked"], "u***@example.com");
    EXPECT_EQ(accounts[ids[0]]["plan"], "Plus");
    EXPECT_EQ(accounts[ids[2]]["emailMasked"], nullptr);
    // Looking up an id that is not in the map would add an empty entry whose emailMasked is null
    // too, so it is the label that proves the third account is listed.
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
        // The block releases the controller before provider_contract uses the state again and
        // reset destroys it.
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

    // Destroying the state must end both children before reset returns, as the count is read
    // straight afterwards with no waiting.
    state.reset();
    EXPECT_EQ(codex_app_server::running_app_server_children(), 0u);
}

// Which Codex the start-up found and why it cannot be used, with the real program at the pinned
// version and stand-ins printing what other programs print: the snapshot carries the reason for
// the accounts panel, and standard error the same line (or the path and version when all is well).
TEST_F(StartupPeer, EachReasonCodexCannotBeUsedReachesTheSnapshotAndStandardError) {
    const fs::path bin = m_root / "bin";
    // Resolved because the real program is reached through a link in bin, and the messages name
    // the link's target. The scripts are plain files, so their messages name BIN/codex.
    const fs::path real = fs::canonical(WRENFOLD_PEER_CODEX);
    const std::string home = m_home.string();
    // These places are searched whatever PATH says, so a Codex there would be found instead of the
    // one each row sets up.
    for (const char* fixed : {"/usr/local/bin/codex", "/usr/bin/codex", "/opt/homebrew/bin/codex"}) {
        if (fs::exists(fixed)) GTEST_SKIP() << "Codex is installed at " << fixed << ", which comes before PATH";
    }
    enum class Install { Nothing, Real, Script };
    struct Case {
        const char* name;
        Install install;
        std::string script;  // the stand-in's body
        fs::perms mode;
        bool signed_in;
        std::optional<std::string> problem;  // with "BIN" for the stand-in's folder
    };
    // Neighbouring rows isolate one cause each: the 0777 script prints the accepted version
    // 0.144.6, so only its mode can refuse it, and the last two rows differ only in signed_in.
    const std::vector<Case> cases = {
        {"nothing installed", Install::Nothing, "", fs::perms::none, false,
         "Codex was not found: looked in " + home +
             "/.local/bin, /Applications/Codex.app/Contents/Resources, /opt/homebrew/bin, /usr/local/bin, /usr/bin "
             "and BIN"},
        {"a newer Codex", Install::Script, "echo 'codex-cli 0.177.3'", fs::perms(0755), false,
         "Codex 0.177.3 was found at BIN/codex; this version of Wrenfold works with Codex 0.144.4 and 0.144.6"},
        {"a program that is not Codex", Install::Script, "echo 'hello'", fs::perms(0755), false,
         "Codex at BIN/codex cannot be used: it printed no Codex version"},
        {"a program others may change", Install::Script, "echo 'codex-cli 0.144.6'", fs::perms(0777), false,
         "Codex at BIN/codex is not run: others than its owner may change it"},
        {"the pinned Codex signed out", Install::Real, "", fs::perms::none, false,
         "Codex 0.144.6 at " + real.string() + " is signed out: sign in to Codex to use it"},
        {"the pinned Codex signed in", Install::Real, "", fs::perms::none, true, std::nullopt},
    };
    enable_codex_status_reports();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts with no program and signed out. Removing bin deletes the link a row
        // made, not the real program behind it.
        fs::remove_all(bin);
        fs::remove_all(m_home / ".codex");
        fs::create_directories(bin);
        if (row.install == Install::Real) fs::create_symlink(real, bin / "codex");
        if (row.install == Install::Script) {
            tests::write_file(bin / "codex", "#!/bin/sh\n" + row.script + "\n");
            // Set explicitly because the umask would otherwise strip write bits from a new file,
            // and the 0777 row depends on them.
            fs::permissions(bin / "codex", row.mode);
        }
        if (row.signed_in) sign_in(m_home / ".codex", "system@example.com");
        // Both the description and the probe search with this environment, so they look at the
        // same install and not at the PATH of the test process.
        const codex_app_server::Environment environment{{"HOME", home}, {"PATH", bin.string()}};

        DiscoveryOptions options;
        options.describe = [environment] {
            return codex_app_server::describe_codex_installation(environment, tests::peer_request_timeout);
        };
        options.probe = codex_profile_probe(codex_app_server::CodexAppServerClient{
            codex_app_server::discover_codex_executable(environment), tests::peer_request_timeout});
        // Capture spans start-up alone, and the whole text is compared, so one extra line on
        // standard error fails the row.
        testing::internal::CaptureStderr();
        auto state = ProviderRuntimeState::from_config_dir_inner(m_config, m_home / ".codex", options);
        const std::string written = testing::internal::GetCapturedStderr();

        const ordered_json snapshot = ordered_json::parse(*state->provider_snapshot_internal());
        if (row.problem) {
            std::string expected = *row.problem;
            for (auto at = expected.find("BIN"); at != std::string::npos; at = expected.find("BIN")) {
                expected.replace(at, 3, fs::canonical(bin).string());
            }
            // A missing key reads as an empty string here, which shows up as a mismatch with the
            // expected text.
            EXPECT_EQ(snapshot.value("codexProblem", ""), expected);
            EXPECT_EQ(written, "wrenfold: " + expected + "\n");
        } else {
            // With nothing wrong the key must be absent altogether, not null or empty.
            EXPECT_FALSE(snapshot.contains("codexProblem")) << snapshot.dump();
            EXPECT_EQ(written, "wrenfold: Codex 0.144.6 at " + real.string() + "\n");
        }
    }
}

}  // namespace
}  // namespace wrenfold::commands
