#include "common/json_text.h"

namespace wrenfold::common {

std::string describe_json_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Type::number_integer:
        case Type::number_unsigned: return "integer `" + value.dump() + "`";
        case Type::number_float: return "floating point `" + value.dump() + "`";
        // A string from outside may not be well-formed UTF-8; its bad bytes are shown replaced.
        case Type::string: return "string " + reply_json_text(value);
        case Type::array: return "sequence";
        case Type::object: return "map";
        case Type::binary:
        case Type::discarded: break;
    }
    return "value";
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string backquoted(std::string_view text) {
    // Appended piece by piece: GCC 12 warns of an overflow (wrongly) inside the inlined
    // `"`" + std::string(text) + "`"` in an optimised build.
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '`';
    quoted += text;
    quoted += '`';
    return quoted;
}

std::string reply_json_string(std::string_view text) { return reply_json_text(nlohmann::json(std::string(text))); }

}  // namespace wrenfold::common
