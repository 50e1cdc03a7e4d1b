// The managed-task commands against the real Codex program, with the loopback model standing in
// for the model service. The system Codex home and two managed profiles are signed in to
// addresses of their own; every home asks before it runs a command ("untrusted") and sandboxes
// commands to the project, a trusted git repository with an uncommitted change.
//
// A task's life runs through the command runner in one process, as the page drives it; the move
// of an idle thread between the two managed accounts runs in this process, since no command
// switches the account yet and the test moves the router's active account itself.

#include "codex_app_server/codex_app_server.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/commands.h"
#include "fakes/loopback_model.h"
#include "fakes/signed_in_home.h"
#include "profile_registry/profile_registry.h"
#include "support/eventually.h"
#include "support/invoke_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace wrenfold::commands {
namespace {

namespace fs = std::filesystem;
using codex_sessions::CodexManagedState;
using nlohmann::ordered_json;

// A broken peer must fail the test, not hang it.
constexpr std::chrono::seconds peer_wait{90};

int run(const std::string& command) { return std::system(command.c_str()); }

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

class ManagedTasksPeer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::remove_all(s_root);
        fs::create_directories(home() / ".local" / "bin");
        fs::create_directories(s_root / "tmp");
        fs::create_directories(project());
        // A repository with one commit and a change on top, for the review of uncommitted changes.
        const std::string git = "git -C '" + project().string() + "' ";
        ASSERT_EQ(run(git + "init -q && " + git +
                      "-c user.name=Test -c user.email=test@example.com commit -q "
                      "--allow-empty -m start"),
                  0);
        std::ofstream(project() / "notes.txt") << "a change to review\n";
        fs::create_symlink(WRENFOLD_PEER_CODEX, home() / ".local" / "bin" / "codex");

        auto model = tests::LoopbackModel::start({});
        ASSERT_TRUE(model) << model.error();
        s_model = std::move(*model);
        sign_in(home() / ".codex", "system@example.com");
        auto registry = profile_registry::CodexProfileRegistry::load(config_dir());
        ASSERT_TRUE(registry);
        for (const char* label : {"Work", "Home"}) {
            auto prepared = registry->prepare_profile(label);
            ASSERT_TRUE(prepared);
            const std::string email = std::string(label) + "@example.com";
            sign_in(*prepared->spec.codex_home, email);
            prepared->record.bind_principal(
                codex_sessions::principal_fingerprint(*prepared->spec.principal_binding.salt, email));
            s_profiles.push_back(prepared->record);
            ASSERT_TRUE(registry->commit_profile(prepared->record));
        }
        ASSERT_TRUE(registry->set_active_account(s_profiles[0].account_id));
    }
    static void TearDownTestSuite() {
        s_model.reset();
        std::error_code ignored;
        fs::remove_all(s_root, ignored);
    }

    static fs::path home() { return s_root / "home"; }
    static fs::path project() { return s_root / "project"; }
    static fs::path config_dir() { return home() / ".config" / "com.wrenfold.desktop"; }

    // A home signed in to `email`, asking before commands, with the project trusted.
    static void sign_in(const fs::path& codex_home, const std::string& email) {
        auto written = tests::write_signed_in_home(codex_home, email, s_model->chatgpt_base_url());
        ASSERT_TRUE(written) << written.error();
        toml::table config = toml::parse(tests::signed_in_codex_config(s_model->chatgpt_base_url()));
        config.insert_or_assign("approval_policy", "untrusted");
        config.insert_or_assign("sandbox_mode", "workspace-write");
        config["model_providers"]["mock"].as_table()->insert_or_assign("base_url", s_model->base_url());
        toml::table trusted;
        trusted.insert_or_assign("trust_level", "trusted");
        toml::table projects;
        projects.insert_or_assign(fs::canonical(project()).string(), std::move(trusted));
        config.insert_or_assign("projects", std::move(projects));
        std::ostringstream text;
        text << config << "\n";
        std::ofstream(codex_home / "config.toml", std::ios::binary | std::ios::trunc) << text.str();
    }

    static ordered_json identity(std::size_t profile) {
        return ordered_json{{"providerId", "codex"},
                            {"accountId", s_profiles[profile].account_id},
                            {"credentialGeneration", s_profiles[profile].credential_generation}};
    }
    static ManagedCodexIdentityRequest identity_request(std::size_t profile) {
        return ManagedCodexIdentityRequest{
            .provider_id = domain::ProviderId::Codex,
            .account_id = domain::AccountId::create(s_profiles[profile].account_id).value(),
            .credential_generation =
                domain::CredentialGeneration::create(s_profiles[profile].credential_generation).value(),
        };
    }

    static common::Environment environment() {
        common::Environment environment = common::current_environment();
        environment["HOME"] = home().string();
        environment["XDG_CONFIG_HOME"] = (home() / ".config").string();
        environment["XDG_DATA_HOME"] = (home() / ".local" / "share").string();
        environment["PATH"] = "/usr/bin:/bin";
        // Codex will not make its sandbox's helper under the system's temporary folder when a build
        // tree lies there.
        environment["TMPDIR"] = (s_root / "tmp").string();
        for (const char* name : {"XDG_RUNTIME_DIR", "CODEX_HOME", "CODEX_SQLITE_HOME"}) environment.erase(name);
        return environment;
    }

    static inline fs::path s_root = fs::path(WRENFOLD_PEER_CODEX_HOME) / ("managed-" + std::to_string(::getpid()));
    static inline std::unique_ptr<tests::LoopbackModel> s_model;
    static inline std::vector<profile_registry::ManagedCodexProfileRecord> s_profiles;
};

// The page's side of a conversation with the runner: one identity, drains that look for a task.
class PageDriver {
public:
    PageDriver(tests::InvokeLines& runner, ordered_json identity) : m_runner(runner), m_identity(std::move(identity)) {}

    ordered_json call(const char* command, ordered_json own = ordered_json::object()) {
        ordered_json request = m_identity;
        for (const auto& [key, value] : own.items()) request[key] = value;
        return m_runner.call(command, {{"request", request}});
    }

    // Drains until `done` holds for the task's summary, answering with `on_event` each event
    // seen on the way; the summary is returned.
    ordered_json drain_until(const std::string& task, const std::function<bool(const ordered_json&)>& done,
                             const std::function<void(const ordered_json&)>& on_event = {}) {
        ordered_json found;
        const bool seen = tests::eventually(
            [&] {
                const ordered_json drained = call("managed_codex_drain_events");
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
    ordered_json m_identity;
    std::vector<ordered_json> m_events;
};

// First, in this process, whose app-server children are ended with its runtime: the runner's end
// only after it has exited, and none may still be shutting down on the shared state database
// when the next start-up's children open it.
TEST_F(ManagedTasksPeer, AnIdleThreadMovesToTheAccountThatStartsTheNextTurn) {
    // The system account's probe reads the Codex home under HOME, and the children take this
    // process's temporary folder.
    const ScopedVariable home_variable("HOME", home().string());
    const ScopedVariable temporary("TMPDIR", (s_root / "tmp").string());
    DiscoveryOptions options;
    options.probe = codex_profile_probe(
        codex_app_server::CodexAppServerClient{WRENFOLD_PEER_CODEX, codex_app_server::default_request_timeout});
    auto state = ProviderRuntimeState::from_config_dir_inner(config_dir(), home() / ".codex", options);
    ASSERT_EQ(state->lock().value()->service.sessions.size(), 2u);
    const std::string cwd = fs::canonical(project()).string();

    const auto drain_until_idle = [&](std::size_t profile) {
        const bool done = tests::eventually(
            [&] {
                auto drained = managed_codex_drain_events(*state, {identity_request(profile)});
                if (!drained) {
                    ADD_FAILURE() << drained.error();
                    return true;
                }
                const auto task = ordered_json::parse(*drained)["tasks"][0];
                return task["state"] == "complete" && task["activeTurnId"].is_null();
            },
            peer_wait);
        EXPECT_TRUE(done);
    };

    s_model->push(tests::AssistantText{"First."});
    const auto started = managed_codex_start_thread(
        *state,
        ManagedCodexStartThreadRequest{.identity = identity_request(0),
                                       .task_id = domain::TaskId::create("task-move").value(),
                                       .cwd = cwd,
                                       .model = std::nullopt,
                                       .service_tier = std::nullopt,
                                       .initial_turn = ManagedCodexInitialTurnRequest{"Say one thing.", std::nullopt}});
    ASSERT_TRUE(started) << started.error();
    const std::string thread = (*started)["task"]["threadId"];
    drain_until_idle(0);

    const auto second = domain::AccountId::create(s_profiles[1].account_id).value();
    ASSERT_TRUE(state->lock().value()->service.router.switch_active(second));
    s_model->push(tests::AssistantText{"Second."});
    const auto moved = managed_codex_start_turn(
        *state, ManagedCodexStartTurnRequest{.identity = identity_request(1),
                                             .task_id = domain::TaskId::create("task-move").value(),
                                             .thread_id = thread,
                                             .text = "Say another.",
                                             .effort = std::nullopt,
                                             .service_tier = std::nullopt});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)["task"]["identity"]["accountId"], s_profiles[1].account_id);
    drain_until_idle(1);
    {
        auto controller = state->lock().value();
        EXPECT_EQ(controller->service.router.task_owner(domain::TaskId::create("task-move").value())->account_id,
                  second);
        const auto first_session = controller->service.sessions.find(
            account_key(domain::AccountId::create(s_profiles[0].account_id).value()));
        ASSERT_NE(first_session, controller->service.sessions.end());
        // The first session no longer holds the thread as its own.
        EXPECT_EQ(first_session->second->validate_idle_thread_transfer_source(thread).error(),
                  codex_protocol::CodexAppServerError::RejectedInput);
        EXPECT_TRUE(controller->service.sessions.at(account_key(second))->validate_idle_thread_transfer_source(thread));
    }
    state.reset();
    EXPECT_EQ(codex_app_server::running_app_server_children(), 0u);
}

TEST_F(ManagedTasksPeer, ATasksLifeThroughTheCommandRunner) {
    tests::InvokeLines runner(WRENFOLD_INVOKE, environment());
    PageDriver page(runner, identity(0));
    const std::string cwd = fs::canonical(project()).string();

    // A first turn that asks to run a command.
    s_model->push(tests::ShellCall{"touch approved.txt"});
    s_model->push(tests::AssistantText{"Made it."});
    const ordered_json started = page.call(
        "managed_codex_start_thread",
        {{"taskId", "task-1"}, {"cwd", cwd}, {"initialTurn", {{"text", "Make the file."}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string thread = started["value"]["task"]["threadId"];
    EXPECT_EQ(started["value"]["task"]["state"], "running");

    const ordered_json waiting = page.drain_until("task-1", [](const ordered_json& task) {
        return task["state"] == "requires_input" && !task["pendingApproval"].is_null();
    });
    ASSERT_FALSE(waiting["pendingApproval"].is_null());
    EXPECT_EQ(waiting["pendingApproval"]["kind"], "command");
    // Every request of the turn is accepted: Codex may ask again to run outside the sandbox.
    const auto accept = [&page](const ordered_json& approval) {
        const ordered_json answered = page.call("managed_codex_respond_approval", {{"taskId", "task-1"},
                                                                                   {"requestId", approval["requestId"]},
                                                                                   {"threadId", approval["threadId"]},
                                                                                   {"turnId", approval["turnId"]},
                                                                                   {"itemId", approval["itemId"]},
                                                                                   {"decision", "accept"}});
        EXPECT_EQ(answered["ok"], true) << answered.dump();
    };
    accept(waiting["pendingApproval"]);
    const ordered_json complete = page.drain_until(
        "task-1", [](const ordered_json& task) { return task["state"] == "complete"; },
        [&](const ordered_json& event) {
            if (event["taskId"] == "task-1" && !event["approval"].is_null()) {
                accept(ordered_json{{"requestId", event["requestId"]},
                                    {"threadId", event["threadId"]},
                                    {"turnId", event["turnId"]},
                                    {"itemId", event["itemId"]}});
            }
        });
    EXPECT_EQ(complete["activeTurnId"], nullptr);
    EXPECT_TRUE(fs::exists(project() / "approved.txt"));

    // Its fork, reviewed to the end and archived.
    const ordered_json forked = page.call("managed_codex_fork_thread",
                                          {{"taskId", "task-1"}, {"threadId", thread}, {"newTaskId", "task-fork"}});
    ASSERT_EQ(forked["ok"], true) << forked.dump();
    const std::string fork_thread = forked["value"]["task"]["threadId"];
    EXPECT_NE(fork_thread, thread);
    const ordered_json review = page.call("managed_codex_start_review",
                                          {{"taskId", "task-fork"}, {"threadId", fork_thread}});
    ASSERT_EQ(review["ok"], true) << review.dump();
    EXPECT_EQ(review["value"]["task"]["state"], "running");
    const ordered_json reviewed = page.drain_until("task-fork", [](const ordered_json& task) {
        return task["state"] == "complete" && task["activeTurnId"].is_null();
    });
    EXPECT_EQ(reviewed["state"], "complete");
    const ordered_json review_thread = reviewed["threadId"];
    const ordered_json archived = page.call("managed_codex_archive_thread",
                                            {{"taskId", "task-fork"}, {"threadId", fork_thread}});
    EXPECT_EQ(archived, (ordered_json{{"ok", true}, {"value", nullptr}})) << archived.dump();
    if (review_thread != fork_thread) {
        EXPECT_EQ(
            page.call("managed_codex_archive_thread", {{"taskId", "task-fork"}, {"threadId", review_thread}})["ok"],
            true);
    }
    const ordered_json snapshot = runner.call("provider_snapshot", ordered_json::object());
    ASSERT_EQ(snapshot["value"]["tasks"].size(), 1u) << snapshot.dump();
    EXPECT_EQ(snapshot["value"]["tasks"][0]["taskId"], "task-1");

    // A last turn on the first thread, interrupted while its command waits for the user.
    s_model->push(tests::ShellCall{"touch never.txt"});
    const ordered_json last = page.call("managed_codex_start_turn",
                                        {{"taskId", "task-1"}, {"threadId", thread}, {"text", "Make another."}});
    ASSERT_EQ(last["ok"], true) << last.dump();
    const std::string turn = last["value"]["task"]["activeTurnId"];
    page.drain_until("task-1", [](const ordered_json& task) { return !task["pendingApproval"].is_null(); });
    const ordered_json interrupted = page.call("managed_codex_interrupt_turn",
                                               {{"taskId", "task-1"}, {"threadId", thread}, {"turnId", turn}});
    ASSERT_EQ(interrupted["ok"], true) << interrupted.dump();
    // The turn ends while its approval still waits; Codex resolves the approval after that.
    page.drain_until("task-1", [](const ordered_json& task) {
        return task["activeTurnId"].is_null() && task["pendingApproval"].is_null();
    });
    EXPECT_TRUE(page.saw("turn/completed", "interrupted"));
    EXPECT_FALSE(fs::exists(project() / "never.txt"));

    const ordered_json models = page.call("managed_codex_list_models", {{"includeHidden", false}});
    ASSERT_EQ(models["ok"], true) << models.dump();
    EXPECT_FALSE(models["value"]["models"].empty());
    for (const auto& entry : models["value"]["models"]) EXPECT_EQ(entry.size(), 9u) << entry.dump();

    const ordered_json realtime = page.call(
        "managed_codex_start_realtime_voice",
        {{"taskId", "task-1"}, {"threadId", thread}, {"sdp", "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"}});
    EXPECT_EQ(
        realtime,
        (ordered_json{
            {"ok", false},
            {"error", {{"code", "route_rejected"}, {"message", "The managed Codex control request was rejected."}}}}));
    runner.close();
}

}  // namespace
}  // namespace wrenfold::commands
