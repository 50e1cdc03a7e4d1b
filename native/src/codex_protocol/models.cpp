/*
 * Turns the app-server's paged model catalogue into the capability records handed to the rest of
 * the program. Each page passes two stages: readers that check the JSON's shape and types and
 * build wire records, then mappers that check the texts and rename the priority tier. A listing
 * object carries the state between pages: its caller sends `request_params`, gives the result to
 * `accept_page`, repeats while that returns `RequestNext`, and calls `take_models` once after
 * `Done`. A failure at either stage empties the listing for good, so a partial catalogue is never
 * handed over.
 */
#include "codex_protocol/models.h"

#include <array>
#include <utility>

#include "codex_protocol/text_checks.h"
#include "codex_protocol/wire_record.h"
#include "common/json_text.h"

namespace wrenfold::codex_protocol {

using nlohmann::json;

namespace {

using wire::absent;
using wire::protocol;
using wire::record_members;
using wire::required_string;

// The catalogue's name for the tier the rest of the system calls fast, and its name for "no
// particular tier".
constexpr std::string_view catalogue_priority_tier = "priority";
// As a model's default tier this text leaves the capability's default unset. As the id of an entry
// in the tier list it gets no such treatment and is kept as it stands.
constexpr std::string_view catalogue_default_tier = "default";

// The number of values a model record in array form must hold at least: the optional default
// tier and tier list may be left off its end, in that order.
constexpr std::size_t model_required_values = 7;

// Nothing is converted: a missing member, a null, a 0 or the text "true" all give no value.
// Callers must test the optional itself, since a value of false was read successfully.
std::optional<bool> required_bool(const json* member) {
    if (member == nullptr || !member->is_boolean()) return std::nullopt;
    return member->get<bool>();
}

// Takes one effort record, such as {"reasoningEffort": "high"}. Index 0 of the members belongs to
// the first entry of `keys`.
std::optional<ReasoningEffortControlWire> read_effort(const json& value) {
    static constexpr std::array<std::string_view, 1> keys{"reasoningEffort"};
    const auto members = record_members(value, keys);
    if (!members) return std::nullopt;
    auto effort = required_string((*members)[0]);
    if (!effort) return std::nullopt;
    return ReasoningEffortControlWire{std::move(*effort)};
}

// The order of `keys` fixes the indexes used below, so the two must change together. All three
// texts are required: a tier without a description is refused, and with it the model that lists
// it.
std::optional<ModelServiceTierControlWire> read_tier(const json& value) {
    static constexpr std::array<std::string_view, 3> keys{"id", "name", "description"};
    const auto members = record_members(value, keys);
    if (!members) return std::nullopt;
    auto id = required_string((*members)[0]);
    auto name = required_string((*members)[1]);
    auto description = required_string((*members)[2]);
    if (!id || !name || !description) return std::nullopt;
    return ModelServiceTierControlWire{std::move(*id), std::move(*name), std::move(*description)};
}

// All or nothing: one entry that cannot be read discards the whole array, so a bad record is never
// silently skipped. An empty array is a good result with no records, while a missing or null
// member gives no value. `Record` has to be named at the call because it cannot be deduced from
// the arguments.
template <typename Record, typename Reader>
std::optional<std::vector<Record>> read_array(const json* member, Reader read) {
    if (member == nullptr || !member->is_array()) return std::nullopt;
    std::vector<Record> records;
    records.reserve(member->size());
    for (const json& entry : *member) {
        auto record = read(entry);
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

// The members of a model record. Unlike the other records, its array form may leave off the two
// optional trailing values, so the shared reader's exact-length rule does not fit.
std::optional<std::array<const json*, 9>> model_members(const json& value) {
    // This order is a contract twice over: `read_model` picks members by these indexes, and a
    // record in array form holds its values in the same order. The two optional members must stay
    // last.
    static constexpr std::array<std::string_view, 9> keys{"id",
                                                          "model",
                                                          "displayName",
                                                          "hidden",
                                                          "isDefault",
                                                          "defaultReasoningEffort",
                                                          "supportedReasoningEfforts",
                                                          "defaultServiceTier",
                                                          "serviceTiers"};
    if (value.is_array()) {
        // Arrays of 7, 8 or 9 values pass; 6 or 10 are refused. The upper bound also keeps the
        // loop below inside the nine slots.
        if (value.size() < model_required_values || value.size() > keys.size()) return std::nullopt;
        // The slots start as null pointers, so values left off the end look like missing members.
        // With 8 values, slot 8 stays null and the model gets an empty tier list. The pointers
        // lead into `value` and must not outlive it.
        std::array<const json*, 9> members{};
        for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
        return members;
    }
    return record_members(value, keys);
}

std::optional<ModelControlWire> read_model(const json& value) {
    const auto members = model_members(value);
    if (!members) return std::nullopt;
    auto id = required_string((*members)[0]);
    auto model = required_string((*members)[1]);
    auto display_name = required_string((*members)[2]);
    const auto hidden = required_bool((*members)[3]);
    const auto is_default = required_bool((*members)[4]);
    auto default_effort = required_string((*members)[5]);
    auto efforts = read_array<ReasoningEffortControlWire>((*members)[6], read_effort);
    // `hidden` and `is_default` are optionals, so these tests ask whether a boolean was read, not
    // whether it is true. Everything must be tested before the record below dereferences it.
    if (!id || !model || !display_name || !hidden || !is_default || !default_effort || !efforts) {
        return std::nullopt;
    }
    ModelControlWire record{std::move(*id),
                            std::move(*model),
                            std::move(*display_name),
                            *hidden,
                            *is_default,
                            std::move(*default_effort),
                            std::move(*efforts),
                            std::nullopt,
                            {}};
    if (const json* tier = (*members)[7]; !absent(tier)) {
        if (!tier->is_string()) return std::nullopt;
        record.default_service_tier = tier->get<std::string>();
    }
    // A missing list is an empty one, but a null list is a wrong type.
    if (const json* tiers = (*members)[8]; tiers != nullptr) {
        auto read = read_array<ModelServiceTierControlWire>(tiers, read_tier);
        if (!read) return std::nullopt;
        record.service_tiers = std::move(*read);
    }
    return record;
}

// A text from the catalogue: the control-value check, with its refusal reported as the server's.
Result<std::string, CodexAppServerError> catalogue_value(const std::string& text, std::size_t maximum_bytes) {
    auto checked = control_value(text, maximum_bytes);
    if (!checked) return fail(protocol);
    return checked;
}

}  // namespace

// The switch has no default case, so a compiler can warn when a new tier is not handled here. The
// empty text after it is reached only by a value that is no enumerator.
std::string_view service_tier_text(CodexServiceTier tier) {
    switch (tier) {
        case CodexServiceTier::Fast: return fast_service_tier_text;
    }
    return {};
}

// Accepts the tier as a plain string or as an object whose single key is the tier's name and whose
// value is null. The name is judged before the content, so {"slow": 5} is reported as an unknown
// variant and not as a wrong type.
Result<CodexServiceTier, std::string> read_service_tier(const json& value) {
    std::string name;
    const json* content = nullptr;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object()) {
        // An empty object is refused here too, which is what makes `begin()` valid on the next
        // lines.
        if (value.size() != 1) return fail(std::string("invalid value: map, expected map with a single key"));
        name = value.begin().key();
        content = &value.begin().value();
    } else {
        return fail("invalid type: " + common::describe_json_value(value) + ", expected enum CodexServiceTier");
    }
    if (name != fast_service_tier_text) {
        return fail("unknown variant `" + name + "`, expected `" + std::string(fast_service_tier_text) + "`");
    }
    if (content != nullptr && !content->is_null()) {
        return fail("invalid type: " + common::describe_json_value(*content) + ", expected unit");
    }
    return CodexServiceTier::Fast;
}

// Checks shape only; limits on texts and counts are applied later by `accept_page`. A page may
// have an empty "data" and still name a next cursor, while one without a cursor marks the end of
// the listing.
Result<ModelListControlWire, CodexAppServerError> read_model_list_control_wire(const json& result) {
    static constexpr std::array<std::string_view, 2> keys{"data", "nextCursor"};
    const auto members = record_members(result, keys);
    if (!members) return fail(protocol);
    auto data = read_array<ModelControlWire>((*members)[0], read_model);
    if (!data) return fail(protocol);
    ModelListControlWire page{std::move(*data), std::nullopt};
    if (const json* cursor = (*members)[1]; !absent(cursor)) {
        if (!cursor->is_string()) return fail(protocol);
        page.next_cursor = cursor->get<std::string>();
    }
    return page;
}

// An ordered object keeps its members in the order they are assigned, so reordering these lines
// changes the written text.
void to_json(nlohmann::ordered_json& out, const CodexModelServiceTier& tier) {
    out = nlohmann::ordered_json::object();
    out["id"] = tier.id;
    out["name"] = tier.name;
    out["description"] = tier.description;
}

void to_json(nlohmann::ordered_json& out, const CodexModelCapability& capability) {
    out = nlohmann::ordered_json::object();
    out["id"] = capability.id;
    out["model"] = capability.model;
    out["displayName"] = capability.display_name;
    out["hidden"] = capability.hidden;
    out["isDefault"] = capability.is_default;
    out["defaultReasoningEffort"] = capability.default_reasoning_effort;
    out["supportedReasoningEfforts"] = capability.supported_reasoning_efforts;
    // Without a default tier the member is still written, as null, so a reader finds the same set
    // of keys for each model.
    out["defaultServiceTier"] = capability.default_service_tier
                                    ? nlohmann::ordered_json(*capability.default_service_tier)
                                    : nullptr;
    // Starting from an explicit array makes a model without tiers write [] where a
    // default-constructed value would be null.
    auto tiers = nlohmann::ordered_json::array();
    for (const CodexModelServiceTier& tier : capability.service_tiers) tiers.push_back(tier);
    out["serviceTiers"] = std::move(tiers);
}

// The id is checked first and renamed afterwards. Id and name can each refuse the tier, whereas
// the description only passes through `bounded_text`, with no refusal tested.
Result<CodexModelServiceTier, CodexAppServerError> model_service_tier_capability(
    const ModelServiceTierControlWire& tier) {
    auto id = catalogue_value(tier.id, app_server_name_bytes);
    if (!id) return fail(id.error());
    // Only the exact text is renamed: anything else is some other tier the catalogue offers.
    if (*id == catalogue_priority_tier) *id = std::string(fast_service_tier_text);
    auto name = catalogue_value(tier.name, app_server_name_bytes);
    if (!name) return fail(name.error());
    return CodexModelServiceTier{std::move(*id), std::move(*name),
                                 bounded_text(tier.description, model_tier_description_characters)};
}

// One refused text, even in a single tier or effort, fails the whole model, and the half-filled
// capability is dropped. The model's id has its own byte limit; the other checked texts share the
// limit for names.
Result<CodexModelCapability, CodexAppServerError> model_capability(const ModelControlWire& model) {
    CodexModelCapability capability;
    capability.service_tiers.reserve(model.service_tiers.size());
    for (const ModelServiceTierControlWire& tier : model.service_tiers) {
        auto mapped = model_service_tier_capability(tier);
        if (!mapped) return fail(mapped.error());
        capability.service_tiers.push_back(std::move(*mapped));
    }
    capability.supported_reasoning_efforts.reserve(model.supported_reasoning_efforts.size());
    for (const ReasoningEffortControlWire& effort : model.supported_reasoning_efforts) {
        auto checked = catalogue_value(effort.reasoning_effort, app_server_name_bytes);
        if (!checked) return fail(checked.error());
        capability.supported_reasoning_efforts.push_back(std::move(*checked));
    }
    auto id = catalogue_value(model.id, app_server_identifier_bytes);
    if (!id) return fail(id.error());
    auto name = catalogue_value(model.model, app_server_name_bytes);
    if (!name) return fail(name.error());
    auto display_name = catalogue_value(model.display_name, app_server_name_bytes);
    if (!display_name) return fail(display_name.error());
    auto default_effort = catalogue_value(model.default_reasoning_effort, app_server_name_bytes);
    if (!default_effort) return fail(default_effort.error());
    capability.id = std::move(*id);
    capability.model = std::move(*name);
    capability.display_name = std::move(*display_name);
    capability.default_reasoning_effort = std::move(*default_effort);
    capability.hidden = model.hidden;
    capability.is_default = model.is_default;
    if (model.default_service_tier) {
        auto tier = catalogue_value(*model.default_service_tier, app_server_name_bytes);
        if (!tier) return fail(tier.error());
        // The renaming has to match the one applied to the tier list's ids, or a default could no
        // longer be found there. So "priority" becomes the fast text, "default" leaves the member
        // unset, and any other text, say "batch", is kept.
        if (*tier == catalogue_priority_tier) {
            capability.default_service_tier = std::string(fast_service_tier_text);
        } else if (*tier != catalogue_default_tier) {
            capability.default_service_tier = std::move(*tier);
        }
    }
    return capability;
}

// For the first page the "cursor" member is left out altogether, not sent as null.
json model_list_params(bool include_hidden, const std::optional<std::string>& cursor) {
    json params = {{"includeHidden", include_hidden}, {"limit", model_list_page_limit}};
    if (cursor) params["cursor"] = *cursor;
    return params;
}

// Changes nothing, so repeated calls give the same request until `accept_page` stores the next
// cursor.
json ModelCatalogueListing::request_params() const { return model_list_params(m_include_hidden, m_cursor); }

// Neither `accept_page` nor `take_models` leads out of the failed phase, so the listing cannot be
// resumed. The models gathered so far are dropped, and the result type lets `accept_page` return
// this call directly.
Result<ModelListingStep, CodexAppServerError> ModelCatalogueListing::fail_listing() {
    m_phase = Phase::Failed;
    m_models.clear();
    m_models.shrink_to_fit();
    m_cursor.reset();
    m_seen_cursors.clear();
    return fail(protocol);
}

Result<ModelListingStep, CodexAppServerError> ModelCatalogueListing::accept_page(const json& result) {
    // A page after the end, or after a failure, is a caller's mistake; refusing it keeps a spent
    // listing from ever handing over a list again.
    if (m_phase != Phase::Listing) return fail_listing();
    ++m_pages;
    auto page = read_model_list_control_wire(result);
    if (!page) return fail_listing();
    // Checked before any model is mapped, so an oversized page costs no mapping work.
    if (page->data.size() > model_list_maximum_models - m_models.size()) return fail_listing();
    // The subtraction above cannot wrap, because each earlier page passed the same check. With a
    // limit of 10 and 7 models held, a page of 3 passes and a page of 4 fails.
    m_models.reserve(m_models.size() + page->data.size());
    for (const ModelControlWire& model : page->data) {
        auto capability = model_capability(model);
        if (!capability) return fail_listing();
        m_models.push_back(std::move(*capability));
    }
    // This page's models are already appended, so the list is complete once no cursor follows.
    if (!page->next_cursor) {
        m_phase = Phase::Done;
        m_cursor.reset();
        return ModelListingStep::Done;
    }
    auto cursor = control_value(*page->next_cursor, app_server_name_bytes);
    if (!cursor) return fail_listing();
    // A cursor seen before would walk the same pages again, possibly forever.
    if (!m_seen_cursors.insert(*cursor).second) return fail_listing();
    // Reached only when the server offers yet another page. With a limit of 5, a fifth page
    // without a cursor completes the listing, but a fifth page that names one fails it.
    if (m_pages >= model_list_maximum_requests) return fail_listing();
    // Stored only after every check has passed; the next `request_params` sends it. The set of
    // seen cursors holds its own copy, so moving this one is harmless.
    m_cursor = std::move(*cursor);
    return ModelListingStep::RequestNext;
}

// Hands the list over once. Calling it before `Done` does not merely fail: it ends the listing and
// drops the pages gathered so far.
Result<std::vector<CodexModelCapability>, CodexAppServerError> ModelCatalogueListing::take_models() {
    if (m_phase != Phase::Done) {
        (void)fail_listing();
        // `fail_listing` returns a result of another type, so its value is discarded and the
        // failure is made again here.
        return fail(protocol);
    }
    // The failed phase also stands for "already taken": a second call, or another page, is then
    // refused with `Protocol`.
    m_phase = Phase::Failed;
    m_seen_cursors.clear();
    return std::exchange(m_models, {});
}

}  // namespace wrenfold::codex_protocol
