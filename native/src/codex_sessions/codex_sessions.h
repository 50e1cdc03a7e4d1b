#pragma once

// The conversations held with a Codex app-server child on behalf of an account: reading the
// account and its rate limits, the managed session and its lifecycle drain, the companion
// session on the desktop app's threads, realtime voice, the ChatGPT sign-in, the start-up probe
// of every profile, and the interface through which the provider runtime drives each session.

#include "codex_sessions/account.h"
#include "codex_sessions/login.h"
#include "codex_sessions/managed_control.h"
#include "codex_sessions/managed_session.h"
#include "codex_sessions/realtime.h"
