#pragma once

// The default audio output, for the widget's short status chimes: opened once per chime with a
// mixer, given sounds that start playing at once and overlap, and closed again. On Linux it is
// PortAudio, loaded when the first chime opens the device, so that a process that never plays
// one (the hook relay above all) never maps the audio libraries. Tests use a sink that records
// what it was given.

#include "common/result.h"

#include <memory>
#include <string>
#include <vector>

namespace wrenfold::platform {

// The device's own format, which every sound is converted to before it is given.
struct AudioFormat {
    int channels = 0;
    double sample_rate = 0.0;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// An open output with a mixer. Closing it (dropping it) stops the output; what has not played by
// then is cut off. One thread uses it.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    [[nodiscard]] virtual AudioFormat format() const = 0;
    // Starts every sound (interleaved samples in the device's format, from -1 to 1) at the same
    // moment, mixed; the output falls silent once they have played. Called once; the error is
    // the audio layer's text of why the output would not start.
    [[nodiscard]] virtual Result<void, std::string> play(std::vector<std::vector<float>> sounds) = 0;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // The default output device, open; the error is the audio layer's text of why not.
    [[nodiscard]] virtual Result<std::unique_ptr<AudioDevice>, std::string> open_default() = 0;
};

// The desktop's default output through PortAudio ("libportaudio.so.2").
[[nodiscard]] std::unique_ptr<AudioOutput> portaudio_output();

}  // namespace wrenfold::platform
