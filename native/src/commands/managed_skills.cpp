// What the active account's Codex offers, models and skills, and the turns that invoke a skill.

#include "commands/managed_commands.h"

#include "commands/managed_scope.h"

#include <algorithm>
#include <utility>

namespace wrenfold::commands {
namespace {

using codex_sessions::CodexManagedState;

// Covers both a name that matches no enabled skill and one that matches several, so the page can't
// tell the two apart from the reply.
constexpr CommandError skill_unavailable_error{CommandErrorCode::RouteRejected,
                                               "The requested managed Codex skill is unavailable or ambiguous."};

// {"name", "description", "enabled", "scope"}: the page never sees where a skill lives.
nlohmann::ordered_json skill_json(const codex_protocol::CodexSkillMetadata& skill) {
    // Built key by key because the metadata also carries the skill's path, which must stay out of
    // the reply. A field added to the metadata reaches the page only if it is added here too.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["name"] = skill.name;
    value["description"] = skill.description;
    value["enabled"] = skill.enabled;
    value["scope"] = skill.scope;
    return value;
}

// The one enabled skill named `name` byte for byte; none when there is none or more than one.
const codex_protocol::CodexSkillMetadata* unique_enabled_skill(
    const std::vector<codex_protocol::CodexSkillMetadata>& skills, const std::string& name) {
    // Points into the caller's vector, so that vector must outlive every use of the result.
    const codex_protocol::CodexSkillMetadata* found = nullptr;
    for (const auto& skill : skills) {
        if (!skill.enabled || skill.name != name) continue;
        // Names need not be unique. With two enabled skills named "build" the second match ends
        // the search with null rather than letting list order choose; with one enabled and one
        // disabled, the enabled one is returned.
        if (found != nullptr) return nullptr;
        found = &skill;
    }
    return found;
}

// Shared ending of both skill turn commands, called only after the session accepted the turn. The
// index comes from bound_task and is still good because the scope has held the controller since
// then.
CommandReply answer_skill_turn(const ManagedCommandScope& scope, std::size_t index, const std::string& thread_id,
                               std::string turn_id, CodexManagedState session_state) {
    ManagedTaskQueue& tasks = scope.controller().managed_tasks;
    // Noted before the touch below, so that the reply is built from a record that already has the
    // new turn.
    record_started_turn(tasks[index], thread_id, std::move(turn_id), session_state);
    return task_reply_json(touch_managed_task(tasks, index));
}

}  // namespace

CommandReply managed_codex_list_models(ProviderRuntimeState& state, const ManagedCodexListModelsRequest& request) {
    auto scope = ManagedCommandScope::controller_only(state, request.identity);
    if (!scope) return fail(scope.error());
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    auto models = session->list_model_capabilities(request.include_hidden);
    if (!models) return fail(control_failure_error(models.error()));
    // An explicit array, since a default json value is null: with no models the page gets [] and
    // not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Each model goes through its own json conversion, so whatever that writes reaches the page,
    // unlike the hand-picked fields of a skill.
    for (const auto& model : *models) list.push_back(model);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["models"] = std::move(list);
    return reply;
}

CommandReply managed_codex_list_skills(ProviderRuntimeState& state, const ManagedCodexListSkillsRequest& request) {
    auto scope = ManagedCommandScope::controller_only(state, request.identity);
    if (!scope) return fail(scope.error());
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    // The directory comes from the request and is not tied to a task, so skills can be listed
    // before any task exists.
    auto skills = session->list_skills(request.cwd, request.force_reload);
    if (!skills) return fail(control_failure_error(skills.error()));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& skill : *skills) list.push_back(skill_json(skill));
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["skills"] = std::move(list);
    return reply;
}

// Takes the skill's name and path from the request as given, without looking them up in the
// session's list.
CommandReply managed_codex_start_skill_turn(ProviderRuntimeState& state,
                                            const ManagedCodexStartSkillTurnRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    // Checks the task, its owner and the thread before the session is asked for anything, so a
    // mismatch starts no turn.
    auto index = bound_task(scope->controller(), request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return fail(index.error());
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);
    // A thread that runs a turn is the session's to judge.
    auto turn = session->start_skill_turn(request.thread_id, request.text, request.skill_name, request.skill_path,
                                          request.effort);
    if (!turn) return fail(control_failure_error(turn.error()));
    return answer_skill_turn(*scope, *index, request.thread_id, std::move(turn->turn_id), session->current_state());
}

// Here the page knows only the skill's name, as the listing gives no path; the path is looked up
// under the same locks that cover the start.
CommandReply managed_codex_start_named_skill_turn(ProviderRuntimeState& state,
                                                  const ManagedCodexStartNamedSkillTurnRequest& request) {
    auto scope = ManagedCommandScope::coordinated(state, request.identity);
    if (!scope) return fail(scope.error());
    auto index = bound_task(scope->controller(), request.task_id, request.identity.identity(), request.thread_id);
    if (!index) return fail(index.error());
    const ManagedCodexTaskRecord& record = scope->controller().managed_tasks[*index];
    // A busy thread is refused here, before the session has to list its skills.
    if (record.active_turns.contains(request.thread_id) || approval_waits_on(record, request.thread_id)) {
        return fail(binding_refusal);
    }
    ManagedCodexControl* session = scope->session(scope->active_key());
    if (session == nullptr) return fail(missing_session_refusal);

    // Looks in the task's own directory, not one named by the request, and without forcing a
    // reload.
    auto skills = session->list_skills(record.cwd, false);
    if (!skills) return fail(control_failure_error(skills.error()));
    const codex_protocol::CodexSkillMetadata* skill = unique_enabled_skill(*skills, request.skill_name);
    if (skill == nullptr) return fail(skill_unavailable_error);
    // Name and path both come from the one matched entry, which lives in `skills` until the
    // function returns.
    auto turn = session->start_skill_turn_with_options(
        request.thread_id, request.text, skill->name, skill->path,
        codex_sessions::CodexTurnOptions{.effort = request.effort, .service_tier = request.service_tier});
    // Nothing was written to the record yet, so a failed start leaves the task as it was.
    if (!turn) return fail(control_failure_error(turn.error()));
    return answer_skill_turn(*scope, *index, request.thread_id, std::move(turn->turn_id), session->current_state());
}

}  // namespace wrenfold::commands
