#include "codex_desktop_activity/listings.h"

#include <algorithm>
#include <set>
#include <utility>

#include "codex_desktop_activity/conversation.h"
#include "codex_desktop_activity/redaction.h"
#include "common/json_writer.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using common::JsonWriter;

// A negative time in the database (a clock before the epoch, a bad row) is shown as the epoch,
// and one past what the page reads exactly as a number (2^53 - 1 ms) as that: the page refuses
// a whole listing that holds one time it cannot read.
[[nodiscard]] std::int64_t page_time(std::int64_t value) noexcept {
    constexpr std::int64_t page_limit = (std::int64_t{1} << 53) - 1;
    return std::clamp<std::int64_t>(value, 0, page_limit);
}

void write_optional_member(JsonWriter& out, std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    out.key(key);
    out.string(*value);
}

// The members from "state" to "activeTurnStartedAt", in the page's order.
void write_lifecycle(JsonWriter& out, const CodexDesktopTaskLifecycleDto& lifecycle) {
    out.key("state");
    out.string(task_state_text(lifecycle.state));
    out.key("askPrompt");
    out.optional_string(lifecycle.ask_prompt);
    write_optional_member(out, "latestUserRequest", lifecycle.latest_user_request);
    write_optional_member(out, "completionMessage", lifecycle.completion_message);
    write_optional_member(out, "liveOutput", lifecycle.live_output);
    write_optional_member(out, "activeTurnId", lifecycle.active_turn_id);
    write_optional_member(out, "activeTurnStartedAt", lifecycle.active_turn_started_at);
}

void write_conversation(JsonWriter& out, const CodexDesktopConversationDto& conversation) {
    out.key("conversation");
    out.begin_array();
    for (const auto& message : conversation.messages) {
        out.begin_object();
        out.key("role");
        out.string(message.role);
        out.key("text");
        out.string(message.text);
        if (!message.images.empty()) {
            out.key("images");
            out.begin_array();
            for (const auto& image : message.images) {
                out.begin_object();
                out.key("id");
                out.string(image.id);
                out.key("name");
                out.string(image.name);
                out.key("mimeType");
                out.string(image.mime_type);
                out.end_object();
            }
            out.end_array();
        }
        out.end_object();
    }
    out.end_array();
    out.key("conversationTruncated");
    out.boolean(conversation.truncated);
}

void write_settings(JsonWriter& out, const std::optional<std::string>& model,
                    const std::optional<std::string>& reasoning_effort) {
    out.key("model");
    out.optional_string(model);
    out.key("reasoningEffort");
    out.optional_string(reasoning_effort);
}

// A live output of 16,000 UTF-16 units is the largest text of an entry; most entries are far
// smaller, so this only sizes the buffer for the usual reply.
constexpr std::size_t typical_entry_bytes = 1024;

}  // namespace

CodexDesktopTaskLifecycleDto lifecycle_dto(LifecycleSnapshot snapshot) {
    const CodexDesktopTaskState state = snapshot.state;
    const bool running = state == CodexDesktopTaskState::Running;
    const bool in_turn = running || state == CodexDesktopTaskState::RequiresInput;
    CodexDesktopTaskLifecycleDto dto;
    dto.state = state;
    dto.ask_prompt = std::move(snapshot.ask_prompt);
    dto.latest_user_request = std::move(snapshot.latest_user_request);
    if (state == CodexDesktopTaskState::Complete) dto.completion_message = std::move(snapshot.completion_message);
    if (running) dto.live_output = std::move(snapshot.live_output);
    if (in_turn) {
        dto.active_turn_id = std::move(snapshot.active_turn_id);
        dto.active_turn_started_at = std::move(snapshot.active_turn_started_at);
    }
    return dto;
}

CodexDesktopProjectDto project_dto_from_row(const RootThreadRow& row, TailCache& cache) {
    CodexDesktopProjectDto dto;
    dto.thread_id = row.id;
    dto.model = row.model;
    dto.reasoning_effort = row.reasoning_effort;
    dto.project_label = project_label(row.cwd);
    dto.lifecycle = lifecycle_dto(lifecycle_for_row(row.id, row.rollout_path, cache));
    dto.child_agent_count = row.child_count;
    dto.updated_at_unix_ms = page_time(row.updated_at);
    return dto;
}

CodexDesktopProjectTaskDto project_task_dto_from_row(const ProjectTaskRow& row, std::string_view root_thread_id,
                                                     TailCache& cache) {
    const bool is_root = row.id == root_thread_id;
    CodexDesktopProjectTaskDto dto;
    dto.thread_id = row.id;
    dto.model = row.model;
    dto.reasoning_effort = row.reasoning_effort;
    dto.parent_thread_id = row.parent_thread_id;
    dto.label = safe_task_label(row.title);
    dto.lifecycle = lifecycle_dto(lifecycle_for_row(row.id, row.rollout_path, cache));
    if (is_root) dto.conversation = conversation_for_row(row.id, row.rollout_path, cache);
    dto.updated_at_unix_ms = page_time(row.updated_at);
    dto.can_follow_up = is_root;
    return dto;
}

ActivityResult<std::vector<CodexDesktopProjectDto>> CodexDesktopActivityState::projects() const {
    auto rows = root_thread_rows();
    if (!rows) return fail(rows.error());
    std::set<std::string, std::less<>> listed;
    for (const auto& row : *rows) listed.insert(row.id);

    {
        auto cache = lock_tail_cache();
        if (!cache) return fail(cache.error());
        load_stored_tails(**cache);
        // Only the listed roots keep their entries: a project listing follows every root the page
        // shows, and the tails of other threads would only grow stale.
        retain_only(**cache, listed);
    }
    std::vector<CodexDesktopProjectDto> projects;
    projects.reserve(rows->size());
    for (const auto& row : *rows) {
        // The lock is let go between files, so that a long first scan does not hold up the
        // commands that only look at what was listed.
        auto cache = lock_tail_cache();
        if (!cache) return fail(cache.error());
        projects.push_back(project_dto_from_row(row, **cache));
    }
    save_stored_tails();
    return projects;
}

ActivityResult<std::vector<CodexDesktopProjectTaskDto>> CodexDesktopActivityState::project_tasks(
    std::string_view root_thread_id) const {
    auto rows = task_rows(root_thread_id);
    if (!rows) return fail(rows.error());

    std::vector<CodexDesktopProjectTaskDto> tasks;
    tasks.reserve(rows->size());
    {
        auto cache = lock_tail_cache();
        if (!cache) return fail(cache.error());
        load_stored_tails(**cache);
        for (const auto& row : *rows) tasks.push_back(project_task_dto_from_row(row, root_thread_id, **cache));
    }

    // The root's images are those its conversation shows now, even none: an image the page was
    // shown before and no longer is cannot be loaded any more.
    std::vector<std::pair<std::string, ConversationImageSource>> images;
    if (!tasks.empty() && tasks.front().thread_id == root_thread_id && tasks.front().conversation) {
        for (const auto& message : tasks.front().conversation->messages) {
            for (const auto& image : message.images) images.emplace_back(image.id, image.source);
        }
    }
    auto registry = lock_image_registry();
    if (!registry) return fail(registry.error());
    (*registry)->replace_root(root_thread_id, std::move(images));
    return tasks;
}

std::string projects_json(const std::vector<CodexDesktopProjectDto>& projects) {
    JsonWriter out(projects.size() * typical_entry_bytes + 2);
    out.begin_array();
    for (const auto& project : projects) {
        out.begin_object();
        out.key("threadId");
        out.string(project.thread_id);
        write_settings(out, project.model, project.reasoning_effort);
        out.key("projectLabel");
        out.string(project.project_label);
        write_lifecycle(out, project.lifecycle);
        out.key("childAgentCount");
        out.unsigned_number(project.child_agent_count);
        out.key("updatedAtUnixMs");
        out.unsigned_number(static_cast<std::uint64_t>(page_time(project.updated_at_unix_ms)));
        out.end_object();
    }
    out.end_array();
    return std::move(out).take();
}

std::string project_tasks_json(const std::vector<CodexDesktopProjectTaskDto>& tasks) {
    JsonWriter out(tasks.size() * typical_entry_bytes + 2);
    out.begin_array();
    for (const auto& task : tasks) {
        out.begin_object();
        out.key("threadId");
        out.string(task.thread_id);
        write_settings(out, task.model, task.reasoning_effort);
        out.key("parentThreadId");
        out.string(task.parent_thread_id);
        out.key("label");
        out.string(task.label);
        write_lifecycle(out, task.lifecycle);
        if (task.conversation) write_conversation(out, *task.conversation);
        out.key("updatedAtUnixMs");
        out.unsigned_number(static_cast<std::uint64_t>(page_time(task.updated_at_unix_ms)));
        out.key("canFollowUp");
        out.boolean(task.can_follow_up);
        out.end_object();
    }
    out.end_array();
    return std::move(out).take();
}

}  // namespace wrenfold::codex_desktop_activity
