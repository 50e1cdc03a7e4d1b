/*
 * Builds the params for starting a turn on a companion thread and for resuming one, and checks
 * what a resume returns. For a turn, each input becomes a JSON item through its own checked
 * writer, then a fresh message id, the thread id and the chosen options are added. The first
 * failed check ends the work with its error, so the caller gets complete params or none. For a
 * resume, the arguments are checked, the params built, and the response is later reduced to a
 * thread binding and its run settings. The functions share no mutable state.
 */
#include "codex_protocol/companion.h"

#include "common/entropy.h"
#include "common/hex.h"

namespace wrenfold::codex_protocol {

namespace {

constexpr auto rejected_input = CodexAppServerError::RejectedInput;

// The image details the app-server knows; anything else would be refused there after the turn
// had already been asked for, so it is refused here before anything is sent.
constexpr std::array<std::string_view, 4> image_details = {"low", "original", "auto", "high"};

// An offset at which a character starts, or the end of the text. The text is well-formed UTF-8
// (it has passed `text_user_input`), so a continuation byte is exactly a place inside a character.
bool is_character_boundary(std::string_view text, std::size_t offset) {
    // Handled first because reading `text[offset]` at the end would be out of range. The caller
    // must already have ruled out larger offsets.
    if (offset == text.size()) return true;
    // In "é", bytes C3 A9, offset 0 masks to C0 and is a boundary, while offset 1 masks to 80 and
    // is not.
    return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// Offsets count bytes and the end is exclusive: in "aé", three bytes long, 1 to 3 is accepted and
// 1 to 2 is refused. The size test stands before the boundary tests, which index the text and
// depend on it.
Result<nlohmann::json, CodexAppServerError> text_element_item(std::string_view text,
                                                              const CodexCompanionTextElement& element) {
    // An empty or reversed range marks nothing, and one cutting a character would make the
    // app-server slice the prompt into invalid text.
    if (element.start >= element.end || element.end > text.size() || !is_character_boundary(text, element.start) ||
        !is_character_boundary(text, element.end)) {
        return fail(rejected_input);
    }
    // Stays null when the element has no placeholder, so the key is still written.
    nlohmann::json placeholder = nullptr;
    if (element.placeholder) {
        auto checked = control_value(*element.placeholder, companion_placeholder_maximum_bytes);
        if (!checked) return fail(checked.error());
        placeholder = std::move(*checked);
    }
    return nlohmann::json{{"byteRange", {{"start", element.start}, {"end", element.end}}},
                          {"placeholder", std::move(placeholder)}};
}

Result<nlohmann::json, CodexAppServerError> text_item(const CodexCompanionTextInput& input) {
    // Must run before the elements are looked at, since the boundary test relies on text that has
    // passed this check.
    auto item = text_user_input(input.text);
    if (!item) return fail(item.error());
    // Made an array explicitly, so an input without elements carries [] and not null.
    nlohmann::json elements = nlohmann::json::array();
    for (const auto& element : input.text_elements) {
        auto written = text_element_item(input.text, element);
        if (!written) return fail(written.error());
        elements.push_back(std::move(*written));
    }
    (*item)["text_elements"] = std::move(elements);
    return item;
}

Result<nlohmann::json, CodexAppServerError> local_image_item(const CodexCompanionLocalImageInput& input) {
    auto path = control_path(input.path);
    if (!path) return fail(path.error());
    nlohmann::json item = {{"type", "localImage"}, {"path", std::move(*path)}};
    if (input.detail) {
        bool known = false;
        // The comparison is exact, so "High" is refused although "high" is known.
        for (const auto detail : image_details) known = known || *input.detail == detail;
        if (!known) return fail(rejected_input);
        // Written when a detail was given; otherwise the key is left out.
        item["detail"] = *input.detail;
    }
    return item;
}

Result<nlohmann::json, CodexAppServerError> skill_item(const CodexCompanionSkillInput& input) {
    // Name and path go through different checks, and a bad name is reported before a bad path.
    auto name = control_value(input.name, app_server_name_bytes);
    if (!name) return fail(name.error());
    auto path = control_path(input.path);
    if (!path) return fail(path.error());
    return nlohmann::json{{"type", "skill"}, {"name", std::move(*name)}, {"path", std::move(*path)}};
}

// The run-settings writers make page records; a line to the app-server takes them with its keys
// sorted, which is what `nlohmann::json` does on its own.
nlohmann::json as_line_value(const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); }

}  // namespace

Result<nlohmann::json, CodexAppServerError> companion_user_input(const CodexCompanionUserInput& input) {
    if (const auto* text = std::get_if<CodexCompanionTextInput>(&input)) return text_item(*text);
    if (const auto* image = std::get_if<CodexCompanionLocalImageInput>(&input)) return local_image_item(*image);
    // The last alternative is taken without a test. A new input type needs its own branch above,
    // or `std::get` throws for it.
    return skill_item(std::get<CodexCompanionSkillInput>(input));
}

// Takes the bytes by value, so setting the fixed bits leaves the caller's array alone. The same
// bytes give the same text.
std::string version4_uuid_text(std::array<std::uint8_t, 16> bytes) {
    // Keeps the low four bits and sets the high four to the version, so FF becomes 4F and the
    // third group starts with 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits to the variant 10, so 00 becomes 80 and FF becomes BF; the fourth
    // group starts with 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    // Sixteen bytes make 32 hex digits, and four dashes bring that to 36.
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A dash before these bytes splits the digits into groups of 8, 4, 4, 4 and 12.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        common::append_hex(text, bytes[i]);
    }
    return text;
}

Result<std::string, CodexAppServerError> random_version4_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    // Going on after a failed fill could make an id from the zeroed array, the same one each time.
    // The error is `Rejected` and not `RejectedInput`, since the caller's input is not the cause.
    if (!common::fill_random(bytes)) return fail(CodexAppServerError::Rejected);
    return version4_uuid_text(bytes);
}

Result<nlohmann::json, CodexAppServerError> companion_turn_params_with_inputs_and_options(
    std::string_view thread_id, const std::vector<CodexCompanionUserInput>& inputs,
    const CodexCompanionTurnOptions& options) {
    // A turn without input would start the model on nothing the user said.
    if (inputs.empty()) return fail(rejected_input);
    nlohmann::json items = nlohmann::json::array();
    // Items keep the order of the inputs, and one bad input refuses the whole turn.
    for (const auto& input : inputs) {
        auto item = companion_user_input(input);
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
    }
    // Drawn anew on each call, so building params twice from the same inputs gives two different
    // message ids.
    auto message_id = random_version4_uuid();
    if (!message_id) return fail(message_id.error());
    auto thread = control_value(thread_id, app_server_identifier_bytes);
    if (!thread) return fail(thread.error());

    nlohmann::json params = {
        {"threadId", std::move(*thread)}, {"input", std::move(items)}, {"clientUserMessageId", std::move(*message_id)}};
    // An option that is not set leaves its key out of the params, here and for the effort below;
    // no null is written for it.
    if (options.model) {
        auto model = control_value(*options.model, app_server_name_bytes);
        if (!model) return fail(model.error());
        params["model"] = std::move(*model);
    }
    if (options.effort) {
        auto effort = control_value(*options.effort, app_server_name_bytes);
        if (!effort) return fail(effort.error());
        params["effort"] = std::move(*effort);
    }
    switch (options.service_tier) {
        // Leaves the key out, which differs from the null written for the standard tier.
        case CodexCompanionServiceTierChoice::Keep: break;
        // Null clears a tier the thread had, which is what choosing the standard tier means.
        case CodexCompanionServiceTierChoice::Standard: params["serviceTier"] = nullptr; break;
        // The app-server names the fast tier "priority" on a turn.
        case CodexCompanionServiceTierChoice::Fast: params["serviceTier"] = "priority"; break;
    }
    switch (options.access) {
        // Writes none of the approval or sandbox keys.
        case CodexCompanionAccessChoice::Inherit: break;
        case CodexCompanionAccessChoice::Ask:
            params["approvalPolicy"] = companion_named_approval_policy_text(
                CodexCompanionNamedApprovalPolicy::OnRequest);
            params["approvalsReviewer"] = companion_approvals_reviewer_text(CodexCompanionApprovalsReviewer::User);
            // Converted because the policy writer returns ordered JSON, while `params` is the
            // sorted kind.
            params["sandboxPolicy"] = as_line_value(companion_sandbox_policy_json(CodexCompanionWorkspaceWrite{}));
            break;
        case CodexCompanionAccessChoice::FullAccess:
            // Full access sets the policy and the sandbox but, unlike `Ask`, no reviewer.
            params["approvalPolicy"] = companion_named_approval_policy_text(CodexCompanionNamedApprovalPolicy::Never);
            params["sandboxPolicy"] = as_line_value(companion_sandbox_policy_json(CodexCompanionDangerFullAccess{}));
            break;
    }
    return params;
}

Result<void, CodexAppServerError> check_companion_turn_params_thread(const nlohmann::json& params,
                                                                     std::string_view thread_id) {
    if (!params.is_object()) return fail(rejected_input);
    const auto found = params.find("threadId");
    // The type is tested before `get_ref`, which throws on a value that is not a string. The ids
    // must then match exactly.
    if (found == params.end() || !found->is_string() || found->get_ref<const std::string&>() != thread_id) {
        return fail(rejected_input);
    }
    return {};
}

Result<void, CodexAppServerError> check_companion_session_mode(domain::ProviderMode mode) {
    if (mode != domain::ProviderMode::CodexSystemCompanion) return fail(rejected_input);
    return {};
}

Result<void, CodexAppServerError> check_companion_followup_resume_arguments(std::string_view thread_id,
                                                                            std::string_view working_directory) {
    // The checked values are dropped, as only the verdict matters here. The thread id gets the
    // same check again in `companion_followup_resume_params`, which carries no directory.
    if (auto thread = control_value(thread_id, app_server_identifier_bytes); !thread) return fail(thread.error());
    if (auto directory = control_path(working_directory); !directory) return fail(directory.error());
    return {};
}

Result<nlohmann::json, CodexAppServerError> companion_followup_resume_params(std::string_view thread_id) {
    auto thread = control_value(thread_id, app_server_identifier_bytes);
    if (!thread) return fail(thread.error());
    // One turn in descending order keeps the requested page to a single entry however long the
    // thread is.
    return nlohmann::json{
        {"threadId", std::move(*thread)},
        {"excludeTurns", true},
        {"initialTurnsPage", {{"limit", 1}, {"sortDirection", "desc"}, {"itemsView", "notLoaded"}}},
    };
}

CodexCompanionThreadBinding companion_thread_binding(const CodexFollowupResumeAcceptance& acceptance) {
    return CodexCompanionThreadBinding{acceptance.thread_id, acceptance.active_turn_id};
}

Result<CodexCompanionResumedThread, CodexAppServerError> accept_companion_followup_resume_with_settings(
    const nlohmann::json& result, std::string_view expected_thread_id, std::string_view expected_directory) {
    // Settings are read first, so their error is the one reported when both checks would fail.
    // Both must pass before anything is returned.
    auto settings = read_companion_run_settings(result);
    if (!settings) return fail(settings.error());
    auto acceptance = validate_companion_followup_resume_response(result, expected_thread_id, expected_directory);
    if (!acceptance) return fail(acceptance.error());
    // The binding comes from the validated response, not from the expected id passed in.
    return CodexCompanionResumedThread{companion_thread_binding(*acceptance), std::move(*settings)};
}

}  // namespace wrenfold::codex_protocol
