// The managed-task commands as the page gets them, through the command runner: a separate
// process whose HOME holds the fake `codex` and a registry with one managed profile, active and
// live. The fake answers the task's requests and reports its turns as Codex would.

#include "codex_sessions/codex_sessions.h"
#include "fakes/fake_codex_scenario.h"
#include "profile_registry/profile_registry.h"
#include "support/eventually.h"
#include "support/invoke_lines.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wrenfold {
namespace {

namespace fake = tests::fake_codex;
namespace fs = std::filesystem;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Ties three places together: the id of the fake's server request, the key under `on_response`
// that holds the reports to play once it is answered, and the `requestId` the tests send back. The
// three must be equal, or the fake has no reports for the answer and the turn stays open.
constexpr const char* approval_id = "approval-1";

json notification(const char* method, json params) { return fake::notification(method, std::move(params)); }

// The fake's answers: a thread whose first turn asks to run a command and ends once that is
// answered; a fork, a review that runs to its end, an archive, one model and one skill.
json life_scenario() {
    // The address is a pattern that the fake fills with its own CODEX_HOME. `prepare_home` builds
    // the same text from the profile's directory and binds its fingerprint, so the two must be
    // changed together or the profile no longer matches its account.
    const json account{{"account", {{"type", "chatgpt"}, {"email", "${CODEX_HOME}@example.com"}, {"planType", "plus"}}},
                       {"requiresOpenaiAuth", true}};
    // The listing rows expect this model in another shape: the tier id `priority` comes back as
    // `fast`, and the objects under `supportedReasoningEfforts` come back as the plain strings
    // `low` and `medium`. A change here needs the same change in the expected answer.
    const json model{
        {"id", "gpt-5"},
        {"model", "gpt-5"},
        {"displayName", "GPT-5"},
        {"hidden", false},
        {"isDefault", true},
        {"defaultReasoningEffort", "medium"},
        {"supportedReasoningEfforts", json::array({{{"reasoningEffort", "low"}}, {{"reasoningEffort", "medium"}}})},
        {"defaultServiceTier", nullptr},
        {"serviceTiers", json::array({{{"id", "priority"}, {"name", "Fast"}, {"description", "Quicker"}}})}};
    // The two spaces in the description are deliberate input: the expected answer has "Lints the
    // code" with one. The path is given here but is absent from the expected answer, so the rows
    // also show that it does not reach the page.
    const json skill{{"name", "lint"},
                     {"path", "/skills/lint/SKILL.md"},
                     {"description", "Lints  the code"},
                     {"enabled", true},
                     {"scope", "repo"}};
    // Under `requests`, a method has either one `default` script or an array of scripts taken call
    // by call; `turn/start` uses the array form, with one script for one turn. A script of several
    // messages starts with the result and goes on with what the fake sends afterwards, in that
    // order. Under `on_response`, the key is the id of the answered server request.
    return json{
        {"requests",
         {{"account/read", {{"default", fake::result(account)}}},
          {"account/rateLimits/read", {{"default", fake::result({{"rateLimits", json::object()}})}}},
          {"thread/start", {{"default", fake::result({{"thread", {{"id", "thr-life"}}}})}}},
          {"turn/start", json::array({json::array(
                             {fake::result({{"turn", {{"id", "turn-life"}}}}),
                              notification("turn/started", {{"threadId", "thr-life"}, {"turn", {{"id", "turn-life"}}}}),
                              fake::server_request(approval_id, "item/commandExecution/requestApproval",
                                                   {{"threadId", "thr-life"},
                                                    {"turnId", "turn-life"},
                                                    {"itemId", "item-1"},
                                                    {"reason", "Run make?"}})})})},
          {"thread/fork",
           {{"default", fake::result({{"thread",
                                       {{"id", "thr-fork"},
                                        {"turns", json::array({{{"id", "turn-life"}, {"status", "completed"}}})}}}})}}},
          {"review/start",
           {{"default",
             json::array(
                 {fake::result({{"reviewThreadId", "thr-fork"}, {"turn", {{"id", "turn-review"}}}}),
                  notification("turn/started", {{"threadId", "thr-fork"}, {"turn", {{"id", "turn-review"}}}}),
                  notification("turn/completed", {{"threadId", "thr-fork"},
                                                  {"turn", {{"id", "turn-review"}, {"status", "completed"}}}})})}}},
          {"model/list", {{"default", fake::result({{"data", json::array({model})}, {"nextCursor", nullptr}})}}},
          {"skills/list", {{"default", fake::result({{"data", json::array({{{"skills", json::array({skill})}}})}})}}}}},
        {"on_response",
         {{approval_id,
           json::array({notification("serverRequest/resolved", {{"threadId", "thr-life"}, {"requestId", approval_id}}),
                        notification("item/completed",
                                     {{"threadId", "thr-life"}, {"turnId", "turn-life"}, {"item", {{"id", "item-1"}}}}),
                        notification("turn/completed", {{"threadId", "thr-life"},
                                                        {"turn", {{"id", "turn-life"}, {"status", "completed"}}}})})}}},
    };
}

// Writes under `root` a HOME with the fake `codex` answering from `scenario`, the system Codex home
// and one registered managed profile, active, bound to the address the fake reports for its home;
// answers that profile's identity.
ordered prepare_home(const fs::path& root, const json& scenario) {
    // `runner_environment` derives this same directory, the scenario path and the log path from
    // `root` by itself, so the names used here and there have to agree.
    const fs::path home = root / "home";
    fake::install(home);
    fs::create_directories(home / ".codex");
    // `fs::permissions` replaces the mode by default, so the directory ends with owner access
    // alone, whatever umask the test runs under.
    fs::permissions(home / ".codex", fs::perms::owner_all);
    // This is below the `.config` that the runner gets as XDG_CONFIG_HOME. The runner is another
    // process and shares nothing with this registry object but the files on disk.
    auto registry = profile_registry::CodexProfileRegistry::load(home / ".config" / "com.wrenfold.desktop");
    EXPECT_TRUE(registry);
    // The ASSERT macros return without a value and cannot be used in a function that has one, so a
    // failure is recorded with EXPECT and an empty object is returned. Requests built from it then
    // lack the identity keys.
    if (!registry) return ordered::object();
    auto prepared = registry->prepare_profile("Work");
    EXPECT_TRUE(prepared);
    if (!prepared) return ordered::object();
    const std::string email = fs::canonical(*prepared->spec.codex_home).string() + "@example.com";
    // Binding comes before the commit so that the committed record carries the fingerprint, and
    // the profile is made active after the commit, when the registry holds its account id. The
    // salt belongs to this profile, so the fingerprint cannot be written down as a constant.
    prepared->record.bind_principal(
        codex_sessions::principal_fingerprint(*prepared->spec.principal_binding.salt, email));
    EXPECT_TRUE(registry->commit_profile(prepared->record));
    EXPECT_TRUE(registry->set_active_account(prepared->record.account_id));
    fake::write_scenario(root / "scenario.json", scenario);
    // The three keys that open each managed request. Their order matters where a reply is compared
    // with `s_identity`, because `ordered_json` keeps its members as a sequence and compares them
    // in that sequence. The stale row sends generation 1, so the generation here has to be another
    // number.
    return ordered{{"providerId", "codex"},
                   {"accountId", prepared->record.account_id},
                   {"credentialGeneration", prepared->record.credential_generation}};
}

// The command runner's environment over a root that `prepare_home` wrote.
common::Environment runner_environment(const fs::path& root) {
    // Starts from the environment of the test process, then replaces or removes what could lead
    // the runner to the real home of whoever runs the tests.
    common::Environment environment = common::current_environment();
    const fs::path home = root / "home";
    environment["HOME"] = home.string();
    environment["XDG_CONFIG_HOME"] = (home / ".config").string();
    environment["XDG_DATA_HOME"] = (home / ".local" / "share").string();
    // Just the system directories, so a `codex` installed elsewhere on the machine is not found
    // through PATH. The fake lives under HOME, which is not on this PATH.
    environment["PATH"] = "/usr/bin:/bin";
    // These two paths are the link to the fake: it reads the scenario `prepare_home` wrote and
    // logs what it receives to the file that `fake_log` names.
    environment[fake::scenario_variable] = (root / "scenario.json").string();
    environment[fake::log_variable] = (root / "fake-codex.log").string();
    // An inherited CODEX_HOME or CODEX_SQLITE_HOME would point past the HOME set above, so they
    // are removed rather than overwritten.
    for (const char* name : {"XDG_RUNTIME_DIR", "CODEX_HOME", "CODEX_SQLITE_HOME"}) environment.erase(name);
    return environment;
}

// The identity's keys, then `own`.
ordered with_identity(const ordered& identity, const ordered& own) {
    // A key in `own` that the identity already has is replaced in its place, and a new key is
    // appended. With `{"providerId": "other"}` the result still has one `providerId`, now `other`,
    // in first position; the rows for bad identities depend on this. An `own` of `{}` is a null
    // value, which has no items, so the identity comes back unchanged.
    ordered value = identity;
    for (const auto& [key, item] : own.items()) value[key] = item;
    return value;
}

// The home, its registry and the identity are made once and shared by the tests of this fixture,
// while each test starts its own runner. Tasks therefore do not pass from one test to the next,
// but the fake's log file does, since its path is the same for both.
class ManagedInvoke : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory has to exist before `prepare_home` writes into it, and the identity can be
        // read only from the profile registered there.
        s_home = std::make_unique<tests::TempDir>();
        s_identity = prepare_home(s_home->path(), life_scenario());
    }
    // Releases the directory when the suite ends rather than leaving it to the destruction of
    // statics at process exit.
    static void TearDownTestSuite() { s_home.reset(); }

    static fs::path fake_log() { return s_home->path() / "fake-codex.log"; }
    static common::Environment environment() { return runner_environment(s_home->path()); }

    // Gives the inner request object alone; callers wrap it under the key `request` themselves.
    // The lambda of the same name in the turn-order test adds that wrapping, so the two are not
    // interchangeable.
    static ordered request(const ordered& own = ordered::object()) { return with_identity(s_identity, own); }

    static std::unique_ptr<tests::TempDir> s_home;
    static ordered s_identity;
};

std::unique_ptr<tests::TempDir> ManagedInvoke::s_home;
ordered ManagedInvoke::s_identity;

// The reply for a request that could not be read: `error` is one string. With
// `managed_codex_start_turn` and "missing field `text`" it is "invalid args `request` for command
// `managed_codex_start_turn`: missing field `text`". A request that was read and then turned down
// has an object there, built by `command_error`, so comparing whole replies also shows how far the
// request got.
ordered refused(const std::string& command, const std::string& why) {
    return ordered{{"ok", false}, {"error", "invalid args `request` for command `" + command + "`: " + why}};
}

ordered command_error(const char* code, const char* message) {
    return ordered{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// The answer that stands for acceptance in most rows. The runner holds no task there, so a
// well-formed request for `task-1` passes the reading and is then turned down for want of that
// task. A reading error would give the string form instead.
const ordered binding = command_error("route_rejected",
                                      "The managed Codex task binding is unavailable or does not match.");
// The same idea for starting a thread, which needs no existing task: the request is read, and the
// relative working directory is turned down afterwards.
const ordered control_rejected = command_error("route_rejected", "The managed Codex control request was rejected.");

TEST_F(ManagedInvoke, EachRequestIsReadByItsOwnRulesBeforeTheRuntimeIsTouched) {
    struct Row {
        const char* name;
        const char* command;
        // Called in the loop below, once for the row. It gives the complete arguments, with the
        // `request` key inside, so that a row can also leave that key out.
        std::function<ordered()> args;
        // Compared with the entire reply, including the order of its keys, so a member that is
        // added, dropped or moved fails the row.
        ordered answer;
    };
    // Three ways to build the arguments. `with` merges the row's keys over a valid identity, `raw`
    // sends a value as it is, even null or a string, and `without` removes a key after the merge,
    // so that an identity key can be missing too. The inner lambdas capture by value because they
    // are kept in the rows after these parameters are gone.
    const auto with = [](ordered own) { return [own] { return ordered{{"request", request(own)}}; }; };
    const auto raw = [](ordered value) { return [value] { return ordered{{"request", value}}; }; };
    const auto without = [](const char* key, ordered own) {
        return [key, own] {
            ordered value = request(own);
            value.erase(key);
            return ordered{{"request", value}};
        };
    };
    const ordered thread{{"taskId", "task-1"}, {"threadId", "thr-1"}};
    // Returns a finished value at once, so holding `thread` by reference is enough here. Like
    // `with_identity`, it lets a later key replace an earlier one.
    const auto thread_and = [&thread](ordered more) {
        ordered value = thread;
        for (const auto& [key, item] : more.items()) value[key] = item;
        return value;
    };
    const char* start_turn = "managed_codex_start_turn";
    // A row marked as accepted has passed the reading, whatever the runtime then answers.
    // Neighbouring rows fix the borders: generation 0 fails in reading while 1 is read and then
    // found stale; starting a thread takes the tier `flex`, but a turn takes `fast` or null and
    // refuses `slow`; a request id may be 7 or "7" but not 1.5. The accepted thread start has a
    // relative `cwd` on purpose, so that it creates no task.
    const std::vector<Row> rows{
        // The envelope, the same for every request.
        {"no request", start_turn, [] { return ordered::object(); },
         refused(start_turn, "command managed_codex_start_turn missing required key request")},
        {"a null request", start_turn, raw(nullptr),
         refused(start_turn, "invalid type: null, expected struct ManagedCodexStartTurnRequest")},
        {"a string request", start_turn, raw("x"),
         refused(start_turn, "invalid type: string \"x\", expected struct ManagedCodexStartTurnRequest")},
        {"no provider", start_turn, without("providerId", thread_and({{"text", "go"}})),
         refused(start_turn, "missing field `providerId`")},
        {"another provider", start_turn, with(thread_and({{"text", "go"}, {"providerId", "other"}})),
         refused(start_turn, "unknown provider variant, expected \"codex\"")},
        {"a blank account", start_turn, with(thread_and({{"text", "go"}, {"accountId", " "}})),
         refused(start_turn, "account id must not be empty")},
        {"an account with a slash", start_turn, with(thread_and({{"text", "go"}, {"accountId", "a/b"}})),
         refused(start_turn, "account id contains characters outside the opaque identifier alphabet")},
        {"generation zero", start_turn, with(thread_and({{"text", "go"}, {"credentialGeneration", 0}})),
         refused(start_turn, "credential generation must be greater than zero")},
        {"a negative generation", start_turn, with(thread_and({{"text", "go"}, {"credentialGeneration", -1}})),
         refused(start_turn, "invalid value: integer `-1`, expected u64")},
        {"a generation as text", start_turn, with(thread_and({{"text", "go"}, {"credentialGeneration", "7"}})),
         refused(start_turn, "invalid type: string \"7\", expected u64")},
        {"an unknown key", "managed_codex_archive_thread", with(thread_and({{"cwd", "/work"}})),
         refused(
             "managed_codex_archive_thread",
             "unknown field `cwd`, expected one of `providerId`, `accountId`, `credentialGeneration`, `taskId`, `threadId`")},
        {"an older generation reaches the identity check", start_turn,
         with(thread_and({{"text", "go"}, {"credentialGeneration", 1}})),
         command_error("stale_identity",
                       "The managed Codex profile identity is not the exact active profile revision.")},

        // Start a thread: any service tier, an optional first turn of its own shape.
        {"start thread, accepted", "managed_codex_start_thread",
         with({{"taskId", "task-new"},
               {"cwd", "relative"},
               {"model", nullptr},
               {"serviceTier", "flex"},
               {"initialTurn", nullptr}}),
         control_rejected},
        {"start thread without cwd", "managed_codex_start_thread", with({{"taskId", "task-new"}}),
         refused("managed_codex_start_thread", "missing field `cwd`")},
        {"start thread, a task id with a space", "managed_codex_start_thread", with({{"taskId", "a b"}, {"cwd", "/w"}}),
         refused("managed_codex_start_thread", "task id contains characters outside the opaque identifier alphabet")},
        {"start thread, a service tier that is no text", "managed_codex_start_thread",
         with({{"taskId", "task-new"}, {"cwd", "/w"}, {"serviceTier", 5}}),
         refused("managed_codex_start_thread", "invalid type: integer `5`, expected a string")},
        {"start thread, a first turn that is a list", "managed_codex_start_thread",
         with({{"taskId", "task-new"}, {"cwd", "/w"}, {"initialTurn", ordered::array()}}),
         refused("managed_codex_start_thread",
                 "invalid type: sequence, expected struct ManagedCodexInitialTurnRequest")},
        {"start thread, a first turn with another key", "managed_codex_start_thread",
         with({{"taskId", "task-new"}, {"cwd", "/w"}, {"initialTurn", {{"text", "go"}, {"model", "x"}}}}),
         refused("managed_codex_start_thread", "unknown field `model`, expected `text` or `effort`")},
        {"start thread, a first turn without text", "managed_codex_start_thread",
         with({{"taskId", "task-new"}, {"cwd", "/w"}, {"initialTurn", {{"effort", "low"}}}}),
         refused("managed_codex_start_thread", "missing field `text`")},

        // Start a turn: the service tier is "fast" or null.
        {"start turn, accepted", start_turn,
         with(thread_and({{"text", "go"}, {"effort", nullptr}, {"serviceTier", "fast"}})), binding},
        {"start turn, tier null", start_turn, with(thread_and({{"text", "go"}, {"serviceTier", nullptr}})), binding},
        {"start turn, tier slow", start_turn, with(thread_and({{"text", "go"}, {"serviceTier", "slow"}})),
         refused(start_turn, "unknown variant `slow`, expected `fast`")},
        {"start turn without text", start_turn, with(thread), refused(start_turn, "missing field `text`")},
        {"start turn, a thread id that is a number", start_turn,
         with({{"taskId", "task-1"}, {"threadId", 5}, {"text", "go"}}),
         refused(start_turn, "invalid type: integer `5`, expected a string")},

        {"steer, accepted", "managed_codex_steer_turn", with(thread_and({{"expectedTurnId", "t"}, {"text", "more"}})),
         binding},
        {"steer without the expected turn", "managed_codex_steer_turn", with(thread_and({{"text", "more"}})),
         refused("managed_codex_steer_turn", "missing field `expectedTurnId`")},
        {"interrupt, accepted", "managed_codex_interrupt_turn", with(thread_and({{"turnId", "t"}})), binding},
        {"interrupt without the turn", "managed_codex_interrupt_turn", with(thread),
         refused("managed_codex_interrupt_turn", "missing field `turnId`")},

        {"fork, accepted", "managed_codex_fork_thread",
         with(thread_and({{"newTaskId", "task-2"}, {"lastTurnId", nullptr}})), binding},
        {"fork, a blank new task id", "managed_codex_fork_thread", with(thread_and({{"newTaskId", ""}})),
         refused("managed_codex_fork_thread", "task id must not be empty")},
        {"fork, a last turn that is a number", "managed_codex_fork_thread",
         with(thread_and({{"newTaskId", "task-2"}, {"lastTurnId", 3}})),
         refused("managed_codex_fork_thread", "invalid type: integer `3`, expected a string")},

        {"archive, accepted", "managed_codex_archive_thread", with(thread), binding},
        {"review, accepted", "managed_codex_start_review", with(thread), binding},
        {"review without the thread", "managed_codex_start_review", with({{"taskId", "task-1"}}),
         refused("managed_codex_start_review", "missing field `threadId`")},
        {"stop realtime, accepted", "managed_codex_stop_realtime_voice", with(thread), binding},

        {"drain, accepted", "managed_codex_drain_events", with({}),
         ordered{{"ok", true}, {"value", {{"events", ordered::array()}, {"tasks", ordered::array()}}}}},
        {"drain with a task", "managed_codex_drain_events", with({{"taskId", "task-1"}}),
         refused("managed_codex_drain_events",
                 "unknown field `taskId`, expected one of `providerId`, `accountId`, `credentialGeneration`")},

        {"respond, accepted with a number", "managed_codex_respond_approval",
         with(thread_and({{"requestId", 7}, {"turnId", "t"}, {"itemId", "i"}, {"decision", "accept"}})), binding},
        {"respond, accepted with a string", "managed_codex_respond_approval",
         with(thread_and({{"requestId", "7"}, {"turnId", "t"}, {"itemId", "i"}, {"decision", "cancel"}})), binding},
        {"respond, a fractional request id", "managed_codex_respond_approval",
         with(thread_and({{"requestId", 1.5}, {"turnId", "t"}, {"itemId", "i"}, {"decision", "accept"}})),
         refused("managed_codex_respond_approval", "data did not match any variant of untagged enum CodexRequestId")},
        {"respond, an unknown decision", "managed_codex_respond_approval",
         with(thread_and({{"requestId", 7}, {"turnId", "t"}, {"itemId", "i"}, {"decision", "maybe"}})),
         refused("managed_codex_respond_approval",
                 "unknown variant `maybe`, expected one of `accept`, `decline`, `cancel`")},
        {"respond without the item", "managed_codex_respond_approval",
         with(thread_and({{"requestId", 7}, {"turnId", "t"}, {"decision", "accept"}})),
         refused("managed_codex_respond_approval", "missing field `itemId`")},

        {"list models, hidden absent", "managed_codex_list_models", with({}),
         ordered{{"ok", true},
                 {"value",
                  {{"models",
                    {{{"id", "gpt-5"},
                      {"model", "gpt-5"},
                      {"displayName", "GPT-5"},
                      {"hidden", false},
                      {"isDefault", true},
                      {"defaultReasoningEffort", "medium"},
                      {"supportedReasoningEfforts", {"low", "medium"}},
                      {"defaultServiceTier", nullptr},
                      {"serviceTiers", {{{"id", "fast"}, {"name", "Fast"}, {"description", "Quicker"}}}}}}}}}}},
        {"list models, hidden as text", "managed_codex_list_models", with({{"includeHidden", "yes"}}),
         refused("managed_codex_list_models", "invalid type: string \"yes\", expected a boolean")},
        {"list skills, accepted", "managed_codex_list_skills", with({{"cwd", "/work/project"}, {"forceReload", false}}),
         ordered{{"ok", true},
                 {"value",
                  {{"skills",
                    {{{"name", "lint"}, {"description", "Lints the code"}, {"enabled", true}, {"scope", "repo"}}}}}}}},
        {"list skills without the reload flag", "managed_codex_list_skills", with({{"cwd", "/work/project"}}),
         refused("managed_codex_list_skills", "missing field `forceReload`")},

        {"skill turn, accepted", "managed_codex_start_skill_turn",
         with(thread_and({{"text", "go"}, {"skillName", "lint"}, {"skillPath", "/skills/lint"}, {"effort", nullptr}})),
         binding},
        {"skill turn without the path", "managed_codex_start_skill_turn",
         with(thread_and({{"text", "go"}, {"skillName", "lint"}})),
         refused("managed_codex_start_skill_turn", "missing field `skillPath`")},
        {"named skill turn, accepted", "managed_codex_start_named_skill_turn",
         with(thread_and({{"text", "go"}, {"skillName", "lint"}, {"serviceTier", "fast"}})), binding},
        {"named skill turn with a path", "managed_codex_start_named_skill_turn",
         with(thread_and({{"text", "go"}, {"skillName", "lint"}, {"skillPath", "/skills/lint"}})),
         refused(
             "managed_codex_start_named_skill_turn",
             "unknown field `skillPath`, expected one of `providerId`, `accountId`, `credentialGeneration`, `taskId`, "
             "`threadId`, `text`, `skillName`, `effort`, `serviceTier`")},
        {"named skill turn, tier slow", "managed_codex_start_named_skill_turn",
         with(thread_and({{"text", "go"}, {"skillName", "lint"}, {"serviceTier", "slow"}})),
         refused("managed_codex_start_named_skill_turn", "unknown variant `slow`, expected `fast`")},
        {"realtime start, accepted", "managed_codex_start_realtime_voice", with(thread_and({{"sdp", "v=0"}})), binding},
        {"realtime start without the offer", "managed_codex_start_realtime_voice", with(thread),
         refused("managed_codex_start_realtime_voice", "missing field `sdp`")},
    };

    // One runner serves all the rows, so what a row leaves behind is seen by those after it. If
    // one of them managed to start `task-1`, later rows would no longer get `binding`, and the
    // drain row would no longer find its two lists empty.
    tests::InvokeLines runner(WRENFOLD_INVOKE, environment());
    for (const auto& row : rows) {
        // Puts the row's name into a failure message. The comparison is an EXPECT, so the rows
        // after a failing one still run.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(runner.call(row.command, row.args()), row.answer);
    }
    // A request that is no object names the struct of its command.
    const std::vector<std::pair<const char*, const char*>> structs{
        {"managed_codex_start_thread", "ManagedCodexStartThreadRequest"},
        {"managed_codex_start_turn", "ManagedCodexStartTurnRequest"},
        {"managed_codex_steer_turn", "ManagedCodexSteerTurnRequest"},
        {"managed_codex_interrupt_turn", "ManagedCodexInterruptTurnRequest"},
        {"managed_codex_fork_thread", "ManagedCodexForkThreadRequest"},
        {"managed_codex_archive_thread", "ManagedCodexArchiveThreadRequest"},
        {"managed_codex_start_review", "ManagedCodexStartReviewRequest"},
        {"managed_codex_drain_events", "ManagedCodexDrainEventsRequest"},
        {"managed_codex_respond_approval", "ManagedCodexApprovalResponseRequest"},
        {"managed_codex_list_models", "ManagedCodexListModelsRequest"},
        {"managed_codex_list_skills", "ManagedCodexListSkillsRequest"},
        {"managed_codex_start_skill_turn", "ManagedCodexStartSkillTurnRequest"},
        {"managed_codex_start_named_skill_turn", "ManagedCodexStartNamedSkillTurnRequest"},
        {"managed_codex_start_realtime_voice", "ManagedCodexRealtimeStartRequest"},
        {"managed_codex_stop_realtime_voice", "ManagedCodexRealtimeStopRequest"},
    };
    // The struct names are listed rather than derived, because they do not follow from the
    // command: `managed_codex_stop_realtime_voice` reads a `ManagedCodexRealtimeStopRequest`. The
    // value sent is the list `[1]`, which is refused for its type before its content matters.
    for (const auto& [command, record] : structs) {
        SCOPED_TRACE(command);
        EXPECT_EQ(runner.call(command, {{"request", ordered::array({1})}}),
                  refused(command, std::string("invalid type: sequence, expected struct ") + record));
    }
    // The log is read after the runner is closed, not while it may still be exchanging messages
    // with Codex.
    runner.close();
    // Nothing the runner refused, or refused for a task it does not hold, reached Codex beyond
    // the listings and the relative working directory, which the session refused itself.
    for (const auto& line : fake::received_lines(fake_log())) {
        // A line without a method, such as an answer to a server request, gives the empty string.
        // That matches none of the names below, so it fails the check as well, as would a
        // `thread/start` or `turn/start`.
        const auto method = json::parse(line).value("method", "");
        EXPECT_TRUE(method == "initialize" || method == "initialized" || method.starts_with("account/") ||
                    method == "thread/list" || method == "model/list" || method == "skills/list")
            << line;
    }
}

// Drains until `done` accepts the reply's value, which is returned.
ordered drain_until(tests::InvokeLines& runner, const ordered& args, const std::function<bool(const ordered&)>& done) {
    // Holds the value of the latest successful drain. After a timeout it is printed, so the
    // failure shows the state in which the task got stuck.
    ordered last;
    const bool seen = tests::eventually([&] {
        const ordered answer = runner.call("managed_codex_drain_events", args);
        if (!answer.value("ok", false)) {
            ADD_FAILURE() << answer.dump();
            // Stops the polling at once, since the failure is already recorded and waiting longer
            // would add the same one again. `last` keeps the value of the drain before.
            return true;
        }
        last = answer["value"];
        // Runs once for each successful drain. The value returned in the end has the events of the
        // last drain alone, so a caller that needs earlier ones has to gather them inside `done`.
        return done(last);
    });
    EXPECT_TRUE(seen) << last.dump();
    return last;
}

// The pointer leads into `drained` and is valid only as long as that value lives, so the caller
// keeps the drain's value in a variable. Null means that no task has this id, which the polling
// conditions treat as not yet ready.
const ordered* task_in(const ordered& drained, const char* task) {
    for (const auto& entry : drained["tasks"]) {
        if (entry["taskId"] == task) return &entry;
    }
    return nullptr;
}

TEST_F(ManagedInvoke, ATasksLifeFromItsFirstTurnToItsFork) {
    // The log may hold lines from another test of this fixture, and the end of this test compares
    // the full list of messages. If there is no file yet, `fs::remove` returns false and does not
    // throw.
    fs::remove(fake_log());
    tests::InvokeLines runner(WRENFOLD_INVOKE, environment());
    // The arguments of a drain: the identity and nothing more, because a drain refuses further
    // keys, `taskId` among them. Each drain therefore covers the whole profile and the tests pick
    // their task out of the reply.
    const ordered identity{{"request", request()}};

    // One command makes two requests to Codex, `thread/start` and then `turn/start` with the
    // thread id from the first answer. The reply comes after both, which is why it already has an
    // active turn.
    const ordered started = runner.call(
        "managed_codex_start_thread",
        {{"request",
          request({{"taskId", "task-1"}, {"cwd", "/work/project"}, {"initialTurn", {{"text", "Build it"}}}})}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // The fake sends its approval request right behind the turn's result, yet the expected task
    // has none pending; the approval is waited for in the drains below. The expected value is in
    // parentheses because the preprocessor would otherwise split the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(started["value"]["task"], (ordered{{"taskId", "task-1"},
                                                 {"identity", s_identity},
                                                 {"threadId", "thr-life"},
                                                 {"activeTurnId", "turn-life"},
                                                 {"state", "running"},
                                                 {"pendingApproval", nullptr}}));

    // The turn asks to run a command.
    std::vector<ordered> events;
    // The reports of one turn may be spread over several drains, so their events are gathered into
    // one list across the polling.
    const auto collect = [&events](const ordered& drained) {
        for (const auto& event : drained["events"]) events.push_back(event);
    };
    // The events are taken before the condition is checked, so those of the drain that ends the
    // wait are in the list too. A task that is not listed counts as not ready, which also keeps
    // the null pointer from being read.
    const ordered waiting = drain_until(runner, identity, [&](const ordered& drained) {
        collect(drained);
        const ordered* task = task_in(drained, "task-1");
        return task != nullptr && !(*task)["pendingApproval"].is_null();
    });
    const ordered* task = task_in(waiting, "task-1");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ((*task)["state"], "requires_input");
    // The ids and the reason come from the fake's request. The kind `command` is in none of its
    // parameters; it follows from the method `item/commandExecution/requestApproval`.
    EXPECT_EQ((*task)["pendingApproval"], (ordered{{"requestId", approval_id},
                                                   {"threadId", "thr-life"},
                                                   {"turnId", "turn-life"},
                                                   {"itemId", "item-1"},
                                                   {"kind", "command"},
                                                   {"reason", "Run make?"}}));
    // Stops the test here if nothing was gathered, since `back()` on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    // The approval request is the last thing the fake sends until it is answered, so it has to be
    // the last event. The event names the kind of approval but leaves out the reason, which is
    // found on the task alone.
    EXPECT_EQ(events.back(), (ordered{{"taskId", "task-1"},
                                      {"method", "item/commandExecution/requestApproval"},
                                      {"requestId", approval_id},
                                      {"threadId", "thr-life"},
                                      {"turnId", "turn-life"},
                                      {"itemId", "item-1"},
                                      {"status", "pending"},
                                      {"state", "requires_input"},
                                      {"approval", {{"kind", "command"}}}}));

    // The answer repeats the thread, turn and item along with the request id, as the rows above
    // require. Once it reaches the fake, the fake plays the reports listed under `on_response` for
    // this id.
    const ordered answered = runner.call("managed_codex_respond_approval",
                                         {{"request", request({{"taskId", "task-1"},
                                                               {"requestId", approval_id},
                                                               {"threadId", "thr-life"},
                                                               {"turnId", "turn-life"},
                                                               {"itemId", "item-1"},
                                                               {"decision", "accept"}})}});
    ASSERT_EQ(answered["ok"], true) << answered.dump();
    // The reply to the answer already clears the approval and sets the task running again. The end
    // of the turn is a separate report, which the next drains pick up.
    EXPECT_EQ(answered["value"]["task"]["pendingApproval"], nullptr);
    EXPECT_EQ(answered["value"]["task"]["state"], "running");

    const ordered complete = drain_until(runner, identity, [&](const ordered& drained) {
        const ordered* entry = task_in(drained, "task-1");
        return entry != nullptr && (*entry)["state"] == "complete";
    });
    EXPECT_EQ((*task_in(complete, "task-1"))["activeTurnId"], nullptr);

    // The fork becomes a second task with its own thread, while `task-1` stays. It starts as
    // `idle` because the one turn that came with the forked thread is completed. `lastTurnId` is
    // left out here, and the log check below shows that it is then not sent to Codex either.
    const ordered forked = runner.call(
        "managed_codex_fork_thread",
        {{"request", request({{"taskId", "task-1"}, {"threadId", "thr-life"}, {"newTaskId", "task-fork"}})}});
    ASSERT_EQ(forked["ok"], true) << forked.dump();
    EXPECT_EQ(forked["value"]["task"]["threadId"], "thr-fork");
    EXPECT_EQ(forked["value"]["task"]["state"], "idle");

    // The fake gives the fork's own thread as the review thread, so the reports of `turn-review`
    // belong to `task-fork`. The page names no target; the log check shows that the uncommitted
    // changes are what gets reviewed.
    const ordered review = runner.call("managed_codex_start_review",
                                       {{"request", request({{"taskId", "task-fork"}, {"threadId", "thr-fork"}})}});
    ASSERT_EQ(review["ok"], true) << review.dump();
    EXPECT_EQ(review["value"]["task"]["activeTurnId"], "turn-review");
    EXPECT_EQ(review["value"]["task"]["state"], "running");
    const ordered reviewed = drain_until(runner, identity, [&](const ordered& drained) {
        const ordered* entry = task_in(drained, "task-fork");
        return entry != nullptr && (*entry)["state"] == "complete" && (*entry)["activeTurnId"].is_null();
    });
    // `task-fork` is listed ahead of `task-1`, although it was created later and its name also
    // sorts later. The first position is thus part of what is checked.
    EXPECT_EQ(reviewed["tasks"][0]["taskId"], "task-fork");

    const ordered archived = runner.call("managed_codex_archive_thread",
                                         {{"request", request({{"taskId", "task-fork"}, {"threadId", "thr-fork"}})}});
    EXPECT_EQ(archived, (ordered{{"ok", true}, {"value", nullptr}}));
    // The archived task is gone from the list and the task it was forked from is not. The size is
    // asserted first because the next line reads element 0.
    const ordered after = runner.call("managed_codex_drain_events", identity);
    ASSERT_EQ(after["value"]["tasks"].size(), 1u);
    EXPECT_EQ(after["value"]["tasks"][0]["taskId"], "task-1");
    // The snapshot takes no request and describes the task in a shorter form, with its id and
    // identity but no thread, turn or state.
    const ordered snapshot = runner.call("provider_snapshot", ordered::object());
    EXPECT_EQ(snapshot["value"]["tasks"], (ordered::array({{{"taskId", "task-1"}, {"identity", s_identity}}})));

    const ordered models = runner.call("managed_codex_list_models", {{"request", request({{"includeHidden", true}})}});
    EXPECT_EQ(models["value"]["models"][0]["id"], "gpt-5");
    const ordered skills = runner.call("managed_codex_list_skills",
                                       {{"request", request({{"cwd", "/work/project"}, {"forceReload", true}})}});
    EXPECT_EQ(skills["value"]["skills"][0]["name"], "lint");
    runner.close();

    // What Codex was sent for the task, in order.
    std::vector<std::string> sent;
    // Reduces the log to what concerns the task, in the order received. Start-up and account
    // traffic is skipped, and so is `thread/list`, so their number and timing do not affect the
    // comparison.
    for (const auto& line : fake::received_lines(fake_log())) {
        // Parsed as plain `json`, which sorts its keys. The texts below are therefore alphabetical
        // within an object and do not depend on the order in which the keys were sent.
        const json message = json::parse(line);
        const std::string method = message.value("method", "");
        if (method.starts_with("thread/") || method.starts_with("turn/") || method.starts_with("review/") ||
            method == "model/list" || method == "skills/list") {
            if (method != "thread/list") sent.push_back(method + " " + message["params"].dump());
        } else if (message.contains("result")) {
            // An answer to a server request has a `result` but no method, so it is recognised by
            // that member. It is kept in the same list to show that it falls between the turn and
            // the fork.
            sent.push_back("answer " + message.dump());
        }
    }
    // The list is exact, so a request sent twice or an extra one fails as well. It also shows what
    // is left unsaid: a turn without effort or tier sends neither key. What the page did not give,
    // such as `limit` and `text_elements`, is added on the way.
    EXPECT_EQ(
        sent,
        (std::vector<std::string>{
            R"(thread/start {"cwd":"/work/project"})",
            R"(turn/start {"input":[{"text":"Build it","text_elements":[],"type":"text"}],"threadId":"thr-life"})",
            R"(answer {"id":"approval-1","result":{"decision":"accept"}})",
            R"(thread/fork {"threadId":"thr-life"})",
            R"(review/start {"target":{"type":"uncommittedChanges"},"threadId":"thr-fork"})",
            R"(thread/archive {"threadId":"thr-fork"})",
            R"(model/list {"includeHidden":true,"limit":100})",
            R"(skills/list {"cwds":["/work/project"],"forceReload":true})",
        }));
}

// ---- the orders in which Codex reports the end of an approved turn ----

json on_life_thread(json params) {
    // The reports of the rows below go through here, so they share the thread and differ only in
    // kind, turn and order.
    params["threadId"] = "thr-life";
    return params;
}
json turn_started(const char* turn) { return notification("turn/started", on_life_thread({{"turn", {{"id", turn}}}})); }
json turn_completed(const char* turn) {
    return notification("turn/completed", on_life_thread({{"turn", {{"id", turn}, {"status", "completed"}}}}));
}
// The item is `item-1` for whichever turn is passed, so a report for `turn-earlier` differs from
// one for `turn-life` in its turn id alone. It has to be told apart by that.
json item_event(const char* method, const char* turn) {
    return notification(method, on_life_thread({{"turnId", turn}, {"item", {{"id", "item-1"}}}}));
}
// Carries the request id but no turn, so it is the id that links it to the approval.
json approval_resolved() {
    return notification("serverRequest/resolved", on_life_thread({{"requestId", approval_id}}));
}
// Names the thread but no turn. A late `active` therefore gives no hint by itself that it belongs
// to a turn that has ended.
json thread_status(const char* type) {
    return notification("thread/status/changed", on_life_thread({{"status", {{"type", type}}}}));
}

struct OrderRow {
    const char* name;
    // Played in this order. The length is also the number of events the test waits for, so each
    // entry has to show up as one event of the task.
    std::vector<json> after_answer;  // what the fake reports once the approval is answered
    const char* state;  // the task's state once all of it was drained
};

// GoogleTest finds this by the type of its argument and prints the row's name; without it, a
// failing row would be shown as raw bytes.
void PrintTo(const OrderRow& row, std::ostream* out) { *out << row.name; }

// Has no shared home, unlike `ManagedInvoke`: the scenario differs from row to row, so each run
// prepares its own directory and identity.
class ManagedTurnOrder : public testing::TestWithParam<OrderRow> {};

// Codex 0.144.6 sends an approved command's item/completed after its turn/completed about one
// time in three; the task must end all the same, whatever comes late.
TEST_P(ManagedTurnOrder, TheApprovedTurnEndsAndTheNextTurnStarts) {
    const OrderRow& row = GetParam();
    // Declared before the runner, so it is destroyed after it and the runner does not lose its
    // home while it is still alive.
    tests::TempDir root;
    json scenario = life_scenario();
    // Two scripts for two turns. The first is the turn that asks for approval, the second answers
    // the turn started at the end of the test with `turn-next` and then reports nothing more, so
    // that turn stays running.
    scenario["requests"]["turn/start"] = json::array(
        {json::array({fake::result({{"turn", {{"id", "turn-life"}}}}), turn_started("turn-life"),
                      fake::server_request(approval_id, "item/commandExecution/requestApproval",
                                           on_life_thread({{"turnId", "turn-life"}, {"itemId", "item-1"}}))}),
         json::array({fake::result({{"turn", {{"id", "turn-next"}}}}), turn_started("turn-next")})});
    // Replaces the default reports completely, so nothing reaches the task after the answer except
    // what the row lists.
    scenario["on_response"] = {{approval_id, row.after_answer}};
    const ordered identity = prepare_home(root.path(), scenario);
    tests::InvokeLines runner(WRENFOLD_INVOKE, runner_environment(root.path()));
    const auto request = [&identity](const ordered& own) { return ordered{{"request", with_identity(identity, own)}}; };

    const ordered started = runner.call(
        "managed_codex_start_thread",
        request({{"taskId", "task-1"}, {"cwd", "/work/project"}, {"initialTurn", {{"text", "Build it"}}}}));
    ASSERT_EQ(started["ok"], true) << started.dump();
    // The approval is the last report before the answer, so once it is seen, the earlier events
    // have been drained too. That matters for the count below, which would otherwise include them
    // and stop before the row's own reports had arrived.
    drain_until(runner, request({}), [](const ordered& drained) {
        const ordered* task = task_in(drained, "task-1");
        return task != nullptr && !(*task)["pendingApproval"].is_null();
    });
    const ordered answered = runner.call("managed_codex_respond_approval", request({{"taskId", "task-1"},
                                                                                    {"requestId", approval_id},
                                                                                    {"threadId", "thr-life"},
                                                                                    {"turnId", "turn-life"},
                                                                                    {"itemId", "item-1"},
                                                                                    {"decision", "accept"}}));
    ASSERT_EQ(answered["ok"], true) << answered.dump();

    // Every report drained, each as one event of the task.
    std::size_t events = 0;
    // Waits for the number of events, not for a state: in several rows the task is `complete`
    // before the late report comes, and stopping there would miss the case under test. For a row
    // of five reports, drains with 2, 0 and 3 events bring the count to 2, 2 and 5, and the wait
    // ends at the third.
    const ordered settled = drain_until(runner, request({}), [&events, &row](const ordered& drained) {
        events += drained["events"].size();
        return events >= row.after_answer.size();
    });
    const ordered* task = task_in(settled, "task-1");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ((*task)["state"], row.state);
    // A late start or item must not bring the ended turn back, so no turn may be active even after
    // the last report.
    EXPECT_EQ((*task)["activeTurnId"], nullptr);

    // Shows that the task is usable again and not merely labelled as ended. The new turn id comes
    // from the second script.
    const ordered next = runner.call("managed_codex_start_turn",
                                     request({{"taskId", "task-1"}, {"threadId", "thr-life"}, {"text", "Again"}}));
    ASSERT_EQ(next["ok"], true) << next.dump();
    EXPECT_EQ(next["value"]["task"]["activeTurnId"], "turn-next");
    EXPECT_EQ(next["value"]["task"]["state"], "running");
}

// Most rows end as `complete` whatever comes after the turn's end: a late `active`, a repeated
// start of `turn-life`, or an item of `turn-earlier`, which was not started here. The exception is
// the row with a closing `idle`, where the task goes from `complete` to `idle`. The names have no
// spaces because GoogleTest accepts only letters, digits and underscores in the names of
// parameterised tests.
INSTANTIATE_TEST_SUITE_P(
    Orders, ManagedTurnOrder,
    testing::Values(
        OrderRow{"ItemBeforeTheTurnEnds",
                 {approval_resolved(), item_event("item/completed", "turn-life"), turn_completed("turn-life")},
                 "complete"},
        OrderRow{"ItemAfterTheTurnEnded",
                 {approval_resolved(), turn_completed("turn-life"), item_event("item/completed", "turn-life")},
                 "complete"},
        OrderRow{"ResolvedAfterTheTurnEnded",
                 {turn_completed("turn-life"), item_event("item/completed", "turn-life"), approval_resolved()},
                 "complete"},
        OrderRow{"ThreadStatusBeforeAndAfter",
                 {thread_status("active"), approval_resolved(), item_event("item/completed", "turn-life"),
                  turn_completed("turn-life"), thread_status("idle")},
                 "idle"},
        OrderRow{"ThreadActiveReportedAfterTheTurnEnded",
                 {approval_resolved(), turn_completed("turn-life"), thread_status("active"),
                  item_event("item/completed", "turn-life")},
                 "complete"},
        OrderRow{"LateItemOfAnOlderTurn",
                 {approval_resolved(), item_event("item/completed", "turn-life"), turn_completed("turn-life"),
                  item_event("item/started", "turn-earlier")},
                 "complete"},
        OrderRow{"LateStartOfTheEndedTurn",
                 {approval_resolved(), turn_completed("turn-life"), turn_started("turn-life"),
                  item_event("item/completed", "turn-life")},
                 "complete"}),
    tests::RowName{});

}  // namespace
}  // namespace wrenfold
