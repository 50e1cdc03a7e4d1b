// The status chimes against an output that records what it was given and a sleeper the test
// holds: the tones' samples, the acknowledgement right after queuing, the queue of eight and the
// hold that keeps chimes apart.

#include "widget_status_sound/widget_status_sound.h"

#include "common/thread_name.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::widget_status_sound {
namespace {

using Kind = WidgetStatusSoundKind;
using std::chrono::milliseconds;

// What the output saw, in order: "open", "play", "close".
struct Recording {
    // Guards `events` and `played`, which the state's worker thread fills while the test reads.
    // The refusals and the format are read without it, so a test sets them while no request is
    // under way.
    std::mutex mutex;
    std::vector<std::string> events;
    // One entry per request that played, then one per tone of that request, then the tone's
    // samples with the channels interleaved.
    std::vector<std::vector<std::vector<float>>> played;
    // Set, it makes opening fail with this text, after "open" has been noted.
    std::optional<std::string> refusal;
    // Set, it makes `play` fail before anything is recorded, so neither a "play" event nor an
    // entry in `played` appears.
    std::optional<std::string> start_refusal;
    platform::AudioFormat format{1, 48'000.0};

    void note(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Gives a copy taken under the lock, so a test can compare it while the worker goes on adding
    // events.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Its lifetime is part of the recording: the destructor notes "close", which lets a test see how
// long the device was kept open. It refers to the Recording, which must outlive it.
class RecordingDevice final : public platform::AudioDevice {
public:
    explicit RecordingDevice(Recording& recording) : m_recording(recording) {}
    ~RecordingDevice() override { m_recording.note("close"); }
    platform::AudioFormat format() const override { return m_recording.format; }
    Result<void, std::string> play(std::vector<std::vector<float>> sounds) override {
        if (m_recording.start_refusal) return fail(*m_recording.start_refusal);
        {
            // This scope ends before `note` is called, because `note` locks the same mutex and a
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(m_recording.mutex);
            m_recording.played.push_back(std::move(sounds));
        }
        m_recording.note("play");
        return {};
    }

private:
    Recording& m_recording;
};

class RecordingOutput final : public platform::AudioOutput {
public:
    explicit RecordingOutput(Recording& recording) : m_recording(recording) {}
    Result<std::unique_ptr<platform::AudioDevice>, std::string> open_default() override {
        // Noted before the refusal is looked at, so an attempt that fails also counts as touching
        // the device.
        m_recording.note("open");
        if (m_recording.refusal) return fail(*m_recording.refusal);
        return std::unique_ptr<platform::AudioDevice>(std::make_unique<RecordingDevice>(m_recording));
    }

private:
    Recording& m_recording;
};

// Records each hold; while `held`, a hold waits until the test lets it go.
class HeldSleeper final : public Sleeper {
public:
    // No real time passes here. With nothing held the predicate is true at once and the call
    // returns. The duration is recorded before the wait, so a new entry in `holds()` tells a test
    // that the worker has got as far as the hold.
    void sleep_for(milliseconds duration) override {
        std::unique_lock lock(m_mutex);
        m_holds.push_back(duration);
        // Without a hold the count goes up and down under one lock, so `waiting()` gives true only
        // for a call that is really stuck in the wait below.
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        --m_waiting;
    }
    // Affects calls that test the flag from now on, so a test calls it before it sends the request
    // whose hold is to last.
    void hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    // The flag stays down afterwards: later holds pass straight through until `hold()` is called
    // again.
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    std::vector<milliseconds> holds() {
        std::lock_guard lock(m_mutex);
        return m_holds;
    }
    bool waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting > 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<milliseconds> m_holds;
    int m_waiting = 0;
    bool m_held = false;
};

// Runs a real state and its worker thread over the recording output. The output keeps a reference
// to `recording`, so `recording` is declared before `state` and is destroyed after it.
class StatusSound : public ::testing::Test {
protected:
    StatusSound() {
        auto created = WidgetStatusSoundState::create(std::make_shared<RecordingOutput>(recording), sleeper);
        EXPECT_TRUE(created.has_value());
        state = std::move(*created);
    }
    ~StatusSound() override {
        // A test may end, or fail half-way, with the worker still held. It has to be let go before
        // the state is torn down, or it would stay in `sleep_for` for good.
        sleeper->release();
        state.reset();
    }

    Recording recording;
    std::shared_ptr<HeldSleeper> sleeper = std::make_shared<HeldSleeper>();
    std::unique_ptr<WidgetStatusSoundState> state;
};

// The largest magnitude of either sign; no samples give 0.
double peak_of(const std::vector<float>& samples) {
    double peak = 0.0;
    for (const float sample : samples) peak = std::max(peak, static_cast<double>(std::abs(sample)));
    return peak;
}

// Compares with exact zero, so the faintest sample of a rising tone counts as sound. Samples that
// are all silent, or none at all, give the size.
std::size_t first_sound(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != 0.0F) return i;
    }
    return samples.size();
}

// The frequency the samples' upward zero crossings between `from` and `to` give.
double frequency_of(const std::vector<float>& samples, std::size_t from, std::size_t to, double rate) {
    std::vector<std::size_t> crossings;
    // Starts one past `from` because it looks back one sample. With `<` on one side and `>=` on
    // the other, a sample of exactly zero is counted once.
    for (std::size_t i = from + 1; i < to; ++i) {
        if (samples[i - 1] < 0.0F && samples[i] >= 0.0F) crossings.push_back(i);
    }
    // A single crossing encloses no whole period, and the division below would be by zero.
    if (crossings.size() < 2) return 0.0;
    // n crossings enclose n - 1 periods. At 48,000 Hz, 11 crossings spread over 1,091 samples give
    // 48,000 x 10 / 1,091, about 440 Hz.
    return rate * static_cast<double>(crossings.size() - 1) / static_cast<double>(crossings.back() - crossings.front());
}

struct ToneRow {
    const char* name;
    Kind kind;
    std::uint8_t volume;
    // Index into the tones of one request: 0 or 1.
    std::size_t tone;
    double frequency;
    std::size_t onset;  // samples of silence before it
    std::size_t length;  // samples of sound
    double peak;
};

TEST_F(StatusSound, EachToneHasItsFrequencyOnsetPeakAndFades) {
    // Lengths and onsets are at 48 kHz: an onset of 3,744 samples is 78 ms and 5,664 is 118 ms.
    // The rows of volume 1 expect a hundredth of the peak of volume 100, so the gain is linear in
    // the volume.
    const std::vector<ToneRow> rows = {
        {"complete 100, first", Kind::Complete, 100, 0, 659.25, 0, 7'200, 0.16 * 0.62},
        {"complete 100, second", Kind::Complete, 100, 1, 987.77, 3'744, 11'760, 0.16 * 0.78},
        {"complete 1, first", Kind::Complete, 1, 0, 659.25, 0, 7'200, 0.0016 * 0.62},
        {"complete 1, second", Kind::Complete, 1, 1, 987.77, 3'744, 11'760, 0.0016 * 0.78},
        {"error 100, first", Kind::Error, 100, 0, 440.0, 0, 7'440, 0.1088},
        {"error 100, second", Kind::Error, 100, 1, 329.63, 5'664, 12'240, 0.1152},
        {"error 1, first", Kind::Error, 1, 0, 440.0, 0, 7'440, 0.001088},
        {"error 1, second", Kind::Error, 1, 1, 329.63, 5'664, 12'240, 0.001152},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every request here plays and is held once, so the number of chimes played so far is also
        // the number of holds so far.
        const std::size_t before = recording.played.size();
        ASSERT_EQ(play_widget_status_sound(*state, row.kind, row.volume), true);
        ASSERT_TRUE(tests::eventually([&] { return sleeper->holds().size() == before + 1; }));
        // This reference is good until the next request adds to `played`, which may move the
        // entries.
        const auto& sounds = recording.played.at(before);
        ASSERT_EQ(sounds.size(), 2U);
        const auto& samples = sounds[row.tone];
        ASSERT_EQ(samples.size(), row.onset + row.length);
        // At the onset both the sine and the gain are zero, so the first sample that differs from
        // silence is the one after it.
        EXPECT_EQ(first_sound(samples), row.onset + 1) << "silence, then a tone that rises from nothing";
        EXPECT_NEAR(peak_of(samples), row.peak, row.peak * 0.002);
        // The window starts 600 samples in, past the 576 of the rise, and stops 2,400 before the
        // end, ahead of the 2,304 of the fall, so it covers full gain alone.
        EXPECT_NEAR(frequency_of(samples, row.onset + 600, samples.size() - 2'400, 48'000.0), row.frequency,
                    row.frequency * 0.003);
        // Where the sine is near its crest, the sample over the sine is the gain there: it rises
        // in a straight line over the first 12 ms, holds, and falls in a straight line over the
        // last 48 ms.
        for (std::size_t i = 0; i < row.length; ++i) {
            const double sine = std::sin(2.0 * std::numbers::pi * row.frequency * static_cast<double>(i) / 48'000.0);
            // Near a zero of the sine the division below would magnify rounding errors beyond the
            // tolerance.
            if (std::abs(sine) < 0.9) continue;
            const double position = static_cast<double>(i);
            // At i = 288 the rise gives 288 / 576 = 0.5, half the peak. At the last sample the
            // fall gives 1 / 2,304, about 0.0004.
            const double expected = std::min({1.0, position / 576.0, static_cast<double>(row.length - i) / 2'304.0});
            ASSERT_NEAR(samples[row.onset + i] / sine / row.peak, expected, 0.002) << "sample " << i;
        }
        EXPECT_LT(std::abs(samples.back()), row.peak * 0.001);
    }
    // Each hold is the chime's length and 35 ms more: complete ends at (3,744 + 11,760) / 48 = 323
    // ms and is held for 358, error ends at 373 ms and is held for 408.
    EXPECT_EQ(sleeper->holds(),
              (std::vector<milliseconds>{milliseconds(358), milliseconds(358), milliseconds(358), milliseconds(358),
                                         milliseconds(408), milliseconds(408), milliseconds(408), milliseconds(408)}));
}

TEST_F(StatusSound, TonesAreConvertedToTheDevicesRateAndCopiedToEachChannel) {
    // The state already exists, but the device gives its format when asked, so a change made
    // before the first request counts.
    recording.format = {2, 44'100.0};
    ASSERT_EQ(play_widget_status_sound(*state, Kind::Error, 100), true);
    ASSERT_TRUE(tests::eventually([&] { return !sleeper->holds().empty(); }));
    const auto& first = recording.played.at(0).at(0);
    // 7,440 samples at 48 kHz are 6,836 at 44.1 kHz, two channels each.
    ASSERT_EQ(first.size(), 2U * 6'836);
    std::vector<float> left;
    for (std::size_t frame = 0; frame < first.size() / 2; ++frame) {
        ASSERT_EQ(first[2 * frame], first[2 * frame + 1]);
        left.push_back(first[2 * frame]);
    }
    // The window is in frames of 44.1 kHz, where the rise takes about 529 and the fall about
    // 2,117.
    EXPECT_NEAR(frequency_of(left, 600, left.size() - 2'200, 44'100.0), 440.0, 1.5);
    EXPECT_NEAR(peak_of(left), 0.1088, 0.1088 * 0.003);
    const auto& second = recording.played.at(0).at(1);
    // The index is halved because it counts samples of both channels. The onset falls at frame
    // 5,203.8, so frame 5,203 is still silent and 5,204 is the first with sound.
    EXPECT_EQ(first_sound(second) / 2, 5'664U * 44'100 / 48'000 + 1);
}

TEST_F(StatusSound, TheCommandAnswersOnceTheTonesPlayAndTheNextChimeWaitsForTheHold) {
    sleeper->hold();
    ASSERT_EQ(play_widget_status_sound(*state, Kind::Error, 100), true);
    // A "close" cannot be there yet, since the worker is kept in its hold with the device open.
    EXPECT_EQ(recording.seen(), (std::vector<std::string>{"open", "play"})) << "answered before the device closed";
    ASSERT_TRUE(tests::eventually([&] { return sleeper->waiting(); }));

    // Two levels are checked: whether the call succeeded, and whether it gave a receiver for the
    // acknowledgement.
    auto next = state->enqueue(Kind::Complete, 50);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->receive(milliseconds(0)).first, common::OneSlot<Acknowledgement>::Outcome::TimedOut);
    EXPECT_EQ(recording.seen(), (std::vector<std::string>{"open", "play"})) << "no second device during the hold";

    sleeper->release();
    EXPECT_EQ((*next)->receive(milliseconds(10'000)).first, common::OneSlot<Acknowledgement>::Outcome::Received);
    // The second acknowledgement comes before its device closes, so the last "close" has to be
    // waited for.
    ASSERT_TRUE(tests::eventually([&] { return recording.seen().size() == 6; }));
    EXPECT_EQ(recording.seen(), (std::vector<std::string>{"open", "play", "close", "open", "play", "close"}));
    EXPECT_EQ(sleeper->holds(), (std::vector<milliseconds>{milliseconds(408), milliseconds(358)}));
}

TEST_F(StatusSound, NineRequestsWhileTheWorkerIsBusyAnswerTheNinthFalseAndPlayTheRestInOrder) {
    sleeper->hold();
    ASSERT_EQ(play_widget_status_sound(*state, Kind::Complete, 100), true);
    // The worker has taken the first request off the queue and is stuck in its hold, so all eight
    // places are free for the loop below.
    ASSERT_TRUE(tests::eventually([&] { return sleeper->waiting(); }));
    std::vector<common::OneSlot<Acknowledgement>::Receiver> queued;
    for (int i = 0; i < 8; ++i) {
        auto request = state->enqueue(i % 2 == 0 ? Kind::Error : Kind::Complete, 40);
        ASSERT_TRUE(request && *request) << i;
        queued.push_back(std::move(**request));
    }
    // A full queue is an answer of false, not an error.
    EXPECT_EQ(play_widget_status_sound(*state, Kind::Error, 100), false);
    EXPECT_EQ(recording.seen().size(), 2U) << "the full queue touched no device";

    sleeper->release();
    for (auto& request : queued) {
        auto [outcome, acknowledgement] = request.receive(milliseconds(10'000));
        ASSERT_EQ(outcome, common::OneSlot<Acknowledgement>::Outcome::Received);
        EXPECT_TRUE(acknowledgement->has_value());
    }
    ASSERT_TRUE(tests::eventually([&] { return sleeper->holds().size() == 9; }));
    const auto holds = sleeper->holds();
    // Entry 0 belongs to the chime that kept the worker busy. Entry 1 is the first queued request,
    // an error of 408 ms, and entry 2 a complete of 358 ms; the alternating kinds reveal any
    // change of order.
    for (std::size_t i = 1; i < holds.size(); ++i) {
        EXPECT_EQ(holds[i], (i - 1) % 2 == 0 ? milliseconds(408) : milliseconds(358)) << i;
    }
}

TEST_F(StatusSound, VolumeZeroAnswersFalseAndAVolumeOverAHundredFailsBothWithoutTheDevice) {
    EXPECT_EQ(play_widget_status_sound(*state, Kind::Complete, 0), false);
    const auto loud = play_widget_status_sound(*state, Kind::Complete, 101);
    ASSERT_FALSE(loud.has_value());
    EXPECT_EQ(loud.error().display_text(), "status sound volume must be between 0 and 100");
    EXPECT_TRUE(recording.seen().empty());
}

TEST_F(StatusSound, AnOutputThatCannotBeOpenedOrStartedFailsWithItsText) {
    recording.refusal = "no default output device";
    auto refused = play_widget_status_sound(*state, Kind::Error, 30);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display_text(), "default audio output is unavailable: no default output device");
    // Opening comes before playing, so a refusal left in place would hide the one set next.
    recording.refusal.reset();
    recording.start_refusal = "Device unavailable";
    refused = play_widget_status_sound(*state, Kind::Error, 30);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display_text(), "default audio output is unavailable: Device unavailable");
    EXPECT_TRUE(sleeper->holds().empty()) << "nothing played, nothing held";
}

TEST_F(StatusSound, ASlowWorkerFailsTheWaitYetStillPlaysTheChime) {
    sleeper->hold();
    ASSERT_EQ(play_widget_status_sound(*state, Kind::Error, 100), true);
    ASSERT_TRUE(tests::eventually([&] { return sleeper->waiting(); }));
    // A limit of zero runs out at once, as the held worker cannot answer. Giving up the wait does
    // not take the request back off the queue.
    const auto late = play_widget_status_sound(*state, Kind::Complete, 100, milliseconds(0));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().display_text(), "status sound output did not start in time");
    sleeper->release();
    ASSERT_TRUE(tests::eventually([&] { return sleeper->holds().size() == 2; }));
    EXPECT_EQ(sleeper->holds().back(), milliseconds(358));
}

TEST_F(StatusSound, RequestsStillQueuedWhenTheStateGoesLearnThatTheWorkerStopped) {
    sleeper->hold();
    ASSERT_EQ(play_widget_status_sound(*state, Kind::Error, 100), true);
    ASSERT_TRUE(tests::eventually([&] { return sleeper->waiting(); }));
    Result<bool, WidgetStatusSoundError> waiting = false;
    // The limit is far longer than the test needs, so the failure comes from the worker's end and
    // not from a time-out.
    std::thread caller([&] { waiting = play_widget_status_sound(*state, Kind::Complete, 100, milliseconds(20'000)); });
    // The state may go only once the request is in its queue, since the case is about one that was
    // waiting there.
    ASSERT_TRUE(tests::eventually([&] { return state->queued_requests() == 1; }));
    // On a thread of its own, so this thread stays free to release the held worker.
    std::thread ending([&] { state.reset(); });
    // Joined before the release: the caller has to get its answer while the worker is still stuck
    // in the first chime's hold.
    caller.join();
    sleeper->release();
    ending.join();
    ASSERT_FALSE(waiting.has_value());
    EXPECT_EQ(waiting.error().display_text(), "status sound worker stopped before playback");
}

TEST(StatusSoundQueue, HoldsEightAndRefusesEverythingOnceClosed) {
    RequestQueue queue;
    for (int i = 0; i < 8; ++i) {
        auto [sender, receiver] = common::OneSlot<Acknowledgement>::make();
        EXPECT_EQ(queue.try_push({Kind::Error, 1, std::move(sender)}), RequestQueue::Push::Queued);
    }
    auto [sender, receiver] = common::OneSlot<Acknowledgement>::make();
    EXPECT_EQ(queue.try_push({Kind::Error, 1, std::move(sender)}), RequestQueue::Push::Full);
    queue.close();
    auto [late, late_receiver] = common::OneSlot<Acknowledgement>::make();
    // The queue was full when it was closed, yet the answer is Closed and no longer Full.
    EXPECT_EQ(queue.try_push({Kind::Error, 1, std::move(late)}), RequestQueue::Push::Closed);
    // Eight requests were pushed and none was popped, but after closing `pop` gives nothing and
    // does not block.
    EXPECT_FALSE(queue.pop().has_value());
}

TEST(StatusSoundKind, ReadsOnlyCompleteAndError) {
    EXPECT_EQ(parse_kind("complete"), Kind::Complete);
    EXPECT_EQ(parse_kind("error"), Kind::Error);
    // The match is exact: another case, an empty text and a trailing space are all refused.
    for (const char* other : {"warning", "Complete", "", "error "}) EXPECT_EQ(parse_kind(other), std::nullopt) << other;
}

TEST(StatusSoundWorker, TheRealStateStartsItsNamedWorker) {
    auto created = WidgetStatusSoundState::create();
    ASSERT_TRUE(created.has_value());
    bool found = false;
    // The worker may not have taken its name yet when the state is handed over, so the listing is
    // repeated until it shows up.
    ASSERT_TRUE(tests::eventually([&] {
        // Linux lists a directory for each thread of the process here, with the thread's name in
        // `comm`. It keeps at most 15 bytes of a name, hence the comparison with the kept form.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == common::kept_thread_name(worker_thread_name)) found = true;
        }
        return found;
    }));
}

}  // namespace
}  // namespace wrenfold::widget_status_sound
