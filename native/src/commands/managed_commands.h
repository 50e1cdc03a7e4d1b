#pragma once

// The managed-task commands: threads and turns (with the move of an idle thread between two
// accounts that share one SQLite home), forks, archiving and reviews, the event drain and
// approval answers, skills and models, realtime voice.
//
// Each command checks the caller's identity against the exact active live managed account, finds
// the task record and the router's owner of it, makes its requests to that account's session
// through `ManagedCodexControl`, and changes records and routes only after the session said yes.
// The listings hold the controller lock alone; every other command holds the switch coordinator
// and the controller for its whole run, the session's round trips included, so managed commands
// never interleave with each other or with an account switch.
//
// Every command answers its JSON reply or a `CommandError` with a fixed sentence.

#include "codex_protocol/codex_protocol.h"
#include "codex_sessions/codex_sessions.h"
#include "commands/errors.h"
#include "commands/managed_requests.h"
#include "commands/runtime_state.h"
#include "common/result.h"
#include "domain/domain.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace wrenfold::commands {

// A task record or route that is missing, owned by someone else, or not in a state the command
// may act on.
inline constexpr CommandError binding_refusal{CommandErrorCode::RouteRejected,
                                              "The managed Codex task binding is unavailable or does not match."};
// The active account has no live session to send the request through.
inline constexpr CommandError missing_session_refusal{CommandErrorCode::RuntimeUnavailable,
                                                      "An exact active live managed Codex session is required."};
// A moved thread's first turn failed to start and the move could not be undone: the task stays
// with the account it was moved to, in state error, so that nothing runs twice.
inline constexpr CommandError unconfirmed_transfer_error{
    CommandErrorCode::RuntimeUnavailable,
    "Codex could not confirm whether the transferred turn started. The task remains bound to the selected account "
    "for safe recovery."};

// The command error for a failed session request, by its kind.
[[nodiscard]] CommandError control_failure_error(codex_protocol::CodexAppServerError kind);

// Where `managed_codex_start_turn` runs the turn, decided before it starts it.
struct ManagedTurnRoute {
    // The account whose session runs the turn.
    domain::AccountKey account;
    // The task's working directory, for the move and its undoing.
    std::string cwd;
    // The owner before the thread was moved; none when it was not moved.
    std::optional<domain::EventIdentity> previous_owner;
    // The task record's position in the queue.
    std::size_t record = 0;
    // The task's state before the command, restored when a moved start is undone.
    codex_sessions::CodexManagedState state_before = codex_sessions::CodexManagedState::Idle;
};

using CommandReply = Result<nlohmann::ordered_json, CommandError>;

// {"task": summary} of the new task.
[[nodiscard]] CommandReply managed_codex_start_thread(ProviderRuntimeState& state,
                                                      const ManagedCodexStartThreadRequest& request);
// {"task": summary}, after moving an idle thread of another account to the active one when the
// task still belongs to that account.
[[nodiscard]] CommandReply managed_codex_start_turn(ProviderRuntimeState& state,
                                                    const ManagedCodexStartTurnRequest& request);
[[nodiscard]] CommandReply managed_codex_steer_turn(ProviderRuntimeState& state,
                                                    const ManagedCodexSteerTurnRequest& request);
[[nodiscard]] CommandReply managed_codex_interrupt_turn(ProviderRuntimeState& state,
                                                        const ManagedCodexInterruptTurnRequest& request);

// {"task": summary} of the new task made by the fork.
[[nodiscard]] CommandReply managed_codex_fork_thread(ProviderRuntimeState& state,
                                                     const ManagedCodexForkThreadRequest& request);
// null; the task goes with its last thread.
[[nodiscard]] CommandReply managed_codex_archive_thread(ProviderRuntimeState& state,
                                                        const ManagedCodexThreadRequest& request);
// {"task": summary} with the review's turn.
[[nodiscard]] CommandReply managed_codex_start_review(ProviderRuntimeState& state,
                                                      const ManagedCodexThreadRequest& request);

// {"events", "tasks"}: the active session's events matched to their tasks, in order, and every
// task record, most recently touched first.
// Written as JSON text rather than a value, since the page asks for it several times a second.
[[nodiscard]] Result<std::string, CommandError> managed_codex_drain_events(
    ProviderRuntimeState& state, const ManagedCodexDrainEventsRequest& request);
// {"task": summary} once the approval was answered.
[[nodiscard]] CommandReply managed_codex_respond_approval(ProviderRuntimeState& state,
                                                          const ManagedCodexApprovalResponseRequest& request);

// {"models"} in the session's order.
[[nodiscard]] CommandReply managed_codex_list_models(ProviderRuntimeState& state,
                                                     const ManagedCodexListModelsRequest& request);
// {"skills"} in the session's order, each without its path.
[[nodiscard]] CommandReply managed_codex_list_skills(ProviderRuntimeState& state,
                                                     const ManagedCodexListSkillsRequest& request);
[[nodiscard]] CommandReply managed_codex_start_skill_turn(ProviderRuntimeState& state,
                                                          const ManagedCodexStartSkillTurnRequest& request);
// The turn of the one enabled skill of that name in the task's working directory.
[[nodiscard]] CommandReply managed_codex_start_named_skill_turn(ProviderRuntimeState& state,
                                                                const ManagedCodexStartNamedSkillTurnRequest& request);

// {"sdp": Codex's answer}.
[[nodiscard]] CommandReply managed_codex_start_realtime_voice(ProviderRuntimeState& state,
                                                              const ManagedCodexRealtimeStartRequest& request);
// null.
[[nodiscard]] CommandReply managed_codex_stop_realtime_voice(ProviderRuntimeState& state,
                                                             const ManagedCodexThreadRequest& request);

}  // namespace wrenfold::commands
