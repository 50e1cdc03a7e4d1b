#pragma once

// A home in a short temporary folder with the fake router on it, and the checks every exchange's
// test makes of what the router saw.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_desktop_ipc/router_scripts.h"
#include "fakes/desktop_router.h"
#include "support/temp_dir.h"

namespace wrenfold::tests {

// The form of every request id this system draws: a version 4 UUID, variant bits 10.
[[nodiscard]] inline bool is_uuid_v4(const std::string& text) {
    static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(text, pattern);
}

// A recorded frame as text with its "requestId" replaced by "<id>", after checking that the id
// is a fresh UUID; the text is exactly as received otherwise.
[[nodiscard]] inline std::string with_drawn_id(const std::string& body) {
    nlohmann::json frame = nlohmann::json::parse(body);
    const std::string id = frame.value("requestId", std::string());
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    const std::string quoted = "\"requestId\":\"" + id + "\"";
    std::string text = body;
    if (const std::size_t at = text.find(quoted); at != std::string::npos) {
        text.replace(at, quoted.size(), "\"requestId\":\"<id>\"");
    }
    return text;
}

// The handshake request as this system writes it, request id replaced.
inline constexpr std::string_view handshake_frame =
    R"({"method":"initialize","params":{"clientType":"wrenfold"},"requestId":"<id>","sourceClientId":"initializing-client","type":"request","version":0})";

// The follow and stop-following broadcasts for the test thread.
[[nodiscard]] inline std::string following_frame(bool following) {
    return std::string(R"({"method":"thread-stream-following-changed","params":{"conversationId":")") +
           std::string(router_scripts::thread_id) + R"(","following":)" + (following ? "true" : "false") +
           R"(,"hostId":"local"},"sourceClientId":")" + std::string(router_scripts::own_client) +
           R"(","type":"broadcast","version":1})";
}

// This system's answers to the forwarded request "fwd-1" of method "thread-follower-compact" and
// to the discovery request "disc-1".
inline constexpr std::string_view refusal_frame =
    R"({"error":"no-handler","handledByClientId":"client-7","method":"thread-follower-compact","requestId":"fwd-1","resultType":"error","type":"response"})";
inline constexpr std::string_view discovery_answer_frame =
    R"({"requestId":"disc-1","response":{"canHandle":false},"type":"client-discovery-response"})";

[[nodiscard]] inline bool running_as_root() { return ::geteuid() == 0; }

class RouterTest : public testing::Test {
public:
    void serve(const nlohmann::json& script, DesktopRouterOptions options = {}) {
        m_router.emplace(m_home.path(), script, options);
    }
    [[nodiscard]] const std::filesystem::path& home() const { return m_home.path(); }
    [[nodiscard]] DesktopRouter& router() { return *m_router; }

    // The router has served every connection of its script, each to its end: the exchange closed
    // its connection.
    void expect_closed() {
        ASSERT_TRUE(m_router.has_value());
        EXPECT_EQ(m_router->wait_for_exit(), std::optional<int>(0)) << "the connection was left open";
    }

    // The bodies the router read, as text, on one connection.
    [[nodiscard]] std::vector<std::string> bodies(int connection = 1) const {
        std::vector<std::string> found;
        const std::string prefix = std::to_string(connection) + " ";
        for (const std::string& line : m_router->record()) {
            if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
        }
        return found;
    }

private:
    TempDir m_home{"/tmp"};
    std::optional<DesktopRouter> m_router;
};

}  // namespace wrenfold::tests
