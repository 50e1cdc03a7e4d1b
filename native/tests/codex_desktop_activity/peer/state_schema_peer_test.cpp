// Against the real Codex program: the state database that Codex 0.144.6 creates in a fresh Codex
// home has exactly the schema of the test homes, and the reader reads it. The program is
// installed from npm into the build folder by the test fixture; every model request of its
// configuration goes to a closed local port, so nothing leaves the machine.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codex_app_server/connection.h"
#include "codex_app_server/peer/offline_config.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_activity/state_database.h"
#include "support/codex_home.h"
#include "support/eventually.h"
#include "support/peer_codex.h"

namespace wrenfold::codex_desktop_activity {
namespace {

// Every table, index and trigger of the database, as "type name on table: SQL", sorted by name.
[[nodiscard]] std::vector<std::string> schema_of(const std::filesystem::path& database) {
    auto connection = readonly_connection(database);
    if (!connection) return {"unreadable"};
    sqlite3_stmt* raw = nullptr;
    const char* query =
        "SELECT type || ' ' || name || ' on ' || tbl_name || ': ' || sql FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite_%' ORDER BY name";
    if (sqlite3_prepare_v2(connection->get(), query, -1, &raw, nullptr) != SQLITE_OK) return {"unpreparable"};
    std::vector<std::string> entries;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        entries.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
    }
    sqlite3_finalize(raw);
    return entries;
}

TEST(CodexDesktopActivityPeer, TheTestHomesHaveTheSchemaCodexCreates) {
    const std::filesystem::path executable = WRENFOLD_PEER_CODEX;
    ASSERT_TRUE(std::filesystem::is_regular_file(executable)) << executable << " is not installed";
    const std::filesystem::path home = WRENFOLD_PEER_CODEX_HOME;
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    {
        std::ofstream config(home / "config.toml", std::ios::binary | std::ios::trunc);
        config << offline_codex_config;
        ASSERT_TRUE(config.good());
    }
    codex_app_server::CodexProfileSpec spec = codex_app_server::CodexProfileSpec::current_companion();
    spec.codex_home = home;
    spec.force_file_credentials_store = true;

    const tests::CodexHomeFixture fixture(tests::CodexStateSchema::Codex0144);
    const std::vector<std::string> expected = schema_of(fixture.database_path());
    ASSERT_GT(expected.size(), 2u);

    const auto state = CodexDesktopActivityState::from_codex_home(home);
    {
        auto connection = codex_app_server::CodexAppServerClient{executable, tests::peer_request_timeout}.connect(spec);
        ASSERT_TRUE(connection) << display_text(connection.error());
        // Codex creates and migrates its database while it starts.
        EXPECT_TRUE(tests::eventually([&] { return schema_of(state.database_path()) == expected; }));
    }
    EXPECT_EQ(schema_of(state.database_path()), expected);

    const auto roots = state.root_thread_rows();
    ASSERT_TRUE(roots) << roots.error();
    EXPECT_TRUE(roots->empty());
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
