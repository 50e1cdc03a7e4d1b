#pragma once

// What the recognizer's tests share: a main-thread queue that the recognition thread posts to and
// the test drains, timers the test fires, a file as the microphone that counts what it handed
// over, and the word error rate of a transcript.

#include "native_speech/native_speech.h"
#include "platform/audio_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wrenfold::tests {

class ThreadedSpeechHost final : public native_speech::SpeechHost {
public:
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };

    bool post_to_main(std::function<void()> work) override;
    // The test's thread is the main thread: emitting happens while it runs the queue.
    void emit(const native_speech::NativeSpeechEvent& event) override { events.push_back(event); }
    void start_timer(std::chrono::milliseconds delay, std::function<void()> work) override;
    void diagnose(const std::string& line) override { lines.push_back(line); }

    // Runs what was posted until `done` holds, or `timeout` has passed; whether `done` came true.
    [[nodiscard]] bool run_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Runs what was posted for `duration`.
    void run_for(std::chrono::milliseconds duration);
    // The timer's thread posts its work when its time has come.
    void fire(std::size_t index);
    [[nodiscard]] std::vector<std::chrono::milliseconds> delays();

    // The closing event ("ended" or "error") of `session_id`, when it came.
    [[nodiscard]] const native_speech::NativeSpeechEvent* closing(const std::string& session_id) const;
    // Its "result" events, in order.
    [[nodiscard]] std::vector<native_speech::NativeSpeechEvent> results(const std::string& session_id) const;

    std::vector<native_speech::NativeSpeechEvent> events;
    std::vector<std::string> lines;

private:
    std::mutex m_lock;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_queue;
    std::vector<Timer> m_timers;
};

// The microphone: a WAV file the test names before each session, counting the samples its
// captures handed over.
class FileMicrophone final : public platform::AudioCaptureSource {
public:
    // The file the next capture plays; the count starts again from nothing.
    void play(platform::WavFileSourceOptions options) {
        m_options = std::move(options);
        *m_delivered = 0;
    }
    [[nodiscard]] std::size_t delivered() const { return m_delivered->load(); }

    [[nodiscard]] platform::CaptureAvailability probe() override;
    [[nodiscard]] std::unique_ptr<platform::AudioCapture> capture() override;

private:
    platform::WavFileSourceOptions m_options;
    std::shared_ptr<std::atomic<std::size_t>> m_delivered = std::make_shared<std::atomic<std::size_t>>(0);
};

// Writes 16 kHz mono 16-bit `samples` as a WAV file.
void write_capture_wav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples);

// The words of a transcript, lower case, without punctuation.
[[nodiscard]] std::vector<std::string> words_of(const std::string& transcript);
// Substitutions, insertions and deletions that turn `said` into `heard`, word by word.
[[nodiscard]] std::size_t word_errors(const std::vector<std::string>& said, const std::vector<std::string>& heard);

}  // namespace wrenfold::tests
