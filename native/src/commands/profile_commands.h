#pragma once

// The commands that add and remove managed Codex profiles.

#include "commands/errors.h"
#include "commands/runtime_state.h"
#include "commands/runtime_target.h"
#include "common/result.h"
#include "domain/domain.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::commands {

enum class CodexProfileLoginStatus : std::uint8_t { BrowserOpened, Pending, Succeeded, Failed, Cancelled };

// "browser_opened", "pending", "succeeded", "failed", "cancelled".
[[nodiscard]] std::string_view login_status_text(CodexProfileLoginStatus status);

// The reply of the three sign-in commands.
struct CodexProfileLoginResponseDto {
    std::string account_id;
    CodexProfileLoginStatus status = CodexProfileLoginStatus::Pending;

    bool operator==(const CodexProfileLoginResponseDto&) const = default;
};

// {"accountId", "status"}.
void to_json(nlohmann::ordered_json& json, const CodexProfileLoginResponseDto& reply);

// The argument "request" of `begin_codex_profile_login`.
struct BeginCodexProfileLoginRequest {
    std::string label;
};

// An object with the one string member "label", or an array of one string; the refusal's text
// otherwise. Repeated keys are refused before the value is built.
[[nodiscard]] Result<BeginCodexProfileLoginRequest, std::string> read_begin_login_request(const nlohmann::json& value);

// Opens a URL in the system's default browser; true when it was opened. Called from any thread.
using BrowserOpener = std::function<bool(const std::string& url)>;

// Prepares a new profile's home, starts the ChatGPT sign-in for it on a Codex child of its own
// and opens the sign-in page with `open_browser`, which runs with only the switch coordinator
// held. At most one sign-in is pending; one older than ten minutes is abandoned first. `clock`
// stamps its start.
[[nodiscard]] Result<CodexProfileLoginResponseDto, CommandError> begin_codex_profile_login(
    ProviderRuntimeState& state, const BeginCodexProfileLoginRequest& request, const BrowserOpener& open_browser,
    const common::SteadyClock& clock = common::real_steady_clock());

// Looks, without waiting, whether the pending sign-in of `account` has ended: "pending" while
// the user is still in the browser, "failed" when Codex reports it failed or it is more than ten
// minutes old (its home then goes). Once it succeeded the new account is verified, stored,
// added to the runtime and switched to, Codex Desktop and the owned CLI sessions moving with it
// through `desktop` and `cli`; a switch that fails leaves the new profile in place. `clock`
// judges the expiry; `home_dir` is the user's home directory, none when it is unknown.
[[nodiscard]] Result<CodexProfileLoginResponseDto, CommandError> poll_codex_profile_login(
    ProviderRuntimeState& state, RuntimeDesktopSide& desktop, RuntimeCliSide& cli, const domain::AccountId& account,
    const std::optional<std::filesystem::path>& home_dir,
    const common::SteadyClock& clock = common::real_steady_clock());

// Abandons the pending sign-in of `account`, expired or not: Codex is asked to cancel it, its
// child ends and its prepared home goes.
[[nodiscard]] Result<CodexProfileLoginResponseDto, CommandError> cancel_codex_profile_login(
    ProviderRuntimeState& state, const domain::AccountId& account);

// Takes an idle managed account out of the runtime and out of the registry: its credentials, its
// record, its sessions, its task records and routes, its launch settings and its usage stream
// go, while its home stays with its history. Holds the switch coordinator and the controller for
// the whole run; a refusal changes nothing in memory.
[[nodiscard]] Result<void, CommandError> delete_codex_profile(ProviderRuntimeState& state,
                                                              const domain::AccountId& account);

}  // namespace wrenfold::commands
