#pragma once

// The bodies of the Codex desktop listings and of the conversation image, and of the two commands
// that open a task elsewhere. Each takes the managed activity state under "state". The listings
// run on the blocking pool, since a listing queries the state database and reads rollout files,
// and two listings that run at once wait for each other on the tail cache. The open commands hold
// a follow-up reservation of the thread while they work, which may wait for a follow-up's
// companion round trips, and a terminal launch waits for the new session: they run on the
// command lane.

#include "command_dispatch/command_dispatch.h"

#include <string_view>

namespace wrenfold::command_dispatch {

// What a listing or an image load whose job ends without an answer replies.
inline constexpr std::string_view desktop_activity_unavailable_text = "Codex Desktop activity is unavailable";

// `codex_desktop_projects` and `list_codex_desktop_projects`, which answer alike.
void list_codex_desktop_projects(Invocation& call);
// `list_codex_desktop_project_tasks`, with the page's "rootThreadId".
void list_codex_desktop_project_tasks(Invocation& call);
// `load_codex_desktop_conversation_image`, with "rootThreadId" and "imageId": the image's bytes as
// a binary reply, for the widget's window only.
void load_codex_desktop_conversation_image(Invocation& call);
// `open_codex_thread`, with "followups" and "threadId": hands the task's address to the handler
// the Codex desktop app registers.
void open_codex_thread(Invocation& call);
// `open_codex_project_terminal`, with "followups", "providers", "cliSessions" and "threadId":
// resumes the task in a command-line session in its project folder, under the active account.
void open_codex_project_terminal(Invocation& call);

}  // namespace wrenfold::command_dispatch
