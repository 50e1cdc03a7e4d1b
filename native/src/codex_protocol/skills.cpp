/*
 * Builds the params of two app-server requests and turns their results into checked lists. A
 * result goes through two stages: the whole JSON value is first read into wire records, where one
 * wrong member refuses everything, and the texts of those records are then checked and bounded.
 * The requests differ in the second stage: a skill that fails ends the whole read, while a failing
 * file match is dropped. The same text checks serve both directions, but a refusal means
 * `RejectedInput` for params and `Protocol` for results.
 */
#include "codex_protocol/skills.h"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "codex_protocol/text_checks.h"
#include "codex_protocol/wire_record.h"
#include "common/utf8.h"

namespace wrenfold::codex_protocol {

using nlohmann::json;

namespace {

using wire::record_members;
using wire::required_string;

// The index into `members` is the position in `keys`, so both must change together: "enabled" is
// the fourth key and is read from `(*members)[3]`. The order of `keys` is also the order of values
// in the array form of the record, so it cannot be rearranged freely.
std::optional<SkillControlWire> read_skill(const json& value) {
    static constexpr std::array<std::string_view, 5> keys{"name", "path", "description", "enabled", "scope"};
    const auto members = record_members(value, keys);
    if (!members) return std::nullopt;
    auto name = required_string((*members)[0]);
    auto path = required_string((*members)[1]);
    auto description = required_string((*members)[2]);
    const json* enabled = (*members)[3];
    auto scope = required_string((*members)[4]);
    // The null test has to come before `is_boolean`, since a null pointer here stands for a
    // missing member. Only presence and type are settled at this stage; lengths and characters
    // wait for `skill_metadata`.
    if (!name || !path || !description || enabled == nullptr || !enabled->is_boolean() || !scope) {
        return std::nullopt;
    }
    return SkillControlWire{std::move(*name), std::move(*path), std::move(*description), enabled->get<bool>(),
                            std::move(*scope)};
}

// With a single key, the array form of an entry is an array around the skills array, `[[skill,
// skill]]`. An empty skills array is a valid entry that adds nothing to the list.
std::optional<SkillsListEntryControlWire> read_skills_entry(const json& value) {
    static constexpr std::array<std::string_view, 1> keys{"skills"};
    const auto members = record_members(value, keys);
    if (!members) return std::nullopt;
    const json* skills = (*members)[0];
    if (skills == nullptr || !skills->is_array()) return std::nullopt;
    SkillsListEntryControlWire entry;
    entry.skills.reserve(skills->size());
    for (const json& item : *skills) {
        auto skill = read_skill(item);
        if (!skill) return std::nullopt;
        entry.skills.push_back(std::move(*skill));
    }
    return entry;
}

std::optional<FuzzyFileSearchResultControlWire> read_match(const json& value) {
    static constexpr std::array<std::string_view, 4> keys{"root", "path", "file_name", "score"};
    const auto members = record_members(value, keys);
    if (!members) return std::nullopt;
    auto root = required_string((*members)[0]);
    auto path = required_string((*members)[1]);
    auto file_name = required_string((*members)[2]);
    const json* score = (*members)[3];
    // `is_number` takes integers as well as floating-point values, so a score of 87 is stored as
    // 87.0, while the string "87" refuses the match.
    if (!root || !path || !file_name || score == nullptr || !score->is_number()) return std::nullopt;
    return FuzzyFileSearchResultControlWire{std::move(*root), std::move(*path), std::move(*file_name),
                                            score->get<double>()};
}

// A text from a result that fails its check is the server's fault, so it is `Protocol`.
Result<std::string, CodexAppServerError> server_value(std::string_view text, std::size_t maximum_bytes) {
    return control_value(text, maximum_bytes).map_error([](CodexAppServerError) {
        return CodexAppServerError::Protocol;
    });
}

// The path counterpart of `server_value`: "/a/../b" from a result gives `Protocol`, where
// `skills_list_params` answers `RejectedInput` for the same text.
Result<std::string, CodexAppServerError> server_path(std::string_view text) {
    return control_path(text).map_error([](CodexAppServerError) { return CodexAppServerError::Protocol; });
}

}  // namespace

// --- Answer records -------------------------------------------------------------------------

Result<SkillsListControlWire, CodexAppServerError> read_skills_list_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 1> keys{"data"};
    const auto members = record_members(result, keys);
    // The readers above return only an empty optional; here that becomes the error kind callers
    // see.
    if (!members) return fail(CodexAppServerError::Protocol);
    const json* data = (*members)[0];
    if (data == nullptr || !data->is_array()) return fail(CodexAppServerError::Protocol);
    SkillsListControlWire record;
    record.data.reserve(data->size());
    for (const json& item : *data) {
        auto entry = read_skills_entry(item);
        if (!entry) return fail(CodexAppServerError::Protocol);
        record.data.push_back(std::move(*entry));
    }
    return record;
}

Result<FuzzyFileSearchControlWire, CodexAppServerError> read_fuzzy_file_search_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 1> keys{"files"};
    const auto members = record_members(result, keys);
    if (!members) return fail(CodexAppServerError::Protocol);
    const json* files = (*members)[0];
    if (files == nullptr || !files->is_array()) return fail(CodexAppServerError::Protocol);
    FuzzyFileSearchControlWire record;
    record.files.reserve(files->size());
    for (const json& item : *files) {
        auto match = read_match(item);
        // A match without a score fails here and takes the whole result with it; one whose file
        // name holds a line feed passes and is left out only later.
        if (!match) return fail(CodexAppServerError::Protocol);
        record.files.push_back(std::move(*match));
    }
    return record;
}

// --- Conversions ----------------------------------------------------------------------------

Result<CodexSkillMetadata, CodexAppServerError> skill_metadata(const SkillControlWire& skill) {
    auto name = server_value(skill.name, app_server_name_bytes);
    if (!name) return fail(name.error());
    auto path = server_path(skill.path);
    if (!path) return fail(path.error());
    auto scope = server_value(skill.scope, app_server_name_bytes);
    if (!scope) return fail(scope.error());
    // The description has no failure path: `bounded_text` replaces malformed bytes and shortens
    // long text, so 600 characters become 511 and an ellipsis. The values follow the field order
    // of `CodexSkillMetadata`, where `scope` comes before `enabled`, unlike in the wire record.
    return CodexSkillMetadata{std::move(*name), std::move(*path),
                              bounded_text(skill.description, skill_description_maximum_characters), std::move(*scope),
                              skill.enabled};
}

Result<CodexFuzzyFileResult, CodexAppServerError> fuzzy_file_result(const FuzzyFileSearchResultControlWire& match) {
    // `is_number` is also true for a NaN or an infinity held in a JSON value, so the reader does
    // not exclude them.
    if (!std::isfinite(match.score)) return fail(CodexAppServerError::Protocol);
    auto root = server_path(match.root);
    if (!root) return fail(root.error());
    // Checked as a plain value because it may be relative: "src/main.cpp" would fail
    // `control_path` for its missing leading slash.
    auto path = server_value(match.path, app_server_path_value_bytes);
    if (!path) return fail(path.error());
    auto file_name = server_value(match.file_name, app_server_name_bytes);
    if (!file_name) return fail(file_name.error());
    return CodexFuzzyFileResult{std::move(*root), std::move(*path), std::move(*file_name), match.score};
}

// --- "skills/list" --------------------------------------------------------------------------

Result<json, CodexAppServerError> skills_list_params(std::string_view working_directory, bool force_reload) {
    auto directory = control_path(working_directory);
    if (!directory) return fail(directory.error());
    // The outer braces become an object because each element is a pair led by a string;
    // `json::array` makes the inner list an array explicitly.
    return json{{"cwds", json::array({std::move(*directory)})}, {"forceReload", force_reload}};
}

Result<std::vector<CodexSkillMetadata>, CodexAppServerError> skills_from_result(const json& result) {
    auto record = read_skills_list_control_wire(result);
    if (!record) return fail(record.error());
    // Counted over all entries before any conversion, so an oversized answer costs no checks.
    std::size_t count = 0;
    // The limit covers the sum, so two entries of 600 and 500 skills are refused at 1,100 although
    // each alone would pass.
    for (const SkillsListEntryControlWire& entry : record->data) count += entry.skills.size();
    if (count > skills_list_maximum_skills) return fail(CodexAppServerError::Protocol);
    std::vector<CodexSkillMetadata> skills;
    skills.reserve(count);
    for (const SkillsListEntryControlWire& entry : record->data) {
        for (const SkillControlWire& skill : entry.skills) {
            auto metadata = skill_metadata(skill);
            if (!metadata) return fail(metadata.error());
            skills.push_back(std::move(*metadata));
        }
    }
    return skills;
}

// --- "fuzzyFileSearch" ----------------------------------------------------------------------

Result<json, CodexAppServerError> fuzzy_file_search_params(std::string_view root, std::string_view query) {
    auto checked_root = control_path(root);
    if (!checked_root) return fail(checked_root.error());
    // Malformed UTF-8 cannot be written as a JSON string at all; refusing it here keeps it the
    // caller's fault instead of a failed write after the request id is spent.
    if (query.size() > file_search_query_maximum_bytes || query.find('\0') != std::string_view::npos ||
        !common::is_valid_utf8(query)) {
        return fail(CodexAppServerError::RejectedInput);
    }
    // The query is copied because the JSON value must own its text, while the view belongs to the
    // caller.
    return json{{"cancellationToken", nullptr},
                {"query", std::string(query)},
                {"roots", json::array({std::move(*checked_root)})}};
}

Result<std::vector<CodexFuzzyFileResult>, CodexAppServerError> file_search_matches_from_result(const json& result) {
    auto record = read_fuzzy_file_search_control_wire(result);
    if (!record) return fail(record.error());
    // Counts matches received, not matches kept: 1,025 files are refused even if ten of them would
    // have been dropped below.
    if (record->files.size() > file_search_maximum_files) return fail(CodexAppServerError::Protocol);
    std::vector<CodexFuzzyFileResult> matches;
    matches.reserve(record->files.size());
    for (const FuzzyFileSearchResultControlWire& match : record->files) {
        // A file in the project may have any name, a line feed in it included; a match whose
        // texts cannot be shown or sent back is left out, so that one such file does not take
        // away every other match of the search.
        auto converted = fuzzy_file_result(match);
        // The error is discarded, so a non-empty answer can yield an empty list that still counts
        // as success.
        if (converted) matches.push_back(std::move(*converted));
    }
    return matches;
}

}  // namespace wrenfold::codex_protocol
