#pragma once

// Delivering a follow-up prompt to a task of the Codex desktop app. Delivery never sends a
// prompt twice: when it cannot know whether a prompt arrived, it marks the thread as an unknown
// delivery and refuses every later follow-up to it.

#include "codex_desktop_followup/errors.h"
#include "codex_desktop_followup/payloads.h"
#include "codex_desktop_followup/state.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::codex_desktop_followup {

inline constexpr std::size_t max_composer_inputs = 32;
inline constexpr std::size_t max_text_elements = 64;
inline constexpr std::size_t max_image_inputs = 8;
inline constexpr std::size_t max_skill_inputs = 8;
inline constexpr std::size_t max_file_inputs = 16;
inline constexpr std::uintmax_t max_image_bytes = 20'971'520;
inline constexpr std::size_t max_prompt_bytes = 4'194'304;
inline constexpr std::size_t max_prompt_characters = 1'048'576;

// A request checked and folded, before any lock: file mentions are part of the prompt now.
struct PreparedComposerInputs {
    std::string prompt;
    std::vector<codex_protocol::CodexCompanionTextElement> text_elements;
    std::vector<codex_protocol::CodexCompanionLocalImageInput> images;  // canonical paths
    std::vector<std::string> skill_names;
    // Anything but text inputs without marked spans; only plain text may steer a running turn.
    bool rich = false;
    bool operator==(const PreparedComposerInputs&) const = default;
};

[[nodiscard]] Result<PreparedComposerInputs, CodexDesktopFollowupError> prepare_composer_inputs(
    const std::filesystem::path& working_directory, std::string_view text,
    const std::vector<CodexDesktopComposerInputDto>& inputs);

// The run options a follow-up asks for, and whether they are exactly the thread's own.
struct ValidatedRunOptions {
    codex_protocol::CodexCompanionTurnOptions options;
    bool unchanged = false;
};

// The one model of the list that is the thread's, with the thread's effort and tier among its
// own; `RuntimeUnavailable` otherwise.
[[nodiscard]] Result<codex_protocol::CodexModelCapability, CodexDesktopFollowupError> validate_current_model_capability(
    const codex_protocol::CodexCompanionRunSettings& settings,
    const std::vector<codex_protocol::CodexModelCapability>& models);

[[nodiscard]] Result<ValidatedRunOptions, CodexDesktopFollowupError> validate_requested_run_config(
    const CodexDesktopRunConfigRequest& run_config, const codex_protocol::CodexCompanionRunSettings& settings,
    const std::vector<codex_protocol::CodexModelCapability>& models);

// The turn/start parameters without their "threadId", which must be the thread's.
[[nodiscard]] Result<nlohmann::json, CodexDesktopFollowupError> desktop_ipc_turn_start_params(
    const nlohmann::json& params, std::string_view thread_id);

// Steers the running turn; a steer whose outcome is open marks the thread unknown, and every
// failure drops the companion.
[[nodiscard]] Result<CodexDesktopFollowupSendResultDto, CodexDesktopFollowupError> steer_active_runtime(
    FollowupRuntime& runtime, std::string_view thread_id, std::string_view expected_turn_id, std::string_view prompt);

// The inputs of a companion turn: the images, the prompt (when not empty), then the skills,
// each of which must name exactly one enabled skill of the working directory.
[[nodiscard]] Result<std::vector<codex_protocol::CodexCompanionUserInput>, CodexDesktopFollowupError>
resolve_companion_inputs(FollowupRuntime& runtime, const std::filesystem::path& working_directory,
                         const PreparedComposerInputs& prepared);

}  // namespace wrenfold::codex_desktop_followup
