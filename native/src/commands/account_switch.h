#pragma once

// The account switch as one transaction, and the Desktop-only relaunch under the active account.
//
// Both hold the switch coordinator for their whole run. Inside it they take either the controller
// lock or the follow-up state's mutex (through the desktop side), never both at once; the runtime
// application runs with the controller released, so that the Desktop relaunch it waits for never
// holds up a managed command's controller look-up longer than the coordinator does.

#include "commands/runtime_state.h"
#include "commands/runtime_target.h"
#include "commands/selection_request.h"
#include "common/result.h"
#include "router/router.h"

#include <filesystem>
#include <optional>

namespace wrenfold::commands {

// Switches to the selected account: the Desktop side reserved, the expected identity checked, the
// controller switch, and in "live" mode the runtime application from the previous account's target
// to the new one's, switched back and recovered when it fails. The caller holds the coordinator
// (`coordinator` is its proof); the sign-in runs it too. `home_dir` is the user's home directory,
// none when it is unknown.
[[nodiscard]] Result<router::SwitchReceipt, CommandError> switch_codex_account_transaction(
    ProviderRuntimeState& state, const CoordinatorGuard& coordinator, RuntimeDesktopSide& desktop, RuntimeCliSide& cli,
    const AccountSwitchCommandRequest& request, const std::optional<std::filesystem::path>& home_dir);

// The command: the coordinator, then the transaction.
[[nodiscard]] Result<router::SwitchReceipt, CommandError> switch_codex_account(
    ProviderRuntimeState& state, RuntimeDesktopSide& desktop, RuntimeCliSide& cli,
    const AccountSwitchCommandRequest& request, const std::optional<std::filesystem::path>& home_dir);

// Relaunches Codex Desktop, and re-applies the owned CLI sessions, under the active account's own
// target without switching; the selection must name the active account.
[[nodiscard]] Result<void, CommandError> relaunch_codex_desktop_for_account(
    ProviderRuntimeState& state, RuntimeDesktopSide& desktop, RuntimeCliSide& cli,
    const AccountSelectionRequest& selection, const std::optional<std::filesystem::path>& home_dir);

}  // namespace wrenfold::commands
