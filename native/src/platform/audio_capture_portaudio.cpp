#include "platform/audio_capture.h"

#include "common/thread_name.h"
#include "platform/portaudio_library.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace wrenfold::platform {
namespace {

// 64 ms at 16 kHz: the block the recognizer's tap is given.
constexpr unsigned long frames_per_block = 1024;

// Brings a device's own rate down to the recognizer's where the device cannot be opened at
// 16 kHz: each output sample is the mean of the input samples it covers, which also keeps out
// what lies above the new rate's band well enough for speech.
class RateReducer {
public:
    explicit RateReducer(double input_rate) : m_step(input_rate / capture_sample_rate) {}

    // The block's samples at 16 kHz, as many as it yields with what was left from the last one.
    [[nodiscard]] std::span<const std::int16_t> reduce(std::span<const std::int16_t> input) {
        m_output.clear();
        for (const std::int16_t sample : input) {
            m_sum += sample;
            m_count += 1.0;
            m_position += 1.0;
            if (m_position >= m_step) {
                m_position -= m_step;
                m_output.push_back(static_cast<std::int16_t>(std::lround(m_sum / m_count)));
                m_sum = 0.0;
                m_count = 0.0;
            }
        }
        return m_output;
    }

private:
    double m_step;
    double m_position = 0.0;
    double m_sum = 0.0;
    double m_count = 0.0;
    std::vector<std::int16_t> m_output;
};

// What the capture's thread and the audio callback share with the capture that started them.
struct CaptureState {
    std::function<void(std::span<const std::int16_t>)> deliver;
    std::function<void(const std::string&)> failed;
    std::optional<RateReducer> reducer;  // audio thread only
    std::mutex lock;
    std::condition_variable stopped_changed;
    bool stopped = false;

    // A failure after the stop has no one left to hear it.
    void fail(const std::string& why) {
        const std::scoped_lock hold(lock);
        if (!stopped) failed(why);
    }
};

int captured(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* state_pointer) {
    auto& state = *static_cast<CaptureState*>(state_pointer);
    if (input == nullptr) return paContinue;
    const std::span<const std::int16_t> block(static_cast<const std::int16_t*>(input), frames);
    // Under the lock that stop() takes, so that once stop() has returned no block reaches a
    // receiver that may already be gone; the device itself closes later, on the capture's thread.
    const std::scoped_lock hold(state.lock);
    if (state.stopped) return paComplete;
    state.deliver(state.reducer ? state.reducer->reduce(block) : block);
    return paContinue;
}

struct OpenStream {
    PaStream* stream = nullptr;
    double rate = 0.0;
};

// The default input at 16 kHz, else at the device's own rate; PortAudio's text when neither opens.
Result<OpenStream, std::string> open_default_input(const portaudio::Session& session, PaStreamCallback* callback,
                                                   void* user) {
    const portaudio::Api& api = session.api();
    const PaDeviceIndex device = api.default_input();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : api.device_info(device);
    if (info == nullptr || info->maxInputChannels < 1) return fail(std::string("no default input device"));
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = static_cast<int>(capture_channels);
    input.sampleFormat = paInt16;
    input.suggestedLatency = info->defaultLowInputLatency;
    PaError error = paNoError;
    for (const double rate : {capture_sample_rate, info->defaultSampleRate}) {
        if (!(rate > 0)) continue;
        PaStream* stream = nullptr;
        const unsigned long frames = static_cast<unsigned long>(
            std::lround(static_cast<double>(frames_per_block) * rate / capture_sample_rate));
        error = api.open_stream(&stream, &input, nullptr, rate, frames, paClipOff, callback, user);
        if (error == paNoError) return OpenStream{stream, rate};
    }
    return fail(session.error_text(error));
}

class PortAudioCapture final : public AudioCapture {
public:
    ~PortAudioCapture() override { stop(); }

    void start(std::function<void(std::span<const std::int16_t>)> deliver,
               std::function<void(const std::string&)> failed) override {
        if (m_state) return;
        m_state = std::make_shared<CaptureState>();
        m_state->deliver = std::move(deliver);
        m_state->failed = std::move(failed);
        // Opening a device can take a good part of a second (the sound server is asked, every card
        // probed), and closing it waits for the audio thread: both happen on this thread, which
        // keeps what it uses alive and ends by itself once the capture is stopped.
        std::thread([state = m_state] {
            common::name_current_thread("wrenfold-capture");
            run(*state);
        }).detach();
    }

    void stop() override {
        if (!m_state) return;
        const std::scoped_lock lock(m_state->lock);
        m_state->stopped = true;
        m_state->stopped_changed.notify_all();
    }

    [[nodiscard]] bool may_wait_for_recognizer() const override { return false; }

private:
    static void run(CaptureState& state) {
        auto session = portaudio::Session::begin();
        if (!session) return state.fail(session.error());
        auto opened = open_default_input(*session, &captured, &state);
        if (!opened) return state.fail(opened.error());
        if (opened->rate != capture_sample_rate) state.reducer.emplace(opened->rate);
        const portaudio::Api& api = session->api();
        if (const PaError error = api.start_stream(opened->stream); error != paNoError) {
            (void)api.close_stream(opened->stream);
            return state.fail(session->error_text(error));
        }
        {
            std::unique_lock lock(state.lock);
            state.stopped_changed.wait(lock, [&] { return state.stopped; });
        }
        // What the device still holds is not wanted: the recognizer has been told the audio ended.
        (void)api.abort_stream(opened->stream);
        (void)api.close_stream(opened->stream);
    }

    std::shared_ptr<CaptureState> m_state;
};

class PortAudioCaptureSource final : public AudioCaptureSource {
public:
    [[nodiscard]] CaptureAvailability probe() override {
        auto session = portaudio::Session::begin();
        if (!session) return CaptureAvailability::NoDevice;
        const portaudio::Api& api = session->api();
        const PaDeviceIndex device = api.default_input();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : api.device_info(device);
        if (info == nullptr || info->maxInputChannels < 1) return CaptureAvailability::NoDevice;
        // Opened and started, since a sound server may accept the stream and refuse only its
        // start; nothing is read from it.
        CaptureState idle;
        idle.deliver = [](std::span<const std::int16_t>) {};
        auto opened = open_default_input(*session, &captured, &idle);
        if (!opened) return CaptureAvailability::Refused;
        const PaError started = api.start_stream(opened->stream);
        if (started == paNoError) (void)api.abort_stream(opened->stream);
        (void)api.close_stream(opened->stream);
        return started == paNoError ? CaptureAvailability::Available : CaptureAvailability::Refused;
    }

    [[nodiscard]] std::unique_ptr<AudioCapture> capture() override { return std::make_unique<PortAudioCapture>(); }
};

}  // namespace

std::unique_ptr<AudioCaptureSource> portaudio_capture_source() { return std::make_unique<PortAudioCaptureSource>(); }

}  // namespace wrenfold::platform
