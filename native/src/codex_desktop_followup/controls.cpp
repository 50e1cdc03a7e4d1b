/*
 * Carries out the composer's commands on a Codex task, keeping all shared state in one
 * `FollowupRuntime` behind a mutex. A command on a thread first gets its working directory from
 * the activity state, then a guard on the runtime, checks the flags and per-thread sets that can
 * refuse it, and only then talks to the companion. Most of them drain the runtime before they
 * judge its turns, approvals or reservations, so that they decide on current state. Failures are
 * returned as `CodexDesktopFollowupError` values, and some also discard the companion. Approvals
 * asked by the desktop app itself go over its IPC router instead and need only a path from the
 * runtime.
 */
#include "codex_desktop_followup/controls.h"

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_followup/delivery.h"
#include "codex_desktop_ipc/codex_desktop_ipc.h"
#include "common/utf8.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

namespace wrenfold::codex_desktop_followup {

namespace fs = std::filesystem;
using codex_protocol::CodexCompanionApprovalsReviewer;
using codex_protocol::CodexCompanionNamedApprovalPolicy;
using codex_protocol::CodexCompanionRunSettings;
using Error = CodexDesktopFollowupError;

namespace {

// The runtime under its mutex, or `RuntimeUnavailable` once a fault poisoned it.
FollowupResult<RuntimeGuard> locked(const CodexDesktopFollowupState& followups) {
    // The guard is returned by value, so the mutex passes to the caller; on the poisoned path it
    // is released as this function returns.
    auto runtime = followups.lock();
    if (runtime.poisoned()) return fail(Error::RuntimeUnavailable);
    return runtime;
}

// The common start of a command on a thread: its working directory looked up again, before any
// lock, then the runtime under its mutex.
struct ThreadFrame {
    // A copy taken before the lock, so it stays usable whatever the activity state does while the
    // command runs.
    fs::path directory;
    // The guard lives as long as the frame: a command keeps its frame to its end, and a reference
    // from `held()` must not outlive it.
    RuntimeGuard runtime;
    // Hands out a mutable runtime from a const frame, as the frame only carries the guard and the
    // runtime is not part of it.
    [[nodiscard]] FollowupRuntime& held() const { return *runtime; }
};

FollowupResult<ThreadFrame> thread_frame(const codex_desktop_activity::CodexDesktopActivityState& activity,
                                         const CodexDesktopFollowupState& followups, const std::string& thread_id) {
    // A failed lookup returns its own error unchanged, and the runtime is not touched.
    auto directory = exact_observed_thread_cwd(activity, thread_id);
    if (!directory) return fail(directory.error());
    auto runtime = locked(followups);
    if (!runtime) return fail(runtime.error());
    return ThreadFrame{std::move(*directory), std::move(*runtime)};
}

// True while an account switch runs or its reconciliation is still owed. The listings and the file
// search do not use it: they test the switch alone, so a reconciliation left open does not block
// them.
bool flag_raised(const FollowupRuntime& runtime) {
    return runtime.account_switch_in_progress || runtime.reconciliation_required;
}

// Whether a command refuses a thread whose last delivery has an unknown outcome.
enum class UnknownDelivery : std::uint8_t { Allowed, Refused };

// The start of a command on a thread's turn: the thread's frame, refused while a switch or its
// checkpoint stands, the runtime drained, then refused while realtime voice or a reservation holds
// the thread. Realtime voice runs on the turn; acting on the turn would end the conversation
// under the user.
FollowupResult<ThreadFrame> turn_frame(const codex_desktop_activity::CodexDesktopActivityState& activity,
                                       const CodexDesktopFollowupState& followups, const std::string& thread_id,
                                       UnknownDelivery unknown) {
    auto frame = thread_frame(activity, followups, thread_id);
    if (!frame) return fail(frame.error());
    FollowupRuntime& held = frame->held();
    // Tested before the drain, so a command arriving during a switch leaves the runtime as it
    // found it.
    if (flag_raised(held)) return fail(Error::TargetChanged);
    if (auto drained = drain_runtime(held); !drained) return fail(drained.error());
    // The sets are read after the drain, because draining may change what is recorded. Starting
    // voice passes `Refused`; the stop button passes `Allowed`, so a turn can still be interrupted
    // when the outcome of a delivery is not known.
    if (unknown == UnknownDelivery::Refused && held.unknown_deliveries.contains(thread_id)) {
        return fail(Error::DeliveryOutcomeUnknown);
    }
    // This also refuses a second voice start on the same thread, since the first one put it in
    // `realtime_threads`.
    if (held.realtime_threads.contains(thread_id) || held.reserved_threads.contains(thread_id)) {
        return fail(Error::TargetChanged);
    }
    return frame;
}

// Returns a copy rather than a reference into the map, so a caller can compare it after a later
// call has changed or erased the entry.
std::optional<std::string> recorded_turn(const FollowupRuntime& runtime, const std::string& thread_id) {
    const auto found = runtime.active_turns.find(thread_id);
    if (found == runtime.active_turns.end()) return std::nullopt;
    return found->second;
}

// The repository a working directory belongs to: the nearest folder, from it upwards, holding
// ".git" as a file (a worktree's or a submodule's) or a directory.
std::optional<fs::path> repository_root(const fs::path& start) {
    // From "/w/app/src" with "/w/app/.git" present, the first pass looks for "/w/app/src/.git",
    // the second finds "/w/app/.git" and returns "/w/app". The loop has no condition of its own;
    // it ends at a match or at the top.
    for (fs::path folder = start;; folder = folder.parent_path()) {
        std::error_code error;
        // The non-throwing form is used, so a missing or unreadable ".git" counts as not found and
        // the walk goes on upwards. `status` follows links, so a link to a directory or file
        // matches too.
        const auto status = fs::status(folder / ".git", error);
        if (!error && (fs::is_directory(status) || fs::is_regular_file(status))) return folder;
        // The parent of a root is the root itself, so without this test the walk would never end.
        if (folder == folder.root_path() || folder.parent_path() == folder) return std::nullopt;
    }
}

// Adds one folder's definitions to the shared `agents` list. `names` is carried from folder to
// folder, which is what gives earlier folders precedence: a name seen in a nearer folder cannot be
// inserted again. A folder that is missing or cannot be listed adds nothing and is not an error.
void scan_agents(const fs::path& folder, std::string_view scope, std::set<std::string>& names,
                 std::vector<CodexDesktopAgentDto>& agents) {
    if (agents.size() >= max_collected_agents) return;
    std::error_code error;
    // `symlink_status` looks at the entry itself, so a link to a directory is not a directory here
    // and is skipped.
    if (!fs::is_directory(fs::symlink_status(folder, error)) || error) return;
    // Folders above this one may still be links. Resolving them gives `read_agent_file` the
    // canonical root it needs to check each entry against.
    const fs::path root = fs::canonical(folder, error);
    if (error) return;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    // An error part way through the listing drops the whole folder, so no partial set of entries
    // is taken for the full one.
    if (error) return;
    // Directory iteration has no defined order. Sorting first makes it predictable which of two
    // files with the same name wins, and which entries are kept when the limit is reached.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& left, const fs::path& right) { return left.native() < right.native(); });
    for (const auto& entry : entries) {
        auto agent = read_agent_file(entry, root, scope);
        // A name is claimed only once its file has been read successfully, so a rejected file does
        // not hide a good definition of the same name in a later folder.
        if (!agent || !names.insert(agent->name).second) continue;
        agents.push_back(std::move(*agent));
        if (agents.size() >= max_collected_agents) return;
    }
}

// The limit counts bytes, not characters: 512 bytes pass and 513 do not. Text that is not valid
// UTF-8 is refused, as is any code point `is_control_character` matches, so a query holding a tab
// or line break fails.
bool valid_file_search_query(std::string_view query) {
    if (query.size() > max_file_search_query_bytes) return false;
    const auto decoded = common::decode_utf8(query);
    return decoded && std::none_of(decoded->begin(), decoded->end(),
                                   [](const common::CodePoint& point) { return is_control_character(point.value); });
}

// An id of the desktop app's router as an approval answer may name it.
bool valid_external_id(std::string_view id) {
    // The bound is in bytes: 128 pass, 129 do not. An embedded NUL is refused although
    // `string_view` could carry it.
    return !id.empty() && id.size() <= max_external_approval_id_bytes && id.find('\0') == std::string_view::npos;
}

// The resumed thread's running turn against the one recorded before: a recorded turn must still
// be the one running.
bool same_turn(const std::optional<std::string>& remembered, const std::optional<std::string>& reported) {
    // With nothing remembered any report is accepted. With "a" remembered, a report of "a" passes,
    // while "b" or no running turn at all fails.
    return !remembered || remembered == reported;
}

}  // namespace

std::vector<CodexDesktopAccessModeCapabilityDto> access_mode_capabilities() {
    return {
        {CodexDesktopAccessMode::Inherit, "Current task", "Keep the exact Codex task access settings", true},
        {CodexDesktopAccessMode::Ask, "Workspace", "Write in the workspace and ask when needed", true},
        {CodexDesktopAccessMode::FullAccess, "Full access", "Unrestricted filesystem access without approval prompts",
         true},
    };
}

// Works from the approval policy to the sandbox, and a mode is named only when all its parts
// match. Never asking within a workspace-write sandbox, for example, is neither of the two named
// modes and comes out as `Inherit`.
CodexDesktopAccessMode current_access_mode(const CodexCompanionRunSettings& settings) {
    const auto* named = std::get_if<CodexCompanionNamedApprovalPolicy>(&settings.approval_policy);
    if (named == nullptr) return CodexDesktopAccessMode::Inherit;
    // The reviewer is not looked at here: when approvals are never asked, it makes no difference
    // who would answer them.
    if (*named == CodexCompanionNamedApprovalPolicy::Never &&
        std::holds_alternative<codex_protocol::CodexCompanionDangerFullAccess>(settings.sandbox)) {
        return CodexDesktopAccessMode::FullAccess;
    }
    // The reviewer does count here, because on-request approvals that go to someone other than the
    // user do not match what the "Workspace" mode offers.
    if (*named == CodexCompanionNamedApprovalPolicy::OnRequest &&
        std::holds_alternative<codex_protocol::CodexCompanionWorkspaceWrite>(settings.sandbox) &&
        settings.approvals_reviewer == CodexCompanionApprovalsReviewer::User) {
        return CodexDesktopAccessMode::Ask;
    }
    return CodexDesktopAccessMode::Inherit;
}

FollowupResult<CodexDesktopRunControlsResponseDto> current_run_controls_response(
    const CodexCompanionRunSettings& settings, const std::vector<codex_protocol::CodexModelCapability>& models) {
    // The settings are checked against the list before anything is built, so the reply cannot name
    // a current model that is absent from its own `models`. The model id then comes from the
    // capability found, not from the settings.
    auto current = validate_current_model_capability(settings, models);
    if (!current) return fail(current.error());
    CodexDesktopRunControlsResponseDto response;
    response.models = models;
    response.access_modes = access_mode_capabilities();
    response.current = CodexDesktopCurrentRunConfigDto{current->id,
                                                       settings.reasoning_effort,
                                                       settings.service_tier,
                                                       current_access_mode(settings),
                                                       settings.approval_policy,
                                                       settings.approvals_reviewer,
                                                       settings.sandbox};
    return response;
}

// For "/w/app/src" in a repository at "/w/app" this scans "/w/app/src/.codex/agents", then
// "/w/app/.codex/agents", then the "agents" folder of the Codex home. The order of the scans is
// the order of precedence.
std::vector<CodexDesktopAgentDto> collect_agents(const fs::path& working_directory, const fs::path& codex_home) {
    std::error_code error;
    fs::path start = fs::canonical(working_directory, error);
    // A working directory that cannot be resolved is used as given, so the agents of the Codex
    // home are still collected.
    if (error) start = working_directory;
    const auto repository = repository_root(start);

    std::set<std::string> names;
    std::vector<CodexDesktopAgentDto> agents;
    for (fs::path folder = start;; folder = folder.parent_path()) {
        scan_agents(folder / ".codex" / "agents", "repo", names, agents);
        // Tested after the scan, so the repository root's own folder is included, and outside a
        // repository the working directory is scanned exactly once.
        if (!repository || folder == *repository || folder.parent_path() == folder) break;
    }
    scan_agents(codex_home / "agents", "user", names, agents);
    return agents;
}

// Resumes the thread through the companion and reports the settings that come back, so the reply
// reflects Codex's own view and not a remembered one. The mutex is held from the first check to
// the reply, which keeps the recorded turn comparable with the one reported.
FollowupResult<CodexDesktopRunControlsResponseDto> run_controls(const CodexDesktopFollowupState& followups,
                                                                const std::string& thread_id,
                                                                const fs::path& working_directory) {
    auto runtime = locked(followups);
    if (!runtime) return fail(runtime.error());
    if (flag_raised(**runtime)) return fail(Error::TargetChanged);
    if (auto drained = drain_runtime(**runtime); !drained) return fail(drained.error());
    // The switch is tested again after the drain, together with the reservation, which can only be
    // judged on the drained state.
    if ((*runtime)->account_switch_in_progress || (*runtime)->reserved_threads.contains(thread_id)) {
        return fail(Error::TargetChanged);
    }
    if ((*runtime)->unknown_deliveries.contains(thread_id)) return fail(Error::DeliveryOutcomeUnknown);
    // Read after the drain, so a turn already seen to end is no longer expected to run, and before
    // the resume, whose report it is compared with.
    const auto remembered = recorded_turn(**runtime, thread_id);
    if (auto opened = ensure_companion_session(**runtime); !opened) return fail(opened.error());
    if (!(*runtime)->companion) return fail(Error::RuntimeUnavailable);

    auto resumed = (*runtime)->companion->resume_companion_thread_for_followup_with_settings(
        thread_id, working_directory.string());
    if (!resumed) {
        invalidate_control_session(**runtime, resumed.error());
        return fail(followup_error_for_app_server_kind(resumed.error()));
    }
    auto models = cached_model_capabilities(**runtime);
    if (!models) return fail(models.error());

    // The page offers controls for the next turn of the task it shows; a turn that ended or
    // changed unseen means it shows another state than the task is in.
    const auto& reported = resumed->binding.active_turn_id;
    // Checked before the map is updated, so a refusal leaves the recorded turn as it was.
    if (!same_turn(remembered, reported)) return fail(Error::TargetChanged);
    // The report replaces the record in both directions: a running turn is stored, and none
    // running removes the entry.
    if (reported) {
        (*runtime)->active_turns.insert_or_assign(thread_id, *reported);
    } else {
        (*runtime)->active_turns.erase(thread_id);
    }
    return current_run_controls_response(resumed->settings, *models);
}

// Only looks up the directory. The runtime mutex is taken inside `run_controls`, so it must not be
// held here.
FollowupResult<CodexDesktopRunControlsResponseDto> codex_desktop_run_controls(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopRunControlsRequest& request) {
    auto directory = exact_observed_thread_cwd(activity, request.thread_id);
    if (!directory) return fail(directory.error());
    return run_controls(followups, request.thread_id, *directory);
}

// Builds the reply in two independent halves, agents from the disk and skills from the companion.
// It starts from `thread_frame` and not `turn_frame`, as listing does not act on a turn and may
// run while realtime voice does.
FollowupResult<CodexDesktopSkillsResponseDto> list_codex_desktop_skills(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopComposerCapabilitiesRequest& request) {
    auto frame = thread_frame(activity, followups, request.thread_id);
    if (!frame) return fail(frame.error());
    FollowupRuntime& held = frame->held();
    if (auto drained = drain_runtime(held); !drained) return fail(drained.error());
    // Only the switch moves the companion to other homes; a checkpoint left by an earlier one
    // does not change what this folder offers.
    if (held.account_switch_in_progress || held.reserved_threads.contains(request.thread_id)) {
        return fail(Error::TargetChanged);
    }

    CodexDesktopSkillsResponseDto response;
    response.agents = collect_agents(frame->directory, held.codex_home);
    // The agents come from files, so they are offered even when Codex cannot list the skills.
    const auto without_skills = [&](Error error) -> FollowupResult<CodexDesktopSkillsResponseDto> {
        if (response.agents.empty()) return fail(error);
        return std::move(response);
    };
    if (auto opened = ensure_companion_session(held); !opened) return without_skills(opened.error());
    if (!held.companion) return fail(Error::RuntimeUnavailable);
    auto skills = held.companion->list_skills(frame->directory.string(), request.force_reload);
    if (!skills) {
        // Dropped after a failed request, so the next command has to obtain a companion through
        // `ensure_companion_session` again.
        held.companion.reset();
        return without_skills(followup_error_for_app_server_kind(skills.error()));
    }
    response.skills = enabled_skills(std::move(*skills));
    return response;
}

FollowupResult<CodexDesktopFileSearchResponseDto> search_codex_desktop_files(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopFileSearchRequest& request) {
    auto directory = exact_observed_thread_cwd(activity, request.thread_id);
    if (!directory) return fail(directory.error());
    // The query is judged before the mutex is taken, so bad input is refused without waiting for a
    // command that holds it.
    if (!valid_file_search_query(request.query)) return fail(Error::InputsInvalid);
    auto runtime = locked(followups);
    if (!runtime) return fail(runtime.error());
    if (auto drained = drain_runtime(**runtime); !drained) return fail(drained.error());
    if ((*runtime)->account_switch_in_progress || (*runtime)->reserved_threads.contains(request.thread_id)) {
        return fail(Error::TargetChanged);
    }
    if (auto opened = ensure_companion_session(**runtime); !opened) return fail(opened.error());
    if (!(*runtime)->companion) return fail(Error::RuntimeUnavailable);
    auto found = (*runtime)->companion->fuzzy_file_search(directory->string(), request.query);
    if (!found) {
        (*runtime)->companion.reset();
        return fail(followup_error_for_app_server_kind(found.error()));
    }

    // A file and a link to it inside the folder resolve to one path; the page refuses a list
    // whose paths repeat, so the second is skipped rather than losing every match.
    CodexDesktopFileSearchResponseDto response;
    // Holds the paths already kept, in the form relative to the task's folder, since that is the
    // form the page compares.
    std::set<std::string> paths;
    for (const auto& raw : *found) {
        auto result = redacted_file_result(*directory, raw);
        // A hit that fails the confinement check is skipped and its error discarded, so one bad
        // hit does not fail the search.
        if (!result || !paths.insert(result->path).second) continue;
        response.files.push_back(std::move(*result));
        // The limit counts kept files, not raw hits: of 60 hits with 15 skipped, all 45 others are
        // returned.
        if (response.files.size() >= max_file_search_results) break;
    }
    return response;
}

// Settles which turn to stop before stopping it. The turn the page lists comes first, then the
// recorded one; unless the companion already knows that turn as running on this thread, Codex is
// asked by resuming the thread.
FollowupResult<CodexDesktopFollowupStatusDto> interrupt_codex_desktop_followup(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopInterruptRequest& request) {
    // The stop button stops what the page shows running, which may be a turn that neither the
    // runtime nor the companion saw start. Taken before the runtime, as the listings never hold
    // the tail cache while they wait for the runtime.
    auto listed = activity.listed_active_turn(request.thread_id);
    // An error means the listing could not be read. A successful but empty answer means only that
    // no turn is listed, and the recorded turn is tried next.
    if (!listed) return fail(Error::RuntimeUnavailable);
    auto frame = turn_frame(activity, followups, request.thread_id, UnknownDelivery::Allowed);
    if (!frame) return fail(frame.error());
    FollowupRuntime& held = frame->held();
    const fs::path& directory = frame->directory;

    auto turn = *listed ? *listed : recorded_turn(held, request.thread_id);
    // False without a companion, so passing this test also proves there is one to send the
    // interrupt to.
    const auto companion_runs = [&](const std::string& id) {
        if (!held.companion) return false;
        const auto& known = held.companion->active_turns();
        const auto found = known.find(request.thread_id);
        return found != known.end() && found->second == id;
    };
    if (!turn || !companion_runs(*turn)) {
        // Codex itself says which turn runs on the thread; a listed turn it does not name there
        // belongs to another thread or has ended.
        if (auto opened = ensure_companion_session(held); !opened) return fail(opened.error());
        if (!held.companion) return fail(Error::RuntimeUnavailable);
        auto resumed = held.companion->resume_companion_thread_for_followup(request.thread_id, directory.string());
        if (!resumed) {
            drop_companion(held);
            return fail(followup_error_for_app_server_kind(resumed.error()));
        }
        // With "t1" listed and "t2" reported, the page shows another turn than the one running, so
        // nothing is stopped. With none listed, the reported turn is taken even if the record
        // named a different one.
        if (!resumed->active_turn_id || (*listed && *resumed->active_turn_id != **listed)) {
            return fail(Error::TargetChanged);
        }
        turn = resumed->active_turn_id;
    }
    // Recorded before the interrupt is sent, and not erased on success: an accepted interrupt is
    // not yet the end of the turn, so the status returned below is built with it still recorded.
    held.active_turns.insert_or_assign(request.thread_id, *turn);
    if (auto interrupted = held.companion->interrupt_turn(request.thread_id, *turn); !interrupted) {
        drop_companion(held);
        return fail(followup_error_for_app_server_kind(interrupted.error()));
    }
    return status_for(held);
}

// Passes the page's session description to the companion and returns its answer. The thread is
// marked in `realtime_threads` only on success, and from then on `turn_frame` refuses it.
FollowupResult<std::string> start_codex_desktop_realtime_voice(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopRealtimeStartRequest& request) {
    auto frame = turn_frame(activity, followups, request.thread_id, UnknownDelivery::Refused);
    if (!frame) return fail(frame.error());
    FollowupRuntime& held = frame->held();
    const fs::path& directory = frame->directory;
    if (auto opened = ensure_companion_session(held); !opened) return fail(opened.error());
    const auto remembered = recorded_turn(held, request.thread_id);
    if (!held.companion) return fail(Error::RuntimeUnavailable);

    auto resumed = held.companion->resume_companion_thread_for_followup(request.thread_id, directory.string());
    if (!resumed) return fail(followup_error_for_app_server_kind(resumed.error()));
    // Voice would run on the turn found here, so a recorded turn that has ended or been replaced
    // stops the start before anything is sent.
    if (!same_turn(remembered, resumed->active_turn_id)) return fail(Error::TargetChanged);
    auto answer = held.companion->start_realtime_voice(resumed->thread_id, request.sdp);
    if (!answer) {
        held.companion.reset();
        // Conversations on other threads ran over the same companion, so their marks go with it;
        // left behind, they would keep those threads refused.
        held.realtime_threads.clear();
        return fail(followup_error_for_app_server_kind(answer.error()));
    }
    held.realtime_threads.insert(request.thread_id);
    return std::move(*answer);
}

// Uses `thread_frame` because `turn_frame` refuses a thread with realtime voice, which is the very
// state this command needs.
FollowupResult<void> stop_codex_desktop_realtime_voice(
    const codex_desktop_activity::CodexDesktopActivityState& activity, const CodexDesktopFollowupState& followups,
    const CodexDesktopRealtimeStopRequest& request) {
    auto frame = thread_frame(activity, followups, request.thread_id);
    if (!frame) return fail(frame.error());
    FollowupRuntime& held = frame->held();
    if (flag_raised(held)) return fail(Error::TargetChanged);
    // The erase is both the check and the change: a thread without voice gives 0 and is refused.
    // The mark is gone before the companion is asked, so a failed stop does not leave the thread
    // blocked, and a second stop gets `TargetChanged`.
    if (held.realtime_threads.erase(request.thread_id) == 0) return fail(Error::TargetChanged);
    if (!held.companion) return fail(Error::RuntimeUnavailable);
    if (auto stopped = held.companion->stop_realtime_voice(request.thread_id); !stopped) {
        held.companion.reset();
        held.realtime_threads.clear();
        return fail(followup_error_for_app_server_kind(stopped.error()));
    }
    return {};
}

// Needs no working directory, as the approval recorded in the runtime already carries its thread,
// turn and item.
FollowupResult<CodexDesktopFollowupStatusDto> respond_codex_desktop_followup_approval(
    const CodexDesktopFollowupState& followups, const CodexDesktopFollowupApprovalRequest& request) {
    auto runtime = locked(followups);
    if (!runtime) return fail(runtime.error());
    FollowupRuntime& held = **runtime;
    if (flag_raised(held)) return fail(Error::TargetChanged);
    // Drained before the lookup, so the answer is matched against the approvals pending now and
    // not those of the last command.
    if (auto drained = drain_runtime(held); !drained) return fail(drained.error());
    // The id in the form it was asked with: the number 7 is not the text "7".
    const auto found = held.pending_approvals.find(request.request_id);
    if (found == held.pending_approvals.end()) return fail(Error::ApprovalUnavailable);
    // A copy, so its fields stay valid through the companion call and the erase below, whatever
    // happens to the map entry.
    const PendingApprovalBinding binding = found->second;
    if (binding.thread_id != request.thread_id || binding.turn_id != request.turn_id ||
        binding.item_id != request.item_id) {
        return fail(Error::ApprovalUnavailable);
    }
    if (!held.companion) return fail(Error::ApprovalUnavailable);
    if (auto answered = held.companion->respond_to_approval(binding.request_id, binding.thread_id, binding.turn_id,
                                                            binding.item_id, request.decision);
        !answered) {
        return fail(followup_error_for_app_server_kind(answered.error()));
    }
    // Erased only after the companion took the answer; every earlier return leaves the approval
    // pending, so the page can try again.
    held.pending_approvals.erase(binding.request_id);
    return status_for(held);
}

namespace {

// The SQLite home, which names the desktop app's router socket, copied under the mutex.
FollowupResult<fs::path> router_home(const CodexDesktopFollowupState& followups) {
    auto runtime = locked(followups);
    if (!runtime) return fail(runtime.error());
    return (*runtime)->sqlite_home;
}

}  // namespace

// Success has two forms: an empty optional when nothing waits, and a filled one otherwise. A
// router that cannot be asked is an error, so the page can tell it from a task with no approval.
FollowupResult<std::optional<CodexDesktopFollowupApprovalDto>> inspect_external_approval(
    const CodexDesktopFollowupState& followups, const std::string& thread_id) {
    if (!valid_external_id(thread_id)) return fail(Error::TargetChanged);
    auto home = router_home(followups);
    if (!home) return fail(home.error());
    auto pending = codex_desktop_ipc::inspect_external_approval(*home, thread_id);
    if (!pending) return fail(Error::RuntimeUnavailable);
    if (!*pending) return std::optional<CodexDesktopFollowupApprovalDto>();
    const auto& approval = **pending;
    return std::optional(CodexDesktopFollowupApprovalDto{approval.request_id, approval.conversation_id,
                                                         approval.turn_id, approval.item_id, approval.kind,
                                                         approval.reason, true});
}

FollowupResult<void> respond_external_approval(const CodexDesktopFollowupState& followups,
                                               const CodexDesktopExternalApprovalResponseRequest& request) {
    if (!valid_external_id(request.thread_id) || !valid_external_id(request.turn_id) ||
        !valid_external_id(request.item_id)) {
        return fail(Error::TargetChanged);
    }
    auto home = router_home(followups);
    if (!home) return fail(home.error());
    // The desktop app may have moved on since the page looked: answer only the request it saw.
    auto pending = codex_desktop_ipc::inspect_external_approval(*home, request.thread_id);
    // Unlike the inspection, a failed look and an empty one give the same error here, as in both
    // cases there is no request to answer.
    if (!pending || !*pending) return fail(Error::ApprovalUnavailable);
    const auto& approval = **pending;
    // All four must match. The same request id with another kind, for instance, is refused, since
    // the decision was made on what the page displayed.
    if (approval.request_id != request.request_id || approval.turn_id != request.turn_id ||
        approval.item_id != request.item_id || approval.kind != request.kind) {
        return fail(Error::ApprovalUnavailable);
    }
    // Sends the approval just read from the desktop app, not one rebuilt from the page's fields;
    // the page supplies only the decision.
    if (!codex_desktop_ipc::respond_external_approval(*home, approval, request.decision)) {
        return fail(Error::ApprovalUnavailable);
    }
    return {};
}

}  // namespace wrenfold::codex_desktop_followup
