#pragma once

// Scripts for the fake desktop router, in the terms of the exchanges: a connection's steps are
// built from these pieces, and a script is a list of connections.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wrenfold::tests::router_scripts {

using nlohmann::json;

inline constexpr std::string_view own_client = "client-7";
inline constexpr std::string_view owner_client = "owner-3";
inline constexpr std::string_view thread_id = "0199a6f2-3c1d-7e52-9b0f-4d8e2a61c7b5";

[[nodiscard]] inline json read(int frames) { return {{"read", frames}}; }
[[nodiscard]] inline json send(json value) { return {{"send", std::move(value)}}; }
[[nodiscard]] inline json repeat(int times, json value) { return {{"repeat", times}, {"send", std::move(value)}}; }
[[nodiscard]] inline json send_raw(std::string_view hex) { return {{"sendRaw", hex}}; }
[[nodiscard]] inline json sleep_ms(int milliseconds) { return {{"sleepMs", milliseconds}}; }
[[nodiscard]] inline json close() { return {{"close", true}}; }

// The router's success answer to the handshake, giving `client` as the client id.
[[nodiscard]] inline json initialize_success(std::string_view client = own_client) {
    return {{"type", "response"},     {"requestId", "$request"},     {"resultType", "success"},
            {"method", "initialize"}, {"handledByClientId", client}, {"result", {{"clientId", client}}}};
}

// Reads the handshake request and answers it with `answer`.
[[nodiscard]] inline std::vector<json> handshake(json answer = initialize_success()) {
    return {read(1), send(std::move(answer))};
}

// The steps of one connection: the pieces in order, a piece being one step or a list of them.
[[nodiscard]] inline json steps(std::initializer_list<json> pieces) {
    json all = json::array();
    for (const json& piece : pieces) {
        if (piece.is_array()) {
            for (const json& step : piece) all.push_back(step);
        } else {
            all.push_back(piece);
        }
    }
    return all;
}

[[nodiscard]] inline json script(std::initializer_list<json> connections) {
    json all = json::array();
    for (const json& connection : connections) all.push_back(connection);
    return {{"connections", std::move(all)}};
}

[[nodiscard]] inline json broadcast(std::string_view method = "thread-stream-state-changed-elsewhere") {
    return {{"type", "broadcast"}, {"method", method}, {"sourceClientId", "other"}, {"params", json::object()}};
}

// A pending request of a thread's snapshot.
[[nodiscard]] inline json approval_request(json id, std::string_view method, json params) {
    return {{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

[[nodiscard]] inline json command_request(json id, std::string_view turn = "turn-1", std::string_view item = "item-1",
                                          std::string_view thread = thread_id) {
    return approval_request(std::move(id), "item/commandExecution/requestApproval",
                            {{"threadId", thread}, {"turnId", turn}, {"itemId", item}, {"reason", "Run the tests"}});
}

// The snapshot broadcast of `thread` holding `requests`, sent by `owner` to `targets`.
[[nodiscard]] inline json snapshot(json requests, std::string_view thread = thread_id,
                                   std::string_view owner = owner_client, json targets = json::array({own_client})) {
    return {{"type", "broadcast"},
            {"method", "thread-stream-state-changed"},
            {"sourceClientId", owner},
            {"targetClientIds", std::move(targets)},
            {"params",
             {{"conversationId", thread},
              {"hostId", "local"},
              {"change",
               {{"type", "snapshot"}, {"conversationState", {{"id", thread}, {"requests", std::move(requests)}}}}}}}};
}

// A response to the last request read, from `handler`.
[[nodiscard]] inline json response(std::string_view method, json result, std::string_view handler = owner_client) {
    return {{"type", "response"}, {"requestId", "$request"},      {"resultType", "success"},
            {"method", method},   {"handledByClientId", handler}, {"result", std::move(result)}};
}

// The owner's answer to a start request: the turn it started.
[[nodiscard]] inline json turn_started(json turn = "turn-9") {
    return response("thread-follower-start-turn", {{"result", {{"turn", {{"id", std::move(turn)}}}}}});
}

[[nodiscard]] inline json error_response(std::string_view method, std::string_view error) {
    return {
        {"type", "response"}, {"requestId", "$request"}, {"resultType", "error"}, {"method", method}, {"error", error}};
}

// `message` with `changes` merged in (a null member removes that member).
[[nodiscard]] inline json with_changes(json message, const json& changes) {
    message.merge_patch(changes);
    return message;
}

// The router's frame of `body` as hexadecimal, for raw sends.
[[nodiscard]] inline std::string raw_frame(std::string_view body) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string bytes;
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    bytes.append(body);
    std::string hex;
    for (const char byte : bytes) {
        hex.push_back(digits[(static_cast<unsigned char>(byte) >> 4) & 0xF]);
        hex.push_back(digits[static_cast<unsigned char>(byte) & 0xF]);
    }
    return hex;
}

}  // namespace wrenfold::tests::router_scripts
