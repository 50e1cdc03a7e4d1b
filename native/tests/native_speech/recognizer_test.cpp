// Speech sessions over the real on-device recognizer, with the committed spoken phrases as the
// microphone, played as fast as the recognizer takes them. The recognizer makes mistakes of its
// own, and its estimate of the microphone's channel carries from one dictation to the next, so
// what it hears of a phrase depends on what it heard before: each test has a backend of its own,
// starting from the model's first estimate, so that its outcome does not depend on which tests
// ran before it. "Run the tests again" counts as heard when most of its words are in the final
// transcript; the word error rate over all the phrases is reported and held under a bound.

#include "native_speech/native_speech.h"

#include "microphone_access/microphone_access.h"
#include "platform/audio_capture.h"
#include "platform/speech.h"
#include "speech_test_host.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::native_speech {
namespace {

using Kind = NativeSpeechEvent::Kind;
using platform::FilePace;
using std::chrono::milliseconds;

const std::filesystem::path phrases = WRENFOLD_SPEECH_PHRASES;
constexpr std::size_t samples_per_second = 16'000;

std::filesystem::path phrase_file(const std::string& phrase) {
    std::string name = phrase;
    std::replace(name.begin(), name.end(), ' ', '_');
    return phrases / (name + ".wav");
}

std::size_t samples_in(const std::filesystem::path& file) {
    auto samples = platform::read_capture_wav(file);
    return samples ? samples->size() : 0;
}

// How many of the words said are among the words heard, each heard word counted once.
std::size_t words_found(const std::vector<std::string>& said, std::vector<std::string> heard) {
    std::size_t found = 0;
    for (const auto& word : said) {
        const auto at = std::find(heard.begin(), heard.end(), word);
        if (at == heard.end()) continue;
        heard.erase(at);
        ++found;
    }
    return found;
}

class OnDeviceRecognizer : public ::testing::Test {
protected:
    OnDeviceRecognizer() {
        auto owned = std::make_unique<tests::FileMicrophone>();
        microphone = owned.get();
        backend = platform::on_device_speech_backend(std::move(owned), platform::installed_english_model());
        sessions = NativeSpeechSessions::create(*backend, host);
    }

    void play(const std::filesystem::path& file, bool loop = false) {
        microphone->play({file, FilePace::AsFastAsTaken, loop});
    }
    void start(const std::string& id, std::optional<std::string> language = std::nullopt) {
        ASSERT_TRUE(sessions->schedule_start(id, language).has_value()) << id;
    }
    [[nodiscard]] bool closed(const std::string& id, milliseconds timeout = std::chrono::seconds(20)) {
        return host->run_until([&] { return host->closing(id) != nullptr; }, timeout);
    }
    [[nodiscard]] bool delivered_at_least(std::size_t samples) {
        return host->run_until([&] { return microphone->delivered() >= samples; });
    }
    // Says the phrase into a session and stops it once the whole file has been handed over.
    void dictate(const std::string& id, const std::filesystem::path& file) {
        play(file);
        start(id);
        ASSERT_TRUE(delivered_at_least(samples_in(file))) << id;
        ASSERT_TRUE(sessions->schedule_stop(id).has_value());
        ASSERT_TRUE(closed(id)) << id;
    }

    tests::FileMicrophone* microphone = nullptr;  // the backend's
    std::unique_ptr<platform::SpeechBackend> backend;
    std::shared_ptr<tests::ThreadedSpeechHost> host = std::make_shared<tests::ThreadedSpeechHost>();
    std::shared_ptr<NativeSpeechSessions> sessions;
};

TEST_F(OnDeviceRecognizer, RunTheTestsAgainEndsInAFinalTranscriptHoldingMostOfItsWords) {
    dictate("run", phrase_file("run the tests again"));
    ASSERT_EQ(host->closing("run")->json(), NativeSpeechEvent::ended("run").json());
    const auto results = host->results("run");
    ASSERT_FALSE(results.empty());
    ASSERT_TRUE(results.back().is_final);
    const auto said = tests::words_of("run the tests again");
    EXPECT_GT(words_found(said, tests::words_of(results.back().transcript)) * 2, said.size())
        << results.back().transcript;
}

TEST_F(OnDeviceRecognizer, EachPhraseGivesPartialTranscriptsAndThenOneFinalOneWithinTheWordErrorRate) {
    // One dictation after another, as a user would speak them.
    const std::vector<std::string> said_phrases = {"check the logs", "run the tests again",
                                                   "show me the latest changes", "write the release notes",
                                                   "undo the last change"};
    std::size_t errors = 0;
    std::size_t words = 0;
    for (std::size_t i = 0; i < said_phrases.size(); ++i) {
        const std::string& phrase = said_phrases[i];
        SCOPED_TRACE(phrase);
        const std::string id = "phrase-" + std::to_string(i);
        dictate(id, phrase_file(phrase));
        ASSERT_EQ(host->closing(id)->json(), NativeSpeechEvent::ended(id).json());

        // Partial transcripts as the hypothesis changes, each different from the one before it,
        // then one final transcript.
        const auto results = host->results(id);
        ASSERT_FALSE(results.empty());
        for (std::size_t r = 0; r + 1 < results.size(); ++r) {
            EXPECT_FALSE(results[r].is_final);
            EXPECT_FALSE(results[r].transcript.empty());
            if (r > 0) {
                EXPECT_NE(results[r].transcript, results[r - 1].transcript);
            }
        }
        ASSERT_TRUE(results.back().is_final);
        const auto said = tests::words_of(phrase);
        const auto heard = tests::words_of(results.back().transcript);
        EXPECT_GE(words_found(said, heard), 1U) << results.back().transcript;
        errors += tests::word_errors(said, heard);
        words += said.size();
        std::printf("said \"%s\", heard \"%s\"\n", phrase.c_str(), results.back().transcript.c_str());
    }
    const double rate = static_cast<double>(errors) / static_cast<double>(words);
    std::printf("word error rate over %zu phrases: %.3f (%zu errors in %zu words)\n", said_phrases.size(), rate, errors,
                words);
    RecordProperty("word_error_rate", std::to_string(rate));
    EXPECT_LE(rate, 0.4);
}

TEST_F(OnDeviceRecognizer, TheFinalTranscriptStartsUpperCaseAndTheSessionArmsItsLimitAndWatchdog) {
    dictate("run", phrase_file("run the tests again"));
    const auto results = host->results("run");
    ASSERT_FALSE(results.empty());
    // The recognizer writes in lower case; the page is given a sentence.
    EXPECT_EQ(results.back().transcript.rfind("Run the tests", 0), 0U) << results.back().transcript;
    EXPECT_TRUE(results.back().is_final);
    // Started, the results, then the end; the limit and the watchdog were armed.
    EXPECT_EQ(host->events.front().kind, Kind::Started);
    EXPECT_EQ(host->events.back().kind, Kind::Ended);
    EXPECT_EQ(host->delays(), (std::vector<milliseconds>{session_limit, stop_watchdog}));
}

TEST_F(OnDeviceRecognizer, SilenceGivesNoTranscriptAndEndsAsNoSpeechWellBeforeTheWatchdog) {
    tests::TempDir folder;
    const auto silence = folder.path() / "silence.wav";
    tests::write_capture_wav(silence, std::vector<std::int16_t>(2 * samples_per_second, 0));
    play(silence);
    start("quiet");
    ASSERT_TRUE(delivered_at_least(2 * samples_per_second));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(sessions->schedule_stop("quiet").has_value());
    ASSERT_TRUE(closed("quiet", stop_watchdog));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, stop_watchdog);
    EXPECT_TRUE(host->results("quiet").empty());
    ASSERT_EQ(host->closing("quiet")->kind, Kind::Error);
    EXPECT_EQ(host->closing("quiet")->error, SpeechErrorKind::NoSpeech);
    // The watchdog the stop armed finds the session gone when it fires.
    ASSERT_EQ(host->delays().size(), 2U);
    EXPECT_EQ(host->delays()[1], stop_watchdog);
    const std::size_t events = host->events.size();
    host->fire(1);
    host->run_for(milliseconds(50));
    EXPECT_EQ(host->events.size(), events);
}

TEST_F(OnDeviceRecognizer, TheSessionLimitStopsEndlessSpeechWithTheWordsHeardSoFar) {
    // The phrase and a second of silence, over and over: longer than any session may listen.
    tests::TempDir folder;
    auto samples = platform::read_capture_wav(phrase_file("run the tests again"));
    ASSERT_TRUE(samples.has_value());
    samples->resize(samples->size() + samples_per_second, 0);
    const auto endless = folder.path() / "endless.wav";
    tests::write_capture_wav(endless, *samples);
    play(endless, true);
    start("long");
    ASSERT_TRUE(delivered_at_least(2 * samples->size()));
    ASSERT_EQ(host->delays(), (std::vector<milliseconds>{session_limit}));

    // The limit's time has come.
    host->fire(0);
    ASSERT_TRUE(closed("long"));
    EXPECT_EQ(host->closing("long")->kind, Kind::Ended);
    const auto results = host->results("long");
    ASSERT_FALSE(results.empty());
    ASSERT_TRUE(results.back().is_final);
    const auto heard = tests::words_of(results.back().transcript);
    EXPECT_GE(std::count(heard.begin(), heard.end(), "tests"), 2) << results.back().transcript;
    // The microphone was let go: the file goes no further.
    const std::size_t handed_over = microphone->delivered();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(microphone->delivered(), handed_over);
}

TEST_F(OnDeviceRecognizer, ACancelMidwayEndsTheSessionWithoutAFinalTranscript) {
    play(phrase_file("show me the latest changes"), true);
    start("dropped");
    ASSERT_TRUE(delivered_at_least(samples_per_second));
    ASSERT_TRUE(sessions->schedule_cancel("dropped").has_value());
    ASSERT_TRUE(closed("dropped"));
    EXPECT_EQ(host->closing("dropped")->kind, Kind::Ended);
    for (const auto& result : host->results("dropped")) EXPECT_FALSE(result.is_final) << result.transcript;
    const std::size_t handed_over = microphone->delivered();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(microphone->delivered(), handed_over);
    // The recognizer is free for the next session at once.
    dictate("next", phrase_file("check the logs"));
    EXPECT_EQ(host->closing("next")->kind, Kind::Ended);
}

TEST_F(OnDeviceRecognizer, OnlyEnglishLocalesAreRecognised) {
    struct Case {
        const char* language;
        bool recognised;
    };
    const Case cases[] = {{"en-US", true},  {"en-GB", true}, {"en", true},  {" EN_au ", true},
                          {"de-DE", false}, {"fr", false},   {"eng", false}};
    play(phrase_file("check the logs"));
    int n = 0;
    for (const auto& [language, recognised] : cases) {
        SCOPED_TRACE(language);
        const std::string id = "locale-" + std::to_string(n++);
        start(id, language);
        ASSERT_TRUE(host->run_until([&] {
            return std::any_of(host->events.begin(), host->events.end(),
                               [&](const NativeSpeechEvent& event) { return event.session_id == id; });
        }));
        if (recognised) {
            EXPECT_TRUE(std::any_of(host->events.begin(), host->events.end(), [&](const NativeSpeechEvent& event) {
                return event.session_id == id && event.kind == Kind::Started;
            }));
            ASSERT_TRUE(sessions->schedule_cancel(id).has_value());
            ASSERT_TRUE(closed(id));
            // The phrase was heard out by an earlier session: on a busy machine the silence after it
            // can end the session as no speech before the cancel arrives.
            const NativeSpeechEvent& end = *host->closing(id);
            EXPECT_TRUE(end.kind == Kind::Ended || (end.kind == Kind::Error && end.error == SpeechErrorKind::NoSpeech))
                << static_cast<int>(end.kind) << " " << static_cast<int>(end.error);
        } else {
            ASSERT_NE(host->closing(id), nullptr);
            EXPECT_EQ(host->closing(id)->error, SpeechErrorKind::LanguageNotSupported);
            EXPECT_EQ(host->events.back().session_id, id);
        }
    }
}

// The microphone as the application sees it: authorised when its device can be opened.
class FixedMicrophone final : public platform::AudioCaptureSource {
public:
    explicit FixedMicrophone(platform::CaptureAvailability availability) : m_availability(availability) {}
    [[nodiscard]] platform::CaptureAvailability probe() override { return m_availability; }
    // Whatever the probe said, the device is gone by the time the capture starts.
    [[nodiscard]] std::unique_ptr<platform::AudioCapture> capture() override {
        return platform::wav_file_capture_source({"/nonexistent/microphone.wav"})->capture();
    }

private:
    platform::CaptureAvailability m_availability;
};

TEST(OnDeviceMicrophone, IsAuthorisedWhenItsDeviceOpensRefusedWhenItWillNotAndUnknownWithoutOne) {
    struct Case {
        const char* name;
        platform::CaptureAvailability availability;
        std::optional<bool> microphone;  // nothing: "Microphone authorization is unavailable"
    };
    const Case cases[] = {{"opens", platform::CaptureAvailability::Available, true},
                          {"refuses", platform::CaptureAvailability::Refused, false},
                          {"no device", platform::CaptureAvailability::NoDevice, std::nullopt}};
    for (const auto& [name, availability, microphone] : cases) {
        SCOPED_TRACE(name);
        auto backend = platform::on_device_speech_backend(std::make_unique<FixedMicrophone>(availability),
                                                          platform::installed_english_model());
        const auto answer = microphone_access::request_microphone_access(*backend, milliseconds(0));
        const auto speech = request_access(*backend, milliseconds(0));
        if (microphone) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, *microphone);
            ASSERT_TRUE(speech.has_value());
            EXPECT_EQ(*speech, *microphone);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(microphone_access::display_text(answer.error()), "Microphone authorization is unavailable");
            ASSERT_FALSE(speech.has_value());
            EXPECT_EQ(display_text(speech.error()), "Native speech recognition is unavailable");
        }
    }
}

TEST(OnDeviceMicrophone, ACaptureWithoutADeviceEndsTheSessionAsAnAudioCaptureError) {
    auto backend = platform::on_device_speech_backend(
        std::make_unique<FixedMicrophone>(platform::CaptureAvailability::NoDevice),
        platform::installed_english_model());
    auto host = std::make_shared<tests::ThreadedSpeechHost>();
    auto sessions = NativeSpeechSessions::create(*backend, host);
    ASSERT_TRUE(sessions->schedule_start("deaf", std::nullopt).has_value());
    ASSERT_TRUE(host->run_until([&] { return host->closing("deaf") != nullptr; }));
    EXPECT_EQ(host->closing("deaf")->kind, Kind::Error);
    EXPECT_EQ(host->closing("deaf")->error, SpeechErrorKind::AudioCapture);
    EXPECT_TRUE(host->results("deaf").empty());
    EXPECT_EQ(sessions->current_session_id(), std::nullopt);
    ASSERT_EQ(host->lines.size(), 1U);
    EXPECT_EQ(host->lines[0].rfind("[wrenfold][native-speech] framework error ", 0), 0U) << host->lines[0];
}

TEST(OnDeviceModel, WithoutTheModelsFilesNoRecognitionIsOffered) {
    tests::TempDir folder;
    auto backend = platform::on_device_speech_backend(
        std::make_unique<FixedMicrophone>(platform::CaptureAvailability::Available),
        {folder.path() / "en-us", folder.path() / "en-us.lm.bin", folder.path() / "cmudict-en-us.dict"});
    EXPECT_FALSE(backend->available());
    auto sessions = NativeSpeechSessions::create(*backend, std::make_shared<tests::ThreadedSpeechHost>());
    const auto started = sessions->schedule_start("none", std::nullopt);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(display_text(started.error()), "Native speech recognition is unavailable");
}

}  // namespace
}  // namespace wrenfold::native_speech
