#pragma once

#include <string_view>

namespace wrenfold::codex_protocol {

// The failure of every app-server client operation. The kinds carry no text of their own;
// callers map them to their messages. The numbers are stable: other modules cite kinds by them.
enum class CodexAppServerError : int {
    Launch = 0,  // the child or its pipes cannot be set up
    Timeout = 1,  // no response before the deadline
    Protocol = 2,  // output that cannot be framed or parsed, or that broke the protocol
    NoAccount = 3,  // no signed-in account, or not a ChatGPT account
    Rejected = 4,  // the server answered with an error, or a write to the child failed
    ProfileMismatch = 5,  // the server's Codex home or principal is not the profile's
    RejectedInput = 6,  // our caller's input was refused and nothing was sent
    ApprovalNotPending = 7,  // no approval is pending under the answered request id
    ApprovalBindingMismatch = 8,  // an approval does not fit the ledger
    ApprovalResolved = 9,  // the request id is already resolved, or repeats a pending one
};

// A short English name of the kind, for logs and tests.
[[nodiscard]] constexpr std::string_view display_text(CodexAppServerError error) {
    switch (error) {
        case CodexAppServerError::Launch: return "the Codex app-server could not be started";
        case CodexAppServerError::Timeout: return "the Codex app-server did not answer in time";
        case CodexAppServerError::Protocol: return "the Codex app-server broke the protocol";
        case CodexAppServerError::NoAccount: return "no ChatGPT account is signed in to Codex";
        case CodexAppServerError::Rejected: return "the Codex app-server refused the request";
        case CodexAppServerError::ProfileMismatch: return "the Codex app-server serves another profile";
        case CodexAppServerError::RejectedInput: return "the request was refused before it was sent";
        case CodexAppServerError::ApprovalNotPending: return "no approval is pending under that request";
        case CodexAppServerError::ApprovalBindingMismatch: return "the approval does not match its request";
        case CodexAppServerError::ApprovalResolved: return "the approval was already answered";
    }
    return {};
}

}  // namespace wrenfold::codex_protocol
