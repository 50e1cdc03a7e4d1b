#pragma once

// The commands on the Codex desktop app's tasks: the follow-up state with its companion session,
// reservations and reconciliation checkpoint, its drain, delivery of a follow-up prompt, the
// composer's run controls, skills and agents, file search, interrupt and realtime voice, the
// approvals of desktop tasks, the page's request readers and reply writers.

#include "codex_desktop_followup/composer.h"
#include "codex_desktop_followup/controls.h"
#include "codex_desktop_followup/delivery.h"
#include "codex_desktop_followup/errors.h"
#include "codex_desktop_followup/payloads.h"
#include "codex_desktop_followup/state.h"
