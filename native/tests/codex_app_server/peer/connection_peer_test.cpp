// Against the real Codex program: the handshake, the version pin and one request. The program is
// installed from npm into the build folder by the test fixture; its Codex home is a folder of the
// build tree with a configuration that points every model request at a closed local port, so
// nothing leaves the machine.

#include "codex_app_server/connection.h"

#include "codex_app_server/peer/offline_config.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wrenfold::codex_app_server {
namespace {

using nlohmann::json;

TEST(CodexPeer, HandshakeAndAccountRead) {
    const std::filesystem::path executable = WRENFOLD_PEER_CODEX;
    ASSERT_TRUE(std::filesystem::is_regular_file(executable)) << executable << " is not installed";
    const std::filesystem::path home = WRENFOLD_PEER_CODEX_HOME;
    std::filesystem::create_directories(home);
    {
        std::ofstream config(home / "config.toml", std::ios::binary | std::ios::trunc);
        config << offline_codex_config;
        ASSERT_TRUE(config.good());
    }
    CodexProfileSpec spec = CodexProfileSpec::current_companion();
    spec.codex_home = home;
    spec.force_file_credentials_store = true;

    auto connection = CodexAppServerClient{executable, tests::peer_request_timeout}.connect(spec);
    ASSERT_TRUE(connection) << display_text(connection.error());
    EXPECT_EQ(connection->codex_home(), std::filesystem::canonical(home));

    const auto account = connection->request(2, "account/read", json{{"refreshToken", false}});
    ASSERT_TRUE(account) << display_text(account.error());
    EXPECT_TRUE(account->is_object());
}

}  // namespace
}  // namespace wrenfold::codex_app_server
