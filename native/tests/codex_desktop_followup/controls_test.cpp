// The composer's commands on a desktop task and the approval answers, against the fake Codex
// program (the companion), the fake desktop router (the desktop app's own approvals) and a state
// database that shows the task in the project folder.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_ipc/codex_desktop_ipc.h"
#include "codex_desktop_ipc/router_scripts.h"
#include "fakes/desktop_router.h"
#include "followup_fixture.h"
#include "support/codex_home.h"
#include "support/rollout_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::codex_desktop_followup {
namespace {

namespace fs = std::filesystem;
namespace msg = messages;
using codex_desktop_activity::CodexDesktopActivityState;
using ordered = nlohmann::ordered_json;
using Error = CodexDesktopFollowupError;

// Builds one entry of a model/list answer. Each effort is wrapped in an object under
// reasoningEffort, the shape the companion sends, while run controls give the efforts back as
// plain strings. The default effort stays "medium" whatever list is passed, so a caller that
// passes efforts without "medium" gets an entry that contradicts itself.
json model(const std::string& id, json efforts = json::array({"low", "medium"})) {
    json supported = json::array();
    for (const auto& effort : efforts) supported.push_back({{"reasoningEffort", effort}});
    return json{{"id", id},
                {"model", id},
                {"displayName", id},
                {"hidden", false},
                {"isDefault", true},
                {"defaultReasoningEffort", "medium"},
                {"supportedReasoningEfforts", supported},
                {"defaultServiceTier", nullptr},
                {"serviceTiers", json::array()}};
}

// The null nextCursor marks the answer as the last page, so one model/list request is enough to
// read the whole list.
json models_answer(std::vector<json> models) {
    return fake::result({{"data", std::move(models)}, {"nextCursor", nullptr}});
}

// The path may be relative to the root or absolute. The search test passes both forms and expects
// the same project-relative result from either.
json file_match(const fs::path& root, const std::string& path, const std::string& name) {
    return json{{"root", root.string()}, {"path", path}, {"file_name", name}, {"score", 1}};
}

// Puts a Codex state database beside the fake companion, because the commands look a task's folder
// up in the listings before they talk to the companion. desk_thread is registered during set-up,
// so a test adds a task of its own just when it needs a separate thread or rollout.
class ControlsTest : public FollowupTest {
protected:
    void SetUp() override {
        FollowupTest::SetUp();
        add_task(desk_thread, m_project);
    }
    // A root task of the desktop app working in `cwd`.
    void add_task(const std::string& id, const fs::path& cwd) {
        // Only the id and the folder are set. The other columns keep the fixture's defaults, which
        // have to go on describing a task the listings show, or every command on it would answer
        // TargetChanged.
        tests::CodexThreadFixture thread;
        thread.id = id;
        thread.cwd = cwd.string();
        m_tasks.add_thread(thread);
    }
    // Each call builds a new activity state over the same Codex home. A test that depends on what
    // an earlier projects() call read has to keep one object and pass that same one to the
    // command, as the interrupt tests do.
    [[nodiscard]] CodexDesktopActivityState activity() const {
        return CodexDesktopActivityState::from_codex_home(m_tasks.codex_home());
    }
    // The lines the companion was sent with this method, after the handshake.
    [[nodiscard]] std::vector<json> sent_with(const std::string& method) const {
        // Goes through the whole log on each call, so the counts in a test are totals up to that
        // moment and not what the last command added.
        std::vector<json> found;
        for (const auto& line : received()) {
            auto message = json::parse(line);
            // Answers to the companion's own requests carry no method. They fall back to the empty
            // string and drop out here instead of throwing.
            if (message.value("method", "") == method) found.push_back(message);
        }
        return found;
    }

    tests::CodexHomeFixture m_tasks{tests::CodexStateSchema::Codex0144};
};

// ---- run controls ----

TEST_F(ControlsTest, RunControlsOfferTheModelsAndTheAccessModeTheSettingsAmountTo) {
    // One row is one set of task settings as the resume reports them, with the access mode they
    // should add up to. The last two members have defaults, so a row names a model list or an
    // effort only when that is the thing being tested.
    struct Case {
        const char* name;
        json approval_policy;
        json sandbox;
        const char* reviewer;
        std::optional<std::string> mode;  // none: refused as unavailable
        json models = json::array({model("gpt-x")});
        json effort = "medium";
    };
    const json workspace = {{"type", "workspaceWrite"},
                            {"writableRoots", json::array()},
                            {"networkAccess", true},
                            {"excludeTmpdirEnvVar", false},
                            {"excludeSlashTmp", false}};
    const json danger = {{"type", "dangerFullAccess"}};
    // A granular policy is an object while the other policies are plain strings, which is why
    // approval_policy is held as json. It has to come back unchanged even though no named access
    // mode describes it.
    const json granular = {{"granular",
                            {{"sandbox_approval", true},
                             {"rules", true},
                             {"skill_approval", false},
                             {"request_permissions", false},
                             {"mcp_elicitations", false}}}};
    // "ask" takes on-request, a workspace sandbox and the user as reviewer together, and
    // "full-access" takes never with no sandbox. The neighbouring rows change one of these at a
    // time and fall to "inherit": on-request in a workspace with auto_review is no longer "ask",
    // and never in a workspace is not "full-access".
    const Case cases[] = {
        {"asking on request in a workspace, reviewed by the user", "on-request", workspace, "user", "ask"},
        {"the same reviewed automatically", "on-request", workspace, "auto_review", "inherit"},
        {"never asking without a sandbox", "never", danger, "user", "full-access"},
        {"never asking in a workspace", "never", workspace, "user", "inherit"},
        {"asking on request without a sandbox", "on-request", danger, "user", "inherit"},
        {"a granular policy", granular, danger, "user", "inherit"},
        {"a model missing from the list", "on-request", workspace, "user", std::nullopt,
         json::array({model("gpt-other")})},
        {"an effort the model does not offer", "on-request", workspace, "user", std::nullopt,
         json::array({model("gpt-x")}), "ultra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json resumed = resume_answer(desk_thread, m_project.string(), json::array());
        resumed["approvalPolicy"] = c.approval_policy;
        resumed["sandbox"] = c.sandbox;
        resumed["approvalsReviewer"] = c.reviewer;
        resumed["reasoningEffort"] = c.effort;
        scenario(json{{"requests",
                       {{"thread/resume", {{"default", fake::result(resumed)}}},
                        {"model/list", {{"default", models_answer(c.models)}}}}}});
        // The model list is kept per companion, so every row needs a new state. With a shared one,
        // the rows with another model list would be judged against the list the first row fetched.
        const auto followups = state();
        const auto controls = codex_desktop_run_controls(activity(), followups, {desk_thread});
        // A current model or effort that the list does not offer makes the whole answer fail. With
        // models holding only gpt-other, or with effort "ultra" against low and medium, there is
        // no valid current choice to show.
        if (!c.mode) {
            ASSERT_FALSE(controls);
            EXPECT_EQ(display_text(controls.error()), "the Codex follow-up runtime is unavailable");
            continue;
        }
        ASSERT_TRUE(controls) << display_text(controls.error());
        const ordered reply(*controls);
        EXPECT_EQ(reply.at("current").at("accessMode"), *c.mode);
        // The reply is an ordered_json and the expected policy a plain json. Going through text
        // turns both into the same type and leaves key order out of the comparison, which matters
        // for the granular object.
        EXPECT_EQ(json::parse(reply.at("current").at("approvalPolicy").dump()), c.approval_policy);
        EXPECT_EQ(reply.at("current").at("approvalsReviewer"), c.reviewer);
    }
}

// Pins the reply as text, so a renamed, reordered or dropped key fails here even when the values
// are right. The page reads this shape, and a change to it has to be made on both sides.
TEST_F(ControlsTest, RunControlsAnswerInTheirFixedShape) {
    scenario(json{
        {"requests",
         {{"thread/resume", {{"default", fake::result(resume_answer(desk_thread, m_project.string(), json::array()))}}},
          {"model/list", {{"default", models_answer({model("gpt-x")})}}}}}});
    const auto followups = state();
    const auto controls = codex_desktop_run_controls(activity(), followups, {desk_thread});
    ASSERT_TRUE(controls) << display_text(controls.error());
    // The null service tiers are written out and not omitted, and the efforts that arrived as
    // objects leave as the strings "low" and "medium". The current mode is "ask" because the
    // default resume answer holds on-request, a workspace sandbox and the user as reviewer.
    EXPECT_EQ(ordered(*controls).dump(),
              R"({"models":[{"id":"gpt-x","model":"gpt-x","displayName":"gpt-x","hidden":false,"isDefault":true,)"
              R"("defaultReasoningEffort":"medium","supportedReasoningEfforts":["low","medium"],)"
              R"("defaultServiceTier":null,"serviceTiers":[]}],"accessModes":[)"
              R"({"id":"inherit","label":"Current task","description":"Keep the exact Codex task access settings",)"
              R"("allowed":true},{"id":"ask","label":"Workspace","description":"Write in the workspace and ask when )"
              R"(needed","allowed":true},{"id":"full-access","label":"Full access","description":"Unrestricted )"
              R"(filesystem access without approval prompts","allowed":true}],"current":{"modelId":"gpt-x",)"
              R"("reasoningEffort":"medium","serviceTier":null,"accessMode":"ask","approvalPolicy":"on-request",)"
              R"("approvalsReviewer":"user","sandbox":{"type":"workspaceWrite","writableRoots":[],)"
              R"("networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false}}})");
    // The model list is asked once per companion.
    ASSERT_TRUE(codex_desktop_run_controls(activity(), followups, {desk_thread}));
    EXPECT_EQ(sent_with("model/list").size(), 1u);
}

TEST_F(ControlsTest, RunControlsHoldTheTurnTheyLastSaw) {
    // Compares the runtime's ledger of active turns with what the resume reports. A recorded turn
    // has to be among the reported ones, otherwise the command is refused and the ledger keeps its
    // entry. With nothing recorded, a running turn is taken into the ledger.
    struct Case {
        const char* name;
        std::optional<std::string> recorded;
        json turns;  // what the resume reports
        bool refused;
        std::optional<std::string> recorded_after;
    };
    // In the second row turn-1 is recorded and turn-2 is reported. The refusal leaves turn-1 in
    // place, so a mere look at the controls does not move the ledger to a turn the page has not
    // seen. In the fourth row nothing is recorded, and turn-3 is adopted.
    const Case cases[] = {
        {"a recorded turn that ended unseen", "turn-1", json::array(), true, "turn-1"},
        {"a recorded turn replaced by another", "turn-1", json::array({running_turn("turn-2")}), true, "turn-1"},
        {"the recorded turn still running", "turn-1", json::array({running_turn("turn-1")}), false, "turn-1"},
        {"a turn nobody recorded", std::nullopt, json::array({running_turn("turn-3")}), false, "turn-3"},
        {"an idle task", std::nullopt, json::array(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scenario(json{
            {"requests",
             {{"thread/resume", {{"default", fake::result(resume_answer(desk_thread, m_project.string(), c.turns))}}},
              {"model/list", {{"default", models_answer({model("gpt-x")})}}}}}});
        const auto followups = state();
        // The guard is a temporary that is released at the end of this statement. Holding it in a
        // variable would block the command below, which takes the same lock.
        if (c.recorded) followups.lock()->active_turns[desk_thread] = *c.recorded;
        const auto controls = codex_desktop_run_controls(activity(), followups, {desk_thread});
        if (c.refused) {
            ASSERT_FALSE(controls);
            EXPECT_EQ(display_text(controls.error()),
                      "the exact Codex task or active turn changed; reopen it and try again");
        } else {
            EXPECT_TRUE(controls) << display_text(controls.error());
        }
        // Locked after the command has returned, and held while the iterator is in use, so the
        // entry cannot change between the lookup and the comparison.
        const auto runtime = followups.lock();
        const auto turn = runtime->active_turns.find(desk_thread);
        EXPECT_EQ(turn == runtime->active_turns.end() ? std::nullopt : std::optional(turn->second), c.recorded_after);
    }
}

// ---- what is refused before the companion is asked ----

TEST_F(ControlsTest, DuringASwitchEveryCommandIsRefusedAndACheckpointStopsOnlySome) {
    const std::string changed = "the exact Codex task or active turn changed; reopen it and try again";
    // Sends each command once and notes its error, or nothing on success. The approval names
    // request 7, which is not pending in either state. A lookup would answer ApprovalUnavailable,
    // so the TargetChanged expected below shows that the switch and the checkpoint are tested
    // before the lookup.
    const auto run_all = [&](const CodexDesktopFollowupState& followups) {
        std::vector<std::pair<std::string, std::optional<Error>>> results;
        // The commands return different result types, so the parameter is generic and just the
        // shared error type is kept.
        const auto note = [&](const char* name, auto result) {
            results.emplace_back(name, result ? std::nullopt : std::optional(result.error()));
        };
        note("run controls", codex_desktop_run_controls(activity(), followups, {desk_thread}));
        note("skills", list_codex_desktop_skills(activity(), followups, {desk_thread, false}));
        note("files", search_codex_desktop_files(activity(), followups, {desk_thread, ""}));
        note("interrupt", interrupt_codex_desktop_followup(activity(), followups, {desk_thread}));
        note("voice start", start_codex_desktop_realtime_voice(activity(), followups, {desk_thread, "v=0"}));
        note("voice stop", stop_codex_desktop_realtime_voice(activity(), followups, {desk_thread}));
        note("approval", respond_codex_desktop_followup_approval(
                             followups, {CodexRequestId(std::int64_t{7}), desk_thread, "turn-1", "item-1",
                                         codex_protocol::CodexApprovalDecision::Accept}));
        return results;
    };
    // Only the two commands that may pass a checkpoint have scripted answers. The others are
    // expected to stop before they send anything.
    scenario(json{{"requests",
                   {{"skills/list", {{"default", fake::result({{"data", json::array()}})}}},
                    {"fuzzyFileSearch", {{"default", fake::result({{"files", json::array()}})}}}}}});
    {
        const auto followups = state();
        // The switch lasts as long as this object, so it needs a name that lives through the loop.
        // A discarded result would end the switch at once and the commands would run as usual.
        auto switching = followups.begin_account_switch();
        ASSERT_TRUE(switching);
        for (const auto& [name, error] : run_all(followups)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(error, Error::TargetChanged);
        }
    }
    // Checked before the second state exists, because that one does start a companion and would
    // add lines to the same log.
    EXPECT_TRUE(received().empty());

    const auto followups = state();
    // Sets the checkpoint by hand. Listing skills and searching files change nothing on the task,
    // so they still answer, while run controls, interrupt, voice and approvals wait until the
    // reconciliation is done.
    followups.lock()->reconciliation_required = true;
    for (const auto& [name, error] : run_all(followups)) {
        SCOPED_TRACE(name);
        if (name == "skills" || name == "files") {
            EXPECT_EQ(error, std::nullopt);
        } else {
            EXPECT_EQ(error, Error::TargetChanged);
        }
    }
    EXPECT_EQ(sent_with("skills/list").size(), 1u);
    EXPECT_EQ(sent_with("fuzzyFileSearch").size(), 1u);
}

TEST_F(ControlsTest, ATaskTheListingsNoLongerShowIsRefusedBeforeAnyLock) {
    const auto followups = state();
    // Shaped like a real thread id but never added to the database, so the refusal comes from the
    // missing listing and not from a malformed id.
    const std::string gone = "0a1b2c3d-0000-4000-8000-00000000000f";
    poison(followups);
    // The poisoned mutex would answer "unavailable": the folder is looked up first.
    EXPECT_EQ(codex_desktop_run_controls(activity(), followups, {gone}).error(), Error::TargetChanged);
    EXPECT_EQ(search_codex_desktop_files(activity(), followups, {gone, ""}).error(), Error::TargetChanged);
    // The counterpart that proves the poison works: desk_thread is listed, gets past the folder
    // lookup and fails on the mutex. Without this line the two checks above would also pass on a
    // healthy state.
    EXPECT_EQ(codex_desktop_run_controls(activity(), followups, {desk_thread}).error(), Error::RuntimeUnavailable);
}

// ---- skills and agents ----

void write_agent(const fs::path& folder, const std::string& file, const std::string& name,
                 const std::string& description) {
    // The values go between the TOML quotes without escaping, so a name or description with a
    // quote or a backslash would give a broken file. Callers pass folders that do not exist yet
    // and rely on write_file to create them.
    tests::write_file(folder / file, "name = \"" + name + "\"\ndescription = \"" + description + "\"\n");
}

TEST_F(ControlsTest, AgentsComeFromTheRepositoryOutwardsThenTheCodexHome) {
    // The expected order is part of the contract: the task folder first, then each parent up to
    // the repository root, then the Codex home, and by file name within a folder. The first agent
    // of a name wins, and later ones are dropped without an error.
    struct Case {
        const char* name;
        const char* git;  // "dir", "file" or none
        std::vector<std::string> expected;  // "name:description:scope"
    };
    // dup is defined in the task folder, the repository root and the home. Only "near" may be
    // listed, since the task folder is scanned first. In the last row the mid and root agents
    // exist as well but stay out, because no .git marks how far up the scan may go.
    const Case cases[] = {
        {"a repository marked by a .git folder",
         "dir",
         {"dup:near:repo", "near-only::repo", "mid-only::repo", "root-only::repo", "user-only::user"}},
        {"a worktree marked by a .git file",
         "file",
         {"dup:near:repo", "near-only::repo", "mid-only::repo", "root-only::repo", "user-only::user"}},
        {"no repository: only the folder itself and the home",
         nullptr,
         {"dup:near:repo", "near-only::repo", "user-only::user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tests::TempDir dir;
        const fs::path root = dir.path() / "repo";
        const fs::path work = root / "mid" / "work";
        fs::create_directories(work);
        // The null test has to come first, as building a std::string from a null pointer is
        // undefined behaviour.
        if (c.git != nullptr && std::string(c.git) == "dir") fs::create_directories(root / ".git");
        if (c.git != nullptr && std::string(c.git) == "file") tests::write_file(root / ".git", "gitdir: elsewhere\n");
        write_agent(work / ".codex" / "agents", "a.toml", "dup", "near");
        write_agent(work / ".codex" / "agents", "b.toml", "near-only", "");
        write_agent(root / "mid" / ".codex" / "agents", "a.toml", "mid-only", "");
        write_agent(root / ".codex" / "agents", "a.toml", "dup", "far");
        write_agent(root / ".codex" / "agents", "b.toml", "root-only", "");
        // Above the repository: never scanned.
        write_agent(dir.path() / ".codex" / "agents", "a.toml", "outside", "");
        // The home lies beside the repository and not above it, so its agents can be found only
        // through the second argument and come back with the user scope.
        const fs::path home = dir.path() / "codex-home";
        write_agent(home / "agents", "a.toml", "dup", "home");
        write_agent(home / "agents", "b.toml", "user-only", "");

        std::vector<std::string> listed;
        for (const auto& agent : collect_agents(work, home)) {
            listed.push_back(agent.name + ":" + agent.description + ":" + agent.scope);
        }
        EXPECT_EQ(listed, c.expected);
    }
}

// Each file here would be a valid agent if it were a plain file of normal size in a plain folder.
// Its absence from the list can therefore be put down to the link or the size and not to bad TOML.
TEST_F(ControlsTest, AgentFoldersAndFilesThatAreLinksOrTooLargeAreSkipped) {
    tests::TempDir dir;
    const fs::path work = dir.path() / "work";
    fs::create_directories(work / ".codex");
    write_agent(dir.path() / "elsewhere", "a.toml", "linked-folder", "");
    // The agents folder itself is the link and the file inside is an ordinary one. Following the
    // link would list agents from outside the task folder as if they belonged to the repository.
    fs::create_directory_symlink(dir.path() / "elsewhere", work / ".codex" / "agents");
    const fs::path home = dir.path() / "codex-home";
    write_agent(home / "agents", "real.toml", "real", "");
    write_agent(dir.path(), "target.toml", "linked-file", "");
    fs::create_symlink(dir.path() / "target.toml", home / "agents" / "link.toml");
    // The filler sits in a TOML comment, so the content stays valid and size alone decides. The
    // file has 13 bytes for the name line, 1 for the hash sign, 65,536 for the filler and 1 for
    // the line feed, 65,551 in all.
    tests::write_file(home / "agents" / "big.toml", "name = \"big\"\n#" + std::string(65'536, 'x') + "\n");
    std::vector<std::string> names;
    for (const auto& agent : collect_agents(work, home)) names.push_back(agent.name);
    EXPECT_EQ(names, std::vector<std::string>{"real"});
}

TEST_F(ControlsTest, TheScanStopsAt128Agents) {
    tests::TempDir dir;
    const fs::path work = dir.path() / "work";
    // Writes 129 files, one more than the limit. The numbers are padded to three digits so that
    // text order equals number order; unpadded, agent-10 would sort before agent-2 and the last
    // name kept would be another one.
    for (int i = 0; i < 129; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "agent-%03d", i);
        write_agent(work / ".codex" / "agents", std::string(name) + ".toml", name, "");
    }
    // The home does not exist, which counts as a home without agents and not as a failure. The
    // limit keeps agent-000 to agent-127 and drops agent-128.
    const auto agents = collect_agents(work, dir.path() / "no-home");
    ASSERT_EQ(agents.size(), 128u);
    EXPECT_EQ(agents.front().name, "agent-000");
    EXPECT_EQ(agents.back().name, "agent-127");
}

TEST_F(ControlsTest, SkillsAreTheEnabledOnesAndAgentsStayWhenTheCompanionCannotListThem) {
    const json skill = {{"name", "lint"},
                        {"path", "/skills/lint/SKILL.md"},
                        {"description", "Lints"},
                        {"enabled", true},
                        {"scope", "repo"}};
    // The disabled skill is a copy that differs in name and flag, and it stands first in the
    // answer. A reply that took the first entry or ignored the flag would show "off".
    json disabled = skill;
    disabled["name"] = "off";
    disabled["enabled"] = false;
    scenario(json{
        {"requests",
         {{"skills/list",
           {{"default", fake::result({{"data", json::array({{{"skills", json::array({disabled, skill})}}})}})}}}}}});
    // The repeated spaces are deliberate: the reply must hold "Reviews the change" with single
    // ones.
    write_agent(m_project / ".codex" / "agents", "a.toml", "reviewer", "Reviews  the   change");
    {
        const auto followups = state();
        const auto listed = list_codex_desktop_skills(activity(), followups, {desk_thread, true});
        ASSERT_TRUE(listed) << display_text(listed.error());
        // The skill's path and enabled flag do not reach the page. The expected text would differ
        // if either were passed on.
        EXPECT_EQ(ordered(*listed).dump(),
                  R"({"skills":[{"name":"lint","description":"Lints","scope":"repo"}],)"
                  R"("agents":[{"name":"reviewer","description":"Reviews the change","scope":"repo"}]})");
        ASSERT_EQ(sent_with("skills/list").size(), 1u);
        // The page's reload flag and the task's folder must arrive unchanged. The second half of
        // the test asks with false, but its companion fails during the handshake and never gets
        // this request.
        EXPECT_EQ(sent_with("skills/list")[0]["params"],
                  (json{{"cwds", json::array({m_project.string()})}, {"forceReload", true}}));
    }

    // A companion that cannot start: the agent alone, and without one the companion's failure.
    scenario(json{{"requests", {{"initialize", fake::error({{"code", -32000}, {"message", "no"}})}}}});
    // A new state is needed for the new scenario. The first one has a companion that is already
    // running and would go on answering from the earlier script.
    const auto followups = state();
    const auto alone = list_codex_desktop_skills(activity(), followups, {desk_thread, false});
    ASSERT_TRUE(alone) << display_text(alone.error());
    EXPECT_EQ(ordered(*alone).dump(),
              R"({"skills":[],"agents":[{"name":"reviewer","description":"Reviews the change","scope":"repo"}]})");
    // With the agent gone there is nothing left to show, so the companion's failure is reported
    // instead of an empty list that would look like a true answer.
    fs::remove_all(m_project / ".codex");
    const auto none = list_codex_desktop_skills(activity(), followups, {desk_thread, false});
    ASSERT_FALSE(none);
    // Which error comes back is left open. It just must not blame the page's input, since the
    // request was valid and the companion was at fault.
    EXPECT_NE(none.error(), Error::InputsInvalid);
}

// ---- file search ----

TEST_F(ControlsTest, FileSearchKeepsFiftyFilesOfTheTaskFolderEachOnce) {
    // CLAUDE.md is a link to AGENTS.md, so both matches resolve to one file and the first is kept.
    // The other three early matches test one exclusion each: a link that leads out of the project,
    // a folder, and a match whose root is another folder.
    tests::write_file(m_project / "AGENTS.md", "x");
    fs::create_symlink("AGENTS.md", m_project / "CLAUDE.md");
    tests::TempDir outside;
    tests::write_file(outside.path() / "secret", "x");
    fs::create_symlink(outside.path() / "secret", m_project / "escape");
    fs::create_directories(m_project / "folder");
    json files = json::array({file_match(m_project, "AGENTS.md", "AGENTS.md"),
                              file_match(m_project, "CLAUDE.md", "CLAUDE.md"),
                              file_match(m_project, "escape", "escape"), file_match(m_project, "folder", "folder"),
                              file_match(outside.path(), "secret", "secret")});
    // Together with AGENTS.md these give 81 usable matches, more than the 50 the reply may hold.
    // Their paths are absolute, yet the reply shows them relative to the project.
    for (int i = 0; i < 80; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        tests::write_file(m_project / name, "x");
        files.push_back(file_match(m_project, (m_project / name).string(), name));
    }
    scenario(json{{"requests", {{"fuzzyFileSearch", {{"default", fake::result({{"files", files}})}}}}}});
    const auto followups = state();
    const auto found = search_codex_desktop_files(activity(), followups, {desk_thread, ""});
    ASSERT_TRUE(found) << display_text(found.error());
    // The limit counts files that were kept, not matches that were read. Index 0 is AGENTS.md and
    // index i is f(i-1), so the last one, index 49, is f48.txt. If the four rejected matches used
    // up places, the list would end at f44.txt.
    ASSERT_EQ(found->files.size(), 50u);
    EXPECT_EQ(found->files[0], (CodexDesktopFileSearchResultDto{"AGENTS.md", "AGENTS.md"}));
    EXPECT_EQ(found->files[1], (CodexDesktopFileSearchResultDto{"f0.txt", "f0.txt"}));
    EXPECT_EQ(found->files[49], (CodexDesktopFileSearchResultDto{"f48.txt", "f48.txt"}));
    // The empty query was sent as it is.
    ASSERT_EQ(sent_with("fuzzyFileSearch").size(), 1u);
    EXPECT_EQ(sent_with("fuzzyFileSearch")[0]["params"]["query"], "");

    // A tab, a query one character over the limit of 512, and U+0085, a control character that
    // UTF-8 writes in two bytes. A test for control characters that looked at ASCII alone would
    // let the last one through.
    for (const std::string& query : {std::string("a\tb"), std::string(513, 'q'), std::string("a\xc2\x85")}) {
        EXPECT_EQ(search_codex_desktop_files(activity(), followups, {desk_thread, query}).error(),
                  Error::InputsInvalid);
    }
    // Still one request, the one with the empty query, so the three refused queries never reached
    // the companion. The 512-character query after it is the longest that is accepted.
    EXPECT_EQ(sent_with("fuzzyFileSearch").size(), 1u);
    EXPECT_TRUE(search_codex_desktop_files(activity(), followups, {desk_thread, std::string(512, 'q')}));
}

// A file whose name holds a line feed can be made by any tool in the project; the search still
// offers every other file, and the companion that answered stays.
TEST_F(ControlsTest, FileSearchLeavesOutOnlyAFileWhoseNameCannotBeShown) {
    tests::write_file(m_project / "AGENTS.md", "x");
    // A real file inside the project, so it would pass the checks on folder and file type. Just
    // its name keeps it out of the reply.
    tests::write_file(m_project / "notes\nold.md", "x");
    tests::write_file(m_project / "README.md", "x");
    const json files = json::array({file_match(m_project, "AGENTS.md", "AGENTS.md"),
                                    file_match(m_project, "notes\nold.md", "notes\nold.md"),
                                    file_match(m_project, "README.md", "README.md")});
    scenario(json{{"requests", {{"fuzzyFileSearch", {{"default", fake::result({{"files", files}})}}}}}});
    const auto followups = state();
    const auto found = search_codex_desktop_files(activity(), followups, {desk_thread, "md"});
    ASSERT_TRUE(found) << display_text(found.error());
    EXPECT_EQ(found->files,
              (std::vector<CodexDesktopFileSearchResultDto>{{"AGENTS.md", "AGENTS.md"}, {"README.md", "README.md"}}));
    EXPECT_TRUE(followups.lock()->companion.has_value());
}

// ---- interrupt ----

TEST_F(ControlsTest, InterruptEndsTheRecordedTurnOrTheOneTheTaskRuns) {
    // The list under thread/resume is used up in order: the first resume reports turn-live, the
    // second an idle task. The second interrupt must not resume, or it would take the idle answer
    // too early and fail.
    scenario(json{
        {"requests",
         {{"thread/resume", json::array({fake::result(resume_answer(desk_thread, m_project.string(),
                                                                    json::array({running_turn("turn-live")}))),
                                         fake::result(resume_answer(desk_thread, m_project.string(), json::array()))})},
          {"turn/interrupt", {{"default", fake::result(json::object())}}}}}});
    const auto followups = state();
    // No turn recorded: the task's own running turn, learned by resuming it.
    const auto first = interrupt_codex_desktop_followup(activity(), followups, {desk_thread});
    ASSERT_TRUE(first) << display_text(first.error());
    EXPECT_EQ(first->active_thread_ids, std::vector<std::string>{desk_thread});
    // The interrupted turn stays recorded until the drain sees it end, and a recorded turn is
    // interrupted without asking the task again.
    EXPECT_EQ(followups.lock()->active_turns.at(desk_thread), "turn-live");
    ASSERT_TRUE(interrupt_codex_desktop_followup(activity(), followups, {desk_thread}));
    // Two stops and one resume: the first stop learned turn-live by resuming, and the second took
    // it from the ledger.
    const auto interrupts = sent_with("turn/interrupt");
    ASSERT_EQ(interrupts.size(), 2u);
    for (const auto& interrupt : interrupts) {
        EXPECT_EQ(interrupt["params"], (json{{"threadId", desk_thread}, {"turnId", "turn-live"}}));
    }
    EXPECT_EQ(sent_with("thread/resume").size(), 1u);

    // An idle task has nothing to interrupt; a task in realtime voice is not interrupted.
    followups.lock()->active_turns.clear();
    EXPECT_EQ(interrupt_codex_desktop_followup(activity(), followups, {desk_thread}).error(), Error::TargetChanged);
    // The turn is recorded again so that the refusal can come only from the voice session. With an
    // empty ledger the task would be refused as idle, with the same error.
    followups.lock()->active_turns[desk_thread] = "turn-live";
    followups.lock()->realtime_threads.insert(desk_thread);
    EXPECT_EQ(interrupt_codex_desktop_followup(activity(), followups, {desk_thread}).error(), Error::TargetChanged);
    EXPECT_EQ(sent_with("turn/interrupt").size(), 2u);
}

// The stop button stops the turn the page shows running, also when the runtime recorded another
// one or none, and only when Codex names that turn as the thread's own.
TEST_F(ControlsTest, InterruptStopsTheListedTurnOnceCodexNamesItTheThreads) {
    namespace rollout = tests::rollout;
    // Three sources may disagree: the rollout the page shows, the runtime's ledger and Codex's own
    // report. The turn to stop is the listed one if there is one, and it is interrupted only when
    // Codex reports it as running on the thread.
    struct Case {
        const char* name;
        std::optional<std::string> listed;  // the turn the task's rollout shows running
        std::optional<std::string> recorded;  // the runtime's ledger before the stop
        json resumed_turns;  // what Codex reports running on the thread
        std::optional<std::string> interrupted;
    };
    // In the first row the ledger holds turn-old, but this companion never resumed the thread, so
    // it asks Codex and stops turn-live. In the fourth row Codex reports turn-other while the page
    // shows turn-live. Stopping turn-other would end work the user did not see, so the command is
    // refused.
    const std::vector<Case> cases = {
        {"a recorded turn the companion never saw", std::nullopt, "turn-old", json::array({running_turn("turn-live")}),
         "turn-live"},
        {"the listed turn", "turn-live", std::nullopt, json::array({running_turn("turn-live")}), "turn-live"},
        {"the listed turn over a recorded older one", "turn-live", "turn-old", json::array({running_turn("turn-live")}),
         "turn-live"},
        {"a listed turn Codex runs elsewhere", "turn-live", std::nullopt, json::array({running_turn("turn-other")}),
         std::nullopt},
        {"a listed turn that ended", "turn-live", "turn-live", json::array(), std::nullopt},
    };
    // Starts at 10 so that the five rows give two digits each, 10 to 14, and complete the twelve
    // digits of the id's last group. A single digit would make the id too short.
    int number = 10;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Every row has a thread of its own, because the database and the rollouts last for the
        // whole test and an earlier row's running turn would otherwise show up in the next.
        const std::string thread = "0a1b2c3d-0000-4000-8000-0000000000" + std::to_string(number++);
        add_task(thread, m_project);
        if (row.listed) m_tasks.append_rollout(thread, rollout::rollout_text({rollout::task_started(*row.listed)}));
        scenario(json{{"requests",
                       {{"thread/resume",
                         {{"default", fake::result(resume_answer(thread, m_project.string(), row.resumed_turns))}}},
                        {"turn/interrupt", {{"default", fake::result(json::object())}}}}}});
        const auto desk = activity();
        // The listing has to be read before the stop and on the same object that is passed to it,
        // since this is how the command knows which turn the page shows.
        ASSERT_TRUE(desk.projects());
        const auto followups = state();
        if (row.recorded) followups.lock()->active_turns[thread] = *row.recorded;
        // The log may already hold interrupts from earlier rows, so a row is judged by the
        // difference and not by the total.
        const auto before = sent_with("turn/interrupt").size();

        const auto stopped = interrupt_codex_desktop_followup(desk, followups, {thread});
        const auto interrupts = sent_with("turn/interrupt");
        if (row.interrupted) {
            ASSERT_TRUE(stopped) << display_text(stopped.error());
            ASSERT_EQ(interrupts.size(), before + 1);
            EXPECT_EQ(interrupts.back()["params"], (json{{"threadId", thread}, {"turnId", *row.interrupted}}));
            // The ledger must follow to the turn that was stopped. Where turn-old was recorded,
            // keeping it would make later commands check against a turn that is no longer the
            // current one.
            EXPECT_EQ(followups.lock()->active_turns.at(thread), *row.interrupted);
        } else {
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error(), Error::TargetChanged);
            EXPECT_EQ(interrupts.size(), before);
        }
    }
}

// A turn the desktop app starts after an earlier stop is the one the next stop ends, though the
// companion still holds the first.
TEST_F(ControlsTest, ASecondStopEndsTheTurnStartedSinceTheFirst) {
    namespace rollout = tests::rollout;
    // The two resume answers are used in order, turn-a for the first stop and turn-b for the
    // second. The second stop has to ask Codex again, because the page now shows a turn the ledger
    // does not hold.
    scenario(json{
        {"requests",
         {{"thread/resume",
           json::array(
               {fake::result(resume_answer(desk_thread, m_project.string(), json::array({running_turn("turn-a")}))),
                fake::result(resume_answer(desk_thread, m_project.string(), json::array({running_turn("turn-b")})))})},
          {"turn/interrupt", {{"default", fake::result(json::object())}}}}}});
    const auto desk = activity();
    const auto followups = state();
    m_tasks.append_rollout(desk_thread, rollout::rollout_text({rollout::task_started("turn-a")}));
    ASSERT_TRUE(desk.projects());
    ASSERT_TRUE(interrupt_codex_desktop_followup(desk, followups, {desk_thread}));
    // Appends to the same rollout, so the file now says that turn-a completed and turn-b started.
    // The companion gets no event about either, which leaves turn-a in its ledger.
    m_tasks.append_rollout(desk_thread,
                           rollout::rollout_text({rollout::task_complete(), rollout::task_started("turn-b")}));
    // Reads the listing again so that the second stop is given turn-b. The activity object is the
    // same one as before, which also shows that it notices a rollout that has grown.
    ASSERT_TRUE(desk.projects());
    const auto second = interrupt_codex_desktop_followup(desk, followups, {desk_thread});
    ASSERT_TRUE(second) << display_text(second.error());
    const auto interrupts = sent_with("turn/interrupt");
    ASSERT_EQ(interrupts.size(), 2u);
    EXPECT_EQ(interrupts[0]["params"]["turnId"], "turn-a");
    EXPECT_EQ(interrupts[1]["params"]["turnId"], "turn-b");
}

// ---- realtime voice ----

TEST_F(ControlsTest, RealtimeVoiceStartsAndStopsInPairs) {
    // The start has two parts: an empty result, then a notification that carries the SDP answer.
    // The command has to wait for the notification, since the result holds nothing to return.
    scenario(json{
        {"requests",
         {{"thread/resume", {{"default", fake::result(resume_answer(desk_thread, m_project.string(), json::array()))}}},
          {"thread/realtime/start",
           {{"default", json::array({fake::result(json::object()),
                                     fake::notification("thread/realtime/sdp",
                                                        json{{"threadId", desk_thread}, {"sdp", "v=0 answer"}})})}}},
          {"thread/realtime/stop", {{"default", fake::result(json::object())}}}}}});
    const auto followups = state();
    const auto started = start_codex_desktop_realtime_voice(activity(), followups, {desk_thread, "v=0 offer"});
    ASSERT_TRUE(started) << display_text(started.error());
    EXPECT_EQ(*started, "v=0 answer");
    EXPECT_EQ(start_codex_desktop_realtime_voice(activity(), followups, {desk_thread, "v=0 offer"}).error(),
              Error::TargetChanged);
    EXPECT_TRUE(stop_codex_desktop_realtime_voice(activity(), followups, {desk_thread}));
    EXPECT_EQ(stop_codex_desktop_realtime_voice(activity(), followups, {desk_thread}).error(), Error::TargetChanged);
    EXPECT_TRUE(start_codex_desktop_realtime_voice(activity(), followups, {desk_thread, "v=0 offer"}));
    // Five calls gave two starts and one stop. The second start and the second stop were refused
    // from the runtime's own record of voice sessions, without a request to the companion.
    EXPECT_EQ(sent_with("thread/realtime/start").size(), 2u);
    EXPECT_EQ(sent_with("thread/realtime/stop").size(), 1u);

    // A thread whose last delivery is unknown gets no voice either.
    followups.lock()->unknown_deliveries.insert(desk_thread);
    // The voice session opened above is removed, because an open one is refused with TargetChanged
    // and would hide the error this check is about.
    followups.lock()->realtime_threads.clear();
    EXPECT_EQ(start_codex_desktop_realtime_voice(activity(), followups, {desk_thread, "v=0 offer"}).error(),
              Error::DeliveryOutcomeUnknown);
}

TEST_F(ControlsTest, AFailedRealtimeStartForgetsEveryVoiceSession) {
    // The request itself succeeds and the failure comes afterwards as a notification, so a
    // successful result must not be taken as a started session.
    scenario(json{
        {"requests",
         {{"thread/resume", {{"default", fake::result(resume_answer(desk_thread, m_project.string(), json::array()))}}},
          {"thread/realtime/start",
           {{"default",
             json::array({fake::result(json::object()),
                          fake::notification("thread/realtime/error",
                                             json{{"threadId", desk_thread}, {"message", "disabled"}})})}}}}}});
    const auto followups = state();
    // A session on an unrelated thread is planted to show how far the failure reaches. The
    // companion is dropped and every voice session lived in it, so this record has to go as well
    // or its thread would stay refused for good.
    followups.lock()->realtime_threads.insert(other_thread);
    EXPECT_EQ(start_codex_desktop_realtime_voice(activity(), followups, {desk_thread, "v=0 offer"}).error(),
              Error::TargetChanged);
    const auto runtime = followups.lock();
    EXPECT_TRUE(runtime->realtime_threads.empty());
    EXPECT_FALSE(runtime->companion.has_value());
}

// ---- approvals the companion waits for ----

TEST_F(ControlsTest, ACompanionApprovalIsAnsweredOnlyOnItsExactBinding) {
    // test/emit makes the fake send three messages for one request: the turn start, approval
    // request 7 and the result. The result comes last, so once the request returns the approval
    // has been read and is pending.
    scenario(json{{"requests",
                   {{"thread/resume",
                     {{"default", fake::result(resume_answer(desk_thread, m_project.string(),
                                                             json::array({running_turn("turn-1")})))}}},
                    {"test/emit", json::array({json::array({msg::turn_started(desk_thread, "turn-1"),
                                                            msg::command_approval(7, desk_thread, "turn-1", "item-1"),
                                                            fake::result(json::object())})})}}}});
    const auto followups = state();
    {
        // The lock is confined to this block because the answers below take it themselves. The
        // thread is resumed before the approval is emitted, so the approval belongs to a thread
        // and a turn the companion knows.
        auto runtime = followups.lock();
        ASSERT_TRUE(ensure_companion_session(*runtime));
        ASSERT_TRUE(runtime->companion->resume_companion_thread_for_followup(desk_thread, m_project.string()));
        ASSERT_TRUE(runtime->companion->request("test/emit", json::object()));
    }
    using codex_protocol::CodexApprovalDecision;
    const auto answer = [&](CodexRequestId id, const char* turn) {
        return respond_codex_desktop_followup_approval(
            followups, {std::move(id), desk_thread, turn, "item-1", CodexApprovalDecision::Accept});
    };
    // The text "7" and the number 7 are different request ids, as in JSON-RPC. The next line keeps
    // the right id but names another turn. Neither may use up the approval, which the size check
    // after them confirms.
    EXPECT_EQ(answer(CodexRequestId(std::string("7")), "turn-1").error(), Error::ApprovalUnavailable);
    EXPECT_EQ(answer(CodexRequestId(std::int64_t{7}), "turn-2").error(), Error::ApprovalUnavailable);
    EXPECT_EQ(followups.lock()->pending_approvals.size(), 1u);
    {
        // The same correct answer is refused while the switch is held and accepted right after
        // this block, so the refusal does not consume the approval either.
        auto switching = followups.begin_account_switch();
        EXPECT_EQ(answer(CodexRequestId(std::int64_t{7}), "turn-1").error(), Error::TargetChanged);
    }
    const auto answered = answer(CodexRequestId(std::int64_t{7}), "turn-1");
    ASSERT_TRUE(answered) << display_text(answered.error());
    EXPECT_TRUE(answered->pending_approvals.empty());
    EXPECT_EQ(answered->active_thread_ids, std::vector<std::string>{desk_thread});
    // One answer went out, to request 7; nothing waits for the fake to have read it.
    std::vector<json> answers;
    EXPECT_TRUE(tests::eventually([&] {
        // Each attempt reads the whole log from the start, so the earlier matches have to be
        // cleared or the same answer would be counted once per attempt.
        answers.clear();
        for (const auto& line : received()) {
            auto message = json::parse(line);
            if (message.contains("result") && message.value("id", json()) == 7) answers.push_back(message);
        }
        return !answers.empty();
    }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"], (json{{"decision", "accept"}}));
}

// ---- approvals the desktop app waits for ----

namespace script = tests::router_scripts;

// These approvals belong to the desktop app and are reached through its router, not through the
// companion. Each connection follows its own script, so the number of scripted connections also
// states how many exchanges a command may make.
class ExternalApprovalTest : public ControlsTest {
protected:
    // A state whose SQLite home is `router_home`, where the desktop app's router listens.
    [[nodiscard]] CodexDesktopFollowupState external_state(const fs::path& router_home) const {
        return CodexDesktopFollowupState::from_codex_homes_with_optional_reconciliation_store(
            client(), m_codex_home, router_home, false, std::nullopt);
    }
    // One inspection: the handshake, the follow request, the snapshot holding `requests`.
    static json inspection(json requests) {
        return script::steps({script::handshake(), script::read(1),
                              script::send(script::snapshot(std::move(requests), script::thread_id))});
    }
    static CodexDesktopExternalApprovalResponseRequest answer_to(json id, const char* turn = "turn-1") {
        // Keeps the JSON type of the id, so that a row can set the number 7 against the text "7".
        // Turning both into text would make them equal and defeat that row.
        return {id.is_number() ? CodexRequestId(id.get<std::int64_t>()) : CodexRequestId(id.get<std::string>()),
                std::string(script::thread_id),
                turn,
                "item-1",
                codex_protocol::CodexApprovalKind::Command,
                codex_protocol::CodexApprovalDecision::Accept};
    }
};

TEST_F(ExternalApprovalTest, InspectionGivesTheAppsPendingApprovalOrNull) {
    tests::TempDir home("/tmp");
    tests::DesktopRouter router(home.path(), script::script({inspection(json::array()),
                                                             inspection(json::array({script::command_request(7)}))}));
    const auto followups = external_state(home.path());
    // An account switch does not stop the desktop app's own approvals.
    auto switching = followups.begin_account_switch();
    // Nothing pending is a success with an empty value, not an error. The page needs the
    // difference, since an error would mean that the app could not be asked.
    const auto none = inspect_external_approval(followups, std::string(script::thread_id));
    ASSERT_TRUE(none) << display_text(none.error());
    EXPECT_FALSE(none->has_value());
    const auto pending = inspect_external_approval(followups, std::string(script::thread_id));
    ASSERT_TRUE(pending) << display_text(pending.error());
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ(ordered(**pending).dump(), std::string(R"({"requestId":7,"threadId":")") +
                                             std::string(script::thread_id) +
                                             R"(","turnId":"turn-1","itemId":"item-1","kind":"command",)"
                                             R"("reason":"Run the tests","external":true})");
    EXPECT_EQ(router.wait_for_exit(), 0);
}

TEST_F(ExternalApprovalTest, AnAnswerGoesOnlyToTheRequestThePageSaw) {
    // Each row changes one part of what the app waits for and leaves the answer at request 7,
    // turn-1, item-1 and the command kind. The answer has to match on each of these, because the
    // app may have moved on since the page was drawn.
    struct Case {
        const char* name;
        json pending;  // what the desktop app waits for now
        CodexDesktopExternalApprovalResponseRequest request;
    };
    const Case cases[] = {
        {"another request id", script::command_request(8), answer_to(7)},
        {"the same id as text", script::command_request("7"), answer_to(7)},
        {"another turn", script::command_request(7, "turn-2"), answer_to(7)},
        {"another kind",
         script::approval_request(
             7, "item/fileChange/requestApproval",
             {{"threadId", script::thread_id}, {"turnId", "turn-1"}, {"itemId", "item-1"}, {"reason", "Edit"}}),
         answer_to(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tests::TempDir home("/tmp");
        // Only an inspection is scripted, with no exchange for an answer. A mismatch has to end
        // the command after this first look.
        tests::DesktopRouter router(home.path(), script::script({inspection(json::array({c.pending}))}));
        const auto followups = external_state(home.path());
        EXPECT_EQ(respond_external_approval(followups, c.request).error(), Error::ApprovalUnavailable);
        EXPECT_EQ(router.wait_for_exit(), 0);
        // The one connection read the handshake and the following frames, and no answer.
        for (const auto& frame : router.frames(1)) {
            // The error alone would not show that the app was left untouched, so the frames the
            // router read are searched for the answer method as well.
            EXPECT_NE(frame.value("method", ""), codex_desktop_ipc::approval_answer_method(c.request.kind));
        }
    }

    // The same request still pending: a second exchange answers it and the owner confirms.
    const std::string method(codex_desktop_ipc::approval_answer_method(codex_protocol::CodexApprovalKind::Command));
    // The second connection begins like an inspection and sends the snapshot again, still with
    // request 7. Then it reads one more frame, the answer, and replies under the same method with
    // ok. Without that reply the command would have no confirmation to report as success.
    json answering = script::steps({script::handshake(), script::read(1),
                                    script::send(script::snapshot(json::array({script::command_request(7)}))),
                                    script::read(1), script::send(script::response(method, {{"ok", true}}))});
    tests::TempDir home("/tmp");
    tests::DesktopRouter router(home.path(),
                                script::script({inspection(json::array({script::command_request(7)})), answering}));
    const auto followups = external_state(home.path());
    const auto answered = respond_external_approval(followups, answer_to(7));
    EXPECT_TRUE(answered) << display_text(answered.error());
    EXPECT_EQ(router.wait_for_exit(), 0);
}

TEST_F(ExternalApprovalTest, IdsOverTheirBoundsAreRefusedBeforeAnyConnection) {
    // No router listens: any attempt to connect would answer another error.
    tests::TempDir home("/tmp");
    const auto followups = external_state(home.path());
    // One character over the limit. The 128-character id further down gets as far as the
    // connection, which puts the limit exactly between the two.
    const std::string long_id(129, 'a');
    EXPECT_EQ(inspect_external_approval(followups, long_id).error(), Error::TargetChanged);
    EXPECT_EQ(inspect_external_approval(followups, "").error(), Error::TargetChanged);
    // The explicit length of 7 keeps the zero byte and the text after it. Without it the string
    // would end at the zero byte and become "th", an id within the bounds.
    EXPECT_EQ(inspect_external_approval(followups, std::string("th\0read", 7)).error(), Error::TargetChanged);
    // The request is rebuilt before each change, so that one field at a time is out of bounds and
    // the refusal can be traced to it.
    auto request = answer_to(7);
    request.item_id = long_id;
    EXPECT_EQ(respond_external_approval(followups, request).error(), Error::TargetChanged);
    request = answer_to(7);
    request.turn_id = "";
    EXPECT_EQ(respond_external_approval(followups, request).error(), Error::TargetChanged);
    // With the ids in bounds, no router is an unavailable runtime for the inspection and an
    // unavailable approval for the answer.
    EXPECT_EQ(inspect_external_approval(followups, std::string(128, 'a')).error(), Error::RuntimeUnavailable);
    EXPECT_EQ(respond_external_approval(followups, answer_to(7)).error(), Error::ApprovalUnavailable);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
