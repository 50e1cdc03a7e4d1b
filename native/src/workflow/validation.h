#pragma once

// The one check of a workflow, run before it is stored or run, when the registry is read back,
// when the page asks for it, and after a legacy custom command has been migrated. It never stops
// at the first problem: every rule runs, each finding is a `ValidationIssue`, and the list comes
// back sorted by code, step id and message, with repeated findings merged, so that the report is
// complete and the same for every run over the same workflow.

#include "common/result.h"
#include "workflow/model.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::workflow {

// Every caller uses the defaults; nothing changes them.
struct ValidationLimits {
    std::uint64_t max_steps = 256;
    // The root is level 1.
    std::uint64_t max_depth = 16;
    std::uint64_t max_delay_ms = 60'000;
    std::uint64_t max_timeout_ms = 300'000;
    std::uint64_t max_backoff_ms = 10'000;
    std::uint64_t max_arguments = 64;
    // Of every text and identifier, and of each command argument.
    std::uint64_t max_text_bytes = 4096;
    // Executables a command action may name, matched byte for byte. Nothing supplies any, so a
    // workflow with a command action can be checked but never saved or run.
    std::set<std::string> command_allowlist;
    std::uint8_t max_retry_attempts = 5;
};

// Success, or the issues in their final order; never an empty list.
[[nodiscard]] Result<void, std::vector<ValidationIssue>> validate_workflow(const Workflow& workflow,
                                                                           const ValidationLimits& limits);

// The text a URL action opens: the serialization of its URL, when the URL passes the URL rule
// (an http or https URL with a host, or a mailto or tel URL with a target) and is written as it
// serializes, but for the ASCII case of its scheme and host and the "/" of an empty http(s) path;
// none for any other text. Validation refuses the same texts, and the executor opens only what
// this gives, so that what reaches the desktop is exactly what was checked.
[[nodiscard]] std::optional<std::string> url_to_open(std::string_view text);

// A text passes when it holds something besides white space, has no NUL byte and fits the byte
// limit; otherwise one issue "invalid_" + `field`.
void validate_text(std::string_view value, std::string_view field, const std::optional<std::string>& step_id,
                   const ValidationLimits& limits, std::vector<ValidationIssue>& issues);

// An identifier passes when it is 1 to the byte limit long and only of ASCII letters, digits, "-"
// and "_"; otherwise one issue "invalid_" + `field`.
void validate_identifier(std::string_view value, std::string_view field, const std::optional<std::string>& step_id,
                         const ValidationLimits& limits, std::vector<ValidationIssue>& issues);

}  // namespace wrenfold::workflow
