#include "platform/audio.h"

#include "common/dynamic_library.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace wrenfold::platform {
namespace {

constexpr const char* portaudio_library = "libportaudio.so.2";
constexpr int most_channels = 2;

// PortAudio's entry points, looked up once in the library loaded at the first chime. The library
// stays loaded: its host APIs keep threads and state of their own between streams.
struct PortAudio {
    decltype(&Pa_Initialize) initialize = nullptr;
    decltype(&Pa_Terminate) terminate = nullptr;
    decltype(&Pa_GetErrorText) error_text = nullptr;
    decltype(&Pa_GetDefaultOutputDevice) default_output = nullptr;
    decltype(&Pa_GetDeviceInfo) device_info = nullptr;
    decltype(&Pa_OpenStream) open_stream = nullptr;
    decltype(&Pa_StartStream) start_stream = nullptr;
    decltype(&Pa_StopStream) stop_stream = nullptr;
    decltype(&Pa_CloseStream) close_stream = nullptr;
};

void ignore_alsa_report(const char*, int, const char*, int, const char*, ...) {}

// The sound servers' client libraries that PortAudio's host APIs load write their complaints
// (no server to connect to, no card) to standard error on every chime; the chime's own answer
// says what went wrong, so their reporting is turned off.
void silence_audio_libraries() {
    if (void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD)) {
        using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetErrorHandler = int (*)(ErrorHandler);
        if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) {
            set(&ignore_alsa_report);
        }
    }
    if (void* jack = dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        using Reporter = void (*)(const char*);
        using SetReporter = void (*)(Reporter);
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (auto set = reinterpret_cast<SetReporter>(dlsym(jack, name))) set([](const char*) {});
        }
    }
}

// The loaded library, or the loader's text of why it could not be loaded.
const Result<PortAudio, std::string>& load_portaudio() {
    static const Result<PortAudio, std::string> loaded = []() -> Result<PortAudio, std::string> {
        void* library = dlopen(portaudio_library, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            return fail(std::string(why != nullptr ? why : portaudio_library));
        }
        PortAudio api;
        const bool bound = common::bind_symbol(library, "Pa_Initialize", api.initialize) &&
                           common::bind_symbol(library, "Pa_Terminate", api.terminate) &&
                           common::bind_symbol(library, "Pa_GetErrorText", api.error_text) &&
                           common::bind_symbol(library, "Pa_GetDefaultOutputDevice", api.default_output) &&
                           common::bind_symbol(library, "Pa_GetDeviceInfo", api.device_info) &&
                           common::bind_symbol(library, "Pa_OpenStream", api.open_stream) &&
                           common::bind_symbol(library, "Pa_StartStream", api.start_stream) &&
                           common::bind_symbol(library, "Pa_StopStream", api.stop_stream) &&
                           common::bind_symbol(library, "Pa_CloseStream", api.close_stream);
        if (!bound) return fail(std::string(portaudio_library) + " lacks PortAudio's functions");
        silence_audio_libraries();
        return api;
    }();
    return loaded;
}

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
    PortAudioDevice(const PortAudio& api, AudioFormat format) : m_api(api), m_format(format) {}
    ~PortAudioDevice() override {
        if (m_stream != nullptr) {
            // Stopping lets the buffers already handed to the device play out.
            (void)m_api.stop_stream(m_stream);
            (void)m_api.close_stream(m_stream);
        }
        (void)m_api.terminate();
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

    const PortAudio& m_api;
    AudioFormat m_format;
    PaStream* m_stream = nullptr;
    std::vector<Voice> m_voices;
};

class PortAudioOutput final : public AudioOutput {
public:
    [[nodiscard]] Result<std::unique_ptr<AudioDevice>, std::string> open_default() override {
        const auto& loaded = load_portaudio();
        if (!loaded) return fail(loaded.error());
        const PortAudio& api = *loaded;
        // Initialised per chime, so that a device plugged in since the last one is found.
        const PaError initialised = api.initialize();
        if (initialised != paNoError) return fail(std::string(api.error_text(initialised)));
        const PaDeviceIndex device = api.default_output();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : api.device_info(device);
        if (info == nullptr || info->maxOutputChannels < 1) {
            (void)api.terminate();
            return fail(std::string("no default output device"));
        }
        const AudioFormat format{std::min(info->maxOutputChannels, most_channels),
                                 info->defaultSampleRate > 0 ? info->defaultSampleRate : 48'000.0};
        // From here the device terminates PortAudio when it goes, opened or not.
        auto opened = std::make_unique<PortAudioDevice>(api, format);
        if (auto stream = opened->open(device, info->defaultHighOutputLatency); !stream) return fail(stream.error());
        return std::unique_ptr<AudioDevice>(std::move(opened));
    }
};

}  // namespace

std::unique_ptr<AudioOutput> portaudio_output() { return std::make_unique<PortAudioOutput>(); }

}  // namespace wrenfold::platform
