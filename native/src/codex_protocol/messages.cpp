#include "codex_protocol/messages.h"

#include "codex_protocol/text_checks.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace wrenfold::codex_protocol {

using nlohmann::json;

// ---- request ids ----------------------------------------------------------------------------

json CodexRequestId::to_json() const {
    if (const auto* integer = std::get_if<std::int64_t>(&m_value)) {
        return json(*integer);
    }
    return json(std::get<std::string>(m_value));
}

void to_json(json& out, const CodexRequestId& id) { out = id.to_json(); }

namespace {

// A JSON integer that fits a signed 64-bit number; fractions and larger integers do not.
std::optional<std::int64_t> signed_integer(const json& value) {
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

}  // namespace

Result<CodexRequestId, CodexAppServerError> parse_request_id(const json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!control_value(text, max_request_id_bytes)) {
            return fail(CodexAppServerError::Protocol);
        }
        return Result<CodexRequestId, CodexAppServerError>(tl::in_place, text);
    }
    if (const auto integer = signed_integer(value)) {
        // Built in place: moving a fresh variant into the result trips a false warning of GCC.
        return Result<CodexRequestId, CodexAppServerError>(tl::in_place, *integer);
    }
    return fail(CodexAppServerError::Protocol);
}

Result<CodexRequestId, std::string> read_page_request_id(const json& value) {
    if (value.is_string()) {
        return Result<CodexRequestId, std::string>(tl::in_place, value.get<std::string>());
    }
    if (const auto integer = signed_integer(value)) {
        return Result<CodexRequestId, std::string>(tl::in_place, *integer);
    }
    return fail(std::string("data did not match any variant of untagged enum CodexRequestId"));
}

// ---- matching ---------------------------------------------------------------------------------

Result<ResponseMatch, CodexAppServerError> collect_expected_response(const json& message,
                                                                     std::span<const std::int64_t> expected,
                                                                     std::map<std::int64_t, json>& collected) {
    if (!message.is_object() || message.contains("method")) {
        return ResponseMatch::NotConsumed;  // a request or a notification
    }
    const auto id_member = message.find("id");
    if (id_member == message.end()) {
        return ResponseMatch::NotConsumed;
    }
    const auto id = signed_integer(*id_member);
    if (!id || *id < 0 || std::find(expected.begin(), expected.end(), *id) == expected.end()) {
        // A late answer to an earlier request, or one in a form we never send, stays queued.
        return ResponseMatch::NotConsumed;
    }
    if (collected.contains(*id)) {
        return fail(CodexAppServerError::Protocol);
    }
    // "error" is looked at before "result", so a message holding both is still a failure.
    if (message.contains("error")) {
        return fail(CodexAppServerError::Rejected);
    }
    const auto result = message.find("result");
    if (result == message.end()) {
        return fail(CodexAppServerError::Protocol);
    }
    collected.emplace(*id, *result);
    return ResponseMatch::Consumed;
}

}  // namespace wrenfold::codex_protocol
