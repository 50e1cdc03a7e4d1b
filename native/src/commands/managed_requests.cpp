#include "commands/managed_requests.h"

#include "common/json_text.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace wrenfold::commands {
namespace {

using nlohmann::json;

// The members of one request object, read by key. Each getter refuses with the text the page is
// shown; an optional member that is absent or null is none.
class Members {
public:
    explicit Members(const json& object) : m_object(object) {}

    [[nodiscard]] const json* find(std::string_view key) const {
        const auto found = m_object.find(key);
        return found == m_object.end() ? nullptr : &*found;
    }

    [[nodiscard]] Result<const json*, std::string> required(std::string_view key) const {
        const json* value = find(key);
        if (value == nullptr) return fail("missing field `" + std::string(key) + "`");
        return value;
    }

    [[nodiscard]] Result<std::string, std::string> text(std::string_view key) const {
        auto value = required(key);
        if (!value) return fail(std::move(value.error()));
        return string_of(**value);
    }

    [[nodiscard]] Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
        const json* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<std::string>();
        auto text = string_of(*value);
        if (!text) return fail(std::move(text.error()));
        return std::optional<std::string>(std::move(*text));
    }

    [[nodiscard]] Result<domain::TaskId, std::string> task_id(std::string_view key) const {
        auto text = this->text(key);
        if (!text) return fail(std::move(text.error()));
        auto id = domain::TaskId::create(std::move(*text));
        if (!id) return fail(id.error().display_text());
        return std::move(*id);
    }

    [[nodiscard]] Result<bool, std::string> boolean(std::string_view key) const {
        auto value = required(key);
        if (!value) return fail(std::move(value.error()));
        return boolean_of(**value);
    }

    [[nodiscard]] Result<bool, std::string> optional_boolean(std::string_view key) const {
        const json* value = find(key);
        if (value == nullptr) return false;
        return boolean_of(*value);
    }

    // "fast" or null; the tier's own reader words every other value's refusal.
    [[nodiscard]] Result<std::optional<CodexServiceTier>, std::string> optional_service_tier(
        std::string_view key) const {
        const json* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<CodexServiceTier>();
        auto tier = codex_protocol::read_service_tier(*value);
        if (!tier) return fail(std::move(tier.error()));
        return std::optional<CodexServiceTier>(*tier);
    }

    [[nodiscard]] Result<CodexRequestId, std::string> request_id(std::string_view key) const {
        auto value = required(key);
        if (!value) return fail(std::move(value.error()));
        return codex_protocol::read_page_request_id(**value);
    }

    [[nodiscard]] Result<CodexApprovalDecision, std::string> decision(std::string_view key) const {
        auto value = required(key);
        if (!value) return fail(std::move(value.error()));
        return codex_protocol::read_approval_decision(**value);
    }

private:
    static Result<std::string, std::string> string_of(const json& value) {
        if (!value.is_string()) return fail(common::invalid_type_text(value, "a string"));
        return value.get<std::string>();
    }
    static Result<bool, std::string> boolean_of(const json& value) {
        if (!value.is_boolean()) return fail(common::invalid_type_text(value, "a boolean"));
        return value.get<bool>();
    }

    const json& m_object;
};

// The checks every request passes before its own members are read: an object declaring no key
// beyond the identity's and `own_keys`, with a well-formed identity.
Result<ManagedCodexIdentityRequest, std::string> read_envelope(const json& request, std::string_view record_name,
                                                               std::span<const std::string_view> own_keys) {
    if (auto checked = check_managed_request(request, record_name, own_keys); !checked) {
        return fail(std::move(checked.error()));
    }
    return read_managed_codex_identity(request);
}

constexpr std::array<std::string_view, 2> initial_turn_keys{"text", "effort"};

Result<std::optional<ManagedCodexInitialTurnRequest>, std::string> read_initial_turn(const json* value) {
    if (value == nullptr || value->is_null()) return std::optional<ManagedCodexInitialTurnRequest>();
    if (auto checked = check_request_object(*value, "ManagedCodexInitialTurnRequest"); !checked) {
        return fail(std::move(checked.error()));
    }
    if (auto checked = check_declared_keys(*value, initial_turn_keys); !checked) {
        return fail(std::move(checked.error()));
    }
    const Members members(*value);
    auto text = members.text("text");
    if (!text) return fail(std::move(text.error()));
    auto effort = members.optional_text("effort");
    if (!effort) return fail(std::move(effort.error()));
    return std::optional<ManagedCodexInitialTurnRequest>(
        ManagedCodexInitialTurnRequest{.text = std::move(*text), .effort = std::move(*effort)});
}

// The task and the thread that most requests name first.
struct TaskThread {
    domain::TaskId task_id;
    std::string thread_id;
};

Result<TaskThread, std::string> read_task_thread(const Members& members) {
    auto task = members.task_id("taskId");
    if (!task) return fail(std::move(task.error()));
    auto thread = members.text("threadId");
    if (!thread) return fail(std::move(thread.error()));
    return TaskThread{std::move(*task), std::move(*thread)};
}

// Archiving, a review and stopping realtime voice read the same members under their own names.
RequestReading<ManagedCodexThreadRequest> read_thread_request(const json& request, std::string_view record_name) {
    static constexpr std::array<std::string_view, 2> keys{"taskId", "threadId"};
    auto identity = read_envelope(request, record_name, keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto named = read_task_thread(members);
    if (!named) return fail(std::move(named.error()));
    return ManagedCodexThreadRequest{.identity = std::move(*identity),
                                     .task_id = std::move(named->task_id),
                                     .thread_id = std::move(named->thread_id)};
}

}  // namespace

RequestReading<ManagedCodexStartThreadRequest> read_start_thread_request(const json& request) {
    static constexpr std::array<std::string_view, 5> keys{"taskId", "cwd", "model", "serviceTier", "initialTurn"};
    auto identity = read_envelope(request, "ManagedCodexStartThreadRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto task = members.task_id("taskId");
    if (!task) return fail(std::move(task.error()));
    auto cwd = members.text("cwd");
    if (!cwd) return fail(std::move(cwd.error()));
    auto model = members.optional_text("model");
    if (!model) return fail(std::move(model.error()));
    auto tier = members.optional_text("serviceTier");
    if (!tier) return fail(std::move(tier.error()));
    auto initial_turn = read_initial_turn(members.find("initialTurn"));
    if (!initial_turn) return fail(std::move(initial_turn.error()));
    return ManagedCodexStartThreadRequest{
        .identity = std::move(*identity),
        .task_id = std::move(*task),
        .cwd = std::move(*cwd),
        .model = std::move(*model),
        .service_tier = std::move(*tier),
        .initial_turn = std::move(*initial_turn),
    };
}

RequestReading<ManagedCodexStartTurnRequest> read_start_turn_request(const json& request) {
    static constexpr std::array<std::string_view, 5> keys{"taskId", "threadId", "text", "effort", "serviceTier"};
    auto identity = read_envelope(request, "ManagedCodexStartTurnRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto named = read_task_thread(members);
    if (!named) return fail(std::move(named.error()));
    auto text = members.text("text");
    if (!text) return fail(std::move(text.error()));
    auto effort = members.optional_text("effort");
    if (!effort) return fail(std::move(effort.error()));
    auto tier = members.optional_service_tier("serviceTier");
    if (!tier) return fail(std::move(tier.error()));
    return ManagedCodexStartTurnRequest{
        .identity = std::move(*identity),
        .task_id = std::move(named->task_id),
        .thread_id = std::move(named->thread_id),
        .text = std::move(*text),
        .effort = std::move(*effort),
        .service_tier = *tier,
    };
}

RequestReading<ManagedCodexSteerTurnRequest> read_steer_turn_request(const json& request) {
    static constexpr std::array<std::string_view, 4> keys{"taskId", "threadId", "expectedTurnId", "text"};
    auto identity = read_envelope(request, "ManagedCodexSteerTurnRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto named = read_task_thread(members);
    if (!named) return fail(std::move(named.error()));
    auto expected = members.text("expectedTurnId");
    if (!expected) return fail(std::move(expected.error()));
    auto text = members.text("text");
    if (!text) return fail(std::move(text.error()));
    return ManagedCodexSteerTurnRequest{
        .identity = std::move(*identity),
        .task_id = std::move(named->task_id),
        .thread_id = std::move(named->thread_id),
        .expected_turn_id = std::move(*expected),
        .text = std::move(*text),
    };
}

RequestReading<ManagedCodexInterruptTurnRequest> read_interrupt_turn_request(const json& request) {
    static constexpr std::array<std::string_view, 3> keys{"taskId", "threadId", "turnId"};
    auto identity = read_envelope(request, "ManagedCodexInterruptTurnRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto named = read_task_thread(members);
    if (!named) return fail(std::move(named.error()));
    auto turn = members.text("turnId");
    if (!turn) return fail(std::move(turn.error()));
    return ManagedCodexInterruptTurnRequest{
        .identity = std::move(*identity),
        .task_id = std::move(named->task_id),
        .thread_id = std::move(named->thread_id),
        .turn_id = std::move(*turn),
    };
}

RequestReading<ManagedCodexForkThreadRequest> read_fork_thread_request(const json& request) {
    static constexpr std::array<std::string_view, 4> keys{"taskId", "threadId", "newTaskId", "lastTurnId"};
    auto identity = read_envelope(request, "ManagedCodexForkThreadRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto named = read_task_thread(members);
    if (!named) return fail(std::move(named.error()));
    auto new_task = members.task_id("newTaskId");
    if (!new_task) return fail(std::move(new_task.error()));
    auto last_turn = members.optional_text("lastTurnId");
    if (!last_turn) return fail(std::move(last_turn.error()));
    return ManagedCodexForkThreadRequest{
        .identity = std::move(*identity),
        .task_id = std::move(named->task_id),
        .thread_id = std::move(named->thread_id),
        .new_task_id = std::move(*new_task),
        .last_turn_id = std::move(*last_turn),
    };
}

RequestReading<ManagedCodexArchiveThreadRequest> read_archive_thread_request(const json& request) {
    return read_thread_request(request, "ManagedCodexArchiveThreadRequest");
}

RequestReading<ManagedCodexStartReviewRequest> read_start_review_request(const json& request) {
    return read_thread_request(request, "ManagedCodexStartReviewRequest");
}

RequestReading<ManagedCodexRealtimeStopRequest> read_realtime_stop_request(const json& request) {
    return read_thread_request(request, "ManagedCodexRealtimeStopRequest");
}

RequestReading<ManagedCodexDrainEventsRequest> read_drain_events_request(const json& request) {
    auto identity = read_envelope(request, "ManagedCodexDrainEventsRequest", {});
    if (!identity) return fail(std::move(identity.error()));
    return ManagedCodexDrainEventsRequest{.identity = std::move(*identity)};
}

RequestReading<ManagedCodexApprovalResponseRequest> read_approval_response_request(const json& request) {
    static constexpr std::array<std::string_view, 6> keys{"taskId", "requestId", "threadId",
                                                          "turnId", "itemId",    "decision"};
    auto identity = read_envelope(request, "ManagedCodexApprovalResponseRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto task = members.task_id("taskId");
    if (!task) return fail(std::move(task.error()));
    auto request_id = members.request_id("requestId");
    if (!request_id) return fail(std::move(request_id.error()));
    auto thread = members.text("threadId");
    if (!thread) return fail(std::move(thread.error()));
    auto turn = members.text("turnId");
    if (!turn) return fail(std::move(turn.error()));
    auto item = members.text("itemId");
    if (!item) return fail(std::move(item.error()));
    auto decision = members.decision("decision");
    if (!decision) return fail(std::move(decision.error()));
    return ManagedCodexApprovalResponseRequest{
        .identity = std::move(*identity),
        .task_id = std::move(*task),
        .request_id = std::move(*request_id),
        .thread_id = std::move(*thread),
        .turn_id = std::move(*turn),
        .item_id = std::move(*item),
        .decision = *decision,
    };
}

RequestReading<ManagedCodexListModelsRequest> read_list_models_request(const json& request) {
    static constexpr std::array<std::string_view, 1> keys{"includeHidden"};
    auto identity = read_envelope(request, "ManagedCodexListModelsRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    auto include_hidden = Members(request).optional_boolean("includeHidden");
    if (!include_hidden) return fail(std::move(include_hidden.error()));
    return ManagedCodexListModelsRequest{.identity = std::move(*identity), .include_hidden = *include_hidden};
}

RequestReading<ManagedCodexListSkillsRequest> read_list_skills_request(const json& request) {
    static constexpr std::array<std::string_view, 2> keys{"cwd", "forceReload"};
    auto identity = read_envelope(request, "ManagedCodexListSkillsRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto cwd = members.text("cwd");
    if (!cwd) return fail(std::move(cwd.error()));
    auto force_reload = members.boolean("forceReload");
    if (!force_reload) return fail(std::move(force_reload.error()));
    return ManagedCodexListSkillsRequest{
        .identity = std::move(*identity), .cwd = std::move(*cwd), .force_reload = *force_reload};
}

RequestReading<ManagedCodexStartSkillTurnRequest> read_start_skill_turn_request(const json& request) {
    static constexpr std::array<std::string_view, 6> keys{"taskId",    "threadId",  "text",
                                                          "skillName", "skillPath", "effort"};
    auto identity = read_envelope(request, "ManagedCodexStartSkillTurnRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto named = read_task_thread(members);
    if (!named) return fail(std::move(named.error()));
    auto text = members.text("text");
    if (!text) return fail(std::move(text.error()));
    auto name = members.text("skillName");
    if (!name) return fail(std::move(name.error()));
    auto path = members.text("skillPath");
    if (!path) return fail(std::move(path.error()));
    auto effort = members.optional_text("effort");
    if (!effort) return fail(std::move(effort.error()));
    return ManagedCodexStartSkillTurnRequest{
        .identity = std::move(*identity),
        .task_id = std::move(named->task_id),
        .thread_id = std::move(named->thread_id),
        .text = std::move(*text),
        .skill_name = std::move(*name),
        .skill_path = std::move(*path),
        .effort = std::move(*effort),
    };
}

RequestReading<ManagedCodexStartNamedSkillTurnRequest> read_start_named_skill_turn_request(const json& request) {
    static constexpr std::array<std::string_view, 6> keys{"taskId",    "threadId", "text",
                                                          "skillName", "effort",   "serviceTier"};
    auto identity = read_envelope(request, "ManagedCodexStartNamedSkillTurnRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto named = read_task_thread(members);
    if (!named) return fail(std::move(named.error()));
    auto text = members.text("text");
    if (!text) return fail(std::move(text.error()));
    auto name = members.text("skillName");
    if (!name) return fail(std::move(name.error()));
    auto effort = members.optional_text("effort");
    if (!effort) return fail(std::move(effort.error()));
    auto tier = members.optional_service_tier("serviceTier");
    if (!tier) return fail(std::move(tier.error()));
    return ManagedCodexStartNamedSkillTurnRequest{
        .identity = std::move(*identity),
        .task_id = std::move(named->task_id),
        .thread_id = std::move(named->thread_id),
        .text = std::move(*text),
        .skill_name = std::move(*name),
        .effort = std::move(*effort),
        .service_tier = *tier,
    };
}

RequestReading<ManagedCodexRealtimeStartRequest> read_realtime_start_request(const json& request) {
    static constexpr std::array<std::string_view, 3> keys{"taskId", "threadId", "sdp"};
    auto identity = read_envelope(request, "ManagedCodexRealtimeStartRequest", keys);
    if (!identity) return fail(std::move(identity.error()));
    const Members members(request);
    auto named = read_task_thread(members);
    if (!named) return fail(std::move(named.error()));
    auto sdp = members.text("sdp");
    if (!sdp) return fail(std::move(sdp.error()));
    return ManagedCodexRealtimeStartRequest{
        .identity = std::move(*identity),
        .task_id = std::move(named->task_id),
        .thread_id = std::move(named->thread_id),
        .sdp = std::move(*sdp),
    };
}

}  // namespace wrenfold::commands
