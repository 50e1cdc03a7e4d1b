#include "commands/profile_commands.h"

#include "common/json_text.h"

#include <array>
#include <memory>
#include <utility>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexAppServerError;
using nlohmann::json;

constexpr CommandError unknown_login{CommandErrorCode::UnknownLogin, "The managed Codex login session is unavailable."};

CommandError login_start_error(CodexAppServerError kind) {
    switch (kind) {
        case CodexAppServerError::Launch:
            return command_error(CommandErrorCode::RuntimeUnavailable, "The supported Codex CLI could not be started.");
        case CodexAppServerError::Timeout:
            return command_error(CommandErrorCode::RuntimeUnavailable,
                                 "Codex app-server timed out while starting sign-in.");
        case CodexAppServerError::Protocol:
            return command_error(CommandErrorCode::LoginFailed,
                                 "The installed Codex app-server returned an incompatible login response.");
        case CodexAppServerError::Rejected:
            return command_error(CommandErrorCode::LoginFailed,
                                 "Codex OAuth could not open its local callback. Run Wrenfold as a standalone "
                                 "desktop app and try again.");
        default: break;
    }
    return command_error(CommandErrorCode::LoginFailed, "The official Codex login could not be started.");
}

// Takes the pending sign-in out of the controller and ends it; what went wrong is not asked for.
void abandon_pending_login(ProviderRuntimeController& controller) {
    auto pending = std::move(controller.pending_login);
    if (pending) (void)controller.cleanup_pending_login(std::move(*pending), true);
}

bool pending_for(const ProviderRuntimeController& controller, std::string_view account) {
    return controller.pending_login && controller.pending_login->prepared_record.account_id == account;
}

}  // namespace

std::string_view login_status_text(CodexProfileLoginStatus status) {
    switch (status) {
        case CodexProfileLoginStatus::BrowserOpened: return "browser_opened";
        case CodexProfileLoginStatus::Pending: return "pending";
        case CodexProfileLoginStatus::Succeeded: return "succeeded";
        case CodexProfileLoginStatus::Failed: return "failed";
        case CodexProfileLoginStatus::Cancelled: return "cancelled";
    }
    return "failed";
}

void to_json(nlohmann::ordered_json& json, const CodexProfileLoginResponseDto& reply) {
    json = nlohmann::ordered_json::object();
    json["accountId"] = reply.account_id;
    json["status"] = login_status_text(reply.status);
}

Result<BeginCodexProfileLoginRequest, std::string> read_begin_login_request(const json& value) {
    static constexpr std::string_view record = "struct BeginCodexProfileLoginRequest";
    const json* label = nullptr;
    if (value.is_array()) {
        if (value.size() != 1) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) +
                        " with 1 element");
        }
        label = &value[0];
    } else if (value.is_object()) {
        static constexpr std::array<std::string_view, 1> keys{"label"};
        if (auto checked = check_declared_keys(value, keys); !checked) return fail(std::move(checked.error()));
        const auto found = value.find("label");
        if (found == value.end()) return fail(std::string("missing field `label`"));
        label = &*found;
    } else {
        return fail(common::invalid_type_text(value, record));
    }
    if (!label->is_string()) return fail(common::invalid_type_text(*label, "a string"));
    return BeginCodexProfileLoginRequest{label->get<std::string>()};
}

Result<CodexProfileLoginResponseDto, CommandError> begin_codex_profile_login(
    ProviderRuntimeState& state, const BeginCodexProfileLoginRequest& request, const BrowserOpener& open_browser,
    const common::SteadyClock& clock) {
    auto coordinator = state.lock_coordinator();
    if (!coordinator) return fail(coordinator.error());
    std::string account_id;
    std::string auth_url;
    {
        auto guard = state.lock();
        if (!guard) return fail(guard.error());
        ProviderRuntimeController& controller = **guard;
        if (controller.pending_login && controller.pending_login->expired(clock.now())) {
            abandon_pending_login(controller);
        }
        if (controller.pending_login) {
            return fail(command_error(CommandErrorCode::LoginInProgress,
                                      "Another managed Codex login is already in progress."));
        }
        const auto system_home = controller.system_codex_home_dir;
        if (!controller.registry) {
            return fail(command_error(CommandErrorCode::RuntimeUnavailable, registry_unavailable_text));
        }
        auto prepared = controller.registry->prepare_profile(request.label);
        if (!prepared) return fail(registry_command_error(prepared.error()));
        prepared->spec = bind_managed_sqlite_home(std::move(prepared->spec), system_home);
        auto session = codex_sessions::begin_chatgpt_login(controller.service.client, prepared->spec);
        if (!session) {
            (void)controller.registry->discard_prepared_profile(prepared->record.account_id);
            return fail(login_start_error(session.error()));
        }
        account_id = prepared->record.account_id;
        auth_url = session->auth_url();
        controller.pending_login = std::make_unique<PendingCodexLogin>(PendingCodexLogin{
            std::move(*session), std::move(prepared->record), std::move(prepared->spec), clock.now()});
    }

    // The browser may take its time; the runtime's other commands need not wait for it, and no
    // sign-in command can run meanwhile, since this one holds the coordinator.
    if (open_browser(auth_url)) return CodexProfileLoginResponseDto{account_id, CodexProfileLoginStatus::BrowserOpened};

    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    if (pending_for(**guard, account_id)) abandon_pending_login(**guard);
    return fail(
        command_error(CommandErrorCode::LoginFailed, "The system browser could not open the official Codex login."));
}

Result<CodexProfileLoginResponseDto, CommandError> cancel_codex_profile_login(ProviderRuntimeState& state,
                                                                              const domain::AccountId& account) {
    auto coordinator = state.lock_coordinator();
    if (!coordinator) return fail(coordinator.error());
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    ProviderRuntimeController& controller = **guard;
    if (!pending_for(controller, account.value())) return fail(unknown_login);
    auto pending = std::move(controller.pending_login);
    if (controller.cleanup_pending_login(std::move(*pending), true)) {
        return fail(
            command_error(CommandErrorCode::LoginFailed, "The official Codex login could not be canceled cleanly."));
    }
    return CodexProfileLoginResponseDto{account.value(), CodexProfileLoginStatus::Cancelled};
}

}  // namespace wrenfold::commands
