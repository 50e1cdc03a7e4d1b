/*
 * Turns rollout lines into snapshots of a task's state, and keeps the bounded text of its live
 * output. Cheap tests on a line's shape or on the names it mentions let a caller pass over lines
 * before the full JSON parse. A parsed record is then judged by its own type and its payload's
 * type, and the matching snapshot gets a turn id and start time, a prompt or a completion message.
 * An empty result means that the record tells nothing about the state, which is not the same as an
 * error snapshot. Joining live output is independent of this and works on text the caller owns.
 */
#include "codex_desktop_activity/lifecycle.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "codex_desktop_activity/redaction.h"
#include "codex_desktop_activity/unicode.h"
#include "common/json_members.h"
#include "common/strict_json.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using common::member;
using common::text_member;
using common::text_member_is;
using nlohmann::json;

constexpr std::string_view approval_prompt = "Approval required in Codex";
constexpr std::string_view question_separator = " \u00B7 ";
constexpr std::string_view paragraph_separator = "\n\n";
constexpr std::size_t question_characters = 160;
constexpr std::size_t questions_shown = 3;
// Counted in bytes, unlike the question limit above, which counts characters.
constexpr std::size_t turn_id_bytes = 256;

// The events by which Codex says it waits for the user's approval.
constexpr std::array<std::string_view, 4> approval_events = {
    "request_permissions",
    "elicitation_request",
    "exec_approval_request",
    "apply_patch_approval_request",
};

// The other events `lifecycle_from_record` reads.
constexpr std::array<std::string_view, 6> turn_events = {
    "task_started", "turn_aborted", "task_complete", "exec_command_begin", "patch_apply_begin", "request_user_input",
};

// The names `lifecycle_mentions` looks for: "message" and "user" first, then those of the
// lifecycle.
constexpr std::size_t message_name = 0;
// Both positions serve as bit numbers in the finder's result, so they must match the order of the
// first two names in the array below.
constexpr std::size_t user_name = 1;
// Holds 12 names: "message" and "user" at 0 and 1, the turn events at 2 to 7 and the approval
// events at 8 to 11. The finder's result is read as one bit per position, so the total must stay
// within 64.
constexpr auto mentioned_names = [] {
    std::array<std::string_view, 2 + turn_events.size() + approval_events.size()> names{"message", "user"};
    std::copy(turn_events.begin(), turn_events.end(), names.begin() + 2);
    std::copy(approval_events.begin(), approval_events.end(), names.begin() + 2 + turn_events.size());
    return names;
}();

[[nodiscard]] bool is_one_of(std::string_view name, const auto& names) noexcept {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A record's time as Codex writes it (an RFC 3339 text); anything else is not shown.
[[nodiscard]] std::optional<std::string> record_timestamp(const json& record) {
    const std::string* timestamp = text_member(record, "timestamp");
    // A time in whole seconds ending in "Z" has exactly 20 characters: 10 for the date, "T", 8 for
    // the time and "Z". The tests here check the form only; a text with an impossible hour would
    // pass.
    if (timestamp == nullptr || timestamp->size() < 20 || timestamp->size() > 40) return std::nullopt;
    const bool printable_ascii = std::all_of(timestamp->begin(), timestamp->end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
    if (!printable_ascii || timestamp->find('T') == std::string::npos) return std::nullopt;
    return *timestamp;
}

// The prompt may be absent: a request whose question cannot be read still puts the task in the
// waiting state.
[[nodiscard]] LifecycleSnapshot asking(std::optional<std::string> prompt) {
    LifecycleSnapshot snapshot = snapshot_in(CodexDesktopTaskState::RequiresInput);
    snapshot.ask_prompt = std::move(prompt);
    return snapshot;
}

// Every run of white space and control characters becomes one space, with none at either end.
[[nodiscard]] std::string fold_to_one_line(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    bool separator = false;
    for (std::size_t at = 0; at < text.size();) {
        const unicode::DecodedChar c = unicode::decode_at(text, at);
        if (unicode::is_white_space(c.code) || unicode::is_control(c.code)) {
            separator = true;
        } else {
            // The space is written only once a visible character follows, so a run at the end
            // leaves nothing, and the empty test drops a run at the start. "  a \n b " becomes "a
            // b".
            if (separator && !folded.empty()) folded += ' ';
            separator = false;
            folded.append(text.substr(at, c.length));
        }
        at += c.length;
    }
    return folded;
}

// The first `characters` characters and "…" when the text is longer than `characters + 1`.
[[nodiscard]] std::string cut_characters(std::string text, std::size_t characters) {
    std::size_t count = 0;
    std::size_t cut = text.size();
    for (std::size_t at = 0; at < text.size();) {
        // Marks where the last allowed character begins, since the cut mark takes its place. With
        // a limit of 160, a text of 160 characters is returned whole, while one of 161 keeps its
        // first 159 followed by the mark.
        if (count == characters - 1) cut = at;
        at += unicode::decode_at(text, at).length;
        ++count;
    }
    if (count <= characters) return text;
    text.resize(cut);
    text += cut_mark;
    return text;
}

// The longest run of whole trailing characters of at most `units` UTF-16 code units.
[[nodiscard]] std::string_view utf16_suffix(std::string_view text, std::size_t units) noexcept {
    // Drops whole characters from the front until the rest fits, so the result can be a unit
    // short. For a limit of 3 and "a", a two-unit character, "b", "c", the count goes from 5 to 4
    // to 2, leaving "bc".
    std::size_t remaining = unicode::utf16_length(text);
    std::size_t at = 0;
    while (remaining > units && at < text.size()) {
        const unicode::DecodedChar c = unicode::decode_at(text, at);
        remaining -= unicode::utf16_units(c.code);
        at += c.length;
    }
    return text.substr(at);
}

[[nodiscard]] std::string_view last_paragraph(std::string_view text) noexcept {
    const std::size_t separator = text.rfind(paragraph_separator);
    return separator == std::string_view::npos ? text : text.substr(separator + paragraph_separator.size());
}

}  // namespace

std::string_view task_state_text(CodexDesktopTaskState state) noexcept {
    switch (state) {
        case CodexDesktopTaskState::Idle: return "idle";
        case CodexDesktopTaskState::Running: return "running";
        case CodexDesktopTaskState::RequiresInput: return "requires_input";
        case CodexDesktopTaskState::Complete: return "complete";
        case CodexDesktopTaskState::Error: return "error";
    }
    return "error";
}

LifecycleSnapshot error_snapshot() { return snapshot_in(CodexDesktopTaskState::Error); }

std::optional<json> parse_rollout_line(std::string_view line) {
    // The length is tested before parsing, so an overlong line costs no parse. It gives nothing,
    // just as malformed JSON does.
    if (line.empty() || line.size() > max_rollout_line_bytes) return std::nullopt;
    auto value = common::read_json<json>(line, common::lenient_outside_options);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<std::string> safe_active_turn_id(const json& payload) {
    const std::string* turn_id = text_member(payload, "turn_id");
    if (turn_id == nullptr || turn_id->size() > turn_id_bytes) return std::nullopt;
    // Trimming serves only this test for a blank id; an accepted id is returned exactly as
    // written, with any spaces at its ends.
    if (unicode::trim_white_space(*turn_id).empty()) return std::nullopt;
    for (std::size_t at = 0; at < turn_id->size();) {
        const unicode::DecodedChar c = unicode::decode_at(*turn_id, at);
        if (unicode::is_control(c.code)) return std::nullopt;
        at += c.length;
    }
    return *turn_id;
}

std::optional<std::string> question_from_request(const json& payload) {
    // The questions travel in the call's arguments, as JSON text or as an object; an event
    // carries them in the payload itself.
    std::optional<json> parsed_arguments;
    // Points into the payload or into `parsed_arguments`, which is declared outside the branches
    // so that the parsed value outlives this pointer. Arguments that do not parse leave it on the
    // payload.
    const json* source = &payload;
    if (const json* arguments = member(payload, "arguments")) {
        if (arguments->is_string()) {
            auto parsed = common::read_json<json>(arguments->get_ref<const std::string&>(),
                                                  common::lenient_outside_options);
            if (parsed) {
                parsed_arguments = std::move(*parsed);
                source = &*parsed_arguments;
            }
        } else if (arguments->is_object()) {
            source = arguments;
        }
    }
    const json* questions = member(*source, "questions");
    if (questions == nullptr || !questions->is_array()) return std::nullopt;

    // Numbering depends on how many entries the array has, not on how many are usable: two entries
    // of which the first is blank give "1. " and the second question.
    const bool numbered = questions->size() >= 2;
    std::string joined;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < std::min(questions->size(), questions_shown); ++i) {
        const std::string* question = text_member((*questions)[i], "question");
        // Blank or missing questions are skipped but still use up one of the three places looked
        // at. From A, blank, C, D the result is "1. A · 2. C", and D is not reached.
        if (question == nullptr || unicode::trim_white_space(*question).empty()) continue;
        ++counted;
        if (counted > 1) joined += question_separator;
        if (numbered) joined += std::to_string(counted) + ". ";
        joined += *question;
    }
    std::string folded = fold_to_one_line(joined);
    if (folded.empty()) return std::nullopt;
    return redact_obvious_secret_tokens(cut_characters(std::move(folded), question_characters));
}

// A line whose shape cannot be read counts as one that may matter, so it goes on to the full parse
// rather than being lost.
bool may_matter_to_lifecycle(std::string_view line) noexcept {
    const std::optional<RecordShape> shape = record_shape(line);
    return !shape || may_matter_to_lifecycle(*shape);
}

// Wider than what lifecycle_from_record turns into a snapshot: message items pass here, though
// that function returns nothing for them. An event added there must also be in one of the two
// event lists, or its lines are filtered out here.
bool may_matter_to_lifecycle(const RecordShape& shape) noexcept {
    if (shape.type == "response_item") {
        // User and assistant messages, and the model's call of the question tool.
        return shape.payload_type == "message" ||
               (shape.payload_type == "function_call" && shape.payload_name == "request_user_input");
    }
    // The payload type must be present before it is dereferenced below.
    if (shape.type != "event_msg" || !shape.payload_type) return false;
    return is_one_of(*shape.payload_type, turn_events) || is_one_of(*shape.payload_type, approval_events);
}

LifecycleMentions lifecycle_mentions(std::string_view line) noexcept {
    // Built on the first call and shared by later ones; the language makes that initialization
    // safe between threads.
    static const QuotedNameFinder finder(mentioned_names);
    const QuotedNameFinder::Found found = finder.find(line);
    // Clears bits 0 and 1, so only lifecycle names count. Found names of binary 101 mean "message"
    // and "task_started": message and lifecycle_name are true, user is false.
    constexpr std::uint64_t lifecycle_names = ~((std::uint64_t{1} << message_name) | (std::uint64_t{1} << user_name));
    return LifecycleMentions{
        .message = (found.names >> message_name & 1U) != 0,
        .user = (found.names >> user_name & 1U) != 0,
        .lifecycle_name = (found.names & lifecycle_names) != 0,
        .letter_escape = found.letter_escape,
    };
}

bool is_task_started_record(const json& record) {
    const json* payload = member(record, "payload");
    return text_member_is(record, "type", "event_msg") && payload != nullptr &&
           text_member_is(*payload, "type", "task_started");
}

// Parses the whole line; with a record already parsed, is_task_started_record gives the same
// answer without that cost.
bool is_task_started_line(std::string_view line) {
    const auto record = parse_rollout_line(line);
    return record && is_task_started_record(*record);
}

std::optional<LifecycleSnapshot> lifecycle_from_record(const json& record) {
    const std::string* type = text_member(record, "type");
    const json* payload = member(record, "payload");
    // A record without a text type or without a payload is not an error, it just says nothing
    // about the task.
    if (type == nullptr || payload == nullptr) return std::nullopt;

    if (*type == "response_item") {
        if (text_member_is(*payload, "type", "function_call") &&
            text_member_is(*payload, "name", "request_user_input")) {
            return asking(question_from_request(*payload));
        }
        // Other response items, messages included, leave the state alone.
        return std::nullopt;
    }
    if (*type != "event_msg") return std::nullopt;
    const std::string* event = text_member(*payload, "type");
    if (event == nullptr) return std::nullopt;

    if (*event == "task_started") {
        LifecycleSnapshot snapshot = snapshot_in(CodexDesktopTaskState::Running);
        // An unusable turn id or timestamp only leaves its field empty; the task still counts as
        // running.
        snapshot.active_turn_id = safe_active_turn_id(*payload);
        snapshot.active_turn_started_at = record_timestamp(record);
        return snapshot;
    }
    if (*event == "turn_aborted") {
        // Codex writes the reason "interrupted" when the user (or an interrupt command) stopped
        // the turn on purpose: the task then waits, it did not fail.
        const bool interrupted = text_member_is(*payload, "reason", "interrupted");
        // An abort with any other reason, or with none, is an error.
        return snapshot_in(interrupted ? CodexDesktopTaskState::Idle : CodexDesktopTaskState::Error);
    }
    if (*event == "task_complete") {
        LifecycleSnapshot snapshot = snapshot_in(CodexDesktopTaskState::Complete);
        // The message is optional: a completion without one is still complete.
        if (const std::string* message = text_member(*payload, "last_agent_message")) {
            snapshot.completion_message = safe_completion_message(*message);
        }
        return snapshot;
    }
    // Work that begins puts a task that was waiting for approval back to running. No turn id is
    // set here, so a caller that needs the earlier one must keep it.
    if (*event == "exec_command_begin" || *event == "patch_apply_begin") {
        return snapshot_in(CodexDesktopTaskState::Running);
    }
    if (*event == "request_user_input") return asking(question_from_request(*payload));
    if (is_one_of(*event, approval_events)) {
        return asking(std::string(approval_prompt));
    }
    // Unknown events give nothing, so new kinds of event do not disturb the state.
    return std::nullopt;
}

std::optional<LifecycleSnapshot> lifecycle_from_line(std::string_view line) {
    const auto record = parse_rollout_line(line);
    if (!record) return std::nullopt;
    return lifecycle_from_record(*record);
}

// Counts the units of the whole text on each call; a caller that appends often can keep the count
// itself and use the other overload.
void append_live_output(std::optional<std::string>& live_output, std::string_view text) {
    std::size_t units = live_output ? unicode::utf16_length(*live_output) : 0;
    append_live_output(live_output, text, units);
}

// On entry `units` must be the UTF-16 length of the present output, because the limit is judged by
// it. It is brought up to date on each path that changes the text.
void append_live_output(std::optional<std::string>& live_output, std::string_view text, std::size_t& units) {
    // A text equal to the part after the last blank line is taken as a repeat and not added again;
    // earlier paragraphs are not compared.
    if (live_output && last_paragraph(*live_output) == text) return;
    if (!live_output || live_output->empty()) {
        live_output = std::string(text);
        units = unicode::utf16_length(text);
    } else {
        live_output->reserve(live_output->size() + paragraph_separator.size() + text.size());
        *live_output += paragraph_separator;
        *live_output += text;
        // The separator counts too: 10 units held and 5 added make 17.
        units += unicode::utf16_length(paragraph_separator) + unicode::utf16_length(text);
    }
    // The kept tail is a view into the text being replaced, so it is copied into a new string
    // before the assignment.
    if (units > live_output_limit) {
        // The newest output matters most, so the beginning goes; "…" takes one unit.
        *live_output = std::string(cut_mark) + std::string(utf16_suffix(*live_output, live_output_limit - 1));
        // Counted afresh rather than set to the limit, since a two-unit character at the cut can
        // leave the text one unit shorter.
        units = unicode::utf16_length(*live_output);
    }
}

}  // namespace wrenfold::codex_desktop_activity
