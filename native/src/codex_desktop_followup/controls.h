#pragma once

// What the widget's composer does to a Codex desktop task besides sending it a prompt: show its
// run configuration with the models and access modes on offer, list the skills and agent
// definitions of its folder, search its files, interrupt its running turn, start and stop
// realtime voice on it, and answer the approvals it waits for, whether the companion or the
// desktop app itself asked.
//
// Every command on a thread finds the thread's working directory again first (a thread the
// listings no longer show is `TargetChanged` before any lock), then works under the follow-up
// state's runtime mutex, companion round trips included. The two external approval commands
// hold the mutex only to copy the SQLite home: their IPC exchanges run without it, and the
// answer reads the desktop app's request again so that it goes to the request the page saw.

#include "codex_desktop_followup/composer.h"
#include "codex_desktop_followup/errors.h"
#include "codex_desktop_followup/payloads.h"
#include "codex_desktop_followup/state.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::codex_desktop_activity {
class CodexDesktopActivityState;
}

namespace wrenfold::codex_desktop_followup {

template <typename T>
using FollowupResult = Result<T, CodexDesktopFollowupError>;

inline constexpr std::size_t max_collected_agents = 128;
inline constexpr std::size_t max_file_search_results = 50;
inline constexpr std::size_t max_file_search_query_bytes = 512;
// The longest id of an external approval's thread, turn and item.
inline constexpr std::size_t max_external_approval_id_bytes = 128;

// The three access modes the composer offers, in this order, each allowed.
[[nodiscard]] std::vector<CodexDesktopAccessModeCapabilityDto> access_mode_capabilities();

// The access mode the thread's settings amount to: "full-access" for approvals never asked with
// no sandbox, "ask" for approvals on request by the user in a workspace-write sandbox, "inherit"
// for anything else (a granular approval policy always).
[[nodiscard]] CodexDesktopAccessMode current_access_mode(const codex_protocol::CodexCompanionRunSettings& settings);

// The reply of the run controls for a thread with these settings, the whole model list among it;
// `RuntimeUnavailable` when the thread's model, effort or tier is not in the list.
[[nodiscard]] FollowupResult<CodexDesktopRunControlsResponseDto> current_run_controls_response(
    const codex_protocol::CodexCompanionRunSettings& settings,
    const std::vector<codex_protocol::CodexModelCapability>& models);

// The agent definitions of a working directory, by precedence: the ".codex/agents" of each
// folder from the working directory up to its repository root (the nearest folder holding
// ".git"; the working directory alone outside a repository), nearest first, as "repo", then the
// Codex home's "agents" as "user". Each folder must be a directory itself, not a link; its
// entries are read in byte order of their paths. A name taken already is dropped, and the scan
// ends at 128 agents.
[[nodiscard]] std::vector<CodexDesktopAgentDto> collect_agents(const std::filesystem::path& working_directory,
                                                               const std::filesystem::path& codex_home);

// The run controls of the thread whose working directory the caller looked up.
[[nodiscard]] FollowupResult<CodexDesktopRunControlsResponseDto> run_controls(
    const CodexDesktopFollowupState& followups, const std::string& thread_id,
    const std::filesystem::path& working_directory);

// The page's commands, each from its request record. The activity state gives the working
// directory.
[[nodiscard]] FollowupResult<CodexDesktopRunControlsResponseDto> codex_desktop_run_controls(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopRunControlsRequest& request);
// The agents are offered even when the companion cannot list the skills.
[[nodiscard]] FollowupResult<CodexDesktopSkillsResponseDto> list_codex_desktop_skills(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopComposerCapabilitiesRequest& request);
// At most 50 hits, each a regular file inside the task's folder and each path once.
[[nodiscard]] FollowupResult<CodexDesktopFileSearchResponseDto> search_codex_desktop_files(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopFileSearchRequest& request);
// Interrupts the thread's running turn; the turn stays recorded until the drain sees it end.
[[nodiscard]] FollowupResult<CodexDesktopFollowupStatusDto> interrupt_codex_desktop_followup(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopInterruptRequest& request);
// The answer session description for the page's offer.
[[nodiscard]] FollowupResult<std::string> start_codex_desktop_realtime_voice(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopRealtimeStartRequest& request);
[[nodiscard]] FollowupResult<void> stop_codex_desktop_realtime_voice(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopRealtimeStopRequest& request);

// Answers an approval the companion waits for, only when the request names it exactly (the id
// in its own form, the thread, turn and item); a refused answer leaves it recorded.
[[nodiscard]] FollowupResult<CodexDesktopFollowupStatusDto> respond_codex_desktop_followup_approval(
    const CodexDesktopFollowupState& followups, const CodexDesktopFollowupApprovalRequest& request);
// The approval the desktop app waits for on the thread, or none.
[[nodiscard]] FollowupResult<std::optional<CodexDesktopFollowupApprovalDto>> inspect_external_approval(
    const CodexDesktopFollowupState& followups, const std::string& thread_id);
// Answers it, when the desktop app still waits for that very request.
[[nodiscard]] FollowupResult<void> respond_external_approval(
    const CodexDesktopFollowupState& followups, const CodexDesktopExternalApprovalResponseRequest& request);

}  // namespace wrenfold::codex_desktop_followup
