#pragma once

// The provider runtime's commands: the account and managed-task views the page polls, and the
// managed-task commands, which run on the command lane because each may wait on a Codex child.

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "command_dispatch/command_dispatch.h"
#include "commands/commands.h"

#include <optional>
#include <string_view>
#include <type_traits>

namespace wrenfold::command_dispatch {

// Every provider command answers its reply or a command error. A fault that ends the body by an
// exception has poisoned the lock it unwound; the page gets that lock's sentence and the process
// goes on.
template <typename Body>
void answer_provider(Invocation& call, commands::ProviderRuntimeState& state, Body&& body) {
    try {
        auto reply = body();
        if (!reply) return call.reject_json(commands::to_json(reply.error()));
        if constexpr (std::is_same_v<std::decay_t<decltype(*reply)>, std::string>) {
            call.resolve_json_text(std::move(*reply));
        } else {
            call.resolve(*reply);
        }
    } catch (...) {
        call.reject_json(commands::to_json(commands::fault_error(state)));
    }
}

// The "request" of a managed-task command, read by the record reader.
template <typename Request>
using ManagedRequest = RequestArgument<std::optional<Request>>;

// A managed-task command: the runtime under "state", then its request, which names the row's
// record. A request that does not read is the shell's argument error, and the runtime is not
// touched.
template <typename Request, auto Body>
void managed(Invocation& call, commands::ProviderRuntimeState& state, const ManagedRequest<Request>& argument) {
    answer_provider(call, state, [&] { return Body(state, *argument.request); });
}

// The "request" of an account command, read by the runtime's own reader of parsed values, with
// no key of the call given twice.
template <typename Request, auto Read>
struct AccountRequest {
    std::optional<Request> request;
};
template <typename Request, auto Read>
[[nodiscard]] bool read(common::CallArguments& arguments, AccountRequest<Request, Read>& argument) {
    return arguments.record_with("request", argument.request, Read, common::Repeats::Refused);
}
using AccountSwitchRequest =
    AccountRequest<commands::AccountSwitchCommandRequest, &commands::read_account_switch_command_request>;
using AccountSelectionRequest =
    AccountRequest<commands::AccountSelectionRequest, &commands::read_account_selection_request>;
using BeginLoginRequest = AccountRequest<commands::BeginCodexProfileLoginRequest, &commands::read_begin_login_request>;

// "accountId": a string that is an account id.
struct AccountIdRequest {
    std::optional<domain::AccountId> account_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, AccountIdRequest& request);

void provider_contract(Invocation& call, commands::ProviderRuntimeState& state);
void provider_snapshot(Invocation& call, commands::ProviderRuntimeState& state);

// On the blocking pool, since it waits on every account's Codex child in turn. A run that ends
// without an answer, or an application without either state it needs, answers this error.
inline constexpr std::string_view usage_refresh_failure_json =
    R"({"code":"runtime_unavailable","message":"The local provider usage refresh is unavailable."})";
void refresh_provider_usage(Invocation& call);

// The commands that may move Codex to an account's homes take the runtime under "state", the
// follow-up state under "followups" and the CLI sessions under "cliSessions", then their own
// argument.
//
// The account switch and the Desktop-only relaunch, on the command lane: each may wait for the
// Codex desktop app to quit and reopen and for the owned CLI sessions to move.
void switch_codex_account(Invocation& call, commands::ProviderRuntimeState& state,
                          codex_desktop_followup::CodexDesktopFollowupState& followups,
                          codex_cli_sessions::CodexCliSessionRegistry& sessions, const AccountSwitchRequest& argument);
void relaunch_codex_desktop_for_account(Invocation& call, commands::ProviderRuntimeState& state,
                                        codex_desktop_followup::CodexDesktopFollowupState& followups,
                                        codex_cli_sessions::CodexCliSessionRegistry& sessions,
                                        const AccountSelectionRequest& argument);

// On the command lane, since each may wait on a Codex child: the sign-in's, the new account's
// and the switch to it, or the removed account's while it lets its threads go.
void begin_codex_profile_login(Invocation& call, commands::ProviderRuntimeState& state,
                               const BeginLoginRequest& argument);
void poll_codex_profile_login(Invocation& call, commands::ProviderRuntimeState& state,
                              codex_desktop_followup::CodexDesktopFollowupState& followups,
                              codex_cli_sessions::CodexCliSessionRegistry& sessions, const AccountIdRequest& request);
void cancel_codex_profile_login(Invocation& call, commands::ProviderRuntimeState& state,
                                const AccountIdRequest& request);
void delete_codex_profile(Invocation& call, commands::ProviderRuntimeState& state, const AccountIdRequest& request);

}  // namespace wrenfold::command_dispatch
