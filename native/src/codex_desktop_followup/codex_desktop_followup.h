#pragma once

// The commands on the Codex desktop app's tasks: the follow-up state with its companion session,
// reservations and reconciliation checkpoint, its drain, delivery of a follow-up prompt, the
// page's request readers and reply writers, and the composer's skill and agent catalogue.

#include "codex_desktop_followup/composer.h"
#include "codex_desktop_followup/delivery.h"
#include "codex_desktop_followup/errors.h"
#include "codex_desktop_followup/payloads.h"
#include "codex_desktop_followup/state.h"
