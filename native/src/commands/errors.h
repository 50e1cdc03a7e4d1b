#pragma once

// The one failure value of every account and managed-task command. Its message is a fixed
// English sentence chosen where the refusal happens, never built from input, so the type holds
// only a view of a sentence that lives as long as the program.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string_view>

namespace wrenfold::commands {

enum class CommandErrorCode : std::uint8_t {
    UnsupportedProvider,
    UnsupportedSelectionScope,
    UnknownAccount,
    StaleIdentity,
    RouteRejected,
    RuntimeUnavailable,
    InvalidRequest,
    LoginInProgress,
    UnknownLogin,
    LoginFailed,
};

// The snake_case name the page receives: "unsupported_provider", …, "login_failed".
[[nodiscard]] std::string_view command_error_code_text(CommandErrorCode code);

struct CommandError {
    CommandErrorCode code = CommandErrorCode::RuntimeUnavailable;
    std::string_view message;

    bool operator==(const CommandError&) const = default;
};

[[nodiscard]] inline CommandError command_error(CommandErrorCode code, std::string_view message) {
    return CommandError{code, message};
}

// {"code", "message"}, exactly these two keys in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const CommandError& error);

std::ostream& operator<<(std::ostream& out, const CommandError& error);

}  // namespace wrenfold::commands
