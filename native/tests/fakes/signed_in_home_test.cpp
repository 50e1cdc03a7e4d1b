// The signed-in Codex home as the real program reads it: a private "auth.json" whose tokens are
// JSON Web Tokens that decode back to the account they were made for, and the offline
// configuration with the ChatGPT backend on the loopback model.

#include "fakes/signed_in_home.h"

#include "codex_app_server/peer/offline_config.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <toml++/toml.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace wrenfold::tests {
namespace {

using nlohmann::json;
using WallClock = std::chrono::system_clock;

// The tests here only write this address and read it back, so no server has to listen on it.
constexpr const char* chatgpt_base = "http://127.0.0.1:4321/backend-api/";

// Base64url without padding, decoded by libcrypto; fails the test for anything else.
std::string decode_base64url(std::string text) {
    // Checked before the replacements below, after which a "+" or "/" that was wrongly in the
    // token could no longer be told from a converted "-" or "_".
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << text;
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    // Fills the text up to a multiple of four: 6 characters need 2, 7 need 1 and 8 need none. Five
    // would need 3, but the one character left over holds 6 bits, too few for a byte.
    const std::size_t padding = (4 - text.size() % 4) % 4;
    EXPECT_NE(padding, 3U) << "no Base64 text has this length";
    text.append(padding, '=');
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    EXPECT_GE(decoded, 0) << text;
    // `EVP_DecodeBlock` counts the bytes that stand for padding as output. "YQ==" reports 3, and
    // taking off the padding of 2 leaves the single byte "a". The `max` turns its -1 for bad input
    // into 0.
    bytes.resize(static_cast<std::size_t>(std::max(decoded, 0)) - padding);
    return bytes;
}

struct DecodedToken {
    json header;
    json payload;
};

DecodedToken decode_token(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot = token.find('.'); dot != std::string::npos; dot = token.find('.', start)) {
        parts.push_back(token.substr(start, dot - start));
        start = dot + 1;
    }
    // The last part has no dot behind it, so the loop leaves it to be added here.
    parts.push_back(token.substr(start));
    EXPECT_EQ(parts.size(), 3U) << token;
    // EXPECT only records a failure and goes on, so this return keeps the indexing below within
    // bounds.
    if (parts.size() != 3) return {};
    // The signature is only required to decode to something; its content is not checked.
    EXPECT_FALSE(decode_base64url(parts[2]).empty());
    return {json::parse(decode_base64url(parts[0])), json::parse(decode_base64url(parts[1]))};
}

// Cuts to whole seconds, as "last_refresh" is read back below, so the times can be compared
// without allowing for fractions.
std::int64_t unix_seconds(WallClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file type but keeps the set-id and sticky bits, so a comparison with 0600 also
    // fails when one of those is set.
    return status.st_mode & 07777;
}

// An address with its options, and the account id the home should get.
struct HomeRow {
    const char* name;
    const char* email;
    SignedInOptions options;
    // Written out in the rows instead of computed, so a change in how ids are derived shows up as
    // a failure.
    const char* account_id;
};
using tests::PrintTo;

class SignedInHomeWriter : public testing::TestWithParam<HomeRow> {};

TEST_P(SignedInHomeWriter, TheTokensDecodeBackToTheAccount) {
    const HomeRow& row = GetParam();
    const TempDir root;
    // Neither "homes" nor "codex" exists yet, so the writer has to create the parent as well.
    const std::filesystem::path codex_home = root.path() / "homes" / "codex";
    // Taken before and after the write, the two times bracket the moment the home was written,
    // which holds however slow the machine is.
    const auto before = unix_seconds(WallClock::now());
    const auto home = write_signed_in_home(codex_home, row.email, chatgpt_base, row.options);
    ASSERT_TRUE(home) << home.error();
    const auto after = unix_seconds(WallClock::now());
    EXPECT_EQ(home->codex_home, codex_home);
    EXPECT_EQ(home->email, row.email);
    EXPECT_EQ(home->plan, row.options.plan);
    EXPECT_EQ(home->account_id, row.account_id);
    EXPECT_EQ(mode_of(codex_home), 0700U);
    EXPECT_EQ(mode_of(codex_home / "auth.json"), 0600U);

    const json auth = json::parse(read_file(codex_home / "auth.json"));
    // The number of keys is checked along with their values, so an extra key fails the test too.
    EXPECT_EQ(auth.size(), 3U);
    EXPECT_TRUE(auth.at("OPENAI_API_KEY").is_null());
    const json& tokens = auth.at("tokens");
    EXPECT_EQ(tokens.size(), 4U);
    EXPECT_EQ(tokens.at("account_id"), row.account_id);
    EXPECT_FALSE(tokens.at("refresh_token").get<std::string>().empty());
    EXPECT_EQ(tokens.at("access_token"), home->access_token);

    // RFC 3339 in UTC with nanoseconds, as the program writes it, at the time of writing.
    const std::string last_refresh = auth.at("last_refresh");
    EXPECT_TRUE(std::regex_match(last_refresh, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")))
        << last_refresh;
    // `strptime` stops after the seconds and leaves the fraction and "Z" unread; the pattern above
    // has already checked those. `timegm` then reads the parts as UTC, where `mktime` would apply
    // the local time zone.
    std::tm parts{};
    ASSERT_NE(::strptime(last_refresh.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << last_refresh;
    const auto refreshed = static_cast<std::int64_t>(::timegm(&parts));
    EXPECT_GE(refreshed, before);
    EXPECT_LE(refreshed, after);

    // Compared as a whole below, so a claim too many fails as well. This JSON type ignores the
    // order in which the keys were written.
    const json auth_claims = {{"chatgpt_plan_type", row.options.plan},
                              {"chatgpt_account_id", row.account_id},
                              {"chatgpt_user_id", home->user_id}};
    const DecodedToken id_token = decode_token(tokens.at("id_token"));
    const DecodedToken access_token = decode_token(tokens.at("access_token"));
    for (const DecodedToken* token : {&id_token, &access_token}) {
        EXPECT_EQ(token->header.at("typ"), "JWT");
        EXPECT_EQ(token->payload.at("https://api.openai.com/auth"), auth_claims);
        // Far enough ahead that the program never refreshes it during a test.
        EXPECT_GE(token->payload.at("exp").get<std::int64_t>(), before + 29 * 86'400);
    }
    EXPECT_EQ(id_token.payload.at("email"), row.email);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignedInHomeWriter,
    testing::Values(
        HomeRow{"DefaultPlanAndDerivedAccount", "ada@example.com", {}, "acct-616461406578616d706c652e636f6d"},
        HomeRow{"GivenPlan",
                "grace@example.org",
                {.plan = "pro", .account_id = ""},
                "acct-6772616365406578616d706c652e6f7267"},
        HomeRow{"GivenAccount", "kay+tests@example.net", {.plan = "team", .account_id = "acct-given"}, "acct-given"}),
    RowName{});

TEST(SignedInHome, TheConfigurationIsTheOfflineOneWithTheBackendOnTheLoopback) {
    const TempDir root;
    const auto home = write_signed_in_home(root.path(), "ada@example.com", chatgpt_base);
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(mode_of(root.path() / "config.toml"), 0600U);
    const toml::table written = toml::parse(read_file(root.path() / "config.toml"));
    EXPECT_EQ(written["chatgpt_base_url"].value<std::string>(), chatgpt_base);
    EXPECT_EQ(written["model_providers"]["mock"]["requires_openai_auth"].value<bool>(), true);

    // Making the same two changes to the offline configuration and comparing whole tables shows
    // that the writer altered nothing else. The provider is named outright here, while the writer
    // looks it up.
    toml::table expected = toml::parse(offline_codex_config);
    expected.insert_or_assign("chatgpt_base_url", chatgpt_base);
    expected["model_providers"]["mock"].as_table()->insert_or_assign("requires_openai_auth", true);
    EXPECT_EQ(written, expected) << read_file(root.path() / "config.toml");
}

// The second write meets an existing directory and existing files, and both the token and the
// plain account id must belong to the new address afterwards.
TEST(SignedInHome, WritingAgainReplacesTheAccount) {
    const TempDir root;
    ASSERT_TRUE(write_signed_in_home(root.path(), "ada@example.com", chatgpt_base));
    const auto again = write_signed_in_home(root.path(), "grace@example.org", chatgpt_base);
    ASSERT_TRUE(again) << again.error();
    const json auth = json::parse(read_file(root.path() / "auth.json"));
    EXPECT_EQ(decode_token(auth.at("tokens").at("id_token")).payload.at("email"), "grace@example.org");
    EXPECT_EQ(auth.at("tokens").at("account_id"), again->account_id);
}

}  // namespace
}  // namespace wrenfold::tests
