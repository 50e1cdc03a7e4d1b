#include "router/router.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace wrenfold::router {

namespace {

using Kind = RouterError::Kind;

// Identities are the same owner only when both the account and its credential generation agree,
// so that anything stamped before a re-sign-in is refused.
bool same_identity(const EventIdentity& left, const EventIdentity& right) {
    return left.account_id == right.account_id && left.credential_generation == right.credential_generation;
}

}  // namespace

Result<AccountSessionRouter, RouterError> AccountSessionRouter::create(std::vector<AccountProfile> profiles,
                                                                       const AccountId& active) {
    std::map<AccountId, AccountProfile> accounts;
    for (auto& profile : profiles) {
        AccountId id = profile.id();
        if (accounts.contains(id)) {
            return fail(RouterError::duplicate_account(std::move(id)));
        }
        accounts.emplace(std::move(id), std::move(profile));
    }
    if (accounts.empty()) {
        return fail(RouterError::of(Kind::EmptyAccounts));
    }
    if (!accounts.contains(active)) {
        return fail(RouterError::of(Kind::ActiveAccountMissing));
    }
    return AccountSessionRouter(std::move(accounts), active);
}

Result<AccountSessionRouter, RouterError> AccountSessionRouter::create(AccountProfile profile,
                                                                       const AccountId& active) {
    std::vector<AccountProfile> profiles;
    profiles.push_back(std::move(profile));
    return create(std::move(profiles), active);
}

Result<void, RouterError> AccountSessionRouter::add_account(AccountProfile profile) {
    if (m_accounts.contains(profile.id())) {
        return fail(RouterError::duplicate_account(profile.id()));
    }
    AccountId id = profile.id();
    m_accounts.emplace(std::move(id), std::move(profile));
    return {};
}

const AccountProfile* AccountSessionRouter::account(const AccountId& id) const {
    const auto found = m_accounts.find(id);
    return found == m_accounts.end() ? nullptr : &found->second;
}

const AccountProfile* AccountSessionRouter::account(const AccountKey& key) const { return account(key.account_id); }

const AccountProfile& AccountSessionRouter::active_account() const {
    const AccountProfile* profile = account(m_active_account);
    if (profile == nullptr) {
        // Accounts are never removed and the active id is only set to one looked up among them,
        // so this is memory corruption or a broken edit of this class; nothing can be trusted.
        std::fputs("router active account invariant violated\n", stderr);
        std::abort();
    }
    return *profile;
}

EventIdentity AccountSessionRouter::active_identity() const { return active_account().identity(); }

Result<EventIdentity, RouterError> AccountSessionRouter::start_task(TaskId task) {
    if (m_task_owners.contains(task)) {
        return fail(RouterError::of(Kind::TaskAlreadyRouted));
    }
    const AccountProfile& active = active_account();
    if (active.mode() != domain::ProviderMode::CodexManaged) {
        return fail(RouterError::of(Kind::AccountUnavailable));
    }
    EventIdentity owner = active.identity();
    m_task_owners.emplace(std::move(task), owner);
    return owner;
}

std::optional<EventIdentity> AccountSessionRouter::task_owner(const TaskId& task) const {
    const auto found = m_task_owners.find(task);
    if (found == m_task_owners.end()) {
        return std::nullopt;
    }
    return found->second;
}

Result<void, RouterError> AccountSessionRouter::accept_task_event(const TaskId& task,
                                                                  const EventIdentity& identity) const {
    const auto found = m_task_owners.find(task);
    if (found == m_task_owners.end()) {
        return fail(RouterError::of(Kind::UnknownTask));
    }
    if (!same_identity(found->second, identity)) {
        return fail(RouterError::of(Kind::IdentityMismatch));
    }
    return {};
}

Result<void, RouterError> AccountSessionRouter::finish_task(const TaskId& task, const EventIdentity& identity) {
    if (auto accepted = accept_task_event(task, identity); !accepted) {
        return accepted;
    }
    m_task_owners.erase(task);
    return {};
}

Result<void, RouterError> AccountSessionRouter::rebind_task_owner(const TaskId& task,
                                                                  const EventIdentity& expected_owner,
                                                                  const EventIdentity& new_owner) {
    const auto found = m_task_owners.find(task);
    if (found == m_task_owners.end()) {
        return fail(RouterError::of(Kind::UnknownTask));
    }
    if (!same_identity(found->second, expected_owner)) {
        return fail(RouterError::of(Kind::IdentityMismatch));
    }
    // A stale generation of a known account is as foreign as an unknown account: the task would
    // be stamped with credentials that no longer exist.
    const AccountProfile* target = account(new_owner.account_id);
    if (target == nullptr || !same_identity(target->identity(), new_owner)) {
        return fail(RouterError::of(Kind::IdentityMismatch));
    }
    if (target->mode() != domain::ProviderMode::CodexManaged) {
        return fail(RouterError::of(Kind::AccountUnavailable));
    }
    found->second = target->identity();
    return {};
}

Result<const AccountProfile*, RouterError> AccountSessionRouter::check_switch_target(const AccountId& target) const {
    if (m_pending_switch) {
        return fail(RouterError::of(Kind::SwitchInProgress));
    }
    const AccountProfile* profile = account(target);
    if (profile == nullptr) {
        return fail(RouterError::of(Kind::UnknownAccount));
    }
    // A desktop companion account is only seen through the desktop app; there is no session
    // the system could drive for it.
    if (profile->mode() == domain::ProviderMode::CodexDesktopCompanion) {
        return fail(RouterError::unsupported_mode(profile->mode()));
    }
    return profile;
}

Result<PendingSwitch, RouterError> AccountSessionRouter::begin_switch(const AccountId& target) {
    auto checked = check_switch_target(target);
    if (!checked) {
        return fail(std::move(checked.error()));
    }
    if (target == m_active_account) {
        return fail(RouterError::of(Kind::AlreadyActive));
    }
    // The last value is never issued, so the counter cannot wrap to an epoch already used.
    if (m_next_epoch == std::numeric_limits<std::uint64_t>::max()) {
        return fail(RouterError::of(Kind::EpochExhausted));
    }
    PendingSwitch pending{
        .operation_epoch = m_next_epoch,
        .target = target,
        .snapshot = RouterSnapshot{.active_account = m_active_account, .task_owners = m_task_owners},
    };
    ++m_next_epoch;
    m_pending_switch = pending.operation_epoch;
    return pending;
}

Result<SwitchReceipt, RouterError> AccountSessionRouter::commit(const PendingSwitch& pending,
                                                                const std::optional<EventIdentity>& expected) {
    if (m_pending_switch != pending.operation_epoch) {
        return fail(RouterError::of(Kind::SwitchNotPending));
    }
    // The pending switch is the caller's value; its target is looked up and checked again.
    const AccountProfile* target = account(pending.target);
    if (target == nullptr) {
        return fail(RouterError::of(Kind::UnknownAccount));
    }
    if (target->mode() == domain::ProviderMode::CodexDesktopCompanion) {
        return fail(RouterError::unsupported_mode(target->mode()));
    }
    if (expected && !same_identity(target->identity(), *expected)) {
        return fail(RouterError::of(Kind::IdentityMismatch));
    }
    SwitchReceipt receipt{
        .operation_epoch = pending.operation_epoch,
        .previous = active_identity(),
        .current = target->identity(),
    };
    m_active_account = target->id();
    m_pending_switch.reset();
    return receipt;
}

Result<SwitchReceipt, RouterError> AccountSessionRouter::commit_switch(const PendingSwitch& pending) {
    return commit(pending, std::nullopt);
}

Result<SwitchReceipt, RouterError> AccountSessionRouter::commit_switch(const PendingSwitch& pending,
                                                                       const EventIdentity& expected) {
    return commit(pending, expected);
}

void AccountSessionRouter::restore_snapshot(std::uint64_t operation_epoch, RouterSnapshot snapshot) {
    if (m_pending_switch != operation_epoch) {
        return;
    }
    // A snapshot naming an account the router does not have would break the active account
    // invariant; such a snapshot was not taken by this router.
    if (!m_accounts.contains(snapshot.active_account)) {
        return;
    }
    m_active_account = std::move(snapshot.active_account);
    m_task_owners = std::move(snapshot.task_owners);
    m_pending_switch.reset();
    // No other switch can begin while one is pending, so the pending epoch is the last one
    // taken; giving it back keeps epochs numbering only the switches that took effect.
    m_next_epoch = operation_epoch;
}

Result<SwitchReceipt, RouterError> AccountSessionRouter::switch_to(const AccountId& target,
                                                                   const std::optional<EventIdentity>& expected) {
    auto checked = check_switch_target(target);
    if (!checked) {
        return fail(std::move(checked.error()));
    }
    if (target == m_active_account) {
        const EventIdentity active = active_identity();
        return SwitchReceipt{.operation_epoch = m_next_epoch - 1, .previous = active, .current = active};
    }
    auto pending = begin_switch(target);
    if (!pending) {
        return fail(std::move(pending.error()));
    }
    auto receipt = commit(*pending, expected);
    if (!receipt) {
        restore_snapshot(pending->operation_epoch, std::move(pending->snapshot));
    }
    return receipt;
}

Result<SwitchReceipt, RouterError> AccountSessionRouter::switch_active(const AccountId& target) {
    return switch_to(target, std::nullopt);
}

Result<SwitchReceipt, RouterError> AccountSessionRouter::switch_active(const AccountId& target,
                                                                       const EventIdentity& expected) {
    return switch_to(target, expected);
}

}  // namespace wrenfold::router
