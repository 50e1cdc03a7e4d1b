#pragma once

// The Codex command-line sessions this system launched: their receipts and the registry's lock,
// the reconciliation marker, launching a session in a terminal, proving and stopping it, and
// moving every owned session to another account's homes.

#include "codex_cli_sessions/errors.h"
#include "codex_cli_sessions/launch.h"
#include "codex_cli_sessions/marker.h"
#include "codex_cli_sessions/move.h"
#include "codex_cli_sessions/ownership.h"
#include "codex_cli_sessions/registry.h"
