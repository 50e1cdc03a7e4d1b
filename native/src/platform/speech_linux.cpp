#include "platform/speech.h"

#include "common/dynamic_library.h"
#include "common/thread_name.h"
#include "platform/audio_capture.h"

#include <dlfcn.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace wrenfold::platform {
namespace {

// The sessions read a recognizer's failures in the speech frameworks' terms, so this recognizer
// reports its own in the same ones: each below is the code those frameworks give for the same
// trouble, and maps to the same closing kind.
const SpeechFrameworkError recognizer_unavailable{"SFSpeechErrorDomain", 1};
const SpeechFrameworkError capture_failed{"SFSpeechErrorDomain", 2};
const SpeechFrameworkError recognition_failed{"SFSpeechErrorDomain", 0};
const SpeechFrameworkError recognition_cancelled{"kLSRErrorDomain", 301};
const SpeechFrameworkError no_speech{"kAFAssistantErrorDomain", 1110};

constexpr const char* recognizer_library = "libpocketsphinx.so.3";
// How much audio the recognizer may hold unread from a source that waits for it; a microphone is
// never held back, and 30 s of it at most is a megabyte.
constexpr std::size_t waiting_source_backlog = 4 * 1024;
// How often the hypothesis is read while audio comes: reading it walks the search's lattice, so
// it is read every quarter of a second of audio rather than after every block.
constexpr std::size_t partial_interval_samples = static_cast<std::size_t>(capture_sample_rate) / 4;

bool model_present(const RecognizerModel& model) {
    std::error_code error;
    return std::filesystem::is_directory(model.acoustic_model, error) &&
           std::filesystem::is_regular_file(model.language_model, error) &&
           std::filesystem::is_regular_file(model.dictionary, error);
}

// The recognizer's entry points, in the library loaded at the first session. It stays loaded.
struct Sphinx {
    decltype(&err_set_logfp) set_log_file = nullptr;
    decltype(&ps_args) arguments = nullptr;
    decltype(&cmd_ln_init) make_config = nullptr;
    decltype(&cmd_ln_free_r) free_config = nullptr;
    decltype(&ps_init) make_decoder = nullptr;
    decltype(&ps_free) free_decoder = nullptr;
    decltype(&ps_start_utt) start_utterance = nullptr;
    decltype(&ps_process_raw) process = nullptr;
    decltype(&ps_get_hyp) hypothesis = nullptr;
    decltype(&ps_end_utt) end_utterance = nullptr;
};

std::optional<Sphinx> load_sphinx() {
    void* library = dlopen(recognizer_library, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    // Symbols of the library's own dependencies (the configuration and the log are the base
    // library's) are found through its handle too.
    Sphinx api;
    const bool bound = common::bind_symbol(library, "err_set_logfp", api.set_log_file) &&
                       common::bind_symbol(library, "ps_args", api.arguments) &&
                       common::bind_symbol(library, "cmd_ln_init", api.make_config) &&
                       common::bind_symbol(library, "cmd_ln_free_r", api.free_config) &&
                       common::bind_symbol(library, "ps_init", api.make_decoder) &&
                       common::bind_symbol(library, "ps_free", api.free_decoder) &&
                       common::bind_symbol(library, "ps_start_utt", api.start_utterance) &&
                       common::bind_symbol(library, "ps_process_raw", api.process) &&
                       common::bind_symbol(library, "ps_get_hyp", api.hypothesis) &&
                       common::bind_symbol(library, "ps_end_utt", api.end_utterance);
    if (!bound) return std::nullopt;
    return api;
}

// The loaded model, used by the recognition thread alone.
class Decoder {
public:
    [[nodiscard]] static std::unique_ptr<Decoder> load(const RecognizerModel& model) {
        auto api = load_sphinx();
        if (!api) return nullptr;
        // The recognizer logs every step of its work to standard error; none of it is ours to show.
        api->set_log_file(nullptr);
        cmd_ln_t* config = api->make_config(nullptr, api->arguments(), TRUE, "-hmm", model.acoustic_model.c_str(),
                                            "-lm", model.language_model.c_str(), "-dict", model.dictionary.c_str(),
                                            static_cast<const char*>(nullptr));
        if (config == nullptr) return nullptr;
        ps_decoder_t* decoder = api->make_decoder(config);
        if (decoder == nullptr) {
            (void)api->free_config(config);
            return nullptr;
        }
        return std::unique_ptr<Decoder>(new Decoder(*api, config, decoder));
    }
    ~Decoder() {
        (void)m_api.free_decoder(m_decoder);
        (void)m_api.free_config(m_config);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    [[nodiscard]] bool start() { return m_api.start_utterance(m_decoder) >= 0; }
    [[nodiscard]] bool process(std::span<const std::int16_t> samples) {
        return m_api.process(m_decoder, samples.data(), samples.size(), FALSE, FALSE) >= 0;
    }
    void end() { (void)m_api.end_utterance(m_decoder); }
    // The best hypothesis so far, as text to show: its first letter upper case, since the
    // recognizer writes every word in lower case.
    [[nodiscard]] std::string hypothesis() {
        std::int32_t score = 0;
        const char* words = m_api.hypothesis(m_decoder, &score);
        std::string text = words != nullptr ? words : "";
        if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        return text;
    }

private:
    Decoder(const Sphinx& api, cmd_ln_t* config, ps_decoder_t* decoder)
        : m_api(api), m_config(config), m_decoder(decoder) {}
    Sphinx m_api;
    cmd_ln_t* m_config;
    ps_decoder_t* m_decoder;
};

// A block of captured samples, or the capture's failure, as the engine's tap hands it on.
class CaptureBuffer final : public AudioPcmBuffer {
public:
    CaptureBuffer(std::span<const std::int16_t> samples, bool may_wait) : m_samples(samples), m_may_wait(may_wait) {}
    explicit CaptureBuffer(std::string failure) : m_failure(std::move(failure)) {}

    [[nodiscard]] std::span<const std::int16_t> samples() const { return m_samples; }
    [[nodiscard]] bool may_wait() const { return m_may_wait; }
    [[nodiscard]] const std::optional<std::string>& failure() const { return m_failure; }

private:
    std::span<const std::int16_t> m_samples;
    bool m_may_wait = false;
    std::optional<std::string> m_failure;
};

// The audio between the capture's thread and the recognition thread. Appending never waits for
// a microphone; a source that may wait is held while the recognizer is behind. Once the audio has
// ended or the request was closed, what still comes is dropped.
class CaptureRequest final : public SpeechRecognitionRequest {
public:
    struct Samples {
        std::vector<std::int16_t> samples;
    };
    struct Ended {};
    struct Failed {};
    struct Closed {};
    using Next = std::variant<Samples, Ended, Failed, Closed>;

    void set_reports_partial_results(bool partial) override { m_partial = partial; }
    [[nodiscard]] bool reports_partial_results() const { return m_partial; }

    void append_audio(const AudioPcmBuffer& buffer) override {
        const auto* capture = dynamic_cast<const CaptureBuffer*>(&buffer);
        if (capture == nullptr) return;
        std::unique_lock lock(m_lock);
        if (capture->failure()) {
            m_failed = true;
            m_changed.notify_all();
            return;
        }
        if (capture->may_wait()) {
            m_changed.wait(lock, [&] { return m_queued < waiting_source_backlog || m_ended || m_closed; });
        }
        if (m_ended || m_closed) return;
        m_blocks.emplace_back(capture->samples().begin(), capture->samples().end());
        m_queued += capture->samples().size();
        m_changed.notify_all();
    }

    void end_audio() override {
        const std::scoped_lock lock(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }

    // No more audio is wanted: the recognition was cancelled or let go.
    void close() {
        const std::scoped_lock lock(m_lock);
        m_closed = true;
        m_changed.notify_all();
    }

    // The recognition thread's next piece of work, waiting for it. Audio that came before the end
    // is taken first; a closing or a failure is taken at once.
    [[nodiscard]] Next next() {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return !m_blocks.empty() || m_ended || m_failed || m_closed; });
        if (m_closed) return Closed{};
        if (m_failed) return Failed{};
        if (m_blocks.empty()) return Ended{};
        Samples taken{std::move(m_blocks.front())};
        m_blocks.pop_front();
        m_queued -= taken.samples.size();
        m_changed.notify_all();
        return taken;
    }

private:
    std::atomic<bool> m_partial = false;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::vector<std::int16_t>> m_blocks;
    std::size_t m_queued = 0;
    bool m_ended = false;
    bool m_failed = false;
    bool m_closed = false;
};

// One recognition, from the task's start to its last word to the handler.
struct Recognition {
    std::shared_ptr<CaptureRequest> request;
    SpeechResultHandler handler;
    // A cancel still reports that it was cancelled; a task let go reports nothing more.
    std::atomic<bool> cancelled = false;
    std::atomic<bool> released = false;

    void report(std::optional<SpeechRecognitionResult> result, std::optional<SpeechFrameworkError> error) {
        if (released) return;
        handler(std::move(result), std::move(error));
    }
};

// The thread that loads the model at its first recognition and then runs every recognition, one
// at a time, in the order their tasks started. Owns the decoder; nothing else touches it.
class RecognitionThread {
public:
    explicit RecognitionThread(RecognizerModel model) : m_model(std::move(model)) {}
    ~RecognitionThread() {
        {
            const std::scoped_lock lock(m_lock);
            m_stopping = true;
            for (const auto& waiting : m_queue) waiting->request->close();
            if (m_running) m_running->request->close();
        }
        m_wake.notify_all();
    }
    RecognitionThread(const RecognitionThread&) = delete;
    RecognitionThread& operator=(const RecognitionThread&) = delete;

    void submit(std::shared_ptr<Recognition> recognition) {
        const std::scoped_lock lock(m_lock);
        m_queue.push_back(std::move(recognition));
        if (!m_thread.joinable()) m_thread = std::jthread([this] { run(); });
        m_wake.notify_all();
    }

private:
    void run() {
        common::name_current_thread("wrenfold-speech");
        for (;;) {
            std::shared_ptr<Recognition> recognition;
            {
                std::unique_lock lock(m_lock);
                m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
                if (m_stopping) return;
                recognition = std::move(m_queue.front());
                m_queue.pop_front();
                m_running = recognition;
            }
            recognise(*recognition);
            const std::scoped_lock lock(m_lock);
            m_running.reset();
        }
    }

    void recognise(Recognition& recognition) {
        if (!m_loaded) {
            m_decoder = Decoder::load(m_model);
            m_loaded = true;
        }
        if (!m_decoder) return recognition.report(std::nullopt, recognizer_unavailable);
        if (!m_decoder->start()) return recognition.report(std::nullopt, recognition_failed);
        std::string partial;
        std::size_t unread = 0;
        for (;;) {
            auto next = recognition.request->next();
            if (auto* audio = std::get_if<CaptureRequest::Samples>(&next)) {
                if (!m_decoder->process(audio->samples)) {
                    m_decoder->end();
                    return recognition.report(std::nullopt, recognition_failed);
                }
                unread += audio->samples.size();
                if (unread >= partial_interval_samples && recognition.request->reports_partial_results()) {
                    unread = 0;
                    std::string heard = m_decoder->hypothesis();
                    if (!heard.empty() && heard != partial) {
                        partial = heard;
                        recognition.report(SpeechRecognitionResult{heard, false}, std::nullopt);
                    }
                }
                continue;
            }
            m_decoder->end();
            if (std::holds_alternative<CaptureRequest::Failed>(next)) {
                return recognition.report(std::nullopt, capture_failed);
            }
            if (std::holds_alternative<CaptureRequest::Closed>(next)) {
                if (recognition.cancelled) recognition.report(std::nullopt, recognition_cancelled);
                return;
            }
            std::string heard = m_decoder->hypothesis();
            if (heard.empty()) return recognition.report(std::nullopt, no_speech);
            return recognition.report(SpeechRecognitionResult{std::move(heard), true}, std::nullopt);
        }
    }

    RecognizerModel m_model;
    bool m_loaded = false;  // recognition thread only
    std::unique_ptr<Decoder> m_decoder;  // recognition thread only
    std::mutex m_lock;  // guards what follows
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Recognition>> m_queue;
    std::shared_ptr<Recognition> m_running;
    bool m_stopping = false;
    // Started with the first recognition; joined when the backend goes, last of all.
    std::jthread m_thread;
};

class OnDeviceTask final : public SpeechRecognitionTask {
public:
    explicit OnDeviceTask(std::shared_ptr<Recognition> recognition) : m_recognition(std::move(recognition)) {}
    ~OnDeviceTask() override {
        m_recognition->released = true;
        m_recognition->request->close();
    }
    OnDeviceTask(const OnDeviceTask&) = delete;
    OnDeviceTask& operator=(const OnDeviceTask&) = delete;

    // The final result comes once the audio that was sent has been heard.
    void finish() override { m_recognition->request->end_audio(); }
    void cancel() override {
        m_recognition->cancelled = true;
        m_recognition->request->close();
    }

private:
    std::shared_ptr<Recognition> m_recognition;
};

class OnDeviceRecognizer final : public SpeechRecognizer {
public:
    OnDeviceRecognizer(RecognitionThread& thread, bool available) : m_thread(thread), m_available(available) {}
    [[nodiscard]] bool is_available() const override { return m_available; }
    [[nodiscard]] std::unique_ptr<SpeechRecognitionTask> start_task(std::shared_ptr<SpeechRecognitionRequest> request,
                                                                    SpeechResultHandler handler) override {
        auto capture = std::dynamic_pointer_cast<CaptureRequest>(request);
        if (!capture) {
            handler(std::nullopt, recognition_failed);
            return nullptr;
        }
        auto recognition = std::make_shared<Recognition>();
        recognition->request = std::move(capture);
        recognition->handler = std::move(handler);
        m_thread.submit(recognition);
        return std::make_unique<OnDeviceTask>(std::move(recognition));
    }

private:
    RecognitionThread& m_thread;
    bool m_available;
};

// The tap and the capture's callbacks meet here; the capture's thread reads the tap under the
// lock and calls it outside, so that removing it never waits for a block being handed over.
struct TapSlot {
    std::mutex lock;
    std::shared_ptr<AudioTapBlock> block;

    [[nodiscard]] std::shared_ptr<AudioTapBlock> current() {
        const std::scoped_lock hold(lock);
        return block;
    }
};

class CaptureInput final : public AudioInputNode {
public:
    explicit CaptureInput(std::shared_ptr<TapSlot> slot) : m_slot(std::move(slot)) {}
    [[nodiscard]] AudioInputFormat output_format(std::uint32_t) override {
        return {capture_sample_rate, capture_channels};
    }
    void install_tap(std::uint32_t, std::uint32_t, AudioInputFormat, AudioTapBlock block) override {
        const std::scoped_lock hold(m_slot->lock);
        m_slot->block = std::make_shared<AudioTapBlock>(std::move(block));
    }
    void remove_tap(std::uint32_t) override {
        const std::scoped_lock hold(m_slot->lock);
        m_slot->block.reset();
    }

private:
    std::shared_ptr<TapSlot> m_slot;
};

class CaptureEngine final : public AudioEngine {
public:
    explicit CaptureEngine(std::unique_ptr<AudioCapture> capture)
        : m_capture(std::move(capture)), m_slot(std::make_shared<TapSlot>()), m_input(m_slot) {}
    ~CaptureEngine() override { stop(); }
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    [[nodiscard]] AudioInputNode& input_node() override { return m_input; }
    void prepare() override {}

    // The device opens on the capture's own thread; a device that will not open reaches the
    // recognition as the capture's failure, and so the session as an audio capture error.
    [[nodiscard]] Result<void, SpeechFrameworkError> start() override {
        if (m_started) return {};
        m_started = true;
        const bool may_wait = m_capture->may_wait_for_recognizer();
        m_capture->start(
            [slot = m_slot, may_wait](std::span<const std::int16_t> samples) {
                if (auto tap = slot->current()) (*tap)(CaptureBuffer(samples, may_wait));
            },
            [slot = m_slot](const std::string& why) {
                if (auto tap = slot->current()) (*tap)(CaptureBuffer(why));
            });
        return {};
    }
    void stop() override {
        if (!m_started || m_stopped) return;
        m_stopped = true;
        m_capture->stop();
    }

private:
    std::unique_ptr<AudioCapture> m_capture;
    std::shared_ptr<TapSlot> m_slot;
    CaptureInput m_input;
    bool m_started = false;
    bool m_stopped = false;
};

// English in any region: the model is US English, and a speaker of another variety is still
// better heard by it than refused.
bool english(const std::string& locale) {
    const std::string language = locale.substr(0, locale.find('-'));
    return language.size() == 2 && std::tolower(static_cast<unsigned char>(language[0])) == 'e' &&
           std::tolower(static_cast<unsigned char>(language[1])) == 'n';
}

class OnDeviceSpeechBackend final : public SpeechBackend {
public:
    OnDeviceSpeechBackend(std::unique_ptr<AudioCaptureSource> source, RecognizerModel model)
        : m_source(std::move(source)), m_model(model), m_thread(std::move(model)) {}

    [[nodiscard]] bool available() const override { return model_present(m_model); }
    // Linux asks no one before recognising speech on the device itself.
    [[nodiscard]] SpeechAuthorization speech_authorization() override { return SpeechAuthorization::Authorized; }
    void request_speech_authorization(std::function<void(SpeechAuthorization)> done) override {
        done(SpeechAuthorization::Authorized);
    }
    // No one is asked for the microphone either: it is authorised when it can be opened. A device
    // that refuses counts as a refusal, no device at all as audio capture unknown here.
    [[nodiscard]] std::optional<SpeechAuthorization> microphone_authorization() override {
        switch (m_source->probe()) {
            case CaptureAvailability::Available: return SpeechAuthorization::Authorized;
            case CaptureAvailability::Refused: return SpeechAuthorization::Denied;
            case CaptureAvailability::NoDevice: return std::nullopt;
        }
        return std::nullopt;
    }
    void request_microphone_access(std::function<void(bool)> done) override {
        done(microphone_authorization() == SpeechAuthorization::Authorized);
    }
    [[nodiscard]] std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
        if (!english(locale)) return nullptr;
        return std::make_unique<OnDeviceRecognizer>(m_thread, model_present(m_model));
    }
    [[nodiscard]] std::shared_ptr<SpeechRecognitionRequest> buffer_request() override {
        return std::make_shared<CaptureRequest>();
    }
    [[nodiscard]] std::unique_ptr<AudioEngine> audio_engine() override {
        auto capture = m_source->capture();
        if (!capture) return nullptr;
        return std::make_unique<CaptureEngine>(std::move(capture));
    }

private:
    std::unique_ptr<AudioCaptureSource> m_source;
    RecognizerModel m_model;
    RecognitionThread m_thread;
};

std::unique_ptr<AudioCaptureSource> system_capture_source() {
#ifdef WRENFOLD_TEST_AUDIO_FILE
    // Test builds only: the end-to-end tests dictate from a file, at a microphone's pace.
    if (const char* file = std::getenv("WRENFOLD_TEST_SPEECH_WAV"); file != nullptr && *file != '\0') {
        return wav_file_capture_source({file, FilePace::RealTime, false});
    }
#endif
    return portaudio_capture_source();
}

}  // namespace

RecognizerModel installed_english_model() {
    const std::filesystem::path folder = "/usr/share/pocketsphinx/model/en-us";
    return {folder / "en-us", folder / "en-us.lm.bin", folder / "cmudict-en-us.dict"};
}

std::unique_ptr<SpeechBackend> on_device_speech_backend(std::unique_ptr<AudioCaptureSource> source,
                                                        RecognizerModel model) {
    return std::make_unique<OnDeviceSpeechBackend>(std::move(source), std::move(model));
}

SpeechBackend& system_speech_backend() {
    static const std::unique_ptr<SpeechBackend> backend = on_device_speech_backend(system_capture_source(),
                                                                                   installed_english_model());
    return *backend;
}

}  // namespace wrenfold::platform
