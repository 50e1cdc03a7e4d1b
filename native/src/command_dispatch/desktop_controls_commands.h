#pragma once

// The bodies of the composer's commands on a Codex desktop task (run controls, skills and agents,
// file search, interrupt, realtime voice) and of the approval answers. Each reads its "request"
// record from the call's own text, so that a key given twice refuses it. The run controls and the
// two external approval commands run on the blocking pool and take their states under "app"; the
// others, under "activity" and "followups", wait on the companion under the follow-up state's
// mutex, so they run on the command lane.

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/codex_desktop_followup.h"
#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

using DesktopActivity = codex_desktop_activity::CodexDesktopActivityState;
using DesktopFollowups = codex_desktop_followup::CodexDesktopFollowupState;

void codex_desktop_run_controls(
    Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
    const RequestArgument<codex_desktop_followup::CodexDesktopRunControlsRequest>& argument);
void list_codex_desktop_skills(
    Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
    const RequestArgument<codex_desktop_followup::CodexDesktopComposerCapabilitiesRequest>& argument);
void search_codex_desktop_files(Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
                                const RequestArgument<codex_desktop_followup::CodexDesktopFileSearchRequest>& argument);
void interrupt_codex_desktop_followup(
    Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
    const RequestArgument<codex_desktop_followup::CodexDesktopInterruptRequest>& argument);
void start_codex_desktop_realtime_voice(
    Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
    const RequestArgument<codex_desktop_followup::CodexDesktopRealtimeStartRequest>& argument);
void stop_codex_desktop_realtime_voice(
    Invocation& call, const DesktopActivity& activity, const DesktopFollowups& followups,
    const RequestArgument<codex_desktop_followup::CodexDesktopRealtimeStopRequest>& argument);
// The approval answers need no activity state.
void respond_codex_desktop_followup_approval(
    Invocation& call, const DesktopFollowups& followups,
    const RequestArgument<codex_desktop_followup::CodexDesktopFollowupApprovalRequest>& argument);
void inspect_codex_desktop_external_approval(
    Invocation& call, const DesktopFollowups& followups,
    const RequestArgument<codex_desktop_followup::CodexDesktopExternalApprovalInspectRequest>& argument);
void respond_codex_desktop_external_approval(
    Invocation& call, const DesktopFollowups& followups,
    const RequestArgument<codex_desktop_followup::CodexDesktopExternalApprovalResponseRequest>& argument);

}  // namespace wrenfold::command_dispatch
