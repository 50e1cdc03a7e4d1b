/*
 * Carries a managed ChatGPT sign-in from its start to a stored, active account. Beginning one
 * leaves a single pending sign-in in the controller; polling or cancelling must name its account,
 * and takes it out of the controller once it has ended. A sign-in that succeeded is verified on a
 * fresh session, committed to the registry, installed in the runtime service and then switched to.
 * Each command takes the switch coordinator first and the controller second, and lets go of the
 * controller where slow work or the switch follows.
 */
#include "commands/profile_commands.h"

#include "codex_sessions/codex_sessions.h"
#include "commands/account_switch.h"
#include "common/json_text.h"

#include <array>
#include <memory>
#include <utility>

namespace wrenfold::commands {
namespace {

using codex_protocol::CodexAppServerError;
using nlohmann::json;

// Given both when no sign-in is pending and when the pending one belongs to another account, so a
// caller cannot tell the two apart.
constexpr CommandError unknown_login{CommandErrorCode::UnknownLogin, "The managed Codex login session is unavailable."};

// Separates a Codex that cannot be run or does not answer, reported as an unavailable runtime,
// from a sign-in that Codex answered but could not start, reported as a failed login. Kinds
// without a case of their own get the general text after the switch.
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

// A sign-in that could not reach Codex looks again at which Codex would run, so that the next
// snapshot says why, also when Codex was removed or replaced since the start.
void note_codex_problem(ProviderRuntimeService& service, CodexAppServerError kind) {
    // These three kinds can come from the installation itself; for the others the status shown to
    // the user is left as it was.
    if (kind != CodexAppServerError::Launch && kind != CodexAppServerError::Protocol &&
        kind != CodexAppServerError::Timeout) {
        return;
    }
    // Only a fault of the installation stays on show: a sign-in refused for its own reasons
    // says so in its error.
    const auto installation = codex_app_server::describe_current_codex_installation();
    auto problem = codex_app_server::codex_problem_text(installation);
    // An installation that looks sound leaves any problem noted earlier in place; it is not
    // cleared here.
    if (!problem) return;
    report_codex_status("wrenfold: " + *problem);
    service.codex_problem = std::move(problem);
}

// Takes the pending sign-in out of the controller and ends it; what went wrong is not asked for.
void abandon_pending_login(ProviderRuntimeController& controller) {
    // Moved out first, so the controller holds no pending sign-in whatever the clean-up reports.
    // The flag asks Codex to cancel before the child ends.
    auto pending = std::move(controller.pending_login);
    if (pending) (void)controller.cleanup_pending_login(std::move(*pending), true);
}

// Also covers the null case, so a caller may use the pending sign-in without a further check once
// this is true.
bool pending_for(const ProviderRuntimeController& controller, std::string_view account) {
    return controller.pending_login && controller.pending_login->prepared_record.account_id == account;
}

CommandError login_failed(std::string_view message) { return command_error(CommandErrorCode::LoginFailed, message); }

// The new account made part of the runtime once Codex reported the sign-in succeeded: verified
// on a session of its own, stored, and installed with that session. On any failure the prepared
// home goes (before the commit by discarding it, after it by rolling the commit back), and the
// session's child ends first, as it holds that home open.
Result<void, CommandError> complete_login(ProviderRuntimeController& controller, PendingCodexLogin pending,
                                          UnixMillis now) {
    const auto system_home = controller.system_codex_home_dir;
    {
        // The sign-in child has done its part.
        const codex_sessions::CodexLoginSession ended = std::move(pending.session);
    }
    // Copied now because the prepared record is moved from further down, while the discard and
    // roll-back steps still need the id.
    const std::string account = pending.prepared_record.account_id;
    const auto discard = [&controller, &account] {
        if (controller.registry) (void)controller.registry->discard_prepared_profile(account);
    };

    // Opens a second child on the prepared home, which now holds the credentials the sign-in left
    // there, and reads the account's profile through it.
    auto opened = codex_sessions::open_managed_session(controller.service.client, pending.prepared_spec, now);
    if (!opened) {
        discard();
        return fail(login_failed("The authenticated Codex profile could not be verified."));
    }
    // Held in an optional so that a failure can end the child at a chosen moment, before the home
    // is removed, instead of at the end of the scope.
    std::optional<codex_sessions::CodexManagedSession> session(std::move(opened->session));
    CodexLiveProfile live = std::move(opened->profile);
    (void)session->synchronize_shared_thread_catalog();
    // Ends the session's child, then removes the home it ran in.
    const auto abandon = [&session, &discard](CommandError error) -> Result<void, CommandError> {
        session.reset();
        discard();
        return fail(std::move(error));
    };

    // The record is tied to the account by this fingerprint, and the validation of a managed
    // profile asks for it too, so nothing goes on without it.
    if (!live.principal_fingerprint) {
        return abandon(login_failed("The authenticated Codex account has no stable principal binding."));
    }
    profile_registry::ManagedCodexProfileRecord record = std::move(pending.prepared_record);
    record.bind_principal(*live.principal_fingerprint);
    const bool live_service = controller.service.data_mode == DataMode::Live;
    if (!controller.registry) {
        return abandon(command_error(CommandErrorCode::RuntimeUnavailable, registry_unavailable_text));
    }
    profile_registry::CodexProfileRegistry& registry = *controller.registry;

    // Derived again from the record now that it carries its principal, then given to both the
    // profile and the session, so the runtime and the child work from the same spec.
    CodexProfileSpec spec = bind_managed_sqlite_home(registry.spec_for(record), system_home);
    live.spec = spec;
    if (!session->bind_verified_profile(std::move(spec))) {
        return abandon(login_failed("The authenticated Codex profile binding could not be retained."));
    }

    std::optional<ProviderRuntimeService> replacement;
    std::optional<std::string> active;
    // Whatever can refuse the account is tried before the registry is written. A live service only
    // has to accept one more profile, so it is asked to validate it. A service that is not live
    // has nothing to add to, so a full replacement is built here and put in place after the
    // commit.
    if (live_service) {
        if (auto valid = controller.service.validate_live_codex_profile(live, now); !valid) {
            return abandon(valid.error());
        }
    } else {
        // The registry's saved choice stays active, and the new account is taken only when none is
        // saved. With B saved as active and A signing in, the replacement starts on B, and the
        // switch that follows moves it to A.
        active = registry.active_account_id().value_or(account);
        // The new account is not among the stored profiles yet, which is why it is passed
        // separately as the live one.
        std::vector<CodexProfileSpec> saved;
        for (const auto& stored : registry.profiles()) {
            saved.push_back(bind_managed_sqlite_home(registry.spec_for(stored), system_home));
        }
        std::optional<domain::AccountId> preferred;
        // A saved id that is not valid leaves no preference, and the service then picks an active
        // account by its own order.
        if (auto id = domain::AccountId::create(*active)) preferred = std::move(*id);
        auto built = ProviderRuntimeService::live_codex_profiles_with_saved({live}, saved, preferred, now);
        if (!built) return abandon(built.error());
        replacement.emplace(std::move(*built));
    }

    // The turning point: up to here a failure discards a prepared home, from here on it has to
    // undo a stored profile.
    if (auto committed = registry.commit_profile(record); !committed) {
        return abandon(registry_command_error(committed.error()));
    }
    const auto roll_back = [&session, &registry, &account](CommandError error) -> Result<void, CommandError> {
        session.reset();
        (void)registry.rollback_committed_profile(account);
        return fail(std::move(error));
    };
    // Taken before the profile is moved into the service, as the session is filed under this key
    // at the end.
    const domain::AccountKey key = account_key(live.account.id());
    if (live_service) {
        if (auto integrated = controller.service.integrate_live_codex_profile(std::move(live), now); !integrated) {
            return roll_back(integrated.error());
        }
    } else {
        // The registry goes first because it can still refuse; replacing the service afterwards
        // returns no error that would need undoing.
        if (auto set = registry.set_active_account(active); !set) return roll_back(registry_command_error(set.error()));
        // The replacement was built with a client it discovered itself; the client this sign-in
        // has just worked with is kept instead.
        replacement->client = controller.service.client;
        controller.service = std::move(*replacement);
    }
    // Comes after the service has been settled, since replacing the service would drop a session
    // stored in it earlier. The control takes the session over, and with it the child.
    controller.service.sessions.insert_or_assign(key, codex_sessions::managed_codex_control(std::move(*session)));
    return {};
}

// The switch to the newly signed-in account from whichever is active, as the page would ask it.
Result<AccountSwitchCommandRequest, CommandError> switch_to_signed_in_request(ProviderRuntimeState& state,
                                                                              const domain::AccountId& account) {
    // Held only while the request is built. The caller must have let go of the controller, and the
    // switch that follows locks it again.
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    const ProviderRuntimeController& controller = **guard;
    const domain::AccountProfile* profile = controller.service.router.account(account);
    if (profile == nullptr) {
        return fail(
            command_error(CommandErrorCode::UnknownAccount, "The newly authenticated Codex account is unavailable."));
    }
    auto selection = controller.selection_request_for_identity(profile->identity());
    if (!selection) return fail(selection.error());
    // The active identity and the selection are read under the same lock, so the request describes
    // one moment of the runtime.
    return AccountSwitchCommandRequest{controller.service.router.active_identity(), std::move(*selection)};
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
    // Reached only by a value outside the enumeration, which is then reported as a failure.
    return "failed";
}

void to_json(nlohmann::ordered_json& out, const CodexProfileLoginResponseDto& reply) {
    // Starts from an empty object, so nothing the caller had in it survives, and the members keep
    // the order in which they are set.
    out = nlohmann::ordered_json::object();
    out["accountId"] = reply.account_id;
    out["status"] = login_status_text(reply.status);
}

// Takes both shapes to the same label: {"label": "Work"} and ["Work"] each give "Work". An empty
// array is refused with "invalid length 0, expected struct BeginCodexProfileLoginRequest with 1
// element".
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
        // Runs before the lookup, so a fault in the keys is reported ahead of a missing label.
        if (auto checked = check_declared_keys(value, keys); !checked) return fail(std::move(checked.error()));
        const auto found = value.find("label");
        if (found == value.end()) return fail(std::string("missing field `label`"));
        label = &*found;
    } else {
        return fail(common::invalid_type_text(value, record));
    }
    // A null label counts as a wrong type, not as a missing field; an empty string passes here and
    // is left to the registry.
    if (!label->is_string()) return fail(common::invalid_type_text(*label, "a string"));
    return BeginCodexProfileLoginRequest{label->get<std::string>()};
}

Result<CodexProfileLoginResponseDto, CommandError> begin_codex_profile_login(
    ProviderRuntimeState& state, const BeginCodexProfileLoginRequest& request, const BrowserOpener& open_browser,
    const common::SteadyClock& clock) {
    // Held until the function returns, also while the browser opens, whereas the controller lock
    // ends with the inner block. Taking the two in this order in each command keeps them from
    // waiting on each other.
    auto coordinator = state.lock_coordinator();
    if (!coordinator) return fail(coordinator.error());
    std::string account_id;
    std::string auth_url;
    {
        auto guard = state.lock();
        if (!guard) return fail(guard.error());
        ProviderRuntimeController& controller = **guard;
        // At exactly 600 seconds the earlier sign-in still blocks a new one; at 601 it is
        // abandoned and this one may start.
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
        // Creates the home before Codex is started, since the child signs in inside it. A start
        // that fails must therefore discard it again.
        auto prepared = controller.registry->prepare_profile(request.label);
        if (!prepared) return fail(registry_command_error(prepared.error()));
        prepared->spec = bind_managed_sqlite_home(std::move(prepared->spec), system_home);
        auto session = codex_sessions::begin_chatgpt_login(controller.service.client, prepared->spec);
        if (!session) {
            (void)controller.registry->discard_prepared_profile(prepared->record.account_id);
            note_codex_problem(controller.service, session.error());
            return fail(login_start_error(session.error()));
        }
        // The id and the page's address are copied out before the record and the session move into
        // the pending sign-in, as both are needed once the controller is unlocked.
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
    // The controller was unlocked while the browser opened, so the pending sign-in is looked up
    // again by its account and not assumed to be there.
    if (pending_for(**guard, account_id)) abandon_pending_login(**guard);
    return fail(login_failed("The system browser could not open the official Codex login."));
}

Result<CodexProfileLoginResponseDto, CommandError> poll_codex_profile_login(
    ProviderRuntimeState& state, RuntimeDesktopSide& desktop, RuntimeCliSide& cli, const domain::AccountId& account,
    const std::optional<std::filesystem::path>& home_dir, const common::SteadyClock& clock) {
    auto coordinator = state.lock_coordinator();
    if (!coordinator) return fail(coordinator.error());
    const auto reply = [&account](CodexProfileLoginStatus status) {
        return CodexProfileLoginResponseDto{account.value(), status};
    };
    {
        auto guard = state.lock();
        if (!guard) return fail(guard.error());
        ProviderRuntimeController& controller = **guard;
        if (!pending_for(controller, account.value())) return fail(unknown_login);
        // Judged before Codex is asked, so a sign-in that finished but is polled too late still
        // counts as failed.
        if (controller.pending_login->expired(clock.now())) {
            abandon_pending_login(controller);
            return reply(CodexProfileLoginStatus::Failed);
        }
        auto polled = controller.pending_login->session.poll();
        if (polled && *polled == codex_sessions::CodexLoginPollOutcome::Pending) {
            return reply(CodexProfileLoginStatus::Pending);
        }
        // Taken out before the outcome is handled: success or failure, a sign-in that has ended is
        // never polled twice, and a failed completion needs a new sign-in.
        auto pending = std::move(controller.pending_login);
        if (!polled || *polled == codex_sessions::CodexLoginPollOutcome::Failed) {
            // Codex has ended the sign-in itself, or its child is gone: there is nothing to cancel.
            (void)controller.cleanup_pending_login(std::move(*pending), false);
            // A lost child is an error of the command, while a sign-in that Codex reports as
            // failed is an ordinary reply.
            if (!polled) return fail(login_failed("The official Codex login session ended unexpectedly."));
            return reply(CodexProfileLoginStatus::Failed);
        }
        auto completed = complete_login(controller, std::move(*pending), common::unix_ms_now(state.clock()));
        if (!completed) return fail(completed.error());
    }
    // The switch takes the controller itself.
    auto request = switch_to_signed_in_request(state, account);
    if (!request) return fail(request.error());
    // The coordinator is handed over still locked, so no other sign-in or removal can slip in
    // between storing the account and switching to it. An error here leaves the stored account as
    // it is, and polling again finds nothing pending.
    auto switched = switch_codex_account_transaction(state, *coordinator, desktop, cli, *request, home_dir);
    if (!switched) return fail(switched.error());
    return reply(CodexProfileLoginStatus::Succeeded);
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
    // A result that tests true means the clean-up went wrong. The sign-in is out of the controller
    // either way, so a second cancel is told that it is unknown.
    if (controller.cleanup_pending_login(std::move(*pending), true)) {
        return fail(login_failed("The official Codex login could not be canceled cleanly."));
    }
    return CodexProfileLoginResponseDto{account.value(), CodexProfileLoginStatus::Cancelled};
}

}  // namespace wrenfold::commands
