#pragma once

// Starting a turn on a thread that the desktop app owns: one "thread-follower-start-turn" request
// that the router passes to the thread's owner, and the id of the turn the owner started.

#include "codex_desktop_ipc/errors.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace wrenfold::codex_desktop_ipc {

// Why no turn id came back, and whether a turn may have started all the same.
struct DesktopDeliveryFailure {
    enum class Kind {
        // Nothing was started: the request was never written, or the router found no client to
        // take it. The turn may be started another way.
        NotDelivered,
        // The request was written and no turn id came back: whether a turn started is open.
        Unconfirmed,
    };

    Kind kind;
    CodexDesktopIpcError code;

    friend bool operator==(const DesktopDeliveryFailure&, const DesktopDeliveryFailure&) = default;
};

std::ostream& operator<<(std::ostream& out, const DesktopDeliveryFailure& failure);

// The turn id of the owner's answer to a start request.
[[nodiscard]] Result<std::string, DesktopDeliveryFailure> parse_start_response(const nlohmann::json& response);

// Asks the owner of the thread to start a turn with `turn_start_params` (an app-server turn
// start's parameters without "threadId", with an "input" array) and returns the started turn's
// id. Both arguments are checked before anything is opened.
[[nodiscard]] Result<std::string, DesktopDeliveryFailure> deliver(const std::filesystem::path& home,
                                                                  std::string_view conversation_id,
                                                                  nlohmann::json turn_start_params);

}  // namespace wrenfold::codex_desktop_ipc
