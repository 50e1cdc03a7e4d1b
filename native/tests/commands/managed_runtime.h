#pragma once

// A live provider runtime over scripted sessions, for the managed-task commands: the system
// account and two managed accounts, "codex-managed-a" (generation 7, active) and
// "codex-managed-b" (generation 9), whose launch settings both keep Codex's state in the system
// Codex home, each with a scripted session; both sessions write one call log.

#include "commands/commands.h"
#include "commands/runtime_fixtures.h"
#include "commands/scripted_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::tests {

inline const std::filesystem::path managed_system_home = "/home/user/.codex";

// The refusal of a managed control request that does not match the runtime's task.
inline constexpr commands::CommandError managed_request_rejected{commands::CommandErrorCode::RouteRejected,
                                                                 "The managed Codex control request was rejected."};

inline commands::ManagedCodexIdentityRequest identity_request(const std::string& account,
                                                              std::uint64_t credential_generation) {
    return commands::ManagedCodexIdentityRequest{
        .provider_id = domain::ProviderId::Codex,
        .account_id = account_id(account),
        .credential_generation = generation(credential_generation),
    };
}

inline domain::TaskId task_id(const std::string& id) { return domain::TaskId::create(id).value(); }

// The drain, whose reply is JSON text, as a value like the other commands' replies.
inline commands::CommandReply drain_events(commands::ProviderRuntimeState& state,
                                           const commands::ManagedCodexIdentityRequest& identity) {
    auto reply = commands::managed_codex_drain_events(state, {identity});
    if (!reply) return fail(reply.error());
    return nlohmann::ordered_json::parse(*reply);
}

class ManagedRuntime {
public:
    static constexpr const char* first = "codex-managed-a";
    static constexpr const char* second = "codex-managed-b";

    // `clock` is the runtime's wall clock, such as the usage refresh stamps its readings with, and
    // `steady_clock` what the refresh's throttle measures with.
    explicit ManagedRuntime(const common::WallClock& clock = common::real_wall_clock(),
                            const common::SteadyClock& steady_clock = common::real_steady_clock()) {
        a->name = "a";
        b->name = "b";
        b->log = a->log;
        std::vector<codex_protocol::CodexProfileSpec> specs{managed_spec(first, "Work", 7),
                                                            managed_spec(second, "Home", 9)};
        std::vector<codex_sessions::CodexLiveProfile> live{system_profile()};
        for (auto& spec : specs) {
            spec.sqlite_home = managed_system_home;
            live.push_back(live_profile(spec, spec.label + "@example.com"));
        }
        auto service = commands::ProviderRuntimeService::live_codex_profiles_with_saved(live, {}, account_id(first),
                                                                                        fixture_now);
        EXPECT_TRUE(service) << service.error();
        service->sessions.insert_or_assign(commands::account_key(account_id(first)),
                                           std::make_unique<ScriptedControl>(a));
        service->sessions.insert_or_assign(commands::account_key(account_id(second)),
                                           std::make_unique<ScriptedControl>(b));
        state = commands::ProviderRuntimeState::from_controller(
            commands::ProviderRuntimeController(std::move(*service), std::nullopt, managed_system_home), clock,
            steady_clock);
    }

    [[nodiscard]] static commands::ManagedCodexIdentityRequest as_first() { return identity_request(first, 7); }
    [[nodiscard]] static commands::ManagedCodexIdentityRequest as_second() { return identity_request(second, 9); }

    // The controller, for a look or a change between commands; never held across one.
    [[nodiscard]] commands::ControllerGuard controller() const { return state->lock().value(); }

    // Makes `account` the router's active account, as an account switch would.
    void activate(const char* account) const {
        EXPECT_TRUE(controller()->service.router.switch_active(account_id(account)));
    }

    // Starts `thread` as a new task of the active account, as `identity`, with a first turn when
    // given one, then forgets the calls that made it.
    commands::ManagedCodexTaskSummaryDto start_task(const commands::ManagedCodexIdentityRequest& identity,
                                                    const std::string& task, const std::string& thread,
                                                    std::optional<std::string> turn = std::nullopt,
                                                    const std::string& cwd = "/work/project") {
        ScriptedRecord& session = identity.account_id.value() == first ? *a : *b;
        session.threads.push_back(codex_protocol::CodexThreadHandle{thread});
        std::optional<commands::ManagedCodexInitialTurnRequest> initial;
        if (turn) {
            session.turns.push_back(codex_protocol::CodexTurnHandle{*turn});
            initial = commands::ManagedCodexInitialTurnRequest{.text = "begin", .effort = std::nullopt};
        }
        const auto before = session.state;
        session.state = turn ? codex_sessions::CodexManagedState::Running : codex_sessions::CodexManagedState::Idle;
        auto reply = commands::managed_codex_start_thread(
            *state, commands::ManagedCodexStartThreadRequest{.identity = identity,
                                                             .task_id = task_id(task),
                                                             .cwd = cwd,
                                                             .model = std::nullopt,
                                                             .service_tier = std::nullopt,
                                                             .initial_turn = initial});
        session.state = before;
        EXPECT_TRUE(reply) << task << ": " << reply.error();
        a->log->clear();
        auto controller = this->controller();
        return controller->managed_tasks.back().summary();
    }

    // A task of the second account, started while that account was active; the first is active
    // again after.
    void start_second_accounts_task(const std::string& task, const std::string& thread) {
        activate(second);
        start_task(as_second(), task, thread);
        activate(first);
    }

    // The record of `task`, copied.
    [[nodiscard]] std::optional<commands::ManagedCodexTaskRecord> record(const std::string& task) const {
        auto controller = this->controller();
        for (const auto& record : controller->managed_tasks) {
            if (record.task_id.value() == task) return record;
        }
        return std::nullopt;
    }

    // The task ids of the records, least recently touched first.
    [[nodiscard]] std::vector<std::string> task_order() const {
        std::vector<std::string> ids;
        auto controller = this->controller();
        for (const auto& record : controller->managed_tasks) ids.push_back(record.task_id.value());
        return ids;
    }

    [[nodiscard]] std::optional<domain::EventIdentity> route(const std::string& task) const {
        return controller()->service.router.task_owner(task_id(task));
    }

    [[nodiscard]] const CallLog& log() const { return *a->log; }

    std::shared_ptr<ScriptedRecord> a = std::make_shared<ScriptedRecord>();
    std::shared_ptr<ScriptedRecord> b = std::make_shared<ScriptedRecord>();
    std::unique_ptr<commands::ProviderRuntimeState> state;
};

}  // namespace wrenfold::tests
