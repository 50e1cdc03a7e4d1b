#pragma once

// Realtime voice on a thread: the page's WebRTC offer goes to the app-server with
// "thread/realtime/start", and Codex's answer comes back later as a "thread/realtime/sdp"
// notification for that thread. The backend keeps no state of the conversation; these are the
// checks, the request params and the wait for the answer that the session's two operations are
// made of.

#include "codex_app_server/codex_app_server.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::codex_sessions {

using codex_app_server::AppServerConnection;
using codex_protocol::CodexAppServerError;

inline constexpr std::string_view realtime_start_method = "thread/realtime/start";
inline constexpr std::string_view realtime_stop_method = "thread/realtime/stop";
inline constexpr std::string_view realtime_sdp_method = "thread/realtime/sdp";
inline constexpr std::string_view realtime_error_method = "thread/realtime/error";

// The shortest session description is its version line alone; the longest we carry is far
// beyond any real offer or answer, so an unbounded text never reaches the child or the page.
inline constexpr std::size_t realtime_sdp_minimum_bytes = 3;
inline constexpr std::size_t realtime_sdp_maximum_bytes = 262'144;

// How often the answer wait looks at the reader's channel again.
inline constexpr std::chrono::milliseconds realtime_answer_poll_interval{2};

// A session description, offer or answer: 3 to 262,144 bytes, beginning with "v=0" and holding no
// zero byte. Returns a copy of the text, otherwise `RejectedInput`.
[[nodiscard]] Result<std::string, CodexAppServerError> realtime_sdp(std::string_view text);

// The params of "thread/realtime/start" for a thread id that already passed `owned_thread_id`:
// text output, no prompt, no start-up context, handoffs left to the client, no transcript flush,
// protocol "v1", and a WebRTC transport carrying the offer. `RejectedInput` when the offer fails
// `realtime_sdp`; then nothing may be sent.
[[nodiscard]] Result<nlohmann::json, CodexAppServerError> realtime_start_params(std::string_view thread_id,
                                                                                std::string_view offer);

// The params of "thread/realtime/stop": {"threadId": thread id}.
[[nodiscard]] nlohmann::json realtime_stop_params(std::string_view thread_id);

// Looks through `pending` from front to back for the first message that settles the start on
// `thread_id`: a "thread/realtime/sdp" or a "thread/realtime/error" notification whose
// "/params/threadId" is a string equal to the thread id. That one message is taken out; every
// other message, a later one for the same thread included, stays in arrival order.
// - nothing found: an empty optional, `pending` unchanged;
// - the answer: its "/params/sdp" checked, `Protocol` when it is not a string and `RejectedInput`
//   when it fails `realtime_sdp`;
// - the error: `Rejected`, whatever else its params hold, because Codex answers a start it cannot
//   serve with a result first and this notification after it.
[[nodiscard]] Result<std::optional<std::string>, CodexAppServerError> take_realtime_answer(
    std::deque<nlohmann::json>& pending, std::string_view thread_id);

// Waits until `deadline` for the answer to a start on `thread_id` whose request has already
// succeeded: takes what the reader delivered (`buffer_available`, whose failure ends the wait
// with its kind), looks with `take_realtime_answer`, and looks again every
// `realtime_answer_poll_interval` until the deadline has passed on the connection's steady clock,
// then `Timeout`. The first walk also finds an answer that came before the response to the
// start. Every message the wait does not take stays in `pending` in arrival order, whatever the
// outcome.
[[nodiscard]] Result<std::string, CodexAppServerError> wait_for_realtime_answer(
    AppServerConnection& connection, std::string_view thread_id, std::chrono::steady_clock::time_point deadline);

}  // namespace wrenfold::codex_sessions
