/*
 * These tests fix the JSON form of a command error, its two keys and the text of its codes, which
 * a reader of replies depends on.
 */
#include "commands/errors.h"

#include <gtest/gtest.h>

namespace wrenfold::commands {
namespace {

TEST(CommandErrorJson, HasExactlyCodeThenMessage) {
    const CommandError error{CommandErrorCode::StaleIdentity, "The sentence."};
    // The dumped text is compared, so a change in the order of the keys fails here too.
    EXPECT_EQ(to_json(error).dump(), R"({"code":"stale_identity","message":"The sentence."})");
}

TEST(CommandErrorJson, EveryCodeHasItsSnakeCaseText) {
    // A code added to the enum needs a row here, since nothing in the loop notices one that is
    // absent.
    const std::pair<CommandErrorCode, const char*> rows[] = {
        {CommandErrorCode::UnsupportedProvider, "unsupported_provider"},
        {CommandErrorCode::UnsupportedSelectionScope, "unsupported_selection_scope"},
        {CommandErrorCode::UnknownAccount, "unknown_account"},
        {CommandErrorCode::StaleIdentity, "stale_identity"},
        {CommandErrorCode::RouteRejected, "route_rejected"},
        {CommandErrorCode::RuntimeUnavailable, "runtime_unavailable"},
        {CommandErrorCode::InvalidRequest, "invalid_request"},
        {CommandErrorCode::LoginInProgress, "login_in_progress"},
        {CommandErrorCode::UnknownLogin, "unknown_login"},
        {CommandErrorCode::LoginFailed, "login_failed"},
    };
    for (const auto& [code, text] : rows) EXPECT_EQ(command_error_code_text(code), text);
}

}  // namespace
}  // namespace wrenfold::commands
