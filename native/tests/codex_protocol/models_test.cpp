/*
 * Checks the path from a raw model list answer to the capabilities shown to the page:
 * read_model_list_control_wire reads one page, model_capability maps one record, and
 * ModelCatalogueListing joins the pages into one list. Mapping rows start from the record built by
 * model_record and state only their change, while mapped_record holds the expected result of the
 * unchanged record, so the two must be edited together. The listing tests follow a fixed order:
 * request_params, then accept_page, repeated until Done, then take_models. Separate rows check the
 * service tier a request names and the exact text of its refusals.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/models.h"
#include "codex_protocol/protocol_fixtures.h"
#include "support/row_name.h"

namespace wrenfold::codex_protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tests::PrintTo;

using fixtures::protocol;

// The kind a result failed with; none when it holds a value.
template <typename T>
std::optional<CodexAppServerError> failure(const Result<T, CodexAppServerError>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// A model record as the app-server sends it, with every key present.
json model_record(const std::string& id = "gpt-5") {
    // Several inputs here come out changed: the tier priority is mapped to fast, the doubled space
    // in its description shrinks to one, and each effort is reduced to its name. The second effort
    // has no description, which the reader accepts.
    return json{
        {"id", id},
        {"model", id},
        {"displayName", "GPT-5"},
        {"hidden", false},
        {"isDefault", true},
        {"defaultReasoningEffort", "medium"},
        {"supportedReasoningEfforts",
         json::array({{{"reasoningEffort", "low"}, {"description", "quick"}}, {{"reasoningEffort", "medium"}}})},
        {"defaultServiceTier", "priority"},
        {"serviceTiers", json::array({{{"id", "priority"}, {"name", "Fast"}, {"description", "Quicker  answers"}},
                                      {{"id", "flex"}, {"name", "Flex"}, {"description", ""}}})}};
}

// --- Page text of a capability ----------------------------------------------------------------

TEST(ModelCapabilityTest, IsWrittenForThePageWithItsKeysInOrder) {
    // The page is a temporary that lives until the end of this full expression, so the record that
    // begin() points to stays valid for the model_capability call but not after the statement.
    const auto capability = model_capability(
        *read_model_list_control_wire(json{{"data", {model_record()}}})->data.begin());
    ASSERT_TRUE(capability.has_value());
    // ordered_json keeps keys in the order they were added, so this string also fixes the key
    // order. A plain json would sort the keys and hide a reordering.
    EXPECT_EQ(
        ordered_json(*capability).dump(),
        R"({"id":"gpt-5","model":"gpt-5","displayName":"GPT-5","hidden":false,"isDefault":true,)"
        R"("defaultReasoningEffort":"medium","supportedReasoningEfforts":["low","medium"],)"
        R"("defaultServiceTier":"fast","serviceTiers":[{"id":"fast","name":"Fast","description":"Quicker answers"},)"
        R"({"id":"flex","name":"Flex","description":""}]})");
}

TEST(ModelCapabilityTest, WritesAMissingDefaultTierAsNullAndNoTiersAsAnEmptyArray) {
    json record = model_record();
    record.erase("defaultServiceTier");
    record.erase("serviceTiers");
    const auto page = read_model_list_control_wire(json{{"data", {record}}});
    ASSERT_TRUE(page.has_value());
    const auto capability = model_capability(page->data.at(0));
    ASSERT_TRUE(capability.has_value());
    const ordered_json written = *capability;
    EXPECT_EQ(written["defaultServiceTier"].dump(), "null");
    EXPECT_EQ(written["serviceTiers"].dump(), "[]");
}

// --- Reading and mapping one model ------------------------------------------------------------

// The capability of `model_record()` after the mapping; rows state how theirs differs.
CodexModelCapability mapped_record() {
    // Values are given by position and must follow the member order of CodexModelCapability. The
    // two booleans are hidden, then is_default, and a swapped pair would still compile.
    return CodexModelCapability{"gpt-5",
                                "gpt-5",
                                "GPT-5",
                                false,
                                true,
                                "medium",
                                {"low", "medium"},
                                "fast",
                                {{"fast", "Fast", "Quicker answers"}, {"flex", "Flex", ""}}};
}

struct ModelRow {
    const char* name;
    // Edits a fresh record in place before it is read. It may also replace the whole record, as
    // the array form rows do, so the test must not assume an object afterwards.
    std::function<void(json&)> change;
    // Nothing: the page or the model is refused with Protocol.
    std::optional<std::function<void(CodexModelCapability&)>> expect;
};

class ModelMappingTest : public testing::TestWithParam<ModelRow> {};

TEST_P(ModelMappingTest, MapsTheModelOrRefusesWithProtocol) {
    const ModelRow& row = GetParam();
    json record = model_record();
    row.change(record);
    // Both stages share one error type, so and_then passes a page failure through and runs the
    // mapping only on a page that was read. A refusing row therefore does not show which stage
    // refused it.
    const auto capability =
        read_model_list_control_wire(json{{"data", {record}}}).and_then([](const ModelListControlWire& page) {
            return model_capability(page.data.at(0));
        });
    if (row.expect) {
        ASSERT_TRUE(capability.has_value());
        CodexModelCapability expected = mapped_record();
        (*row.expect)(expected);
        EXPECT_EQ(ordered_json(*capability).dump(), ordered_json(expected).dump());
    } else {
        ASSERT_FALSE(capability.has_value());
        EXPECT_EQ(capability.error(), protocol);
    }
}

const auto same = [](CodexModelCapability&) {};
// These strings must stay above model_rows. Objects in one source file are initialised from top to
// bottom, and first_tier copies bytes_513 while the table is being built; the lambdas that name
// the strings directly read them only when a row runs.
const std::string bytes_256(256, 'm');
const std::string bytes_512(512, 'm');
const std::string bytes_513(513, 'm');

// `change` for the first tier's member `key`.
std::function<void(json&)> first_tier(const char* key, json value) {
    // The value is captured by copy, so a row keeps its own. The key is kept as a bare pointer and
    // must outlive the row, which a string literal does.
    return [key, value](json& record) { record["serviceTiers"][0][key] = value; };
}

// Two limits are tested on both sides: an id may have 256 bytes but not 257, a model 512 but not
// 513. An over-long tier description is cut instead of refused: 600 characters become 511 plus an
// ellipsis, 512 in all. Only the exact tier id priority is renamed; a capital letter or a space on
// either side keeps the id as sent.
const ModelRow model_rows[] = {
    {"AsSent", [](json&) {}, same},
    {"ExtraKeyIgnored",
     [](json& r) {
         r["description"] = json::array({1, {{"x", nullptr}}});
     },
     same},
    {"KeysAreCaseSensitive",
     [](json& r) {
         // Lookup is by exact key, so ID and Hidden are added beside id and hidden as extra keys,
         // and their wrong types do not matter.
         r["ID"] = 5;
         r["Hidden"] = "no";
     },
     same},
    {"TierPriorityBecomesFast", [](json&) {}, same},
    {"TierCapitalPriorityStays", first_tier("id", "Priority"), [](auto& c) { c.service_tiers[0].id = "Priority"; }},
    {"TierLeadingSpacePriorityStays", first_tier("id", " priority"),
     [](auto& c) { c.service_tiers[0].id = " priority"; }},
    {"TierTrailingSpacePriorityStays", first_tier("id", "priority "),
     [](auto& c) { c.service_tiers[0].id = "priority "; }},
    {"DefaultTierDefaultIsNull", [](json& r) { r["defaultServiceTier"] = "default"; },
     [](auto& c) { c.default_service_tier.reset(); }},
    {"DefaultTierCapitalDefaultStays", [](json& r) { r["defaultServiceTier"] = "Default"; },
     [](auto& c) { c.default_service_tier = "Default"; }},
    {"DefaultTierOtherStays", [](json& r) { r["defaultServiceTier"] = "flex"; },
     [](auto& c) { c.default_service_tier = "flex"; }},
    {"DefaultTierNullIsNull", [](json& r) { r["defaultServiceTier"] = nullptr; },
     [](auto& c) { c.default_service_tier.reset(); }},
    {"DefaultTierAbsentIsNull", [](json& r) { r.erase("defaultServiceTier"); },
     [](auto& c) { c.default_service_tier.reset(); }},
    {"DefaultTierMissingFromTiersKept",
     [](json& r) {
         // The default tier is not checked against the tier list, so ultra survives even with no
         // tiers at all.
         r["defaultServiceTier"] = "ultra";
         r.erase("serviceTiers");
     },
     [](auto& c) {
         c.default_service_tier = "ultra";
         c.service_tiers.clear();
     }},
    {"ServiceTiersAbsentIsEmpty", [](json& r) { r.erase("serviceTiers"); }, [](auto& c) { c.service_tiers.clear(); }},
    {"ServiceTiersNullRefused", [](json& r) { r["serviceTiers"] = nullptr; }, std::nullopt},
    {"EffortsNullRefused", [](json& r) { r["supportedReasoningEfforts"] = nullptr; }, std::nullopt},
    {"EffortsEmptyKept", [](json& r) { r["supportedReasoningEfforts"] = json::array(); },
     [](auto& c) { c.supported_reasoning_efforts.clear(); }},
    {"DefaultEffortMissingFromEffortsKept", [](json& r) { r["defaultReasoningEffort"] = "xhigh"; },
     [](auto& c) { c.default_reasoning_effort = "xhigh"; }},
    {"WithoutDefaultReasoningEffortRefused", [](json& r) { r.erase("defaultReasoningEffort"); }, std::nullopt},
    {"DefaultReasoningEffortNullRefused", [](json& r) { r["defaultReasoningEffort"] = nullptr; }, std::nullopt},
    {"WithoutIdRefused", [](json& r) { r.erase("id"); }, std::nullopt},
    {"WithoutHiddenRefused", [](json& r) { r.erase("hidden"); }, std::nullopt},
    {"HiddenAsStringRefused", [](json& r) { r["hidden"] = "true"; }, std::nullopt},
    {"HiddenKept",
     [](json& r) {
         r["hidden"] = true;
         r["isDefault"] = false;
     },
     [](auto& c) {
         c.hidden = true;
         c.is_default = false;
     }},
    {"IdOf256BytesAccepted", [](json& r) { r["id"] = bytes_256; }, [](auto& c) { c.id = bytes_256; }},
    {"IdOf257BytesRefused", [](json& r) { r["id"] = std::string(257, 'm'); }, std::nullopt},
    {"IdOfSpacesRefused", [](json& r) { r["id"] = "   "; }, std::nullopt},
    {"IdWithTabRefused", [](json& r) { r["id"] = "gpt\t5"; }, std::nullopt},
    {"IdWithNewlineRefused", [](json& r) { r["id"] = "gpt-5\n"; }, std::nullopt},
    {"IdWithSurroundingSpacesKept", [](json& r) { r["id"] = " gpt-5 "; }, [](auto& c) { c.id = " gpt-5 "; }},
    {"ModelOf512BytesAccepted", [](json& r) { r["model"] = bytes_512; }, [](auto& c) { c.model = bytes_512; }},
    {"ModelOf513BytesRefused", [](json& r) { r["model"] = bytes_513; }, std::nullopt},
    {"DisplayNameOf513BytesRefused", [](json& r) { r["displayName"] = bytes_513; }, std::nullopt},
    {"DefaultEffortOf513BytesRefused", [](json& r) { r["defaultReasoningEffort"] = bytes_513; }, std::nullopt},
    {"EffortOf513BytesRefused", [](json& r) { r["supportedReasoningEfforts"][1]["reasoningEffort"] = bytes_513; },
     std::nullopt},
    {"EffortBlankRefused", [](json& r) { r["supportedReasoningEfforts"][0]["reasoningEffort"] = " "; }, std::nullopt},
    {"EffortWithoutKeyRefused", [](json& r) { r["supportedReasoningEfforts"][0] = json::object(); }, std::nullopt},
    {"EffortAsArrayRecordRead", [](json& r) { r["supportedReasoningEfforts"][0] = json::array({"low"}); }, same},
    {"EffortAsBareStringRefused", [](json& r) { r["supportedReasoningEfforts"][0] = "low"; }, std::nullopt},
    {"DefaultTierOf513BytesRefused", [](json& r) { r["defaultServiceTier"] = bytes_513; }, std::nullopt},
    {"DefaultTierBlankRefused", [](json& r) { r["defaultServiceTier"] = ""; }, std::nullopt},
    {"TierIdOf513BytesRefused", first_tier("id", bytes_513), std::nullopt},
    {"TierNameOf513BytesRefused", first_tier("name", bytes_513), std::nullopt},
    {"TierNameWithTabRefused", first_tier("name", "Fa\tst"), std::nullopt},
    {"TierWithoutDescriptionRefused", [](json& r) { r["serviceTiers"][0].erase("description"); }, std::nullopt},
    {"TierDescriptionOf600CharactersCut", first_tier("description", std::string(600, 'd')),
     [](auto& c) { c.service_tiers[0].description = std::string(511, 'd') + "…"; }},
    {"TierDescriptionWhiteSpaceCollapsed", first_tier("description", "\tQuicker\n\n answers "), same},
    {"TierAsArrayRecordRead",
     [](json& r) {
         // A tier may come as an array whose values are taken by position, here id, name and
         // description. The count must fit: the row below adds a fourth value and is refused.
         r["serviceTiers"][0] = json::array({"priority", "Fast", "Quicker answers"});
     },
     same},
    {"TierArrayWithFourValuesRefused",
     [](json& r) {
         r["serviceTiers"][0] = json::array({"priority", "Fast", "Quicker answers", "x"});
     },
     std::nullopt},
    {"ArrayFormWithAllValuesRead",
     [](json& r) {
         // The right side is built in full from the old record before the assignment replaces it,
         // so r can be read while its array form is made. The nine values follow the order in
         // which model_record lists its keys.
         r = json::array({"gpt-5", "gpt-5", "GPT-5", false, true, "medium", r["supportedReasoningEfforts"], "priority",
                          r["serviceTiers"]});
     },
     same},
    {"ArrayFormWithoutTrailingOptionalsRead",
     [](json& r) {
         // With seven values the last two are taken as absent, giving no default tier and no
         // tiers. Dropping one more would remove the efforts, which are required, as the six-value
         // row shows.
         r = json::array({"gpt-5", "gpt-5", "GPT-5", false, true, "medium", r["supportedReasoningEfforts"]});
     },
     [](auto& c) {
         c.default_service_tier.reset();
         c.service_tiers.clear();
     }},
    {"ArrayFormWithoutEffortsRefused",
     [](json& r) {
         r = json::array({"gpt-5", "gpt-5", "GPT-5", false, true, "medium"});
     },
     std::nullopt},
    {"ArrayFormWithTenValuesRefused",
     [](json& r) {
         r = json::array({"gpt-5", "gpt-5", "GPT-5", false, true, "medium", r["supportedReasoningEfforts"], "priority",
                          r["serviceTiers"], 1});
     },
     std::nullopt},
    {"ArrayFormWithNullTiersRefused",
     [](json& r) {
         // In the object form null is accepted for the default tier, but tiers must be left out or
         // be an array. A null in their place is not read as an empty list.
         r = json::array(
             {"gpt-5", "gpt-5", "GPT-5", false, true, "medium", r["supportedReasoningEfforts"], nullptr, nullptr});
     },
     std::nullopt},
    {"StringRecordRefused", [](json& r) { r = "gpt-5"; }, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Models, ModelMappingTest, testing::ValuesIn(model_rows), tests::RowName{});

// --- Reading a page ---------------------------------------------------------------------------

struct PageRow {
    const char* name;
    json result;
    std::optional<std::size_t> models;  // nothing: refused with Protocol
    std::optional<std::string> next_cursor;
};

class ModelPageTest : public testing::TestWithParam<PageRow> {};

TEST_P(ModelPageTest, ReadsThePageOrRefusesWithProtocol) {
    const PageRow& row = GetParam();
    const auto page = read_model_list_control_wire(row.result);
    if (row.models) {
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->data.size(), *row.models);
        EXPECT_EQ(page->next_cursor, row.next_cursor);
    } else {
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error(), protocol);
    }
}

// The object form may leave the cursor out, but the array form needs both values, so an array
// holding only the data is refused while one with a null cursor is read. One unreadable record
// refuses the whole page, so a good record beside it is lost too.
const PageRow page_rows[] = {
    {"LastPage", json{{"data", {model_record()}}, {"nextCursor", nullptr}}, 1, std::nullopt},
    {"CursorAbsent", json{{"data", json::array()}}, 0, std::nullopt},
    {"WithCursor", json{{"data", {model_record("a"), model_record("b")}}, {"nextCursor", "c1"}}, 2, "c1"},
    {"ArrayForm", json::array({json::array({model_record()}), "c1"}), 1, "c1"},
    {"ArrayFormWithNullCursor", json::array({json::array(), nullptr}), 0, std::nullopt},
    {"ArrayFormWithoutCursorRefused", json::array({json::array()}), std::nullopt, std::nullopt},
    {"DataMissingRefused", json{{"nextCursor", nullptr}}, std::nullopt, std::nullopt},
    {"DataNullRefused", json{{"data", nullptr}}, std::nullopt, std::nullopt},
    {"DataObjectRefused", json{{"data", json::object()}}, std::nullopt, std::nullopt},
    {"CursorNumberRefused", json{{"data", json::array()}, {"nextCursor", 2}}, std::nullopt, std::nullopt},
    {"NullResultRefused", json(nullptr), std::nullopt, std::nullopt},
    {"OneBadModelRefusesThePage", json{{"data", {model_record(), json{{"id", "x"}}}}}, std::nullopt, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Pages, ModelPageTest, testing::ValuesIn(page_rows), tests::RowName{});

// --- Listing across pages ---------------------------------------------------------------------

// What a listing sent and ended with, driven the way the session drives it: one request per
// round, the answers taken from `pages` in order.
struct ListingRun {
    std::vector<std::string> sent;  // the params of every request, as written on the line
    Result<std::vector<CodexModelCapability>, CodexAppServerError> outcome;
};

ListingRun run_listing(bool include_hidden, const std::vector<json>& pages) {
    ModelCatalogueListing listing(include_hidden);
    std::vector<std::string> sent;
    for (;;) {
        // Recorded before the answer is looked up, so sent also counts a request that leads to a
        // failure.
        sent.push_back(listing.request_params().dump());
        // Stops a listing that keeps asking, which would otherwise index past the end of pages.
        // With two pages, the third request makes sent.size() 3 and ends the run. Timeout differs
        // from the Protocol that failing rows expect, so such a run cannot be taken for an
        // expected failure.
        if (sent.size() > pages.size()) {
            ADD_FAILURE() << "the listing asked for more pages than the catalogue has";
            return {sent, fail(CodexAppServerError::Timeout)};
        }
        const auto step = listing.accept_page(pages[sent.size() - 1]);
        if (!step) return {sent, fail(step.error())};
        // RequestNext falls through to another round. take_models is called only after Done, since
        // it fails earlier.
        if (*step == ModelListingStep::Done) return {sent, listing.take_models()};
    }
}

json page_of(std::size_t first, std::size_t count, const json& cursor) {
    // Started as an array because a default json is null: with count 0 the page would carry null
    // data, which the reader refuses.
    json data = json::array();
    for (std::size_t i = 0; i < count; ++i) data.push_back(model_record("m" + std::to_string(first + i)));
    return json{{"data", data}, {"nextCursor", cursor}};
}

// `count` pages of `per_page` models each, every page but the last naming cursor "c<page>",
// the last naming `last_cursor`.
std::vector<json> catalogue(std::size_t count, std::size_t per_page, const json& last_cursor = nullptr) {
    std::vector<json> pages;
    for (std::size_t page = 0; page < count; ++page) {
        const bool last = page + 1 == count;
        // Pages count from 0 and cursors from 1: catalogue(3, 2) gives m0 and m1 with c1, m2 and
        // m3 with c2, then m4 and m5 with a null cursor.
        pages.push_back(page_of(page * per_page, per_page, last ? last_cursor : json("c" + std::to_string(page + 1))));
    }
    return pages;
}

// The pages are built when the row runs: the largest catalogues hold a thousand models, and a
// table of values is copied several times over when the program starts.
struct ListingRow {
    const char* name;
    // A plain function pointer, so a row's lambda converts to it only if it captures nothing.
    std::vector<json> (*pages)();
    std::optional<std::size_t> models;  // nothing: the listing fails with Protocol
    // Checked for failing rows too, so it shows at which page the listing gave up.
    std::size_t requests;
};

class ModelListingTest : public testing::TestWithParam<ListingRow> {};

TEST_P(ModelListingTest, ListsTheWholeCatalogueOrNothing) {
    const ListingRow& row = GetParam();
    const ListingRun run = run_listing(false, row.pages());
    EXPECT_EQ(run.sent.size(), row.requests);
    if (row.models) {
        ASSERT_TRUE(run.outcome.has_value());
        ASSERT_EQ(run.outcome->size(), *row.models);
        // Ids must run from m0 without gaps, so a row's pages have to continue each other's
        // numbering. This catches lost, repeated and reordered models that a size check alone
        // could miss.
        for (std::size_t i = 0; i < run.outcome->size(); ++i) EXPECT_EQ((*run.outcome)[i].id, "m" + std::to_string(i));
    } else {
        ASSERT_FALSE(run.outcome.has_value());
        EXPECT_EQ(run.outcome.error(), protocol);
    }
}

std::vector<json> with_page(std::vector<json> pages, std::size_t index, json page) {
    pages.at(index) = std::move(page);
    return pages;
}

// Two limits bound a listing. At most 32 pages are asked for: if the 32nd still names a cursor,
// the listing fails without a 33rd request. At most 1024 models are accepted, counted over the
// pages: 8 pages of 128 make exactly 1024, while 129 on the last make 896 + 129 = 1025 and fail.
const ListingRow listing_rows[] = {
    {"OnePage", [] { return catalogue(1, 3); }, 3, 1},
    {"EmptyCatalogue", [] { return catalogue(1, 0); }, 0, 1},
    {"ThirtyTwoPagesEndingWithNull", [] { return catalogue(32, 2); }, 64, 32},
    {"ThirtyOnePagesWithCursorThenOneWithout",
     [] {
         // Index 31 is the 32nd page. Its id m31 continues the numbering, and the missing
         // nextCursor key ends the listing just as null does.
         return with_page(catalogue(32, 1), 31, json{{"data", {model_record("m31")}}});
     },
     32, 32},
    {"ThirtyTwoPagesEndingWithCursorFail", [] { return catalogue(32, 1, "c32"); }, std::nullopt, 32},
    {"ExactlyTheMostModels", [] { return catalogue(8, 128); }, 1024, 8},
    {"MostModelsOnOnePage", [] { return catalogue(1, 1024); }, 1024, 1},
    {"OneModelTooManyOnTheLastPage", [] { return with_page(catalogue(8, 128), 7, page_of(896, 129, nullptr)); },
     std::nullopt, 8},
    {"EmptyPageWithCursorAsksForTheNext",
     [] {
         // An empty page is not the end; the cursor decides. The second page brings m0 and m1, the
         // fourth m2, so four requests give three models.
         return std::vector<json>{page_of(0, 0, "c1"), page_of(0, 2, "c2"), page_of(2, 0, "c3"),
                                  page_of(2, 1, nullptr)};
     },
     3, 4},
    {"EmptyCursorFails", [] { return std::vector<json>{page_of(0, 1, "")}; }, std::nullopt, 1},
    {"BlankCursorFails", [] { return std::vector<json>{page_of(0, 1, "  ")}; }, std::nullopt, 1},
    {"CursorWithNewlineFails", [] { return std::vector<json>{page_of(0, 1, "c\n1")}; }, std::nullopt, 1},
    {"CursorOf512BytesAccepted",
     [] {
         return std::vector<json>{page_of(0, 1, std::string(512, 'c')), page_of(1, 1, nullptr)};
     },
     2, 2},
    {"CursorOf513BytesFails", [] { return std::vector<json>{page_of(0, 1, std::string(513, 'c'))}; }, std::nullopt, 1},
    {"RepeatedCursorFails",
     [] {
         // The third page names c1 again with c2 in between, so comparing a cursor with just the
         // one before it would not be enough.
         return std::vector<json>{page_of(0, 1, "c1"), page_of(1, 1, "c2"), page_of(2, 1, "c1")};
     },
     std::nullopt, 3},
    {"BadModelOnALaterPageFails",
     [] {
         return std::vector<json>{page_of(0, 2, "c1"), json{{"data", {json{{"id", "m2"}}}}}};
     },
     std::nullopt, 2},
    {"ModelWithoutDefaultReasoningEffortFails",
     [] {
         return std::vector<json>{page_of(0, 2, "c1"), [] {
                                      json page = page_of(2, 1, nullptr);
                                      page["data"][0].erase("defaultReasoningEffort");
                                      return page;
                                  }()};
     },
     std::nullopt, 2},
    {"UnreadablePageFails",
     [] {
         return std::vector<json>{page_of(0, 2, "c1"), json{{"nextCursor", nullptr}}};
     },
     std::nullopt, 2},
};

INSTANTIATE_TEST_SUITE_P(Listings, ModelListingTest, testing::ValuesIn(listing_rows), tests::RowName{});

TEST(ModelCatalogueListingTest, SendsTheFirstParamsThenEachCursorInSortedKeyOrder) {
    const ListingRun hidden = run_listing(true, {page_of(0, 1, " c1 "), page_of(1, 1, "c2"), page_of(2, 1, nullptr)});
    ASSERT_TRUE(hidden.outcome.has_value());
    // The cursor goes back untrimmed. Keys are in sorted order, which puts cursor before
    // includeHidden and limit; the first request has no cursor key at all.
    EXPECT_EQ(hidden.sent, (std::vector<std::string>{R"({"includeHidden":true,"limit":100})",
                                                     R"({"cursor":" c1 ","includeHidden":true,"limit":100})",
                                                     R"({"cursor":"c2","includeHidden":true,"limit":100})"}));
    const ListingRun shown = run_listing(false, {page_of(0, 1, nullptr)});
    EXPECT_EQ(shown.sent, std::vector<std::string>{R"({"includeHidden":false,"limit":100})"});
}

TEST(ModelCatalogueListingTest, KeepsHiddenModelsAndDuplicatesInCatalogueOrder) {
    json hidden = model_record("m1");
    hidden["hidden"] = true;
    const ListingRun run = run_listing(true, {json{{"data", {model_record("m0"), hidden}}, {"nextCursor", "c"}},
                                              json{{"data", {model_record("m0")}}}});
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_EQ(run.outcome->size(), 3u);
    EXPECT_EQ((*run.outcome)[0].id, "m0");
    EXPECT_TRUE((*run.outcome)[1].hidden);
    EXPECT_EQ((*run.outcome)[2].id, "m0");
}

// Each part uses its own listing, since a failed or finished one takes no further pages.
TEST(ModelCatalogueListingTest, HandsNothingOverBeforeTheEndOrAfterAFailure) {
    ModelCatalogueListing unfinished(false);
    ASSERT_EQ(unfinished.accept_page(page_of(0, 3, "c1")), ModelListingStep::RequestNext);
    EXPECT_EQ(unfinished.next_cursor(), "c1");
    const auto early = unfinished.take_models();
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), protocol);

    ModelCatalogueListing failed(false);
    ASSERT_EQ(failed.accept_page(page_of(0, 3, "c1")), ModelListingStep::RequestNext);
    // Repeating c1 makes the listing fail after three models were already accepted; the checks
    // below show that neither a further page nor take_models brings them back.
    ASSERT_EQ(failure(failed.accept_page(page_of(3, 1, "c1"))), protocol);
    // A good last page after the failure does not revive the listing.
    EXPECT_EQ(failure(failed.accept_page(page_of(4, 1, nullptr))), protocol);
    EXPECT_EQ(failure(failed.take_models()), protocol);

    ModelCatalogueListing done(false);
    ASSERT_EQ(done.accept_page(page_of(0, 2, nullptr)), ModelListingStep::Done);
    EXPECT_EQ(failure(done.accept_page(page_of(2, 1, nullptr))), protocol);
}

TEST(ModelCatalogueListingTest, HandsTheListOverOnce) {
    ModelCatalogueListing listing(false);
    ASSERT_EQ(listing.accept_page(page_of(0, 2, nullptr)), ModelListingStep::Done);
    const auto models = listing.take_models();
    ASSERT_TRUE(models.has_value());
    EXPECT_EQ(models->size(), 2u);
    // The first call used up the list, so the second fails instead of returning an empty one that
    // would look like an empty catalogue.
    EXPECT_EQ(failure(listing.take_models()), protocol);
}

// --- The tier a request chooses ---------------------------------------------------------------

struct TierRow {
    const char* name;
    json value;
    std::optional<std::string> error;  // nothing: read as fast
};

class ServiceTierTest : public testing::TestWithParam<TierRow> {};

TEST_P(ServiceTierTest, ReadsFastOrExplainsTheRefusal) {
    const TierRow& row = GetParam();
    const auto tier = read_service_tier(row.value);
    if (!row.error) {
        // The streamed error() is evaluated only when the assertion fails, so it is not asked of a
        // tier that holds a value.
        ASSERT_TRUE(tier.has_value()) << tier.error();
        EXPECT_EQ(*tier, CodexServiceTier::Fast);
        EXPECT_EQ(service_tier_text(*tier), "fast");
    } else {
        ASSERT_FALSE(tier.has_value());
        EXPECT_EQ(tier.error(), *row.error);
    }
}

// The object form needs exactly one key, so fast beside another key fails with the map message and
// no word about the second name. A single key must be fast, with null as its value. The
// catalogue's priority is refused here, although the model mapping turns it into fast.
const TierRow tier_rows[] = {
    {"String", "fast", std::nullopt},
    {"ObjectWithNull", json{{"fast", nullptr}}, std::nullopt},
    {"CapitalFast", "Fast", "unknown variant `Fast`, expected `fast`"},
    {"Priority", "priority", "unknown variant `priority`, expected `fast`"},
    {"ObjectOfOtherName", json{{"priority", nullptr}}, "unknown variant `priority`, expected `fast`"},
    {"EmptyObject", json::object(), "invalid value: map, expected map with a single key"},
    {"ObjectWithTwoKeys", json{{"fast", nullptr}, {"other", 1}}, "invalid value: map, expected map with a single key"},
    {"ObjectWithValue", json{{"fast", 1}}, "invalid type: integer `1`, expected unit"},
    {"Number", 1, "invalid type: integer `1`, expected enum CodexServiceTier"},
    {"Null", nullptr, "invalid type: null, expected enum CodexServiceTier"},
    {"Array", json::array({"fast"}), "invalid type: sequence, expected enum CodexServiceTier"},
};

INSTANTIATE_TEST_SUITE_P(Tiers, ServiceTierTest, testing::ValuesIn(tier_rows), tests::RowName{});

}  // namespace
}  // namespace wrenfold::codex_protocol
