#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Member lookups on JSON from outside (rollout records, router messages), which may have any
// shape: a missing member and a member of another kind both read as "not there".
namespace wrenfold::common {

[[nodiscard]] inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

[[nodiscard]] inline const std::string* text_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* found = member(value, key);
    return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

[[nodiscard]] inline bool text_member_is(const nlohmann::json& value, std::string_view key, std::string_view expected) {
    const std::string* found = text_member(value, key);
    return found != nullptr && *found == expected;
}

}  // namespace wrenfold::common
