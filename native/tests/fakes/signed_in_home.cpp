/*
 * Builds a signed-in Codex home on disk from an address, a backend address and a few options.
 * `write_signed_in_home` prepares the directory, derives the ids, packs them into two made-up
 * tokens and writes "auth.json" and then "config.toml", returning the same values so a test can
 * compare them. The helpers above it encode the tokens, format the time and write the private
 * files. Failures of the file system come back as error text that begins with the path concerned.
 */
#include "fakes/signed_in_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "codex_app_server/peer/offline_config.h"
#include "common/fd_io.h"
#include "common/hex.h"

namespace wrenfold::tests {

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Long enough for any test run, short enough to look like a real token's.
constexpr std::chrono::hours token_lifetime{30 * 24};

std::string base64url(std::string_view bytes) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Four characters for each started group of three bytes. This is an upper bound, as padding is
    // left out: 5 bytes reserve 8 characters and use 7.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
        // otherwise spread ones over its neighbours. "Man" becomes 0x4D616E, which splits into 19,
        // 22, 5 and 46 and gives "TWFu".
        const auto group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) << 16U |
                                                      static_cast<unsigned char>(bytes[at + 1]) << 8U |
                                                      static_cast<unsigned char>(bytes[at + 2]));
        for (const unsigned shift : {18U, 12U, 6U, 0U}) out += alphabet[(group >> shift) & 63U];
    }
    // One or two bytes left give two or three characters; the padding is left out.
    const std::size_t left = bytes.size() - at;
    if (left > 0) {
        // The leftover bytes sit at the top of the group with zero bits below. A single "a" (0x61)
        // splits into 24 and 16 and gives "YQ".
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) << 16U);
        if (left == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1]) << 8U);
        out += alphabet[(group >> 18U) & 63U];
        out += alphabet[(group >> 12U) & 63U];
        if (left == 2) out += alphabet[(group >> 6U) & 63U];
    }
    return out;
}

// The third part is plain text, so the token has the usual three-part shape but would not pass a
// signature check.
std::string unsigned_jwt(const ordered_json& payload) {
    const ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    return base64url(header.dump()) + "." + base64url(payload.dump()) + "." + base64url("not a signature");
}

// UTC with nanoseconds and a "Z", as Codex writes "last_refresh".
std::string rfc3339(Clock::time_point at) {
    const auto since_epoch = at.time_since_epoch();
    // Rounding down, not toward zero, keeps the remainder from being negative: half a second
    // before the epoch becomes second -1 plus 500000000 ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &parts);
    std::array<char, 16> fraction{};
    // The zero padding keeps the digits in their decimal places: 5 ms is written ".005000000Z".
    std::snprintf(fraction.data(), fraction.size(), ".%09lldZ", static_cast<long long>(nanoseconds));
    return std::string(text.data(), length) + fraction.data();
}

std::int64_t unix_seconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::string address_hex(std::string_view email) {
    // Two hex digits per byte keep distinct addresses distinct and leave no "@" or "." in an id:
    // "ada@" becomes "61646140".
    return common::hex_text({reinterpret_cast<const std::uint8_t*>(email.data()), email.size()});
}

// Writes `bytes` as the whole of `path` with exactly mode 0600, never through a link.
Result<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(path.string() + ": open: " + std::strerror(errno));
    // The mode given to `open` counts only for a new file and is narrowed by the umask, so it is
    // set again here, before the first byte is written.
    const bool written = ::fchmod(fd, 0600) == 0 && common::write_all(fd, bytes);
    // Saved because `close` may overwrite errno.
    const int saved = errno;
    // `close` comes first in the condition so the descriptor is released even after a failed
    // write. A failed write reports its own saved error, a failed close the current one.
    if (::close(fd) != 0 || !written) return fail(path.string() + ": write: " + std::strerror(written ? errno : saved));
    return {};
}

}  // namespace

std::string signed_in_codex_config(std::string_view chatgpt_base_url) {
    toml::table config = toml::parse(offline_codex_config);
    config.insert_or_assign("chatgpt_base_url", std::string(chatgpt_base_url));
    // The provider's name is read from the configuration, which must have a table of that name
    // under "model_providers" for the mark to go into.
    const std::string provider = config["model_provider"].value_or(std::string());
    config["model_providers"][provider].as_table()->insert_or_assign("requires_openai_auth", true);
    std::ostringstream out;
    out << config << "\n";
    return out.str();
}

Result<SignedInHome, std::string> write_signed_in_home(const std::filesystem::path& codex_home, std::string_view email,
                                                       std::string_view chatgpt_base_url,
                                                       const SignedInOptions& options) {
    std::error_code error;
    std::filesystem::create_directories(codex_home, error);
    // Set even when the directory already existed, so an old home with a wider mode is narrowed to
    // 0700.
    if (!error) std::filesystem::permissions(codex_home, std::filesystem::perms::owner_all, error);
    if (error) return fail(codex_home.string() + ": " + error.message());

    SignedInHome home;
    home.codex_home = codex_home;
    home.email = std::string(email);
    home.plan = options.plan;
    home.account_id = options.account_id.empty() ? "acct-" + address_hex(email) : options.account_id;
    home.user_id = "user-" + address_hex(email);

    // One reading of the clock serves the tokens and "last_refresh", so the times in the file
    // agree with each other.
    const Clock::time_point now = Clock::now();
    const std::int64_t issued = unix_seconds(now);
    const std::int64_t expires = unix_seconds(now + token_lifetime);
    const ordered_json auth_claims = {
        {"chatgpt_plan_type", home.plan}, {"chatgpt_account_id", home.account_id}, {"chatgpt_user_id", home.user_id}};
    // Both tokens carry the same account claims; only this one names the address.
    const std::string id_token = unsigned_jwt(
        {{"email", home.email}, {"iat", issued}, {"exp", expires}, {"https://api.openai.com/auth", auth_claims}});
    home.access_token = unsigned_jwt({{"iat", issued}, {"exp", expires}, {"https://api.openai.com/auth", auth_claims}});

    const ordered_json auth = {{"OPENAI_API_KEY", nullptr},
                               {"tokens",
                                {{"id_token", id_token},
                                 {"access_token", home.access_token},
                                 {"refresh_token", "loopback-refresh-" + home.account_id},
                                 {"account_id", home.account_id}}},
                               {"last_refresh", rfc3339(now)}};
    // The first failure ends the work, so "config.toml" is not touched when "auth.json" could not
    // be written.
    if (auto written = write_private_file(codex_home / "auth.json", auth.dump(2) + "\n"); !written) {
        return fail(written.error());
    }
    if (auto written = write_private_file(codex_home / "config.toml", signed_in_codex_config(chatgpt_base_url));
        !written) {
        return fail(written.error());
    }
    return home;
}

}  // namespace wrenfold::tests
