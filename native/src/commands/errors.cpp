/*
 * Gives a command error its two outward forms, a JSON object and a "code: message" line for
 * streams. Both take the code's name from the same switch, so they can't disagree.
 */
#include "commands/errors.h"

namespace wrenfold::commands {

std::string_view command_error_code_text(CommandErrorCode code) {
    switch (code) {
        case CommandErrorCode::UnsupportedProvider: return "unsupported_provider";
        case CommandErrorCode::UnsupportedSelectionScope: return "unsupported_selection_scope";
        case CommandErrorCode::UnknownAccount: return "unknown_account";
        case CommandErrorCode::StaleIdentity: return "stale_identity";
        case CommandErrorCode::RouteRejected: return "route_rejected";
        case CommandErrorCode::RuntimeUnavailable: return "runtime_unavailable";
        case CommandErrorCode::InvalidRequest: return "invalid_request";
        case CommandErrorCode::LoginInProgress: return "login_in_progress";
        case CommandErrorCode::UnknownLogin: return "unknown_login";
        case CommandErrorCode::LoginFailed: return "login_failed";
    }
    // Reached only by a value outside the enumerators, since each has its own case. Leaving out a
    // `default` lets the compiler warn when a new code lacks a name.
    return "runtime_unavailable";
}

nlohmann::ordered_json to_json(const CommandError& error) {
    // An ordered object keeps insertion order, so the two assignments below fix the order of the
    // keys.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["code"] = command_error_code_text(error.code);
    value["message"] = error.message;
    return value;
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
    return out << command_error_code_text(error.code) << ": " << error.message;
}

}  // namespace wrenfold::commands
