/*
 * Runs dictation sessions one at a time. A command is checked on the caller's thread and posted to
 * the main thread, where it starts, stops or cancels a session. Audio flows from the engine's tap
 * into the request; results and errors come back as posted work that emits events or closes the
 * session. Closing takes the session out of `m_current` first, then stops its audio, emits the
 * closing event and lets the parked start run, except after the watchdog, which fails the parked
 * start too.
 */
#include "native_speech/native_speech.h"

#include "common/one_slot.h"
#include "microphone_access/microphone_access.h"
#include "shell/shell.h"

#include <cstdio>
#include <thread>
#include <utility>

namespace wrenfold::native_speech {

// The one current session. Dropping it releases the recognizer, the engine, the request and the
// task; it emits nothing by itself.
struct NativeSpeechSessions::Session {
    // Members are destroyed in reverse order: the task goes first, then this reference to the
    // request, then the engine, and the recognizer last.
    std::string session_id;
    std::unique_ptr<platform::SpeechRecognizer> recognizer;
    std::unique_ptr<platform::AudioEngine> engine;
    platform::AudioInputNode* input = nullptr;  // the engine's
    // Shared with the tap, which appends buffers through its own copy of the pointer.
    std::shared_ptr<platform::SpeechRecognitionRequest> request;
    std::unique_ptr<platform::SpeechRecognitionTask> task;
    bool audio_stopped = false;  // tap removed, engine stopped, end of audio sent
    bool stopping = false;  // a stop or cancel was asked for

    // Safe to repeat: a stop calls it at once, and the closing that follows calls it again and
    // finds the flag set. The input, engine and request must be set, which `start_new_on_main`
    // ensures before a session becomes current. The tap is removed and the engine stopped before
    // the end of audio is sent, so that buffers do not follow the end mark.
    void stop_audio() {
        if (audio_stopped) return;
        input->remove_tap(0);
        engine->stop();
        request->end_audio();
        audio_stopped = true;
    }
};

namespace {

class ApplicationHost final : public SpeechHost {
public:
    explicit ApplicationHost(shell::AppHandle& app) : m_app(app) {}
    // The application's queue reports no refusal here, so with this host a command fails only for
    // a bad id or an unavailable backend.
    [[nodiscard]] bool post_to_main(std::function<void()> work) override {
        m_app.post_to_main(std::move(work));
        return true;
    }
    void emit(const NativeSpeechEvent& event) override { m_app.emit(speech_event_name, event.json()); }
    void start_timer(std::chrono::milliseconds delay, std::function<void()> work) override {
        // The application lives as long as the process, so the timer may outlive every session;
        // work that finds its session gone does nothing.
        std::thread([&app = m_app, delay, work = std::move(work)]() mutable {
            // The wait blocks just this detached thread. A timer has no way to be called off, so
            // its work must check for itself whether it still applies.
            std::this_thread::sleep_for(delay);
            app.post_to_main(std::move(work));
        }).detach();
    }
    void diagnose(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }

private:
    shell::AppHandle& m_app;
};

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::shared_ptr<SpeechHost> application_host(shell::AppHandle& app) { return std::make_shared<ApplicationHost>(app); }

NativeSpeechSessions::NativeSpeechSessions(platform::SpeechBackend& backend, std::shared_ptr<SpeechHost> host)
    : m_backend(backend), m_host(std::move(host)) {}

// Defined here because destroying the `unique_ptr` needs the complete `Session`, which the header
// only declares.
NativeSpeechSessions::~NativeSpeechSessions() = default;

std::shared_ptr<NativeSpeechSessions> NativeSpeechSessions::create(platform::SpeechBackend& backend,
                                                                   std::shared_ptr<SpeechHost> host) {
    // The constructor is private, out of reach of `make_shared`. A `shared_ptr` must own the
    // object, or `weak_from_this` would give the posted work nothing to lock.
    return std::shared_ptr<NativeSpeechSessions>(new NativeSpeechSessions(backend, std::move(host)));
}

// The common path of the three commands, run on the caller's thread; it reads neither cell. The
// posted work holds a weak pointer, so it does nothing once the sessions are gone, and the lock
// keeps them alive while it runs.
Result<void, NativeSpeechError> NativeSpeechSessions::post(std::string_view session_id,
                                                           std::function<void(NativeSpeechSessions&)> work) {
    if (!valid_session_id(session_id) || !m_backend.available()) return fail(NativeSpeechError::Unavailable);
    const bool posted = m_host->post_to_main([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
    if (!posted) return fail(NativeSpeechError::Unavailable);
    return {};
}

Result<void, NativeSpeechError> NativeSpeechSessions::schedule_start(std::string_view session_id,
                                                                     const std::optional<std::string>& language) {
    // The id is copied because the view may be gone by the time the main thread runs the work.
    return post(session_id, [id = std::string(session_id), tag = normalize_language(language)](auto& self) {
        self.start_on_main(id, tag);
    });
}

Result<void, NativeSpeechError> NativeSpeechSessions::schedule_stop(std::string_view session_id) {
    return post(session_id, [id = std::string(session_id)](auto& self) { self.stop_on_main(id); });
}

Result<void, NativeSpeechError> NativeSpeechSessions::schedule_cancel(std::string_view session_id) {
    return post(session_id, [id = std::string(session_id)](auto& self) { self.cancel_on_main(id); });
}

void NativeSpeechSessions::emit(NativeSpeechEvent event) { m_host->emit(event); }

// Emptying the cell here is what gives a session a single closing event: if a final result and an
// error are both queued, the first takes the session and the second finds nothing.
std::unique_ptr<NativeSpeechSessions::Session> NativeSpeechSessions::take_current(const std::string& session_id) {
    if (!m_current || m_current->session_id != session_id) return nullptr;
    return std::exchange(m_current, nullptr);
}

// Suppose "a" is running. A start of "b" parks "b" and asks "a" to stop; a start of "c" then sends
// "ended" for "b" and parks "c", and the repeated stop of "a" changes nothing. When "a" ends, "c"
// begins.
void NativeSpeechSessions::start_on_main(const std::string& session_id, const std::string& language) {
    if (!m_current) {
        start_new_on_main(session_id, language);
        return;
    }
    // Only one session runs: the new start waits for the current one to end, which is asked to
    // stop gracefully so its final result still arrives. An older parked start never started.
    if (m_parked) emit(NativeSpeechEvent::ended(m_parked->session_id));
    // Parked before the stop is asked for, so the ending of the running session finds it waiting.
    m_parked = ParkedStart{session_id, language};
    stop_on_main(m_current->session_id);
}

// Expects `m_current` to be empty. The refusals all come before the session is stored there, so
// dropping the local object is the whole cleanup and one error event closes the id.
void NativeSpeechSessions::start_new_on_main(const std::string& session_id, const std::string& language) {
    const auto refuse = [&](SpeechErrorKind kind) { emit(NativeSpeechEvent::failure(session_id, kind)); };
    if (m_backend.speech_authorization() != platform::SpeechAuthorization::Authorized) {
        return refuse(SpeechErrorKind::NotAllowed);
    }
    auto session = std::make_unique<Session>();
    session->session_id = session_id;
    session->recognizer = m_backend.recognizer(language);
    if (!session->recognizer) return refuse(SpeechErrorKind::LanguageNotSupported);
    if (!session->recognizer->is_available()) return refuse(SpeechErrorKind::ServiceUnavailable);
    session->request = m_backend.buffer_request();
    session->engine = m_backend.audio_engine();
    if (!session->request || !session->engine) return refuse(SpeechErrorKind::AudioCapture);
    // Interim results reach the page with `isFinal` false and leave the session running.
    session->request->set_reports_partial_results(true);
    session->input = &session->engine->input_node();
    const platform::AudioInputFormat format = session->input->output_format(0);
    // Checked before the tap is installed, because the tap is given this format. A rate of 0, or
    // 48000 with no channels, is refused.
    if (!(format.sample_rate > 0) || format.channel_count == 0) return refuse(SpeechErrorKind::AudioCapture);

    // The tap captures the request and not the session, so delivering audio touches no main-thread
    // state. At 48000 frames a second, 1024 frames are about 21 ms of sound.
    session->input->install_tap(
        0, tap_buffer_frames, format,
        [request = session->request](const platform::AudioPcmBuffer& buffer) { request->append_audio(buffer); });
    session->engine->prepare();
    // Started before the engine, so that recognition is ready when the first buffer arrives.
    session->task = session->recognizer->start_task(session->request, result_handler(session_id));
    Session* const started = session.get();
    // Stored before the engine starts, so that work posted by the task's handler can find the
    // session by its id. The raw pointer remains for starting the engine and for the comparison
    // below.
    m_current = std::move(session);

    auto engine_started = started->engine->start();
    if (!engine_started) {
        m_host->diagnose("[wrenfold][native-speech] audio engine start failed domain=" + engine_started.error().domain +
                         " code=" + std::to_string(engine_started.error().code));
        // If another session or none is current by now, this one has been closed elsewhere, and a
        // second closing event would break the one-per-start rule.
        if (m_current.get() == started) {
            // Taken out of the cell first, or `start_pending_if_idle` would see a running session
            // and leave the parked start waiting.
            const auto failed = std::exchange(m_current, nullptr);
            failed->stop_audio();
            if (failed->task) failed->task->cancel();
            emit(NativeSpeechEvent::failure(session_id, SpeechErrorKind::AudioCapture));
            start_pending_if_idle();
        }
        return;
    }
    // Sent only once the engine runs, so a start that fails sends its error without a "started"
    // before it.
    emit(NativeSpeechEvent::started(session_id));
    // The limit counts from the start, not from the last speech, and acts as a stop would.
    m_host->start_timer(session_limit, [weak = weak_from_this(), session_id] {
        // With no answer from the recognizer, a session started at 0 s is asked to stop at 30 s
        // and forced to end at 33 s. The weak pointer keeps the timer from prolonging the life of
        // the sessions.
        if (auto self = weak.lock()) self->stop_on_main(session_id);
    });
}

void NativeSpeechSessions::stop_on_main(const std::string& session_id) { begin_stopping(session_id, Ending::Finish); }

void NativeSpeechSessions::cancel_on_main(const std::string& session_id) { begin_stopping(session_id, Ending::Cancel); }

// Asks the current session to end but leaves it in `m_current` until a final result, a framework
// error or the watchdog closes it. A parked start has nothing running, so it is closed on the
// spot. Finish and cancel differ only in the call made on the task; the audio stops at once for
// both.
void NativeSpeechSessions::begin_stopping(const std::string& session_id, Ending ending) {
    if (m_parked && m_parked->session_id == session_id) {
        m_parked.reset();
        emit(NativeSpeechEvent::ended(session_id));
        return;
    }
    // An unknown id, or a session already stopping (no second watchdog), changes nothing.
    if (!m_current || m_current->session_id != session_id || m_current->stopping) return;
    // Set before the task is told, so that the cancellation error it may report is read as a
    // confirmation and not as a failure.
    m_current->stopping = true;
    m_current->stop_audio();
    if (m_current->task) {
        if (ending == Ending::Finish) {
            m_current->task->finish();
        } else {
            m_current->task->cancel();
        }
    }
    // A recognizer that never answers must not hold the session, or the start parked behind it,
    // for ever.
    m_host->start_timer(stop_watchdog, [weak = weak_from_this(), session_id] {
        // If the session closed within the 3 seconds, its id is no longer found and this does
        // nothing.
        if (auto self = weak.lock()) self->force_end_if_current(session_id);
    });
}

platform::SpeechResultHandler NativeSpeechSessions::result_handler(const std::string& session_id) {
    // Called on the framework's thread: it only posts. A result's event is posted before the end
    // its finality asks for, so a final result always precedes "ended".
    return [weak = weak_from_this(), host = m_host, session_id](std::optional<platform::SpeechRecognitionResult> result,
                                                                std::optional<platform::SpeechFrameworkError> error) {
        // The text and the flag are copied into the posted work, since `result` is gone when that
        // work runs.
        if (result) {
            (void)host->post_to_main(
                [host, session_id, transcript = result->formatted_transcript, is_final = result->is_final] {
                    host->emit(NativeSpeechEvent::result(session_id, transcript, is_final));
                });
            if (result->is_final) {
                (void)host->post_to_main([weak, session_id] {
                    if (auto self = weak.lock()) self->end_if_current(session_id);
                });
            }
        }
        // One call may carry both a result and an error. The error is posted last, so after a
        // final result it finds the session already closed.
        if (error) {
            (void)host->post_to_main([weak, session_id, domain = error->domain, code = error->code] {
                if (auto self = weak.lock()) self->handle_framework_error_if_current(session_id, domain, code);
            });
        }
    };
}

// The id is read again after the session is destroyed, so callers must pass a string of their own,
// as the posted work does, and not the session's member. The same holds for the two closings
// below.
void NativeSpeechSessions::end_if_current(const std::string& session_id) {
    auto session = take_current(session_id);
    if (!session) return;
    session->stop_audio();
    // Released before the parked start runs, so the old engine and recognizer are gone when the
    // next session asks for its own.
    session.reset();
    emit(NativeSpeechEvent::ended(session_id));
    start_pending_if_idle();
}

void NativeSpeechSessions::handle_framework_error_if_current(const std::string& session_id, const std::string& domain,
                                                             std::int64_t code) {
    auto session = take_current(session_id);
    if (!session) return;
    // Read while the session still exists, as it depends on `stopping`. NSURLErrorDomain with -999
    // closes a stopping session with "ended" and a running one with the error "aborted".
    const auto kind = native_error_for_event(domain, code, session->stopping);
    m_host->diagnose("[wrenfold][native-speech] framework error domain=" + domain + " code=" + std::to_string(code) +
                     " stopping=" + bool_text(session->stopping));
    session->stop_audio();
    // Without a kind the error confirms the requested stop, so there is no need to cancel the task
    // again.
    if (kind && session->task) session->task->cancel();
    session.reset();
    emit(kind ? NativeSpeechEvent::failure(session_id, *kind) : NativeSpeechEvent::ended(session_id));
    start_pending_if_idle();
}

// The watchdog's closing. With "a" stopping and "b" parked, both receive "service-unavailable" and
// both cells are left empty; the user has to start again.
void NativeSpeechSessions::force_end_if_current(const std::string& session_id) {
    auto session = take_current(session_id);
    if (!session) return;
    session->stop_audio();
    if (session->task) session->task->cancel();
    session.reset();
    emit(NativeSpeechEvent::failure(session_id, SpeechErrorKind::ServiceUnavailable));
    // The recognizer that failed to answer would fail the parked start too.
    if (auto parked = std::exchange(m_parked, std::nullopt)) {
        emit(NativeSpeechEvent::failure(parked->session_id, SpeechErrorKind::ServiceUnavailable));
    }
}

void NativeSpeechSessions::start_pending_if_idle() {
    if (m_current || !m_parked) return;
    // The cell is emptied before the start, so a parked start is tried once even if it is refused.
    // The local copy keeps both strings alive during the call.
    const ParkedStart parked = *std::exchange(m_parked, std::nullopt);
    start_new_on_main(parked.session_id, parked.language);
}

// A stopping session is still named here until its closing takes it out.
std::optional<std::string> NativeSpeechSessions::current_session_id() const {
    if (!m_current) return std::nullopt;
    return m_current->session_id;
}

std::optional<std::string> NativeSpeechSessions::parked_session_id() const {
    if (!m_parked) return std::nullopt;
    return m_parked->session_id;
}

namespace {

// The application's sessions over this desktop's backend; none when it offers no recognition.
// The application has one handle for the whole process, which the sessions' work keeps using.
NativeSpeechSessions* application_sessions(shell::AppHandle& app) {
    // Built once, by the first command, and thread-safe as a local static. Later calls reuse that
    // result, including a null one, so a backend unavailable at the first command stays so for the
    // process.
    static const std::shared_ptr<NativeSpeechSessions> sessions =
        platform::system_speech_backend().available()
            ? NativeSpeechSessions::create(platform::system_speech_backend(), application_host(app))
            : nullptr;
    return sessions.get();
}

}  // namespace

Result<void, NativeSpeechError> schedule_start(shell::AppHandle& app, std::string_view session_id,
                                               const std::optional<std::string>& language) {
    auto* sessions = application_sessions(app);
    if (sessions == nullptr) return fail(NativeSpeechError::Unavailable);
    return sessions->schedule_start(session_id, language);
}

Result<void, NativeSpeechError> schedule_stop(shell::AppHandle& app, std::string_view session_id) {
    auto* sessions = application_sessions(app);
    if (sessions == nullptr) return fail(NativeSpeechError::Unavailable);
    return sessions->schedule_stop(session_id);
}

Result<void, NativeSpeechError> schedule_cancel(shell::AppHandle& app, std::string_view session_id) {
    auto* sessions = application_sessions(app);
    if (sessions == nullptr) return fail(NativeSpeechError::Unavailable);
    return sessions->schedule_cancel(session_id);
}

// Blocks the calling thread, for up to twice `wait` when both questions are open: 60 seconds with
// the default. A settled status is answered without a prompt.
Result<bool, NativeSpeechError> request_access(platform::SpeechBackend& backend, std::chrono::milliseconds wait) {
    auto microphone = microphone_access::request_microphone_access(backend, wait);
    if (!microphone) return fail(NativeSpeechError::Unavailable);
    if (!*microphone) return false;
    const platform::SpeechAuthorization status = backend.speech_authorization();
    if (status != platform::SpeechAuthorization::NotDetermined)
        return status == platform::SpeechAuthorization::Authorized;
    auto [sender, receiver] = common::OneSlot<platform::SpeechAuthorization>::make();
    // The callback shares ownership of the sender, so an answer that comes after this function has
    // returned still has a valid object to call.
    backend.request_speech_authorization([sender = std::make_shared<decltype(sender)>(std::move(sender))](
                                             platform::SpeechAuthorization answer) { (void)sender->send(answer); });
    auto [outcome, answer] = receiver.receive(wait);
    // Silence is an error, while a refusal is a plain false below.
    if (outcome != common::OneSlot<platform::SpeechAuthorization>::Outcome::Received) {
        return fail(NativeSpeechError::Unavailable);
    }
    return *answer == platform::SpeechAuthorization::Authorized;
}

}  // namespace wrenfold::native_speech
