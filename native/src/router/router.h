#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "domain/domain.h"
#include "router/errors.h"

namespace wrenfold::router {

using domain::AccountId;
using domain::AccountKey;
using domain::AccountProfile;
using domain::EventIdentity;
using domain::TaskId;

// What a switch puts back when it is rolled back: the active account and every task owner as
// they were when the switch began.
struct RouterSnapshot {
    AccountId active_account;
    std::map<TaskId, EventIdentity> task_owners;

    bool operator==(const RouterSnapshot&) const = default;
};

// The result of a switch: the epoch it was numbered with and the identities active before and
// after. A switch to the account that is already active repeats the last epoch issued.
struct SwitchReceipt {
    std::uint64_t operation_epoch = 0;
    EventIdentity previous;
    EventIdentity current;

    bool operator==(const SwitchReceipt&) const = default;
};

// A switch that has begun and not ended: the router refuses every other switch until it is
// committed or rolled back with `restore_snapshot(operation_epoch, snapshot)`.
struct PendingSwitch {
    std::uint64_t operation_epoch = 0;
    AccountId target;
    RouterSnapshot snapshot;

    bool operator==(const PendingSwitch&) const = default;
};

// The provider runtime's picture of which Codex account is active and which identity owns each
// managed task. It holds identities only, no sessions or files. It has no lock of its own: its
// owner keeps it under the runtime's controller lock, and every operation is a plain call on the
// caller's thread.
//
// The active account is always one of the accounts: accounts are only ever added, and the active
// id is only ever set to an id that was looked up among them. Every refusal leaves the router
// exactly as it was, the epoch counter included.
class AccountSessionRouter {
public:
    // Refuses the first id met twice (`DuplicateAccount`), no profile at all (`EmptyAccounts`)
    // and an active id that is not among the profiles (`ActiveAccountMissing`).
    [[nodiscard]] static Result<AccountSessionRouter, RouterError> create(std::vector<AccountProfile> profiles,
                                                                          const AccountId& active);
    [[nodiscard]] static Result<AccountSessionRouter, RouterError> create(AccountProfile profile,
                                                                          const AccountId& active);

    // Refuses an id the router already has with `DuplicateAccount`; the profile is then dropped.
    [[nodiscard]] Result<void, RouterError> add_account(AccountProfile profile);

    // The account's profile, or null. The pointer stays valid while the router lives: profiles
    // are never removed or replaced.
    [[nodiscard]] const AccountProfile* account(const AccountId& id) const;
    [[nodiscard]] const AccountProfile* account(const AccountKey& key) const;
    [[nodiscard]] const AccountProfile& active_account() const;
    [[nodiscard]] EventIdentity active_identity() const;

    // Every account, in account id order.
    [[nodiscard]] const std::map<AccountId, AccountProfile>& accounts() const noexcept { return m_accounts; }
    // Every task's owner, in task id order.
    [[nodiscard]] const std::map<TaskId, EventIdentity>& task_owners() const noexcept { return m_task_owners; }
    // The epoch of the switch under way, if one is.
    [[nodiscard]] std::optional<std::uint64_t> pending_switch() const noexcept { return m_pending_switch; }
    // The epoch the next switch that changes the active account will take; 1 in a new router.
    [[nodiscard]] std::uint64_t next_epoch() const noexcept { return m_next_epoch; }

    // Routes a new task to the active identity and returns that identity. Refuses a task that
    // has an owner (`TaskAlreadyRouted`) and an active account that is not managed
    // (`AccountUnavailable`).
    [[nodiscard]] Result<EventIdentity, RouterError> start_task(TaskId task);
    [[nodiscard]] std::optional<EventIdentity> task_owner(const TaskId& task) const;

    // Accepts an event or a command for the task only from its owner's exact identity:
    // `UnknownTask` without an owner, `IdentityMismatch` for any other identity.
    [[nodiscard]] Result<void, RouterError> accept_task_event(const TaskId& task, const EventIdentity& identity) const;
    // Accepts like `accept_task_event`, then forgets the task's owner.
    [[nodiscard]] Result<void, RouterError> finish_task(const TaskId& task, const EventIdentity& identity);
    // Moves a task to another managed account, as when its idle thread is transferred. Refuses
    // a task without an owner (`UnknownTask`), an owner other than `expected_owner` or a new
    // owner that is not exactly one of the accounts' identities (`IdentityMismatch`), and an
    // account that is not managed (`AccountUnavailable`).
    [[nodiscard]] Result<void, RouterError> rebind_task_owner(const TaskId& task, const EventIdentity& expected_owner,
                                                              const EventIdentity& new_owner);

    // Makes `target` the active account as one step. Refuses while a switch is pending
    // (`SwitchInProgress`), an id that is not an account (`UnknownAccount`) and a desktop
    // companion account (`UnsupportedMode`); the second form also refuses a target whose identity
    // is not `expected` (`IdentityMismatch`). A target that is already active gets a receipt
    // with the last epoch issued (0 before any switch) and changes nothing; the expected
    // identity is not looked at then. Task owners are never changed by a switch.
    [[nodiscard]] Result<SwitchReceipt, RouterError> switch_active(const AccountId& target);
    [[nodiscard]] Result<SwitchReceipt, RouterError> switch_active(const AccountId& target,
                                                                   const EventIdentity& expected);

    // The steps of `switch_active`, for an owner that has work to do between them.
    // `begin_switch` refuses what `switch_active` refuses and also a target that is already
    // active (`AlreadyActive`); on success it takes the next epoch and marks the switch pending.
    [[nodiscard]] Result<PendingSwitch, RouterError> begin_switch(const AccountId& target);
    // Makes the pending switch's target active and ends the switch. Refuses a switch that is not
    // the pending one (`SwitchNotPending`) and, in the second form, a target whose identity is
    // not `expected` (`IdentityMismatch`); a refused commit leaves the switch pending, for the
    // owner to roll back.
    [[nodiscard]] Result<SwitchReceipt, RouterError> commit_switch(const PendingSwitch& pending);
    [[nodiscard]] Result<SwitchReceipt, RouterError> commit_switch(const PendingSwitch& pending,
                                                                   const EventIdentity& expected);
    // Rolls back the switch pending with exactly `operation_epoch`: the snapshot's active account
    // and task owners come back, the switch ends and its epoch is given back. Anything else (no
    // switch, another epoch, a snapshot naming an account the router does not have) drops the
    // snapshot and changes nothing.
    void restore_snapshot(std::uint64_t operation_epoch, RouterSnapshot snapshot);

private:
    AccountSessionRouter(std::map<AccountId, AccountProfile> accounts, AccountId active)
        : m_accounts(std::move(accounts)), m_active_account(std::move(active)) {}

    [[nodiscard]] Result<const AccountProfile*, RouterError> check_switch_target(const AccountId& target) const;
    [[nodiscard]] Result<SwitchReceipt, RouterError> commit(const PendingSwitch& pending,
                                                            const std::optional<EventIdentity>& expected);
    [[nodiscard]] Result<SwitchReceipt, RouterError> switch_to(const AccountId& target,
                                                               const std::optional<EventIdentity>& expected);

    std::map<AccountId, AccountProfile> m_accounts;
    AccountId m_active_account;
    std::map<TaskId, EventIdentity> m_task_owners;
    std::optional<std::uint64_t> m_pending_switch;
    std::uint64_t m_next_epoch = 1;
};

}  // namespace wrenfold::router
