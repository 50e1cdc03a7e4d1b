#pragma once

// The provider runtime's commands: the account and managed-task views the page polls, and the
// managed-task commands, which run on the command lane because each may wait on a Codex child.

#include "command_dispatch/command_dispatch.h"

namespace wrenfold::command_dispatch {

void provider_contract(Invocation& call);
void provider_snapshot(Invocation& call);

// The account switch and the Desktop-only relaunch, on the command lane: each may wait for the
// Codex desktop app to quit and reopen and for the owned CLI sessions to move.
void switch_codex_account(Invocation& call);
void relaunch_codex_desktop_for_account(Invocation& call);

void managed_codex_start_thread(Invocation& call);
void managed_codex_start_turn(Invocation& call);
void managed_codex_steer_turn(Invocation& call);
void managed_codex_interrupt_turn(Invocation& call);
void managed_codex_fork_thread(Invocation& call);
void managed_codex_archive_thread(Invocation& call);
void managed_codex_start_review(Invocation& call);
void managed_codex_drain_events(Invocation& call);
void managed_codex_respond_approval(Invocation& call);
void managed_codex_list_models(Invocation& call);
void managed_codex_list_skills(Invocation& call);
void managed_codex_start_skill_turn(Invocation& call);
void managed_codex_start_named_skill_turn(Invocation& call);
void managed_codex_start_realtime_voice(Invocation& call);
void managed_codex_stop_realtime_voice(Invocation& call);

// On the command lane, since each may wait on a Codex child: the sign-in's, the new account's
// and the switch to it, or the removed account's while it lets its threads go.
void begin_codex_profile_login(Invocation& call);
void poll_codex_profile_login(Invocation& call);
void cancel_codex_profile_login(Invocation& call);
void delete_codex_profile(Invocation& call);

}  // namespace wrenfold::command_dispatch
