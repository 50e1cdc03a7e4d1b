/*
 * Starts a ChatGPT sign-in over an app-server connection, then lets the caller ask for its outcome
 * or call it off. begin_chatgpt_login sends the start request, checks the answer and moves the
 * open connection into a CodexLoginSession together with the login id and address. poll and cancel
 * then work on that same connection, and the login id ties them to this one sign-in. The address
 * is checked before the session is built, so a refused address ends in an error instead of a
 * session.
 */
#include "codex_sessions/login.h"

#include "codex_protocol/codex_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace wrenfold::codex_sessions {

namespace wire = codex_protocol::wire;
using nlohmann::json;

namespace {

// Changes only the bytes A to Z, independent of locale. Other bytes stay as they are, so a
// non-ASCII look-alike letter cannot become equal to an ASCII host name.
std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// The members of a sign-in record: every key present, with its type checked by the caller.
template <std::size_t N>
std::optional<std::array<const json*, N>> exact_members(const json& value,
                                                        const std::array<std::string_view, N>& keys) {
    // A null entry counts as a missing key, so callers may dereference each element unchecked. The
    // entries follow the order of `keys`, which callers rely on when they index them.
    auto members = wire::record_members(value, keys);
    if (!members || std::find(members->begin(), members->end(), nullptr) != members->end()) return std::nullopt;
    return members;
}

// The fixed id of a cancel: a sign-in child serves nothing else, so it cannot clash.
constexpr std::int64_t cancel_request_id = 90;
// The same value is sent, awaited and used to look up the answer, so these uses must stay in step.
constexpr std::int64_t login_start_request_id = 2;

}  // namespace

bool is_allowed_auth_url(std::string_view url, std::string_view sign_in_host) {
    for (const char c : url) {
        // Where char is signed, a byte such as 0xC3 would be negative and fall under the 0x20
        // test; the cast keeps it at 195.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || ascii_lower(url.substr(0, colon)) != "https") return false;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);

    const std::size_t authority_end = rest.find_first_of("/?#\\");
    const std::string_view authority = rest.substr(0, authority_end);
    // The delimiter stays at the front of `rest` for the path test below. Without the npos case,
    // an address that ends after its host would make substr throw.
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // Any user information, even an empty one, names someone other than the sign-in page.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (const std::size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        const std::string_view port = authority.substr(port_colon + 1);
        // "host:" with nothing after the colon passes as the implied port.
        if (!port.empty()) {
            unsigned value = 0;
            const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
            // from_chars stops at the first non-digit, so "443x" yields 443 with `end` short of
            // the text; the end comparison refuses it.
            if (error != std::errc{} || end != port.data() + port.size() || value != 443) return false;
        }
    }
    if (host.empty() || ascii_lower(host) != ascii_lower(sign_in_host)) return false;

    // The fragment is cut off first so that a question mark inside it does not count:
    // "/oauth/authorize#a?b" has no query and is refused.
    const std::size_t fragment = rest.find('#');
    const std::string_view before_fragment = rest.substr(0, fragment);
    const std::size_t query = before_fragment.find('?');
    if (query == std::string_view::npos) return false;
    // Compared byte for byte without percent-decoding, so a trailing slash or an encoded letter is
    // refused.
    return before_fragment.substr(0, query) == "/oauth/authorize";
}

CodexLoginSession::CodexLoginSession(AppServerConnection connection, std::string login_id, std::string auth_url)
    : m_connection(std::move(connection)), m_login_id(std::move(login_id)), m_auth_url(std::move(auth_url)) {}

Result<CodexLoginSession, CodexAppServerError> begin_chatgpt_login(const CodexAppServerClient& client,
                                                                   CodexProfileSpec spec) {
    if (spec.mode != domain::ProviderMode::CodexManaged || !spec.codex_home) {
        return fail(CodexAppServerError::Rejected);
    }
    auto connection = client.connect(spec);
    if (!connection) return fail(connection.error());
    if (auto sent = connection->send(json{{"id", login_start_request_id},
                                          {"method", "account/login/start"},
                                          {"params", {{"type", "chatgpt"}, {"useHostedLoginSuccessPage", true}}}});
        !sent) {
        return fail(sent.error());
    }
    const std::array<std::int64_t, 1> expected{login_start_request_id};
    auto answer = connection->receive_responses(expected, connection->deadline());
    if (!answer) return fail(answer.error());
    static constexpr std::array<std::string_view, 3> keys{"type", "loginId", "authUrl"};
    const auto members = exact_members(answer->at(login_start_request_id), keys);
    // The type tests come before get_ref, which throws when the stored type differs.
    if (!members || !(*members)[0]->is_string() || !(*members)[1]->is_string() || !(*members)[2]->is_string()) {
        return fail(CodexAppServerError::Protocol);
    }
    const auto& auth_url = (*members)[2]->get_ref<const std::string&>();
    if ((*members)[0]->get_ref<const std::string&>() != "chatgpt" ||
        !is_allowed_auth_url(auth_url, client.sign_in_host)) {
        return fail(CodexAppServerError::Protocol);
    }
    // `auth_url` refers into the answer rather than the connection, so moving the connection
    // leaves it valid; the session gets its own copy.
    return CodexLoginSession{std::move(*connection), (*members)[1]->get<std::string>(), auth_url};
}

Result<CodexLoginPollOutcome, CodexAppServerError> CodexLoginSession::poll() {
    if (auto buffered = m_connection.buffer_available(); !buffered) return fail(buffered.error());
    auto& queue = m_connection.pending();
    std::optional<json> completion;
    // The count is fixed up front because unmatched messages go to the back of the same queue. One
    // full turn restores their order: [A, done, B] ends as [A, B].
    const std::size_t queued = queue.size();
    for (std::size_t i = 0; i < queued; ++i) {
        json message = std::move(queue.front());
        queue.pop_front();
        // Once a completion is held, later messages are requeued unexamined, so a duplicate
        // completion stays in the queue.
        if (!completion && message.is_object()) {
            const auto method = message.find("method");
            const json* login_id = nullptr;
            if (const auto params = message.find("params"); params != message.end() && params->is_object()) {
                if (const auto found = params->find("loginId"); found != params->end()) login_id = &*found;
            }
            if (method != message.end() && *method == "account/login/completed" && login_id != nullptr &&
                login_id->is_string() && login_id->get_ref<const std::string&>() == m_login_id) {
                completion = std::move(message);
                continue;
            }
        }
        queue.push_back(std::move(message));
    }
    if (!completion) return CodexLoginPollOutcome::Pending;
    static constexpr std::array<std::string_view, 1> keys{"success"};
    // The match above has already found "params" to be an object, so this non-const lookup cannot
    // insert a new member.
    const auto members = exact_members((*completion)["params"], keys);
    if (!members || !(*members)[0]->is_boolean()) return fail(CodexAppServerError::Protocol);
    // A sign-in that was refused is a normal outcome, Failed; the error side is kept for
    // connection and protocol trouble.
    return (*members)[0]->get<bool>() ? CodexLoginPollOutcome::Succeeded : CodexLoginPollOutcome::Failed;
}

Result<void, CodexAppServerError> CodexLoginSession::cancel() {
    // The doubled braces make "params" an object with one member; a single pair would build a
    // two-element array.
    if (auto sent = m_connection.send(
            json{{"id", cancel_request_id}, {"method", "account/login/cancel"}, {"params", {{"loginId", m_login_id}}}});
        !sent) {
        return fail(sent.error());
    }
    const std::array<std::int64_t, 1> expected{cancel_request_id};
    auto answer = m_connection.receive_responses(expected, m_connection.deadline());
    // Only the arrival of an answer matters here; its content is not read.
    if (!answer) return fail(answer.error());
    return {};
}

}  // namespace wrenfold::codex_sessions
