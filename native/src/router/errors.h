#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "domain/domain.h"

namespace wrenfold::router {

// Every refusal of the account session router. The kinds are grouped by the operations that
// give them: building the router, routing tasks, switching the active account. A caller tells
// them apart by `kind()`; `account_id()` is set only for `DuplicateAccount` and `mode()` only
// for `UnsupportedMode`.
class RouterError {
public:
    enum class Kind {
        // Building the router or adding an account.
        DuplicateAccount,
        EmptyAccounts,
        ActiveAccountMissing,
        // Routing tasks.
        TaskAlreadyRouted,
        AccountUnavailable,
        UnknownTask,
        IdentityMismatch,
        // Switching the active account; `IdentityMismatch` is also given here.
        UnsupportedMode,
        UnknownAccount,
        SwitchInProgress,
        // Opening a switch by hand: the target is the active account already, so nothing would
        // change and no epoch may be spent on it.
        AlreadyActive,
        // Committing a switch that is not the one pending.
        SwitchNotPending,
        // The epoch counter reached its maximum; reaching it means the counter was corrupted.
        EpochExhausted,
    };

    [[nodiscard]] static RouterError duplicate_account(domain::AccountId id);
    [[nodiscard]] static RouterError unsupported_mode(domain::ProviderMode mode);
    // Any kind without fields.
    [[nodiscard]] static RouterError of(Kind kind);

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] const std::optional<domain::AccountId>& account_id() const noexcept { return m_account_id; }
    [[nodiscard]] const std::optional<domain::ProviderMode>& mode() const noexcept { return m_mode; }

    // The fixed English text of the kind.
    [[nodiscard]] std::string_view display_text() const;
    // The kind's name with its fields, e.g. `DuplicateAccount { account_id: AccountId("a") }`.
    [[nodiscard]] std::string debug_text() const;

    bool operator==(const RouterError&) const = default;

private:
    RouterError(Kind kind, std::optional<domain::AccountId> account_id, std::optional<domain::ProviderMode> mode)
        : m_kind(kind), m_account_id(std::move(account_id)), m_mode(mode) {}

    Kind m_kind;
    std::optional<domain::AccountId> m_account_id;
    std::optional<domain::ProviderMode> m_mode;
};

// The name of the kind, e.g. "SwitchInProgress".
[[nodiscard]] std::string_view kind_name(RouterError::Kind kind);

std::ostream& operator<<(std::ostream& out, const RouterError& error);
std::ostream& operator<<(std::ostream& out, RouterError::Kind kind);

}  // namespace wrenfold::router
