// The microphone through the real PortAudio layer: alsa-lib's configuration names, as the default
// device, its file plugin over its null device, whose capture reads a raw file, so the spoken
// phrase arrives as a microphone's samples would; or a sound card that does not exist. Each test
// runs in its own process, since alsa-lib reads the configuration the environment names once.

#include "native_speech/native_speech.h"

#include "microphone_access/microphone_access.h"
#include "platform/audio_capture.h"
#include "platform/speech.h"
#include "speech_test_host.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::native_speech {
namespace {

using Kind = NativeSpeechEvent::Kind;

void use_alsa_configuration(const tests::TempDir& folder, const std::string& text) {
    tests::write_file(folder.path() / "asound.conf", text);
    ASSERT_EQ(::setenv("ALSA_CONFIG_PATH", folder.at("asound.conf").c_str(), 1), 0);
}

TEST(PortAudioMicrophone, WhatTheDeviceCapturesArrivesSampleForSampleInBlocksOfTheTapsSize) {
    tests::TempDir folder;
    auto samples = platform::read_capture_wav(std::string(WRENFOLD_SPEECH_PHRASES) + "/run_the_tests_again.wav");
    ASSERT_TRUE(samples.has_value()) << samples.error();
    std::string raw(reinterpret_cast<const char*>(samples->data()), samples->size() * sizeof(std::int16_t));
    tests::write_file(folder.path() / "microphone.raw", raw);
    use_alsa_configuration(
        folder, "pcm.!default {\n  type file\n  slave.pcm \"discard\"\n  file \"/dev/null\"\n  infile \"" +
                    folder.at("microphone.raw") + "\"\n  format \"raw\"\n}\npcm.discard {\n  type null\n}\n");

    auto source = platform::portaudio_capture_source();
    EXPECT_EQ(source->probe(), platform::CaptureAvailability::Available);
    auto capture = source->capture();
    EXPECT_FALSE(capture->may_wait_for_recognizer());
    std::mutex lock;
    std::vector<std::int16_t> captured;
    std::vector<std::size_t> blocks;
    std::optional<std::string> failure;
    capture->start(
        [&](std::span<const std::int16_t> block) {
            const std::scoped_lock hold(lock);
            captured.insert(captured.end(), block.begin(), block.end());
            blocks.push_back(block.size());
        },
        [&](const std::string& why) {
            const std::scoped_lock hold(lock);
            failure = why;
        });
    // The null device is not clocked: the file is read as fast as the stream asks for it.
    ASSERT_TRUE(tests::eventually([&] {
        const std::scoped_lock hold(lock);
        return failure || captured.size() >= samples->size();
    }));
    capture->stop();
    const std::scoped_lock hold(lock);
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_TRUE(std::equal(samples->begin(), samples->end(), captured.begin()));
    EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), [](std::size_t size) { return size == 1024; }));
}

TEST(PortAudioMicrophone, WithoutACaptureDeviceTheMicrophoneIsUnavailableAndASessionEndsAsAnAudioCaptureError) {
    tests::TempDir folder;
    // The default device is a sound card that does not exist.
    use_alsa_configuration(folder, "pcm.!default {\n  type hw\n  card 99\n}\n");
    auto backend = platform::on_device_speech_backend(platform::portaudio_capture_source(),
                                                      platform::installed_english_model());
    const auto authorised = microphone_access::request_microphone_access(*backend, std::chrono::milliseconds(0));
    ASSERT_FALSE(authorised.has_value());
    EXPECT_EQ(microphone_access::display_text(authorised.error()), "Microphone authorization is unavailable");
    const auto access = request_access(*backend, std::chrono::milliseconds(0));
    ASSERT_FALSE(access.has_value());

    auto host = std::make_shared<tests::ThreadedSpeechHost>();
    auto sessions = NativeSpeechSessions::create(*backend, host);
    ASSERT_TRUE(sessions->schedule_start("deaf", std::nullopt).has_value());
    ASSERT_TRUE(host->run_until([&] { return host->closing("deaf") != nullptr; }));
    EXPECT_EQ(host->closing("deaf")->kind, Kind::Error);
    EXPECT_EQ(host->closing("deaf")->error, SpeechErrorKind::AudioCapture);
    EXPECT_TRUE(host->results("deaf").empty());
}

}  // namespace
}  // namespace wrenfold::native_speech
