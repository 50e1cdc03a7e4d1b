#pragma once

// A speech backend whose answers the test sets and whose every call it records, standing in for
// a desktop's recognizer, audio engine and permissions. The test delivers the recognizer's
// results and errors through the handler of the task it started, on the test's own thread as a
// framework would on one of its own.

#include "platform/speech.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::tests {

class ScriptedSpeechBackend final : public platform::SpeechBackend {
public:
    // ---- What it answers ----
    bool offered = true;
    platform::SpeechAuthorization speech_status = platform::SpeechAuthorization::Authorized;
    std::optional<platform::SpeechAuthorization> microphone_status = platform::SpeechAuthorization::Authorized;
    // The answers to the two prompts; nothing leaves the prompt unanswered.
    std::optional<platform::SpeechAuthorization> speech_prompt_answer;
    std::optional<bool> microphone_prompt_answer;
    // Locales with a recognizer, and whether each is available.
    std::map<std::string, bool> recognizers{{"en-US", true}, {"de-DE", true}};
    platform::AudioInputFormat input_format{48'000.0, 1};
    std::optional<platform::SpeechFrameworkError> engine_start_error;

    // ---- What it saw ----
    // One line per call, in order: "recognizer de-DE", "tap 0 1024", "prepare", "start",
    // "task", "remove tap 0", "stop", "end audio", "finish", "cancel", "speech prompt",
    // "microphone prompt", "release session".
    std::vector<std::string> calls;
    // The handler of each task started, in order.
    std::vector<platform::SpeechResultHandler> handlers;

    // Delivers a result or an error to the `index`-th task's handler.
    void deliver_result(std::size_t index, std::string transcript, bool is_final);
    void deliver_error(std::size_t index, std::string domain, std::int64_t code);
    // Pushes one buffer through the installed tap; false when there is none.
    bool push_audio();
    [[nodiscard]] std::size_t appended_buffers() const { return m_appended; }

    [[nodiscard]] bool available() const override { return offered; }
    [[nodiscard]] platform::SpeechAuthorization speech_authorization() override { return speech_status; }
    void request_speech_authorization(std::function<void(platform::SpeechAuthorization)> done) override;
    [[nodiscard]] std::optional<platform::SpeechAuthorization> microphone_authorization() override {
        return microphone_status;
    }
    void request_microphone_access(std::function<void(bool)> done) override;
    [[nodiscard]] std::unique_ptr<platform::SpeechRecognizer> recognizer(const std::string& locale) override;
    [[nodiscard]] std::shared_ptr<platform::SpeechRecognitionRequest> buffer_request() override;
    [[nodiscard]] std::unique_ptr<platform::AudioEngine> audio_engine() override;

    // Prompts that were never answered keep their callbacks here, as a system prompt left open.
    std::vector<std::function<void(platform::SpeechAuthorization)>> open_speech_prompts;
    std::vector<std::function<void(bool)>> open_microphone_prompts;

private:
    friend class ScriptedEngine;
    friend class ScriptedRequest;
    friend class ScriptedInput;
    platform::AudioTapBlock m_tap;
    std::size_t m_appended = 0;
};

}  // namespace wrenfold::tests
