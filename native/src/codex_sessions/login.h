#pragma once

// A pending ChatGPT sign-in: the sign-in child's connection, its login id and the address the
// user opens. The child completes the sign-in by itself and announces the outcome.

#include "codex_app_server/codex_app_server.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

#include <string>
#include <string_view>

namespace wrenfold::codex_sessions {

using codex_app_server::AppServerConnection;
using codex_app_server::CodexAppServerClient;
using codex_app_server::default_sign_in_host;
using codex_protocol::CodexAppServerError;
using codex_protocol::CodexProfileSpec;

enum class CodexLoginPollOutcome { Pending, Succeeded, Failed };

// Whether a sign-in address may be opened: it parses as an https URL whose host is exactly
// `sign_in_host` (ASCII letter case aside, as URL hosts are), on port 443 given or implied,
// without a user name or password, with the path exactly "/oauth/authorize" and a query part.
// The fragment is not looked at. Spaces and control characters anywhere refuse the address,
// since a browser would strip or re-encode them into some other address.
[[nodiscard]] bool is_allowed_auth_url(std::string_view url, std::string_view sign_in_host = default_sign_in_host);

// Owns the sign-in child: dropping the session ends it. Used by one thread at a time.
class CodexLoginSession {
public:
    CodexLoginSession(CodexLoginSession&&) noexcept = default;
    CodexLoginSession& operator=(CodexLoginSession&&) = delete;

    // Never waits: takes what the child has sent so far and looks for the first
    // "account/login/completed" of this login id, leaving every other message queued in order.
    // The notification found is consumed even when its "params" do not read (`Protocol`).
    [[nodiscard]] Result<CodexLoginPollOutcome, CodexAppServerError> poll();

    // Sends "account/login/cancel" (id 90) and waits for its answer within the connection's
    // timeout. The caller drops the session afterwards.
    [[nodiscard]] Result<void, CodexAppServerError> cancel();

    [[nodiscard]] const std::string& login_id() const noexcept { return m_login_id; }
    [[nodiscard]] const std::string& auth_url() const noexcept { return m_auth_url; }
    [[nodiscard]] AppServerConnection& connection() noexcept { return m_connection; }

private:
    friend Result<CodexLoginSession, CodexAppServerError> begin_chatgpt_login(const CodexAppServerClient& client,
                                                                              CodexProfileSpec spec);

    CodexLoginSession(AppServerConnection connection, std::string login_id, std::string auth_url);

    AppServerConnection m_connection;
    std::string m_login_id;
    std::string m_auth_url;
};

// Starts a ChatGPT sign-in on a new child for a managed profile with a Codex home (`Rejected`
// before anything starts otherwise). `Protocol` when the answer is not a ChatGPT sign-in or its
// address fails `is_allowed_auth_url` with the client's `sign_in_host`. A failure ends the child.
[[nodiscard]] Result<CodexLoginSession, CodexAppServerError> begin_chatgpt_login(const CodexAppServerClient& client,
                                                                                 CodexProfileSpec spec);

}  // namespace wrenfold::codex_sessions
