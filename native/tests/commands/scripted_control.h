/*
 * Requests become log lines through `note`, and answers come off the front of a queue through
 * `next`, so what was asked and what is answered are kept apart. The session owns nothing but a
 * shared pointer to its record, so whoever scripted it can add results while the session is in use
 * and read the log after it is gone. State reads leave no trace, and catalog synchronizations are
 * counted instead of logged. The queues and the log have no lock: with more than one thread, the
 * caller must order its own access to them.
 */
#pragma once

// A managed session that talks to no child, for tests of the provider runtime. Its record holds
// what the session answers (one queue of results per operation, first first), the state it
// reports and its drains, and keeps a log of every request it was asked to make, so a test sees
// what reached a session, in which order and with which arguments. Two sessions may share one log,
// their entries named apart, to show the order of a move between them.
//
// An operation without a scripted result succeeds when it returns nothing and refuses with
// `Rejected` when it would return a value; a drain without a script hands out nothing.

#include "codex_sessions/codex_sessions.h"
#include "codex_sessions/managed_control.h"
#include "commands/runtime_service.h"
#include "domain/domain.h"
#include "usage/usage.h"

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace wrenfold::tests {

using codex_protocol::CodexAppServerError;
using codex_sessions::CodexLiveProfile;

// Each element is a success or an error, so one queue can mix both: an error followed by a handle
// makes the first call fail and the second succeed.
template <typename T>
using Scripted = std::deque<Result<T, CodexAppServerError>>;

using CallLog = std::vector<std::string>;

// The atomic members make this type neither copyable nor movable. Create it in place behind a
// shared pointer and fill in the fields there.
struct ScriptedRecord {
    // Kept out of the log so that synchronizations do not shift the entries a test compares.
    std::atomic<int> synchronized{0};
    // Cleared when the session is destroyed and not set again by it, so the record tells whether
    // the runtime still holds the session.
    std::atomic<bool> alive{true};

    // How this session's entries begin in the log.
    std::string name = "session";
    // Each record starts with a log of its own, so `note` can write without a null check. To share
    // one, assign the pointer before the first request; entries written earlier stay in the old
    // log.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    // What `current_state` reports; a test sets what the session would report after its call.
    codex_sessions::CodexManagedState state = codex_sessions::CodexManagedState::Idle;

    Scripted<codex_protocol::CodexThreadHandle> threads;
    // start_turn, start_turn_with_options, both skill turns and steer_turn.
    Scripted<codex_protocol::CodexTurnHandle> turns;
    Scripted<void> interrupts;
    Scripted<void> transfer_checks;
    // This is the one transfer step that refuses when unscripted, because it returns text. The
    // check, the recovery and the release succeed on an empty queue, so a test of a whole move has
    // to queue a value here.
    Scripted<std::string> resumes;
    Scripted<void> recoveries;
    Scripted<void> releases;
    Scripted<codex_protocol::CodexForkHandle> forks;
    Scripted<void> archives;
    Scripted<codex_protocol::CodexReviewHandle> reviews;
    Scripted<std::vector<codex_protocol::CodexModelCapability>> models;
    Scripted<std::vector<codex_protocol::CodexSkillMetadata>> skills;
    Scripted<std::string> realtime_answers;
    Scripted<void> realtime_stops;
    Scripted<void> approval_answers;
    // Plain drains rather than results: draining has no way to report an error.
    std::deque<codex_sessions::CodexLifecycleDrain> drains;
    Scripted<CodexLiveProfile> refreshes;
    // Run inside `refresh_profile` before it answers, on the caller's thread: what a test does
    // while a usage refresh waits on Codex.
    std::function<void()> during_refresh;

    // This session's entries in the shared log, without the name.
    [[nodiscard]] std::vector<std::string> calls() const {
        std::vector<std::string> mine;
        // The trailing space keeps a name from matching a longer one: "a " does not begin "ab
        // start_turn". Names sharing a log must differ, and none may continue another after a
        // space, as "a" and "a b" would. With the name "session", the entry "session
        // interrupt_turn t1 u1" comes back as "interrupt_turn t1 u1".
        const std::string prefix = name + " ";
        for (const auto& entry : *log) {
            if (entry.starts_with(prefix)) mine.push_back(entry.substr(prefix.size()));
        }
        return mine;
    }
};

// GCC 12 takes the vector inside a moved Result for uninitialised when `next` is inlined into the
// overrides at -O1, a false warning.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
class ScriptedControl final : public codex_sessions::ManagedCodexControl {
public:
    // The record must not be null: the destructor and the scripted overrides go through it
    // unchecked.
    explicit ScriptedControl(std::shared_ptr<ScriptedRecord> record) : m_record(std::move(record)) {}
    // The record is still held while this body runs, since members are released only afterwards,
    // so the write is valid even when the session is the last owner.
    ~ScriptedControl() override { m_record->alive = false; }

    // Read afresh on each call, so a change to the record shows at the next query without touching
    // the session.
    [[nodiscard]] codex_sessions::CodexManagedState current_state() const override { return m_record->state; }
    Result<void, CodexAppServerError> synchronize_shared_thread_catalog() override {
        // There is no queue for this operation, so it cannot be made to fail.
        ++m_record->synchronized;
        return {};
    }
    Result<CodexLiveProfile, CodexAppServerError> refresh_profile(codex_sessions::UnixMillis fetched_at) override {
        note("refresh_profile", {std::to_string(fetched_at)});
        // The order matters: the request is already in the log when the hook runs, and the answer
        // is taken only afterwards, so the hook may inspect the log or queue the very result this
        // call returns.
        if (m_record->during_refresh) m_record->during_refresh();
        return next(m_record->refreshes);
    }
    Result<codex_protocol::CodexThreadHandle, CodexAppServerError> start_thread(
        std::string_view cwd, std::optional<std::string_view> model,
        std::optional<std::string_view> service_tier) override {
        // Absent options are written as "-", which keeps the argument positions fixed: a call with
        // only a directory logs "start_thread /work - -".
        note("start_thread", {cwd, shown(model), shown(service_tier)});
        return next(m_record->threads);
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> start_turn(
        std::string_view thread, std::string_view text, std::optional<std::string> effort) override {
        note("start_turn", {thread, text, shown(effort)});
        return next(m_record->turns);
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> start_turn_with_options(
        std::string_view thread, std::string_view text, const codex_sessions::CodexTurnOptions& options) override {
        note("start_turn_with_options", {thread, text, shown(options.effort), tier(options)});
        // The turn operations draw on one queue, so results go out in call order whatever the
        // operation: with A and B queued, this call takes A and a following `steer_turn` takes B.
        return next(m_record->turns);
    }
    Result<void, CodexAppServerError> validate_idle_thread_transfer_source(std::string_view thread) const override {
        note("validate_idle_thread_transfer_source", {thread});
        // A const method can still consume a result, because const covers the pointer and not the
        // record behind it.
        return next(m_record->transfer_checks);
    }
    Result<std::string, CodexAppServerError> resume_idle_thread_for_transfer(std::string_view thread,
                                                                             std::string_view cwd) override {
        note("resume_idle_thread_for_transfer", {thread, cwd});
        return next(m_record->resumes);
    }
    Result<void, CodexAppServerError> recover_failed_thread_transfer_start(std::string_view thread,
                                                                           std::string_view cwd) override {
        note("recover_failed_thread_transfer_start", {thread, cwd});
        return next(m_record->recoveries);
    }
    Result<void, CodexAppServerError> release_idle_thread_after_transfer(std::string_view thread) override {
        note("release_idle_thread_after_transfer", {thread});
        return next(m_record->releases);
    }
    Result<codex_protocol::CodexForkHandle, CodexAppServerError> fork_thread(
        std::string_view thread, std::optional<std::string_view> last_turn) override {
        note("fork_thread", {thread, shown(last_turn)});
        return next(m_record->forks);
    }
    Result<void, CodexAppServerError> archive_thread(std::string_view thread) override {
        note("archive_thread", {thread});
        return next(m_record->archives);
    }
    Result<std::vector<codex_protocol::CodexModelCapability>, CodexAppServerError> list_model_capabilities(
        bool include_hidden) override {
        // The flag is logged as a word, so true reads "hidden" and false "visible".
        note("list_model_capabilities", {include_hidden ? "hidden" : "visible"});
        return next(m_record->models);
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> start_skill_turn(
        std::string_view thread, std::string_view text, std::string_view name, std::string_view path,
        std::optional<std::string> effort) override {
        note("start_skill_turn", {thread, text, name, path, shown(effort)});
        return next(m_record->turns);
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> start_skill_turn_with_options(
        std::string_view thread, std::string_view text, std::string_view name, std::string_view path,
        const codex_sessions::CodexTurnOptions& options) override {
        note("start_skill_turn_with_options", {thread, text, name, path, shown(options.effort), tier(options)});
        return next(m_record->turns);
    }
    Result<codex_protocol::CodexTurnHandle, CodexAppServerError> steer_turn(std::string_view thread,
                                                                            std::string_view expected,
                                                                            std::string_view text) override {
        note("steer_turn", {thread, expected, text});
        return next(m_record->turns);
    }
    Result<void, CodexAppServerError> interrupt_turn(std::string_view thread, std::string_view turn) override {
        note("interrupt_turn", {thread, turn});
        return next(m_record->interrupts);
    }
    Result<std::string, CodexAppServerError> start_realtime_voice(std::string_view thread,
                                                                  std::string_view offer) override {
        note("start_realtime_voice", {thread, offer});
        return next(m_record->realtime_answers);
    }
    Result<void, CodexAppServerError> stop_realtime_voice(std::string_view thread) override {
        note("stop_realtime_voice", {thread});
        return next(m_record->realtime_stops);
    }
    Result<std::vector<codex_protocol::CodexSkillMetadata>, CodexAppServerError> list_skills(std::string_view cwd,
                                                                                             bool force) override {
        note("list_skills", {cwd, force ? "reload" : "cached"});
        return next(m_record->skills);
    }
    Result<codex_protocol::CodexReviewHandle, CodexAppServerError> start_uncommitted_changes_review(
        std::string_view thread) override {
        note("start_uncommitted_changes_review", {thread});
        return next(m_record->reviews);
    }
    codex_sessions::CodexLifecycleDrain drain_lifecycle_events() override {
        note("drain_lifecycle_events", {});
        // Polling more often than scripted is harmless: further calls get an empty drain, though
        // each one still adds a log entry.
        if (m_record->drains.empty()) return {};
        auto drain = std::move(m_record->drains.front());
        m_record->drains.pop_front();
        return drain;
    }
    Result<void, CodexAppServerError> respond_to_approval(codex_protocol::CodexRequestId request_id,
                                                          std::string_view thread, std::string_view turn,
                                                          std::string_view item,
                                                          codex_protocol::CodexApprovalDecision decision) override {
        // The id is logged as its JSON text, so a string id keeps its quotes in the entry.
        const std::string id = request_id.to_json().dump();
        note("respond_to_approval", {id, thread, turn, item, codex_protocol::approval_decision_text(decision)});
        return next(m_record->approval_answers);
    }
    [[nodiscard]] std::string debug_text() const override { return "ScriptedControl"; }

private:
    // Returns an owned string. The temporaries last until the end of the calling statement, so the
    // views `note` receives stay valid while it builds the entry.
    static std::string shown(const std::optional<std::string_view>& text) {
        return text ? std::string(*text) : std::string("-");
    }
    static std::string shown(const std::optional<std::string>& text) { return text ? *text : std::string("-"); }
    static std::string tier(const codex_sessions::CodexTurnOptions& options) {
        return options.service_tier ? std::string(codex_protocol::service_tier_text(*options.service_tier))
                                    : std::string("-");
    }

    // Joins name, operation and arguments with single spaces and no quoting: `start_turn` on "t1"
    // with the text "go on" and no effort gives "session start_turn t1 go on -". An argument with
    // spaces therefore cannot be told from two arguments. It is const so that const overrides can
    // log too.
    void note(std::string_view operation, std::initializer_list<std::string_view> arguments) const {
        std::string entry = m_record->name + " " + std::string(operation);
        for (const auto argument : arguments) entry += " " + std::string(argument);
        m_record->log->push_back(std::move(entry));
    }

    template <typename T>
    static Result<T, CodexAppServerError> next(Scripted<T>& queue) {
        if (queue.empty()) {
            // Chosen at compile time, because for a value type `return {}` could pass off a
            // default-made value as a success.
            if constexpr (std::is_void_v<T>) {
                return {};
            } else {
                return fail(CodexAppServerError::Rejected);
            }
        }
        // Moved out before the pop, which destroys the element. Each result answers one call, then
        // the default applies again: a void operation scripted with a single error fails once and
        // succeeds from then on.
        auto result = std::move(queue.front());
        queue.pop_front();
        return result;
    }

    std::shared_ptr<ScriptedRecord> m_record;
};
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace wrenfold::tests
