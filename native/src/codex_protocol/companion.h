#pragma once

// What a companion session needs to drive a thread of the Codex desktop app: the params of the
// follow-up "thread/resume", the acceptance of its result together with the thread's run
// settings, and the params of a follow-up "turn/start" built from the user's inputs and run
// options. All of it is pure: nothing here touches a session or a connection, so a session
// operation checks its arguments here, makes its one round trip, accepts the answer here and only
// then changes its ledger.
//
// A caller's value that fails a check is `RejectedInput`, and then nothing may be sent; an answer
// without the promised shape is `Protocol`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/errors.h"
#include "codex_protocol/run_settings.h"
#include "codex_protocol/text_checks.h"
#include "codex_protocol/thread_records.h"
#include "common/result.h"
#include "domain/domain.h"

namespace wrenfold::codex_protocol {

// --- Inputs of a companion turn -------------------------------------------------------------

// A range of a text input that the composer showed as something else (a pasted block, a mention),
// in bytes from `start` up to, not including, `end`.
struct CodexCompanionTextElement {
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<std::string> placeholder;
    bool operator==(const CodexCompanionTextElement&) const = default;
};

struct CodexCompanionTextInput {
    std::string text;
    std::vector<CodexCompanionTextElement> text_elements;
    bool operator==(const CodexCompanionTextInput&) const = default;
};

struct CodexCompanionLocalImageInput {
    std::string path;
    std::optional<std::string> detail;  // "low", "original", "auto" or "high"
    bool operator==(const CodexCompanionLocalImageInput&) const = default;
};

struct CodexCompanionSkillInput {
    std::string name;
    std::string path;  // of the skill's definition
    bool operator==(const CodexCompanionSkillInput&) const = default;
};

using CodexCompanionUserInput =
    std::variant<CodexCompanionTextInput, CodexCompanionLocalImageInput, CodexCompanionSkillInput>;

// A placeholder, like every name sent to the app-server, is bounded in bytes.
inline constexpr std::size_t companion_placeholder_maximum_bytes = app_server_name_bytes;

// The input item of one input:
// - text: {"text", "text_elements": [{"byteRange": {"end", "start"}, "placeholder": text or null}],
//   "type": "text"}; the text passes `text_user_input`, and each element has start below end, end
//   at most the text's byte length, both offsets on character boundaries (the length itself is
//   one), and a placeholder passing `control_value` (512 bytes);
// - local image: {"detail" only when given, "path", "type": "localImage"}; the path passes
//   `control_path` and the detail is exactly one of the four;
// - skill: {"name", "path", "type": "skill"}; the name passes `control_value` (512 bytes) and the
//   path `control_path`.
// Every refusal is `RejectedInput`.
[[nodiscard]] Result<nlohmann::json, CodexAppServerError> companion_user_input(const CodexCompanionUserInput& input);

// --- Run options of a companion turn --------------------------------------------------------

// Keep says nothing, so the thread keeps its tier; standard sends null; fast sends "priority".
enum class CodexCompanionServiceTierChoice : std::uint8_t { Keep, Standard, Fast };

// Inherit says nothing; ask runs in the workspace sandbox and asks the user on request; full
// access runs without approvals or a sandbox.
enum class CodexCompanionAccessChoice : std::uint8_t { Inherit, Ask, FullAccess };

struct CodexCompanionTurnOptions {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    CodexCompanionServiceTierChoice service_tier = CodexCompanionServiceTierChoice::Keep;
    CodexCompanionAccessChoice access = CodexCompanionAccessChoice::Inherit;
    bool operator==(const CodexCompanionTurnOptions&) const = default;
};

// A version 4 UUID of 16 random bytes: the high four bits of byte 6 set to 0100 and the high two
// bits of byte 8 to 10, written as lowercase hexadecimal in groups of 8-4-4-4-12.
[[nodiscard]] std::string version4_uuid_text(std::array<std::uint8_t, 16> bytes);

// A version 4 UUID from the kernel's entropy source; `Rejected` when it cannot give 16 bytes.
[[nodiscard]] Result<std::string, CodexAppServerError> random_version4_uuid();

// The params of a companion "turn/start", in this order of checks: at least one input (else
// `RejectedInput`); each input through `companion_user_input`, the first refusal returned; a
// fresh `clientUserMessageId` from `random_version4_uuid` (its failure returned); the thread id
// through `control_value` (256 bytes); a given model and effort through `control_value`
// (512 bytes); then the service-tier and access choices. Refusals of the caller's values are
// `RejectedInput`. Every call makes a new `clientUserMessageId`, so the app-server can tell a
// repeated follow-up from a retried line.
[[nodiscard]] Result<nlohmann::json, CodexAppServerError> companion_turn_params_with_inputs_and_options(
    std::string_view thread_id, const std::vector<CodexCompanionUserInput>& inputs,
    const CodexCompanionTurnOptions& options);

// Whether built params start a turn on `thread_id`: their "threadId" is a string equal to it byte
// for byte; otherwise `RejectedInput`. A session checks this before it sends params it was
// handed, so a turn never starts on a thread other than the one whose ledger it updates.
[[nodiscard]] Result<void, CodexAppServerError> check_companion_turn_params_thread(const nlohmann::json& params,
                                                                                   std::string_view thread_id);

// --- Resuming a desktop thread --------------------------------------------------------------

// The thread of the Codex desktop app that a companion session took over, with the turn running
// on it when it was resumed.
struct CodexCompanionThreadBinding {
    std::string thread_id;
    std::optional<std::string> active_turn_id;  // none: the thread was idle
    bool operator==(const CodexCompanionThreadBinding&) const = default;
};

// A resume that also read the thread's run settings.
struct CodexCompanionResumedThread {
    CodexCompanionThreadBinding binding;
    CodexCompanionRunSettings settings;
    bool operator==(const CodexCompanionResumedThread&) const = default;
};

// Only a session of the current system Codex account acts on desktop threads, whose homes it
// shares; any other mode is `RejectedInput`.
[[nodiscard]] Result<void, CodexAppServerError> check_companion_session_mode(domain::ProviderMode mode);

// The caller's values of a follow-up resume: the thread id passes `control_value` (256 bytes) and
// the directory `control_path`; otherwise `RejectedInput`.
[[nodiscard]] Result<void, CodexAppServerError> check_companion_followup_resume_arguments(
    std::string_view thread_id, std::string_view working_directory);

// {"excludeTurns": true, "initialTurnsPage": {"itemsView": "notLoaded", "limit": 1,
// "sortDirection": "desc"}, "threadId"}: the app-server then sends no turns with the thread and at
// most the latest one, without its items, in the page, which is all a follow-up needs to know.
// A thread id failing `control_value` (256 bytes) is `RejectedInput`.
[[nodiscard]] Result<nlohmann::json, CodexAppServerError> companion_followup_resume_params(std::string_view thread_id);

// The binding of an accepted follow-up resume.
[[nodiscard]] CodexCompanionThreadBinding companion_thread_binding(const CodexFollowupResumeAcceptance& acceptance);

// Accepts a follow-up "thread/resume" result together with its run settings: first
// `read_companion_run_settings` (its failure, always `Protocol`, returned), then
// `validate_companion_followup_resume_response` against the expected thread and directory (its
// failure returned and the settings dropped).
[[nodiscard]] Result<CodexCompanionResumedThread, CodexAppServerError> accept_companion_followup_resume_with_settings(
    const nlohmann::json& result, std::string_view expected_thread_id, std::string_view expected_directory);

}  // namespace wrenfold::codex_protocol
