/*
 * Carries the page's provider calls to the runtime and turns what comes back into an answer on the
 * call. Nearly all bodies wrap their work in a callable that returns a Result and give it to
 * answer_provider, which resolves the value, rejects the error, or answers a thrown fault.
 * Commands that may move Codex between accounts go through with_neighbours, which first builds the
 * desktop and CLI sides they work on. The usage refresh stands apart: it looks up its own states,
 * writes its own answer, and may return without one.
 */
#include "command_dispatch/provider_commands.h"

#include "dto/dto.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace wrenfold::command_dispatch {
namespace {

using codex_cli_sessions::CodexCliSessionRegistry;
using codex_desktop_followup::CodexDesktopFollowupState;
using commands::ProviderRuntimeState;

// A command whose reply is null on success.
Result<nlohmann::ordered_json, commands::CommandError> null_reply(Result<void, commands::CommandError> done) {
    // answer_provider reads a value out of every successful reply, and a Result of void has none,
    // so success has to become an explicit JSON null here.
    if (!done) return fail(done.error());
    return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json, commands::CommandError> login_reply(
    Result<commands::CodexProfileLoginResponseDto, commands::CommandError> reply) {
    // The error passes through unchanged, because answer_provider is where it is turned into JSON.
    if (!reply) return fail(reply.error());
    return nlohmann::ordered_json(*reply);
}

// `body` gets the runtime, its two neighbours and the home directory.
template <typename Body>
void with_neighbours(Invocation& call, ProviderRuntimeState& state, CodexDesktopFollowupState& followups,
                     CodexCliSessionRegistry& sessions, Body&& body) {
    // An empty home directory becomes an absent one, so the body can tell "no home known" from a
    // path.
    std::optional<std::filesystem::path> home;
    if (const auto& dir = call.app().paths().home_dir; !dir.empty()) home = dir;
    // Both sides are locals that the body borrows by reference. That holds because answer_provider
    // runs the body before it returns; a body must not keep them for later work.
    auto desktop = commands::followup_desktop_side(followups);
    auto cli = commands::registry_cli_side(sessions);
    answer_provider(call, state, [&] { return body(*desktop, *cli, home); });
}

}  // namespace

bool read(common::CallArguments& arguments, AccountIdRequest& request) {
    // The steps rely on short-circuit order: the text is moved into the account id only after it
    // was read. Commands dereference account_id without a check, so they may run only after this
    // has returned true.
    std::string text;
    return arguments.text("accountId", text) &&
           arguments.accept("accountId", request.account_id, domain::AccountId::create(std::move(text)));
}

void switch_codex_account(Invocation& call, ProviderRuntimeState& state, CodexDesktopFollowupState& followups,
                          CodexCliSessionRegistry& sessions, const AccountSwitchRequest& argument) {
    // The lambda spells out its return type so that the failure and the receipt's JSON both
    // convert to the one Result that answer_provider expects.
    with_neighbours(
        call, state, followups, sessions,
        [&](auto& desktop, auto& cli, const auto& home) -> Result<nlohmann::ordered_json, commands::CommandError> {
            auto receipt = commands::switch_codex_account(state, desktop, cli, *argument.request, home);
            if (!receipt) return fail(receipt.error());
            return dto::switch_receipt_json(*receipt);
        });
}

void relaunch_codex_desktop_for_account(Invocation& call, ProviderRuntimeState& state,
                                        CodexDesktopFollowupState& followups, CodexCliSessionRegistry& sessions,
                                        const AccountSelectionRequest& argument) {
    with_neighbours(call, state, followups, sessions, [&](auto& desktop, auto& cli, const auto& home) {
        return null_reply(commands::relaunch_codex_desktop_for_account(state, desktop, cli, *argument.request, home));
    });
}

void provider_contract(Invocation& call, ProviderRuntimeState& state) {
    answer_provider(call, state, [&] { return commands::provider_contract(state); });
}

void provider_snapshot(Invocation& call, ProviderRuntimeState& state) {
    answer_provider(call, state, [&] { return state.provider_snapshot_internal(); });
}

void refresh_provider_usage(Invocation& call) {
    // Only the app handle is an argument: the states are looked up by the job itself. One that is
    // missing, like a fault inside the run, ends the job without a result, which the dispatcher
    // answers with the row's failure.
    auto* state = call.app().states().find<ProviderRuntimeState>();
    auto* system = call.app().states().find<codex_desktop_followup::CodexSystemUsageState>();
    if (state == nullptr || system == nullptr) return;
    auto reply = state->refresh_provider_usage_internal(*system);
    if (!reply) return call.reject_json(commands::to_json(reply.error()));
    // The reply is already JSON text, so it is handed on as it is; resolving it as an ordinary
    // string value would quote it a second time.
    call.resolve_json_text(std::move(*reply));
}

void delete_codex_profile(Invocation& call, ProviderRuntimeState& state, const AccountIdRequest& request) {
    answer_provider(call, state,
                    [&] { return null_reply(commands::delete_codex_profile(state, *request.account_id)); });
}

void begin_codex_profile_login(Invocation& call, ProviderRuntimeState& state, const BeginLoginRequest& argument) {
    shell::AppHandle& app = call.app();
    // The runtime gets a callback for opening the sign-in page instead of the application itself.
    // The callback refers to the application, not to this call.
    const commands::BrowserOpener open_browser = [&app](const std::string& url) { return app.open_url(url); };
    answer_provider(call, state, [&] {
        return login_reply(commands::begin_codex_profile_login(state, *argument.request, open_browser));
    });
}

void poll_codex_profile_login(Invocation& call, ProviderRuntimeState& state, CodexDesktopFollowupState& followups,
                              CodexCliSessionRegistry& sessions, const AccountIdRequest& request) {
    // A poll can be the one that finds the sign-in finished and switches to the new account, so it
    // needs the neighbours that beginning and cancelling do without.
    with_neighbours(call, state, followups, sessions, [&](auto& desktop, auto& cli, const auto& home) {
        return login_reply(commands::poll_codex_profile_login(state, desktop, cli, *request.account_id, home));
    });
}

void cancel_codex_profile_login(Invocation& call, ProviderRuntimeState& state, const AccountIdRequest& request) {
    answer_provider(call, state,
                    [&] { return login_reply(commands::cancel_codex_profile_login(state, *request.account_id)); });
}

}  // namespace wrenfold::command_dispatch
