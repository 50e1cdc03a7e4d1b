/*
 * Stands in for the desktop and the CLI around an account switch, so a test can script refusals
 * and read back the order of calls. A test fills a record, hands it to the fake as a shared
 * pointer and reads the same record afterwards. Locks and reservations come back as hold objects
 * whose destructors undo the state change, so the log also shows when they were let go. The
 * records start with a log and a lock flag of their own; for one common order a test must point
 * both at the same objects.
 */
#pragma once

// The two neighbours of the runtime application, for tests: a desktop side that keeps the
// follow-up state's switch flag, its reserved threads, its homes and the reconciliation marker,
// and a CLI side that keeps receipts in memory with the set of sessions still running. Every
// call is written to one log that both share, in the order made, and every outcome can be
// scripted per call (a queue per operation, first first; an empty queue succeeds).

#include "commands/runtime_target.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wrenfold::tests {

using RuntimeLog = std::vector<std::string>;

// Full access, ask, and a settings object of its own for inherit.
inline codex_protocol::CodexCompanionRunSettings run_settings(commands::CodexAccessMode mode) {
    using namespace codex_protocol;
    // Inherit keeps these starting values, untrusted approval with a read-only sandbox, which
    // match neither of the other two modes, so a test can tell all three apart.
    CodexCompanionRunSettings settings{
        .model = "gpt-test",
        .reasoning_effort = std::nullopt,
        .service_tier = std::nullopt,
        .approval_policy = CodexCompanionNamedApprovalPolicy::Untrusted,
        .approvals_reviewer = CodexCompanionApprovalsReviewer::User,
        .sandbox = CodexCompanionReadOnly{},
    };
    if (mode == commands::CodexAccessMode::FullAccess) {
        settings.approval_policy = CodexCompanionNamedApprovalPolicy::Never;
        settings.sandbox = CodexCompanionDangerFullAccess{};
    } else if (mode == commands::CodexAccessMode::Ask) {
        settings.approval_policy = CodexCompanionNamedApprovalPolicy::OnRequest;
        settings.sandbox = CodexCompanionWorkspaceWrite{};
    }
    return settings;
}

// The record can outlive the fake: a hold keeps a shared pointer to it, so dropping a hold after
// the fake is gone still logs and undoes its change.
struct DesktopSideRecord {
    std::shared_ptr<RuntimeLog> log = std::make_shared<RuntimeLog>();
    // Whether the CLI side's lock is held, shared with that side: the desktop side must never be
    // called under it, and a call that is gets "under the CLI lock" in the log.
    std::shared_ptr<bool> cli_locked = std::make_shared<bool>(false);
    bool switch_flag = false;
    bool marker = false;
    std::set<std::string> reserved;
    std::filesystem::path codex_home;
    std::filesystem::path sqlite_home;

    // false: that call is refused.
    std::deque<bool> begin_outcomes;
    std::deque<bool> reserve_outcomes;
    std::deque<bool> mark_outcomes;
    std::deque<bool> clear_outcomes;
    std::deque<bool> rebind_outcomes;
    std::deque<bool> verify_outcomes;
    std::deque<commands::DesktopRelaunchOutcome> relaunch_outcomes;
    // The access mode a thread runs with, per thread, for the reservation and each verification;
    // the first of a thread's queue is used and dropped while more than one is left.
    std::map<std::string, std::deque<commands::CodexAccessMode>> access_modes;
    // Run once at the start of every relaunch, as another thread might act meanwhile.
    std::function<void()> during_relaunch;

    [[nodiscard]] commands::CodexAccessMode access_mode(const std::string& thread) {
        // A thread that was never scripted gets an empty queue here and counts as Inherit. With
        // Ask, FullAccess queued, the first call returns Ask and drops it, and later calls keep
        // returning FullAccess, because the last entry stays.
        auto& modes = access_modes[thread];
        if (modes.empty()) return commands::CodexAccessMode::Inherit;
        const auto mode = modes.front();
        if (modes.size() > 1) modes.pop_front();
        return mode;
    }
};

// T can be deduced from the queue alone, so a caller may pass {} as the fallback for an optional
// and get nullopt, meaning no error. Queueing true, false makes the first call succeed, the second
// fail and the third use the fallback.
template <typename T>
T next_outcome(std::deque<T>& outcomes, T otherwise) {
    if (outcomes.empty()) return otherwise;
    T outcome = outcomes.front();
    outcomes.pop_front();
    return outcome;
}

class FakeDesktopSide final : public commands::RuntimeDesktopSide {
public:
    explicit FakeDesktopSide(std::shared_ptr<DesktopSideRecord> record) : m_record(std::move(record)) {}

    Result<std::unique_ptr<commands::RuntimeHold>, std::string> begin_account_switch() override {
        // Logged before the checks, so a refused attempt shows up too. An already raised flag
        // refuses first and leaves the scripted outcome in its queue for the next call.
        note("begin switch");
        if (m_record->switch_flag || !next_outcome(m_record->begin_outcomes, true)) return fail(std::string("held"));
        m_record->switch_flag = true;
        // The caller owns the switch through this hold; destroying it logs "end switch" and lowers
        // the flag, on error paths as well.
        return std::unique_ptr<commands::RuntimeHold>(
            std::make_unique<Hold>(m_record, "end switch", [](auto& r) { r.switch_flag = false; }));
    }
    Result<commands::CliHandoffReservation, std::string> reserve_cli_session_for_switch(
        std::string_view thread_id, const std::filesystem::path& cwd) override {
        const std::string thread(thread_id);
        note("reserve " + thread + " " + cwd.string());
        if (!m_record->switch_flag || m_record->reserved.contains(thread) ||
            !next_outcome(m_record->reserve_outcomes, true)) {
            return fail(std::string("refused"));
        }
        m_record->reserved.insert(thread);
        // Uses up one access mode, and only once the reservation is granted. With Ask, FullAccess
        // queued, the reservation reports no full access and the first verification then sees
        // FullAccess.
        const bool full = m_record->access_mode(thread) == commands::CodexAccessMode::FullAccess;
        return commands::CliHandoffReservation{
            std::make_unique<Hold>(m_record, "release " + thread, [thread](auto& r) { r.reserved.erase(thread); }),
            full};
    }
    Result<void, std::string> mark_reconciliation_required() override {
        note("mark");
        if (!next_outcome(m_record->mark_outcomes, true)) return fail(std::string("not written"));
        m_record->marker = true;
        return {};
    }
    Result<void, std::string> clear_reconciliation_after_verified_switch() override {
        note("clear");
        if (!m_record->switch_flag || !next_outcome(m_record->clear_outcomes, true)) {
            return fail(std::string("not cleared"));
        }
        m_record->marker = false;
        return {};
    }
    Result<void, std::string> rebind_codex_homes(const std::filesystem::path& codex_home,
                                                 const std::filesystem::path& sqlite_home) override {
        // Only the last path component is logged: homes /a/one and /b/two give "rebind one two".
        // Homes that differ only in a parent folder look alike in the log, so compare the stored
        // paths for those.
        note("rebind " + codex_home.filename().string() + " " + sqlite_home.filename().string());
        if (!next_outcome(m_record->rebind_outcomes, true)) return fail(std::string("not rebound"));
        m_record->codex_home = codex_home;
        m_record->sqlite_home = sqlite_home;
        return {};
    }
    Result<commands::CompanionThreadCheck, std::string> verify_cli_thread(std::string_view thread_id,
                                                                          const std::filesystem::path&) override {
        const std::string thread(thread_id);
        note("verify " + thread);
        // The flag and the reservation are checked before the queue, so a call made out of order
        // fails without using up a scripted outcome.
        if (!m_record->switch_flag || !m_record->reserved.contains(thread) ||
            !next_outcome(m_record->verify_outcomes, true)) {
            return fail(std::string("not verified"));
        }
        return commands::CompanionThreadCheck{thread, std::nullopt, run_settings(m_record->access_mode(thread))};
    }
    commands::DesktopRelaunchOutcome relaunch_codex_desktop(const std::filesystem::path& codex_home,
                                                            const std::filesystem::path& sqlite_home) override {
        note("relaunch " + codex_home.filename().string() + " " + sqlite_home.filename().string());
        // The hook runs before the outcome is taken, so it can still queue the outcome of this
        // very relaunch. The check is needed since calling an empty std::function throws.
        if (m_record->during_relaunch) m_record->during_relaunch();
        return next_outcome(m_record->relaunch_outcomes, commands::DesktopRelaunchOutcome::Relaunched);
    }

private:
    class Hold final : public commands::RuntimeHold {
    public:
        Hold(std::shared_ptr<DesktopSideRecord> record, std::string entry, std::function<void(DesktopSideRecord&)> undo)
            : m_record(std::move(record)), m_entry(std::move(entry)), m_undo(std::move(undo)) {}
        ~Hold() override {
            // Written straight to the log and not through note, so a release under the CLI lock
            // gets no warning entry. The entry comes before the undo.
            m_record->log->push_back(m_entry);
            m_undo(*m_record);
        }

    private:
        std::shared_ptr<DesktopSideRecord> m_record;
        std::string m_entry;
        std::function<void(DesktopSideRecord&)> m_undo;
    };

    void note(std::string entry) const {
        if (*m_record->cli_locked) m_record->log->push_back("under the CLI lock");
        m_record->log->push_back(std::move(entry));
    }

    std::shared_ptr<DesktopSideRecord> m_record;
};

// Point log and locked at the desktop record's log and cli_locked to get one order of calls and
// the lock warning; otherwise the desktop side never sees this lock.
struct CliSideRecord {
    std::shared_ptr<RuntimeLog> log = std::make_shared<RuntimeLog>();
    std::vector<codex_cli_sessions::CodexCliSessionReceipt> receipts;
    std::set<std::string> running;
    std::uint64_t rejected = 0;
    std::shared_ptr<bool> locked = std::make_shared<bool>(false);

    std::deque<bool> lock_outcomes;
    // In these queues an entry is the error to return and nullopt is success, while in the bool
    // queues false refuses.
    std::deque<std::optional<codex_cli_sessions::CodexCliSessionError>> partition_outcomes;
    std::deque<std::optional<codex_cli_sessions::CodexCliSessionError>> remove_outcomes;
    std::deque<std::optional<codex_cli_sessions::CodexCliSessionError>> replace_outcomes;
    // What each replacement was asked: the yolo flags by session, from the verification.
    std::vector<codex_cli_sessions::YoloMap> replacement_yolo;
};

class FakeCliSide final : public commands::RuntimeCliSide {
public:
    explicit FakeCliSide(std::shared_ptr<CliSideRecord> record) : m_record(std::move(record)) {}

    Result<std::unique_ptr<commands::RuntimeHold>, codex_cli_sessions::CodexCliSessionError> lock() override {
        note("cli lock");
        // A refused lock is logged as tried, but leaves the flag down and returns no hold, so no
        // "cli unlock" follows.
        if (!next_outcome(m_record->lock_outcomes, true)) {
            return fail(codex_cli_sessions::CodexCliSessionError::RegistryUnavailable);
        }
        *m_record->locked = true;
        return std::unique_ptr<commands::RuntimeHold>(std::make_unique<Unlock>(m_record));
    }
    codex_cli_sessions::LoadedReceipts load_receipts() override {
        note("load");
        return {m_record->receipts, m_record->rejected};
    }
    Result<codex_cli_sessions::OwnedReceiptPartition, codex_cli_sessions::CodexCliSessionError> partition(
        std::vector<codex_cli_sessions::CodexCliSessionReceipt> receipts) override {
        note("partition");
        if (auto error = next_outcome(m_record->partition_outcomes, {})) return fail(*error);
        codex_cli_sessions::OwnedReceiptPartition split;
        // Receipts whose session is in the running set go to owned, the rest to stale, both in
        // input order. With s1 and s2 passed and only s2 running, s2 is owned and s1 is stale.
        for (auto& receipt : receipts) {
            (m_record->running.contains(receipt.session_id) ? split.owned : split.stale).push_back(std::move(receipt));
        }
        return split;
    }
    Result<void, codex_cli_sessions::CodexCliSessionError> remove_receipt(std::string_view session_id) override {
        note("remove " + std::string(session_id));
        if (auto error = next_outcome(m_record->remove_outcomes, {})) return fail(*error);
        std::erase_if(m_record->receipts,
                      [session_id](const auto& receipt) { return receipt.session_id == session_id; });
        return {};
    }
    Result<void, codex_cli_sessions::CodexCliSessionError> replace_owned_sessions(
        const std::vector<codex_cli_sessions::CodexCliSessionReceipt>& owned, const std::filesystem::path& codex_home,
        const std::filesystem::path& sqlite_home, const codex_cli_sessions::YoloMap& replacement_yolo,
        const codex_cli_sessions::YoloMap&) override {
        note("replace " + std::to_string(owned.size()) + " " + codex_home.filename().string() + " " +
             sqlite_home.filename().string());
        // Kept before the scripted error is looked at, so a failed replacement is recorded too and
        // the list has one entry per call.
        m_record->replacement_yolo.push_back(replacement_yolo);
        if (auto error = next_outcome(m_record->replace_outcomes, {})) return fail(*error);
        // On success the new homes go to every receipt in the record, not just those passed in
        // owned; on a scripted error none changes.
        for (auto& receipt : m_record->receipts) {
            receipt.codex_home = codex_home;
            receipt.sqlite_home = sqlite_home;
        }
        return {};
    }

private:
    class Unlock final : public commands::RuntimeHold {
    public:
        explicit Unlock(std::shared_ptr<CliSideRecord> record) : m_record(std::move(record)) {}
        ~Unlock() override {
            m_record->log->push_back("cli unlock");
            *m_record->locked = false;
        }

    private:
        std::shared_ptr<CliSideRecord> m_record;
    };

    void note(std::string entry) const { m_record->log->push_back(std::move(entry)); }

    std::shared_ptr<CliSideRecord> m_record;
};

}  // namespace wrenfold::tests
