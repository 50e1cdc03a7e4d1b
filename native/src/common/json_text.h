#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace wrenfold::common {

// How the page's JSON readers name a value they did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

// How those readers refuse a value of the wrong JSON type: "invalid type: integer `5`, expected a
// string".
[[nodiscard]] std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

// The JSON text of a reply or a line that may hold text from outside (a command name, an
// argument, a path). nlohmann throws on a string that is not well-formed UTF-8; here each bad
// byte is written as U+FFFD instead, so a hostile name is answered with the usual refusal.
template <typename Json>
[[nodiscard]] std::string reply_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `text` between backquotes, as the readers' refusals name keys, fields and variants.
[[nodiscard]] std::string backquoted(std::string_view text);

// The JSON string of `text`, written as `reply_json_text` writes strings.
[[nodiscard]] std::string reply_json_string(std::string_view text);

}  // namespace wrenfold::common
