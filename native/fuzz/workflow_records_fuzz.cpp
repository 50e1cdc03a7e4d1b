// The strict reader of the workflow records over a text, as a registry or run record file would
// hold it, and over the value nlohmann parses from the same text, as a command argument arrives:
// a record either source reads is valid or not, writes in both layouts, and reads back as
// itself. The text also goes through the migration's reader and the URL parser.

#include "workflow/url.h"
#include "workflow/workflow.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace wrenfold::workflow;
using wrenfold::common::read_json_text;
using wrenfold::common::read_json_value;

template <typename Record>
void round_trip(const Record& record) {
    for (const Layout layout : {Layout::Compact, Layout::Indented}) {
        const auto again = read_json_text<Record>(write_json(record, layout));
        // Writing replaces bytes that are not UTF-8, which only a parsed value built in code holds.
        if (!again || !(*again == record)) std::abort();
    }
}

template <typename Record>
void read_both(std::string_view text, const nlohmann::json* value) {
    if (auto record = read_json_text<Record>(text)) round_trip(*record);
    if (value == nullptr) return;
    if (auto record = read_json_value<Record>(*value)) round_trip(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json* parsed = value.is_discarded() ? nullptr : &value;

    if (auto workflow = read_json_text<Workflow>(text)) {
        (void)validate_workflow(*workflow, ValidationLimits{});
        round_trip(*workflow);
    }
    read_both<Workflow>(text, parsed);
    read_both<ExecutionReport>(text, parsed);
    read_both<WorkflowCheckpoint>(text, parsed);
    if (auto legacy = read_json_text<LegacyCustomCommand>(text))
        (void)migrate_legacy_custom_command(std::move(*legacy));
    (void)parse_url(text);
    return 0;
}
