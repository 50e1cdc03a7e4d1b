#pragma once

// A Codex home signed in to a ChatGPT account, made without the network, for tests against the
// real Codex program. The program trusts whatever "auth.json" holds: it decodes the tokens, which
// are JSON Web Tokens, for the address, plan and account without checking their signatures, so
// tokens we make up pass. Its "config.toml" is the peer tests' offline configuration with the
// ChatGPT backend moved to a loopback model, which answers the usage read.
//
//     auto model = tests::LoopbackModel::start({});
//     auto home = tests::write_signed_in_home(root / "ada", "ada@example.com", (*model)->chatgpt_base_url());
//     CodexProfileSpec spec = …;
//     spec.codex_home = home->codex_home;
//     spec.force_file_credentials_store = true;  // Codex reads "auth.json", not the keyring
//
// "account/read" then answers {"type": "chatgpt", "email": "ada@example.com", "planType": "plus"}
// and "account/rateLimits/read" the loopback model's usage (a 5-hour window 42 % used and a
// weekly one). Codex asks the backend for the usage at every rate-limit read, never at start-up
// or at "account/read", and sends the home's `access_token` as the bearer and its `account_id`
// as the "chatgpt-account-id" header, so a test can tell the homes' reads apart.
//
// The tokens expire 30 days after they are written. Codex refreshes a token that is about to
// expire (in a minute, not in ten) from the real sign-in server before it uses it, retrying for
// about fifteen seconds, so a home must never be written with a clock behind the one Codex runs
// with. It goes by the tokens' expiry alone: a `last_refresh` of any age is left alone.
//
// A start-up test with several homes (the system home and those of the registry, say) writes one
// home per address beside each other, all on one loopback model, and gives each profile's launch settings its
// home; the homes need nothing else.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wrenfold::tests {

inline constexpr std::string_view default_signed_in_plan = "plus";

struct SignedInOptions {
    // The ChatGPT plan the tokens name ("plus", "pro", "team", …), which "account/read" reports.
    std::string plan = std::string(default_signed_in_plan);
    // The ChatGPT account id; empty takes one made from the address, so distinct addresses
    // never share one.
    std::string account_id;
};

// What a test needs of a prepared home.
struct SignedInHome {
    std::filesystem::path codex_home;
    std::string email;
    std::string plan;
    std::string account_id;
    std::string user_id;
    // What Codex sends as "Authorization: Bearer <access_token>".
    std::string access_token;
};

// Creates `codex_home` (mode 0700) if it is missing and writes into it, replacing what was there:
// "auth.json" (mode 0600) signed in as `email` with the options' plan and account, and
// "config.toml" (`signed_in_codex_config`). The error says which file could not be written.
[[nodiscard]] Result<SignedInHome, std::string> write_signed_in_home(const std::filesystem::path& codex_home,
                                                                     std::string_view email,
                                                                     std::string_view chatgpt_base_url,
                                                                     const SignedInOptions& options = {});

// The offline configuration of the peer tests with `chatgpt_base_url` set and the model provider
// marked as needing a ChatGPT sign-in: without that mark Codex answers "account/read" with no
// account whatever "auth.json" holds.
[[nodiscard]] std::string signed_in_codex_config(std::string_view chatgpt_base_url);

}  // namespace wrenfold::tests
