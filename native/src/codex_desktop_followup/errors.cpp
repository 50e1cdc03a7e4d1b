/*
 * Gives follow-up errors their user-facing and diagnostic texts, and folds the app server's error
 * kinds into the smaller set that callers of a follow-up handle.
 */
#include "codex_desktop_followup/errors.h"

namespace wrenfold::codex_desktop_followup {

using codex_protocol::CodexAppServerError;

// The views refer to string literals, so they stay valid for the whole run and need no owner.
std::string_view display_text(CodexDesktopFollowupError error) noexcept {
    switch (error) {
        case CodexDesktopFollowupError::TargetChanged:
            return "the exact Codex task or active turn changed; reopen it and try again";
        case CodexDesktopFollowupError::PromptInvalid: return "the follow-up prompt is empty or too large";
        case CodexDesktopFollowupError::InputsInvalid:
            return "one or more Codex composer inputs are invalid or unavailable";
        case CodexDesktopFollowupError::RunControlsLocked:
            return "run controls can only change on the next Codex turn; queue this prompt instead";
        case CodexDesktopFollowupError::RuntimeUnavailable: return "the Codex follow-up runtime is unavailable";
        case CodexDesktopFollowupError::ApprovalUnavailable: return "the exact Codex approval request is unavailable";
        case CodexDesktopFollowupError::DeliveryOutcomeUnknown:
            return "the previous follow-up delivery outcome is unknown; inspect the exact Codex task before retrying";
    }
    // Reached only by a value outside the enumeration, which yields an empty view. The switch has
    // no default, so compilers can warn when a new error lacks a text.
    return {};
}

std::string_view debug_text(CodexDesktopFollowupError error) noexcept {
    switch (error) {
        case CodexDesktopFollowupError::TargetChanged: return "TargetChanged";
        case CodexDesktopFollowupError::PromptInvalid: return "PromptInvalid";
        case CodexDesktopFollowupError::InputsInvalid: return "InputsInvalid";
        case CodexDesktopFollowupError::RunControlsLocked: return "RunControlsLocked";
        case CodexDesktopFollowupError::RuntimeUnavailable: return "RuntimeUnavailable";
        case CodexDesktopFollowupError::ApprovalUnavailable: return "ApprovalUnavailable";
        case CodexDesktopFollowupError::DeliveryOutcomeUnknown: return "DeliveryOutcomeUnknown";
    }
    return {};
}

// Groups kinds by what the caller can do: a connection or account problem makes the runtime
// unavailable, while a refusal means the task is no longer as expected. An open delivery outcome
// is not expressed here: Timeout maps to RuntimeUnavailable, and delivery code must mark the
// thread itself before it maps the kind.
CodexDesktopFollowupError followup_error_for_app_server_kind(CodexAppServerError kind) noexcept {
    switch (kind) {
        case CodexAppServerError::Launch:
        case CodexAppServerError::Timeout:
        case CodexAppServerError::Protocol:
        case CodexAppServerError::NoAccount:
        case CodexAppServerError::ProfileMismatch: return CodexDesktopFollowupError::RuntimeUnavailable;
        case CodexAppServerError::Rejected:
        case CodexAppServerError::RejectedInput:
        case CodexAppServerError::ApprovalNotPending:
        case CodexAppServerError::ApprovalBindingMismatch:
        case CodexAppServerError::ApprovalResolved: return CodexDesktopFollowupError::TargetChanged;
    }
    // A kind outside the enumeration is treated as a runtime failure, since nothing is known about
    // the task.
    return CodexDesktopFollowupError::RuntimeUnavailable;
}

}  // namespace wrenfold::codex_desktop_followup
