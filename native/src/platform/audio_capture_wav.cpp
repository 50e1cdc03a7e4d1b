/*
 * Plays a WAV file through the capture interface, so that dictation can run without a microphone.
 * A capture's start() copies the options into a FileState shared with a detached thread, which
 * reads and checks the whole file first and then hands it over block by block, either against the
 * steady clock or as fast as the receiver returns. A file that does not parse ends in one call of
 * `failed` and no blocks. stop() only sets a flag under the state's lock and wakes the thread,
 * which sees it before its next block.
 */
#include "platform/audio_capture.h"

#include "common/thread_name.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace wrenfold::platform {
namespace {

constexpr std::size_t block_samples = 1024;

// Assembles `width` bytes, at most four, lowest first: 80 3E 00 00 gives 0x3E80, or 16000. The
// caller has checked that they lie inside `bytes`. Going through unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the higher bits.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Owned jointly by the capture and its thread, so either may go first. `lock` guards only
// `stopped`; the other fields are filled before the thread starts and not changed afterwards.
struct FileState {
    std::filesystem::path file;
    FilePace pace = FilePace::AsFastAsTaken;
    bool loop = false;
    std::function<void(std::span<const std::int16_t>)> deliver;
    std::function<void(const std::string&)> failed;
    std::mutex lock;
    std::condition_variable stopped_changed;
    bool stopped = false;

    // Waits until `until` or the stop, whichever comes first; true when stopped.
    [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock hold(lock);
        return stopped_changed.wait_until(hold, until, [&] { return stopped; });
    }
    [[nodiscard]] bool is_stopped() {
        const std::scoped_lock hold(lock);
        return stopped;
    }
};

void play(FileState& state) {
    auto samples = read_capture_wav(state.file);
    if (!samples) return state.failed(samples.error());
    const auto began = std::chrono::steady_clock::now();
    std::size_t played = 0;
    do {
        for (std::size_t at = 0; at < samples->size(); at += block_samples) {
            // Due times count from `began`, not from the previous block, so delays do not add up:
            // the first block is due at 64 ms, the second at 128 ms. A short last block still
            // waits a full block's time, but `played` grows by its real length.
            if (state.pace == FilePace::RealTime) {
                // A microphone's block is handed over once its last sample has been heard.
                const auto due = began + std::chrono::microseconds(static_cast<std::int64_t>(
                                             static_cast<double>(played + block_samples) * 1e6 / capture_sample_rate));
                if (state.wait_until(due)) return;
            } else if (state.is_stopped()) {
                return;
            }
            const std::size_t count = std::min(block_samples, samples->size() - at);
            // Called without the lock, so a receiver that waits in here does not hold up stop().
            state.deliver(std::span<const std::int16_t>(samples->data() + at, count));
            played += count;
        }
    } while (state.loop && !samples->empty());
}

class WavFileCapture final : public AudioCapture {
public:
    explicit WavFileCapture(const WavFileSourceOptions& options) : m_options(options) {}
    ~WavFileCapture() override { stop(); }

    void start(std::function<void(std::span<const std::int16_t>)> deliver,
               std::function<void(const std::string&)> failed) override {
        // The state is kept after stop(), so a capture that has been started cannot be started
        // again.
        if (m_state) return;
        m_state = std::make_shared<FileState>();
        m_state->file = m_options.file;
        m_state->pace = m_options.pace;
        m_state->loop = m_options.loop;
        m_state->deliver = std::move(deliver);
        m_state->failed = std::move(failed);
        // Like a microphone's, the file's thread ends by itself once stopped, holding what it uses.
        std::thread([state = m_state] {
            common::name_current_thread("wrenfold-capture");
            play(*state);
        }).detach();
    }

    void stop() override {
        if (!m_state) return;
        const std::scoped_lock hold(m_state->lock);
        m_state->stopped = true;
        m_state->stopped_changed.notify_all();
    }

    [[nodiscard]] bool may_wait_for_recognizer() const override { return m_options.pace == FilePace::AsFastAsTaken; }

private:
    WavFileSourceOptions m_options;
    std::shared_ptr<FileState> m_state;
};

class WavFileSource final : public AudioCaptureSource {
public:
    explicit WavFileSource(WavFileSourceOptions options) : m_options(std::move(options)) {}
    [[nodiscard]] CaptureAvailability probe() override {
        // With an error code the check does not throw; a path that cannot be examined counts as no
        // device. The contents are not looked at.
        std::error_code error;
        return std::filesystem::is_regular_file(m_options.file, error) ? CaptureAvailability::Available
                                                                       : CaptureAvailability::NoDevice;
    }
    [[nodiscard]] std::unique_ptr<AudioCapture> capture() override {
        return std::make_unique<WavFileCapture>(m_options);
    }

private:
    WavFileSourceOptions m_options;
};

}  // namespace

Result<std::vector<std::int16_t>, std::string> read_capture_wav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot open " + file.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return fail(file.string() + " is not a WAV file");
    }
    bool format_seen = false;
    // Walks the chunks, each an id of four bytes, a size of four and a body. `body` never passes
    // the end here, so the subtraction below cannot wrap.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = little_endian(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        if (size > bytes.size() - body) return fail(file.string() + " is cut short");
        if (id == "fmt ") {
            if (size < 16) return fail(file.string() + " has a short format");
            const auto encoding = little_endian(bytes, body, 2);
            const auto channels = little_endian(bytes, body + 2, 2);
            const auto rate = little_endian(bytes, body + 4, 4);
            const auto bits = little_endian(bytes, body + 14, 2);
            // Plain PCM, or the extensible form whose sub-format is PCM.
            const bool pcm = encoding == 1 ||
                             (encoding == 0xFFFE && size >= 26 && little_endian(bytes, body + 24, 2) == 1);
            if (!pcm || channels != capture_channels || rate != static_cast<std::uint32_t>(capture_sample_rate) ||
                bits != 16) {
                return fail(file.string() + " is not 16 kHz mono 16-bit PCM");
            }
            format_seen = true;
        } else if (id == "data") {
            if (!format_seen) return fail(file.string() + " has its samples before its format");
            // An odd last byte is dropped. The first data chunk ends the walk; later chunks are
            // not read.
            std::vector<std::int16_t> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<std::int16_t>(little_endian(bytes, body + 2 * i, 2));
            }
            return samples;
        }
        // Chunks start at even offsets, so a body of 5 bytes is followed by one of padding. Chunks
        // with other ids are skipped this way.
        at = body + size + (size % 2);
    }
    return fail(file.string() + " holds no samples");
}

std::unique_ptr<AudioCaptureSource> wav_file_capture_source(WavFileSourceOptions options) {
    return std::make_unique<WavFileSource>(std::move(options));
}

}  // namespace wrenfold::platform
