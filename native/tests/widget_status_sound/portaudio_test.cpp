// The chime through the real PortAudio layer: alsa-lib's configuration names, as the default
// device, its file plugin over its null device, so the samples the device received land in a
// file the test reads. Each test runs in its own process, since alsa-lib reads the configuration
// the environment names once.

#include "widget_status_sound/widget_status_sound.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace wrenfold::widget_status_sound {
namespace {

using std::chrono::milliseconds;

// Stands in for the hold: the device stays open until the test is done with it.
class NoSleeper final : public Sleeper {
public:
    void sleep_for(milliseconds duration) override { holds.push_back(duration); }
    std::vector<milliseconds> holds;
};

std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST(PortAudioChime, TheChimesSamplesLandInTheFileOfTheDefaultDevice) {
    tests::TempDir folder;
    const std::string file = folder.at("chime.raw");
    tests::write_file(folder.path() / "asound.conf", "pcm.!default {\n  type file\n  slave.pcm \"discard\"\n  file \"" +
                                                         file +
                                                         "\"\n  format \"raw\"\n}\npcm.discard {\n  type null\n}\n");
    ASSERT_EQ(::setenv("ALSA_CONFIG_PATH", folder.at("asound.conf").c_str(), 1), 0);

    auto output = platform::portaudio_output();
    // The real hold: PortAudio's audio thread hands the device what the mixer gives it while the
    // device is open.
    auto sleeper = real_sleeper();
    auto [sender, receiver] = common::OneSlot<Acknowledgement>::make();
    WidgetStatusSoundRequest request{WidgetStatusSoundKind::Error, 100, std::move(sender)};
    const auto played = play_request(request, *output, *sleeper);
    ASSERT_TRUE(played.has_value()) << played.error();
    auto [outcome, acknowledgement] = receiver.receive(milliseconds(0));
    ASSERT_EQ(outcome, common::OneSlot<Acknowledgement>::Outcome::Received);
    EXPECT_TRUE(acknowledgement->has_value());

    // The device was closed after the hold; the null device takes samples as fast as they come,
    // so everything played is in the file by now.
    const std::vector<float> samples = floats_of(tests::read_file(file));
    ASSERT_FALSE(samples.empty());
    // Two channels at the device's 44,100 Hz: the left one.
    std::vector<float> left;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        ASSERT_EQ(samples[i], samples[i + 1]);
        left.push_back(samples[i]);
    }
    std::size_t first = 0;
    while (first < left.size() && left[first] == 0.0F) ++first;
    ASSERT_LT(first, left.size()) << "only silence reached the device";
    std::size_t last = left.size();
    while (last > first && left[last - 1] == 0.0F) --last;
    // The chime ends 373 ms after it starts.
    EXPECT_NEAR(static_cast<double>(last - first) / 44'100.0, 0.373, 0.002);
    // Its first 118 ms are the 440 Hz tone alone, at 0.16 x 0.68.
    double peak = 0.0;
    std::size_t crossings = 0;
    const std::size_t alone = first + 44'100 * 110 / 1000;
    for (std::size_t i = first + 1; i < alone; ++i) {
        peak = std::max(peak, static_cast<double>(std::abs(left[i])));
        if (left[i - 1] < 0.0F && left[i] >= 0.0F) ++crossings;
    }
    EXPECT_NEAR(peak, 0.1088, 0.1088 * 0.005);
    EXPECT_NEAR(static_cast<double>(crossings) / 0.110, 440.0, 440.0 * 0.02);
}

TEST(PortAudioChime, WithoutADefaultDeviceTheRequestFailsWithPortAudiosWords) {
    tests::TempDir folder;
    // The default device is a sound card that does not exist. (A configuration that defines no
    // device at all trips an assertion in PortAudio's ALSA device list.)
    tests::write_file(folder.path() / "asound.conf", "pcm.!default {\n  type hw\n  card 99\n}\n");
    ASSERT_EQ(::setenv("ALSA_CONFIG_PATH", folder.at("asound.conf").c_str(), 1), 0);
    auto output = platform::portaudio_output();
    NoSleeper sleeper;
    auto [sender, receiver] = common::OneSlot<Acknowledgement>::make();
    WidgetStatusSoundRequest request{WidgetStatusSoundKind::Complete, 50, std::move(sender)};
    const auto played = play_request(request, *output, sleeper);
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error(), "default audio output is unavailable: no default output device");
    EXPECT_TRUE(sleeper.holds.empty());
}

}  // namespace
}  // namespace wrenfold::widget_status_sound
