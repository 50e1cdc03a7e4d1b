#pragma once

// The small pieces the prompt composer's commands share: the text rules of follow-up inputs, the
// mapping of a text input's marked spans, the skill filter and the agent file reader of the
// skill catalogue, the confinement of a file search hit to the task's folder, and the records
// these give the page.

#include "codex_desktop_followup/errors.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::codex_desktop_followup {

inline constexpr std::size_t max_path_text_bytes = 4096;
inline constexpr std::size_t max_input_label_bytes = 512;
inline constexpr std::size_t max_placeholder_bytes = 512;
inline constexpr std::size_t max_agent_file_bytes = 65'536;
inline constexpr std::size_t max_agent_name_bytes = 64;
inline constexpr std::size_t max_agent_description_bytes = 1'000;

// A character below U+0020 or from U+007F to U+009F.
[[nodiscard]] bool is_control_character(std::uint32_t code) noexcept;
// 1 to 4096 bytes of UTF-8 without a control character.
[[nodiscard]] bool valid_path_text(std::string_view text);
// Not blank, at most 512 bytes, without a control character.
[[nodiscard]] bool valid_input_label(std::string_view text);
// Whether `inner` lies inside `root` (or is it), compared component by component.
[[nodiscard]] bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& root);
// Appends `token`, after one space when the prompt ends in something other than white space.
void append_prompt_token(std::string& prompt, std::string_view token);

// One marked span of a text input, as the page sends it: byte offsets into the input's text.
struct CodexDesktopByteRangeDto {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const CodexDesktopByteRangeDto&) const = default;
};
struct CodexDesktopTextElementDto {
    CodexDesktopByteRangeDto byte_range;
    std::optional<std::string> placeholder;
    bool operator==(const CodexDesktopTextElementDto&) const = default;
};

// The spans in order, each non-empty, not before the end of the one before, inside the text and
// on character boundaries, with a placeholder of at most 512 bytes without NUL; the first that
// fails refuses them all with `InputsInvalid`.
[[nodiscard]] Result<std::vector<codex_protocol::CodexCompanionTextElement>, CodexDesktopFollowupError>
map_text_elements(std::string_view text, std::vector<CodexDesktopTextElementDto> elements);

// A skill or an agent the composer offers.
struct CodexDesktopAgentDto {
    std::string name;
    std::string description;
    std::string scope;
    bool operator==(const CodexDesktopAgentDto&) const = default;
};
using CodexDesktopSkillDto = CodexDesktopAgentDto;

// {"name", "description", "scope"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopAgentDto& agent);

// The enabled skills in the server's order, the first of each name only: the page refuses a
// catalogue whose names repeat, which would lose every skill and agent at once.
[[nodiscard]] std::vector<CodexDesktopSkillDto> enabled_skills(std::vector<codex_protocol::CodexSkillMetadata> skills);

// One entry of an agents folder whose canonical path is `root`: a regular ".toml" file (not a
// link) of at most 64 KiB inside the root, UTF-8 TOML whose "name" and "description", when
// there, are strings. The name (the file's stem without one) is trimmed and must be 1 to 64
// ASCII letters, digits, "-" and "_"; the description's words joined by single spaces at most
// 1,000 bytes. Anything else skips the entry.
[[nodiscard]] std::optional<CodexDesktopAgentDto> read_agent_file(const std::filesystem::path& entry,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view scope);

// One file search hit as the page sees it: the path relative to the task's folder.
struct CodexDesktopFileSearchResultDto {
    std::string name;
    std::string path;
    bool operator==(const CodexDesktopFileSearchResultDto&) const = default;
};

// {"name", "path"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopFileSearchResultDto& result);

// Keeps a hit only when it names a regular file inside the task's folder once every link is
// resolved, searched under that very folder; `InputsInvalid` otherwise.
[[nodiscard]] Result<CodexDesktopFileSearchResultDto, CodexDesktopFollowupError> redacted_file_result(
    const std::filesystem::path& task_directory, const codex_protocol::CodexFuzzyFileResult& raw);

// The access a follow-up asks for: "inherit", "ask", "full-access".
enum class CodexDesktopAccessMode : std::uint8_t { Inherit, Ask, FullAccess };

[[nodiscard]] std::string_view access_mode_text(CodexDesktopAccessMode mode);

// One access mode the composer offers.
struct CodexDesktopAccessModeCapabilityDto {
    CodexDesktopAccessMode id = CodexDesktopAccessMode::Inherit;
    std::string label;
    std::string description;
    bool allowed = false;
    bool operator==(const CodexDesktopAccessModeCapabilityDto&) const = default;
};

// {"id", "label", "description", "allowed"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopAccessModeCapabilityDto& capability);

// The run configuration in force on a task.
struct CodexDesktopCurrentRunConfigDto {
    std::string model_id;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> service_tier;
    CodexDesktopAccessMode access_mode = CodexDesktopAccessMode::Inherit;
    codex_protocol::CodexCompanionApprovalPolicy approval_policy;
    codex_protocol::CodexCompanionApprovalsReviewer approvals_reviewer =
        codex_protocol::CodexCompanionApprovalsReviewer::User;
    codex_protocol::CodexCompanionSandboxPolicy sandbox;
    bool operator==(const CodexDesktopCurrentRunConfigDto&) const = default;
};

// {"modelId", "reasoningEffort", "serviceTier", "accessMode", "approvalPolicy",
// "approvalsReviewer", "sandbox"}.
void to_json(nlohmann::ordered_json& out, const CodexDesktopCurrentRunConfigDto& current);

}  // namespace wrenfold::codex_desktop_followup
