#pragma once

// The bodies of the follow-up commands on the Codex desktop app's tasks. The follow-up state
// serialises them on its own mutex; a send waits on the companion's round trips and the desktop
// IPC exchange for seconds, so it runs on the command lane, and the page's status poll on the
// blocking pool.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "command_dispatch/command_dispatch.h"

#include <string_view>

namespace wrenfold::command_dispatch {

// What a follow-up command whose job ends without an answer replies.
inline constexpr std::string_view followup_runtime_unavailable_text = "the Codex follow-up runtime is unavailable";

// `drain_codex_desktop_followups`: the status of the companion's work.
void drain_codex_desktop_followups(Invocation& call, codex_desktop_followup::CodexDesktopFollowupState& followups);
// `send_codex_desktop_followup`, with the activity state, the follow-up state and "request".
void send_codex_desktop_followup(Invocation& call, const codex_desktop_activity::CodexDesktopActivityState& activity,
                                 codex_desktop_followup::CodexDesktopFollowupState& followups,
                                 const RequestArgument<codex_desktop_followup::CodexDesktopFollowupRequest>& argument);

}  // namespace wrenfold::command_dispatch
