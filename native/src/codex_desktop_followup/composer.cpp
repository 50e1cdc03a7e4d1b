/*
 * Checks and reshapes what the composer exchanges with the page: prompt text and its marked
 * ranges, skills, agent files, file search results and the current run settings. Input is refused
 * whole rather than repaired, as an empty optional or InputsInvalid. The small text predicates at
 * the top carry the rules that the larger functions share. The agent and file search readers first
 * resolve a path on disk, then compare it with a root through path_inside, and only then build the
 * object that to_json writes out.
 */
#include "codex_desktop_followup/composer.h"

#include "common/utf8.h"

#include <sys/stat.h>

// Header-only, like every TOML reader of the executable, so that it names no TOML library.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>

namespace wrenfold::codex_desktop_followup {

namespace fs = std::filesystem;
using codex_protocol::CodexCompanionTextElement;

namespace {

bool free_of_controls(std::string_view text) {
    // The text is decoded first because a byte scan would refuse good text: U+00C5 is the bytes C3
    // 85, and 0x85 taken alone is a control code. Text that does not decode is refused too.
    const auto decoded = common::decode_utf8(text);
    if (!decoded) return false;
    return std::none_of(decoded->begin(), decoded->end(),
                        [](const common::CodePoint& point) { return is_control_character(point.value); });
}

bool on_character_boundary(std::string_view text, std::size_t offset) {
    // Both ends are settled before the byte is read, since text[text.size()] is out of range for a
    // view. Elsewhere an offset is a boundary unless its byte has the form 10xxxxxx, which
    // continues a character.
    if (offset == 0 || offset == text.size()) return true;
    if (offset > text.size()) return false;
    return (static_cast<unsigned char>(text[offset]) & 0xC0U) != 0x80U;
}

// The words of `text` joined by single spaces; nothing when it is not UTF-8.
std::optional<std::string> joined_words(std::string_view text) {
    const auto decoded = common::decode_utf8(text);
    if (!decoded) return std::nullopt;
    std::string joined;
    bool in_word = false;
    for (const common::CodePoint& point : *decoded) {
        if (common::is_white_space(point.value)) {
            in_word = false;
            continue;
        }
        // The space is added when the next word starts, not when white space is met, so none is
        // left at either end: "  Reviews \n code " gives "Reviews code".
        if (!in_word && !joined.empty()) joined.push_back(' ');
        in_word = true;
        joined.append(text.substr(point.offset, point.length));
    }
    return joined;
}

bool valid_agent_name(std::string_view name) {
    if (name.empty() || name.size() > max_agent_name_bytes) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The ranges are spelled out so that the locale has no say and letters outside ASCII are
        // refused.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::string> read_whole_file(const fs::path& path, std::size_t bound) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    // One byte more than the bound is asked for, so that a file of exactly `bound` bytes can be
    // told from a longer one without reading the rest.
    bytes.resize(bound + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the end and fail bits, which is the usual case here;
    // only the bad bit means that the read itself failed.
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // The file grew past its bound after it was looked at.
    if (bytes.size() > bound) return std::nullopt;
    return bytes;
}

}  // namespace

// Compares whole components, so /work/app2 is not inside /work/app, though its text begins the
// same. A root is inside itself. Nothing is resolved here: links and ".." must be gone from both
// paths before the call.
bool path_inside(const fs::path& inner, const fs::path& root) {
    auto inner_part = inner.begin();
    for (auto root_part = root.begin(); root_part != root.end(); ++root_part, ++inner_part) {
        if (inner_part == inner.end() || *inner_part != *root_part) return false;
    }
    return true;
}

bool is_control_character(std::uint32_t code) noexcept { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

bool valid_path_text(std::string_view text) {
    return !text.empty() && text.size() <= max_path_text_bytes && free_of_controls(text);
}

bool valid_input_label(std::string_view text) {
    // Trimming only serves to refuse a label of nothing but white space; the size limit applies to
    // the text with its outer spaces.
    const auto trimmed = common::trim_white_space(text);
    return trimmed && !trimmed->empty() && text.size() <= max_input_label_bytes && free_of_controls(text);
}

void append_prompt_token(std::string& prompt, std::string_view token) {
    if (!prompt.empty()) {
        const auto decoded = common::decode_utf8(prompt);
        // A prompt that does not decode counts as not ending in space, so the token is still set
        // apart from it.
        const bool ends_in_space = decoded && !decoded->empty() && common::is_white_space(decoded->back().value);
        if (!ends_in_space) prompt.push_back(' ');
    }
    prompt.append(token);
}

// Ranges are byte offsets, end excluded, and must come in order without overlap: after 0 to 3, a
// range from 3 is taken and one from 2 is refused. One bad element refuses the list.
Result<std::vector<CodexCompanionTextElement>, CodexDesktopFollowupError> map_text_elements(
    std::string_view text, std::vector<CodexDesktopTextElementDto> elements) {
    std::vector<CodexCompanionTextElement> mapped;
    mapped.reserve(elements.size());
    std::uint64_t cursor = 0;
    for (auto& element : elements) {
        const auto [start, end] = element.byte_range;
        const bool placeholder_ok = !element.placeholder || (element.placeholder->size() <= max_placeholder_bytes &&
                                                             element.placeholder->find('\0') == std::string::npos);
        // The order matters: start < end <= text.size() is established before the boundary checks,
        // and also makes the narrowing casts below lossless.
        if (start >= end || start < cursor || end > text.size() || !on_character_boundary(text, start) ||
            !on_character_boundary(text, end) || !placeholder_ok) {
            return fail(CodexDesktopFollowupError::InputsInvalid);
        }
        mapped.push_back(CodexCompanionTextElement{static_cast<std::size_t>(start), static_cast<std::size_t>(end),
                                                   std::move(element.placeholder)});
        cursor = end;
    }
    return mapped;
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopAgentDto& agent) {
    out = nlohmann::ordered_json::object();
    out["name"] = agent.name;
    out["description"] = agent.description;
    out["scope"] = agent.scope;
}

std::vector<CodexDesktopSkillDto> enabled_skills(std::vector<codex_protocol::CodexSkillMetadata> skills) {
    std::vector<CodexDesktopSkillDto> enabled;
    std::set<std::string> names;
    for (auto& skill : skills) {
        // A disabled skill is passed over before its name is recorded, so it does not hide a later
        // enabled one of the same name. Among enabled duplicates the first wins.
        if (!skill.enabled || !names.insert(skill.name).second) continue;
        enabled.push_back(
            CodexDesktopSkillDto{std::move(skill.name), std::move(skill.description), std::move(skill.scope)});
    }
    return enabled;
}

std::optional<CodexDesktopAgentDto> read_agent_file(const fs::path& entry, const fs::path& root,
                                                    std::string_view scope) {
    if (entry.extension() != ".toml") return std::nullopt;
    struct stat info {};
    // lstat does not follow a link, so an entry that is itself a symbolic link is refused here, as
    // are folders and devices.
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > max_agent_file_bytes) {
        return std::nullopt;
    }
    std::error_code error;
    const auto canonical = fs::canonical(entry, error);
    // A folder above the entry may still be a link, which canonical resolves. `root` is compared
    // as given, so it must already be canonical.
    if (error || !path_inside(canonical, root)) return std::nullopt;
    const auto text = read_whole_file(entry, max_agent_file_bytes);
    if (!text || !common::is_valid_utf8(*text)) return std::nullopt;

    toml::table document;
    try {
        document = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    const toml::node* name_node = document.get("name");
    const toml::node* description_node = document.get("description");
    // A key of the wrong type refuses the file; only an absent name falls back to the stem, and an
    // absent description stays empty.
    if (name_node != nullptr && !name_node->is_string()) return std::nullopt;
    if (description_node != nullptr && !description_node->is_string()) return std::nullopt;

    // The stem must be text even when the file names itself.
    const std::string stem = entry.stem().string();
    if (!common::is_valid_utf8(stem)) return std::nullopt;
    const std::string raw_name = name_node != nullptr ? std::string(name_node->as_string()->get()) : stem;
    const auto name = common::trim_white_space(raw_name);
    if (!name || !valid_agent_name(*name)) return std::nullopt;

    std::string description;
    if (description_node != nullptr) {
        auto joined = joined_words(description_node->as_string()->get());
        if (!joined) return std::nullopt;
        description = std::move(*joined);
    }
    // The limit is measured after the words are joined, so indentation and line breaks in the file
    // do not count towards it.
    if (description.size() > max_agent_description_bytes) return std::nullopt;
    return CodexDesktopAgentDto{std::string(*name), std::move(description), std::string(scope)};
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopFileSearchResultDto& result) {
    out = nlohmann::ordered_json::object();
    out["name"] = result.name;
    out["path"] = result.path;
}

Result<CodexDesktopFileSearchResultDto, CodexDesktopFollowupError> redacted_file_result(
    const fs::path& task_directory, const codex_protocol::CodexFuzzyFileResult& raw) {
    const auto refused = [] { return fail(CodexDesktopFollowupError::InputsInvalid); };
    std::error_code error;
    const auto root = fs::canonical(task_directory, error);
    if (error) return refused();
    const auto search_root = fs::canonical(raw.root, error);
    // Both sides are canonical, so two spellings of one directory match, while a search run in a
    // subfolder or a parent is refused.
    if (error || search_root != root) return refused();

    const fs::path given(raw.path);
    const auto path = fs::canonical(given.is_absolute() ? given : root / given, error);
    // The first test of `error` belongs to canonical; is_regular_file then overwrites it, hence
    // the second.
    if (error || !path_inside(path, root) || !fs::is_regular_file(path, error) || error) return refused();

    const std::string relative = common::lossy_utf8(path.lexically_relative(root).string());
    if (!valid_path_text(relative)) return refused();
    std::string name = raw.file_name;
    // An unusable name does not lose the result: the last component of the path stands in for it.
    if (!valid_input_label(name)) {
        const std::string last = fs::path(relative).filename().string();
        name = common::is_valid_utf8(last) ? last : relative;
    }
    return CodexDesktopFileSearchResultDto{std::move(name), relative};
}

std::string_view access_mode_text(CodexDesktopAccessMode mode) {
    switch (mode) {
        case CodexDesktopAccessMode::Inherit: return "inherit";
        case CodexDesktopAccessMode::Ask: return "ask";
        case CodexDesktopAccessMode::FullAccess: return "full-access";
    }
    // Reached only by a value outside the enumerators, which yields empty text.
    return {};
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopAccessModeCapabilityDto& capability) {
    out = nlohmann::ordered_json::object();
    out["id"] = access_mode_text(capability.id);
    out["label"] = capability.label;
    out["description"] = capability.description;
    out["allowed"] = capability.allowed;
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopCurrentRunConfigDto& current) {
    // An absent setting is written as null, so its key is present in the object either way.
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    out = nlohmann::ordered_json::object();
    out["modelId"] = current.model_id;
    out["reasoningEffort"] = optional_text(current.reasoning_effort);
    out["serviceTier"] = optional_text(current.service_tier);
    out["accessMode"] = access_mode_text(current.access_mode);
    out["approvalPolicy"] = codex_protocol::companion_approval_policy_json(current.approval_policy);
    out["approvalsReviewer"] = codex_protocol::companion_approvals_reviewer_json(current.approvals_reviewer);
    out["sandbox"] = codex_protocol::companion_sandbox_policy_json(current.sandbox);
}

}  // namespace wrenfold::codex_desktop_followup
