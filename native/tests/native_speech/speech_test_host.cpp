/*
 * Lets a speech test act as the main thread. Work posted from another thread waits in a locked
 * queue until run_until takes it out, one piece at a time, and runs it on the test's thread.
 * Timers are recorded but do not run down; firing one by index puts its work in the same queue.
 * The rest plays a WAV file as a counting microphone, writes such files, and counts word errors
 * between two transcripts.
 */
#include "speech_test_host.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

namespace wrenfold::tests {

using native_speech::NativeSpeechEvent;

bool ThreadedSpeechHost::post_to_main(std::function<void()> work) {
    const std::scoped_lock lock(m_lock);
    m_queue.push_back(std::move(work));
    m_posted.notify_all();
    return true;
}

void ThreadedSpeechHost::start_timer(std::chrono::milliseconds delay, std::function<void()> work) {
    const std::scoped_lock lock(m_lock);
    m_timers.push_back({delay, std::move(work)});
}

// The deadline is looked at when the queue was found empty, so work already posted still runs
// after it. `done` is asked without the lock, before each piece of work and once more on giving
// up.
bool ThreadedSpeechHost::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        std::function<void()> work;
        {
            std::unique_lock lock(m_lock);
            // The condition may also turn on what other threads do (a source handing samples
            // over), so the queue is looked at every few milliseconds even when nothing is posted.
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            m_posted.wait_until(lock, until, [&] { return !m_queue.empty(); });
            if (!m_queue.empty()) {
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        // Runs with the lock released: work that posts more or starts a timer takes m_lock again,
        // and one thread cannot lock a std::mutex twice.
        if (work) {
            work();
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
    }
}

void ThreadedSpeechHost::run_for(std::chrono::milliseconds duration) {
    (void)run_until([] { return false; }, duration);
}

void ThreadedSpeechHost::fire(std::size_t index) {
    std::function<void()> work;
    {
        const std::scoped_lock lock(m_lock);
        // Copied rather than moved, so the same timer can be fired again; an index without a timer
        // makes at() throw. The lock ends with this block because post_to_main takes it too.
        work = m_timers.at(index).work;
    }
    (void)post_to_main(std::move(work));
}

std::vector<std::chrono::milliseconds> ThreadedSpeechHost::delays() {
    const std::scoped_lock lock(m_lock);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& timer : m_timers) out.push_back(timer.delay);
    return out;
}

const NativeSpeechEvent* ThreadedSpeechHost::closing(const std::string& session_id) const {
    // The result points into `events`, so use it before the next emit, which may move the
    // elements.
    for (const auto& event : events) {
        if (event.session_id == session_id &&
            (event.kind == NativeSpeechEvent::Kind::Ended || event.kind == NativeSpeechEvent::Kind::Error)) {
            return &event;
        }
    }
    return nullptr;
}

std::vector<NativeSpeechEvent> ThreadedSpeechHost::results(const std::string& session_id) const {
    std::vector<NativeSpeechEvent> out;
    for (const auto& event : events) {
        if (event.session_id == session_id && event.kind == NativeSpeechEvent::Kind::Result) out.push_back(event);
    }
    return out;
}

namespace {

// Counts what the file hands over, after the recognizer's side has taken it.
class CountingCapture final : public platform::AudioCapture {
public:
    CountingCapture(std::unique_ptr<platform::AudioCapture> inner, std::shared_ptr<std::atomic<std::size_t>> delivered)
        : m_inner(std::move(inner)), m_delivered(std::move(delivered)) {}
    void start(std::function<void(std::span<const std::int16_t>)> deliver,
               std::function<void(const std::string&)> failed) override {
        m_inner->start(
            [deliver = std::move(deliver), delivered = m_delivered](std::span<const std::int16_t> samples) {
                // Counted once `deliver` has returned, so the number covers samples the receiver
                // has already taken.
                deliver(samples);
                *delivered += samples.size();
            },
            std::move(failed));
    }
    void stop() override { m_inner->stop(); }
    [[nodiscard]] bool may_wait_for_recognizer() const override { return m_inner->may_wait_for_recognizer(); }

private:
    std::unique_ptr<platform::AudioCapture> m_inner;
    std::shared_ptr<std::atomic<std::size_t>> m_delivered;
};

}  // namespace

platform::CaptureAvailability FileMicrophone::probe() { return platform::wav_file_capture_source(m_options)->probe(); }

std::unique_ptr<platform::AudioCapture> FileMicrophone::capture() {
    return std::make_unique<CountingCapture>(platform::wav_file_capture_source(m_options)->capture(), m_delivered);
}

void write_capture_wav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples) {
    const auto put = [](std::string& out, std::uint32_t value, int width) {
        // Low byte first, as WAV wants: 16'000 is 0x3E80 and goes out as 80 3E 00 00.
        for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    // The size leaves out the 8 bytes up to and including itself: 16'000 samples make 32'000 data
    // bytes and 32'036 here.
    put(out, 36 + data_bytes, 4);
    out += "WAVEfmt ";
    put(out, 16, 4);
    put(out, 1, 2);  // PCM
    put(out, 1, 2);  // mono
    put(out, 16'000, 4);
    put(out, 32'000, 4);
    put(out, 2, 2);
    put(out, 16, 2);
    out += "data";
    put(out, data_bytes, 4);
    for (const std::int16_t sample : samples) put(out, static_cast<std::uint16_t>(sample), 2);
    std::ofstream(file, std::ios::binary) << out;
}

std::vector<std::string> words_of(const std::string& transcript) {
    std::string cleaned;
    for (const char c : transcript) {
        // isalnum and tolower need unsigned char values, and a plain char may be negative. "Don't
        // stop!" ends as "don't" and "stop".
        const auto byte = static_cast<unsigned char>(c);
        cleaned.push_back(std::isalnum(byte) || c == '\'' ? static_cast<char>(std::tolower(byte)) : ' ');
    }
    std::istringstream in(cleaned);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::size_t word_errors(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
    // Edit distance kept in one row: row[j] is the cost of turning the words of `said` read so far
    // into the first j of `heard`. `diagonal` saves the previous row's value before it is
    // overwritten. For "a b" against "a c b" the row goes 0 1 2 3, then 1 0 1 2, then 2 1 1 1, so
    // one error.
    std::vector<std::size_t> row(heard.size() + 1);
    for (std::size_t j = 0; j <= heard.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= said.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= heard.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (said[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[heard.size()];
}

}  // namespace wrenfold::tests
