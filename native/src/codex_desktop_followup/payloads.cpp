#include "codex_desktop_followup/payloads.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <functional>
#include <span>
#include <utility>

#include "common/json_text.h"

namespace wrenfold::codex_desktop_followup {

using nlohmann::json;

namespace {

using Refused = std::optional<PayloadRefusal>;
using FieldReader = std::function<Refused(const json&)>;

struct Field {
    std::string_view key;
    bool required;
    FieldReader read;
};

Refused refused(std::string message) { return PayloadRefusal{std::move(message)}; }

// How the page's JSON reader names what it found.
std::string found(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary:
        case json::value_t::discarded: return "value";
    }
    return "value";
}

Refused invalid_type(const json& value, std::string_view expected) {
    return refused("invalid type: " + found(value) + ", expected " + std::string(expected));
}

std::string quoted_list(std::span<const std::string_view> names) {
    std::string list;
    for (const auto name : names) {
        if (!list.empty()) list += ", ";
        list += common::backquoted(name);
    }
    return list;
}

Refused unknown(std::string_view what, std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty())
        return refused("unknown " + std::string(what) + " `" + std::string(name) + "`, there are none");
    const std::string tail = expected.size() == 1 ? "expected `" + std::string(expected.front()) + "`"
                                                  : "expected one of " + quoted_list(expected);
    return refused("unknown " + std::string(what) + " `" + std::string(name) + "`, " + tail);
}

// Reads a record by key or by position; `skipped` is a key read by the caller (a variant's tag).
Refused read_fields(const json& value, std::string_view description, std::span<const Field> fields,
                    std::string_view skipped = {}) {
    if (value.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        // A parsed object keeps its keys in byte order.
        for (const auto& [key, item] : value.items()) {
            if (!skipped.empty() && key == skipped) continue;
            std::size_t index = 0;
            while (index < fields.size() && fields[index].key != key) ++index;
            if (index == fields.size()) {
                std::vector<std::string_view> keys;
                for (const Field& field : fields) keys.push_back(field.key);
                return unknown("field", key, keys);
            }
            if (auto problem = fields[index].read(item)) return problem;
            seen[index] = true;
        }
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (fields[index].required && !seen[index]) {
                return refused("missing field `" + std::string(fields[index].key) + "`");
            }
        }
        return std::nullopt;
    }
    if (value.is_array()) {
        std::size_t required = 0;
        for (const Field& field : fields) required += field.required ? 1 : 0;
        if (value.size() < required || value.size() > fields.size()) {
            return refused("invalid length " + std::to_string(value.size()) + ", expected " + std::string(description) +
                           " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
        }
        for (std::size_t index = 0; index < value.size(); ++index) {
            if (auto problem = fields[index].read(value[index])) return problem;
        }
        return std::nullopt;
    }
    return invalid_type(value, description);
}

FieldReader text_into(std::string& out) {
    return [&out](const json& value) -> Refused {
        if (!value.is_string()) return invalid_type(value, "a string");
        out = value.get<std::string>();
        return std::nullopt;
    };
}

FieldReader optional_text_into(std::optional<std::string>& out) {
    return [&out](const json& value) -> Refused {
        if (value.is_null()) {
            out.reset();
            return std::nullopt;
        }
        if (!value.is_string()) return invalid_type(value, "a string");
        out = value.get<std::string>();
        return std::nullopt;
    };
}

FieldReader boolean_into(bool& out) {
    return [&out](const json& value) -> Refused {
        if (!value.is_boolean()) return invalid_type(value, "a boolean");
        out = value.get<bool>();
        return std::nullopt;
    };
}

FieldReader unsigned_into(std::uint64_t& out) {
    return [&out](const json& value) -> Refused {
        if (value.is_number_unsigned()) {
            out = value.get<std::uint64_t>();
            return std::nullopt;
        }
        if (value.is_number_integer()) return refused("invalid value: " + found(value) + ", expected u64");
        return invalid_type(value, "u64");
    };
}

template <typename T, typename Reader>
FieldReader record_into(T& out, Reader read) {
    return [&out, read](const json& value) -> Refused {
        auto record = read(value);
        if (!record) return record.error();
        out = std::move(*record);
        return std::nullopt;
    };
}

template <typename T, typename Reader>
FieldReader sequence_into(std::vector<T>& out, Reader read) {
    return [&out, read](const json& value) -> Refused {
        if (!value.is_array()) return invalid_type(value, "a sequence");
        out.clear();
        for (const json& element : value) {
            auto record = read(element);
            if (!record) return record.error();
            out.push_back(std::move(*record));
        }
        return std::nullopt;
    };
}

template <typename T, typename Reader>
FieldReader page_value_into(T& out, Reader read) {
    return [&out, read](const json& value) -> Refused {
        auto read_value = read(value);
        if (!read_value) return refused(read_value.error());
        out = std::move(*read_value);
        return std::nullopt;
    };
}

template <typename T>
PayloadResult<T> finish(Refused problem, T record) {
    if (problem) return fail(std::move(*problem));
    return record;
}

PayloadResult<CodexDesktopByteRangeDto> read_byte_range(const json& value) {
    CodexDesktopByteRangeDto range;
    const Field fields[] = {{"start", true, unsigned_into(range.start)}, {"end", true, unsigned_into(range.end)}};
    auto problem = read_fields(value, "struct CodexDesktopByteRangeDto", fields);
    return finish(std::move(problem), range);
}

PayloadResult<CodexDesktopThreadRequest> read_thread_request(const json& value, std::string_view description) {
    CodexDesktopThreadRequest request;
    const Field fields[] = {{"threadId", true, text_into(request.thread_id)}};
    auto problem = read_fields(value, description, fields);
    return finish(std::move(problem), std::move(request));
}

constexpr std::string_view composer_input_tags[] = {"text", "localImage", "skill", "file", "mention"};
constexpr std::string_view access_mode_names[] = {"inherit", "ask", "full-access"};

PayloadResult<CodexDesktopComposerInputDto> read_variant(std::string_view tag, const json& fields_value) {
    if (tag == "text") {
        CodexDesktopTextInputDto input;
        const Field fields[] = {{"text", true, text_into(input.text)},
                                {"textElements", false, sequence_into(input.text_elements, read_text_element)}};
        auto problem = read_fields(fields_value, "struct variant CodexDesktopComposerInputDto::Text", fields, "type");
        return finish<CodexDesktopComposerInputDto>(std::move(problem), std::move(input));
    }
    if (tag == "localImage") {
        CodexDesktopLocalImageInputDto input;
        const Field fields[] = {{"path", true, text_into(input.path)},
                                {"detail", false, optional_text_into(input.detail)}};
        auto problem = read_fields(fields_value, "struct variant CodexDesktopComposerInputDto::LocalImage", fields,
                                   "type");
        return finish<CodexDesktopComposerInputDto>(std::move(problem), std::move(input));
    }
    if (tag == "skill") {
        CodexDesktopSkillInputDto input;
        const Field fields[] = {{"name", true, text_into(input.name)}};
        auto problem = read_fields(fields_value, "struct variant CodexDesktopComposerInputDto::Skill", fields, "type");
        return finish<CodexDesktopComposerInputDto>(std::move(problem), std::move(input));
    }
    CodexDesktopFileInputDto input;
    const Field fields[] = {{"name", true, text_into(input.name)}, {"path", true, text_into(input.path)}};
    auto problem = read_fields(fields_value, "struct variant CodexDesktopComposerInputDto::File", fields, "type");
    return finish<CodexDesktopComposerInputDto>(std::move(problem), std::move(input));
}

}  // namespace

PayloadResult<CodexDesktopAccessMode> read_access_mode(const json& value) {
    const json* name = &value;
    // The one-key object form of an enumeration names the value by its key.
    json key;
    if (value.is_object()) {
        if (value.size() != 1 || !value.begin().value().is_null()) {
            return fail(*invalid_type(value, "enum CodexDesktopAccessMode"));
        }
        key = value.begin().key();
        name = &key;
    }
    if (!name->is_string()) return fail(*invalid_type(value, "enum CodexDesktopAccessMode"));
    const auto& text = name->get_ref<const std::string&>();
    if (text == "inherit") return CodexDesktopAccessMode::Inherit;
    if (text == "ask") return CodexDesktopAccessMode::Ask;
    if (text == "full-access") return CodexDesktopAccessMode::FullAccess;
    return fail(*unknown("variant", text, access_mode_names));
}

PayloadResult<bool> deserialize_required_service_tier(const json& value) {
    if (value.is_null()) return false;
    if (value.is_string() && value.get_ref<const std::string&>() == "fast") return true;
    return fail(PayloadRefusal{std::string(service_tier_refusal)});
}

PayloadResult<CodexDesktopTextElementDto> read_text_element(const json& value) {
    CodexDesktopTextElementDto element;
    const Field fields[] = {{"byteRange", true, record_into(element.byte_range, read_byte_range)},
                            {"placeholder", false, optional_text_into(element.placeholder)}};
    auto problem = read_fields(value, "struct CodexDesktopTextElementDto", fields);
    return finish(std::move(problem), std::move(element));
}

PayloadResult<CodexDesktopComposerInputDto> read_composer_input(const json& value) {
    if (value.is_array()) {
        if (value.empty()) return fail(PayloadRefusal{"missing field `type`"});
        const json& tag = value.front();
        if (!tag.is_string()) return fail(*invalid_type(tag, "variant identifier"));
        const auto& name = tag.get_ref<const std::string&>();
        if (std::find(std::begin(composer_input_tags), std::end(composer_input_tags), name) ==
            std::end(composer_input_tags)) {
            return fail(*unknown("variant", name, composer_input_tags));
        }
        return read_variant(name, json(value.begin() + 1, value.end()));
    }
    if (!value.is_object()) return fail(*invalid_type(value, "internally tagged enum CodexDesktopComposerInputDto"));
    const auto tag = value.find("type");
    if (tag == value.end()) return fail(PayloadRefusal{"missing field `type`"});
    if (!tag->is_string()) return fail(*invalid_type(*tag, "variant identifier"));
    const auto& name = tag->get_ref<const std::string&>();
    if (std::find(std::begin(composer_input_tags), std::end(composer_input_tags), name) ==
        std::end(composer_input_tags)) {
        return fail(*unknown("variant", name, composer_input_tags));
    }
    return read_variant(name, value);
}

PayloadResult<CodexDesktopRunConfigRequest> read_run_config_request(const json& value) {
    CodexDesktopRunConfigRequest request;
    const Field fields[] = {
        {"modelId", true, optional_text_into(request.model_id)},
        {"reasoningEffort", true, optional_text_into(request.reasoning_effort)},
        {"serviceTier", true, record_into(request.fast_service_tier, deserialize_required_service_tier)},
        {"accessMode", true, record_into(request.access_mode, read_access_mode)},
    };
    auto problem = read_fields(value, "struct CodexDesktopRunConfigRequest", fields);
    return finish(std::move(problem), std::move(request));
}

PayloadResult<CodexDesktopFollowupRequest> read_followup_request(const json& value) {
    CodexDesktopFollowupRequest request;
    const FieldReader run_config = [&request](const json& item) -> Refused {
        if (item.is_null()) {
            request.run_config.reset();
            return std::nullopt;
        }
        auto config = read_run_config_request(item);
        if (!config) return config.error();
        request.run_config = std::move(*config);
        return std::nullopt;
    };
    const Field fields[] = {
        {"threadId", true, text_into(request.thread_id)},
        {"text", false, text_into(request.text)},
        {"inputs", false, sequence_into(request.inputs, read_composer_input)},
        {"runConfig", false, run_config},
    };
    auto problem = read_fields(value, "struct CodexDesktopFollowupRequest", fields);
    return finish(std::move(problem), std::move(request));
}

PayloadResult<CodexDesktopComposerCapabilitiesRequest> read_composer_capabilities_request(const json& value) {
    CodexDesktopComposerCapabilitiesRequest request;
    const Field fields[] = {{"threadId", true, text_into(request.thread_id)},
                            {"forceReload", false, boolean_into(request.force_reload)}};
    auto problem = read_fields(value, "struct CodexDesktopComposerCapabilitiesRequest", fields);
    return finish(std::move(problem), std::move(request));
}

PayloadResult<CodexDesktopRunControlsRequest> read_run_controls_request(const json& value) {
    return read_thread_request(value, "struct CodexDesktopRunControlsRequest");
}

PayloadResult<CodexDesktopInterruptRequest> read_interrupt_request(const json& value) {
    return read_thread_request(value, "struct CodexDesktopInterruptRequest");
}

PayloadResult<CodexDesktopRealtimeStopRequest> read_realtime_stop_request(const json& value) {
    return read_thread_request(value, "struct CodexDesktopRealtimeStopRequest");
}

PayloadResult<CodexDesktopExternalApprovalInspectRequest> read_external_approval_inspect_request(const json& value) {
    return read_thread_request(value, "struct CodexDesktopExternalApprovalInspectRequest");
}

PayloadResult<CodexDesktopFileSearchRequest> read_file_search_request(const json& value) {
    CodexDesktopFileSearchRequest request;
    const Field fields[] = {{"threadId", true, text_into(request.thread_id)},
                            {"query", true, text_into(request.query)}};
    auto problem = read_fields(value, "struct CodexDesktopFileSearchRequest", fields);
    return finish(std::move(problem), std::move(request));
}

PayloadResult<CodexDesktopRealtimeStartRequest> read_realtime_start_request(const json& value) {
    CodexDesktopRealtimeStartRequest request;
    const Field fields[] = {{"threadId", true, text_into(request.thread_id)}, {"sdp", true, text_into(request.sdp)}};
    auto problem = read_fields(value, "struct CodexDesktopRealtimeStartRequest", fields);
    return finish(std::move(problem), std::move(request));
}

PayloadResult<CodexDesktopFollowupApprovalRequest> read_followup_approval_request(const json& value) {
    CodexDesktopFollowupApprovalRequest request;
    const Field fields[] = {
        {"requestId", true, page_value_into(request.request_id, codex_protocol::read_page_request_id)},
        {"threadId", true, text_into(request.thread_id)},
        {"turnId", true, text_into(request.turn_id)},
        {"itemId", true, text_into(request.item_id)},
        {"decision", true, page_value_into(request.decision, codex_protocol::read_approval_decision)},
    };
    auto problem = read_fields(value, "struct CodexDesktopFollowupApprovalRequest", fields);
    return finish(std::move(problem), std::move(request));
}

PayloadResult<CodexDesktopExternalApprovalResponseRequest> read_external_approval_response_request(const json& value) {
    CodexDesktopExternalApprovalResponseRequest request;
    const Field fields[] = {
        {"requestId", true, page_value_into(request.request_id, codex_protocol::read_page_request_id)},
        {"threadId", true, text_into(request.thread_id)},
        {"turnId", true, text_into(request.turn_id)},
        {"itemId", true, text_into(request.item_id)},
        {"kind", true, page_value_into(request.kind, codex_protocol::read_approval_kind)},
        {"decision", true, page_value_into(request.decision, codex_protocol::read_approval_decision)},
    };
    auto problem = read_fields(value, "struct CodexDesktopExternalApprovalResponseRequest", fields);
    return finish(std::move(problem), std::move(request));
}

// ---- replies ----

void to_json(nlohmann::ordered_json& out, const CodexDesktopFollowupSendResultDto& result) {
    out = nlohmann::ordered_json::object();
    out["threadId"] = result.thread_id;
    out["turnId"] = result.turn_id;
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopFileSearchResponseDto& response) {
    out = nlohmann::ordered_json::object();
    out["files"] = nlohmann::ordered_json::array();
    for (const auto& file : response.files) out["files"].push_back(file);
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopSkillsResponseDto& response) {
    out = nlohmann::ordered_json::object();
    out["skills"] = nlohmann::ordered_json::array();
    for (const auto& skill : response.skills) out["skills"].push_back(skill);
    out["agents"] = nlohmann::ordered_json::array();
    for (const auto& agent : response.agents) out["agents"].push_back(agent);
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopRunControlsResponseDto& response) {
    out = nlohmann::ordered_json::object();
    out["models"] = nlohmann::ordered_json::array();
    for (const auto& model : response.models) out["models"].push_back(model);
    out["accessModes"] = nlohmann::ordered_json::array();
    for (const auto& mode : response.access_modes) out["accessModes"].push_back(mode);
    out["current"] = response.current;
}

}  // namespace wrenfold::codex_desktop_followup
