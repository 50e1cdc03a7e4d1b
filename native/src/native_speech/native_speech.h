#pragma once

// On-device dictation for the page's voice input: recognition sessions named by ids the page
// chooses, followed through one event, "vellumgate://native-speech". At most one session runs;
// a start that arrives meanwhile is parked and begins once the running one has ended. Every
// accepted start gets exactly one closing event for its id, "ended" or "error" (a start that
// reuses the running session's id is the one exception). All session state lives on the main
// thread; the commands only check their arguments and post work there.

#include "common/result.h"
#include "native_speech/errors.h"
#include "platform/speech.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::shell {
class AppHandle;
}

namespace wrenfold::native_speech {

inline constexpr std::string_view speech_event_name = "vellumgate://native-speech";
inline constexpr std::string_view default_language = "en-US";
inline constexpr std::size_t max_session_id_bytes = 80;
inline constexpr std::size_t max_language_bytes = 35;
inline constexpr std::chrono::seconds session_limit{30};
inline constexpr std::chrono::seconds stop_watchdog{3};
inline constexpr std::chrono::seconds access_wait{30};
inline constexpr std::uint32_t tap_buffer_frames = 1024;

// The closing kinds of a failed session, the whole set the backend emits.
enum class SpeechErrorKind {
    NotAllowed,
    ServiceUnavailable,
    AudioCapture,
    LanguageNotSupported,
    Aborted,
    Network,
    NoSpeech,
    RecognitionFailed,
};

[[nodiscard]] std::string_view speech_error_text(SpeechErrorKind kind);

// The payload of "vellumgate://native-speech".
struct NativeSpeechEvent {
    enum class Kind { Started, Result, Ended, Error };
    std::string session_id;
    Kind kind = Kind::Started;
    std::string transcript;  // with a result only
    bool is_final = false;  // with a result only
    SpeechErrorKind error = SpeechErrorKind::RecognitionFailed;  // with an error only

    [[nodiscard]] static NativeSpeechEvent started(std::string session_id);
    [[nodiscard]] static NativeSpeechEvent result(std::string session_id, std::string transcript, bool is_final);
    [[nodiscard]] static NativeSpeechEvent ended(std::string session_id);
    [[nodiscard]] static NativeSpeechEvent failure(std::string session_id, SpeechErrorKind error);

    // {"sessionId", "kind", then "transcript" and "isFinal" for a result, "error" for an error}.
    [[nodiscard]] std::string json() const;
    friend bool operator==(const NativeSpeechEvent&, const NativeSpeechEvent&) = default;
};

// 1 to 80 bytes, each an ASCII letter, digit, "_" or "-".
[[nodiscard]] bool valid_session_id(std::string_view session_id);
// The language tag to recognise: the argument trimmed of white space, when it then has 1 to 35
// bytes of ASCII letters, digits, "_" and "-", with each "_" made "-"; "en-US" otherwise.
[[nodiscard]] std::string normalize_language(const std::optional<std::string>& language);

// The closing kind for a framework error during a session; nothing when the error is the
// cancellation that a stop or cancel asked for (`stopping`), which ends the session quietly.
[[nodiscard]] std::optional<SpeechErrorKind> native_error_for_event(std::string_view domain, std::int64_t code,
                                                                    bool stopping);

// What the sessions need of the application: the main thread, the page's event, timer threads
// and standard error.
class SpeechHost {
public:
    virtual ~SpeechHost() = default;
    // Runs `work` on the main thread; false when the loop cannot take it.
    [[nodiscard]] virtual bool post_to_main(std::function<void()> work) = 0;
    // Main thread only.
    virtual void emit(const NativeSpeechEvent& event) = 0;
    // After `delay`, on a thread of the timer's own, posts `work` to the main thread.
    virtual void start_timer(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // One diagnostic line.
    virtual void diagnose(const std::string& line) = 0;
};

// The host over the application: its main-thread queue and its event, timer threads that sleep
// and post, and standard error.
[[nodiscard]] std::shared_ptr<SpeechHost> application_host(shell::AppHandle& app);

// The sessions: the current session and the parked start, each a main-thread cell. The three
// `schedule_` calls may come from any thread; everything else runs on the main thread, from the
// work they post. The backend and host must outlive every posted piece of work.
class NativeSpeechSessions : public std::enable_shared_from_this<NativeSpeechSessions> {
public:
    [[nodiscard]] static std::shared_ptr<NativeSpeechSessions> create(platform::SpeechBackend& backend,
                                                                      std::shared_ptr<SpeechHost> host);
    ~NativeSpeechSessions();
    NativeSpeechSessions(const NativeSpeechSessions&) = delete;
    NativeSpeechSessions& operator=(const NativeSpeechSessions&) = delete;

    // Each checks the id (and normalises the language), then posts its work and returns; the
    // outcome arrives as events. `Unavailable` for a bad id, a desktop without recognition or a
    // main thread that cannot take the work, and nothing changes then.
    [[nodiscard]] Result<void, NativeSpeechError> schedule_start(std::string_view session_id,
                                                                 const std::optional<std::string>& language);
    [[nodiscard]] Result<void, NativeSpeechError> schedule_stop(std::string_view session_id);
    [[nodiscard]] Result<void, NativeSpeechError> schedule_cancel(std::string_view session_id);

    // The main-thread operations, which the scheduled work and the backend's callbacks run.
    void start_on_main(const std::string& session_id, const std::string& language);
    void stop_on_main(const std::string& session_id);
    void cancel_on_main(const std::string& session_id);
    void end_if_current(const std::string& session_id);
    void handle_framework_error_if_current(const std::string& session_id, const std::string& domain, std::int64_t code);
    void force_end_if_current(const std::string& session_id);

    // What the cells hold, for tests.
    [[nodiscard]] std::optional<std::string> current_session_id() const;
    [[nodiscard]] std::optional<std::string> parked_session_id() const;

private:
    struct Session;
    struct ParkedStart {
        std::string session_id;
        std::string language;
    };
    enum class Ending { Finish, Cancel };

    NativeSpeechSessions(platform::SpeechBackend& backend, std::shared_ptr<SpeechHost> host);
    [[nodiscard]] Result<void, NativeSpeechError> post(std::string_view session_id,
                                                       std::function<void(NativeSpeechSessions&)> work);
    void start_new_on_main(const std::string& session_id, const std::string& language);
    void begin_stopping(const std::string& session_id, Ending ending);
    void start_pending_if_idle();
    [[nodiscard]] std::unique_ptr<Session> take_current(const std::string& session_id);
    // The handler of a session's recognition task; it touches no cell.
    [[nodiscard]] platform::SpeechResultHandler result_handler(const std::string& session_id);
    void emit(NativeSpeechEvent event);

    platform::SpeechBackend& m_backend;
    std::shared_ptr<SpeechHost> m_host;
    std::unique_ptr<Session> m_current;
    std::optional<ParkedStart> m_parked;
};

// The page's commands, for the application: its sessions over this desktop's backend. On a
// desktop without recognition each fails with "Native speech recognition is unavailable".
[[nodiscard]] Result<void, NativeSpeechError> schedule_start(shell::AppHandle& app, std::string_view session_id,
                                                             const std::optional<std::string>& language);
[[nodiscard]] Result<void, NativeSpeechError> schedule_stop(shell::AppHandle& app, std::string_view session_id);
[[nodiscard]] Result<void, NativeSpeechError> schedule_cancel(shell::AppHandle& app, std::string_view session_id);

// `request_native_speech_access`: the microphone first (its failure is this one's, and a refusal
// answers false without asking for speech recognition), then speech recognition. Each question
// waits up to `wait` for the user.
[[nodiscard]] Result<bool, NativeSpeechError> request_access(platform::SpeechBackend& backend,
                                                             std::chrono::milliseconds wait = access_wait);

}  // namespace wrenfold::native_speech
