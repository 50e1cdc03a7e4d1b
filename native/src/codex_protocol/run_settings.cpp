/*
 * Turns the run settings in an app-server result into typed values, writes those values back as
 * JSON, and checks permission profiles that stay raw JSON. `read_companion_run_settings` first
 * requires its six keys, then hands the policy, reviewer and sandbox to their own readers, and
 * last checks the free texts and the writable roots. The writers use the same spellings and keys
 * as the readers, so a value written here can be read again, and both sides must change together.
 * Every refusal is the same `Protocol` error, and no partly read result is returned. The functions
 * share constant name tables but no mutable state.
 */
#include "codex_protocol/run_settings.h"

#include <array>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "codex_protocol/text_checks.h"
#include "codex_protocol/wire_record.h"

namespace wrenfold::codex_protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using wire::protocol;

// Used for reading; `companion_network_access_text` spells the same values for writing. A new
// value needs an entry here and a case there, or it can be written but not read back. The two
// tables below pair with their text functions in the same way.
constexpr std::array<std::pair<std::string_view, CodexCompanionNetworkAccess>, 2> network_access_names{{
    {"restricted", CodexCompanionNetworkAccess::Restricted},
    {"enabled", CodexCompanionNetworkAccess::Enabled},
}};

constexpr std::array<std::pair<std::string_view, CodexCompanionNamedApprovalPolicy>, 3> named_policy_names{{
    {"untrusted", CodexCompanionNamedApprovalPolicy::Untrusted},
    {"on-request", CodexCompanionNamedApprovalPolicy::OnRequest},
    {"never", CodexCompanionNamedApprovalPolicy::Never},
}};

constexpr std::array<std::pair<std::string_view, CodexCompanionApprovalsReviewer>, 3> reviewer_names{{
    {"user", CodexCompanionApprovalsReviewer::User},
    {"auto_review", CodexCompanionApprovalsReviewer::AutoReview},
    {"guardian_subagent", CodexCompanionApprovalsReviewer::GuardianSubagent},
}};

template <typename Value, std::size_t Count>
std::optional<Value> lookup(const std::array<std::pair<std::string_view, Value>, Count>& names, std::string_view text) {
    // The match is exact and case-sensitive: "never" is found, "Never" is not. No match is an
    // empty optional, which lets a caller try another form before it refuses the value.
    for (const auto& [name, value] : names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

// A value that has no object form: only its exact string.
template <typename Value, std::size_t Count>
Result<Value, CodexAppServerError> read_string_value(const std::array<std::pair<std::string_view, Value>, Count>& names,
                                                     const json& value) {
    // The type is tested first because `get_ref` throws on a value of another type, and a refusal
    // here must be an error result rather than an exception.
    if (!value.is_string()) {
        return fail(protocol);
    }
    auto found = lookup(names, value.get_ref<const std::string&>());
    if (!found) {
        return fail(protocol);
    }
    return *found;
}

// A fieldless value arrives either as its string or as a one-member object naming it with a null
// value; the app-server has written both.
template <typename Value, std::size_t Count>
std::optional<Value> read_unit_value(const std::array<std::pair<std::string_view, Value>, Count>& names,
                                     const json& value) {
    if (value.is_string()) {
        return lookup(names, value.get_ref<const std::string&>());
    }
    // The size test comes before `begin()` is dereferenced, so an empty object never reaches it.
    // {"never": null} reads like "never", while {"never": {}} and {"never": null, "untrusted":
    // null} match nothing.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        return lookup(names, value.begin().key());
    }
    return std::nullopt;
}

// The members of `object` are exactly some of `allowed`.
bool only_members(const json& object, std::initializer_list<std::string_view> allowed) {
    // This refuses unlisted members but does not notice absent ones: {} passes for any list.
    // Presence is left to the required readers or, where a member is optional, to the caller.
    for (const auto& member : object.items()) {
        bool listed = false;
        for (const auto name : allowed) {
            listed = listed || member.key() == name;
        }
        if (!listed) {
            return false;
        }
    }
    return true;
}

Result<bool, CodexAppServerError> required_boolean(const json& object, const char* key) {
    const auto found = object.find(key);
    // Absent, null and non-boolean members are refused alike. Nothing is converted, so 0, 1 or
    // "true" does not count as a boolean.
    if (found == object.end() || !found->is_boolean()) {
        return fail(protocol);
    }
    return found->get<bool>();
}

Result<std::vector<std::string>, CodexAppServerError> required_strings(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        return fail(protocol);
    }
    std::vector<std::string> strings;
    strings.reserve(found->size());
    // One element of another type refuses the whole list rather than being skipped, while an empty
    // array is a valid empty list. The texts are copied unchecked; bounds on their number and form
    // are the caller's business.
    for (const auto& element : *found) {
        if (!element.is_string()) {
            return fail(protocol);
        }
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

Result<CodexCompanionSandboxPolicy, CodexAppServerError> read_read_only(const json& object) {
    // "type" has to be listed because the reader gets the whole tagged object, not just the fields
    // of the variant.
    if (!only_members(object, {"type", "networkAccess"})) {
        return fail(protocol);
    }
    // Here "networkAccess" is a JSON boolean; in the external sandbox the same key holds a string
    // such as "restricted". The two readers are therefore not interchangeable, although they allow
    // the same members.
    auto network = required_boolean(object, "networkAccess");
    if (!network) {
        return fail(network.error());
    }
    return CodexCompanionReadOnly{*network};
}

Result<CodexCompanionSandboxPolicy, CodexAppServerError> read_external_sandbox(const json& object) {
    if (!only_members(object, {"type", "networkAccess"})) {
        return fail(protocol);
    }
    const auto found = object.find("networkAccess");
    if (found == object.end()) {
        return fail(protocol);
    }
    // Takes "restricted" or "enabled" as a plain string. The object form with a null value, which
    // the approval policy and the reviewer accept, is refused here.
    auto network = read_companion_network_access(*found);
    if (!network) {
        return fail(network.error());
    }
    return CodexCompanionExternalSandbox{*network};
}

Result<CodexCompanionSandboxPolicy, CodexAppServerError> read_workspace_write(const json& object) {
    if (!only_members(object, {"type", "writableRoots", "networkAccess", "excludeTmpdirEnvVar", "excludeSlashTmp"})) {
        return fail(protocol);
    }
    // Each result is tested before any is dereferenced. The roots are still unverified text at
    // this point: `read_companion_run_settings` bounds and checks them, so a caller that uses
    // `read_companion_sandbox_policy` directly gets them as received.
    auto roots = required_strings(object, "writableRoots");
    auto network = required_boolean(object, "networkAccess");
    auto exclude_tmpdir = required_boolean(object, "excludeTmpdirEnvVar");
    auto exclude_slash_tmp = required_boolean(object, "excludeSlashTmp");
    if (!roots || !network || !exclude_tmpdir || !exclude_slash_tmp) {
        return fail(protocol);
    }
    // The initialisation goes by position and its last three values are all booleans, so swapping
    // two of them would still compile and silently change the sandbox.
    return CodexCompanionWorkspaceWrite{std::move(*roots), *network, *exclude_tmpdir, *exclude_slash_tmp};
}

Result<CodexCompanionGranularApprovalPolicyEnvelope, CodexAppServerError> read_granular(const json& value) {
    // The envelope must hold "granular" and nothing else. This also makes the `at` below certain
    // to find its key, where it would otherwise throw.
    if (!value.is_object() || value.size() != 1 || !value.contains("granular")) {
        return fail(protocol);
    }
    const auto& inner = value.at("granular");
    if (!inner.is_object() || !only_members(inner, {"sandbox_approval", "rules", "skill_approval",
                                                    "request_permissions", "mcp_elicitations"})) {
        return fail(protocol);
    }
    // All five flags are required; an absent one is a refusal, not a default of false. With
    // `only_members` above, the inner object has exactly these five keys.
    auto sandbox_approval = required_boolean(inner, "sandbox_approval");
    auto rules = required_boolean(inner, "rules");
    auto skill_approval = required_boolean(inner, "skill_approval");
    auto request_permissions = required_boolean(inner, "request_permissions");
    auto mcp_elicitations = required_boolean(inner, "mcp_elicitations");
    if (!sandbox_approval || !rules || !skill_approval || !request_permissions || !mcp_elicitations) {
        return fail(protocol);
    }
    // The inner braces fill the envelope's policy by position. As all five values are booleans,
    // their order must follow the field order of the policy; the compiler would not catch a
    // mix-up.
    return CodexCompanionGranularApprovalPolicyEnvelope{
        {*sandbox_approval, *rules, *skill_approval, *request_permissions, *mcp_elicitations}};
}

// null, or a string that passes `control_value` (512 bytes); any other type fails.
Result<std::optional<std::string>, CodexAppServerError> nullable_name(const json& value) {
    if (value.is_null()) {
        return std::optional<std::string>{};
    }
    if (!value.is_string()) {
        return fail(protocol);
    }
    // The check's own error is replaced by `Protocol`, so callers see one kind of failure for a
    // bad type and a bad text.
    auto checked = control_value(value.get_ref<const std::string&>(), app_server_name_bytes);
    if (!checked) {
        return fail(protocol);
    }
    return std::optional<std::string>{std::move(*checked)};
}

Result<std::optional<std::string>, CodexAppServerError> read_optional_service_tier(const json& value) {
    auto tier = nullable_name(value);
    if (!tier) {
        return fail(tier.error());
    }
    // Two layers are in play: `tier` is the result, already known to have succeeded, and `*tier`
    // the optional inside it. A null tier ends here, and `**tier` below is the text itself.
    if (!*tier) {
        return std::optional<std::string>{};
    }
    // "priority" is the app-server's name for the tier the page calls fast; "default" means none.
    if (**tier == "fast" || **tier == "priority") {
        return std::optional<std::string>{std::string(companion_fast_service_tier)};
    }
    if (**tier == "default") {
        return std::optional<std::string>{};
    }
    // An unknown tier is refused, not passed on or treated as none. So null and "default" give
    // none, "fast" and "priority" give the fast tier, and "slow" fails the whole result.
    return fail(protocol);
}

const json* member(const json& object, const char* key) {
    // The pointer refers into `object`, so it is valid only while that object lives and is not
    // changed. An absent key gives a null pointer, while a key holding JSON null gives a pointer
    // to that null; callers rely on the difference.
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Steps 2 to 4 of the profile check: which members may stand where, and their JSON types.
bool permission_profile_shape(const json& value) {
    // Every member is optional, and null counts as absent, so {} and {"network": null} both have a
    // valid shape. An unlisted member is refused at each level tested here. The elements of the
    // three lists are not looked at.
    if (!value.is_object() || !only_members(value, {"network", "fileSystem"})) {
        return false;
    }
    if (const json* file_system = member(value, "fileSystem"); file_system != nullptr && !file_system->is_null()) {
        if (!file_system->is_object() ||
            !only_members(*file_system, {"read", "write", "globScanMaxDepth", "entries"})) {
            return false;
        }
        for (const char* key : {"read", "write", "entries"}) {
            const json* list = member(*file_system, key);
            if (list != nullptr && !list->is_null() && !list->is_array()) {
                return false;
            }
        }
        const json* depth = member(*file_system, "globScanMaxDepth");
        if (depth != nullptr && !depth->is_null()) {
            // The unsigned test must come first, because `is_number_integer` is also true for
            // unsigned values, and reading a very large one as signed could turn it negative.
            // Parsed text gives 3 as unsigned and -3 as signed, so 3 passes while 0, -3 and 3.0
            // are refused.
            const bool positive = depth->is_number_unsigned()  ? depth->get<std::uint64_t>() > 0
                                  : depth->is_number_integer() ? depth->get<std::int64_t>() > 0
                                                               : false;
            if (!positive) {
                return false;
            }
        }
    }
    if (const json* network = member(value, "network"); network != nullptr && !network->is_null()) {
        if (!network->is_object() || !only_members(*network, {"enabled"})) {
            return false;
        }
        const json* enabled = member(*network, "enabled");
        if (enabled != nullptr && !enabled->is_null() && !enabled->is_boolean()) {
            return false;
        }
    }
    return true;
}

bool permission_text_fits(std::string_view text, std::size_t maximum_bytes) {
    // The limit counts bytes, not characters, and a text of exactly `maximum_bytes` fits. A zero
    // byte is refused wherever it stands, since code that treats the text as a C string would stop
    // reading there.
    return text.size() <= maximum_bytes && text.find('\0') == std::string_view::npos;
}

}  // namespace

Result<CodexCompanionNetworkAccess, CodexAppServerError> read_companion_network_access(const json& value) {
    return read_string_value(network_access_names, value);
}

Result<CodexCompanionSandboxPolicy, CodexAppServerError> read_companion_sandbox_policy(const json& value) {
    if (!value.is_object()) {
        return fail(protocol);
    }
    // The string in "type" picks the variant, and an unknown or missing tag is refused instead of
    // falling back to some default sandbox.
    const json* tag = member(value, "type");
    if (tag == nullptr || !tag->is_string()) {
        return fail(protocol);
    }
    const auto& type = tag->get_ref<const std::string&>();
    if (type == "dangerFullAccess") {
        return CodexCompanionDangerFullAccess{};
    }
    if (type == "readOnly") {
        return read_read_only(value);
    }
    if (type == "externalSandbox") {
        return read_external_sandbox(value);
    }
    if (type == "workspaceWrite") {
        return read_workspace_write(value);
    }
    return fail(protocol);
}

Result<CodexCompanionApprovalPolicy, CodexAppServerError> read_companion_approval_policy(const json& value) {
    // The named form is tried first. Both forms may be one-member objects, but a null value marks
    // a named one: {"never": null} ends here, while {"granular": {...}} falls through.
    // {"granular": null} matches no name and is then refused by `read_granular`, because its inner
    // value is not an object.
    if (auto named = read_unit_value(named_policy_names, value)) {
        return CodexCompanionApprovalPolicy{*named};
    }
    auto granular = read_granular(value);
    if (!granular) {
        return fail(granular.error());
    }
    return CodexCompanionApprovalPolicy{*granular};
}

Result<CodexCompanionApprovalsReviewer, CodexAppServerError> read_companion_approvals_reviewer(const json& value) {
    auto reviewer = read_unit_value(reviewer_names, value);
    if (!reviewer) {
        return fail(protocol);
    }
    return *reviewer;
}

Result<CodexCompanionRunSettings, CodexAppServerError> read_companion_run_settings(const json& result) {
    if (!result.is_object()) {
        return fail(protocol);
    }
    // These pointers refer into `result`, which must stay unchanged until the texts have been
    // copied. Members of `result` other than these six are ignored, unlike unlisted members in the
    // nested approval object.
    const json* model = member(result, "model");
    const json* service_tier = member(result, "serviceTier");
    const json* approval_policy = member(result, "approvalPolicy");
    const json* approvals_reviewer = member(result, "approvalsReviewer");
    const json* sandbox = member(result, "sandbox");
    const json* reasoning_effort = member(result, "reasoningEffort");
    // The two free values may be null, but their keys are required all the same: a result without
    // them is not the shape this server version promises.
    if (model == nullptr || service_tier == nullptr || approval_policy == nullptr || approvals_reviewer == nullptr ||
        sandbox == nullptr || reasoning_effort == nullptr || !model->is_string()) {
        return fail(protocol);
    }
    auto read_policy = read_companion_approval_policy(*approval_policy);
    auto read_reviewer = read_companion_approvals_reviewer(*approvals_reviewer);
    auto read_sandbox = read_companion_sandbox_policy(*sandbox);
    // The three reads are independent and fail with the same error, so they can be tested
    // together; after this line each may be dereferenced.
    if (!read_policy || !read_reviewer || !read_sandbox) {
        return fail(protocol);
    }

    // The model must be a real text: unlike the reasoning effort and the service tier it cannot be
    // null, which the type test above has already settled.
    auto checked_model = control_value(model->get_ref<const std::string&>(), app_server_name_bytes);
    if (!checked_model) {
        return fail(protocol);
    }
    auto effort = nullable_name(*reasoning_effort);
    if (!effort) {
        return fail(effort.error());
    }
    auto tier = read_optional_service_tier(*service_tier);
    if (!tier) {
        return fail(tier.error());
    }
    // `get_if` yields a pointer into the variant held by `read_sandbox`, so edits to the roots
    // land in the value returned below. For the other sandbox kinds it is null and there is
    // nothing to check.
    if (auto* workspace = std::get_if<CodexCompanionWorkspaceWrite>(&*read_sandbox)) {
        // The roots are shown to the page and may be sent back in turn parameters, so their
        // number is bounded and each must be a plain absolute path.
        if (workspace->writable_roots.size() > companion_writable_roots_maximum) {
            return fail(protocol);
        }
        for (auto& root : workspace->writable_roots) {
            auto checked_root = control_path(root);
            if (!checked_root) {
                return fail(protocol);
            }
            // The checked text takes the place of the received one, so what is kept is what
            // `control_path` returned. One bad root refuses the whole result; it is not dropped
            // from the list, which would misstate what the sandbox can write to.
            root = std::move(*checked_root);
        }
    }
    // Filled by position: model, effort, tier, approval policy, reviewer, sandbox. The moves come
    // last, after the final check, so no value is used after being moved from.
    return CodexCompanionRunSettings{std::move(*checked_model), std::move(*effort), std::move(*tier),
                                     std::move(*read_policy),   *read_reviewer,     std::move(*read_sandbox)};
}

std::string_view companion_network_access_text(CodexCompanionNetworkAccess access) {
    // There is no default case, which lets a compiler with switch warnings point out a new value
    // that has no text. The empty view at the end is reached only by a number cast to the enum
    // that matches none of its values; the two text functions below work the same way.
    switch (access) {
        case CodexCompanionNetworkAccess::Restricted: return "restricted";
        case CodexCompanionNetworkAccess::Enabled: return "enabled";
    }
    return {};
}

std::string_view companion_named_approval_policy_text(CodexCompanionNamedApprovalPolicy policy) {
    switch (policy) {
        case CodexCompanionNamedApprovalPolicy::Untrusted: return "untrusted";
        case CodexCompanionNamedApprovalPolicy::OnRequest: return "on-request";
        case CodexCompanionNamedApprovalPolicy::Never: return "never";
    }
    return {};
}

std::string_view companion_approvals_reviewer_text(CodexCompanionApprovalsReviewer reviewer) {
    switch (reviewer) {
        case CodexCompanionApprovalsReviewer::User: return "user";
        case CodexCompanionApprovalsReviewer::AutoReview: return "auto_review";
        case CodexCompanionApprovalsReviewer::GuardianSubagent: return "guardian_subagent";
    }
    return {};
}

ordered_json companion_sandbox_policy_json(const CodexCompanionSandboxPolicy& policy) {
    // `ordered_json` keeps members in the order they are inserted, whereas plain `json` sorts its
    // keys, so the order of the assignments below is the order of the output.
    ordered_json out = ordered_json::object();
    std::visit(
        [&out](const auto& variant) {
            using Variant = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<Variant, CodexCompanionDangerFullAccess>) {
                out["type"] = "dangerFullAccess";
            } else if constexpr (std::is_same_v<Variant, CodexCompanionReadOnly>) {
                out["type"] = "readOnly";
                out["networkAccess"] = variant.network_access;
            } else if constexpr (std::is_same_v<Variant, CodexCompanionExternalSandbox>) {
                out["type"] = "externalSandbox";
                // Written as the text "restricted" or "enabled", not as a boolean like the other
                // two uses of this key, to match what `read_external_sandbox` accepts.
                out["networkAccess"] = companion_network_access_text(variant.network_access);
            } else {
                // A variant type added later would land in this last branch; the assertion turns
                // that into a compile error instead of writing it out as "workspaceWrite".
                static_assert(std::is_same_v<Variant, CodexCompanionWorkspaceWrite>);
                out["type"] = "workspaceWrite";
                out["writableRoots"] = variant.writable_roots;
                out["networkAccess"] = variant.network_access;
                out["excludeTmpdirEnvVar"] = variant.exclude_tmpdir_env_var;
                out["excludeSlashTmp"] = variant.exclude_slash_tmp;
            }
        },
        policy);
    return out;
}

ordered_json companion_granular_approval_policy_json(const CodexCompanionGranularApprovalPolicy& policy) {
    // These keys use underscores, unlike the sandbox keys, and are exactly the five that
    // `read_granular` demands. Leaving one out when its flag is false would make the output
    // unreadable there.
    ordered_json out = ordered_json::object();
    out["sandbox_approval"] = policy.sandbox_approval;
    out["rules"] = policy.rules;
    out["skill_approval"] = policy.skill_approval;
    out["request_permissions"] = policy.request_permissions;
    out["mcp_elicitations"] = policy.mcp_elicitations;
    return out;
}

ordered_json companion_approval_policy_json(const CodexCompanionApprovalPolicy& policy) {
    if (const auto* named = std::get_if<CodexCompanionNamedApprovalPolicy>(&policy)) {
        // A named policy is written as its plain string even if it arrived as an object:
        // {"on-request": null} comes back as "on-request".
        return companion_named_approval_policy_text(*named);
    }
    ordered_json out = ordered_json::object();
    // The flags go under the single key "granular", the same envelope `read_granular` expects, so
    // the nesting must be kept.
    out["granular"] = companion_granular_approval_policy_json(
        std::get<CodexCompanionGranularApprovalPolicyEnvelope>(policy).granular);
    return out;
}

ordered_json companion_approvals_reviewer_json(CodexCompanionApprovalsReviewer reviewer) {
    return companion_approvals_reviewer_text(reviewer);
}

bool runs_without_approvals_or_sandbox(const CodexCompanionApprovalPolicy& approval_policy,
                                       const CodexCompanionSandboxPolicy& sandbox) {
    const auto* named = std::get_if<CodexCompanionNamedApprovalPolicy>(&approval_policy);
    // Both halves must hold: "never" with a read-only sandbox is false, and so is "on-request"
    // with full access. A granular policy gives false whatever its flags are, because `named` is
    // then null; testing that first also keeps the dereference valid.
    return named != nullptr && *named == CodexCompanionNamedApprovalPolicy::Never &&
           std::holds_alternative<CodexCompanionDangerFullAccess>(sandbox);
}

bool runs_without_approvals_or_sandbox(const CodexCompanionRunSettings& settings) {
    return runs_without_approvals_or_sandbox(settings.approval_policy, settings.sandbox);
}

Result<void, CodexAppServerError> validate_permission_profile(const json& value) {
    if (!permission_profile_shape(value)) {
        return fail(protocol);
    }
    // Every failure is the same `Protocol`, so the order of the checks is not observable; the
    // depth bound runs before the size is measured because writing the value recurses, and a
    // hostile nesting must be refused before it can exhaust the stack.
    if (auto bounded = validate_bounded_permission_json(value, 0); !bounded) {
        return bounded;
    }
    std::string compact;
    try {
        // Called without arguments, `dump` writes no extra whitespace and throws on malformed
        // UTF-8. The exception is caught here so that callers see only an error result.
        compact = value.dump();
    } catch (const json::exception&) {
        // A string that is not well-formed UTF-8 cannot be written, and so has no size to check.
        return fail(protocol);
    }
    // This measures the written form, quotes and escapes included: a string of "a", a line break
    // and "b" is three bytes in memory but counts as six. The bound is on the whole profile, while
    // the limits in the walk apply to single strings and containers.
    if (compact.size() > permission_profile_maximum_bytes) {
        return fail(protocol);
    }
    return {};
}

Result<void, CodexAppServerError> validate_bounded_permission_json(const json& value, std::size_t depth) {
    // Tested on entry, before any descent, so the recursion goes at most one level past the limit.
    // Scalars count as a level too: in [[1]] the outer array is at depth 0, the inner at 1 and the
    // number at 2, so a limit of 1 would refuse it.
    if (depth > permission_json_maximum_depth) {
        return fail(protocol);
    }
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return {};
        // A floating-point number is refused wherever it stands, even 1.0. The other two kinds
        // have no JSON text form: binary data and the marker for a failed parse.
        case json::value_t::number_float:
        case json::value_t::binary:
        case json::value_t::discarded: return fail(protocol);
        case json::value_t::string:
            if (!permission_text_fits(value.get_ref<const std::string&>(), permission_json_maximum_string_bytes)) {
                return fail(protocol);
            }
            return {};
        case json::value_t::array:
            // The limit applies to each container by itself, not to the sum over nested ones; the
            // total is held down by the byte limit in `validate_permission_profile`.
            if (value.size() > permission_json_maximum_entries) {
                return fail(protocol);
            }
            for (const auto& element : value) {
                if (auto checked = validate_bounded_permission_json(element, depth + 1); !checked) {
                    return checked;
                }
            }
            return {};
        case json::value_t::object:
            if (value.size() > permission_json_maximum_entries) {
                return fail(protocol);
            }
            for (const auto& entry : value.items()) {
                // The key is checked against its own byte limit before its value is visited. Keys
                // add no depth: a member's value is one level below the object, just like an array
                // element.
                if (!permission_text_fits(entry.key(), permission_json_maximum_key_bytes)) {
                    return fail(protocol);
                }
                if (auto checked = validate_bounded_permission_json(entry.value(), depth + 1); !checked) {
                    return checked;
                }
            }
            return {};
    }
    // Each listed kind returns inside the switch, so this line is reached only by a type the
    // switch does not know, which is then refused rather than accepted.
    return fail(protocol);
}

}  // namespace wrenfold::codex_protocol
