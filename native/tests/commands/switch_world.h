#pragma once

// A live provider runtime for the account switch: a HOME with its system Codex home, a profile
// registry in a configuration folder holding one managed profile with its own home, the system
// account active, and the managed account served by a scripted session. Beside it the two fake
// neighbours of the runtime application, sharing one log, and three CLI receipts under the system
// Codex home: two sessions still running (threads t1 and t2) and one whose session is gone (s3).

#include "commands/commands.h"
#include "commands/runtime_fixtures.h"
#include "commands/runtime_sides.h"
#include "commands/scripted_control.h"
#include "profile_registry/profile_registry.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::tests {

inline codex_cli_sessions::CodexCliSessionReceipt cli_receipt(const std::string& session,
                                                              std::optional<std::string> thread,
                                                              const std::filesystem::path& cwd,
                                                              const std::filesystem::path& home) {
    codex_cli_sessions::CodexCliSessionReceipt receipt;
    receipt.session_id = session;
    receipt.cwd = cwd;
    receipt.codex_home = home;
    receipt.sqlite_home = home;
    receipt.resume_thread_id = std::move(thread);
    return receipt;
}

class SwitchWorld {
public:
    static constexpr const char* system_id = "codex-current";

    // `clock` is the runtime's wall clock, such as the usage refresh stamps its readings with, and
    // `steady_clock` what the refresh's throttle measures with.
    explicit SwitchWorld(const common::WallClock& clock = common::real_wall_clock(),
                         const common::SteadyClock& steady_clock = common::real_steady_clock()) {
        std::filesystem::create_directories(system_home());
        auto registry = profile_registry::CodexProfileRegistry::load(m_dirs.path() / "config").value();
        auto prepared = registry.prepare_profile("Work").value();
        // Signed in as the address the fake Codex reports for it.
        prepared.record.bind_principal(
            codex_sessions::principal_fingerprint(*prepared.spec.principal_binding.salt, "work@example.com"));
        EXPECT_TRUE(registry.commit_profile(prepared.record));
        managed = prepared.spec.account_id.value();
        managed_home = *prepared.spec.codex_home;
        auto spec = commands::bind_managed_sqlite_home(registry.spec_for(prepared.record), system_home());
        std::vector<codex_sessions::CodexLiveProfile> live{system_profile(),
                                                           live_profile(spec, std::string("work@example.com"))};
        auto service = commands::ProviderRuntimeService::live_codex_profiles_with_saved(live, {}, account_id(system_id),
                                                                                        fixture_now);
        EXPECT_TRUE(service) << service.error();
        service->sessions.insert_or_assign(commands::account_key(account_id(managed)),
                                           std::make_unique<ScriptedControl>(session));
        state = commands::ProviderRuntimeState::from_controller(
            commands::ProviderRuntimeController(std::move(*service), std::move(registry), system_home()), clock,
            steady_clock);

        desktop_record->log = cli_record->log;
        desktop_record->cli_locked = cli_record->locked;
        desktop_record->codex_home = system_home();
        desktop_record->sqlite_home = system_home();
        cli_record->receipts = {cli_receipt("s1", "t1", "/work/a", system_home()),
                                cli_receipt("s2", "t2", "/work/b", system_home()),
                                cli_receipt("s3", "t3", "/work/c", system_home())};
        cli_record->running = {"s1", "s2"};
    }

    [[nodiscard]] std::filesystem::path home() const { return m_dirs.path() / "home"; }
    [[nodiscard]] std::filesystem::path system_home() const { return home() / ".codex"; }

    [[nodiscard]] domain::EventIdentity system_identity() const {
        return domain::EventIdentity{domain::ProviderId::Codex, account_id(system_id), generation(1)};
    }
    [[nodiscard]] domain::EventIdentity managed_identity() const {
        return controller()->service.router.account(account_id(managed))->identity();
    }

    [[nodiscard]] commands::AccountSwitchCommandRequest to_managed() const {
        return {system_identity(),
                {account_id(managed), managed_identity().credential_generation,
                 std::string(commands::managed_profile_scope)}};
    }
    [[nodiscard]] commands::AccountSwitchCommandRequest to_system(const domain::EventIdentity& expected) const {
        return {expected, {account_id(system_id), generation(1), std::string(commands::observed_profile_scope)}};
    }

    [[nodiscard]] Result<router::SwitchReceipt, commands::CommandError> switch_account(
        const commands::AccountSwitchCommandRequest& request) {
        return commands::switch_codex_account(*state, desktop, cli, request, home());
    }

    // Never held across a command.
    [[nodiscard]] commands::ControllerGuard controller() const { return state->lock().value(); }
    [[nodiscard]] std::string active() const { return controller()->service.router.active_account().id().value(); }
    [[nodiscard]] std::optional<std::string> registry_active() const {
        return controller()->registry->active_account_id();
    }

    // Marks the controller's lock poisoned, as a fault inside a holder would.
    void poison_controller() const {
        try {
            auto held = state->lock();
            throw std::runtime_error("fault");
        } catch (const std::runtime_error&) {}
    }

    [[nodiscard]] const RuntimeLog& log() const { return *desktop_record->log; }

private:
    TempDir m_dirs;

public:
    std::string managed;
    std::filesystem::path managed_home;
    std::shared_ptr<ScriptedRecord> session = std::make_shared<ScriptedRecord>();
    std::unique_ptr<commands::ProviderRuntimeState> state;
    std::shared_ptr<DesktopSideRecord> desktop_record = std::make_shared<DesktopSideRecord>();
    std::shared_ptr<CliSideRecord> cli_record = std::make_shared<CliSideRecord>();
    FakeDesktopSide desktop{desktop_record};
    FakeCliSide cli{cli_record};
};

}  // namespace wrenfold::tests
