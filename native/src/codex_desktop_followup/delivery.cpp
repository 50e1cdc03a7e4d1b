/*
 * Turns a composer request into a steer of the running turn or the start of a new one. The send
 * method folds text, images, skills and files into one prepared value, then takes the lock and
 * refuses threads that are busy or whose last delivery is still open. A turn already known is
 * steered directly when no run options are given; otherwise the thread is resumed through the
 * companion to learn its active turn. An idle thread gets a new turn, offered to the desktop app
 * first when both homes match and started by the companion if that cannot deliver it. These steps
 * share the runtime's active turns, unknown deliveries and companion connection, so the helpers
 * that take the runtime run under the caller's lock.
 */
#include "codex_desktop_followup/delivery.h"

#include "codex_desktop_ipc/codex_desktop_ipc.h"
#include "common/utf8.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

namespace wrenfold::codex_desktop_followup {

namespace fs = std::filesystem;
using codex_protocol::CodexCompanionAccessChoice;
using codex_protocol::CodexCompanionRunSettings;
using codex_protocol::CodexCompanionServiceTierChoice;
using codex_protocol::CodexCompanionTurnOptions;
using codex_protocol::CodexCompanionUserInput;
using nlohmann::json;

namespace {

constexpr auto invalid_inputs = CodexDesktopFollowupError::InputsInvalid;

// The error_code overloads turn a missing or unreadable path into false instead of an exception.
// Symbolic links are followed. The size is meaningful only when the result is true.
bool regular_file(const fs::path& path, std::uintmax_t* size = nullptr) {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || error) return false;
    if (size != nullptr) {
        *size = fs::file_size(path, error);
        if (error) return false;
    }
    return true;
}

// Text that is not valid UTF-8 counts as having no white space, so quoted_token returns it as it
// stands.
bool has_white_space(std::string_view text) {
    const auto decoded = common::decode_utf8(text);
    return decoded && std::any_of(decoded->begin(), decoded->end(),
                                  [](const common::CodePoint& point) { return common::is_white_space(point.value); });
}

// The white-space-separated words of a prompt.
std::vector<std::string_view> words(std::string_view text) {
    // The views point into the given text and must not outlive it or any change to it.
    std::vector<std::string_view> found;
    const auto decoded = common::decode_utf8(text);
    if (!decoded) return found;
    std::optional<std::size_t> start;
    for (const common::CodePoint& point : *decoded) {
        if (common::is_white_space(point.value)) {
            // Offsets count bytes, not characters, so they can cut the original text directly. In
            // "fix $lint now" the word starts at 4 and the space is at 9, which gives the five
            // bytes "$lint".
            if (start) found.push_back(text.substr(*start, point.offset - *start));
            start.reset();
        } else if (!start) {
            start = point.offset;
        }
    }
    // The last word has no white space after it to close it in the loop.
    if (start) found.push_back(text.substr(*start));
    return found;
}

// Quotes a token only when it holds white space, so that it stays one unit in the prompt. The name
// a "b".txt becomes "a \"b\".txt", while a token without white space comes back unchanged, quotes
// included.
std::string quoted_token(std::string token) {
    if (!has_white_space(token)) return token;
    std::string quoted = "\"";
    for (const char c : token) {
        if (c == '"') quoted += "\\\"";
        else quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string ascii_lower(std::string text) {
    // The parameter is unsigned because std::tolower is undefined for negative char values, which
    // bytes above 127 would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

Result<codex_protocol::CodexCompanionLocalImageInput, CodexDesktopFollowupError> prepare_image(
    const CodexDesktopLocalImageInputDto& input) {
    if (!valid_path_text(input.path)) return fail(invalid_inputs);
    const fs::path given(input.path);
    if (!given.is_absolute()) return fail(invalid_inputs);
    std::error_code error;
    // Resolving links first makes the checks below apply to the real file: a link named photo.png
    // that leads to notes.txt is refused for its extension.
    const auto canonical = fs::canonical(given, error);
    std::uintmax_t size = 0;
    // The order matters: regular_file fills in the size before it is compared. A file of exactly
    // 20,971,520 bytes still passes, one byte more does not.
    if (error || !regular_file(canonical, &size) || size > max_image_bytes) return fail(invalid_inputs);
    static const std::set<std::string> extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
    // Lowering the case lets ".PNG" pass as ".png". A name without an extension gives an empty
    // string, which is not in the set.
    if (!extensions.contains(ascii_lower(canonical.extension().string()))) return fail(invalid_inputs);
    static const std::set<std::string> details = {"auto", "low", "high", "original"};
    if (input.detail && !details.contains(*input.detail)) return fail(invalid_inputs);
    return codex_protocol::CodexCompanionLocalImageInput{canonical.string(), input.detail};
}

// The token a file mention adds to the prompt.
Result<std::string, CodexDesktopFollowupError> prepare_file(const fs::path& working_directory,
                                                            const CodexDesktopFileInputDto& input) {
    // An absolute path may name a regular file anywhere, but a relative one must stay below the
    // working directory, both as written and after links are resolved.
    if (!valid_input_label(input.name) || !valid_path_text(input.path)) return fail(invalid_inputs);
    std::error_code error;
    const auto root = fs::canonical(working_directory, error);
    if (error) return fail(invalid_inputs);
    const fs::path given(input.path);
    const bool absolute = given.is_absolute();
    if (!absolute) {
        // Relative paths are refused by their spelling before the disk is asked. "src/../a.txt"
        // fails although it would stay inside, and "src/" fails because its trailing slash yields
        // an empty last part.
        for (const auto& part : given) {
            if (part == "." || part == ".." || part.has_root_path() || part.empty()) return fail(invalid_inputs);
        }
    }
    // The containment test needs the resolved path: a link inside the working directory may lead
    // out of it, which the spelling check above cannot see.
    const auto canonical = fs::canonical(absolute ? given : root / given, error);
    if (error || (!absolute && !path_inside(canonical, root)) || !regular_file(canonical)) return fail(invalid_inputs);
    // A relative mention keeps the spelling the request used, while an absolute one is replaced by
    // its resolved path.
    return quoted_token(absolute ? common::lossy_utf8(canonical.string()) : input.path);
}

// Copies the request without checking it, so validate_requested_run_config calls this only after
// its own checks have passed. A missing model or effort stays missing in the options.
CodexCompanionTurnOptions turn_options(const CodexDesktopRunConfigRequest& run_config) {
    CodexCompanionTurnOptions options;
    options.model = run_config.model_id;
    options.effort = run_config.reasoning_effort;
    // There is no inherited tier: a request that does not ask for the fast tier sets Standard
    // explicitly.
    options.service_tier = run_config.fast_service_tier ? CodexCompanionServiceTierChoice::Fast
                                                        : CodexCompanionServiceTierChoice::Standard;
    switch (run_config.access_mode) {
        case CodexDesktopAccessMode::Inherit: options.access = CodexCompanionAccessChoice::Inherit; break;
        case CodexDesktopAccessMode::Ask: options.access = CodexCompanionAccessChoice::Ask; break;
        case CodexDesktopAccessMode::FullAccess: options.access = CodexCompanionAccessChoice::FullAccess; break;
    }
    return options;
}

bool valid_name_text(std::string_view text) {
    // The limit counts bytes, so a name with multi-byte characters reaches it with fewer
    // characters.
    if (text.empty() || text.size() > codex_protocol::app_server_name_bytes) return false;
    const auto decoded = common::decode_utf8(text);
    return decoded && std::none_of(decoded->begin(), decoded->end(),
                                   [](const common::CodePoint& point) { return is_control_character(point.value); });
}

// Tells whether the thread already runs the way the Ask choice is taken to mean. The match is
// exact: one extra writable root or enabled network access makes it false, and Ask then counts as
// a change. The get_if results are null when another alternative is held, so they are tested
// before use.
bool asks_on_request(const CodexCompanionRunSettings& settings) {
    const auto* named = std::get_if<codex_protocol::CodexCompanionNamedApprovalPolicy>(&settings.approval_policy);
    const auto* workspace = std::get_if<codex_protocol::CodexCompanionWorkspaceWrite>(&settings.sandbox);
    return named != nullptr && *named == codex_protocol::CodexCompanionNamedApprovalPolicy::OnRequest &&
           settings.approvals_reviewer == codex_protocol::CodexCompanionApprovalsReviewer::User &&
           workspace != nullptr && workspace->writable_roots.empty() && !workspace->network_access &&
           !workspace->exclude_tmpdir_env_var && !workspace->exclude_slash_tmp;
}

// A failed companion round trip: the connection and what it reported are gone.
CodexDesktopFollowupError failed_delivery(FollowupRuntime& runtime, std::string_view thread_id,
                                          codex_protocol::CodexAppServerError kind) {
    using codex_protocol::CodexAppServerError;
    // A time-out, a broken answer or a refusal may come after the server took the prompt.
    const bool open_outcome = kind == CodexAppServerError::Timeout || kind == CodexAppServerError::Protocol ||
                              kind == CodexAppServerError::Rejected;
    // The short circuit records the thread only for an open outcome. If recording fails, the
    // caller gets RuntimeUnavailable in place of the mapped error. After a recorded time-out this
    // call also reports RuntimeUnavailable, and later sends to the thread are stopped by the
    // unknown-delivery check.
    const bool remembered = !open_outcome || remember_unknown_delivery(runtime, thread_id).has_value();
    drop_companion(runtime);
    if (!remembered) return CodexDesktopFollowupError::RuntimeUnavailable;
    return followup_error_for_app_server_kind(kind);
}

}  // namespace

// Checks the inputs in their given order and stops at the first bad one, then builds the prompt,
// adds file and skill tokens, and applies the size limits last so that they cover the added tokens
// too.
Result<PreparedComposerInputs, CodexDesktopFollowupError> prepare_composer_inputs(
    const fs::path& working_directory, std::string_view text, const std::vector<CodexDesktopComposerInputDto>& inputs) {
    if (inputs.size() > max_composer_inputs) return fail(invalid_inputs);
    PreparedComposerInputs prepared;
    std::optional<std::string> text_input;
    std::vector<std::string> file_tokens;
    std::size_t files = 0;
    for (const auto& input : inputs) {
        if (const auto* text_dto = std::get_if<CodexDesktopTextInputDto>(&input)) {
            // A second text input is refused even when it repeats the first, since there is only
            // one prompt for its marked spans to refer to.
            if (text_input || text_dto->text_elements.size() > max_text_elements) return fail(invalid_inputs);
            if (!text_dto->text_elements.empty()) prepared.rich = true;
            auto elements = map_text_elements(text_dto->text, text_dto->text_elements);
            if (!elements) return fail(elements.error());
            prepared.text_elements = std::move(*elements);
            text_input = text_dto->text;
        } else if (const auto* image = std::get_if<CodexDesktopLocalImageInputDto>(&input)) {
            prepared.rich = true;
            if (prepared.images.size() >= max_image_inputs) return fail(invalid_inputs);
            auto checked = prepare_image(*image);
            if (!checked) return fail(checked.error());
            prepared.images.push_back(std::move(*checked));
        } else if (const auto* skill = std::get_if<CodexDesktopSkillInputDto>(&input)) {
            prepared.rich = true;
            // A repeated skill name is an error here, not silently merged, so each name is
            // resolved once later.
            if (prepared.skill_names.size() >= max_skill_inputs || !valid_input_label(skill->name) ||
                std::find(prepared.skill_names.begin(), prepared.skill_names.end(), skill->name) !=
                    prepared.skill_names.end()) {
                return fail(invalid_inputs);
            }
            prepared.skill_names.push_back(skill->name);
        } else {
            prepared.rich = true;
            // Counting before the disk is touched means the 17th file is refused without being
            // looked up.
            if (++files > max_file_inputs) return fail(invalid_inputs);
            auto token = prepare_file(working_directory, std::get<CodexDesktopFileInputDto>(input));
            if (!token) return fail(token.error());
            file_tokens.push_back(std::move(*token));
        }
    }

    if (text_input) {
        // The text may come as the argument, as a text input, or as both if they are equal. An
        // empty argument leaves the choice to the input.
        if (!text.empty() && text != *text_input) return fail(invalid_inputs);
        prepared.prompt = std::move(*text_input);
    } else {
        prepared.prompt = std::string(text);
    }
    // A file already mentioned in the prompt gets no second token: "see src/a.cpp" stays as it is
    // when src/a.cpp is attached.
    for (const auto& token : file_tokens) {
        if (!token.empty() && prepared.prompt.find(token) == std::string::npos) {
            append_prompt_token(prepared.prompt, token);
        }
    }
    for (const auto& name : prepared.skill_names) {
        const std::string token = "$" + name;
        // Split again for each skill, because appending a token changes the string that the
        // earlier views point into. Comparing whole words means "$linter" does not stand in for
        // "$lint".
        const auto present = words(prepared.prompt);
        if (std::find(present.begin(), present.end(), token) == present.end())
            append_prompt_token(prepared.prompt, token);
    }

    const auto trimmed = common::trim_white_space(prepared.prompt);
    // A blank prompt is accepted only with at least one image, and is then cleared so that no text
    // input is sent. Marked spans need text to refer to, so they make a blank prompt an error.
    // File and skill tokens are already in the prompt here, and so can keep it from being blank.
    if (!trimmed || trimmed->empty()) {
        if (!prepared.text_elements.empty()) return fail(invalid_inputs);
        prepared.prompt.clear();
        if (prepared.images.empty()) return fail(CodexDesktopFollowupError::PromptInvalid);
        return prepared;
    }
    const auto decoded = common::decode_utf8(prepared.prompt);
    // Both limits are needed: 1,048,577 ASCII letters fit the byte limit but exceed the character
    // limit, while fewer characters of four bytes each reach the byte limit.
    if (prepared.prompt.size() > max_prompt_bytes || !decoded || decoded->size() > max_prompt_characters ||
        prepared.prompt.find('\0') != std::string::npos) {
        return fail(CodexDesktopFollowupError::PromptInvalid);
    }
    return prepared;
}

Result<codex_protocol::CodexModelCapability, CodexDesktopFollowupError> validate_current_model_capability(
    const CodexCompanionRunSettings& settings, const std::vector<codex_protocol::CodexModelCapability>& models) {
    const codex_protocol::CodexModelCapability* current = nullptr;
    for (const auto& model : models) {
        // The thread's setting may hold either the list entry's id or its model name, so both are
        // compared.
        if (model.id != settings.model && model.model != settings.model) continue;
        // With two matches it would be unclear whose efforts and tiers apply, so the list is not
        // used at all.
        if (current != nullptr) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
        current = &model;
    }
    if (current == nullptr) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    const auto& efforts = current->supported_reasoning_efforts;
    if (settings.reasoning_effort &&
        std::find(efforts.begin(), efforts.end(), *settings.reasoning_effort) == efforts.end()) {
        return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    }
    // A thread without a tier passes here unchecked, just as one without an effort passes the test
    // above.
    if (settings.service_tier && std::none_of(current->service_tiers.begin(), current->service_tiers.end(),
                                              [&](const auto& tier) { return tier.id == *settings.service_tier; })) {
        return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    }
    return *current;
}

Result<ValidatedRunOptions, CodexDesktopFollowupError> validate_requested_run_config(
    const CodexDesktopRunConfigRequest& run_config, const CodexCompanionRunSettings& settings,
    const std::vector<codex_protocol::CodexModelCapability>& models) {
    auto current = validate_current_model_capability(settings, models);
    if (!current) return fail(current.error());
    // The target is the requested model, or the thread's own when none is named. The effort and
    // tier of the request are checked against it, so an effort that only the old model supports is
    // refused.
    codex_protocol::CodexModelCapability target = *current;
    if (run_config.model_id) {
        if (!valid_name_text(*run_config.model_id)) return fail(invalid_inputs);
        const auto matching = std::count_if(models.begin(), models.end(),
                                            [&](const auto& model) { return model.id == *run_config.model_id; });
        // Requests are matched by id alone, and an id listed twice is refused just like an unknown
        // one.
        if (matching != 1) return fail(invalid_inputs);
        target = *std::find_if(models.begin(), models.end(),
                               [&](const auto& model) { return model.id == *run_config.model_id; });
    }
    if (run_config.reasoning_effort) {
        const auto& efforts = target.supported_reasoning_efforts;
        if (!valid_name_text(*run_config.reasoning_effort) ||
            std::find(efforts.begin(), efforts.end(), *run_config.reasoning_effort) == efforts.end()) {
            return fail(invalid_inputs);
        }
    }
    if (run_config.fast_service_tier &&
        std::none_of(target.service_tiers.begin(), target.service_tiers.end(),
                     [](const auto& tier) { return tier.id == codex_protocol::companion_fast_service_tier; })) {
        return fail(invalid_inputs);
    }

    bool access_unchanged = false;
    switch (run_config.access_mode) {
        case CodexDesktopAccessMode::Inherit: access_unchanged = true; break;
        case CodexDesktopAccessMode::Ask: access_unchanged = asks_on_request(settings); break;
        case CodexDesktopAccessMode::FullAccess:
            access_unchanged = codex_protocol::runs_without_approvals_or_sandbox(settings);
            break;
    }
    // An empty optional never equals a string, so asking for the fast tier on a thread without a
    // tier is a change. Without the fast tier, any tier set on the thread is one.
    const bool tier_unchanged = run_config.fast_service_tier
                                    ? settings.service_tier == std::string(codex_protocol::companion_fast_service_tier)
                                    : !settings.service_tier.has_value();
    ValidatedRunOptions validated;
    validated.options = turn_options(run_config);
    // Whole capabilities are compared, so naming the model already in use is no change. A missing
    // effort is none either, but "low" on a thread running at "high" is, and
    // send_with_inputs_and_config refuses that while a turn runs.
    validated.unchanged = target == *current &&
                          (!run_config.reasoning_effort || run_config.reasoning_effort == settings.reasoning_effort) &&
                          tier_unchanged && access_unchanged;
    return validated;
}

Result<json, CodexDesktopFollowupError> desktop_ipc_turn_start_params(const json& params, std::string_view thread_id) {
    if (!params.is_object()) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    // Works on a copy because the caller still needs the full parameters, "threadId" included, if
    // the companion has to start the turn.
    json copy = params;
    const auto found = copy.find("threadId");
    if (found == copy.end() || !found->is_string() || found->get_ref<const std::string&>() != thread_id) {
        return fail(CodexDesktopFollowupError::TargetChanged);
    }
    copy.erase(found);
    return copy;
}

Result<CodexDesktopFollowupSendResultDto, CodexDesktopFollowupError> steer_active_runtime(
    FollowupRuntime& runtime, std::string_view thread_id, std::string_view expected_turn_id, std::string_view prompt) {
    if (!runtime.companion) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    auto steered = runtime.companion->steer_turn(thread_id, expected_turn_id, prompt);
    if (!steered) return fail(failed_delivery(runtime, thread_id, steered.error()));
    if (steered->turn_id != expected_turn_id) {
        // The text went to a turn we did not know of: nothing recorded can be trusted.
        drop_companion(runtime);
        return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    }
    // Keeps the turn on record, so the next plain prompt to this thread can be steered without
    // resuming it.
    runtime.active_turns.insert_or_assign(std::string(thread_id), steered->turn_id);
    return CodexDesktopFollowupSendResultDto{std::string(thread_id), steered->turn_id};
}

Result<std::vector<CodexCompanionUserInput>, CodexDesktopFollowupError> resolve_companion_inputs(
    FollowupRuntime& runtime, const fs::path& working_directory, const PreparedComposerInputs& prepared) {
    std::vector<codex_protocol::CodexCompanionSkillInput> skills;
    // The skill list is fetched only when a skill is named; other requests save the round trip.
    if (!prepared.skill_names.empty()) {
        if (!runtime.companion) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
        auto listed = runtime.companion->list_skills(working_directory.string(), false);
        // No prompt has been sent yet, so the error is mapped directly and the thread is not
        // marked unknown.
        if (!listed) return fail(followup_error_for_app_server_kind(listed.error()));
        for (const auto& name : prepared.skill_names) {
            const codex_protocol::CodexSkillMetadata* match = nullptr;
            for (const auto& skill : *listed) {
                if (!skill.enabled || skill.name != name) continue;
                // Two enabled skills of one name cannot be told apart by the prompt's token.
                if (match != nullptr) return fail(invalid_inputs);
                match = &skill;
            }
            // A disabled skill was skipped in the loop, so it fails here like one that does not
            // exist.
            if (match == nullptr) return fail(invalid_inputs);
            skills.push_back(codex_protocol::CodexCompanionSkillInput{match->name, match->path});
        }
    }
    std::vector<CodexCompanionUserInput> inputs;
    for (const auto& image : prepared.images) inputs.emplace_back(image);
    if (!prepared.prompt.empty()) {
        inputs.emplace_back(codex_protocol::CodexCompanionTextInput{prepared.prompt, prepared.text_elements});
    }
    for (auto& skill : skills) inputs.emplace_back(std::move(skill));
    return inputs;
}

Result<CodexDesktopFollowupSendResultDto, CodexDesktopFollowupError>
CodexDesktopFollowupState::send_with_inputs_and_config(
    std::string_view thread_id, const fs::path& working_directory, std::string_view text,
    const std::vector<CodexDesktopComposerInputDto>& inputs,
    const std::optional<CodexDesktopRunConfigRequest>& run_config) const {
    // The file system is read before the mutex is taken, so a slow disk holds up nobody.
    auto prepared = prepare_composer_inputs(working_directory, text, inputs);
    if (!prepared) return fail(prepared.error());

    // The lock is held until the function returns, companion and desktop round trips included, so
    // two sends cannot interleave between checking a thread and recording its turn.
    auto runtime = lock();
    if (runtime.poisoned()) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    if (runtime->account_switch_in_progress || runtime->reconciliation_required) {
        return fail(CodexDesktopFollowupError::TargetChanged);
    }
    // Draining comes before the checks below, which read the runtime's sets and maps.
    if (auto drained = drain_runtime(*runtime); !drained) return fail(drained.error());
    const std::string thread(thread_id);
    if (runtime->unknown_deliveries.contains(thread)) return fail(CodexDesktopFollowupError::DeliveryOutcomeUnknown);
    // Refused before anything is sent: with the set full, an open outcome could no longer be
    // recorded, and a later send might repeat the prompt.
    if (runtime->unknown_deliveries.size() >= max_unknown_deliveries) {
        return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    }
    if (runtime->realtime_threads.contains(thread) || runtime->reserved_threads.contains(thread) ||
        has_pending_approval_for_thread(runtime->pending_approvals, thread)) {
        return fail(CodexDesktopFollowupError::TargetChanged);
    }

    const auto known = runtime->active_turns.find(thread);
    // Without run options a known turn needs no resume. With them the thread must be resumed
    // first, because its current settings decide whether anything would change.
    if (!run_config && known != runtime->active_turns.end()) {
        if (prepared->rich) return fail(invalid_inputs);
        // The turn id is copied out of the map because the steer may rewrite that entry.
        return steer_active_runtime(*runtime, thread, std::string(known->second), prepared->prompt);
    }
    // Copied as a value, since the calls below may change the map and leave the iterator invalid.
    const std::optional<std::string> known_turn = known == runtime->active_turns.end()
                                                      ? std::nullopt
                                                      : std::optional<std::string>(known->second);

    if (auto opened = ensure_companion_session(*runtime); !opened) return fail(opened.error());
    if (!runtime->companion) return fail(CodexDesktopFollowupError::RuntimeUnavailable);

    codex_protocol::CodexCompanionThreadBinding binding;
    std::optional<CodexCompanionRunSettings> settings;
    if (run_config) {
        auto resumed = runtime->companion->resume_companion_thread_for_followup_with_settings(
            thread, working_directory.string());
        if (!resumed) return fail(followup_error_for_app_server_kind(resumed.error()));
        binding = std::move(resumed->binding);
        settings = std::move(resumed->settings);
    } else {
        auto resumed = runtime->companion->resume_companion_thread_for_followup(thread, working_directory.string());
        if (!resumed) return fail(followup_error_for_app_server_kind(resumed.error()));
        binding = std::move(*resumed);
    }

    std::optional<ValidatedRunOptions> validated;
    if (run_config) {
        auto models = cached_model_capabilities(*runtime);
        if (!models) return fail(models.error());
        auto checked = validate_requested_run_config(*run_config, *settings, *models);
        if (!checked) return fail(checked.error());
        validated = std::move(*checked);
    }

    if (binding.active_turn_id) {
        const std::string& turn = *binding.active_turn_id;
        // The resumed thread reports a different turn from the one on record, so the prompt might
        // reach work the user was not looking at.
        if (known_turn && *known_turn != turn) return fail(CodexDesktopFollowupError::TargetChanged);
        // Recorded before the refusals below, so even a refused request leaves the running turn
        // known for the next send.
        runtime->active_turns.insert_or_assign(binding.thread_id, turn);
        if (prepared->rich) return fail(invalid_inputs);
        if (validated && !validated->unchanged) return fail(CodexDesktopFollowupError::RunControlsLocked);
        return steer_active_runtime(*runtime, binding.thread_id, turn, prepared->prompt);
    }

    // A turn was on record but the resumed thread reports none, so it has ended. The prompt was
    // meant for that turn and is not turned into a new one.
    if (known_turn) return fail(CodexDesktopFollowupError::TargetChanged);
    auto companion_inputs = resolve_companion_inputs(*runtime, working_directory, *prepared);
    if (!companion_inputs) return fail(companion_inputs.error());
    const CodexCompanionTurnOptions options = validated ? validated->options : CodexCompanionTurnOptions{};
    auto params = codex_protocol::companion_turn_params_with_inputs_and_options(thread, *companion_inputs, options);
    if (!params) return fail(followup_error_for_app_server_kind(params.error()));
    auto ipc_params = desktop_ipc_turn_start_params(*params, thread);
    if (!ipc_params) return fail(ipc_params.error());

    // Only when the desktop app runs on the companion's very home can it own the new turn.
    if (runtime->codex_home == runtime->sqlite_home) {
        auto delivered = codex_desktop_ipc::deliver(runtime->sqlite_home, thread, std::move(*ipc_params));
        // The new turn is not entered in the active turns here; a later send can learn of it by
        // resuming the thread.
        if (delivered) return CodexDesktopFollowupSendResultDto{thread, std::move(*delivered)};
        // Only an unconfirmed delivery stops here, because the desktop app may have taken the
        // prompt. Other failures fall through, and the companion starts the turn with the
        // untouched parameters.
        if (delivered.error().kind == codex_desktop_ipc::DesktopDeliveryFailure::Kind::Unconfirmed) {
            if (!remember_unknown_delivery(*runtime, thread))
                return fail(CodexDesktopFollowupError::RuntimeUnavailable);
            drop_companion(*runtime);
            return fail(CodexDesktopFollowupError::DeliveryOutcomeUnknown);
        }
    }

    if (!runtime->companion) return fail(CodexDesktopFollowupError::RuntimeUnavailable);
    auto started = runtime->companion->start_companion_turn_with_params(thread, std::move(*params));
    // A refused or timed-out start may still have created a turn, so failed_delivery decides
    // whether the thread becomes unknown.
    if (!started) return fail(failed_delivery(*runtime, thread, started.error()));
    runtime->active_turns.insert_or_assign(thread, started->turn_id);
    return CodexDesktopFollowupSendResultDto{thread, started->turn_id};
}

}  // namespace wrenfold::codex_desktop_followup
