#pragma once

// The page's request records of the desktop follow-up commands and the replies written for them.
//
// A record is read by the record reader from a JSON object by key: exactly the declared keys,
// each of its JSON type, the required ones present; an optional key that allows null reads null
// as absent. A record may also come as an array of its values in declared order, the optional
// trailing ones left off, and its length is checked before its values. The entries of an object
// are read in the byte order of their keys and the first problem is the refusal, worded as the
// page's JSON reader words it ("missing field `threadId`"); a key the record does not declare is
// refused where it stands among them. A key given twice is refused by whoever reads the call's
// text, before the value reaches a reader here.

#include "codex_desktop_followup/composer.h"
#include "codex_protocol/codex_protocol.h"
#include "common/record_reader.h"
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

// The records of one key, "threadId", each under its own name.
struct CodexDesktopRunControlsRequest {
    std::string thread_id;
    bool operator==(const CodexDesktopRunControlsRequest&) const = default;
};
struct CodexDesktopInterruptRequest {
    std::string thread_id;
    bool operator==(const CodexDesktopInterruptRequest&) const = default;
};
struct CodexDesktopRealtimeStopRequest {
    std::string thread_id;
    bool operator==(const CodexDesktopRealtimeStopRequest&) const = default;
};
struct CodexDesktopExternalApprovalInspectRequest {
    std::string thread_id;
    bool operator==(const CodexDesktopExternalApprovalInspectRequest&) const = default;
};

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

[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopFollowupRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopComposerInputDto& input);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopTextElementDto& element);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopByteRangeDto& range);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopRunConfigRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopComposerCapabilitiesRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopRunControlsRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopInterruptRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopRealtimeStopRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopExternalApprovalInspectRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopFileSearchRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopRealtimeStartRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopFollowupApprovalRequest& request);
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopExternalApprovalResponseRequest& request);
// "inherit", "ask" or "full-access", also as the one-key object form {"ask": null}; any other
// object is a value of the wrong type.
[[nodiscard]] bool read(common::RecordReader& reader, CodexDesktopAccessMode& mode);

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
