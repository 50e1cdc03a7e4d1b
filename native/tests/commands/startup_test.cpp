// Start-up of the provider runtime against the fake Codex program: the registry read from a
// configuration folder, every account probed through a real app-server child, and the service
// built from what answered.

#include "commands/runtime_state.h"

#include "codex_sessions/codex_sessions.h"
#include "common/hex.h"
#include "fakes/fake_codex_scenario.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fake = tests::fake_codex;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* first_id = "codex-managed-0123456789abcdef0123456789abcdef";
// Sorts before first_id byte for byte, since the suffixes part at their second digit, '0' against
// '1'. The tests list it second in the registry, so expecting it first shows that the order comes
// from sorting and not from the file.
constexpr const char* second_id = "codex-managed-00000000000000000000000000000000";

// The same bytes must go into the registry file and into each fingerprint. With two different
// salts no probed address would match its record.
codex_protocol::PrincipalDigest salt() {
    codex_protocol::PrincipalDigest bytes{};
    bytes.fill(0x11);
    return bytes;
}

// The used percentages come back as ratios: the 42 given here is what the first test reads as
// 0.42.
json limits() {
    return json{{"rateLimits",
                 {{"primary", {{"usedPercent", 42}, {"windowDurationMins", 300}, {"resetsAt", 1'900'000'000}}},
                  {"secondary", {{"usedPercent", 7}, {"windowDurationMins", 10080}, {"resetsAt", 1'900'000'000}}}}}};
}

// A HOME with the fake installed and a system Codex home, a configuration folder for the
// registry, and the fake's scenario and log.
class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        // The fake goes into the temporary HOME before the variable points there, so a probe
        // started by a test finds it in place.
        fake::install(m_home.path());
        fs::create_directories(m_home.path() / ".codex");
        // Copied into a string before the overwrite, because setenv may invalidate the pointer
        // getenv returned.
        if (const char* home = std::getenv("HOME")) m_saved_home = home;
        ::setenv("HOME", m_home.path().c_str(), 1);
        ::setenv(fake::log_variable, m_log.c_str(), 1);
        ::setenv(fake::scenario_variable, m_scenario.c_str(), 1);
        ::unsetenv("CODEX_HOME");
    }
    void TearDown() override {
        ::unsetenv(fake::log_variable);
        ::unsetenv(fake::scenario_variable);
        // Temporary folders are members and are removed after TearDown, so HOME is put back while
        // the folder it pointed to still exists.
        if (m_saved_home) ::setenv("HOME", m_saved_home->c_str(), 1);
    }

    // The registry records carry no path. A profile is tied to its home only by this folder
    // layout, so the two have to agree.
    fs::path profile_home(const std::string& id) const { return m_config.path() / "codex-profiles" / id; }

    // The address each Codex home signs in as: its own path, so every home differs.
    static std::string address_of(const fs::path& codex_home) { return codex_home.string() + "@example.com"; }

    // Every account answers with the address of its own home, unless `shared_address` is given.
    void answer_accounts(std::optional<std::string> shared_address = std::nullopt, long long delay_ms = 0) const {
        // One scenario file serves all the children, so the address holds a placeholder that
        // stands for the home of the child answering. The result has to be the same text as
        // address_of gives.
        const json email = shared_address ? json(*shared_address) : json("${CODEX_HOME}@example.com");
        json account = fake::result(json{{"account", {{"type", "chatgpt"}, {"email", email}, {"planType", "plus"}}},
                                         {"requiresOpenaiAuth", true}});
        // The steps of an array run in order, so the wait comes before the answer and not after
        // it.
        if (delay_ms > 0) account = json::array({fake::delay_ms(delay_ms), account});
        fake::write_scenario(m_scenario, json{{"requests",
                                               {{"account/read", {{"default", account}}},
                                                {"account/rateLimits/read", {{"default", fake::result(limits())}}}}}});
    }

    // A registry listing the records, each bound to the address given (or its own home's).
    void write_registry(const std::vector<std::pair<std::string, std::optional<std::string>>>& records,
                        std::optional<std::string> active = std::nullopt) const {
        json profiles = json::array();
        for (const auto& [id, address] : records) {
            // fs::canonical throws on a path that doesn't exist, so the home is created first. The
            // canonical form matters because the address is compared through its fingerprint: a
            // temporary folder reached through a symbolic link would otherwise give a different
            // text and a different principal.
            fs::create_directories(profile_home(id));
            const auto bound = address.value_or(address_of(fs::canonical(profile_home(id))));
            profiles.push_back(
                {{"accountId", id},
                 {"label", "Profile " + id.substr(id.size() - 4)},
                 {"credentialGeneration", 4242},
                 {"principalFingerprint", common::hex_text(codex_sessions::principal_fingerprint(salt(), bound))}});
        }
        const json file{{"schemaVersion", 2},
                        {"principalSalt", common::hex_text(salt())},
                        {"activeAccountId", active ? json(*active) : json(nullptr)},
                        {"profiles", profiles}};
        // The stream is a temporary, destroyed at the end of the statement. The file is therefore
        // flushed and closed before start() reads it.
        std::ofstream(m_config.path() / "provider-profiles.v2.json") << file.dump(2);
    }

    std::unique_ptr<ProviderRuntimeState> start() const {
        return ProviderRuntimeState::from_app_paths(m_config.path(), m_home.path());
    }

    // Reads the ids back from the published snapshot text, so tests compare the order a reader of
    // the snapshot sees and not that of an internal table.
    static std::vector<std::string> accounts(ProviderRuntimeState& state) {
        std::vector<std::string> ids;
        const auto snapshot = json::parse(state.provider_snapshot_internal().value());
        for (const auto& account : snapshot["accounts"]) ids.push_back(account["id"]);
        return ids;
    }

    // Counts managed sessions only: with the system account and two matching profiles the snapshot
    // lists three accounts and this gives 2. The lock is a temporary and is released when the
    // statement ends.
    static std::size_t sessions(ProviderRuntimeState& state) { return (*state.lock())->service.sessions.size(); }

    tests::TempDir m_home;
    tests::TempDir m_config;
    tests::TempDir m_files;
    // Built from m_files, so both paths must stay declared after it; members are initialised in
    // declaration order.
    fs::path m_scenario = m_files.path() / "scenario.json";
    fs::path m_log = m_files.path() / "log.jsonl";
    std::optional<std::string> m_saved_home;
};

TEST_F(StartupTest, TheSystemAccountWithItsManagedProfilesInByteOrder) {
    answer_accounts();
    write_registry({{first_id, std::nullopt}, {second_id, std::nullopt}});
    auto state = start();
    EXPECT_EQ(accounts(*state), (std::vector<std::string>{"codex-current", second_id, first_id}));
    EXPECT_EQ(sessions(*state), 2u);
    const auto snapshot = json::parse(*state->provider_snapshot_internal());
    EXPECT_EQ(snapshot["dataMode"], "live");
    EXPECT_EQ(snapshot["activeIdentity"]["accountId"], "codex-current");
    EXPECT_EQ(snapshot["usage"].size(), 3u);
    // The first usage entry's primary window: 42 percent becomes 0.42.
    EXPECT_EQ(snapshot["usage"][0]["windows"][0]["usedRatio"], 0.42);
    const auto contract = *provider_contract(*state);
    EXPECT_EQ(contract["modes"][0]["adapterAvailability"], "connected");
    EXPECT_EQ(contract["modes"][1]["adapterAvailability"], "connected");
    // Each managed session shares the system Codex home's state database.
    auto controller = state->lock();
    for (const auto& [key, spec] : (*controller)->service.profile_specs) {
        EXPECT_EQ(spec.sqlite_home, m_home.path() / ".codex");
    }
}

TEST_F(StartupTest, AProfileSignedInAsAnotherPrincipalStaysASavedAccount) {
    answer_accounts();
    // The second home still signs in as its own path, while its record is bound to another
    // address, so the fingerprints differ. It gets no session and no email, yet it stays listed
    // and remains the active account the registry names.
    write_registry({{first_id, std::nullopt}, {second_id, std::string("someone-else@example.com")}}, second_id);
    auto state = start();
    EXPECT_EQ(accounts(*state), (std::vector<std::string>{"codex-current", second_id, first_id}));
    EXPECT_EQ(sessions(*state), 1u);
    auto controller = state->lock();
    EXPECT_TRUE((*controller)->service.sessions.contains(account_key(*domain::AccountId::create(first_id))));
    // The pointer leads into the router's own data, so it is used only while the controller guard
    // above is held.
    const auto* saved = (*controller)->service.router.account(*domain::AccountId::create(second_id));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->email(), std::nullopt);
    EXPECT_EQ((*controller)->service.router.active_account().id().value(), second_id);
}

TEST_F(StartupTest, OneAddressBehindTwoProfilesGivesThePlaceholder) {
    answer_accounts(std::string("shared@example.com"));
    // Both records are bound to the address that is answered, so neither fails the fingerprint
    // check. What is refused is one principal behind two profiles, and the whole set gives way to
    // the placeholder, the system account included.
    write_registry({{first_id, std::string("shared@example.com")}, {second_id, std::string("shared@example.com")}});
    auto state = start();
    EXPECT_EQ(accounts(*state), std::vector<std::string>{"codex-unavailable"});
    EXPECT_EQ(json::parse(*state->provider_snapshot_internal())["dataMode"], "unavailable");
    EXPECT_EQ(sessions(*state), 0u);
}

// Order, not time: every child has been asked for its account before any answer is written.
TEST_F(StartupTest, EveryProbeAsksBeforeTheFirstAnswer) {
    // The wait keeps each answer back long enough for the other children to be asked. Probing one
    // after another would log the first answer before the second question.
    answer_accounts(std::nullopt, 400);
    write_registry({{first_id, std::nullopt}, {second_id, std::nullopt}});
    auto state = start();
    EXPECT_EQ(sessions(*state), 2u);
    std::size_t asked = 0;
    bool answered_first = false;
    for (const json& record : fake::read_log(m_log)) {
        if (record.contains("received") &&
            record["received"].get<std::string>().find("\"account/read\"") != std::string::npos) {
            EXPECT_FALSE(answered_first) << "an account was asked for after one was answered";
            ++asked;
        }
        // Only the account answer contains this text; the rate limit answer doesn't, so it can't
        // set the flag.
        if (record.contains("sent") && record["sent"].get<std::string>().find("\"chatgpt\"") != std::string::npos) {
            answered_first = true;
        }
    }
    // One for the system home and two for the profiles. Without this count, a log with no
    // questions would pass the loop above.
    EXPECT_EQ(asked, 3u);
}

TEST_F(StartupTest, WithoutARegistryOnlyTheSystemAccountIsProbedAndNothingIsWritten) {
    answer_accounts();
    auto state = start();
    EXPECT_EQ(accounts(*state), std::vector<std::string>{"codex-current"});
    // Start-up must not create a registry file or a profile folder merely because it found none.
    EXPECT_TRUE(fs::is_empty(m_config.path()));
}

}  // namespace
}  // namespace wrenfold::commands
