/*
 * Synthesises two-tone chimes and plays them one at a time on a worker thread. A call to
 * `play_widget_status_sound` checks the volume, queues a request holding the sending end of a
 * one-slot channel, and blocks on the receiving end. The worker pops the request, opens the
 * default device, starts both tones, acknowledges, then holds the device open until they have
 * finished. Callers and the worker share only the queue, guarded by its mutex, and closing it is
 * what ends the worker.
 */
#include "widget_status_sound/widget_status_sound.h"

#include "common/thread_name.h"

#include <cmath>
#include <exception>
#include <numbers>
#include <system_error>
#include <utility>

namespace wrenfold::widget_status_sound {
namespace {

// Multiplying before dividing keeps the count exact: 12 ms gives 12 * 48000 / 1000 = 576 samples.
// The argument must not be negative, since it would wrap to a huge unsigned value.
constexpr std::size_t samples_in(int milliseconds) {
    return static_cast<std::size_t>(milliseconds) * static_cast<std::size_t>(synthesis_rate) / 1000;
}

class RealSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Each request lives until the end of its loop pass, so its sender is still there for a failure
// found by `play_request`. A success was already acknowledged inside that call.
void run_worker(RequestQueue& queue, platform::AudioOutput& output, Sleeper& sleeper) {
    common::name_current_thread(worker_thread_name);
    while (auto request = queue.pop()) {
        // A full or closed acknowledgement slot means the command already has its answer or
        // stopped waiting; the error goes nowhere then.
        if (auto played = play_request(*request, output, sleeper); !played) {
            (void)request->acknowledgement.send(fail(played.error()));
        }
    }
}

}  // namespace

std::optional<WidgetStatusSoundKind> parse_kind(std::string_view text) {
    if (text == "complete") return WidgetStatusSoundKind::Complete;
    if (text == "error") return WidgetStatusSoundKind::Error;
    return std::nullopt;
}

std::array<Tone, 2> tones(WidgetStatusSoundKind kind) {
    switch (kind) {
        // The second tone starts before the first ends: they overlap from 78 to 150 ms here, and
        // from 118 to 155 ms in the error chime.
        case WidgetStatusSoundKind::Complete: return {Tone{659.25, 0, 150, 0.62}, Tone{987.77, 78, 245, 0.78}};
        case WidgetStatusSoundKind::Error: return {Tone{440.0, 0, 155, 0.68}, Tone{329.63, 118, 255, 0.72}};
    }
    return {};
}

// The cast comes first so the division keeps its fraction: volume 50 gives 0.5 * 0.16 = 0.08.
// Values above 100 are not clamped here; `play_widget_status_sound` rejects them.
double base_gain(std::uint8_t volume) { return static_cast<double>(volume) / loudest_volume * full_base_gain; }

std::chrono::milliseconds hold_time(WidgetStatusSoundKind kind) {
    // Each tone ends at its start plus its length; the device outlives the later end by 35 ms, so
    // the fade-out is never cut off.
    const auto both = tones(kind);
    // For `Complete` the ends are 150 and 78 + 245 = 323 ms, so the hold is 358 ms; for `Error`
    // they are 155 and 373 ms, giving 408 ms.
    const int end = std::max(both[0].start_ms + both[0].length_ms, both[1].start_ms + both[1].length_ms);
    return std::chrono::milliseconds(end + 35);
}

std::vector<float> synthesize(const Tone& tone, double gain) {
    const std::size_t lead = samples_in(tone.start_ms);
    const std::size_t length = samples_in(tone.length_ms);
    const double fade_in = static_cast<double>(samples_in(fade_in_ms));
    const double fade_out = static_cast<double>(samples_in(fade_out_ms));
    const double peak = gain * tone.level;
    // Zero-filling supplies the leading silence, so the loop writes only the sounding part. A 78
    // ms start leaves 3744 zeros before the sine.
    std::vector<float> samples(lead + length, 0.0F);
    for (std::size_t i = 0; i < length; ++i) {
        const double position = static_cast<double>(i);
        // The two ramps are multiplied, so a tone shorter than 60 ms has them overlapping. The
        // first sample is exactly zero and the last is scaled by 1/2304, which avoids a click at
        // either end.
        const double rising = std::min(1.0, position / fade_in);
        const double falling = std::min(1.0, static_cast<double>(length - i) / fade_out);
        // The phase is computed from the sample index rather than accumulated, so rounding errors
        // do not build up along the tone.
        const double phase = 2.0 * std::numbers::pi * tone.frequency * position / synthesis_rate;
        samples[lead + i] = static_cast<float>(std::sin(phase) * peak * rising * falling);
    }
    return samples;
}

std::vector<float> convert_to_device(const std::vector<float>& mono, const platform::AudioFormat& device) {
    const auto channels = static_cast<std::size_t>(std::max(device.channels, 1));
    std::vector<float> frames;
    // The samples pass through unchanged when no resampling is needed or the rate is unusable.
    // Catching empty input here also keeps `mono.size() - 1` below from wrapping.
    if (device.sample_rate == synthesis_rate || device.sample_rate <= 0 || mono.empty()) {
        frames = mono;
    } else {
        const double step = synthesis_rate / device.sample_rate;
        // The length scales with the rate: 480 samples become 441 at 44,100 Hz.
        const auto count = static_cast<std::size_t>(
            std::llround(static_cast<double>(mono.size()) * device.sample_rate / synthesis_rate));
        frames.resize(count);
        for (std::size_t j = 0; j < count; ++j) {
            const double position = static_cast<double>(j) * step;
            // Both indices are clamped to the last sample, so a position at or past the end
            // repeats that value instead of reading outside `mono`.
            const auto below = std::min(static_cast<std::size_t>(position), mono.size() - 1);
            const std::size_t above = std::min(below + 1, mono.size() - 1);
            const double fraction = position - static_cast<double>(below);
            frames[j] = static_cast<float>(mono[below] * (1.0 - fraction) + mono[above] * fraction);
        }
    }
    if (channels == 1) return frames;
    std::vector<float> interleaved(frames.size() * channels);
    for (std::size_t j = 0; j < frames.size(); ++j) {
        // Frame `j` fills `channels` neighbouring slots: in stereo, frame 3 goes to slots 6 and 7.
        for (std::size_t c = 0; c < channels; ++c) interleaved[j * channels + c] = frames[j];
    }
    return interleaved;
}

std::shared_ptr<Sleeper> real_sleeper() { return std::make_shared<RealSleeper>(); }

Result<void, std::string> play_request(WidgetStatusSoundRequest& request, platform::AudioOutput& output,
                                       Sleeper& sleeper) {
    // Silence needs no device, and nothing is acknowledged on this path;
    // `play_widget_status_sound` answers volume 0 itself before queueing.
    if (request.volume == 0) return {};
    // The device must be open before synthesis because its format decides the conversion. It stays
    // in scope through the sleep below; returning earlier would cut the chime short.
    auto device = output.open_default();
    if (!device) return fail(output_unavailable_text(device.error()));
    const platform::AudioFormat format = (*device)->format();
    const double gain = base_gain(request.volume);
    // Both tones start at once; the second one's leading silence makes it overlap the first as
    // the chime wants.
    std::vector<std::vector<float>> sounds;
    for (const Tone& tone : tones(request.kind)) sounds.push_back(convert_to_device(synthesize(tone, gain), format));
    // A failed start returns before the acknowledgement is sent, which leaves the slot free for
    // the worker to send the error.
    if (auto started = (*device)->play(std::move(sounds)); !started)
        return fail(output_unavailable_text(started.error()));
    (void)request.acknowledgement.send(Acknowledgement{});
    // Chimes play one after another: the next request waits until this device is closed.
    sleeper.sleep_for(hold_time(request.kind));
    return {};
}

// The request is taken by value, so when the answer is `Full` or `Closed` it is destroyed along
// with its sender.
RequestQueue::Push RequestQueue::try_push(WidgetStatusSoundRequest request) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return Push::Closed;
        if (m_requests.size() >= request_queue_capacity) return Push::Full;
        m_requests.push_back(std::move(request));
    }
    // Notifying after the lock is released lets the woken worker take the mutex without first
    // blocking on this thread.
    m_ready.notify_one();
    return Push::Queued;
}

std::optional<WidgetStatusSoundRequest> RequestQueue::pop() {
    std::unique_lock lock(m_mutex);
    // The predicate covers spurious wake-ups and requests pushed before the wait began.
    m_ready.wait(lock, [this] { return m_closed || !m_requests.empty(); });
    // The queue closes only when the application goes; what still waits then is dropped, and
    // each of those requests learns that the worker stopped.
    if (m_closed) return std::nullopt;
    auto request = std::move(m_requests.front());
    m_requests.pop_front();
    return request;
}

std::size_t RequestQueue::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

// The waiting requests are swapped out under the lock but destroyed only on return, so their
// senders' destructors run without the queue mutex held. Later pushes see `m_closed`.
void RequestQueue::close() {
    std::deque<WidgetStatusSoundRequest> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_requests);
    }
    m_ready.notify_all();
}

Result<std::unique_ptr<WidgetStatusSoundState>, WidgetStatusSoundError> WidgetStatusSoundState::create() {
    return create(std::shared_ptr<platform::AudioOutput>(platform::portaudio_output()), real_sleeper());
}

Result<std::unique_ptr<WidgetStatusSoundState>, WidgetStatusSoundError> WidgetStatusSoundState::create(
    std::shared_ptr<platform::AudioOutput> output, std::shared_ptr<Sleeper> sleeper) {
    std::unique_ptr<WidgetStatusSoundState> state(new WidgetStatusSoundState());
    try {
        // The thread shares ownership of the queue, output and sleeper, so none of them depends on
        // a pointer back to the state.
        state->m_worker = std::jthread([queue = state->m_queue, output = std::move(output),
                                        sleeper = std::move(sleeper)] { run_worker(*queue, *output, *sleeper); });
    } catch (const std::system_error& error) {
        return fail(WidgetStatusSoundError{WidgetStatusSoundError::Kind::WorkerCouldNotStart, error.what()});
    }
    return state;
}

// Closing must come before the join, because the worker takes no stop token and would otherwise
// wait in `pop` forever. Destruction can therefore block for the rest of a chime's hold.
WidgetStatusSoundState::~WidgetStatusSoundState() {
    // The worker finishes the chime it plays, then ends; the thread is joined after this.
    m_queue->close();
}

Result<std::optional<common::OneSlot<Acknowledgement>::Receiver>, WidgetStatusSoundError>
WidgetStatusSoundState::enqueue(WidgetStatusSoundKind kind, std::uint8_t volume) {
    auto [sender, receiver] = common::OneSlot<Acknowledgement>::make();
    switch (m_queue->try_push(WidgetStatusSoundRequest{kind, volume, std::move(sender)})) {
        case RequestQueue::Push::Queued: return std::optional(std::move(receiver));
        // A full queue is a success with an empty optional, which the caller reports as `false`
        // rather than as an error.
        case RequestQueue::Push::Full: return std::optional<common::OneSlot<Acknowledgement>::Receiver>();
        case RequestQueue::Push::Closed:
            return fail(WidgetStatusSoundError{WidgetStatusSoundError::Kind::WorkerUnavailable, {}});
    }
    return fail(WidgetStatusSoundError{WidgetStatusSoundError::Kind::WorkerUnavailable, {}});
}

Result<bool, WidgetStatusSoundError> play_widget_status_sound(WidgetStatusSoundState& state, WidgetStatusSoundKind kind,
                                                              std::uint8_t volume, std::chrono::milliseconds wait) {
    using Kind = WidgetStatusSoundError::Kind;
    if (volume > loudest_volume) return fail(WidgetStatusSoundError{Kind::VolumeOutOfRange, {}});
    if (volume == 0) return false;
    auto queued = state.enqueue(kind, volume);
    if (!queued) return fail(queued.error());
    if (!*queued) return false;
    try {
        // Timing out does not withdraw the request: it stays queued, and its chime may still play
        // after the caller has been told `OutputDidNotStart`.
        auto [outcome, acknowledgement] = (*queued)->receive(wait);
        using Outcome = common::OneSlot<Acknowledgement>::Outcome;
        switch (outcome) {
            case Outcome::Received:
                if (*acknowledgement) return true;
                return fail(WidgetStatusSoundError{Kind::Playback, acknowledgement->error()});
            case Outcome::TimedOut: return fail(WidgetStatusSoundError{Kind::OutputDidNotStart, {}});
            case Outcome::Closed: return fail(WidgetStatusSoundError{Kind::WorkerStopped, {}});
        }
    } catch (const std::exception& error) {
        return fail(WidgetStatusSoundError{Kind::AcknowledgementFailed, error.what()});
    }
    return fail(WidgetStatusSoundError{Kind::WorkerStopped, {}});
}

}  // namespace wrenfold::widget_status_sound
