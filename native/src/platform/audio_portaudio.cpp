#include "platform/audio.h"

#include "platform/portaudio_library.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace wrenfold::platform {
namespace {

constexpr int most_channels = 2;

// One sound being played: its samples and how far it has got.
struct Voice {
    std::vector<float> samples;
    std::size_t played = 0;
};

// A stream on the default output whose callback mixes the sounds it was given. The stream starts
// only with them and completes once they have played, so a device that takes samples faster than
// real time (a file) receives the sounds and little else.
class PortAudioDevice final : public AudioDevice {
public:
    PortAudioDevice(portaudio::Session session, AudioFormat format)
        : m_session(std::move(session)), m_api(m_session.api()), m_format(format) {}
    ~PortAudioDevice() override {
        if (m_stream != nullptr) {
            // Stopping lets the buffers already handed to the device play out.
            (void)m_api.stop_stream(m_stream);
            (void)m_api.close_stream(m_stream);
        }
    }
    PortAudioDevice(const PortAudioDevice&) = delete;
    PortAudioDevice& operator=(const PortAudioDevice&) = delete;

    // Opens the stream; PortAudio's text on failure.
    [[nodiscard]] Result<void, std::string> open(PaDeviceIndex device, PaTime latency) {
        PaStreamParameters output{};
        output.device = device;
        output.channelCount = m_format.channels;
        output.sampleFormat = paFloat32;
        output.suggestedLatency = latency;
        const PaError error = m_api.open_stream(&m_stream, nullptr, &output, m_format.sample_rate,
                                                paFramesPerBufferUnspecified, paClipOff, &PortAudioDevice::mix, this);
        if (error != paNoError) {
            m_stream = nullptr;
            return fail(std::string(m_api.error_text(error)));
        }
        return {};
    }

    [[nodiscard]] AudioFormat format() const override { return m_format; }

    [[nodiscard]] Result<void, std::string> play(std::vector<std::vector<float>> sounds) override {
        // The stream is not running yet, so the callback cannot be reading the voices.
        for (auto& sound : sounds) m_voices.push_back(Voice{std::move(sound), 0});
        const PaError error = m_api.start_stream(m_stream);
        if (error != paNoError) return fail(std::string(m_api.error_text(error)));
        return {};
    }

private:
    // The audio thread's callback, the only user of the voices while the stream runs.
    static int mix(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void* self_pointer) {
        auto& self = *static_cast<PortAudioDevice*>(self_pointer);
        const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(self.m_format.channels);
        auto* out = static_cast<float*>(output);
        std::fill(out, out + count, 0.0F);
        bool playing = false;
        for (auto& voice : self.m_voices) {
            const std::size_t take = std::min(count, voice.samples.size() - voice.played);
            for (std::size_t i = 0; i < take; ++i) out[i] += voice.samples[voice.played + i];
            voice.played += take;
            playing = playing || voice.played < voice.samples.size();
        }
        return playing ? paContinue : paComplete;
    }

    portaudio::Session m_session;
    const portaudio::Api& m_api;
    AudioFormat m_format;
    PaStream* m_stream = nullptr;
    std::vector<Voice> m_voices;
};

class PortAudioOutput final : public AudioOutput {
public:
    [[nodiscard]] Result<std::unique_ptr<AudioDevice>, std::string> open_default() override {
        // A session per chime, so that a device plugged in since the last one is found.
        auto session = portaudio::Session::begin();
        if (!session) return fail(session.error());
        const portaudio::Api& api = session->api();
        const PaDeviceIndex device = api.default_output();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : api.device_info(device);
        if (info == nullptr || info->maxOutputChannels < 1) return fail(std::string("no default output device"));
        const AudioFormat format{std::min(info->maxOutputChannels, most_channels),
                                 info->defaultSampleRate > 0 ? info->defaultSampleRate : 48'000.0};
        // From here the device ends the session when it goes, opened or not.
        auto opened = std::make_unique<PortAudioDevice>(std::move(*session), format);
        if (auto stream = opened->open(device, info->defaultHighOutputLatency); !stream) return fail(stream.error());
        return std::unique_ptr<AudioDevice>(std::move(opened));
    }
};

}  // namespace

std::unique_ptr<AudioOutput> portaudio_output() { return std::make_unique<PortAudioOutput>(); }

}  // namespace wrenfold::platform
