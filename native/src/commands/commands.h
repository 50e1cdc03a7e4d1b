#pragma once

// The provider runtime: the accounts and managed Codex tasks behind the page's account and
// managed-task commands.

#include "commands/account_switch.h"
#include "commands/errors.h"
#include "commands/identity_request.h"
#include "commands/managed_commands.h"
#include "commands/managed_requests.h"
#include "commands/profile_commands.h"
#include "commands/runtime_service.h"
#include "commands/runtime_state.h"
#include "commands/runtime_target.h"
#include "commands/selection_request.h"
#include "commands/task_records.h"
