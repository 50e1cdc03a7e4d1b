// wrenfold-desktop-ipc: runs one exchange with the Codex desktop app's IPC router, for tests and
// outside checks (the fake router of the tests stands in for the desktop app).
//
//   wrenfold-desktop-ipc inspect HOME THREAD_ID
//   wrenfold-desktop-ipc respond HOME APPROVAL_JSON accept|decline|cancel
//   wrenfold-desktop-ipc deliver HOME THREAD_ID PARAMS_JSON
//
// The socket is HOME/ipc/ipc.sock. It prints one line of JSON: {"approval": null} or
// {"approval": A} for inspect, {"ok": true} for respond, {"turnId": T} for deliver; on failure
// {"error": CODE}, or for deliver {"notDelivered": CODE} or {"unconfirmed": CODE}. A is
// {"conversationId", "turnId", "itemId", "requestId" (number or text, as received), "reason" (text
// or null), "permissions" (object or null), "kind"} in that order, and respond reads the same
// object (reason and permissions may be left out). Exit 0 on success, 1 on failure, 2 on bad use.

#include "codex_desktop_ipc/codex_desktop_ipc.h"
#include "codex_protocol/approvals.h"
#include "codex_protocol/messages.h"
#include "common/json_text.h"
#include "common/strict_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;
using namespace wrenfold;
using codex_desktop_ipc::CodexDesktopIpcApproval;
using codex_desktop_ipc::CodexDesktopIpcError;
using codex_desktop_ipc::DesktopDeliveryFailure;
using ordered = nlohmann::ordered_json;

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// The arguments are the caller's own; what they may hold is bounded only by the reader's depth.
constexpr common::JsonReadOptions argument_options{.max_depth = common::max_outside_json_depth};

[[noreturn]] void usage(std::string_view why) {
    std::cerr << "wrenfold-desktop-ipc: " << why << "\n"
              << "usage: wrenfold-desktop-ipc inspect HOME THREAD_ID\n"
              << "       wrenfold-desktop-ipc respond HOME APPROVAL_JSON accept|decline|cancel\n"
              << "       wrenfold-desktop-ipc deliver HOME THREAD_ID PARAMS_JSON\n";
    std::exit(exit_usage);
}

int answer(const ordered& line, int status) {
    std::cout << common::reply_json_text(line) << "\n";
    return status;
}

int failed(std::string_view key, CodexDesktopIpcError error) {
    return answer(ordered{{key, codex_desktop_ipc::display_text(error)}}, exit_failure);
}

[[nodiscard]] json json_argument(std::string_view text, std::string_view name) {
    auto value = common::read_json<json>(text, argument_options);
    if (!value) usage(std::string(name) + " is not one JSON value");
    return std::move(*value);
}

[[nodiscard]] ordered approval_line(const CodexDesktopIpcApproval& approval) {
    return ordered{
        {"conversationId", approval.conversation_id},
        {"turnId", approval.turn_id},
        {"itemId", approval.item_id},
        {"requestId", ordered(approval.request_id.to_json())},
        {"reason", approval.reason ? ordered(*approval.reason) : ordered(nullptr)},
        {"permissions", approval.permissions ? ordered(*approval.permissions) : ordered(nullptr)},
        {"kind", codex_protocol::approval_kind_text(approval.kind)},
    };
}

[[nodiscard]] std::string text_field(const json& approval, const char* key) {
    const auto found = approval.find(key);
    if (found == approval.end() || !found->is_string())
        usage(std::string("the approval's \"") + key + "\" must be text");
    return found->get<std::string>();
}

// The approval of a respond, in the form inspect prints it.
[[nodiscard]] CodexDesktopIpcApproval approval_argument(std::string_view text) {
    const json value = json_argument(text, "APPROVAL_JSON");
    if (!value.is_object()) usage("APPROVAL_JSON must be an object");
    static const std::set<std::string, std::less<>> keys = {"conversationId", "turnId",      "itemId", "requestId",
                                                            "reason",         "permissions", "kind"};
    for (const auto& [key, member] : value.items()) {
        if (!keys.contains(key)) usage("the approval has an unknown key \"" + key + "\"");
    }
    const auto request_id = value.find("requestId");
    if (request_id == value.end()) usage("the approval needs \"requestId\"");
    auto id = codex_protocol::read_page_request_id(*request_id);
    if (!id) usage("the approval's \"requestId\" must be a number or text");
    const auto kind_member = value.find("kind");
    if (kind_member == value.end()) usage("the approval needs \"kind\"");
    auto kind = codex_protocol::read_approval_kind(*kind_member);
    if (!kind) usage("the approval's \"kind\": " + kind.error());

    std::optional<std::string> reason;
    if (const auto found = value.find("reason"); found != value.end() && !found->is_null()) {
        if (!found->is_string()) usage("the approval's \"reason\" must be text or null");
        reason = found->get<std::string>();
    }
    std::optional<json> permissions;
    if (const auto found = value.find("permissions"); found != value.end() && !found->is_null()) {
        if (!found->is_object()) usage("the approval's \"permissions\" must be an object or null");
        permissions = *found;
    }
    return CodexDesktopIpcApproval{
        .conversation_id = text_field(value, "conversationId"),
        .turn_id = text_field(value, "turnId"),
        .item_id = text_field(value, "itemId"),
        .request_id = std::move(*id),
        .reason = std::move(reason),
        .permissions = std::move(permissions),
        .kind = *kind,
    };
}

[[nodiscard]] codex_protocol::CodexApprovalDecision decision_argument(std::string_view text) {
    auto decision = codex_protocol::read_approval_decision(json(text));
    if (!decision) usage(decision.error());
    return *decision;
}

int inspect(const std::string& home, const std::string& thread_id) {
    auto approval = codex_desktop_ipc::inspect_external_approval(home, thread_id);
    if (!approval) return failed("error", approval.error());
    return answer(ordered{{"approval", *approval ? approval_line(**approval) : ordered(nullptr)}}, EXIT_SUCCESS);
}

int respond(const std::string& home, std::string_view approval_text, std::string_view decision_text) {
    const CodexDesktopIpcApproval approval = approval_argument(approval_text);
    const codex_protocol::CodexApprovalDecision decision = decision_argument(decision_text);
    auto answered = codex_desktop_ipc::respond_external_approval(home, approval, decision);
    if (!answered) return failed("error", answered.error());
    return answer(ordered{{"ok", true}}, EXIT_SUCCESS);
}

int deliver(const std::string& home, const std::string& thread_id, std::string_view params_text) {
    auto turn_id = codex_desktop_ipc::deliver(home, thread_id, json_argument(params_text, "PARAMS_JSON"));
    if (!turn_id) {
        const bool not_delivered = turn_id.error().kind == DesktopDeliveryFailure::Kind::NotDelivered;
        return failed(not_delivered ? "notDelivered" : "unconfirmed", turn_id.error().code);
    }
    return answer(ordered{{"turnId", *turn_id}}, EXIT_SUCCESS);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() != 3 && arguments.size() != 4) usage("wrong number of arguments");
    const std::string& operation = arguments[0];
    const std::string& home = arguments[1];
    if (home.empty()) usage("HOME must not be empty");
    if (operation == "inspect" && arguments.size() == 3) return inspect(home, arguments[2]);
    if (operation == "respond" && arguments.size() == 4) return respond(home, arguments[2], arguments[3]);
    if (operation == "deliver" && arguments.size() == 4) return deliver(home, arguments[2], arguments[3]);
    usage("unknown operation or wrong number of arguments");
}
