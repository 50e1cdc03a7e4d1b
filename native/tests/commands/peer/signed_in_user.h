#pragma once

// A user's HOME for the provider runtime against the real Codex program: Codex found in
// "~/.local/bin", a project folder, and Codex homes signed in to addresses of their own without
// the network (the system home and managed profiles of the registry), all on one loopback model.
// Every home asks before it runs a command ("untrusted"), sandboxes commands to the project and
// trusts the project up front.

#include "codex_sessions/codex_sessions.h"
#include "fakes/loopback_model.h"
#include "fakes/signed_in_home.h"
#include "profile_registry/profile_registry.h"
#include "support/eventually.h"
#include "support/invoke_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wrenfold::commands::peer {

// A broken peer must fail the test, not hang it.
inline constexpr std::chrono::seconds peer_wait{90};

// Sets a variable of this process for a scope, and puts the earlier value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* earlier = std::getenv(name)) m_earlier = earlier;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (m_earlier) {
            ::setenv(m_name, m_earlier->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_earlier;
};

// A managed profile of the registry and the signed-in home it runs in.
struct SignedInProfile {
    profile_registry::ManagedCodexProfileRecord record;
    tests::SignedInHome home;
};

class SignedInUser {
public:
    explicit SignedInUser(std::filesystem::path root) : m_root(std::move(root)) {}

    // Makes the folders afresh, links Codex and starts the loopback model. Call it under
    // ASSERT_NO_FATAL_FAILURE.
    void create() {
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(home() / ".local" / "bin");
        std::filesystem::create_directories(temp());
        std::filesystem::create_directories(project());
        std::filesystem::create_symlink(WRENFOLD_PEER_CODEX, home() / ".local" / "bin" / "codex");
        auto model = tests::LoopbackModel::start({});
        ASSERT_TRUE(model) << model.error();
        m_model = std::move(*model);
    }
    // Stops the model and removes the folders.
    void remove() {
        m_model.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }
    [[nodiscard]] std::filesystem::path home() const { return m_root / "home"; }
    [[nodiscard]] std::filesystem::path system_home() const { return home() / ".codex"; }
    [[nodiscard]] std::filesystem::path project() const { return m_root / "project"; }
    [[nodiscard]] std::filesystem::path temp() const { return m_root / "tmp"; }
    [[nodiscard]] std::filesystem::path config_dir() const { return home() / ".config" / "com.wrenfold.desktop"; }
    [[nodiscard]] tests::LoopbackModel& model() const { return *m_model; }

    // A home signed in to `email`, asking before commands, with the project trusted.
    tests::SignedInHome sign_in(const std::filesystem::path& codex_home, const std::string& email) const {
        auto written = tests::write_signed_in_home(codex_home, email, m_model->chatgpt_base_url());
        if (!written) {
            ADD_FAILURE() << written.error();
            return {};
        }
        toml::table config = toml::parse(tests::signed_in_codex_config(m_model->chatgpt_base_url()));
        config.insert_or_assign("approval_policy", "untrusted");
        config.insert_or_assign("sandbox_mode", "workspace-write");
        config["model_providers"]["mock"].as_table()->insert_or_assign("base_url", m_model->base_url());
        toml::table trusted;
        trusted.insert_or_assign("trust_level", "trusted");
        toml::table projects;
        projects.insert_or_assign(std::filesystem::canonical(project()).string(), std::move(trusted));
        config.insert_or_assign("projects", std::move(projects));
        std::ostringstream text;
        text << config << "\n";
        std::ofstream(codex_home / "config.toml", std::ios::binary | std::ios::trunc) << text.str();
        return *written;
    }

    // Stores one managed profile per label in the registry, each signed in as
    // "<label>@example.com" and bound to that address.
    std::vector<SignedInProfile> add_profiles(const std::vector<std::string>& labels) const {
        std::vector<SignedInProfile> profiles;
        auto registry = profile_registry::CodexProfileRegistry::load(config_dir());
        if (!registry) {
            ADD_FAILURE() << "the registry did not load";
            return profiles;
        }
        for (const auto& label : labels) {
            auto prepared = registry->prepare_profile(label);
            if (!prepared) {
                ADD_FAILURE() << label << " was not prepared";
                return profiles;
            }
            const std::string email = label + "@example.com";
            auto home = sign_in(*prepared->spec.codex_home, email);
            prepared->record.bind_principal(
                codex_sessions::principal_fingerprint(*prepared->spec.principal_binding.salt, email));
            EXPECT_TRUE(registry->commit_profile(prepared->record)) << label;
            profiles.push_back(SignedInProfile{prepared->record, std::move(home)});
        }
        return profiles;
    }

    // The command runner's environment: this HOME, no display, and the temporary folder of the
    // user's own.
    [[nodiscard]] common::Environment environment() const {
        common::Environment environment = common::current_environment();
        environment["HOME"] = home().string();
        environment["XDG_CONFIG_HOME"] = (home() / ".config").string();
        environment["XDG_DATA_HOME"] = (home() / ".local" / "share").string();
        environment["PATH"] = "/usr/bin:/bin";
        // Codex will not make its sandbox's helper under the system's temporary folder when a build
        // tree lies there.
        environment["TMPDIR"] = temp().string();
        for (const char* name : {"XDG_RUNTIME_DIR", "CODEX_HOME", "CODEX_SQLITE_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) {
            environment.erase(name);
        }
        return environment;
    }

private:
    std::filesystem::path m_root;
    std::unique_ptr<tests::LoopbackModel> m_model;
};

// The identity of a managed profile as the page sends it.
inline nlohmann::ordered_json identity_of(const profile_registry::ManagedCodexProfileRecord& record) {
    return nlohmann::ordered_json{{"providerId", "codex"},
                                  {"accountId", record.account_id},
                                  {"credentialGeneration", record.credential_generation}};
}

// The page's side of a conversation with the runner: one identity, drains that look for a task.
class PageDriver {
public:
    PageDriver(tests::InvokeLines& runner, nlohmann::ordered_json identity)
        : m_runner(runner), m_identity(std::move(identity)) {}

    nlohmann::ordered_json call(const char* command, nlohmann::ordered_json own = nlohmann::ordered_json::object()) {
        nlohmann::ordered_json request = m_identity;
        for (const auto& [key, value] : own.items()) request[key] = value;
        return m_runner.call(command, {{"request", request}});
    }

    // Drains until `done` holds for the task's summary, answering with `on_event` each event
    // seen on the way; the summary is returned.
    nlohmann::ordered_json drain_until(const std::string& task,
                                       const std::function<bool(const nlohmann::ordered_json&)>& done,
                                       const std::function<void(const nlohmann::ordered_json&)>& on_event = {}) {
        nlohmann::ordered_json found;
        const bool seen = tests::eventually(
            [&] {
                const nlohmann::ordered_json drained = call("managed_codex_drain_events");
                if (drained["ok"] != true) {
                    ADD_FAILURE() << drained.dump();
                    return true;
                }
                for (const auto& event : drained["value"]["events"]) {
                    m_events.push_back(event);
                    if (on_event) on_event(event);
                }
                for (const auto& summary : drained["value"]["tasks"]) {
                    if (summary["taskId"] == task) found = summary;
                }
                return !found.is_null() && done(found);
            },
            peer_wait);
        EXPECT_TRUE(seen) << task << ": " << found.dump();
        return found;
    }

    [[nodiscard]] bool saw(const std::string& method, const std::string& status) const {
        for (const auto& event : m_events) {
            if (event["method"] == method && event["status"] == status) return true;
        }
        return false;
    }

private:
    tests::InvokeLines& m_runner;
    nlohmann::ordered_json m_identity;
    std::vector<nlohmann::ordered_json> m_events;
};

}  // namespace wrenfold::commands::peer
