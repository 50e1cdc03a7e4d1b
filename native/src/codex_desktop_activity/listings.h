#pragma once

#include <string_view>

#include "codex_desktop_activity/codex_desktop_activity.h"

// The listings' row mappings, shared with their tests: each database row becomes one page entry,
// with its task state read through the tail cache. Nothing outside the module uses them.
namespace wrenfold::codex_desktop_activity {

// The entry of a root task. Never fails.
[[nodiscard]] CodexDesktopProjectDto project_dto_from_row(const RootThreadRow& row, TailCache& cache);

// The entry of a task of the list asked for with `root_thread_id`; the row of that very id is
// the root, which alone carries the conversation and can take a follow-up. Never fails.
[[nodiscard]] CodexDesktopProjectTaskDto project_task_dto_from_row(const ProjectTaskRow& row,
                                                                   std::string_view root_thread_id, TailCache& cache);

}  // namespace wrenfold::codex_desktop_activity
