#pragma once

// The widget's status chimes: two short tones when a task completes or fails, synthesised here
// and played on the default audio output by one long-lived worker, "wrenfold-status-sound", so
// that chimes never overlap and no command waits on the device. A request is answered once its
// tones are playing, so the page can play its own chime when the answer is false or an error.

#include "common/one_slot.h"
#include "common/result.h"
#include "platform/audio.h"
#include "widget_status_sound/errors.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wrenfold::widget_status_sound {

enum class WidgetStatusSoundKind { Complete, Error };

// "complete" or "error"; nothing for any other text.
[[nodiscard]] std::optional<WidgetStatusSoundKind> parse_kind(std::string_view text);

// One tone of a chime: a sine of `frequency` Hz that starts `start_ms` after the chime, lasts
// `length_ms` and peaks at the base gain times `level`.
struct Tone {
    double frequency = 0.0;
    int start_ms = 0;
    int length_ms = 0;
    double level = 0.0;
};

[[nodiscard]] std::array<Tone, 2> tones(WidgetStatusSoundKind kind);

inline constexpr int synthesis_rate = 48'000;
inline constexpr int fade_in_ms = 12;
inline constexpr int fade_out_ms = 48;
inline constexpr std::uint8_t loudest_volume = 100;
// The base gain at the loudest volume; a tone's peak is the base gain times its level.
inline constexpr double full_base_gain = 0.16;
// How long a request waits for its tones to start.
inline constexpr std::chrono::milliseconds acknowledgement_wait{5'000};
inline constexpr std::size_t request_queue_capacity = 8;
inline constexpr std::string_view worker_thread_name = "wrenfold-status-sound";

[[nodiscard]] double base_gain(std::uint8_t volume);
// How long the device stays open after the tones were queued: the chime's end and 35 ms.
[[nodiscard]] std::chrono::milliseconds hold_time(WidgetStatusSoundKind kind);

// The tone as mono samples at 48,000 Hz: silence for its start, then the sine at its peak gain,
// faded in from silence over the first 12 ms and out to silence over the last 48 ms.
[[nodiscard]] std::vector<float> synthesize(const Tone& tone, double base_gain);
// Mono 48,000 Hz samples in the device's format: resampled (linearly) to its rate and copied to
// each of its channels, interleaved.
[[nodiscard]] std::vector<float> convert_to_device(const std::vector<float>& mono, const platform::AudioFormat& device);

// Waits out the device's hold; tests hand in one that records the waits or blocks until told.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

[[nodiscard]] std::shared_ptr<Sleeper> real_sleeper();

// Success, or the text the command fails with.
using Acknowledgement = Result<void, std::string>;

struct WidgetStatusSoundRequest {
    WidgetStatusSoundKind kind = WidgetStatusSoundKind::Complete;
    std::uint8_t volume = 0;
    common::OneSlot<Acknowledgement>::Sender acknowledgement;
};

// Plays one request and acknowledges it right after its tones were queued, before they finish;
// the device stays open for the hold time. The error of a device that cannot be opened is
// returned, not acknowledged: the worker sends it.
[[nodiscard]] Result<void, std::string> play_request(WidgetStatusSoundRequest& request, platform::AudioOutput& output,
                                                     Sleeper& sleeper);

// The requests waiting for the worker: at most `request_queue_capacity` of them; closed when the
// state goes.
class RequestQueue {
public:
    enum class Push { Queued, Full, Closed };
    [[nodiscard]] Push try_push(WidgetStatusSoundRequest request);
    // The next request, waiting for one; nothing once the queue is closed and drained.
    [[nodiscard]] std::optional<WidgetStatusSoundRequest> pop();
    void close();
    [[nodiscard]] std::size_t waiting() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<WidgetStatusSoundRequest> m_requests;
    bool m_closed = false;
};

// The managed state: the sending end of the worker's queue. The worker owns the output and takes
// one request at a time until the state goes; then it finishes the chime it plays and ends, and
// the requests still queued learn that it stopped. Any thread may enqueue.
class WidgetStatusSoundState {
public:
    // The state with the desktop's default output and real time, its worker started; the error
    // is "status sound worker could not start: " and the system's text.
    [[nodiscard]] static Result<std::unique_ptr<WidgetStatusSoundState>, WidgetStatusSoundError> create();
    [[nodiscard]] static Result<std::unique_ptr<WidgetStatusSoundState>, WidgetStatusSoundError> create(
        std::shared_ptr<platform::AudioOutput> output, std::shared_ptr<Sleeper> sleeper);

    WidgetStatusSoundState(const WidgetStatusSoundState&) = delete;
    WidgetStatusSoundState& operator=(const WidgetStatusSoundState&) = delete;
    ~WidgetStatusSoundState();

    // Queues a request without waiting: the receiving end of its acknowledgement, or nothing when
    // the queue is full; `WorkerUnavailable` once the worker has gone.
    [[nodiscard]] Result<std::optional<common::OneSlot<Acknowledgement>::Receiver>, WidgetStatusSoundError> enqueue(
        WidgetStatusSoundKind kind, std::uint8_t volume);
    // How many requests wait for the worker, the one it plays not counted.
    [[nodiscard]] std::size_t queued_requests() const { return m_queue->waiting(); }

private:
    WidgetStatusSoundState() = default;
    std::shared_ptr<RequestQueue> m_queue = std::make_shared<RequestQueue>();
    std::jthread m_worker;
};

// `play_widget_status_sound`: true once the chime plays, false when nothing was played and
// nothing failed (volume 0, or a full queue). Waits up to `wait` for the worker.
[[nodiscard]] Result<bool, WidgetStatusSoundError> play_widget_status_sound(
    WidgetStatusSoundState& state, WidgetStatusSoundKind kind, std::uint8_t volume,
    std::chrono::milliseconds wait = acknowledgement_wait);

}  // namespace wrenfold::widget_status_sound
