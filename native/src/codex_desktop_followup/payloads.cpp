/*
 * Turns the page's JSON requests for the follow-up commands into typed records and writes the
 * replies back as JSON. A request is described by a constexpr shape that lists its keys in order,
 * and a read overload hands that shape to the RecordReader with a callback. The callback gets the
 * index of the key being read and stores the value in the matching member, so the keys of a shape
 * and the cases of its callback must change together. A false result means the record was refused;
 * its members may be partly filled by then and must not be used.
 */
#include "codex_desktop_followup/payloads.h"

#include <cstddef>
#include <utility>

namespace wrenfold::codex_desktop_followup {

namespace {

using common::FieldShape;
using common::Presence;
using common::RecordReader;
using common::StructShape;

// The page's requests: by key or by position, every key declared, the length of an array
// checked before its values.
constexpr common::RecordRules request_rules{.unknown_keys = common::UnknownKeys::RefuseWhereMet,
                                            .array_length = common::ArrayLength::BeforeValues,
                                            .unknown_key_list = common::NameList::OneOf};

// Marks a key that may be left out. A key listed without this mark is required, even where its
// reader accepts null as the value.
constexpr auto optional = Presence::Defaulted;

// Shared by the four requests that carry a thread id and nothing else; they differ just in the
// name used in refusals.
constexpr FieldShape thread_fields[] = {{"threadId"}};

// The shape is built on each call because the description varies. With one declared key the index
// can only be 0, so the callback ignores it.
bool read_thread_request(RecordReader& reader, std::string_view description, std::string& thread_id) {
    return reader.read_struct(StructShape{description, thread_fields, request_rules},
                              [&](std::size_t /*field*/) { return reader.read_string(thread_id); });
}

// The position in this list is both the index the callback receives and the place of the value in
// the array form: [3, 7] reads start 3 and end 7, as {"start": 3, "end": 7} does.
constexpr FieldShape byte_range_fields[] = {{"start"}, {"end"}};
constexpr StructShape byte_range_shape{"struct CodexDesktopByteRangeDto", byte_range_fields, request_rules};

// An element without a placeholder is accepted, and in array form it may then be just its range,
// as in [[0, 4]].
constexpr FieldShape text_element_fields[] = {{"byteRange"}, {"placeholder", optional}};
constexpr StructShape text_element_shape{"struct CodexDesktopTextElementDto", text_element_fields, request_rules};

// A tag's position here is the variant number that picks the shape in composer_input_variants and
// the alternative in the read overload below. The three must stay in step: "skill" is 2 in each,
// while "file" is 3 and "mention" is 4.
constexpr std::string_view composer_input_tags[] = {"text", "localImage", "skill", "file", "mention"};
constexpr common::TaggedShape composer_input_shape{"type", "internally tagged enum CodexDesktopComposerInputDto",
                                                   composer_input_tags};
constexpr FieldShape text_input_fields[] = {{"text"}, {"textElements", optional}};
constexpr FieldShape local_image_fields[] = {{"path"}, {"detail", optional}};
constexpr FieldShape skill_fields[] = {{"name"}};
constexpr FieldShape file_fields[] = {{"name"}, {"path"}};
// One entry for each tag, in the tags' order. The repeated file entry is needed because this table
// is indexed by the tag number, and 4 would otherwise run past its end.
constexpr StructShape composer_input_variants[] = {
    {"struct variant CodexDesktopComposerInputDto::Text", text_input_fields, request_rules},
    {"struct variant CodexDesktopComposerInputDto::LocalImage", local_image_fields, request_rules},
    {"struct variant CodexDesktopComposerInputDto::Skill", skill_fields, request_rules},
    {"struct variant CodexDesktopComposerInputDto::File", file_fields, request_rules},
    // A mention is a file.
    {"struct variant CodexDesktopComposerInputDto::File", file_fields, request_rules},
};

// The index of the matched name is cast straight to CodexDesktopAccessMode, so this order must
// follow the enumerators' values. Inserting a name in the middle without the same change there
// would shift the meaning of the later ones.
constexpr std::string_view access_mode_names[] = {"inherit", "ask", "full-access"};
constexpr common::UnitEnumShape access_mode_shape{"enum CodexDesktopAccessMode", access_mode_names,
                                                  common::KeyedForm::AsAWhole};

// No key is optional here: a run configuration has to name all four. The model, the effort and the
// tier may each be null, but leaving one out is refused.
constexpr FieldShape run_config_fields[] = {{"modelId"}, {"reasoningEffort"}, {"serviceTier"}, {"accessMode"}};
constexpr StructShape run_config_shape{"struct CodexDesktopRunConfigRequest", run_config_fields, request_rules};

// Only the thread is required by the shape, so a request with neither text nor inputs gets through
// the reader.
constexpr FieldShape followup_fields[] = {
    {"threadId"}, {"text", optional}, {"inputs", optional}, {"runConfig", optional}};
constexpr StructShape followup_shape{"struct CodexDesktopFollowupRequest", followup_fields, request_rules};

constexpr FieldShape capabilities_fields[] = {{"threadId"}, {"forceReload", optional}};
constexpr StructShape capabilities_shape{"struct CodexDesktopComposerCapabilitiesRequest", capabilities_fields,
                                         request_rules};

constexpr FieldShape file_search_fields[] = {{"threadId"}, {"query"}};
constexpr StructShape file_search_shape{"struct CodexDesktopFileSearchRequest", file_search_fields, request_rules};

constexpr FieldShape realtime_start_fields[] = {{"threadId"}, {"sdp"}};
constexpr StructShape realtime_start_shape{"struct CodexDesktopRealtimeStartRequest", realtime_start_fields,
                                           request_rules};

constexpr FieldShape followup_approval_fields[] = {{"requestId"}, {"threadId"}, {"turnId"}, {"itemId"}, {"decision"}};
constexpr StructShape followup_approval_shape{"struct CodexDesktopFollowupApprovalRequest", followup_approval_fields,
                                              request_rules};

// Unlike the follow-up approval above, "kind" stands before "decision", so the decision is index 5
// here and 4 there.
constexpr FieldShape external_response_fields[] = {{"requestId"}, {"threadId"}, {"turnId"},
                                                   {"itemId"},    {"kind"},     {"decision"}};
constexpr StructShape external_response_shape{"struct CodexDesktopExternalApprovalResponseRequest",
                                              external_response_fields, request_rules};

// Null gives no tier, exactly "fast" the fast tier; anything else is `service_tier_refusal`.
bool read_required_service_tier(RecordReader& reader, bool& fast) {
    // Null is tested before the kind of the value, since it is a valid answer and not a wrong
    // type. The value still has to be consumed with skip, so that the reader moves on to what
    // follows it.
    if (reader.next_is_null()) {
        fast = false;
        return reader.skip();
    }
    // A value that is not a string is skipped and leaves the tier unset, so that a number, a list
    // or an object ends in the same refusal text as a wrong string.
    std::string tier;
    if (reader.next_kind() == common::ValueKind::String) {
        if (!reader.read_string(tier)) return false;
    } else if (!reader.skip()) {
        return false;
    }
    // The comparison is exact: "Fast" or "fast " is refused like any other text, with nothing
    // trimmed or folded.
    if (tier != "fast") return reader.fail(std::string(service_tier_refusal));
    fast = true;
    return true;
}

}  // namespace

// The mode is written only once a name has matched, so a refused value leaves the caller's mode as
// it was.
bool read(RecordReader& reader, CodexDesktopAccessMode& mode) {
    std::size_t index = 0;
    if (!reader.read_unit_enum(access_mode_shape, index)) return false;
    mode = static_cast<CodexDesktopAccessMode>(index);
    return true;
}

bool read(RecordReader& reader, CodexDesktopByteRangeDto& range) {
    return reader.read_struct(byte_range_shape,
                              [&](std::size_t field) { return reader.read_u64(field == 0 ? range.start : range.end); });
}

bool read(RecordReader& reader, CodexDesktopTextElementDto& element) {
    return reader.read_struct(text_element_shape, [&](std::size_t field) {
        return field == 0 ? read(reader, element.byte_range) : reader.read_optional_string(element.placeholder);
    });
}

// Reads the input in two steps driven by the reader: the tag picks the alternative and its shape,
// then the fields are read into the alternative now held.
bool read(RecordReader& reader, CodexDesktopComposerInputDto& input) {
    // Assigning a fresh alternative does two jobs: it drops whatever the input held before, and it
    // tells read_field which kind it is filling. It therefore has to happen before the first field
    // is read.
    const auto choose = [&](std::size_t variant) {
        switch (variant) {
            case 0: input = CodexDesktopTextInputDto{}; break;
            case 1: input = CodexDesktopLocalImageInputDto{}; break;
            case 2: input = CodexDesktopSkillInputDto{}; break;
            // Takes both 3 and 4, so after reading, "mention" can no longer be told from "file".
            default: input = CodexDesktopFileInputDto{}; break;
        }
        // The address stays valid after the lambda returns because the table has static storage.
        return &composer_input_variants[variant];
    };
    // The same index means another member in each kind: field 1 is the text elements of a text,
    // the detail of an image and the path of a file. The held alternative has to be found first.
    const auto read_field = [&](std::size_t field) {
        if (auto* text = std::get_if<CodexDesktopTextInputDto>(&input)) {
            return field == 0 ? reader.read_string(text->text) : reader.read_list(text->text_elements);
        }
        if (auto* image = std::get_if<CodexDesktopLocalImageInputDto>(&input)) {
            return field == 0 ? reader.read_string(image->path) : reader.read_optional_string(image->detail);
        }
        if (auto* skill = std::get_if<CodexDesktopSkillInputDto>(&input)) return reader.read_string(skill->name);
        auto& file = std::get<CodexDesktopFileInputDto>(input);
        return reader.read_string(field == 0 ? file.name : file.path);
    };
    return reader.read_tagged(composer_input_shape, choose, read_field);
}

bool read(RecordReader& reader, CodexDesktopRunConfigRequest& request) {
    return reader.read_struct(run_config_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_optional_string(request.model_id);
            case 1: return reader.read_optional_string(request.reasoning_effort);
            case 2: return read_required_service_tier(reader, request.fast_service_tier);
            default: return read(reader, request.access_mode);
        }
    });
}

bool read(RecordReader& reader, CodexDesktopFollowupRequest& request) {
    return reader.read_struct(followup_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_string(request.thread_id);
            case 1: return reader.read_string(request.text);
            // The list and the run configuration are emptied before they are read, so values from
            // an earlier use of the record cannot remain beside the new ones or survive a null.
            case 2: request.inputs.clear(); return reader.read_list(request.inputs);
            default: request.run_config.reset(); return reader.read_optional(request.run_config);
        }
    });
}

bool read(RecordReader& reader, CodexDesktopComposerCapabilitiesRequest& request) {
    return reader.read_struct(capabilities_shape, [&](std::size_t field) {
        return field == 0 ? reader.read_string(request.thread_id) : reader.read_boolean(request.force_reload);
    });
}

bool read(RecordReader& reader, CodexDesktopRunControlsRequest& request) {
    return read_thread_request(reader, "struct CodexDesktopRunControlsRequest", request.thread_id);
}

bool read(RecordReader& reader, CodexDesktopInterruptRequest& request) {
    return read_thread_request(reader, "struct CodexDesktopInterruptRequest", request.thread_id);
}

bool read(RecordReader& reader, CodexDesktopRealtimeStopRequest& request) {
    return read_thread_request(reader, "struct CodexDesktopRealtimeStopRequest", request.thread_id);
}

bool read(RecordReader& reader, CodexDesktopExternalApprovalInspectRequest& request) {
    return read_thread_request(reader, "struct CodexDesktopExternalApprovalInspectRequest", request.thread_id);
}

bool read(RecordReader& reader, CodexDesktopFileSearchRequest& request) {
    return reader.read_struct(file_search_shape, [&](std::size_t field) {
        return reader.read_string(field == 0 ? request.thread_id : request.query);
    });
}

bool read(RecordReader& reader, CodexDesktopRealtimeStartRequest& request) {
    return reader.read_struct(realtime_start_shape, [&](std::size_t field) {
        return reader.read_string(field == 0 ? request.thread_id : request.sdp);
    });
}

bool read(RecordReader& reader, CodexDesktopFollowupApprovalRequest& request) {
    return reader.read_struct(followup_approval_shape, [&](std::size_t field) {
        switch (field) {
            // Request ids, decisions and kinds are read by the protocol's own functions, which
            // keeps their accepted forms in one place for both approval requests.
            case 0: return reader.read_with(request.request_id, codex_protocol::read_page_request_id);
            case 1: return reader.read_string(request.thread_id);
            case 2: return reader.read_string(request.turn_id);
            case 3: return reader.read_string(request.item_id);
            default: return reader.read_with(request.decision, codex_protocol::read_approval_decision);
        }
    });
}

bool read(RecordReader& reader, CodexDesktopExternalApprovalResponseRequest& request) {
    return reader.read_struct(external_response_shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_with(request.request_id, codex_protocol::read_page_request_id);
            case 1: return reader.read_string(request.thread_id);
            case 2: return reader.read_string(request.turn_id);
            case 3: return reader.read_string(request.item_id);
            case 4: return reader.read_with(request.kind, codex_protocol::read_approval_kind);
            default: return reader.read_with(request.decision, codex_protocol::read_approval_decision);
        }
    });
}

// ---- replies ----

void to_json(nlohmann::ordered_json& out, const CodexDesktopFollowupSendResultDto& result) {
    // Starting from a new object discards whatever the caller's value held. An ordered_json keeps
    // insertion order, so the keys are written in the order of these assignments.
    out = nlohmann::ordered_json::object();
    out["threadId"] = result.thread_id;
    out["turnId"] = result.turn_id;
}

void to_json(nlohmann::ordered_json& out, const CodexDesktopFileSearchResponseDto& response) {
    out = nlohmann::ordered_json::object();
    // The array is set before the loop so that no matches give "files": [] and not a missing key
    // or null. The other reply lists follow the same pattern.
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
