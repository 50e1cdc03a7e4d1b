#pragma once

// The remembered size of the expanded widget: the file "widget-detail-size.json" in the widget
// shell's private folder, and the worker thread that writes it a short while after the last
// change, so that dragging an edge writes the file once rather than at every step.
//
// The file follows the rule of every private store of the application: the folder is 0700, the
// file 0600, replaced atomically (a temporary flushed, renamed over the file, the folder flushed),
// read with a size bound and never through a symbolic link.

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/private_files.h"
#include "common/result.h"
#include "widget_shell/geometry.h"

namespace wrenfold::widget_shell {

inline constexpr std::string_view detail_size_file_name = "widget-detail-size.json";
inline constexpr std::uint8_t detail_size_schema_version = 2;
// The file holds two numbers; anything near this bound is not one of ours.
inline constexpr std::uint64_t detail_size_file_cap = 16 * 1024;
// How long the size must stay unchanged before the worker writes it.
inline constexpr std::chrono::milliseconds detail_size_quiet_period{250};
inline constexpr std::string_view detail_size_store_thread_name = "vellumgate-widget-size-store";

// Why the size could not be written. Never shown to the page: the size stays valid in memory.
struct DetailSizeStoreError {
    enum class Kind {
        NoParentDirectory,
        DirectoryIsSymlink,
        InvalidData,  // a size that JSON cannot hold (not finite)
        FileSystem,  // the private-file layer refused or failed; see `file_error`
    };
    Kind kind = Kind::FileSystem;
    common::PrivateFileError file_error = common::PrivateFileError::IoFailed;

    [[nodiscard]] std::string display_text() const;
    friend bool operator==(const DetailSizeStoreError&, const DetailSizeStoreError&) = default;
};

// The file's text: {"schemaVersion": 2, "size": {"width", "height"}}, indented by two spaces,
// the numbers written as floating-point values (600 as 600.0).
[[nodiscard]] Result<std::string, DetailSizeStoreError> detail_size_file_text(double width, double height);

// The size a file's text holds: an object of exactly "schemaVersion" (2) and "size", whose
// "width" and "height" are required (other keys inside it are ignored) and must form a valid
// detail size; each side rounded. A key given twice, or anything else, gives nothing.
[[nodiscard]] std::optional<WidgetDetailSize> parse_detail_size_file(std::string_view text);

// The size stored at `path`, or the default 600 x 800 when the file is missing, is not a private
// regular file in a private folder, is a link or lies behind one, is larger than its bound, or
// does not hold a valid size. Never fails. In a private folder it removes first the temporaries
// that writers killed between creating one and renaming it left beside the file.
[[nodiscard]] WidgetDetailSize load_detail_size(const std::filesystem::path& path);

// Writes the size at once. The folder is created when missing (its ancestors too) and kept at
// 0700; a folder that is a symbolic link is refused. On any failure the previous file stays.
[[nodiscard]] Result<void, DetailSizeStoreError> persist_detail_size(const std::filesystem::path& path, double width,
                                                                     double height);

// The worker that writes the size once requests have stopped for `detail_size_quiet_period`.
// Owns its thread ("vellumgate-widget-size-store"); `request` may be called from any thread.
// Destroying the store ends the worker: a burst still waiting for its quiet period is written
// once first. When the thread cannot be started, requests are dropped and sizes are remembered
// in memory only.
class DetailSizeStore {
public:
    // Reads the size to write; called on the worker thread without the store's lock held.
    using SizeSource = std::function<WidgetDetailSize()>;
    // Writes one size; the default is `persist_detail_size` at the store's path, errors dropped.
    using Writer = std::function<void(const WidgetDetailSize&)>;

    struct Options {
        const common::SteadyClock* clock = &common::real_steady_clock();
        // The longest single wait of the worker; a test with a clock it advances by hand keeps
        // this short, so the worker looks at the clock again soon after each advance.
        std::chrono::milliseconds wait_slice = detail_size_quiet_period;
        Writer writer;
    };

    DetailSizeStore(std::filesystem::path path, SizeSource source, Options options);
    DetailSizeStore(std::filesystem::path path, SizeSource source)
        : DetailSizeStore(std::move(path), std::move(source), Options{}) {}
    ~DetailSizeStore();
    DetailSizeStore(const DetailSizeStore&) = delete;
    DetailSizeStore& operator=(const DetailSizeStore&) = delete;

    // Asks for one write of the current size; requests closer together than the quiet period
    // make a single write.
    void request();
    [[nodiscard]] bool running() const noexcept { return m_worker.joinable(); }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

private:
    void run(const std::stop_token& stop);

    std::filesystem::path m_path;
    SizeSource m_source;
    Writer m_writer;
    const common::SteadyClock* m_clock;
    std::chrono::milliseconds m_wait_slice;

    std::mutex m_mutex;  // guards the fields below; never held while writing or reading the size
    std::condition_variable_any m_wake;
    bool m_pending = false;
    common::SteadyClock::time_point m_last_request{};

    // Last: it starts once everything above exists and is stopped and joined before any of it goes.
    std::jthread m_worker;
};

}  // namespace wrenfold::widget_shell
