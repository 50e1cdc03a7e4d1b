#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Rollout lines as the Codex desktop app writes them: one JSON object {"timestamp", "type",
// "payload"} per line. Each builder returns one line without its line feed; `rollout_text` joins
// lines into a file's bytes.
namespace wrenfold::tests::rollout {

inline constexpr std::string_view default_timestamp = "2026-01-02T03:04:05.678Z";

[[nodiscard]] inline std::string record(std::string_view type, nlohmann::json payload,
                                        std::string_view timestamp = default_timestamp) {
    nlohmann::json line = nlohmann::json::object();
    line["timestamp"] = timestamp;
    line["type"] = type;
    line["payload"] = std::move(payload);
    return line.dump();
}

// An "event_msg" of `event_type`, with `fields` added to its payload.
[[nodiscard]] inline std::string event(std::string_view event_type, nlohmann::json fields = nlohmann::json::object(),
                                       std::string_view timestamp = default_timestamp) {
    fields["type"] = event_type;
    return record("event_msg", std::move(fields), timestamp);
}

[[nodiscard]] inline std::string task_started(std::string_view turn_id,
                                              std::string_view timestamp = default_timestamp) {
    return event("task_started", {{"turn_id", turn_id}, {"model_context_window", 258400}}, timestamp);
}

[[nodiscard]] inline std::string task_complete(std::optional<std::string_view> last_agent_message = std::nullopt) {
    nlohmann::json fields = {{"turn_id", "turn-done"}};
    fields["last_agent_message"] = last_agent_message ? nlohmann::json(*last_agent_message) : nlohmann::json(nullptr);
    return event("task_complete", std::move(fields));
}

[[nodiscard]] inline std::string turn_aborted(std::optional<std::string_view> reason) {
    nlohmann::json fields = {{"turn_id", "turn-aborted"}};
    if (reason) fields["reason"] = *reason;
    return event("turn_aborted", std::move(fields));
}

// A "response_item" "message" of `role` with the given content parts.
[[nodiscard]] inline std::string message(std::string_view role, nlohmann::json content) {
    return record("response_item", {{"type", "message"}, {"role", role}, {"content", std::move(content)}});
}

[[nodiscard]] inline std::string user_message(std::string_view text) {
    return message("user", nlohmann::json::array({{{"type", "input_text"}, {"text", text}}}));
}

[[nodiscard]] inline std::string assistant_message(std::string_view text) {
    return message("assistant", nlohmann::json::array({{{"type", "output_text"}, {"text", text}}}));
}

[[nodiscard]] inline nlohmann::json text_part(std::string_view text) {
    return {{"type", "input_text"}, {"text", text}};
}

// An image the user attached, as Codex records it in the message's content: a header naming the
// image and its file, the image as a data URL, and the closing tag.
[[nodiscard]] inline nlohmann::json attached_image_parts(std::string_view path, std::string_view url,
                                                         std::string_view name = "Image #1") {
    return nlohmann::json::array(
        {text_part("<image name=[" + std::string(name) + "] path=\"" + std::string(path) + "\">"),
         {{"type", "input_image"}, {"image_url", url}},
         text_part("</image>")});
}

// The model's call of the question tool; `arguments` is the call's JSON text or an object.
[[nodiscard]] inline std::string request_user_input_call(nlohmann::json arguments) {
    return record("response_item", {{"type", "function_call"},
                                    {"name", "request_user_input"},
                                    {"arguments", std::move(arguments)},
                                    {"call_id", "call-1"}});
}

// A tool's output: a record no reader of the task state looks into.
[[nodiscard]] inline std::string tool_output(std::string_view output) {
    return record("response_item", {{"type", "function_call_output"}, {"call_id", "call-1"}, {"output", output}});
}

// The lines, each ended by a line feed.
[[nodiscard]] inline std::string rollout_text(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace wrenfold::tests::rollout
