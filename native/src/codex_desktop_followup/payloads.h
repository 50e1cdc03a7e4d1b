#pragma once

// The page's request records of the desktop follow-up commands and the replies written for them.
//
// A record is read from a JSON object by key: exactly the declared keys, each of its JSON type,
// the required ones present; an optional key that allows null reads null as absent. A record may
// also come as an array of its values in declared order, the optional trailing ones left off.
// The entries of an object are read in the byte order of their keys and the first problem is
// the refusal, worded as the page's JSON reader words it ("missing field `threadId`"). A key
// given twice is refused by whoever reads the call's text, before the value reaches a reader
// here.

#include "codex_desktop_followup/composer.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wrenfold::codex_desktop_followup {

// The one refusal text of the program's own among the readers' refusals.
inline constexpr std::string_view service_tier_refusal = "serviceTier must be exactly \"fast\" or null";

struct CodexDesktopTextInputDto {
    std::string text;
    std::vector<CodexDesktopTextElementDto> text_elements;
    bool operator==(const CodexDesktopTextInputDto&) const = default;
};
struct CodexDesktopLocalImageInputDto {
    std::string path;
    std::optional<std::string> detail;
    bool operator==(const CodexDesktopLocalImageInputDto&) const = default;
};
struct CodexDesktopSkillInputDto {
    std::string name;
    bool operator==(const CodexDesktopSkillInputDto&) const = default;
};
// Tagged "file" or "mention".
struct CodexDesktopFileInputDto {
    std::string name;
    std::string path;
    bool operator==(const CodexDesktopFileInputDto&) const = default;
};
using CodexDesktopComposerInputDto = std::variant<CodexDesktopTextInputDto, CodexDesktopLocalImageInputDto,
                                                  CodexDesktopSkillInputDto, CodexDesktopFileInputDto>;

struct CodexDesktopRunConfigRequest {
    std::optional<std::string> model_id;
    std::optional<std::string> reasoning_effort;
    bool fast_service_tier = false;  // "serviceTier": "fast" rather than null
    CodexDesktopAccessMode access_mode = CodexDesktopAccessMode::Inherit;
    bool operator==(const CodexDesktopRunConfigRequest&) const = default;
};

struct CodexDesktopFollowupRequest {
    std::string thread_id;
    std::string text;
    std::vector<CodexDesktopComposerInputDto> inputs;
    std::optional<CodexDesktopRunConfigRequest> run_config;
    bool operator==(const CodexDesktopFollowupRequest&) const = default;
};

struct CodexDesktopComposerCapabilitiesRequest {
    std::string thread_id;
    bool force_reload = false;
    bool operator==(const CodexDesktopComposerCapabilitiesRequest&) const = default;
};

// The records of one key, "threadId".
struct CodexDesktopThreadRequest {
    std::string thread_id;
    bool operator==(const CodexDesktopThreadRequest&) const = default;
};
using CodexDesktopRunControlsRequest = CodexDesktopThreadRequest;
using CodexDesktopInterruptRequest = CodexDesktopThreadRequest;
using CodexDesktopRealtimeStopRequest = CodexDesktopThreadRequest;
using CodexDesktopExternalApprovalInspectRequest = CodexDesktopThreadRequest;

struct CodexDesktopFileSearchRequest {
    std::string thread_id;
    std::string query;
    bool operator==(const CodexDesktopFileSearchRequest&) const = default;
};

struct CodexDesktopRealtimeStartRequest {
    std::string thread_id;
    std::string sdp;
    bool operator==(const CodexDesktopRealtimeStartRequest&) const = default;
};

struct CodexDesktopFollowupApprovalRequest {
    codex_protocol::CodexRequestId request_id{std::int64_t{0}};
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    codex_protocol::CodexApprovalDecision decision = codex_protocol::CodexApprovalDecision::Accept;
    bool operator==(const CodexDesktopFollowupApprovalRequest&) const = default;
};

struct CodexDesktopExternalApprovalResponseRequest {
    codex_protocol::CodexRequestId request_id{std::int64_t{0}};
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    codex_protocol::CodexApprovalKind kind = codex_protocol::CodexApprovalKind::Command;
    codex_protocol::CodexApprovalDecision decision = codex_protocol::CodexApprovalDecision::Accept;
    bool operator==(const CodexDesktopExternalApprovalResponseRequest&) const = default;
};

// A reader's refusal: the message the page's invalid-arguments error carries.
struct PayloadRefusal {
    std::string message;
    [[nodiscard]] std::string_view display_text() const noexcept { return message; }
};

template <typename T>
using PayloadResult = Result<T, PayloadRefusal>;

[[nodiscard]] PayloadResult<CodexDesktopFollowupRequest> read_followup_request(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopComposerInputDto> read_composer_input(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopTextElementDto> read_text_element(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopRunConfigRequest> read_run_config_request(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopComposerCapabilitiesRequest> read_composer_capabilities_request(
    const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopRunControlsRequest> read_run_controls_request(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopInterruptRequest> read_interrupt_request(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopRealtimeStopRequest> read_realtime_stop_request(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopExternalApprovalInspectRequest> read_external_approval_inspect_request(
    const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopFileSearchRequest> read_file_search_request(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopRealtimeStartRequest> read_realtime_start_request(const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopFollowupApprovalRequest> read_followup_approval_request(
    const nlohmann::json& value);
[[nodiscard]] PayloadResult<CodexDesktopExternalApprovalResponseRequest> read_external_approval_response_request(
    const nlohmann::json& value);
// "inherit", "ask" or "full-access", also as the one-key object form {"ask": null}.
[[nodiscard]] PayloadResult<CodexDesktopAccessMode> read_access_mode(const nlohmann::json& value);
// Null gives no tier, exactly "fast" the fast tier; anything else is `service_tier_refusal`.
[[nodiscard]] PayloadResult<bool> deserialize_required_service_tier(const nlohmann::json& value);

// ---- replies ----

struct CodexDesktopFollowupSendResultDto {
    std::string thread_id;
    std::string turn_id;
    bool operator==(const CodexDesktopFollowupSendResultDto&) const = default;
};

struct CodexDesktopFileSearchResponseDto {
    std::vector<CodexDesktopFileSearchResultDto> files;
};

struct CodexDesktopSkillsResponseDto {
    std::vector<CodexDesktopSkillDto> skills;
    std::vector<CodexDesktopAgentDto> agents;
};

struct CodexDesktopRunControlsResponseDto {
    std::vector<codex_protocol::CodexModelCapability> models;
    std::vector<CodexDesktopAccessModeCapabilityDto> access_modes;
    CodexDesktopCurrentRunConfigDto current;
};

// {"threadId", "turnId"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopFollowupSendResultDto& result);
// {"files"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopFileSearchResponseDto& response);
// {"skills", "agents"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopSkillsResponseDto& response);
// {"models", "accessModes", "current"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopRunControlsResponseDto& response);

}  // namespace wrenfold::codex_desktop_followup
