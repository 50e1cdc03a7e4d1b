/*
 * Builds the router's refusals and turns them into text. The factories fix which fields go with a
 * kind, and the private constructor leaves them as the only way to make an error from its parts.
 * Two switches then map the kind to words: one to a fixed sentence, the other to the bare name
 * that `debug_text` extends with the fields and the stream operators print. A new kind needs a
 * case in both.
 */
#include "router/errors.h"

namespace wrenfold::router {

// The id takes part in `==`, so two duplicate errors for different accounts are not equal.
RouterError RouterError::duplicate_account(domain::AccountId id) {
    return RouterError(Kind::DuplicateAccount, std::move(id), std::nullopt);
}

RouterError RouterError::unsupported_mode(domain::ProviderMode mode) {
    return RouterError(Kind::UnsupportedMode, std::nullopt, mode);
}

// Leaves both fields empty, so a kind that callers expect to carry an account or a mode needs its
// own factory.
RouterError RouterError::of(Kind kind) { return RouterError(kind, std::nullopt, std::nullopt); }

// The views point at string literals and stay valid after the error is gone.
std::string_view RouterError::display_text() const {
    switch (m_kind) {
        case Kind::DuplicateAccount: return "the account is already registered with the router";
        case Kind::EmptyAccounts: return "the router needs at least one account";
        case Kind::ActiveAccountMissing: return "the active account is not one of the router's accounts";
        case Kind::TaskAlreadyRouted: return "the task already has an owner";
        case Kind::AccountUnavailable: return "the account is not a managed Codex account";
        case Kind::UnknownTask: return "the task has no owner";
        case Kind::IdentityMismatch: return "the account identity does not match the expected identity";
        case Kind::UnsupportedMode: return "an account in this mode cannot become the active account";
        case Kind::UnknownAccount: return "the account is not one of the router's accounts";
        case Kind::SwitchInProgress: return "an account switch is already in progress";
        case Kind::AlreadyActive: return "the account is already the active account";
        case Kind::SwitchNotPending: return "no account switch with this operation epoch is pending";
        case Kind::EpochExhausted: return "account switch operation epoch exhausted";
    }
    // Reached only by a value outside the enumerators. With no `default` above, a compiler can
    // warn about an unlisted kind.
    return {};
}

std::string_view kind_name(RouterError::Kind kind) {
    using Kind = RouterError::Kind;
    switch (kind) {
        case Kind::DuplicateAccount: return "DuplicateAccount";
        case Kind::EmptyAccounts: return "EmptyAccounts";
        case Kind::ActiveAccountMissing: return "ActiveAccountMissing";
        case Kind::TaskAlreadyRouted: return "TaskAlreadyRouted";
        case Kind::AccountUnavailable: return "AccountUnavailable";
        case Kind::UnknownTask: return "UnknownTask";
        case Kind::IdentityMismatch: return "IdentityMismatch";
        case Kind::UnsupportedMode: return "UnsupportedMode";
        case Kind::UnknownAccount: return "UnknownAccount";
        case Kind::SwitchInProgress: return "SwitchInProgress";
        case Kind::AlreadyActive: return "AlreadyActive";
        case Kind::SwitchNotPending: return "SwitchNotPending";
        case Kind::EpochExhausted: return "EpochExhausted";
    }
    return {};
}

std::string RouterError::debug_text() const {
    std::string text(kind_name(m_kind));
    // The fields are chosen by presence, not by kind, so an error made by `of` prints as its bare
    // name, such as "UnknownTask".
    if (m_account_id) {
        text += " { account_id: " + domain::debug_text(*m_account_id) + " }";
    }
    if (m_mode) {
        text += " { mode: " + domain::debug_text(*m_mode) + " }";
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const RouterError& error) { return out << error.debug_text(); }

std::ostream& operator<<(std::ostream& out, RouterError::Kind kind) { return out << kind_name(kind); }

}  // namespace wrenfold::router
