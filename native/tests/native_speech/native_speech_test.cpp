// Speech sessions against a scripted recognizer: a main-thread queue the test drains, timers the
// test fires, and the exact events the page would receive.

#include "native_speech/native_speech.h"

#include "microphone_access/microphone_access.h"

#include "fakes/scripted_speech.h"

#include <gtest/gtest.h>

#include <deque>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::native_speech {
namespace {

using tests::ScriptedSpeechBackend;
using Strings = std::vector<std::string>;

// Stands for the main thread, the timers and the page at once, without threads of its own. Posted
// work waits until the test runs it, so a test can look at the state between a delivery and its
// handling.
class QueueHost final : public SpeechHost {
public:
    // A timer is only recorded, with the delay that was asked for. It runs when a test fires it by
    // its position, so no test has to wait for real time.
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };

    bool post_to_main(std::function<void()> work) override {
        // Refused work is dropped and not queued, as when there is no main thread to take it.
        if (refuse_posts) return false;
        queue.push_back(std::move(work));
        return true;
    }
    // Kept as JSON text, so comparisons also cover the keys, their order and the escaping.
    void emit(const NativeSpeechEvent& event) override { events.push_back(event.json()); }
    void start_timer(std::chrono::milliseconds delay, std::function<void()> work) override {
        timers.push_back({delay, std::move(work)});
    }
    void diagnose(const std::string& line) override { lines.push_back(line); }

    // Runs what was posted, and what that posts, until nothing is left.
    void run() {
        while (!queue.empty()) {
            // Moved out and removed before it runs, because the work may post more; that joins the
            // end of the queue and this loop picks it up in turn.
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }
    // The timer's thread posts its work when its time has come.
    void fire(std::size_t index) {
        // Copies the work and leaves the timer in its place, so the indexes of the others do not
        // shift and a test can fire a timer after its session has gone.
        queue.push_back(timers.at(index).work);
        run();
    }
    [[nodiscard]] Strings delays() const {
        Strings out;
        for (const auto& timer : timers) out.push_back(std::to_string(timer.delay.count()));
        return out;
    }

    bool refuse_posts = false;
    std::deque<std::function<void()>> queue;
    std::vector<Timer> timers;
    Strings events;
    Strings lines;
};

// These helpers spell out the expected JSON by hand and do no escaping, so they suit only ids and
// texts without quotes or backslashes.
std::string started(const std::string& id) { return R"({"sessionId":")" + id + R"(","kind":"started"})"; }
std::string ended(const std::string& id) { return R"({"sessionId":")" + id + R"(","kind":"ended"})"; }
std::string error(const std::string& id, const std::string& kind) {
    return R"({"sessionId":")" + id + R"(","kind":"error","error":")" + kind + R"("})";
}
std::string result(const std::string& id, const std::string& transcript, bool is_final) {
    return R"({"sessionId":")" + id + R"(","kind":"result","transcript":")" + transcript + R"(","isFinal":)" +
           (is_final ? "true" : "false") + "}";
}

// Milliseconds as text, in the form `delays` returns: the longest a session listens, and below it
// how long a stop waits for the recognizer's last answer.
constexpr const char* limit = "30000";
constexpr const char* watchdog = "3000";

class SpeechSessions : public ::testing::Test {
protected:
    // Schedules and then drains the queue, so the command has taken effect when this returns. An
    // ASSERT in a helper leaves only the helper, not the test that called it.
    void start(const std::string& id, std::optional<std::string> language = std::nullopt) {
        ASSERT_TRUE(sessions->schedule_start(id, language).has_value()) << id;
        host->run();
    }
    void stop(const std::string& id) {
        ASSERT_TRUE(sessions->schedule_stop(id).has_value()) << id;
        host->run();
    }
    void cancel(const std::string& id) {
        ASSERT_TRUE(sessions->schedule_cancel(id).has_value()) << id;
        host->run();
    }
    // How often `call` appears among the backend's calls.
    [[nodiscard]] long count(const std::string& call) const {
        return std::count(backend.calls.begin(), backend.calls.end(), call);
    }

    // Declared before the sessions so that it is destroyed after them: a task still held at the
    // end of a test logs its release here.
    ScriptedSpeechBackend backend;
    std::shared_ptr<QueueHost> host = std::make_shared<QueueHost>();
    std::shared_ptr<NativeSpeechSessions> sessions = NativeSpeechSessions::create(backend, host);
};

TEST_F(SpeechSessions, AStartListensThroughATapAndAStopEndsWithTheFinalResult) {
    start("a");
    EXPECT_EQ(host->events, (Strings{started("a")}));
    // The order matters: the task is started before the engine, so a result handler is in place by
    // the time audio can flow.
    EXPECT_EQ(backend.calls,
              (Strings{"recognizer en-US", "partial results", "tap 0 1024", "prepare", "task", "start"}));
    EXPECT_EQ(host->delays(), (Strings{limit}));
    EXPECT_TRUE(backend.push_audio());
    EXPECT_EQ(backend.appended_buffers(), 1U);

    // Cleared so the next comparison sees only what the stop does.
    backend.calls.clear();
    stop("a");
    // The audio is shut off before the request is told that it ends, so no buffer follows the end.
    // `finish`, unlike `cancel`, still lets a final result come.
    EXPECT_EQ(backend.calls, (Strings{"remove tap 0", "stop", "end audio", "finish"}));
    EXPECT_EQ(host->delays(), (Strings{limit, watchdog}));
    EXPECT_FALSE(backend.push_audio()) << "the tap is gone";

    backend.deliver_result(0, "hello", false);
    backend.deliver_result(0, "hello world", true);
    // The framework's thread only posts; the events come from the main thread.
    EXPECT_EQ(host->events.size(), 1U);
    host->run();
    EXPECT_EQ(host->events,
              (Strings{started("a"), result("a", "hello", false), result("a", "hello world", true), ended("a")}));
    // The final result is what ends the session: it clears the current id and releases the task.
    EXPECT_EQ(sessions->current_session_id(), std::nullopt);
    EXPECT_EQ(count("release session"), 1);

    // The watchdog and the limit find nothing to do once the session has gone.
    host->fire(1);
    host->fire(0);
    EXPECT_EQ(host->events.size(), 4U);
    EXPECT_EQ(count("finish"), 1);
}

// A second start does not cut the first one short. It asks it to finish and waits in a parked
// place, so the page gets the last words of "a" and its end before "b" reports that it started.
TEST_F(SpeechSessions, AStartWhileASessionListensStopsItGracefullyAndBeginsAfterItsFinalResultAndEnd) {
    start("a");
    start("b");
    EXPECT_EQ(sessions->current_session_id(), "a");
    EXPECT_EQ(sessions->parked_session_id(), "b");
    // Only "a" can have been finished here, as "b" has no task yet.
    EXPECT_EQ(count("finish"), 1);
    backend.deliver_result(0, "first", true);
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), result("a", "first", true), ended("a"), started("b")}));
    EXPECT_EQ(sessions->current_session_id(), "b");
    // The second lookup shows that "b" got a recognizer of its own instead of taking over the one
    // "a" used.
    EXPECT_EQ(count("recognizer en-US"), 2);
}

// There is room for one parked start. When "c" arrives it takes the place of "b", which gets its
// end event although it never started, so the page is not left waiting for it.
TEST_F(SpeechSessions, OfTwoStartsWhileASessionListensTheFirstEndsAtOnceAndTheSecondWaits) {
    start("a");
    start("b");
    start("c");
    EXPECT_EQ(host->events, (Strings{started("a"), ended("b")}));
    EXPECT_EQ(sessions->parked_session_id(), "c");
    EXPECT_EQ(count("finish"), 1) << "the running session is asked to stop once";
    // One watchdog, not two: the third start finds "a" already stopping and arms nothing more.
    EXPECT_EQ(host->delays(), (Strings{limit, watchdog}));
    backend.deliver_result(0, "done", true);
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), ended("b"), result("a", "done", true), ended("a"), started("c")}));
}

// The start of "b" has already asked "a" to finish, and removing "b" does not undo that. The final
// result of "a" is still awaited and delivered, and nothing begins after it.
TEST_F(SpeechSessions, AStopForTheParkedStartEndsOnlyIt) {
    start("a");
    start("b");
    stop("b");
    EXPECT_EQ(host->events, (Strings{started("a"), ended("b")}));
    EXPECT_EQ(sessions->current_session_id(), "a");
    EXPECT_EQ(sessions->parked_session_id(), std::nullopt);
    backend.deliver_result(0, "kept", true);
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), ended("b"), result("a", "kept", true), ended("a")}));
    EXPECT_EQ(count("recognizer en-US"), 1) << "the parked start never began";
}

// The repeated start is answered with an end event at once, although it carries the id of the
// session that is still running. The page therefore sees "ended" for "a" twice, once for the
// repeated start and once for the session itself.
TEST_F(SpeechSessions, AStartReusingTheCurrentIdEndsThatStartAndTheSessionGoesOnListening) {
    start("a");
    start("a");
    EXPECT_EQ(host->events, (Strings{started("a"), ended("a")}));
    EXPECT_EQ(sessions->current_session_id(), "a");
    EXPECT_EQ(sessions->parked_session_id(), std::nullopt);
    EXPECT_EQ(count("finish"), 0) << "the session was not stopped";
    // The tap still takes audio, which shows that the session was left running.
    EXPECT_TRUE(backend.push_audio());
    stop("a");
    backend.deliver_result(0, "still here", true);
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), ended("a"), result("a", "still here", true), ended("a")}));
}

// The first stop settles how the session ends. A later stop or cancel for the same id is accepted
// but changes nothing, so a final result that is on its way is not thrown away.
TEST_F(SpeechSessions, StoppingTwiceOrStoppingAndCancellingArmsOneWatchdogAndEndsOnce) {
    start("a");
    stop("a");
    stop("a");
    cancel("a");
    EXPECT_EQ(host->delays(), (Strings{limit, watchdog}));
    EXPECT_EQ(count("finish"), 1);
    EXPECT_EQ(count("cancel"), 0);
    EXPECT_EQ(count("remove tap 0"), 1) << "the audio stops once";
    backend.deliver_result(0, "once", true);
    host->run();
    // The watchdog comes due after the session has ended and must not add a second end or an
    // error.
    host->fire(1);
    EXPECT_EQ(host->events, (Strings{started("a"), result("a", "once", true), ended("a")}));
}

TEST_F(SpeechSessions, ACancelCancelsTheTaskAndItsConfirmationEndsTheSessionQuietly) {
    start("a");
    cancel("a");
    EXPECT_EQ(count("cancel"), 1);
    EXPECT_EQ(count("finish"), 0);
    // This pair, arriving while the session is stopping, maps to no error, so the page gets a
    // plain end. The same code while listening would be reported as aborted; the mapping test
    // below has both rows.
    backend.deliver_error(0, "kLSRErrorDomain", 301);
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), ended("a")}));
    EXPECT_EQ(host->lines, (Strings{"[wrenfold][native-speech] framework error domain=kLSRErrorDomain code=301 "
                                    "stopping=true"}));
    EXPECT_EQ(count("cancel"), 1) << "a quiet end cancels nothing again";
}

TEST_F(SpeechSessions, ThirtySecondsAfterTheStartTheSessionStopsAsIfAsked) {
    start("a");
    // Timer 0 is the limit armed at the start. Its firing goes the way of an ordinary stop: it
    // finishes the task, arms the watchdog and still delivers the final result.
    host->fire(0);
    EXPECT_EQ(count("finish"), 1);
    EXPECT_EQ(host->delays(), (Strings{limit, watchdog}));
    backend.deliver_result(0, "time is up", true);
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), result("a", "time is up", true), ended("a")}));
}

TEST_F(SpeechSessions, ASilentRecognizerEndsThreeSecondsAfterTheStopAndTheStartParkedBehindItFailsToo) {
    start("a");
    start("b");
    // Timer 0 is the limit and timer 1 the watchdog that the start of "b" armed by stopping "a".
    // The recognizer has said nothing by then, so "b" fails with it instead of trying the same
    // service again.
    host->fire(1);
    EXPECT_EQ(host->events,
              (Strings{started("a"), error("a", "service-unavailable"), error("b", "service-unavailable")}));
    // A task that did not answer `finish` is cancelled when the session is given up.
    EXPECT_EQ(count("cancel"), 1);
    EXPECT_EQ(count("recognizer en-US"), 1) << "the parked start never began";
    EXPECT_EQ(sessions->current_session_id(), std::nullopt);
    EXPECT_EQ(sessions->parked_session_id(), std::nullopt);
    // The recognizer's late answer still reaches the page, and changes nothing else.
    backend.deliver_result(0, "late", true);
    host->run();
    // The handler passes results on even without a session; only a second end or error would be
    // wrong here.
    EXPECT_EQ(host->events.back(), result("a", "late", true));
    EXPECT_EQ(host->events.size(), 4U);
}

// Stopping silences only the codes that confirm a cancel. Hearing no speech is news to the user
// even after a stop, so it reaches the page as an error and not as a plain end.
TEST_F(SpeechSessions, NoSpeechReportedWhileStoppingIsStillAnError) {
    start("a");
    stop("a");
    backend.deliver_error(0, "kAFAssistantErrorDomain", 1110);
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), error("a", "no-speech")}));
    EXPECT_EQ(host->lines, (Strings{"[wrenfold][native-speech] framework error domain=kAFAssistantErrorDomain "
                                    "code=1110 stopping=true"}));
    // Ending with an error cancels the task, unlike the quiet end after a cancel.
    EXPECT_EQ(count("cancel"), 1);
}

// A reported error differs from a silent recognizer: here the parked start gets its turn, where
// the watchdog would have failed it too.
TEST_F(SpeechSessions, AFrameworkErrorWhileListeningEndsTheSessionAndThenTheParkedStartBegins) {
    start("a");
    start("b");
    backend.deliver_error(0, "kLSRErrorDomain", 201);
    // Two deliveries for one session: the second finds it gone and writes nothing.
    backend.deliver_error(0, "kLSRErrorDomain", 201);
    // Both deliveries are queued before either is handled, so the second runs after "a" has ended
    // and "b" has begun. It must not be taken for an error of "b".
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), error("a", "not-allowed"), started("b")}));
    EXPECT_EQ(host->lines.size(), 1U);
}

TEST_F(SpeechSessions, AResultAndAnErrorInOneCallAreBothHandledTheResultFirst) {
    start("a");
    // The handler is called directly because the backend's two delivery methods pass either a
    // result or an error, never both.
    backend.handlers.at(0)(platform::SpeechRecognitionResult{"partial", false},
                           platform::SpeechFrameworkError{"NSURLErrorDomain", -1009});
    host->run();
    EXPECT_EQ(host->events, (Strings{started("a"), result("a", "partial", false), error("a", "network")}));
}

// `script` changes the backend before the start, and `calls` shows how far the start got before it
// was refused.
struct RefusalRow {
    const char* name;
    std::function<void(ScriptedSpeechBackend&)> script;
    const char* kind;
    Strings calls;
};

TEST(SpeechSessionRefusals, EachMissingPieceGivesItsOneErrorAndNoSession) {
    // The rows follow the order of the checks, so the expected calls grow: without permission no
    // recognizer is looked up, and with an unusable input format the request exists but no tap is
    // installed.
    const std::vector<RefusalRow> rows = {
        {"speech not authorised",
         [](auto& b) { b.speech_status = platform::SpeechAuthorization::Denied; },
         "not-allowed",
         {}},
        {"no recognizer for the language",
         [](auto& b) { b.recognizers.clear(); },
         "language-not-supported",
         {"recognizer en-US"}},
        {"recognizer unavailable",
         [](auto& b) { b.recognizers["en-US"] = false; },
         "service-unavailable",
         {"recognizer en-US"}},
        {"no sample rate",
         [](auto& b) {
             // A rate of zero is refused even though there is a channel; the next row has a good
             // rate and no channel. Either one alone is enough for the refusal.
             b.input_format = {0.0, 1};
         },
         "audio-capture",
         {"recognizer en-US", "partial results"}},
        {"no channels",
         [](auto& b) {
             b.input_format = {44'100.0, 0};
         },
         "audio-capture",
         {"recognizer en-US", "partial results"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // New objects for each row, so calls and events of one row cannot leak into the next.
        ScriptedSpeechBackend backend;
        row.script(backend);
        auto host = std::make_shared<QueueHost>();
        auto sessions = NativeSpeechSessions::create(backend, host);
        ASSERT_TRUE(sessions->schedule_start("s", std::nullopt));
        host->run();
        EXPECT_EQ(host->events, (Strings{error("s", row.kind)}));
        EXPECT_EQ(backend.calls, row.calls);
        EXPECT_EQ(sessions->current_session_id(), std::nullopt);
        // A refused start arms no limit, so nothing can fire later for a session that never was.
        EXPECT_TRUE(host->timers.empty());
    }
}

// The failure comes at the last step, when the tap and the task already exist, so the start has to
// take down what it built. It uses `cancel` and not `finish`, as no audio was heard and no result
// is awaited.
TEST_F(SpeechSessions, AnEngineThatDoesNotStartIsReportedAndReleased) {
    backend.engine_start_error = platform::SpeechFrameworkError{"com.apple.coreaudio.avfaudio", -10851};
    start("a");
    EXPECT_EQ(host->events, (Strings{error("a", "audio-capture")}));
    EXPECT_EQ(host->lines, (Strings{"[wrenfold][native-speech] audio engine start failed "
                                    "domain=com.apple.coreaudio.avfaudio code=-10851"}));
    EXPECT_EQ(backend.calls, (Strings{"recognizer en-US", "partial results", "tap 0 1024", "prepare", "task", "start",
                                      "remove tap 0", "stop", "end audio", "cancel", "release session"}));
    EXPECT_EQ(sessions->current_session_id(), std::nullopt);
    // The limit is armed only once the engine runs, so a failed start leaves no timer.
    EXPECT_TRUE(host->timers.empty());
}

// Shows that the cleaned tag is what the recognizer lookup receives; the rows of the next test
// cover the cleaning itself.
TEST_F(SpeechSessions, TheLanguageIsTrimmedAndItsUnderscoresBecomeHyphens) {
    start("a", "  de_DE\t");
    EXPECT_EQ(backend.calls.front(), "recognizer de-DE");
    EXPECT_EQ(host->events, (Strings{started("a")}));
}

TEST(SpeechLanguage, AnythingButAShortTagOfLettersDigitsAndDashesIsEnUs) {
    // The longest tag that is accepted: 35 characters pass unchanged, 36 fall back to "en-US".
    const std::string longest(35, 'a');
    // White space is trimmed at the ends only, Unicode spaces included, so " de_DE " passes but
    // "de DE" does not. The tag with a zero byte is built with an explicit length of 5, as the
    // literal alone would end after "de". Accented letters and broken UTF-8 also fall back instead
    // of failing.
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {std::nullopt, "en-US"},
        {"de_DE", "de-DE"},
        {" de_DE ", "de-DE"},
        {"\u3000fr-CA\u2028", "fr-CA"},
        {"zh_Hant_TW", "zh-Hant-TW"},
        {"de DE", "en-US"},
        {"", "en-US"},
        {"   ", "en-US"},
        {longest, longest},
        {longest + "a", "en-US"},
        {"de.DE", "en-US"},
        {"d\u00e9", "en-US"},
        {std::string("de\0DE", 5), "en-US"},
        {"\xff", "en-US"},
    };
    for (const auto& [language, expected] : rows) {
        SCOPED_TRACE(language.value_or("<none>"));
        EXPECT_EQ(normalize_language(language), expected);
    }
}

TEST(SpeechSessionId, OnlyOneToEightyLettersDigitsUnderscoresAndDashesAreTaken) {
    // The limits are tried from both sides: 80 characters pass, 81 and none do not. A letter
    // outside ASCII is refused although it is a letter.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"a", true},
        {"voice_1-B", true},
        {std::string(80, 'x'), true},
        {std::string(81, 'x'), false},
        {"", false},
        {"a.b", false},
        {"a b", false},
        {"caf\u00e9", false},
        {"a/b", false},
    };
    for (const auto& [id, valid] : rows) {
        SCOPED_TRACE(id);
        EXPECT_EQ(valid_session_id(id), valid);
        // The same id then goes through the real commands, to show that they apply the rule and do
        // not just offer it.
        ScriptedSpeechBackend backend;
        auto host = std::make_shared<QueueHost>();
        auto sessions = NativeSpeechSessions::create(backend, host);
        const auto scheduled = sessions->schedule_start(id, std::nullopt);
        EXPECT_EQ(scheduled.has_value(), valid);
        if (!valid) {
            // A bad id gets the same general error as a desktop without speech recognition, not
            // one of its own.
            EXPECT_EQ(scheduled.error(), NativeSpeechError::Unavailable);
            EXPECT_EQ(display_text(scheduled.error()), "Native speech recognition is unavailable");
            EXPECT_FALSE(sessions->schedule_stop(id).has_value());
            EXPECT_FALSE(sessions->schedule_cancel(id).has_value());
            // The refusal is given to the caller directly, so the main thread never hears of the
            // bad id and no event can carry it.
            EXPECT_TRUE(host->queue.empty()) << "nothing was posted";
        }
        host->run();
        EXPECT_EQ(host->events.empty(), !valid);
    }
}

TEST(SpeechUnavailable, WithoutRecognitionOrAMainThreadToPostToEveryCommandFailsAndNothingIsEmitted) {
    ScriptedSpeechBackend backend;
    auto host = std::make_shared<QueueHost>();
    auto sessions = NativeSpeechSessions::create(backend, host);
    // Switched off after the sessions were created, which shows that availability is asked at the
    // time of the command and not remembered from the beginning.
    backend.offered = false;
    EXPECT_FALSE(sessions->schedule_start("a", std::nullopt).has_value());
    EXPECT_FALSE(sessions->schedule_stop("a").has_value());
    EXPECT_FALSE(sessions->schedule_cancel("a").has_value());
    backend.offered = true;
    // Now recognition is offered but the main thread takes no work, and the caller has to learn
    // that from the return value, as no event could reach the page.
    host->refuse_posts = true;
    EXPECT_FALSE(sessions->schedule_start("a", std::nullopt).has_value());
    EXPECT_TRUE(host->queue.empty());
    EXPECT_TRUE(host->events.empty());
    EXPECT_TRUE(backend.calls.empty());
}

TEST(SystemSpeech, TheSystemBackendOffersTheInstalledEnglishRecognizerAndNoOther) {
    // This is the platform's own backend, not the scripted one, so the test holds only where
    // English is installed, German is not and speech is authorised.
    auto& backend = platform::system_speech_backend();
    EXPECT_TRUE(backend.available());
    EXPECT_EQ(backend.speech_authorization(), platform::SpeechAuthorization::Authorized);
    auto english = backend.recognizer("en-US");
    ASSERT_NE(english, nullptr);
    EXPECT_TRUE(english->is_available());
    EXPECT_EQ(backend.recognizer("de-DE"), nullptr);
    // The engine lives only until the end of this statement. The format is returned by value, so
    // it can be compared afterwards.
    const auto format = backend.audio_engine()->input_node().output_format(0);
    EXPECT_EQ(format, (platform::AudioInputFormat{16'000.0, 1}));
}

TEST(SpeechWork, PostedWorkThatOutlivesTheSessionsDoesNothing) {
    ScriptedSpeechBackend backend;
    auto host = std::make_shared<QueueHost>();
    auto sessions = NativeSpeechSessions::create(backend, host);
    ASSERT_TRUE(sessions->schedule_start("a", std::nullopt));
    host->run();
    // The handler and the limit timer outlive the sessions, so the work they post must not rely on
    // the sessions still being there.
    sessions.reset();
    backend.deliver_result(0, "after", true);
    host->fire(0);
    host->run();
    // The result still goes to the host, but no end follows, because there is no session left to
    // end.
    EXPECT_EQ(host->events, (Strings{started("a"), result("a", "after", true)}));
}

struct ErrorRow {
    const char* domain;
    std::int64_t code;
    bool stopping;
    // Nothing means that the error only confirms a stop and the session ends quietly.
    std::optional<SpeechErrorKind> kind;
};

TEST(NativeErrorForEvent, MapsEachDomainAndCodeWithTheFirstMatchingRowWinning) {
    using enum SpeechErrorKind;
    // The first three rows are the quiet ones, and they are quiet only while stopping: -999 in the
    // URL domain gives nothing then but counts as aborted otherwise. Domains must match exactly,
    // so a change of case or a trailing space falls through to the general failure, as does a
    // known code under a foreign domain.
    const std::vector<ErrorRow> rows = {
        {"kLSRErrorDomain", 301, true, std::nullopt},
        {"NSURLErrorDomain", -999, true, std::nullopt},
        {"kAFAssistantErrorDomain", 216, true, std::nullopt},
        {"kLSRErrorDomain", 102, false, ServiceUnavailable},
        {"kLSRErrorDomain", 300, true, ServiceUnavailable},
        {"kLSRErrorDomain", 201, true, NotAllowed},
        {"kLSRErrorDomain", 301, false, Aborted},
        {"kLSRErrorDomain", 999, false, RecognitionFailed},
        {"NSURLErrorDomain", -999, false, Aborted},
        {"NSURLErrorDomain", -1009, true, Network},
        {"SFSpeechErrorDomain", 1, false, ServiceUnavailable},
        {"SFSpeechErrorDomain", 12, true, ServiceUnavailable},
        {"SFSpeechErrorDomain", 2, false, AudioCapture},
        {"SFSpeechErrorDomain", 3, false, RecognitionFailed},
        {"kAFAssistantErrorDomain", 203, true, ServiceUnavailable},
        {"kAFAssistantErrorDomain", 216, false, Aborted},
        {"kAFAssistantErrorDomain", 1100, true, Aborted},
        {"kAFAssistantErrorDomain", 1101, false, Network},
        {"kAFAssistantErrorDomain", 1107, true, Network},
        {"kAFAssistantErrorDomain", 1110, true, NoSpeech},
        {"kAFAssistantErrorDomain", 1700, false, NotAllowed},
        {"kAFAssistantErrorDomain", 7, false, RecognitionFailed},
        {"klsrerrordomain", 301, true, RecognitionFailed},
        {"kLSRErrorDomain ", 301, true, RecognitionFailed},
        {"", 0, false, RecognitionFailed},
        {"NSCocoaErrorDomain", -999, true, RecognitionFailed},
    };
    for (const auto& row : rows) {
        // Domain, code and flag name the row in a failure message, since several rows share a
        // domain.
        SCOPED_TRACE(std::string(row.domain) + " " + std::to_string(row.code) + (row.stopping ? " stopping" : ""));
        EXPECT_EQ(native_error_for_event(row.domain, row.code, row.stopping), row.kind);
    }
}

TEST(NativeSpeechEvent, WritesItsKeysInOrderAndLeavesOutWhatItsKindLacks) {
    // The accented letter stays as its two UTF-8 bytes, while the quotes inside the transcript are
    // escaped.
    EXPECT_EQ(NativeSpeechEvent::result("s", "caf\xc3\xa9 \"x\"", true).json(),
              "{\"sessionId\":\"s\",\"kind\":\"result\",\"transcript\":\"caf\xc3\xa9 \\\"x\\\"\",\"isFinal\":true}");
    // The byte 0xFF is not valid UTF-8 and is written as the replacement character, EF BF BD, so
    // the event is still sent and remains valid JSON.
    EXPECT_EQ(NativeSpeechEvent::result("s", "bad \xff", false).json(),
              "{\"sessionId\":\"s\",\"kind\":\"result\",\"transcript\":\"bad \xef\xbf\xbd\",\"isFinal\":false}");
    const std::vector<std::pair<SpeechErrorKind, const char*>> kinds = {
        {SpeechErrorKind::NotAllowed, "not-allowed"},
        {SpeechErrorKind::ServiceUnavailable, "service-unavailable"},
        {SpeechErrorKind::AudioCapture, "audio-capture"},
        {SpeechErrorKind::LanguageNotSupported, "language-not-supported"},
        {SpeechErrorKind::Aborted, "aborted"},
        {SpeechErrorKind::Network, "network"},
        {SpeechErrorKind::NoSpeech, "no-speech"},
        {SpeechErrorKind::RecognitionFailed, "recognition-failed"},
    };
    // The expected text comes from the `error` helper, so a failure must hold the session id, the
    // kind and the error text and no transcript.
    for (const auto& [kind, text] : kinds) EXPECT_EQ(NativeSpeechEvent::failure("s", kind).json(), error("s", text));
}

// ---- Access requests ----

using platform::SpeechAuthorization;

// `prompt_answer` without a value leaves the prompt open; `status` without a value means that the
// desktop cannot tell.
struct MicrophoneRow {
    const char* name;
    std::optional<SpeechAuthorization> status;
    std::optional<bool> prompt_answer;
    std::optional<bool> granted;  // nothing: the request fails
    bool prompted;
};

TEST(MicrophoneAccess, ADecidedStatusAnswersAtOnceAndAnUndecidedOneAsksTheUser) {
    const std::vector<MicrophoneRow> rows = {
        {"authorised", SpeechAuthorization::Authorized, std::nullopt, true, false},
        {"denied", SpeechAuthorization::Denied, std::nullopt, false, false},
        {"restricted", SpeechAuthorization::Restricted, std::nullopt, false, false},
        {"asked and granted", SpeechAuthorization::NotDetermined, true, true, true},
        {"asked and refused", SpeechAuthorization::NotDetermined, false, false, true},
        {"asked and never answered", SpeechAuthorization::NotDetermined, std::nullopt, std::nullopt, true},
        {"no audio capture", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedSpeechBackend backend;
        backend.microphone_status = row.status;
        backend.microphone_prompt_answer = row.prompt_answer;
        // With no time to wait, an open prompt fails the request at once. A scripted answer still
        // counts, because it arrives inside the call that asks.
        const auto answer = microphone_access::request_microphone_access(backend, std::chrono::milliseconds(0));
        // A refusal is an answer of false, not a failure; only an unknown status or an open prompt
        // gives an error.
        ASSERT_EQ(answer.has_value(), row.granted.has_value());
        if (row.granted) {
            EXPECT_EQ(*answer, *row.granted);
        } else {
            EXPECT_EQ(microphone_access::display_text(answer.error()), "Microphone authorization is unavailable");
        }
        // Compares two truths: whether the prompt was the one and only call, and whether the row
        // expects it to be.
        EXPECT_EQ(backend.calls == Strings{"microphone prompt"}, row.prompted);
        // A prompt answered after the wait gave up goes nowhere.
        for (auto& late : backend.open_microphone_prompts) late(true);
    }
}

// A desktop whose prompt is answered by another thread while the request waits.
class PromptOnAnotherThread final : public platform::SpeechBackend {
public:
    bool available() const override { return true; }
    platform::SpeechAuthorization speech_authorization() override { return SpeechAuthorization::Authorized; }
    void request_speech_authorization(std::function<void(SpeechAuthorization)>) override {}
    std::optional<SpeechAuthorization> microphone_authorization() override {
        return SpeechAuthorization::NotDetermined;
    }
    // Hands the callback to the waiting thread instead of calling it. A promise can be set once,
    // so this backend stands one request only.
    void request_microphone_access(std::function<void(bool)> done) override { asked.set_value(std::move(done)); }
    std::unique_ptr<platform::SpeechRecognizer> recognizer(const std::string&) override { return nullptr; }
    std::shared_ptr<platform::SpeechRecognitionRequest> buffer_request() override { return nullptr; }
    std::unique_ptr<platform::AudioEngine> audio_engine() override { return nullptr; }

    std::promise<std::function<void(bool)>> asked;
};

TEST(MicrophoneAccess, AnAnswerFromAnotherThreadEndsTheWait) {
    PromptOnAnotherThread backend;
    // The future is taken before the thread starts, so the thread only has to wait on it. Its
    // `get` blocks until the request has opened the prompt.
    auto prompt = backend.asked.get_future();
    std::thread user([&] { prompt.get()(true); });
    // The 20 seconds are only an upper bound for a slow machine; the answer should end the wait
    // much sooner.
    EXPECT_EQ(microphone_access::request_microphone_access(backend, std::chrono::seconds(20)), true);
    // Joined before the end of the test, because the thread uses `prompt` by reference and a
    // thread still joinable at destruction ends the program.
    user.join();
}

struct SpeechAccessRow {
    const char* name;
    std::optional<SpeechAuthorization> microphone;
    SpeechAuthorization speech;
    // The answer to the speech prompt, which is used only if the prompt is reached.
    std::optional<SpeechAuthorization> speech_answer;
    std::optional<bool> granted;
    Strings calls;
};

TEST(NativeSpeechAccess, AsksForTheMicrophoneFirstAndForSpeechOnlyWhenItWasGranted) {
    // In the row with the microphone refused, the speech prompt would have been granted. The
    // answer of false and the empty call list together show that it was never opened. Where speech
    // is asked for, the microphone is already authorised, so the speech prompt is the only call.
    const std::vector<SpeechAccessRow> rows = {
        {"both authorised", SpeechAuthorization::Authorized, SpeechAuthorization::Authorized, std::nullopt, true, {}},
        {"microphone refused",
         SpeechAuthorization::Denied,
         SpeechAuthorization::NotDetermined,
         SpeechAuthorization::Authorized,
         false,
         {}},
        {"microphone unknown", std::nullopt, SpeechAuthorization::Authorized, std::nullopt, std::nullopt, {}},
        {"speech denied", SpeechAuthorization::Authorized, SpeechAuthorization::Denied, std::nullopt, false, {}},
        {"speech restricted",
         SpeechAuthorization::Authorized,
         SpeechAuthorization::Restricted,
         std::nullopt,
         false,
         {}},
        {"speech asked and granted",
         SpeechAuthorization::Authorized,
         SpeechAuthorization::NotDetermined,
         SpeechAuthorization::Authorized,
         true,
         {"speech prompt"}},
        {"speech asked and refused",
         SpeechAuthorization::Authorized,
         SpeechAuthorization::NotDetermined,
         SpeechAuthorization::Denied,
         false,
         {"speech prompt"}},
        {"speech asked and never answered",
         SpeechAuthorization::Authorized,
         SpeechAuthorization::NotDetermined,
         std::nullopt,
         std::nullopt,
         {"speech prompt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedSpeechBackend backend;
        backend.microphone_status = row.microphone;
        backend.speech_status = row.speech;
        backend.speech_prompt_answer = row.speech_answer;
        // A wait of zero works as in the microphone test: scripted answers arrive in time and an
        // open prompt fails the request.
        const auto answer = request_access(backend, std::chrono::milliseconds(0));
        ASSERT_EQ(answer.has_value(), row.granted.has_value());
        if (row.granted) {
            EXPECT_EQ(*answer, *row.granted);
        } else {
            // A failure on the microphone's side is reported with the speech text as well, so the
            // caller sees one message for both.
            EXPECT_EQ(display_text(answer.error()), "Native speech recognition is unavailable");
        }
        EXPECT_EQ(backend.calls, row.calls);
    }
}

}  // namespace
}  // namespace wrenfold::native_speech
