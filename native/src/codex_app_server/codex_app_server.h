#pragma once

// The transport to a Codex app-server child: the scrubbed environment it starts in, finding and
// trusting the executable, the JSON-lines framing of what goes in and out, and the connection
// that writes requests, waits for their responses and queues everything else for a later drain.

#include "codex_app_server/child_environment.h"
#include "codex_app_server/connection.h"
#include "codex_app_server/discovery.h"
#include "codex_app_server/framing.h"
