#include "command_dispatch/provider_commands.h"

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "commands/commands.h"

#include "dto/dto.h"

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

namespace wrenfold::command_dispatch {
namespace {

using commands::ProviderRuntimeState;

// Every provider command answers its reply or a command error. A fault that ends the body by an
// exception has poisoned the lock it unwound; the page gets that lock's sentence and the process
// goes on.
template <typename Body>
void answer(Invocation& call, ProviderRuntimeState& state, Body&& body) {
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

// A managed-task command: `state`, then `request`, read by the command's own reader from the
// value as sent (whatever its JSON type) with no key given twice. A request that does not read is
// the shell's argument error, and the runtime is not touched.
template <typename Request, typename Reply>
void managed_command(Invocation& call, commands::RequestReading<Request> (*read)(const nlohmann::json&),
                     Result<Reply, commands::CommandError> (*body)(ProviderRuntimeState&, const Request&)) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    auto value = call.strict_value("request");
    if (!value) return call.reject_text(value.error());
    auto request = read(*value);
    if (!request) return call.reject_text(call.invalid("request", request.error()));
    answer(call, **state, [&] { return body(**state, *request); });
}

// An "accountId" argument: a string that is an account id, else the shell's argument error.
Result<domain::AccountId, DecodeError> account_id_argument(const Invocation& call) {
    auto text = call.text("accountId");
    if (!text) return fail(text.error());
    auto id = domain::AccountId::create(std::move(*text));
    if (!id) return fail(call.invalid("accountId", id.error().display_text()));
    return std::move(*id);
}

// A command whose reply is null on success.
Result<nlohmann::ordered_json, commands::CommandError> null_reply(Result<void, commands::CommandError> done) {
    if (!done) return fail(done.error());
    return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json, commands::CommandError> login_reply(
    Result<commands::CodexProfileLoginResponseDto, commands::CommandError> reply) {
    if (!reply) return fail(reply.error());
    return nlohmann::ordered_json(*reply);
}

// The arguments of the commands that may move Codex to an account's homes: `state`,
// `followups`, `cliSessions`, then the command's own argument, which `read` takes from the call
// (its refusal is the shell's argument error). `body` gets the runtime, its two neighbours, that
// argument and the home directory.
template <typename Read, typename Body>
void runtime_neighbours_command(Invocation& call, Read&& read, Body&& body) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    auto followups = call.state<codex_desktop_followup::CodexDesktopFollowupState>("followups");
    if (!followups) return call.reject_text(followups.error());
    auto sessions = call.state<codex_cli_sessions::CodexCliSessionRegistry>("cliSessions");
    if (!sessions) return call.reject_text(sessions.error());
    auto argument = read(call);
    if (!argument) return call.reject_text(argument.error());
    std::optional<std::filesystem::path> home;
    if (const auto& dir = call.app().paths().home_dir; !dir.empty()) home = dir;
    auto desktop = commands::followup_desktop_side(**followups);
    auto cli = commands::registry_cli_side(**sessions);
    answer(call, **state, [&] { return body(**state, *desktop, *cli, *argument, home); });
}

// The two commands that move Codex to an account's homes: their `request`, read by `read` from
// the value as sent, with no key given twice.
template <typename Request, typename Body>
void runtime_target_command(Invocation& call, commands::RequestReading<Request> (*read)(const nlohmann::json&),
                            Body&& body) {
    runtime_neighbours_command(
        call,
        [read](Invocation& invocation) -> Result<Request, std::string> {
            auto value = invocation.strict_value("request");
            if (!value) return fail(std::move(value.error()));
            auto request = read(*value);
            if (!request) return fail(invocation.invalid("request", request.error()));
            return std::move(*request);
        },
        std::forward<Body>(body));
}

}  // namespace

void switch_codex_account(Invocation& call) {
    runtime_target_command(call, &commands::read_account_switch_command_request,
                           [](auto& state, auto& desktop, auto& cli, const auto& request,
                              const auto& home) -> Result<nlohmann::ordered_json, commands::CommandError> {
                               auto receipt = commands::switch_codex_account(state, desktop, cli, request, home);
                               if (!receipt) return fail(receipt.error());
                               return dto::switch_receipt_json(*receipt);
                           });
}

void relaunch_codex_desktop_for_account(Invocation& call) {
    runtime_target_command(call, &commands::read_account_selection_request,
                           [](auto& state, auto& desktop, auto& cli, const auto& request,
                              const auto& home) -> Result<nlohmann::ordered_json, commands::CommandError> {
                               auto relaunched = commands::relaunch_codex_desktop_for_account(state, desktop, cli,
                                                                                              request, home);
                               if (!relaunched) return fail(relaunched.error());
                               return nullptr;
                           });
}

void provider_contract(Invocation& call) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    answer(call, **state, [&] { return commands::provider_contract(**state); });
}

void provider_snapshot(Invocation& call) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    answer(call, **state, [&] { return (*state)->provider_snapshot_internal(); });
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
    call.resolve_json_text(std::move(*reply));
}

void managed_codex_start_thread(Invocation& call) {
    managed_command(call, &commands::read_start_thread_request, &commands::managed_codex_start_thread);
}

void managed_codex_start_turn(Invocation& call) {
    managed_command(call, &commands::read_start_turn_request, &commands::managed_codex_start_turn);
}

void managed_codex_steer_turn(Invocation& call) {
    managed_command(call, &commands::read_steer_turn_request, &commands::managed_codex_steer_turn);
}

void managed_codex_interrupt_turn(Invocation& call) {
    managed_command(call, &commands::read_interrupt_turn_request, &commands::managed_codex_interrupt_turn);
}

void managed_codex_fork_thread(Invocation& call) {
    managed_command(call, &commands::read_fork_thread_request, &commands::managed_codex_fork_thread);
}

void managed_codex_archive_thread(Invocation& call) {
    managed_command(call, &commands::read_archive_thread_request, &commands::managed_codex_archive_thread);
}

void managed_codex_start_review(Invocation& call) {
    managed_command(call, &commands::read_start_review_request, &commands::managed_codex_start_review);
}

void managed_codex_drain_events(Invocation& call) {
    managed_command(call, &commands::read_drain_events_request, &commands::managed_codex_drain_events);
}

void managed_codex_respond_approval(Invocation& call) {
    managed_command(call, &commands::read_approval_response_request, &commands::managed_codex_respond_approval);
}

void managed_codex_list_models(Invocation& call) {
    managed_command(call, &commands::read_list_models_request, &commands::managed_codex_list_models);
}

void managed_codex_list_skills(Invocation& call) {
    managed_command(call, &commands::read_list_skills_request, &commands::managed_codex_list_skills);
}

void managed_codex_start_skill_turn(Invocation& call) {
    managed_command(call, &commands::read_start_skill_turn_request, &commands::managed_codex_start_skill_turn);
}

void managed_codex_start_named_skill_turn(Invocation& call) {
    managed_command(call, &commands::read_start_named_skill_turn_request,
                    &commands::managed_codex_start_named_skill_turn);
}

void managed_codex_start_realtime_voice(Invocation& call) {
    managed_command(call, &commands::read_realtime_start_request, &commands::managed_codex_start_realtime_voice);
}

void managed_codex_stop_realtime_voice(Invocation& call) {
    managed_command(call, &commands::read_realtime_stop_request, &commands::managed_codex_stop_realtime_voice);
}

void delete_codex_profile(Invocation& call) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    auto account = account_id_argument(call);
    if (!account) return call.reject_text(account.error());
    answer(call, **state, [&] { return null_reply(commands::delete_codex_profile(**state, *account)); });
}

void begin_codex_profile_login(Invocation& call) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    auto value = call.strict_value("request");
    if (!value) return call.reject_text(value.error());
    auto request = commands::read_begin_login_request(*value);
    if (!request) return call.reject_text(call.invalid("request", request.error()));
    shell::AppHandle& app = call.app();
    const commands::BrowserOpener open_browser = [&app](const std::string& url) { return app.open_url(url); };
    answer(call, **state,
           [&] { return login_reply(commands::begin_codex_profile_login(**state, *request, open_browser)); });
}

void poll_codex_profile_login(Invocation& call) {
    runtime_neighbours_command(
        call, &account_id_argument, [](auto& state, auto& desktop, auto& cli, const auto& account, const auto& home) {
            return login_reply(commands::poll_codex_profile_login(state, desktop, cli, account, home));
        });
}

void cancel_codex_profile_login(Invocation& call) {
    auto state = call.state<ProviderRuntimeState>("state");
    if (!state) return call.reject_text(state.error());
    auto account = account_id_argument(call);
    if (!account) return call.reject_text(account.error());
    answer(call, **state, [&] { return login_reply(commands::cancel_codex_profile_login(**state, *account)); });
}

}  // namespace wrenfold::command_dispatch
