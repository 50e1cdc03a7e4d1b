#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wrenfold::common {

// How the page's JSON readers name a value they did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

}  // namespace wrenfold::common
