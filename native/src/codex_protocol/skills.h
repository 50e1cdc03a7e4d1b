#pragma once

// The skills that Codex knows for a working directory ("skills/list") and the fuzzy search for
// files under a project root ("fuzzyFileSearch"): the params of both requests, the records of
// their results and the checks that turn those records into what callers are handed. Nothing
// here touches a session or a connection. A session operation is: build the params (a refusal is
// the caller's `RejectedInput`, and nothing is sent), send them with `request`, then read the
// result with `skills_from_result` or `file_search_matches_from_result`.
//
// Reading rules, shared with the other answer records: a record is a JSON object read by key
// (unlisted keys are skipped) or a JSON array holding exactly the record's values in the listed
// order; a missing member or a member of the wrong JSON type refuses the whole result. Every
// refusal of a result is `Protocol`, and no partial list is ever returned.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/errors.h"
#include "common/result.h"

namespace wrenfold::codex_protocol {

// More entries than this in one answer are refused: the skill catalogue and the file picker
// show every entry they are given, so an answer must not be able to grow them without bound.
inline constexpr std::size_t skills_list_maximum_skills = 1024;
inline constexpr std::size_t file_search_maximum_files = 1024;

// A skill's description is shown in the composer's catalogue, one line per skill.
inline constexpr std::size_t skill_description_maximum_characters = 512;

// The longest query the file search sends, in bytes.
inline constexpr std::size_t file_search_query_maximum_bytes = 512;

// --- Answer records -------------------------------------------------------------------------

// One skill as "skills/list" reports it; members in wire order.
struct SkillControlWire {
    std::string name;
    std::string path;
    std::string description;
    bool enabled = false;
    std::string scope;
};

// The skills found for one working directory that was asked for.
struct SkillsListEntryControlWire {
    std::vector<SkillControlWire> skills;
};

// The result of "skills/list": one entry per working directory asked for.
struct SkillsListControlWire {
    std::vector<SkillsListEntryControlWire> data;
};

// One match of "fuzzyFileSearch"; members in wire order.
struct FuzzyFileSearchResultControlWire {
    std::string root;
    std::string path;
    std::string file_name;  // "file_name"
    double score = 0.0;  // an integer score is read as its floating-point value
};

// The result of "fuzzyFileSearch": the matches in Codex's order.
struct FuzzyFileSearchControlWire {
    std::vector<FuzzyFileSearchResultControlWire> files;
};

[[nodiscard]] Result<SkillsListControlWire, CodexAppServerError> read_skills_list_control_wire(
    const nlohmann::json& result);
[[nodiscard]] Result<FuzzyFileSearchControlWire, CodexAppServerError> read_fuzzy_file_search_control_wire(
    const nlohmann::json& result);

// --- Records handed to callers --------------------------------------------------------------

// One skill that Codex knows, as the rest of the system uses it.
struct CodexSkillMetadata {
    std::string name;  // as received, at most 512 bytes, no control characters
    std::string path;  // an absolute path
    std::string description;  // white space collapsed, at most 512 characters; may be empty
    std::string scope;  // Codex's own scope name, at most 512 bytes
    bool enabled = false;
    bool operator==(const CodexSkillMetadata&) const = default;
};

// One file-search match.
struct CodexFuzzyFileResult {
    std::string root;  // an absolute path: the root the match was found under
    std::string path;  // as Codex reports it, absolute or relative to the root; at most 4096 bytes
    std::string file_name;  // at most 512 bytes
    double score = 0.0;  // finite, any sign
    bool operator==(const CodexFuzzyFileResult&) const = default;
};

// The conversion of one skill entry: name and scope pass `control_value` (512 bytes), path passes
// `control_path`, the description goes through `bounded_text` (512 characters), `enabled` is
// copied. Any refusal is `Protocol`.
[[nodiscard]] Result<CodexSkillMetadata, CodexAppServerError> skill_metadata(const SkillControlWire& skill);

// The conversion of one match, checked in this order: the score is finite, the root passes
// `control_path`, the path `control_value` (4096 bytes), the file name `control_value` (512 bytes).
// Any refusal is `Protocol`.
[[nodiscard]] Result<CodexFuzzyFileResult, CodexAppServerError> fuzzy_file_result(
    const FuzzyFileSearchResultControlWire& match);

// --- "skills/list" --------------------------------------------------------------------------

// {"cwds": [working_directory], "forceReload": force_reload}. The directory must pass
// `control_path`; otherwise `RejectedInput`.
[[nodiscard]] Result<nlohmann::json, CodexAppServerError> skills_list_params(std::string_view working_directory,
                                                                             bool force_reload);

// Every skill of every entry of a "skills/list" result, entries in order and skills in order
// within each entry; nothing is filtered, sorted or merged. More than 1,024 skills in all, or any
// skill that fails its conversion, refuses the whole list with `Protocol`.
[[nodiscard]] Result<std::vector<CodexSkillMetadata>, CodexAppServerError> skills_from_result(
    const nlohmann::json& result);

// --- "fuzzyFileSearch" ----------------------------------------------------------------------

// {"cancellationToken": null, "query": query, "roots": [root]}. The root must pass `control_path`
// (its kind is returned); the query must be at most 512 bytes of well-formed UTF-8 without a NUL
// character, else `RejectedInput`. The query may be empty and is sent exactly as given. No token
// is sent because a search is one blocking round trip that nothing can cancel meanwhile.
[[nodiscard]] Result<nlohmann::json, CodexAppServerError> fuzzy_file_search_params(std::string_view root,
                                                                                   std::string_view query);

// The matches of a "fuzzyFileSearch" result that pass their conversion, in the order received;
// nothing is sorted or cut, and a match that fails its conversion is left out. More than 1,024
// matches, or any match that is not a match record, refuses the whole list with `Protocol`.
[[nodiscard]] Result<std::vector<CodexFuzzyFileResult>, CodexAppServerError> file_search_matches_from_result(
    const nlohmann::json& result);

}  // namespace wrenfold::codex_protocol
