/*
 * Reads approval requests into bounded text for display and turns a user's decision into the JSON
 * reply. The name tables serve both directions: the text functions index them, and the readers
 * cast a matching position back to the enumeration. For an answer, `prepare_approval_answer` looks
 * the request up in the pending map, compares its ids and lets `approval_result` shape the result
 * by kind. `commit_approval_answer` then moves the id from the pending map to the resolved ring,
 * which is what makes a repeated answer fail.
 */
#include "codex_protocol/approvals.h"

#include "codex_protocol/text_checks.h"
#include "common/json_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace wrenfold::codex_protocol {
namespace {

using nlohmann::json;

// A text's index must equal its enumerator's value: "decline" is found at 1 and cast to `Decline`,
// which is 1. Adding or moving a decision means changing the enumeration, this table and the
// switch in `approval_decision_text` together.
constexpr std::array decision_texts{std::string_view("accept"), std::string_view("decline"),
                                    std::string_view("cancel")};
constexpr std::array kind_texts{std::string_view("command"), std::string_view("file_change"),
                                std::string_view("permissions")};

// The position of a name among `names`, read from a bare string or a one-member object whose
// value is null. The position is the enumeration's value, since both tables list the values in
// declaration order.
template <std::size_t Count>
Result<std::size_t, std::string> read_named(const json& value, const std::array<std::string_view, Count>& names,
                                            std::string_view type_name) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object()) {
        // This test also guards `begin()` below, since an empty object has no member to
        // dereference.
        if (value.size() != 1) {
            return fail(std::string("invalid value: map, expected map with a single key"));
        }
        const auto member = value.begin();
        // The value is tested before the name, so {"accept": null} reads as "accept", while
        // {"other": 1} reports the wrong type and not an unknown variant.
        if (!member->is_null()) {
            return fail("invalid type: " + common::describe_json_value(*member) + ", expected unit");
        }
        name = member.key();
    } else {
        return fail("invalid type: " + common::describe_json_value(value) + ", expected enum " +
                    std::string(type_name));
    }
    for (std::size_t index = 0; index < Count; ++index) {
        if (name == names[index]) return index;
    }
    // The separator is written before each name but the first, when `expected` is still empty; the
    // decision table gives `accept`, `decline`, `cancel`.
    std::string expected;
    for (const auto candidate : names) {
        expected += (expected.empty() ? "`" : ", `") + std::string(candidate) + "`";
    }
    return fail("unknown variant `" + name + "`, expected one of " + expected);
}

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program.
std::string_view approval_decision_text(CodexApprovalDecision decision) {
    switch (decision) {
        case CodexApprovalDecision::Accept: return decision_texts[0];
        case CodexApprovalDecision::Decline: return decision_texts[1];
        case CodexApprovalDecision::Cancel: return decision_texts[2];
    }
    // Reached with a value outside the enumerators, which then has an empty text. Leaving out a
    // default case lets the compiler warn when a new enumerator has no case.
    return {};
}

std::string_view approval_kind_text(CodexApprovalKind kind) {
    switch (kind) {
        case CodexApprovalKind::Command: return kind_texts[0];
        case CodexApprovalKind::FileChange: return kind_texts[1];
        case CodexApprovalKind::Permissions: return kind_texts[2];
    }
    return {};
}

std::string_view approval_kind_method(CodexApprovalKind kind) {
    switch (kind) {
        case CodexApprovalKind::Command: return command_approval_method;
        case CodexApprovalKind::FileChange: return file_change_approval_method;
        case CodexApprovalKind::Permissions: return permissions_approval_method;
    }
    return {};
}

// The inverse of `approval_kind_method`, by exact comparison. `approval_result` relies on the
// empty result to refuse a method that has no kind.
std::optional<CodexApprovalKind> approval_kind_for_method(std::string_view method) {
    if (method == command_approval_method) return CodexApprovalKind::Command;
    if (method == file_change_approval_method) return CodexApprovalKind::FileChange;
    if (method == permissions_approval_method) return CodexApprovalKind::Permissions;
    return std::nullopt;
}

Result<CodexApprovalDecision, std::string> read_approval_decision(const json& value) {
    // The cast cannot leave the enumeration, because `read_named` succeeds with an index below the
    // table's size and the table has one entry per enumerator.
    return read_named(value, decision_texts, "CodexApprovalDecision").map([](std::size_t index) {
        return static_cast<CodexApprovalDecision>(index);
    });
}

Result<CodexApprovalKind, std::string> read_approval_kind(const json& value) {
    return read_named(value, kind_texts, "CodexApprovalKind").map([](std::size_t index) {
        return static_cast<CodexApprovalKind>(index);
    });
}

// The JSON library finds this overload through the enumeration's namespace; without it the kind
// would be written as its number.
void to_json(json& out, CodexApprovalKind kind) { out = std::string(approval_kind_text(kind)); }

// `ordered_json` is a separate type, so it needs its own overload to get the text as well.
void to_json(nlohmann::ordered_json& out, CodexApprovalKind kind) { out = std::string(approval_kind_text(kind)); }

Result<std::optional<std::string>, CodexAppServerError> read_approval_reason(const json& params) {
    if (!params.is_object()) return std::optional<std::string>();
    const auto member = params.find("reason");
    if (member == params.end() || member->is_null()) return std::optional<std::string>();
    if (!member->is_string()) return fail(CodexAppServerError::Protocol);
    auto reason = bounded_text(member->get_ref<const std::string&>(), approval_reason_characters);
    // Tested after bounding, because a blank reason becomes empty through the collapsing.
    if (reason.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(reason));
}

namespace {

// A member that is text for display: absent, null or blank gives none, another type `Protocol`.
Result<std::optional<std::string>, CodexAppServerError> block_member(const json& params, const char* key,
                                                                     std::size_t maximum_characters) {
    const auto member = params.find(key);
    if (member == params.end() || member->is_null()) return std::optional<std::string>();
    if (!member->is_string()) return fail(CodexAppServerError::Protocol);
    auto text = bounded_block(member->get_ref<const std::string&>(), maximum_characters);
    if (text.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<CodexApprovalDetail, CodexAppServerError> read_approval_detail(CodexApprovalKind kind, const json& params) {
    CodexApprovalDetail detail;
    // Params that are not an object give an empty detail for each kind and no error.
    if (!params.is_object()) return detail;
    switch (kind) {
        case CodexApprovalKind::Command: {
            // Both members are read before either is stored, and the first wrong type ends the
            // read, so no half-filled detail is returned.
            auto command = block_member(params, "command", approval_command_characters);
            if (!command) return fail(command.error());
            auto cwd = block_member(params, "cwd", approval_path_characters);
            if (!cwd) return fail(cwd.error());
            detail.command = std::move(*command);
            detail.cwd = std::move(*cwd);
            break;
        }
        case CodexApprovalKind::FileChange: break;
        case CodexApprovalKind::Permissions: {
            const auto permissions = params.find("permissions");
            if (permissions != params.end() && !permissions->is_null()) {
                // Any JSON type is accepted here, as it is shown in its dumped form; an empty
                // object still shows as "{}". The cut text may no longer parse, which does not
                // affect a grant: `approval_result` takes that from `requested_permissions`.
                auto text = bounded_block(permissions->dump(), approval_permissions_characters);
                if (!text.empty()) detail.permissions = std::move(text);
            }
            auto cwd = block_member(params, "cwd", approval_path_characters);
            if (!cwd) return fail(cwd.error());
            detail.cwd = std::move(*cwd);
            break;
        }
    }
    return detail;
}

std::vector<std::string> file_change_paths(const json& item) {
    std::vector<std::string> paths;
    // The object test must come first, since `value` throws on other types. A missing "type"
    // defaults to null, which differs from the string and so gives no paths.
    if (!item.is_object() || item.value("type", json()) != "fileChange") return paths;
    const auto changes = item.find("changes");
    if (changes == item.end() || !changes->is_array()) return paths;
    for (const json& change : *changes) {
        // An unusable change is skipped by itself and the ones after it are still read.
        if (!change.is_object()) continue;
        const auto path = change.find("path");
        if (path == change.end() || !path->is_string()) continue;
        auto text = bounded_block(path->get_ref<const std::string&>(), approval_path_characters);
        if (text.empty()) continue;
        // Checked once another usable path is in hand, so exactly 64 paths are listed in full. A
        // 65th turns the last entry into the mark, leaving 63 paths and "…", and the list stays at
        // 64 entries.
        if (paths.size() == approval_paths) {
            paths.back() = "\u2026";
            break;
        }
        paths.push_back(std::move(text));
    }
    return paths;
}

void ResolvedApprovalRing::remember_resolved_approval(CodexRequestId id) {
    // Must precede the eviction, or repeating a held id in a full ring would push out the oldest
    // one for nothing.
    if (contains(id)) return;
    if (m_ids.size() >= resolved_approval_capacity) m_ids.pop_front();
    m_ids.push_back(std::move(id));
}

bool ResolvedApprovalRing::contains(const CodexRequestId& id) const {
    return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
}

Result<json, CodexAppServerError> approval_result(const PendingApproval& approval, CodexApprovalDecision decision) {
    // The kind is derived from the recorded method, so a pending approval has no separate kind
    // that could disagree with it.
    const auto kind = approval_kind_for_method(approval.method);
    if (!kind) return fail(CodexAppServerError::ApprovalBindingMismatch);
    switch (*kind) {
        case CodexApprovalKind::Command:
        // All three decisions are valid for these kinds, so a cancel is sent as {"decision":
        // "cancel"}.
        case CodexApprovalKind::FileChange: return json{{"decision", std::string(approval_decision_text(decision))}};
        case CodexApprovalKind::Permissions: break;
    }
    json granted;
    switch (decision) {
        case CodexApprovalDecision::Accept:
            if (!approval.requested_permissions) return fail(CodexAppServerError::Protocol);
            // A copy, so the pending approval keeps its permissions if the answer is not
            // committed.
            granted = *approval.requested_permissions;
            break;
        case CodexApprovalDecision::Decline:
            // Declining grants nothing, never what was asked for.
            granted = json::object();
            break;
        case CodexApprovalDecision::Cancel: return fail(CodexAppServerError::RejectedInput);
    }
    return json{{"permissions", std::move(granted)}, {"scope", "turn"}, {"strictAutoReview", false}};
}

Result<PreparedApprovalAnswer, CodexAppServerError> prepare_approval_answer(
    const PendingApprovals& pending, const ResolvedApprovalRing& resolved, CodexRequestId request_id,
    std::string_view thread_id, std::string_view turn_id, std::string_view item_id, CodexApprovalDecision decision) {
    if (const auto* text = std::get_if<std::string>(&request_id.value())) {
        if (!control_value(*text, app_server_identifier_bytes)) return fail(CodexAppServerError::RejectedInput);
    }
    // Asked before the pending map, because a committed id is gone from there and would otherwise
    // be reported as `ApprovalNotPending`.
    if (resolved.contains(request_id)) return fail(CodexAppServerError::ApprovalResolved);
    const auto found = pending.find(request_id);
    if (found == pending.end()) return fail(CodexAppServerError::ApprovalNotPending);
    const PendingApproval& approval = found->second;
    if (thread_id != approval.thread_id || turn_id != approval.turn_id || item_id != approval.item_id) {
        return fail(CodexAppServerError::ApprovalBindingMismatch);
    }
    // A refusal here leaves the approval pending, so after a cancel on permissions the user can
    // still accept or decline.
    auto result = approval_result(approval, decision);
    if (!result) return fail(result.error());
    json message = json::object();
    // The id is written into the message before `request_id` is moved into the returned value.
    message["id"] = request_id.to_json();
    message["result"] = std::move(*result);
    return PreparedApprovalAnswer{std::move(request_id), std::move(message)};
}

void commit_approval_answer(PendingApprovals& pending, ResolvedApprovalRing& resolved,
                            const PreparedApprovalAnswer& answer) {
    // The answer owns its copy of the id, so erasing the map entry does not invalidate it.
    // Committing the same answer again at once changes nothing: the key is absent and the ring
    // already holds the id.
    pending.erase(answer.request_id);
    resolved.remember_resolved_approval(answer.request_id);
}

}  // namespace wrenfold::codex_protocol
