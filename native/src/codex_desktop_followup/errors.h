#pragma once

#include "codex_protocol/errors.h"

#include <string_view>

namespace wrenfold::codex_desktop_followup {

// The one error of the desktop follow-up commands. The display texts are shown to the user.
enum class CodexDesktopFollowupError {
    TargetChanged,
    PromptInvalid,
    InputsInvalid,
    RunControlsLocked,
    RuntimeUnavailable,
    ApprovalUnavailable,
    DeliveryOutcomeUnknown,
};

[[nodiscard]] std::string_view display_text(CodexDesktopFollowupError error) noexcept;

// The variant's name, for logs and tests.
[[nodiscard]] std::string_view debug_text(CodexDesktopFollowupError error) noexcept;

// A companion failure as the follow-up commands report it: a broken or missing connection
// (launch, time-out, protocol, no account, another profile) leaves the runtime unusable, while a
// refusal of the thread, the input or the approval means the task changed under the user.
[[nodiscard]] CodexDesktopFollowupError followup_error_for_app_server_kind(
    codex_protocol::CodexAppServerError kind) noexcept;

}  // namespace wrenfold::codex_desktop_followup
