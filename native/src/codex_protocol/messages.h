#pragma once

// The ids of the app-server's JSON-RPC messages and the rule that tells the response to a request
// from every other message. A server request's id is read as it arrived, so that the answer
// carries it back unchanged.

#include "codex_protocol/errors.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>

namespace wrenfold::codex_protocol {

// The longest text request id we echo back.
inline constexpr std::size_t max_request_id_bytes = 256;

// The id of a request the app-server sent us, in the form it arrived. The integer 1 and the
// text "1" are different ids. Written back as a JSON number or a JSON string.
class CodexRequestId {
public:
    explicit CodexRequestId(std::int64_t value) : m_value(value) {}
    explicit CodexRequestId(std::string value) : m_value(std::move(value)) {}

    [[nodiscard]] bool is_integer() const noexcept { return std::holds_alternative<std::int64_t>(m_value); }
    [[nodiscard]] const std::variant<std::int64_t, std::string>& value() const noexcept { return m_value; }
    [[nodiscard]] nlohmann::json to_json() const;

    friend bool operator==(const CodexRequestId&, const CodexRequestId&) = default;
    friend auto operator<=>(const CodexRequestId&, const CodexRequestId&) = default;

private:
    std::variant<std::int64_t, std::string> m_value;
};

void to_json(nlohmann::json& out, const CodexRequestId& id);

// Reads the "id" value of a server request: an integer within the signed 64-bit range, or a
// text that passes `control_value` with `max_request_id_bytes` (kept untrimmed). Anything else
// is `Protocol`.
[[nodiscard]] Result<CodexRequestId, CodexAppServerError> parse_request_id(const nlohmann::json& value);

// Reads a request id the page sends back: a string first, then a signed 64-bit integer; the
// error is the text the page is shown.
[[nodiscard]] Result<CodexRequestId, std::string> read_page_request_id(const nlohmann::json& value);

// Whether one message answered one of the ids a wait expects.
enum class ResponseMatch { Consumed, NotConsumed };

// The matching rule of a wait: a message with "method", without an "id", or whose "id" is not a
// non-negative integer among `expected` is not consumed; a second response for an id is
// `Protocol`; an "error" member is `Rejected`; no "result" is `Protocol`; otherwise a copy of
// "result" is recorded under the id in `collected`.
[[nodiscard]] Result<ResponseMatch, CodexAppServerError> collect_expected_response(
    const nlohmann::json& message, std::span<const std::int64_t> expected,
    std::map<std::int64_t, nlohmann::json>& collected);

}  // namespace wrenfold::codex_protocol
