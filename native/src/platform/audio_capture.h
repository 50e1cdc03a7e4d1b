#pragma once

// Where dictation's audio comes from: the microphone in the product, a WAV file in tests. Every
// source delivers what the recognizer takes, 16 kHz mono 16-bit samples, in blocks on a thread of
// its own, so that neither opening a device nor reading a file ever runs on the main thread.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wrenfold::platform {

inline constexpr double capture_sample_rate = 16'000.0;
inline constexpr std::uint32_t capture_channels = 1;

// Whether a capture device can be opened now.
enum class CaptureAvailability {
    Available,
    // There is a device, but it, or the sound server in front of it, refused to open.
    Refused,
    // No capture device at all, or no audio layer to find one with.
    NoDevice,
};

// One capture, started once and stopped once, by one thread.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;

    // Returns at once. From then on the capture's own thread calls `deliver` with each block, or
    // `failed` once, with the audio layer's text, when the capture cannot start or go on; nothing
    // comes after `failed`. A block being handed over while `stop` runs may still arrive after it;
    // the receiver drops it.
    virtual void start(std::function<void(std::span<const std::int16_t>)> deliver,
                       std::function<void(const std::string&)> failed) = 0;
    // Returns without waiting for the device: closing it finishes on the capture's thread. A
    // microphone delivers nothing once it has returned.
    virtual void stop() = 0;
    // Whether the source may wait inside `deliver` until the recognizer has taken the block: a
    // file read as fast as the recognizer goes may, a microphone never may.
    [[nodiscard]] virtual bool may_wait_for_recognizer() const = 0;
};

class AudioCaptureSource {
public:
    virtual ~AudioCaptureSource() = default;
    // Opens and closes the default capture device to see whether it can be had; it may take a
    // while, so never call it on the main thread.
    [[nodiscard]] virtual CaptureAvailability probe() = 0;
    [[nodiscard]] virtual std::unique_ptr<AudioCapture> capture() = 0;
};

// The default capture device through PortAudio ("libportaudio.so.2", loaded at the first probe or
// capture), at 16 kHz mono; PortAudio converts from the device's own rate where it must.
[[nodiscard]] std::unique_ptr<AudioCaptureSource> portaudio_capture_source();

// How a file source hands its samples over.
enum class FilePace {
    // As a microphone would: each block when its time has come.
    RealTime,
    // Each block as soon as the recognizer has taken the one before.
    AsFastAsTaken,
};

// A WAV file (16 kHz, mono, 16-bit PCM) as the microphone, for tests: played once, or over and
// over without end. A file that cannot be read fails the capture; the probe reports it available
// when the file is there.
struct WavFileSourceOptions {
    std::filesystem::path file;
    FilePace pace = FilePace::AsFastAsTaken;
    bool loop = false;
};
[[nodiscard]] std::unique_ptr<AudioCaptureSource> wav_file_capture_source(WavFileSourceOptions options);

// The samples of a WAV file of the capture's format; the text says why it is not one.
[[nodiscard]] Result<std::vector<std::int16_t>, std::string> read_capture_wav(const std::filesystem::path& file);

}  // namespace wrenfold::platform
