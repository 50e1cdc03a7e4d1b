#pragma once

// The bodies of the composer's commands on a Codex desktop task (run controls, skills and agents,
// file search, interrupt, realtime voice) and of the approval answers. Each reads its "request"
// record from the call's own text, so that a key given twice refuses it. The run controls and the
// two external approval commands run on the blocking pool and take their states from the
// application; the others wait on the companion under the follow-up state's mutex, so they run
// on the command lane.

#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

void codex_desktop_run_controls(Invocation& call);
void list_codex_desktop_skills(Invocation& call);
void search_codex_desktop_files(Invocation& call);
void interrupt_codex_desktop_followup(Invocation& call);
void start_codex_desktop_realtime_voice(Invocation& call);
void stop_codex_desktop_realtime_voice(Invocation& call);
void respond_codex_desktop_followup_approval(Invocation& call);
void inspect_codex_desktop_external_approval(Invocation& call);
void respond_codex_desktop_external_approval(Invocation& call);

}  // namespace wrenfold::command_dispatch
