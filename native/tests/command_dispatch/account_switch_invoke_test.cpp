// The account switch as the page gets it, through the command runner: a HOME whose system Codex
// home the fake `codex` answers for, one managed profile in the registry, this desktop's relaunch
// (which finds no Codex desktop app) and the CLI session registry with a checkpoint left behind by
// a switch that was interrupted.

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_sessions/codex_sessions.h"
#include "fakes/fake_codex_scenario.h"
#include "profile_registry/profile_registry.h"
#include "support/invoke_lines.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace wrenfold {
namespace {

namespace fake = tests::fake_codex;
namespace fs = std::filesystem;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Switches from the system account to the managed one and back through a single runner, comparing
// whole JSON answers. SetUp puts everything on disk under m_dir first, and environment() then
// points the runner at it, so the two sides share paths rather than objects. The steps cannot be
// reordered: each switch names as expected the identity that the step before left active, and the
// epoch in its answer counts on from the previous one. The checkpoint is checked as a file, next
// to the answers.
class AccountSwitchInvoke : public testing::Test {
protected:
    void SetUp() override {
        fake::install(home());
        fs::create_directories(home() / ".codex");
        fs::permissions(home() / ".codex", fs::perms::owner_all);
        auto registry = profile_registry::CodexProfileRegistry::load(config_dir());
        ASSERT_TRUE(registry);
        auto prepared = registry->prepare_profile("Work");
        ASSERT_TRUE(prepared);
        // canonical throws on a path that does not exist, so the profile's home has to be on disk
        // by now. The address must match, letter for letter, what the scenario below yields for
        // this home, or the fingerprint bound here would belong to another principal.
        const std::string email = fs::canonical(*prepared->spec.codex_home).string() + "@example.com";
        prepared->record.bind_principal(
            codex_sessions::principal_fingerprint(*prepared->spec.principal_binding.salt, email));
        // ordered_json compares objects as sequences, so the order of these three keys counts when
        // the identity is compared with an answer.
        m_managed = ordered{{"providerId", "codex"},
                            {"accountId", prepared->record.account_id},
                            {"credentialGeneration", prepared->record.credential_generation}};
        // The commit follows the binding so that the stored record carries the fingerprint.
        ASSERT_TRUE(registry->commit_profile(prepared->record));
        // One scripted account serves both homes: the placeholder makes the address depend on the
        // home asked about, which keeps the system and managed principals apart.
        const json account{
            {"account", {{"type", "chatgpt"}, {"email", "${CODEX_HOME}@example.com"}, {"planType", "plus"}}},
            {"requiresOpenaiAuth", true}};
        fake::write_scenario(
            m_dir.path() / "scenario.json",
            json{{"requests",
                  {{"account/read", {{"default", fake::result(account)}}},
                   {"account/rateLimits/read", {{"default", fake::result({{"rateLimits", json::object()}})}}}}}});
        // The marker is written after the registry has been opened, so this opening cannot affect
        // it. The registry object ends with this block, before the runner starts.
        auto sessions = codex_cli_sessions::CodexCliSessionRegistry::from_root(sessions_dir());
        ASSERT_TRUE(sessions);
        ASSERT_TRUE(codex_cli_sessions::write_reconciliation_marker(sessions_dir()));
    }

    fs::path home() const { return m_dir.path() / "home"; }
    fs::path config_dir() const { return home() / ".config" / "com.wrenfold.desktop"; }
    fs::path sessions_dir() const { return config_dir() / "codex-cli-sessions"; }
    bool marker_present() const {
        return fs::exists(sessions_dir() / std::string(codex_cli_sessions::reconciliation_marker_name));
    }

    // Starts from the caller's environment and overrides what decides where files are found.
    // XDG_CONFIG_HOME has to stay the parent of config_dir(), or the runner would look past the
    // registry and marker that SetUp wrote.
    common::Environment environment() const {
        common::Environment environment = common::current_environment();
        environment["HOME"] = home().string();
        environment["XDG_CONFIG_HOME"] = (home() / ".config").string();
        environment["XDG_DATA_HOME"] = (home() / ".local" / "share").string();
        environment["PATH"] = "/usr/bin:/bin";
        environment[fake::scenario_variable] = (m_dir.path() / "scenario.json").string();
        environment[fake::log_variable] = (m_dir.path() / "fake-codex.log").string();
        // An inherited CODEX_HOME would name a different system home than the .codex directory
        // under home().
        for (const char* name : {"XDG_RUNTIME_DIR", "CODEX_HOME", "CODEX_SQLITE_HOME"}) environment.erase(name);
        return environment;
    }

    tests::TempDir m_dir;
    ordered m_managed;
    const ordered m_system{{"providerId", "codex"}, {"accountId", "codex-current"}, {"credentialGeneration", 1}};
};

// The selected identity is spread flat beside the other keys, while the expected one stays nested:
// {"request": {"expectedActiveIdentity": {...}, "providerId": "codex", "accountId": ...,
// "credentialGeneration": ..., "selectionScope": ...}}.
ordered switch_request(const ordered& expected, const ordered& selected, const char* scope) {
    ordered request{{"expectedActiveIdentity", expected}};
    for (const auto& [key, value] : selected.items()) request[key] = value;
    request["selectionScope"] = scope;
    return ordered{{"request", request}};
}

TEST_F(AccountSwitchInvoke, WithoutADesktopAppALiveSwitchSucceedsBothWaysAndClearsTheCheckpoint) {
    tests::InvokeLines runner(WRENFOLD_INVOKE, environment());
    const auto snapshot = runner.call("provider_snapshot", ordered::object());
    ASSERT_EQ(snapshot["value"]["dataMode"], "live") << snapshot.dump();
    ASSERT_EQ(snapshot["value"]["activeIdentity"], m_system);
    // The marker outlives the snapshot, so its absence further down is the switch's doing.
    ASSERT_TRUE(marker_present());

    const auto there = runner.call("switch_codex_account", switch_request(m_system, m_managed, "managed-profile"));
    EXPECT_EQ(there, (ordered{{"ok", true},
                              {"value", {{"operationEpoch", 1}, {"previous", m_system}, {"current", m_managed}}}}));
    EXPECT_FALSE(marker_present());
    const auto after = runner.call("provider_snapshot", ordered::object());
    EXPECT_EQ(after["value"]["activeIdentity"], m_managed);

    // The epoch goes from 1 to 2 although a snapshot was taken in between: reads do not advance
    // it.
    const auto back = runner.call("switch_codex_account", switch_request(m_managed, m_system, "observed-profile"));
    EXPECT_EQ(back, (ordered{{"ok", true},
                             {"value", {{"operationEpoch", 2}, {"previous", m_managed}, {"current", m_system}}}}));
    // This request is positional: provider, account, generation and scope, with the values of
    // m_system, which the switch back has just made current.
    const auto relaunched = runner.call(
        "relaunch_codex_desktop_for_account",
        ordered{{"request", ordered::array({"codex", "codex-current", 1, "observed-profile"})}});
    EXPECT_EQ(relaunched, (ordered{{"ok", true}, {"value", nullptr}}));
    EXPECT_FALSE(marker_present());
}

}  // namespace
}  // namespace wrenfold
