#pragma once

// The bodies of the Codex desktop listings and of the conversation image, and of the two commands
// that open a task elsewhere. Each takes the managed activity state under "state". The listings
// run on the blocking pool, since a listing queries the state database and reads rollout files,
// and two listings that run at once wait for each other on the tail cache. The open commands hold
// a follow-up reservation of the thread while they work, which may wait for a follow-up's
// companion round trips, and a terminal launch waits for the new session: they run on the
// command lane.

#include "codex_cli_sessions/codex_cli_sessions.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "command_dispatch/command_dispatch.h"
#include "commands/runtime_state.h"

#include <string>
#include <string_view>

namespace wrenfold::command_dispatch {

// What a listing or an image load whose job ends without an answer replies.
inline constexpr std::string_view desktop_activity_unavailable_text = "Codex Desktop activity is unavailable";

// "rootThreadId": the project whose tasks are listed.
struct ProjectTasksRequest {
    std::string root_thread_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, ProjectTasksRequest& request);

// "rootThreadId" and "imageId".
struct ConversationImageRequest {
    std::string root_thread_id;
    std::string image_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, ConversationImageRequest& request);

// "threadId": the task to open.
struct OpenTaskRequest {
    std::string thread_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, OpenTaskRequest& request);

// The calling window, when it is the widget's, the only one that shows conversations; any other
// window is answered as an image that is not there, before anything else is looked at.
struct ConversationWindow {
    [[nodiscard]] static Result<ConversationWindow, DecodeError> inject(Invocation& call);
};

// `codex_desktop_projects` and `list_codex_desktop_projects`, which answer alike.
void list_codex_desktop_projects(Invocation& call, codex_desktop_activity::CodexDesktopActivityState& state);
void list_codex_desktop_project_tasks(Invocation& call, codex_desktop_activity::CodexDesktopActivityState& state,
                                      const ProjectTasksRequest& request);
// The image's bytes as a binary reply.
void load_codex_desktop_conversation_image(Invocation& call, ConversationWindow window,
                                           codex_desktop_activity::CodexDesktopActivityState& state,
                                           const ConversationImageRequest& request);
// `open_codex_thread`, with "followups": hands the task's address to the handler the Codex
// desktop app registers.
void open_codex_thread(Invocation& call, codex_desktop_activity::CodexDesktopActivityState& activity,
                       codex_desktop_followup::CodexDesktopFollowupState& followups, const OpenTaskRequest& request);
// `open_codex_project_terminal`, with "followups", "providers" and "cliSessions": resumes the task
// in a command-line session in its project folder, under the active account.
void open_codex_project_terminal(Invocation& call, codex_desktop_activity::CodexDesktopActivityState& activity,
                                 codex_desktop_followup::CodexDesktopFollowupState& followups,
                                 commands::ProviderRuntimeState& providers,
                                 codex_cli_sessions::CodexCliSessionRegistry& sessions, const OpenTaskRequest& request);

}  // namespace wrenfold::command_dispatch
