#pragma once

// The bodies of the Codex desktop listings and of the conversation image. Each takes the managed
// activity state under "state"; they run on the blocking pool, since a listing queries the state
// database and reads rollout files, and two listings that run at once wait for each other on the
// tail cache.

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

}  // namespace wrenfold::command_dispatch
