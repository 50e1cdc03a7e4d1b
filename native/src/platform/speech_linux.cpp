#include "platform/speech.h"

namespace wrenfold::platform {
namespace {

// Linux offers no on-device recognizer and no desktop-wide microphone permission; the page's
// own speech recognition stays its only road.
class UnavailableSpeechBackend final : public SpeechBackend {
public:
    [[nodiscard]] bool available() const override { return false; }
    [[nodiscard]] SpeechAuthorization speech_authorization() override { return SpeechAuthorization::Denied; }
    void request_speech_authorization(std::function<void(SpeechAuthorization)> done) override {
        done(SpeechAuthorization::Denied);
    }
    [[nodiscard]] std::optional<SpeechAuthorization> microphone_authorization() override { return std::nullopt; }
    void request_microphone_access(std::function<void(bool)> done) override { done(false); }
    [[nodiscard]] std::unique_ptr<SpeechRecognizer> recognizer(const std::string&) override { return nullptr; }
    [[nodiscard]] std::shared_ptr<SpeechRecognitionRequest> buffer_request() override { return nullptr; }
    [[nodiscard]] std::unique_ptr<AudioEngine> audio_engine() override { return nullptr; }
};

}  // namespace

SpeechBackend& system_speech_backend() {
    static UnavailableSpeechBackend backend;
    return backend;
}

}  // namespace wrenfold::platform
