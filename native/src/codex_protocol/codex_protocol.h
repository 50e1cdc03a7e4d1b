#pragma once

// The records of the Codex app-server protocol: the error kinds every conversation reports, the
// checks on every text that crosses the boundary, request ids and response matching, the profile
// a child is started for, and the readers and writers of the thread, turn, approval, model, skill,
// run-settings and companion records. Nothing here starts a child, writes to one or waits for
// one: the transport and the sessions do, with these values.

#include "codex_protocol/approvals.h"
#include "codex_protocol/companion.h"
#include "codex_protocol/errors.h"
#include "codex_protocol/messages.h"
#include "codex_protocol/models.h"
#include "codex_protocol/profile_spec.h"
#include "codex_protocol/run_settings.h"
#include "codex_protocol/skills.h"
#include "codex_protocol/text_checks.h"
#include "codex_protocol/thread_records.h"
#include "codex_protocol/wire_record.h"
