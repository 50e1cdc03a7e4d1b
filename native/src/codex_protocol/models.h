#pragma once

// The model catalogue of the app-server: the records in which a "model/list" page arrives, the
// mapping of one model into the `CodexModelCapability` the rest of the system works with, and the
// accumulator that a session drives across the pages of one listing. Nothing here touches a
// session or a connection.
//
// Reading rules shared by every record: a record is a JSON object read by key (unlisted keys are
// skipped), or a JSON array holding the record's values in the listed order. A missing required
// key or a value of the wrong JSON type refuses the whole page; null is accepted only for
// "nextCursor" and "defaultServiceTier". Every refusal of a page, a record or a mapped text is
// `Protocol`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/errors.h"
#include "common/result.h"

namespace wrenfold::codex_protocol {

// The service tier a turn or a model may ask for; only its one value, fast, exists.
enum class CodexServiceTier : std::uint8_t { Fast };

// The text of the fast tier, on the page and in "turn/start" params alike.
inline constexpr std::string_view fast_service_tier_text = "fast";

// "fast".
[[nodiscard]] std::string_view service_tier_text(CodexServiceTier tier);

// Reads a tier chosen by the page: the string "fast", or an object whose one key is "fast" and
// holds null. The error is the text the page is shown.
[[nodiscard]] Result<CodexServiceTier, std::string> read_service_tier(const nlohmann::json& value);

// --- Page records ---------------------------------------------------------------------------

struct ReasoningEffortControlWire {
    std::string reasoning_effort;  // "reasoningEffort"
};

struct ModelServiceTierControlWire {
    std::string id;
    std::string name;
    std::string description;
};

struct ModelControlWire {
    std::string id;
    std::string model;
    std::string display_name;  // "displayName"
    bool hidden = false;
    bool is_default = false;  // "isDefault"
    std::string default_reasoning_effort;  // "defaultReasoningEffort"
    std::vector<ReasoningEffortControlWire> supported_reasoning_efforts;  // "supportedReasoningEfforts"
    std::optional<std::string> default_service_tier;  // "defaultServiceTier": absent or null
    std::vector<ModelServiceTierControlWire> service_tiers;  // "serviceTiers": absent is empty
};

struct ModelListControlWire {
    std::vector<ModelControlWire> data;
    std::optional<std::string> next_cursor;  // "nextCursor": absent or null ends the catalogue
};

// The "result" of one "model/list" answer. Shape and types only; texts are checked by the mapping.
[[nodiscard]] Result<ModelListControlWire, CodexAppServerError> read_model_list_control_wire(
    const nlohmann::json& result);

// --- Capabilities ---------------------------------------------------------------------------

// One service tier of a model, written for the page as {"id", "name", "description"}.
struct CodexModelServiceTier {
    std::string id;  // the catalogue's "priority" stored as "fast"
    std::string name;
    std::string description;  // collapsed and cut to `model_tier_description_characters`
    bool operator==(const CodexModelServiceTier&) const = default;
};

// One model as the system sees it. Every text passed `control_value` and is kept as received,
// except the tier values renamed as described.
struct CodexModelCapability {
    std::string id;  // at most 256 bytes
    std::string model;  // at most 512 bytes
    std::string display_name;  // "displayName", at most 512 bytes
    bool hidden = false;
    bool is_default = false;  // "isDefault"
    std::string default_reasoning_effort;  // "defaultReasoningEffort", at most 512 bytes
    std::vector<std::string> supported_reasoning_efforts;  // "supportedReasoningEfforts", in order
    std::optional<std::string> default_service_tier;  // "defaultServiceTier", null when none
    std::vector<CodexModelServiceTier> service_tiers;  // "serviceTiers", in order
    bool operator==(const CodexModelCapability&) const = default;
};

// The longest tier description kept, in characters.
inline constexpr std::size_t model_tier_description_characters = 512;

// Page records, keys in declared order, so only into an `ordered_json`.
void to_json(nlohmann::ordered_json& out, const CodexModelServiceTier& tier);
void to_json(nlohmann::ordered_json& out, const CodexModelCapability& capability);

// A tier's id and name checked (512 bytes each), "priority" renamed "fast", the description
// bounded. Failure is `Protocol`.
[[nodiscard]] Result<CodexModelServiceTier, CodexAppServerError> model_service_tier_capability(
    const ModelServiceTierControlWire& tier);

// One model mapped: tiers, efforts, id (256 bytes), model, display name and default effort (512
// bytes) checked; a default tier of "priority" becomes "fast" and "default" becomes none. Nothing
// is sorted, merged or dropped. Failure is `Protocol`.
[[nodiscard]] Result<CodexModelCapability, CodexAppServerError> model_capability(const ModelControlWire& model);

// --- Listing --------------------------------------------------------------------------------

// Bounds of one listing. The page size is what we ask for; the other two stop a server whose
// cursors never end, or whose catalogue grows without bound, from holding the caller forever.
inline constexpr std::size_t model_list_page_limit = 100;
inline constexpr std::size_t model_list_maximum_requests = 32;
inline constexpr std::size_t model_list_maximum_models = 1024;

// The params of one "model/list" request: {"cursor" when given, "includeHidden", "limit": 100}.
[[nodiscard]] nlohmann::json model_list_params(bool include_hidden, const std::optional<std::string>& cursor);

// What the listing needs after a page.
enum class ModelListingStep : std::uint8_t { Done, RequestNext };

// The state of one listing, driven by one caller: send `request_params()`, hand the answer's
// "result" to `accept_page`, and repeat while it says `RequestNext`; after `Done`, `take_models`
// hands over every model in catalogue order. The first failure is final: the models collected so
// far are dropped and every later call fails with `Protocol`, so no partial list can escape.
class ModelCatalogueListing {
public:
    explicit ModelCatalogueListing(bool include_hidden) : m_include_hidden(include_hidden) {}

    // The params of the request to send now: the first page's, or the next cursor's.
    [[nodiscard]] nlohmann::json request_params() const;

    // The cursor the next request carries; none before the second request.
    [[nodiscard]] const std::optional<std::string>& next_cursor() const { return m_cursor; }

    // Reads one page, maps its models and decides whether another page is needed.
    [[nodiscard]] Result<ModelListingStep, CodexAppServerError> accept_page(const nlohmann::json& result);

    // Every model of the catalogue, once the listing is done; `Protocol` before that or after a
    // failure. The listing is then spent.
    [[nodiscard]] Result<std::vector<CodexModelCapability>, CodexAppServerError> take_models();

private:
    enum class Phase : std::uint8_t { Listing, Done, Failed };

    Result<ModelListingStep, CodexAppServerError> fail_listing();

    bool m_include_hidden;
    Phase m_phase = Phase::Listing;
    std::size_t m_pages = 0;
    std::optional<std::string> m_cursor;
    std::set<std::string> m_seen_cursors;
    std::vector<CodexModelCapability> m_models;
};

}  // namespace wrenfold::codex_protocol
