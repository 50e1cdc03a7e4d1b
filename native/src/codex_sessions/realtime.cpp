/*
 * Checks session descriptions, builds the params that start and stop realtime voice, and picks the
 * server's answer out of the connection's queued messages. The wait alternates between moving
 * delivered messages into the pending queue and scanning it for one that settles the start on the
 * given thread. Offers and answers pass the same text check, so both directions share one set of
 * limits. No state is kept between calls: the queue belongs to the connection, and the scan
 * removes at most one message from it.
 */
#include "codex_sessions/realtime.h"

#include <algorithm>
#include <thread>

namespace wrenfold::codex_sessions {

using nlohmann::json;

Result<std::string, CodexAppServerError> realtime_sdp(std::string_view text) {
    // The length is tested on the view, so the bare "v=0" (3 bytes) passes and a text of 262,145
    // bytes fails before its content is scanned or copied. The view carries its own length, so the
    // search also finds a zero byte in the middle of the text.
    if (text.size() < realtime_sdp_minimum_bytes || text.size() > realtime_sdp_maximum_bytes ||
        !text.starts_with("v=0") || text.find('\0') != std::string_view::npos) {
        return fail(CodexAppServerError::RejectedInput);
    }
    return std::string(text);
}

Result<json, CodexAppServerError> realtime_start_params(std::string_view thread_id, std::string_view offer) {
    auto checked = realtime_sdp(offer);
    if (!checked) {
        return fail(checked.error());
    }
    return json{{"threadId", std::string(thread_id)},
                {"outputModality", "text"},
                {"prompt", ""},
                {"includeStartupContext", false},
                {"clientManagedHandoffs", true},
                {"flushTranscriptTailOnSessionEnd", false},
                {"version", "v1"},
                {"transport", {{"type", "webrtc"}, {"sdp", std::move(*checked)}}}};
}

json realtime_stop_params(std::string_view thread_id) { return json{{"threadId", std::string(thread_id)}}; }

namespace {

enum class RealtimeOutcome { Other, Answer, Error };

// Which of the two notifications that settle a start on this thread the message is, if either.
RealtimeOutcome realtime_outcome(const json& message, std::string_view thread_id) {
    // Every type is tested before it is read, because `get_ref` throws on a mismatch. A message of
    // an unexpected shape counts as `Other` and so stays queued.
    if (!message.is_object()) {
        return RealtimeOutcome::Other;
    }
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        return RealtimeOutcome::Other;
    }
    const auto& name = method->get_ref<const std::string&>();
    const RealtimeOutcome outcome = name == realtime_sdp_method     ? RealtimeOutcome::Answer
                                    : name == realtime_error_method ? RealtimeOutcome::Error
                                                                    : RealtimeOutcome::Other;
    if (outcome == RealtimeOutcome::Other) {
        return outcome;
    }
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) {
        return RealtimeOutcome::Other;
    }
    const auto thread = params->find("threadId");
    if (thread == params->end() || !thread->is_string() || thread->get_ref<const std::string&>() != thread_id) {
        return RealtimeOutcome::Other;
    }
    return outcome;
}

}  // namespace

Result<std::optional<std::string>, CodexAppServerError> take_realtime_answer(std::deque<json>& pending,
                                                                             std::string_view thread_id) {
    RealtimeOutcome outcome = RealtimeOutcome::Other;
    // The search stops at the first message that is not `Other`, so `outcome` describes exactly
    // the message `found` points to.
    const auto found = std::find_if(pending.begin(), pending.end(), [&](const json& message) {
        outcome = realtime_outcome(message, thread_id);
        return outcome != RealtimeOutcome::Other;
    });
    if (found == pending.end()) {
        return std::optional<std::string>{};
    }
    // Moved out before the erase, which destroys the element. From here the message is consumed,
    // even when the checks below refuse its content.
    const json taken = std::move(*found);
    pending.erase(found);
    if (outcome == RealtimeOutcome::Error) {
        return fail(CodexAppServerError::Rejected);
    }
    // realtime_outcome has seen that "params" is an object.
    const json& params = *taken.find("params");
    const auto sdp = params.find("sdp");
    if (sdp == params.end() || !sdp->is_string()) {
        return fail(CodexAppServerError::Protocol);
    }
    auto answer = realtime_sdp(sdp->get_ref<const std::string&>());
    if (!answer) {
        return fail(answer.error());
    }
    return std::optional<std::string>(std::move(*answer));
}

Result<std::string, CodexAppServerError> wait_for_realtime_answer(AppServerConnection& connection,
                                                                  std::string_view thread_id,
                                                                  std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The queue is filled and searched before the clock is read, so an answer already
        // delivered is returned even when the deadline has passed.
        if (auto taken = connection.buffer_available(); !taken) {
            return fail(taken.error());
        }
        auto answer = take_realtime_answer(connection.pending(), thread_id);
        if (!answer) {
            return fail(answer.error());
        }
        if (*answer) {
            return std::move(**answer);
        }
        const auto now = connection.clocks().steady->now();
        // Past this test `deadline - now` is positive, and the sleep is the shorter of the two:
        // with 1 ms left it lasts about 1 ms, not 2, and one last look follows.
        if (now >= deadline) {
            return fail(CodexAppServerError::Timeout);
        }
        // The connection offers no blocking wait for an arbitrary message, so the wait polls;
        // a few milliseconds late against a five-second deadline is of no consequence.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(realtime_answer_poll_interval, deadline - now));
    }
}

}  // namespace wrenfold::codex_sessions
