// The on-device recognizer's cost: the memory its first session adds (the library and the model,
// read once), and the time it takes to hear the committed phrases as a ratio to their length,
// played as fast as it takes them, after a first session that loaded the model. Prints one JSON
// line; `taskset` in the run script gives it one core.

#include "native_speech/native_speech.h"
#include "native_speech/speech_test_host.h"
#include "platform/audio_capture.h"
#include "platform/speech.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace wrenfold;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: speech-bench <phrase.wav>...\n");
        return 2;
    }
    auto owned = std::make_unique<tests::FileMicrophone>();
    auto* microphone = owned.get();
    auto backend = platform::on_device_speech_backend(std::move(owned), platform::installed_english_model());
    auto host = std::make_shared<tests::ThreadedSpeechHost>();
    auto sessions = native_speech::NativeSpeechSessions::create(*backend, host);
    int next = 0;
    // One dictation of `file`: the seconds from its start to its closing event.
    const auto dictate = [&](const std::string& file) -> double {
        const auto samples = platform::read_capture_wav(file);
        if (!samples) return -1;
        microphone->play({file, platform::FilePace::AsFastAsTaken, false});
        const std::string id = "bench-" + std::to_string(next++);
        const auto began = std::chrono::steady_clock::now();
        if (!sessions->schedule_start(id, std::nullopt)) return -1;
        if (!host->run_until([&] { return microphone->delivered() >= samples->size(); })) return -1;
        if (!sessions->schedule_stop(id)) return -1;
        if (!host->run_until([&] { return host->closing(id) != nullptr; })) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };

    const long before = resident_kib();
    const double first = dictate(argv[1]);
    const long after = resident_kib();
    double heard = 0;
    double audio = 0;
    for (int i = 1; i < argc; ++i) {
        const auto samples = platform::read_capture_wav(argv[i]);
        const double seconds = dictate(argv[i]);
        if (!samples || seconds < 0) {
            std::fprintf(stderr, "speech-bench: %s was not heard\n", argv[i]);
            return 1;
        }
        heard += seconds;
        audio += static_cast<double>(samples->size()) / platform::capture_sample_rate;
    }
    std::printf(
        "{\"first_session_s\":%.3f,\"first_session_added_kib\":%ld,\"audio_s\":%.3f,\"recognition_s\":%.3f,"
        "\"real_time_ratio\":%.3f}\n",
        first, after - before, audio, heard, heard / audio);
    return 0;
}
