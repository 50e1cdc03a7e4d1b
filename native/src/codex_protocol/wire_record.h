#pragma once

// How the app-server's answer records are read: by key from an object, whose unlisted keys are
// skipped, or from an array holding exactly the record's values in order. Used by the readers of
// the app-server's answers, here and in the sessions.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "codex_protocol/errors.h"

namespace wrenfold::codex_protocol::wire {

// The members of one record by its keys in declared order, a null pointer for a missing key.
template <std::size_t N>
std::optional<std::array<const nlohmann::json*, N>> record_members(const nlohmann::json& value,
                                                                   const std::array<std::string_view, N>& keys) {
    std::array<const nlohmann::json*, N> members{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            const auto found = value.find(std::string(keys[i]));
            members[i] = found == value.end() ? nullptr : &*found;
        }
        return members;
    }
    if (value.is_array() && value.size() == N) {
        for (std::size_t i = 0; i < N; ++i) members[i] = &value[i];
        return members;
    }
    return std::nullopt;
}

// An optional member that is missing or null.
inline bool absent(const nlohmann::json* member) { return member == nullptr || member->is_null(); }

// A member that must be a string: its text, or nothing when it is missing or of another type.
inline std::optional<std::string> required_string(const nlohmann::json* member) {
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// What a reader of the app-server's answers reports for a record it cannot read.
inline constexpr auto protocol = CodexAppServerError::Protocol;

}  // namespace wrenfold::codex_protocol::wire
