/*
 * Adapts the shared follow-up state to the `RuntimeDesktopSide` interface, so callers work with
 * plain holds, strings and outcomes instead of the state's own types. Requests are forwarded to
 * one state held by reference, and a refusal comes back as text. A granted reservation is wrapped
 * in a type-erased hold and lasts until the caller drops it. The relaunch alone bypasses the state
 * and goes to a free function.
 */
#include "commands/runtime_target.h"

#include <utility>

namespace wrenfold::commands {
namespace {

namespace followup = codex_desktop_followup;

// Dropping it drops the follow-up state's own reservation, which releases what it holds.
template <typename Reservation>
class ReservationHold final : public RuntimeHold {
public:
    explicit ReservationHold(Reservation reservation) : m_reservation(std::move(reservation)) {}

private:
    Reservation m_reservation;
};

// The reservation type is deduced, so whatever the state hands out ends up behind the same
// `RuntimeHold` pointer. Ownership moves in with it, and the caller's pointer becomes the only
// thing keeping the reservation.
template <typename Reservation>
std::unique_ptr<RuntimeHold> hold(Reservation reservation) {
    return std::make_unique<ReservationHold<Reservation>>(std::move(reservation));
}

class FollowupDesktopSide final : public RuntimeDesktopSide {
public:
    explicit FollowupDesktopSide(const followup::CodexDesktopFollowupState& followups) : m_followups(followups) {}

    Result<std::unique_ptr<RuntimeHold>, std::string> begin_account_switch() override {
        auto reservation = m_followups.begin_account_switch();
        // A refusal returns before a hold exists, so the caller has nothing to release.
        if (!reservation) return fail(std::move(reservation.error()));
        return hold(std::move(*reservation));
    }
    Result<CliHandoffReservation, std::string> reserve_cli_session_for_switch(
        std::string_view thread_id, const std::filesystem::path& cwd) override {
        // A turn running on the thread does not stop a switch: the switch restarts its runtime.
        auto reservation = m_followups.reserve_cli_session(thread_id, cwd, false, true);
        if (!reservation) return fail(std::move(reservation.error()));
        // The flag travels beside the hold, because the hold's erased type gives no way to ask for
        // it later.
        const bool full_access = reservation->yolo;
        return CliHandoffReservation{hold(std::move(reservation->reservation)), full_access};
    }
    Result<void, std::string> mark_reconciliation_required() override {
        return m_followups.mark_reconciliation_required();
    }
    Result<void, std::string> clear_reconciliation_after_verified_switch() override {
        return m_followups.clear_reconciliation_after_verified_switch();
    }
    Result<void, std::string> rebind_codex_homes(const std::filesystem::path& codex_home,
                                                 const std::filesystem::path& sqlite_home) override {
        auto rebound = m_followups.rebind_codex_homes(codex_home, sqlite_home);
        // The state's own error is replaced by this fixed sentence, unlike the other methods here,
        // which pass its text on.
        if (!rebound) return fail(std::string("the Codex homes could not be rebound"));
        return {};
    }
    Result<CompanionThreadCheck, std::string> verify_cli_thread(std::string_view thread_id,
                                                                const std::filesystem::path& cwd) override {
        auto resumed = m_followups.verify_cli_session_for_switch(thread_id, cwd);
        if (!resumed) return fail(std::move(resumed.error()));
        // Flattens the nested result into one record. Its parts can be moved out because `resumed`
        // is local and not read again.
        return CompanionThreadCheck{std::move(resumed->binding.thread_id), std::move(resumed->binding.active_turn_id),
                                    std::move(resumed->settings)};
    }
    DesktopRelaunchOutcome relaunch_codex_desktop(const std::filesystem::path& codex_home,
                                                  const std::filesystem::path& sqlite_home) override {
        return codex_desktop_relaunch::relaunch_codex_desktop(codex_home, sqlite_home);
    }

private:
    const followup::CodexDesktopFollowupState& m_followups;
};

}  // namespace

// The returned object keeps a reference and owns nothing of the state, so `followups` must outlive
// it.
std::unique_ptr<RuntimeDesktopSide> followup_desktop_side(const followup::CodexDesktopFollowupState& followups) {
    return std::make_unique<FollowupDesktopSide>(followups);
}

}  // namespace wrenfold::commands
