/*
 * Runs one Codex app-server connection as a session: it checks input, sends a request under a
 * fresh id, reads the answer and only then updates its own ledgers. The ledgers hold the owned
 * threads, the active turn per thread, the pending and resolved approvals and the finished turns,
 * and the overall state is derived from them or set directly after a call. Most thread calls go
 * through owned_thread_id first, so a thread has to be started, forked, resumed or opened by a
 * review before it can be used. The free functions at the end connect, read the profile on fixed
 * early ids and either drop the connection or wrap it in a session. The counter and ledgers are
 * changed without locking here, so calls must not overlap.
 */
#include "codex_sessions/managed_session.h"

#include "codex_app_server/codex_app_server.h"
#include "codex_protocol/codex_protocol.h"
#include "common/parallel.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace wrenfold::codex_sessions {

using codex_app_server::default_request_timeout;
using codex_app_server::discover_codex_executable;
using codex_protocol::app_server_identifier_bytes;
using codex_protocol::app_server_name_bytes;
using codex_protocol::commit_approval_answer;
using codex_protocol::control_path;
using codex_protocol::control_value;
using codex_protocol::file_search_matches_from_result;
using codex_protocol::fork_handle;
using codex_protocol::fuzzy_file_search_params;
using codex_protocol::ModelCatalogueListing;
using codex_protocol::ModelListingStep;
using codex_protocol::prepare_approval_answer;
using codex_protocol::review_start_handle;
using codex_protocol::same_path_components;
using codex_protocol::skills_from_result;
using codex_protocol::skills_list_params;
using codex_protocol::text_user_input;
using codex_protocol::thread_start_handle;
using codex_protocol::turn_start_handle;
using codex_protocol::turn_steer_handle;
using codex_protocol::validate_companion_followup_resume_response;
using codex_protocol::validate_companion_resume_response;

// These are the lower-case spellings; debug_text below has its own table with the enumerator
// names.
std::string_view managed_state_text(CodexManagedState state) {
    switch (state) {
        case CodexManagedState::Idle: return "idle";
        case CodexManagedState::Running: return "running";
        case CodexManagedState::RequiresInput: return "requires_input";
        case CodexManagedState::Complete: return "complete";
        case CodexManagedState::Error: return "error";
    }
    // Reached only by a value outside the listed enumerators, which gives an empty text.
    return {};
}

// Takes over a connection that has already used some request ids, so next_request_id must lie
// beyond them. open_managed_session passes 4 after ids 1 to 3 are gone.
CodexManagedSession::CodexManagedSession(AppServerConnection connection, CodexProfileSpec profile,
                                         std::int64_t next_request_id)
    : m_connection(std::move(connection)), m_profile(std::move(profile)), m_next_request_id(next_request_id) {}

// Reads the profile again over the live connection with two consecutive ids. With the counter at
// 4, the account goes out as 4, the rate limits as 5, and the next request gets 6.
Result<CodexLiveProfile, CodexAppServerError> CodexManagedSession::refresh(UnixMillis fetched_at) {
    // Two ids are needed, so the top value is refused here: adding 1 to it would overflow a signed
    // integer. One below the top still works and leaves the counter at the top.
    if (m_next_request_id < 0 || m_next_request_id == std::numeric_limits<std::int64_t>::max()) {
        return fail(CodexAppServerError::Protocol);
    }
    const std::int64_t account_id = m_next_request_id;
    const std::int64_t rate_limits_id = m_next_request_id + 1;
    // Both ids are used up whatever the reading gives; the counter saturates rather than wrap.
    m_next_request_id = rate_limits_id == std::numeric_limits<std::int64_t>::max() ? rate_limits_id
                                                                                   : rate_limits_id + 1;
    return read_profile_from_connection(m_connection, m_profile, fetched_at, account_id, rate_limits_id);
}

// Replaces the profile once the account's principal is known. The fingerprint must be present, and
// the account id, home and credential generation must match the current profile, so a session
// cannot be switched to a different account under a running child.
Result<void, CodexAppServerError> CodexManagedSession::bind_verified_profile(CodexProfileSpec spec) {
    // Homes match when both are absent or both are present with the same path components; one
    // present and one absent is a mismatch.
    const bool same_home = (!spec.codex_home && !m_profile.codex_home) ||
                           (spec.codex_home && m_profile.codex_home &&
                            same_path_components(*spec.codex_home, *m_profile.codex_home));
    if (spec.mode != domain::ProviderMode::CodexManaged || !spec.principal_binding.principal_fingerprint ||
        spec.account_id != m_profile.account_id || !same_home ||
        spec.credential_generation != m_profile.credential_generation) {
        return fail(CodexAppServerError::ProfileMismatch);
    }
    // The old profile is replaced whole, and only after the checks, so a refused spec leaves the
    // session as it was.
    m_profile = std::move(spec);
    return {};
}

// The common way out for the session's numbered requests. The id is taken before sending and is
// not given back on failure, so a late answer to a failed request cannot be mistaken for the
// answer to the next one.
Result<nlohmann::json, CodexAppServerError> CodexManagedSession::request(std::string_view method,
                                                                         nlohmann::json params) {
    if (m_next_request_id < 0) return fail(CodexAppServerError::Protocol);
    const std::int64_t id = m_next_request_id;
    // Stops at the top value, since incrementing past it would be signed overflow.
    if (m_next_request_id < std::numeric_limits<std::int64_t>::max()) ++m_next_request_id;
    return m_connection.request(id, method, std::move(params));
}

// Gate for calls on an existing thread. It returns the checked id, which callers then use for
// requests and ledger keys in place of the raw argument.
Result<std::string, CodexAppServerError> CodexManagedSession::owned_thread_id(std::string_view thread_id) const {
    auto checked = control_value(thread_id, app_server_identifier_bytes);
    // A malformed id and an unowned one give the same RejectedInput, so the error does not tell a
    // caller which of the two it was.
    if (!checked || !m_owned_threads.contains(*checked)) return fail(CodexAppServerError::RejectedInput);
    return checked;
}

// Scans the entries because the thread id sits in the value and not in the key. It expects an id
// that owned_thread_id has already checked.
bool CodexManagedSession::has_pending_approval_for(std::string_view thread_id) const {
    return std::any_of(m_pending_approvals.begin(), m_pending_approvals.end(),
                       [&](const auto& entry) { return entry.second.thread_id == thread_id; });
}

// Derives the state by priority: a pending approval outranks an active turn, and Idle is what is
// left. With one approval on one thread and a turn on another, the result is RequiresInput.
// Complete and Error are not produced here, so calling this overwrites them.
void CodexManagedSession::recompute_state() {
    if (!m_pending_approvals.empty()) {
        m_state = CodexManagedState::RequiresInput;
    } else if (!m_active_turns.empty()) {
        m_state = CodexManagedState::Running;
    } else {
        m_state = CodexManagedState::Idle;
    }
}

void CodexManagedSession::remember_resolved_approval(CodexRequestId request_id) {
    m_resolved_approvals.remember_resolved_approval(std::move(request_id));
}

namespace {
// As many turns as the approvals remembered: far more than Codex reports late on.
constexpr std::size_t max_finished_turns = 256;
}  // namespace

// Both ids must match, so the same turn id under another thread does not count.
bool CodexManagedSession::turn_finished(std::string_view thread_id, std::string_view turn_id) const {
    return std::any_of(m_finished_turns.begin(), m_finished_turns.end(),
                       [&](const auto& finished) { return finished.first == thread_id && finished.second == turn_id; });
}

// Keeps a bounded first-in, first-out memory of finished turns.
void CodexManagedSession::remember_finished_turn(const std::string& thread_id, const std::string& turn_id) {
    // A turn reported twice is kept once, so repeats cannot push older turns out.
    if (turn_finished(thread_id, turn_id)) return;
    // Room is made before adding, which holds the size at 256: the 257th distinct turn drops the
    // first one.
    if (m_finished_turns.size() == max_finished_turns) m_finished_turns.pop_front();
    m_finished_turns.emplace_back(thread_id, turn_id);
}

// Input is checked in full before the request, so a bad path or name costs no request id. The
// thread becomes owned only once the answer has been read as a valid handle.
Result<CodexThreadHandle, CodexAppServerError> CodexManagedSession::start_thread(
    std::string_view working_directory, std::optional<std::string_view> model,
    std::optional<std::string_view> service_tier) {
    auto cwd = control_path(working_directory);
    if (!cwd) return fail(cwd.error());
    nlohmann::json params{{"cwd", *cwd}};
    // The two optional settings share one loop; an absent one is skipped and its key does not
    // appear in the request.
    for (const auto& [key, value] : {std::pair{"model", model}, std::pair{"serviceTier", service_tier}}) {
        if (!value) continue;
        auto checked = control_value(*value, app_server_name_bytes);
        if (!checked) return fail(checked.error());
        params[key] = *checked;
    }
    auto result = request("thread/start", std::move(params));
    if (!result) return fail(result.error());
    auto handle = thread_start_handle(*result);
    if (!handle) return fail(handle.error());
    m_owned_threads.insert(handle->thread_id);
    // A new thread leaves the whole session idle, even while another thread runs a turn.
    m_state = CodexManagedState::Idle;
    return handle;
}

Result<CodexTurnHandle, CodexAppServerError> CodexManagedSession::start_turn(std::string_view thread_id,
                                                                             std::string_view text,
                                                                             std::optional<std::string> effort) {
    // The plain form is the options form with no service tier, so both follow the same path.
    return start_turn_with_options(thread_id, text, CodexTurnOptions{std::move(effort), std::nullopt});
}

Result<CodexTurnHandle, CodexAppServerError> CodexManagedSession::start_turn_with_options(
    std::string_view thread_id, std::string_view text, const CodexTurnOptions& options) {
    // The text is turned into an input item first; a bad text is therefore reported ahead of an
    // unowned thread.
    auto item = text_user_input(text);
    if (!item) return fail(item.error());
    return start_turn_with_inputs(thread_id, {std::move(*item)}, options);
}

// Where plain and skill turns meet. Ownership, effort and service tier are handled here once for
// both, and a failure before the answer is read leaves the ledgers unchanged.
Result<CodexTurnHandle, CodexAppServerError> CodexManagedSession::start_turn_with_inputs(
    std::string_view thread_id, std::vector<nlohmann::json> inputs, const CodexTurnOptions& options) {
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    nlohmann::json params{{"threadId", *thread}, {"input", std::move(inputs)}};
    if (options.effort) {
        auto effort = control_value(*options.effort, app_server_name_bytes);
        if (!effort) return fail(effort.error());
        params["effort"] = *effort;
    }
    // Fast is the one tier that is sent; an absent or different tier leaves the key out.
    if (options.service_tier == CodexServiceTier::Fast) params["serviceTier"] = "fast";
    auto result = request("turn/start", std::move(params));
    if (!result) return fail(result.error());
    auto handle = turn_start_handle(*result);
    if (!handle) return fail(handle.error());
    // One turn is kept per thread, so a new start overwrites the previous entry. Steering or
    // interrupting with the older turn id is refused from then on.
    m_active_turns[*thread] = handle->turn_id;
    m_state = CodexManagedState::Running;
    return handle;
}

// Builds two input items, the skill and then the prompt text, and hands them to
// start_turn_with_inputs. Name, path and prompt are checked before the thread's ownership is.
Result<CodexTurnHandle, CodexAppServerError> CodexManagedSession::start_skill_turn_with_options(
    std::string_view thread_id, std::string_view prompt, std::string_view skill_name, std::string_view skill_path,
    const CodexTurnOptions& options) {
    auto name = control_value(skill_name, app_server_name_bytes);
    if (!name) return fail(name.error());
    auto path = control_path(skill_path);
    if (!path) return fail(path.error());
    auto text = text_user_input(prompt);
    if (!text) return fail(text.error());
    nlohmann::json skill{{"type", "skill"}, {"name", *name}, {"path", *path}};
    return start_turn_with_inputs(thread_id, {std::move(skill), std::move(*text)}, options);
}

// Adds text to a turn that is already running. The ledger entry is not rewritten, since it must
// already equal the expected id for the request to go out.
Result<CodexTurnHandle, CodexAppServerError> CodexManagedSession::steer_turn(std::string_view thread_id,
                                                                             std::string_view expected_turn_id,
                                                                             std::string_view text) {
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    auto expected = control_value(expected_turn_id, app_server_identifier_bytes);
    if (!expected) return fail(expected.error());
    const auto active = m_active_turns.find(*thread);
    // Refused locally when no turn is recorded or a different one is. If the ledger holds turn B
    // and the caller expects turn A, nothing is sent.
    if (active == m_active_turns.end() || active->second != *expected) return fail(CodexAppServerError::RejectedInput);
    auto item = text_user_input(text);
    if (!item) return fail(item.error());
    // array() forces a JSON array around the single item; bare braces would leave its shape to the
    // brace rules of the language and the library.
    auto result = request("turn/steer", nlohmann::json{{"threadId", *thread},
                                                       {"expectedTurnId", *expected},
                                                       {"input", nlohmann::json::array({std::move(*item)})}});
    if (!result) return fail(result.error());
    // The expected id is handed over with the answer, so the handle is read against the turn that
    // was meant to be steered.
    auto handle = turn_steer_handle(*result, *expected);
    if (!handle) return fail(handle.error());
    m_state = CodexManagedState::Running;
    return handle;
}

// Asks the server to stop the recorded active turn. Success means the request was accepted; the
// turn stays in m_active_turns and the state is unchanged, so a caller that wants it gone must
// remove it, as recover_failed_thread_transfer_start does.
Result<void, CodexAppServerError> CodexManagedSession::interrupt_turn(std::string_view thread_id,
                                                                      std::string_view turn_id) {
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    auto turn = control_value(turn_id, app_server_identifier_bytes);
    if (!turn) return fail(turn.error());
    const auto active = m_active_turns.find(*thread);
    if (active == m_active_turns.end() || active->second != *turn) return fail(CodexAppServerError::RejectedInput);
    auto result = request("turn/interrupt", nlohmann::json{{"threadId", *thread}, {"turnId", *turn}});
    if (!result) return fail(result.error());
    // The content is not used, but its shape is checked: an empty object passes, while null or a
    // string is a protocol error.
    if (!result->is_object()) return fail(CodexAppServerError::Protocol);
    return {};
}

// Copies an owned thread into a new one that this session then owns as well. Without last_turn_id
// the key is left out of the request.
Result<CodexForkHandle, CodexAppServerError> CodexManagedSession::fork_thread(
    std::string_view thread_id, std::optional<std::string_view> last_turn_id) {
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    nlohmann::json params{{"threadId", *thread}};
    if (last_turn_id) {
        auto last = control_value(*last_turn_id, app_server_identifier_bytes);
        if (!last) return fail(last.error());
        params["lastTurnId"] = *last;
    }
    auto result = request("thread/fork", std::move(params));
    if (!result) return fail(result.error());
    auto handle = fork_handle(*result);
    if (!handle) return fail(handle.error());
    // A fork that names a thread we already own would merge two threads' ledgers.
    if (m_owned_threads.contains(handle->thread_id)) return fail(CodexAppServerError::Protocol);
    m_owned_threads.insert(handle->thread_id);
    // A fork may come back with a turn already running; recording it lets steer_turn and
    // interrupt_turn accept it.
    if (handle->active_turn_id) {
        m_active_turns[handle->thread_id] = *handle->active_turn_id;
        m_state = CodexManagedState::Running;
    } else if (m_pending_approvals.empty() && m_active_turns.empty()) {
        m_state = CodexManagedState::Idle;
    }
    return handle;
}

// Gives up a thread after the server has agreed to archive it. A failed request leaves ownership
// in place, so the call can be repeated.
Result<void, CodexAppServerError> CodexManagedSession::archive_thread(std::string_view thread_id) {
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    // An approval still waiting on this thread would outlive its owner in the ledger, so it has to
    // be answered first. An active turn is no bar; its entry is removed below.
    if (has_pending_approval_for(*thread)) return fail(CodexAppServerError::RejectedInput);
    auto result = request("thread/archive", nlohmann::json{{"threadId", *thread}});
    if (!result) return fail(result.error());
    if (!result->is_object()) return fail(CodexAppServerError::Protocol);
    m_owned_threads.erase(*thread);
    m_active_turns.erase(*thread);
    // Approvals left at this point belong to other threads, and the state is then kept as it was.
    if (m_pending_approvals.empty()) recompute_state();
    return {};
}

// The review's turn is recorded under the review thread named in the answer, not under the
// argument. If both are the same thread, the insert changes nothing and the turn entry is
// overwritten.
Result<CodexReviewHandle, CodexAppServerError> CodexManagedSession::start_uncommitted_changes_review(
    std::string_view thread_id) {
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    auto result = request("review/start",
                          nlohmann::json{{"threadId", *thread}, {"target", {{"type", "uncommittedChanges"}}}});
    if (!result) return fail(result.error());
    auto handle = review_start_handle(*result);
    if (!handle) return fail(handle.error());
    m_owned_threads.insert(handle->review_thread_id);
    m_active_turns[handle->review_thread_id] = handle->turn_id;
    m_state = CodexManagedState::Running;
    return handle;
}

Result<void, CodexAppServerError> CodexManagedSession::synchronize_shared_thread_catalog() {
    // One entry is requested and the answer's content is dropped: what counts here is whether the
    // request succeeds.
    auto result = request("thread/list", nlohmann::json{{"limit", 1}});
    if (!result) return fail(result.error());
    return {};
}

// Judges by the session's own ledgers without asking the server, so it is cheap and changes
// nothing. release_idle_thread_after_transfer relies on it too.
Result<void, CodexAppServerError> CodexManagedSession::validate_idle_managed_thread_transfer_source(
    std::string_view thread_id) const {
    if (m_profile.mode != domain::ProviderMode::CodexManaged) return fail(CodexAppServerError::RejectedInput);
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    if (m_active_turns.contains(*thread) || has_pending_approval_for(*thread)) {
        return fail(CodexAppServerError::RejectedInput);
    }
    return {};
}

Result<CodexTurnHandle, CodexAppServerError> CodexManagedSession::start_skill_turn(std::string_view thread_id,
                                                                                   std::string_view prompt,
                                                                                   std::string_view skill_name,
                                                                                   std::string_view skill_path,
                                                                                   std::optional<std::string> effort) {
    return start_skill_turn_with_options(thread_id, prompt, skill_name, skill_path,
                                         CodexTurnOptions{std::move(effort), std::nullopt});
}

// Collects the catalogue page by page. The listing carries the position between rounds, and each
// page takes a request id of its own. A failure on a later page fails the whole call and the
// earlier pages are discarded.
Result<std::vector<CodexModelCapability>, CodexAppServerError> CodexManagedSession::list_model_capabilities(
    bool include_hidden) {
    ModelCatalogueListing listing(include_hidden);
    // Ends: the listing refuses a 32nd page that still names a next one.
    for (;;) {
        auto result = request("model/list", listing.request_params());
        if (!result) return fail(result.error());
        auto step = listing.accept_page(*result);
        if (!step) return fail(step.error());
        if (*step == ModelListingStep::Done) return listing.take_models();
    }
}

// The helper checks the directory while building the parameters, so a refusal there uses no
// request id. No thread is involved, and the ledgers stay as they are.
Result<std::vector<CodexSkillMetadata>, CodexAppServerError> CodexManagedSession::list_skills(
    std::string_view working_directory, bool force_reload) {
    auto params = skills_list_params(working_directory, force_reload);
    if (!params) return fail(params.error());
    auto result = request("skills/list", std::move(*params));
    if (!result) return fail(result.error());
    return skills_from_result(*result);
}

// Same pattern as list_skills: build, send, read. It needs no owned thread.
Result<std::vector<CodexFuzzyFileResult>, CodexAppServerError> CodexManagedSession::fuzzy_file_search(
    std::string_view root, std::string_view query) {
    auto params = fuzzy_file_search_params(root, query);
    if (!params) return fail(params.error());
    auto result = request("fuzzyFileSearch", std::move(*params));
    if (!result) return fail(result.error());
    return file_search_matches_from_result(*result);
}

// Works in two stages: the start request must succeed, then the answer for this thread is awaited
// on the same connection. The first stage's result content is not used.
Result<std::string, CodexAppServerError> CodexManagedSession::start_realtime_voice(std::string_view thread_id,
                                                                                   std::string_view offer) {
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    auto params = realtime_start_params(*thread, offer);
    if (!params) return fail(params.error());
    if (auto started = request(realtime_start_method, std::move(*params)); !started) return fail(started.error());
    // The wait counts from the start's answer: the answer for the thread follows it.
    const auto deadline = m_connection.deadline();
    return wait_for_realtime_answer(m_connection, *thread, deadline);
}

Result<void, CodexAppServerError> CodexManagedSession::stop_realtime_voice(std::string_view thread_id) {
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    // A successful request is enough; the content of the answer is not looked at.
    if (auto stopped = request(realtime_stop_method, realtime_stop_params(*thread)); !stopped) {
        return fail(stopped.error());
    }
    return {};
}

// Takes in a thread that this session may not own yet, which is why the id is checked with
// control_value and not with owned_thread_id. Both homes must be set in the profile, or the call
// is refused before anything is sent.
Result<std::string, CodexAppServerError> CodexManagedSession::resume_idle_thread_for_transfer(
    std::string_view thread_id, std::string_view working_directory) {
    if (m_profile.mode != domain::ProviderMode::CodexManaged || !m_profile.codex_home || !m_profile.sqlite_home) {
        return fail(CodexAppServerError::RejectedInput);
    }
    auto thread = control_value(thread_id, app_server_identifier_bytes);
    if (!thread) return fail(thread.error());
    auto directory = control_path(working_directory);
    if (!directory) return fail(directory.error());
    auto result = request("thread/resume", nlohmann::json{{"threadId", *thread}});
    if (!result) return fail(result.error());
    // The answer is checked against the thread and directory that were asked for, and ownership is
    // granted only afterwards. A refused answer leaves the ledgers alone.
    auto accepted = validate_companion_resume_response(*result, *thread, *directory);
    if (!accepted) return fail(accepted.error());
    m_owned_threads.insert(*accepted);
    // The thread is taken in as idle, so a turn left over from an earlier spell in this session
    // must not count as active.
    m_active_turns.erase(*accepted);
    recompute_state();
    return accepted;
}

Result<void, CodexAppServerError> CodexManagedSession::release_idle_thread_after_transfer(std::string_view thread_id) {
    // Checked again here, not taken on trust from an earlier call, because a turn or approval may
    // have appeared since. No request is sent: releasing is purely local.
    if (auto valid = validate_idle_managed_thread_transfer_source(thread_id); !valid) return fail(valid.error());
    m_owned_threads.erase(std::string(thread_id));
    recompute_state();
    return {};
}

// Finds out from the server whether a turn is running on an owned thread after a start went wrong,
// and stops it if so. The follow-up check is used because, unlike the plain resume, its result can
// carry an active turn.
Result<void, CodexAppServerError> CodexManagedSession::recover_failed_thread_transfer_start(
    std::string_view thread_id, std::string_view working_directory) {
    if (m_profile.mode != domain::ProviderMode::CodexManaged) return fail(CodexAppServerError::RejectedInput);
    auto thread = owned_thread_id(thread_id);
    if (!thread) return fail(thread.error());
    auto directory = control_path(working_directory);
    if (!directory) return fail(directory.error());
    auto result = request("thread/resume", nlohmann::json{{"threadId", *thread}});
    if (!result) return fail(result.error());
    auto accepted = validate_companion_followup_resume_response(*result, *thread, *directory);
    if (!accepted) return fail(accepted.error());
    if (accepted->active_turn_id) {
        // The turn is recorded first so that the interrupt's own checks accept it; a failed
        // interrupt leaves it recorded, as the server still runs it.
        m_active_turns[*thread] = *accepted->active_turn_id;
        m_state = CodexManagedState::Running;
        if (auto interrupted = interrupt_turn(*thread, *accepted->active_turn_id); !interrupted) {
            return fail(interrupted.error());
        }
        // interrupt_turn leaves the entry in place, so it is removed here; otherwise the
        // recomputed state would still be Running.
        m_active_turns.erase(*thread);
    }
    recompute_state();
    return {};
}

// Answers one request made by Codex. A refusal while preparing returns before the commit, with
// nothing written and the state unchanged.
Result<void, CodexAppServerError> CodexManagedSession::respond_to_approval(CodexRequestId request_id,
                                                                           std::string_view thread_id,
                                                                           std::string_view turn_id,
                                                                           std::string_view item_id,
                                                                           CodexApprovalDecision decision) {
    auto answer = prepare_approval_answer(m_pending_approvals, m_resolved_approvals, std::move(request_id), thread_id,
                                          turn_id, item_id, decision);
    if (!answer) return fail(answer.error());
    // Resolved before the write: a write that fails half way may still have reached Codex, and a
    // second answer to the same request must never follow.
    commit_approval_answer(m_pending_approvals, m_resolved_approvals, *answer);
    // With two approvals pending, the first answer leaves RequiresInput and the second gives
    // Running, since the turn that was waiting can go on. This is set before the write, so it
    // holds even when send fails.
    m_state = m_pending_approvals.empty() ? CodexManagedState::Running : CodexManagedState::RequiresInput;
    // Sent as a message and not through request(), because this replies to Codex's own request id
    // and must not use one of ours.
    return m_connection.send(answer->message);
}

std::string debug_text(const CodexManagedSession& session) {
    // The state's numeric value is the index, so the names must stay in enumerator order and grow
    // with the enum.
    static constexpr std::array<std::string_view, 5> state_names{"Idle", "Running", "RequiresInput", "Complete",
                                                                 "Error"};
    return "CodexManagedSession { profile: " + debug_text(session.profile()) +
           ", connection: [REDACTED LIVE PROCESS], next_request_id: " + std::to_string(session.next_request_id()) +
           ", state: " + std::string(state_names[static_cast<std::size_t>(session.state())]) +
           ", owned_thread_count: " + std::to_string(session.owned_threads().size()) +
           ", pending_approval_count: " + std::to_string(session.pending_approvals().size()) + " }";
}

std::ostream& operator<<(std::ostream& out, const CodexManagedSession& session) { return out << debug_text(session); }

namespace {

// The first request id of a managed session: 1 went to the handshake, 2 and 3 to the reading.
constexpr std::int64_t first_session_request_id = 4;

bool is_managed_with_home(const CodexProfileSpec& spec) {
    return spec.mode == domain::ProviderMode::CodexManaged && spec.codex_home.has_value();
}

}  // namespace

// One-off reading without a session. It uses ids 2 and 3, as 1 went to the handshake.
Result<CodexLiveProfile, CodexAppServerError> probe(const CodexAppServerClient& client, CodexProfileSpec spec,
                                                    std::uint64_t fetched_at) {
    auto connection = client.connect(spec);
    if (!connection) return fail(connection.error());
    // The connection ends here, and the child with it, whatever the reading gave.
    return read_profile_from_connection(*connection, std::move(spec), fetched_at, 2, 3);
}

// Opens a connection that outlives the reading. If the reading fails, the local connection is
// destroyed on return and no session is made.
Result<OpenedManagedSession, CodexAppServerError> open_managed_session(const CodexAppServerClient& client,
                                                                       CodexProfileSpec spec,
                                                                       std::uint64_t fetched_at) {
    // Checked before connecting, so an unsuitable spec starts no child.
    if (!is_managed_with_home(spec)) return fail(CodexAppServerError::Rejected);
    auto connection = client.connect(spec);
    if (!connection) return fail(connection.error());
    // The spec is passed as a copy here because the session still needs it below.
    auto profile = read_profile_from_connection(*connection, spec, fetched_at, 2, 3);
    if (!profile) return fail(profile.error());
    // The connection moves into the session only after the reading is done, and the session's
    // counter starts at 4, just past the ids used so far.
    return OpenedManagedSession{CodexManagedSession{std::move(*connection), std::move(spec), first_session_request_id},
                                std::move(*profile)};
}

// Finds the executable and uses the default timeout, then follows the same path as the overload
// that takes a client.
Result<DiscoveredCodexProfile, CodexAppServerError> probe_profile(CodexProfileSpec spec, UnixMillis fetched_at) {
    return probe_profile(CodexAppServerClient{discover_codex_executable(), default_request_timeout}, std::move(spec),
                         fetched_at);
}

Result<DiscoveredCodexProfile, CodexAppServerError> probe_profile(const CodexAppServerClient& client,
                                                                  CodexProfileSpec spec, UnixMillis fetched_at) {
    // The mode decides what the caller gets: other modes yield a bare reading and a closed
    // connection, CodexManaged yields a live session with its first reading. A CodexManaged spec
    // without a home is not downgraded to a bare reading; open_managed_session refuses it with
    // Rejected.
    if (spec.mode != domain::ProviderMode::CodexManaged) {
        auto profile = probe(client, std::move(spec), fetched_at);
        if (!profile) return fail(profile.error());
        return DiscoveredCodexProfile{ProbedProfile{std::move(*profile)}};
    }
    auto opened = open_managed_session(client, std::move(spec), fetched_at);
    if (!opened) return fail(opened.error());
    return DiscoveredCodexProfile{std::move(*opened)};
}

// Probes the specs on separate threads, each with its own client and connection, so they share no
// session state. Failures are returned as elements of the vector, so one account's error does not
// replace another's result.
std::vector<Result<DiscoveredCodexProfile, CodexAppServerError>> probe_profiles(std::vector<CodexProfileSpec> specs,
                                                                                UnixMillis fetched_at) {
    // fetched_at is captured by value, which gives the readings one common time however long each
    // takes. The last callable supplies a Launch error for the helper to use as a result.
    return common::run_each_on_own_thread(
        std::move(specs), [fetched_at](CodexProfileSpec spec) { return probe_profile(std::move(spec), fetched_at); },
        []() -> Result<DiscoveredCodexProfile, CodexAppServerError> { return fail(CodexAppServerError::Launch); });
}

}  // namespace wrenfold::codex_sessions
