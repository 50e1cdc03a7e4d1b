#pragma once

// On-device dictation: a speech recognizer fed from the microphone through an audio engine, and
// the two permissions it needs. The native speech sessions drive it through these operations,
// which follow the recognition and audio frameworks of desktops that have them: a recognizer for
// a locale, a request that takes audio buffers, a task that delivers results, an engine whose
// input node a tap reads. On Linux the recognizer is an on-device one for English (pocketsphinx
// with its US English model), fed from an audio capture source; tests drive the sessions through
// a scripted backend, or through the real recognizer fed from a file.
//
// Every call is made on the main thread, except the tap's block and a task's result handler,
// which the backend calls on threads of its own.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wrenfold::platform {

// Whether the user allowed speech recognition, or the microphone.
enum class SpeechAuthorization { NotDetermined, Denied, Restricted, Authorized };

// A failure as the frameworks report it: their error domain and code.
struct SpeechFrameworkError {
    std::string domain;
    std::int64_t code = 0;

    friend bool operator==(const SpeechFrameworkError&, const SpeechFrameworkError&) = default;
};

// The input node's format on a bus.
struct AudioInputFormat {
    double sample_rate = 0.0;
    std::uint32_t channel_count = 0;

    friend bool operator==(const AudioInputFormat&, const AudioInputFormat&) = default;
};

// One buffer of captured audio, owned by the backend; the tap hands it on without looking inside.
class AudioPcmBuffer {
public:
    virtual ~AudioPcmBuffer() = default;
};

// What a recognition task delivers: the best transcription of the whole utterance so far.
struct SpeechRecognitionResult {
    std::string formatted_transcript;
    bool is_final = false;

    friend bool operator==(const SpeechRecognitionResult&, const SpeechRecognitionResult&) = default;
};

// Called by the backend, on a thread of its own, with a result, an error or both.
using SpeechResultHandler =
    std::function<void(std::optional<SpeechRecognitionResult> result, std::optional<SpeechFrameworkError> error)>;

// A recognition request fed with buffers of audio.
class SpeechRecognitionRequest {
public:
    virtual ~SpeechRecognitionRequest() = default;
    virtual void set_reports_partial_results(bool partial) = 0;
    // Called from the tap's thread.
    virtual void append_audio(const AudioPcmBuffer& buffer) = 0;
    // No more audio comes.
    virtual void end_audio() = 0;
};

// A running recognition. Dropping it releases it without finishing or cancelling it.
class SpeechRecognitionTask {
public:
    virtual ~SpeechRecognitionTask() = default;
    // Deliver a final result for the audio it has.
    virtual void finish() = 0;
    virtual void cancel() = 0;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    [[nodiscard]] virtual bool is_available() const = 0;
    [[nodiscard]] virtual std::unique_ptr<SpeechRecognitionTask> start_task(
        std::shared_ptr<SpeechRecognitionRequest> request, SpeechResultHandler handler) = 0;
};

using AudioTapBlock = std::function<void(const AudioPcmBuffer& buffer)>;

class AudioInputNode {
public:
    virtual ~AudioInputNode() = default;
    [[nodiscard]] virtual AudioInputFormat output_format(std::uint32_t bus) = 0;
    virtual void install_tap(std::uint32_t bus, std::uint32_t buffer_size, AudioInputFormat format,
                             AudioTapBlock block) = 0;
    virtual void remove_tap(std::uint32_t bus) = 0;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    // Owned by the engine, alive as long as it is.
    [[nodiscard]] virtual AudioInputNode& input_node() = 0;
    virtual void prepare() = 0;
    [[nodiscard]] virtual Result<void, SpeechFrameworkError> start() = 0;
    virtual void stop() = 0;
};

class SpeechBackend {
public:
    virtual ~SpeechBackend() = default;

    // Whether this desktop offers recognition at all; nothing below is called when it does not.
    [[nodiscard]] virtual bool available() const = 0;

    [[nodiscard]] virtual SpeechAuthorization speech_authorization() = 0;
    // Asks the user; `done` runs once, on any thread, with the answer.
    virtual void request_speech_authorization(std::function<void(SpeechAuthorization)> done) = 0;

    // The microphone's authorisation; nothing when audio capture is unknown to the desktop.
    [[nodiscard]] virtual std::optional<SpeechAuthorization> microphone_authorization() = 0;
    // Asks the user; `done` runs once, on any thread, with whether access was granted.
    virtual void request_microphone_access(std::function<void(bool granted)> done) = 0;

    // A recognizer for the locale (a language tag such as "de-DE"); nothing when the desktop has
    // none for it.
    [[nodiscard]] virtual std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) = 0;
    [[nodiscard]] virtual std::shared_ptr<SpeechRecognitionRequest> buffer_request() = 0;
    [[nodiscard]] virtual std::unique_ptr<AudioEngine> audio_engine() = 0;
};

class AudioCaptureSource;

// The files of an on-device recognizer's model: the acoustic model's folder, the language model
// and the pronunciation dictionary.
struct RecognizerModel {
    std::filesystem::path acoustic_model;
    std::filesystem::path language_model;
    std::filesystem::path dictionary;
};

// The US English model that Debian's pocketsphinx-en-us installs.
[[nodiscard]] RecognizerModel installed_english_model();

// The backend over the on-device recognizer, fed from `source`. It offers recognition while the
// model's files are there, for English locales only. The recognizer's library is loaded, and the
// model read, by a thread of the backend's own when the first session starts, so that neither
// start-up nor the hook relay pays for them; every session after that reuses them. The microphone
// counts as authorised when the source's device can be opened (Linux asks no one).
[[nodiscard]] std::unique_ptr<SpeechBackend> on_device_speech_backend(std::unique_ptr<AudioCaptureSource> source,
                                                                      RecognizerModel model);

// This desktop's backend: on Linux the on-device recognizer over the default capture device.
[[nodiscard]] SpeechBackend& system_speech_backend();

}  // namespace wrenfold::platform
