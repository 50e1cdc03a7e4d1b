// Against the real Codex program: the hooks the system installs are trusted by Codex as written,
// a real turn runs the relay for its events, the latest record names that turn, and removal gives
// the user's files back byte for byte. The model provider is a loopback stand-in, so the turn
// never leaves the machine. Each run gets its own HOME and Codex home under the build tree, like
// the other peer tests, and removes them afterwards.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codex_app_server/codex_app_server.h"
#include "codex_hook_bridge/codex_hook_bridge.h"
#include "codex_hooks/hook_config.h"
#include "codex_hooks/lifecycle.h"
#include "codex_hooks/settings_manager.h"
#include "fakes/loopback_model.h"
#include "support/eventually.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tests::read_file;
using tests::write_file;

// A broken peer must fail the test, not hang it: every wait on Codex is bounded by this.
constexpr std::chrono::seconds peer_wait{60};

// A fresh folder under the build tree's peer root, removed with everything in it when dropped.
class PeerScratch {
public:
    PeerScratch() {
        const fs::path root = WRENFOLD_PEER_HOOKS_ROOT;
        fs::create_directories(root);
        std::string pattern = (root / "run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + root.string());
        m_path = fs::canonical(pattern);
    }
    ~PeerScratch() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    PeerScratch(const PeerScratch&) = delete;
    PeerScratch& operator=(const PeerScratch&) = delete;
    [[nodiscard]] const fs::path& path() const noexcept { return m_path; }

private:
    fs::path m_path;
};

// A TOML basic string for a path made by mkdtemp (letters, digits, "/", "-", "_", ".").
std::string toml_key(const std::string& text) { return "\"" + text + "\""; }

std::optional<std::string> read_if_present(const fs::path& path) {
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    return read_file(path);
}

// "preToolUse" as "hooks/list" names an event, to the member name of "hooks.json".
std::string member_name(std::string camel) {
    if (!camel.empty()) camel[0] = static_cast<char>(camel[0] - 'a' + 'A');
    return camel;
}

// Where the owned group of `event` sits in the installed configuration.
std::size_t owned_index(const json& installed, const std::string& event, const std::string& relay_command) {
    const json& groups = installed.at("hooks").at(event);
    const json owned = owned_matcher_group(relay_command);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] == owned) return i;
    }
    ADD_FAILURE() << "no owned group under " << event;
    return 0;
}

struct HomeRow {
    const char* name;
    // The user's own "hooks.json", or none. Written in the normal form that every rewrite of the
    // file produces (keys sorted, two-space indent, no final line feed): the only form a removal
    // can give back byte for byte.
    std::optional<json> user_hooks;
    // Appended to the provider configuration in "config.toml".
    const char* user_config;
};

using tests::PrintTo;

class CodexHooksPeer : public testing::TestWithParam<HomeRow> {};

TEST_P(CodexHooksPeer, InstallTrustTurnAndRemove) {
    const HomeRow& row = GetParam();
    const fs::path codex_executable = WRENFOLD_PEER_CODEX;
    ASSERT_TRUE(fs::is_regular_file(codex_executable)) << codex_executable << " is not installed";

    PeerScratch scratch;
    const fs::path home = scratch.path() / "home";
    const fs::path codex_home = home / ".codex";
    const fs::path hooks_dir = home / ".config" / "wrenfold" / "codex-hooks";
    const fs::path workdir = scratch.path() / "work";
    fs::create_directories(codex_home);
    fs::permissions(codex_home, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(workdir);
    // The application's configuration folder exists before its hooks folder is made inside it.
    fs::create_directories(hooks_dir.parent_path());
    fs::permissions(hooks_dir.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    // The app-server and the relays it starts inherit this process's environment.
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);

    auto model = tests::LoopbackModel::start({tests::ShellCall{"true"}, tests::AssistantText{"Ran it."}});
    ASSERT_TRUE(model) << model.error();

    const fs::path config_path = codex_home / "config.toml";
    const fs::path hooks_path = codex_home / "hooks.json";
    // The working folder is trusted up front: Codex records that trust in "config.toml" itself
    // when a thread starts in an untrusted folder with these permissions, which would make the
    // file differ from what the user had for a reason that has nothing to do with the hooks.
    const std::string project_trust = "\n[projects." + toml_key(workdir.string()) + "]\ntrust_level = \"trusted\"\n";
    write_file(config_path, (*model)->mock_provider_config() + project_trust + row.user_config, 0600);
    if (row.user_hooks) write_file(hooks_path, row.user_hooks->dump(2), 0644);
    const std::string config_before = read_file(config_path);
    const std::optional<std::string> hooks_before = read_if_present(hooks_path);

    auto state = codex_hook_bridge::CodexHookBridgeState::from_paths(WRENFOLD_BINARY, codex_home, hooks_dir);
    ASSERT_TRUE(state) << display_text(state.error());
    auto installed = state->install();
    ASSERT_TRUE(installed) << display_text(installed.error());
    ASSERT_EQ(installed->state, "configured");
    auto receipt = state->manager().load_bound_receipt();
    ASSERT_TRUE(receipt) << display_text(receipt.error());
    const std::string& relay = receipt->relay_command;

    {
        codex_protocol::CodexProfileSpec spec = codex_protocol::CodexProfileSpec::current_companion();
        spec.codex_home = codex_home;
        spec.force_file_credentials_store = true;
        auto connection = codex_app_server::CodexAppServerClient{codex_executable, peer_wait}.connect(spec);
        ASSERT_TRUE(connection) << codex_protocol::display_text(connection.error());

        // Codex's own view of the installed hooks: each of the seven trusted under the hash we
        // recorded, at the key we recorded it under.
        auto listed = connection->request(2, "hooks/list", json{{"cwds", json::array({workdir.string()})}});
        ASSERT_TRUE(listed) << codex_protocol::display_text(listed.error());
        ASSERT_EQ(listed->at("data").size(), 1u) << listed->dump();
        std::set<std::string> trusted_events;
        for (const json& hook : listed->at("data")[0].at("hooks")) {
            if (!hook.at("command").is_string() || hook.at("command").get<std::string>() != relay) continue;
            const std::string event = member_name(hook.at("eventName").get<std::string>());
            SCOPED_TRACE(event);
            EXPECT_EQ(hook.at("trustStatus"), "trusted") << hook.dump();
            EXPECT_EQ(hook.at("currentHash"), codex_hook_trust_hash(event, relay));
            EXPECT_EQ(hook.at("key"), codex_hook_trust_key(receipt->hooks_config_path, event,
                                                           owned_index(receipt->installed_config, event, relay)));
            EXPECT_EQ(hook.at("sourcePath"), receipt->hooks_config_path);
            trusted_events.insert(event);
        }
        EXPECT_EQ(trusted_events, std::set<std::string>(owned_hook_events.begin(), owned_hook_events.end()))
            << listed->dump();

        auto started = connection->request(
            3, "thread/start",
            json{{"cwd", workdir.string()}, {"approvalPolicy", "never"}, {"sandbox", "danger-full-access"}});
        ASSERT_TRUE(started) << codex_protocol::display_text(started.error());
        const std::string thread_id = started->at("thread").at("id").get<std::string>();
        auto turn = connection->request(
            4, "turn/start",
            json{
                {"threadId", thread_id},
                {"input", json::array({{{"type", "text"}, {"text", "Run true."}, {"text_elements", json::array()}}})}});
        ASSERT_TRUE(turn) << codex_protocol::display_text(turn.error());
        const std::string turn_id = turn->at("turn").at("id").get<std::string>();

        std::optional<json> completed;
        std::map<std::string, std::string> hook_runs;  // event -> status of our relay's run
        Result<void, codex_protocol::CodexAppServerError> buffered;
        (void)tests::eventually(
            [&] {
                buffered = connection->buffer_available();
                if (!buffered) return true;
                auto& pending = connection->pending();
                while (!pending.empty()) {
                    json message = std::move(pending.front());
                    pending.pop_front();
                    const std::string method = message.value("method", "");
                    if (method == "hook/completed") {
                        const json& run = message.at("params").at("run");
                        if (run.at("sourcePath") == receipt->hooks_config_path) {
                            hook_runs[run.at("eventName").get<std::string>()] = run.at("status").get<std::string>();
                        }
                    } else if (method == "turn/completed" && message.at("params").at("turn").at("id") == turn_id) {
                        completed = message.at("params");
                    }
                }
                return completed.has_value();
            },
            peer_wait);
        ASSERT_TRUE(buffered) << "app-server ended: " << codex_protocol::display_text(buffered.error());
        ASSERT_TRUE(completed) << "no turn/completed within " << peer_wait.count() << " s";
        EXPECT_EQ(completed->at("threadId"), thread_id);
        EXPECT_EQ(completed->at("turn").at("status"), "completed") << completed->dump();

        // The model's shell call really ran: its output came back on the next request.
        const auto calls = (*model)->shell_call_ids();
        ASSERT_EQ(calls.size(), 1u);
        bool answered = false;
        for (const tests::RecordedRequest& request : (*model)->requests()) {
            if (!request.body.is_object() || !request.body.contains("input")) continue;
            for (const json& item : request.body.at("input")) {
                answered = answered || (item.value("type", "") == "function_call_output" &&
                                        item.value("call_id", "") == calls.front());
            }
        }
        EXPECT_TRUE(answered) << "the shell call's output never reached the model";

        // Every relay the turn started exited 0 as Codex saw it.
        for (const char* event : {"sessionStart", "userPromptSubmit", "preToolUse", "postToolUse", "stop"}) {
            SCOPED_TRACE(event);
            ASSERT_TRUE(hook_runs.contains(event)) << "Codex did not run the relay for it";
            EXPECT_EQ(hook_runs.at(event), "completed");
        }
        for (const auto& [event, status] : hook_runs) EXPECT_EQ(status, "completed") << event;

        auto latest = state->latest_lifecycle();
        ASSERT_TRUE(latest) << display_text(latest.error());
        ASSERT_TRUE(latest->has_value()) << "no lifecycle record was stored";
        const NormalizedCodexHook& record = **latest;
        auto session_key = hash_identifier(session_key_domain, thread_id);
        auto turn_key = hash_identifier(turn_key_domain, turn_id);
        ASSERT_TRUE(session_key && turn_key);
        EXPECT_EQ(record.session_key, *session_key);
        EXPECT_EQ(record.turn_key, std::optional<std::string>(*turn_key));
        EXPECT_EQ(record.event_type, CodexLifecycleEvent::Stop);
        EXPECT_EQ(record.state, CodexAgentState::Complete);
    }  // the app-server child ends here, before its files are edited

    auto removed = codex_hook_bridge::remove_codex_hooks(*state);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->state, "not_configured");
    EXPECT_EQ(read_file(config_path), config_before);
    EXPECT_EQ(read_if_present(hooks_path), hooks_before);
}

const json user_hooks = {
    {"description", "the user's own hooks"},
    {"hooks",
     {{"Stop", json::array({{{"hooks", json::array({{{"command", "true"}, {"timeout", 3}, {"type", "command"}}})}}})},
      {"PreToolUse", json::array()}}},
};

INSTANTIATE_TEST_SUITE_P(Homes, CodexHooksPeer,
                         testing::Values(HomeRow{"FreshHome", std::nullopt, ""},
                                         // The user's group stays first under "Stop", so ours is group 1 there; the
                                         // user's configuration ends without a line feed.
                                         HomeRow{"UserHookGroup", user_hooks,
                                                 "\n[tui]\nanimations = false\n# the user's last line"}),
                         tests::RowName{});

}  // namespace
}  // namespace wrenfold::codex_hooks
