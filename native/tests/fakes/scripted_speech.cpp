/*
 * Plays the platform's speech and audio objects for tests from one shared backend: what it hands
 * out keeps a reference to that backend, logs its use in `calls` and takes its answers from the
 * backend's fields. Results travel from `deliver_result` or `deliver_error` to the handler that
 * `start_task` stored, on the caller's own thread. Audio travels from `push_audio` through the
 * block that `install_tap` stored, and a request that receives it raises the counter. The backend
 * must outlive the objects made from it, since a task writes to it even in its destructor.
 */
#include "fakes/scripted_speech.h"

namespace wrenfold::tests {

class ScriptedBuffer final : public platform::AudioPcmBuffer {};

class ScriptedRequest final : public platform::SpeechRecognitionRequest {
public:
    explicit ScriptedRequest(ScriptedSpeechBackend& backend) : m_backend(backend) {}
    void set_reports_partial_results(bool partial) override {
        m_backend.calls.push_back(partial ? "partial results" : "final results only");
    }
    // Counted instead of logged, so pushing audio leaves the call list unchanged for tests that
    // compare it exactly.
    void append_audio(const platform::AudioPcmBuffer&) override { ++m_backend.m_appended; }
    void end_audio() override { m_backend.calls.push_back("end audio"); }

private:
    ScriptedSpeechBackend& m_backend;
};

class ScriptedTask final : public platform::SpeechRecognitionTask {
public:
    explicit ScriptedTask(ScriptedSpeechBackend& backend) : m_backend(backend) {}
    // Destruction is logged too, which lets a test check when a session let go of its task and
    // that it did so once.
    ~ScriptedTask() override { m_backend.calls.push_back("release session"); }
    void finish() override { m_backend.calls.push_back("finish"); }
    void cancel() override { m_backend.calls.push_back("cancel"); }

private:
    ScriptedSpeechBackend& m_backend;
};

class ScriptedRecognizer final : public platform::SpeechRecognizer {
public:
    ScriptedRecognizer(ScriptedSpeechBackend& backend, bool available) : m_backend(backend), m_available(available) {}
    [[nodiscard]] bool is_available() const override { return m_available; }
    [[nodiscard]] std::unique_ptr<platform::SpeechRecognitionTask> start_task(
        std::shared_ptr<platform::SpeechRecognitionRequest>, platform::SpeechResultHandler handler) override {
        m_backend.calls.push_back("task");
        // The handler is kept by the backend, not by the task, so a test can still deliver a late
        // answer after the task has been released. Its position here is the index the deliver
        // methods take.
        m_backend.handlers.push_back(std::move(handler));
        return std::make_unique<ScriptedTask>(m_backend);
    }

private:
    ScriptedSpeechBackend& m_backend;
    bool m_available;
};

class ScriptedInput final : public platform::AudioInputNode {
public:
    explicit ScriptedInput(ScriptedSpeechBackend& backend) : m_backend(backend) {}
    [[nodiscard]] platform::AudioInputFormat output_format(std::uint32_t) override { return m_backend.input_format; }
    void install_tap(std::uint32_t bus, std::uint32_t buffer_size, platform::AudioInputFormat,
                     platform::AudioTapBlock block) override;
    void remove_tap(std::uint32_t bus) override;

private:
    ScriptedSpeechBackend& m_backend;
};

class ScriptedEngine final : public platform::AudioEngine {
public:
    explicit ScriptedEngine(ScriptedSpeechBackend& backend) : m_backend(backend), m_input(backend) {}
    [[nodiscard]] platform::AudioInputNode& input_node() override { return m_input; }
    void prepare() override { m_backend.calls.push_back("prepare"); }
    [[nodiscard]] Result<void, platform::SpeechFrameworkError> start() override {
        m_backend.calls.push_back("start");
        // The call is already logged at this point, so a failed start appears in `calls` just like
        // a good one.
        if (m_backend.engine_start_error) return fail(*m_backend.engine_start_error);
        return {};
    }
    void stop() override { m_backend.calls.push_back("stop"); }

private:
    ScriptedSpeechBackend& m_backend;
    // The node lives inside the engine, so a reference from `input_node` is valid only as long as
    // the engine. The tap block is held by the backend and stays until `remove_tap`.
    ScriptedInput m_input;
};

void ScriptedInput::install_tap(std::uint32_t bus, std::uint32_t buffer_size, platform::AudioInputFormat,
                                platform::AudioTapBlock block) {
    m_backend.calls.push_back("tap " + std::to_string(bus) + " " + std::to_string(buffer_size));
    // There is one slot whatever the bus: a second install replaces the first block.
    m_backend.m_tap = std::move(block);
}

void ScriptedInput::remove_tap(std::uint32_t bus) {
    m_backend.calls.push_back("remove tap " + std::to_string(bus));
    m_backend.m_tap = nullptr;
}

void ScriptedSpeechBackend::deliver_result(std::size_t index, std::string transcript, bool is_final) {
    // `at` throws for an index whose task was never started, so a wrong index fails the test at
    // once.
    handlers.at(index)(platform::SpeechRecognitionResult{std::move(transcript), is_final}, std::nullopt);
}

void ScriptedSpeechBackend::deliver_error(std::size_t index, std::string domain, std::int64_t code) {
    handlers.at(index)(std::nullopt, platform::SpeechFrameworkError{std::move(domain), code});
}

bool ScriptedSpeechBackend::push_audio() {
    if (!m_tap) return false;
    m_tap(ScriptedBuffer{});
    return true;
}

void ScriptedSpeechBackend::request_speech_authorization(std::function<void(platform::SpeechAuthorization)> done) {
    calls.push_back("speech prompt");
    if (speech_prompt_answer) {
        // The answer arrives inside this call, before it returns, so the asking code must be ready
        // for it by then.
        done(*speech_prompt_answer);
    } else {
        open_speech_prompts.push_back(std::move(done));
    }
}

void ScriptedSpeechBackend::request_microphone_access(std::function<void(bool)> done) {
    calls.push_back("microphone prompt");
    if (microphone_prompt_answer) {
        done(*microphone_prompt_answer);
    } else {
        open_microphone_prompts.push_back(std::move(done));
    }
}

std::unique_ptr<platform::SpeechRecognizer> ScriptedSpeechBackend::recognizer(const std::string& locale) {
    calls.push_back("recognizer " + locale);
    const auto found = recognizers.find(locale);
    // An unlisted locale gives no recognizer at all, while one listed as false gives a recognizer
    // that says it is unavailable. Tests use the two to reach different errors.
    if (found == recognizers.end()) return nullptr;
    return std::make_unique<ScriptedRecognizer>(*this, found->second);
}

std::shared_ptr<platform::SpeechRecognitionRequest> ScriptedSpeechBackend::buffer_request() {
    return std::make_shared<ScriptedRequest>(*this);
}

std::unique_ptr<platform::AudioEngine> ScriptedSpeechBackend::audio_engine() {
    return std::make_unique<ScriptedEngine>(*this);
}

}  // namespace wrenfold::tests
