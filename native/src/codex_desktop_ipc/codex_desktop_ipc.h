#pragma once

// The client of the Codex desktop app's IPC router: length-prefixed JSON frames over the Unix
// socket "<home>/ipc/ipc.sock", where the home is the desktop app's SQLite home as the follow-up
// state keeps it. Three exchanges are built on it: reading a thread's pending approval, answering
// it, and starting a turn on the thread. Each runs on its caller's thread, owns one connection
// for its whole run, closes it on every path and never retries; every failure is one
// `CodexDesktopIpcError` code.

#include "codex_desktop_ipc/approvals.h"
#include "codex_desktop_ipc/delivery.h"
#include "codex_desktop_ipc/errors.h"
#include "codex_desktop_ipc/framing.h"
#include "codex_desktop_ipc/router.h"
