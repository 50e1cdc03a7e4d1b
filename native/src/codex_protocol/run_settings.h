#pragma once

// How a Codex thread runs: its approval policy, who reviews approvals, its sandbox, and the run
// settings the app-server reports for a desktop thread when it is resumed. Also the check of the
// permission profile that comes with a permissions approval request.
//
// The system does not enforce any of these policies; it reads them, shows them to the page and
// derives from them whether a thread runs with neither approvals nor a sandbox.
//
// Readers take values from app-server results (`nlohmann::json`) and fail with `Protocol` on the
// first problem: app-server output is never trusted, and a malformed policy fails the whole read
// rather than being skipped. Writers make `nlohmann::ordered_json`, because their output goes into
// page replies whose key order is fixed ("type" first in a sandbox, the five granular flags in
// their declared order); a caller that puts one into a line for the app-server converts it to
// `nlohmann::json`, which sorts the keys as that line always does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/errors.h"
#include "common/result.h"

namespace wrenfold::codex_protocol {

// Whether commands in an external sandbox may reach the network: "restricted" or "enabled".
enum class CodexCompanionNetworkAccess : std::uint8_t { Restricted, Enabled };

// The four sandbox variants, tagged on the wire by "type".
struct CodexCompanionDangerFullAccess {  // "dangerFullAccess"
    bool operator==(const CodexCompanionDangerFullAccess&) const = default;
};
struct CodexCompanionReadOnly {  // "readOnly"
    bool network_access = false;
    bool operator==(const CodexCompanionReadOnly&) const = default;
};
struct CodexCompanionExternalSandbox {  // "externalSandbox"
    CodexCompanionNetworkAccess network_access = CodexCompanionNetworkAccess::Restricted;
    bool operator==(const CodexCompanionExternalSandbox&) const = default;
};
struct CodexCompanionWorkspaceWrite {  // "workspaceWrite"
    std::vector<std::string> writable_roots;
    bool network_access = false;
    bool exclude_tmpdir_env_var = false;
    bool exclude_slash_tmp = false;
    bool operator==(const CodexCompanionWorkspaceWrite&) const = default;
};
using CodexCompanionSandboxPolicy = std::variant<CodexCompanionDangerFullAccess, CodexCompanionReadOnly,
                                                 CodexCompanionExternalSandbox, CodexCompanionWorkspaceWrite>;

// "untrusted", "on-request", "never".
enum class CodexCompanionNamedApprovalPolicy : std::uint8_t { Untrusted, OnRequest, Never };

// Five flags, on the wire under their own snake_case names in this order.
struct CodexCompanionGranularApprovalPolicy {
    bool sandbox_approval = false;
    bool rules = false;
    bool skill_approval = false;
    bool request_permissions = false;
    bool mcp_elicitations = false;
    bool operator==(const CodexCompanionGranularApprovalPolicy&) const = default;
};

// {"granular": the granular policy}.
struct CodexCompanionGranularApprovalPolicyEnvelope {
    CodexCompanionGranularApprovalPolicy granular;
    bool operator==(const CodexCompanionGranularApprovalPolicyEnvelope&) const = default;
};

using CodexCompanionApprovalPolicy =
    std::variant<CodexCompanionNamedApprovalPolicy, CodexCompanionGranularApprovalPolicyEnvelope>;

// "user", "auto_review", "guardian_subagent".
enum class CodexCompanionApprovalsReviewer : std::uint8_t { User, AutoReview, GuardianSubagent };

// The one service tier a desktop thread's settings can name.
inline constexpr std::string_view companion_fast_service_tier = "fast";

// A workspace-write sandbox reported with more writable roots than this is refused.
inline constexpr std::size_t companion_writable_roots_maximum = 64;

// The run settings of a resumed desktop thread. Every text has passed its bounded check.
struct CodexCompanionRunSettings {
    std::string model;  // at most 512 bytes
    std::optional<std::string> reasoning_effort;  // at most 512 bytes
    std::optional<std::string> service_tier;  // only ever "fast"
    CodexCompanionApprovalPolicy approval_policy;
    CodexCompanionApprovalsReviewer approvals_reviewer = CodexCompanionApprovalsReviewer::User;
    CodexCompanionSandboxPolicy sandbox;  // writable roots: at most 64, each a `control_path`
    bool operator==(const CodexCompanionRunSettings&) const = default;
};

// Bounds of a permission profile.
inline constexpr std::size_t permission_profile_maximum_bytes = 32'768;  // as compact JSON
inline constexpr std::size_t permission_json_maximum_depth = 16;  // the top value is depth 0
inline constexpr std::size_t permission_json_maximum_string_bytes = 4096;
inline constexpr std::size_t permission_json_maximum_key_bytes = 512;
inline constexpr std::size_t permission_json_maximum_entries = 2048;  // array elements, object members

// Readers. Each accepts exactly the wire forms of its type and fails with `Protocol` otherwise.
// A parsed value no longer shows a member given twice (the parser keeps the last), so repeats
// can only be refused by whoever parses the line.

// "restricted" or "enabled".
[[nodiscard]] Result<CodexCompanionNetworkAccess, CodexAppServerError> read_companion_network_access(
    const nlohmann::json& value);

// An object tagged by "type". In the three variants with fields every field is required with its
// JSON type and any other member fails; a danger-full-access policy ignores members beside "type".
[[nodiscard]] Result<CodexCompanionSandboxPolicy, CodexAppServerError> read_companion_sandbox_policy(
    const nlohmann::json& value);

// A named policy as its string (or a one-member object naming it with a null value), else the
// envelope {"granular": {exactly the five flags, each a boolean}} with no other member.
[[nodiscard]] Result<CodexCompanionApprovalPolicy, CodexAppServerError> read_companion_approval_policy(
    const nlohmann::json& value);

// The exact string (or a one-member object naming it with a null value); the case matters.
[[nodiscard]] Result<CodexCompanionApprovalsReviewer, CodexAppServerError> read_companion_approvals_reviewer(
    const nlohmann::json& value);

// The run settings from a "thread/resume" result object, which carries "model", "serviceTier",
// "approvalPolicy", "approvalsReviewer", "sandbox" and "reasoningEffort" beside the thread (other
// members are ignored). All six are required; "serviceTier" and "reasoningEffort" may be null.
// The model and a reasoning effort pass `control_value` (512 bytes); a service tier passes it too
// and then "fast" and "priority" give "fast", "default" gives none, anything else fails; a
// workspace-write sandbox holds at most 64 roots, each passing `control_path`. Every failure is
// `Protocol`.
[[nodiscard]] Result<CodexCompanionRunSettings, CodexAppServerError> read_companion_run_settings(
    const nlohmann::json& result);

// Writers. They cannot fail.
[[nodiscard]] std::string_view companion_network_access_text(CodexCompanionNetworkAccess access);
[[nodiscard]] std::string_view companion_named_approval_policy_text(CodexCompanionNamedApprovalPolicy policy);
[[nodiscard]] std::string_view companion_approvals_reviewer_text(CodexCompanionApprovalsReviewer reviewer);

// {"type", then the variant's fields}: readOnly {networkAccess}; externalSandbox {networkAccess};
// workspaceWrite {writableRoots, networkAccess, excludeTmpdirEnvVar, excludeSlashTmp}.
[[nodiscard]] nlohmann::ordered_json companion_sandbox_policy_json(const CodexCompanionSandboxPolicy& policy);

// The five flags in their declared order.
[[nodiscard]] nlohmann::ordered_json companion_granular_approval_policy_json(
    const CodexCompanionGranularApprovalPolicy& policy);

// A named policy as its string; a granular one as {"granular": {...}}.
[[nodiscard]] nlohmann::ordered_json companion_approval_policy_json(const CodexCompanionApprovalPolicy& policy);

// The reviewer as its JSON string.
[[nodiscard]] nlohmann::ordered_json companion_approvals_reviewer_json(CodexCompanionApprovalsReviewer reviewer);

// True exactly when the thread runs with neither approvals nor a sandbox: the named policy
// "never" together with "dangerFullAccess". A granular policy never counts.
[[nodiscard]] bool runs_without_approvals_or_sandbox(const CodexCompanionApprovalPolicy& approval_policy,
                                                     const CodexCompanionSandboxPolicy& sandbox);
[[nodiscard]] bool runs_without_approvals_or_sandbox(const CodexCompanionRunSettings& settings);

// The permission profile of a permissions approval request, which is stored as received once it
// passes: at most 32,768 bytes as compact JSON, an object with only "network" and "fileSystem";
// "fileSystem" null or an object of "read", "write", "entries" (each absent, null or an array)
// and "globScanMaxDepth" (absent, null or a whole number above 0); "network" null or an object
// whose only member "enabled" is absent, null or a boolean; and the whole value passes
// `validate_bounded_permission_json` from depth 0. Every failure is `Protocol`.
[[nodiscard]] Result<void, CodexAppServerError> validate_permission_profile(const nlohmann::json& value);

// The shape bound of a permission value at `depth`: nothing deeper than 16; null, booleans and
// integers pass, floating-point numbers fail; strings of at most 4,096 bytes without U+0000;
// arrays of at most 2,048 elements and objects of at most 2,048 members whose keys are at most
// 512 bytes without U+0000, each element or member value checked at `depth` + 1. Every failure
// is `Protocol`.
[[nodiscard]] Result<void, CodexAppServerError> validate_bounded_permission_json(const nlohmann::json& value,
                                                                                 std::size_t depth);

}  // namespace wrenfold::codex_protocol
