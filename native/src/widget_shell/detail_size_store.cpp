#include "widget_shell/detail_size_store.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/private_store.h"
#include "common/strict_json.h"
#include "common/thread_name.h"

namespace wrenfold::widget_shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A number as a floating-point JSON value: a whole number keeps ".0", any other the shortest
// text that reads back as the same value.
std::string floating_point_text(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, written.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::optional<double> json_number(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

DetailSizeStoreError file_system_error(common::PrivateFileError error) {
    return {DetailSizeStoreError::Kind::FileSystem, error};
}

}  // namespace

std::string DetailSizeStoreError::display_text() const {
    switch (kind) {
        case Kind::NoParentDirectory: return "widget detail size store has no parent directory";
        case Kind::DirectoryIsSymlink: return "widget detail size directory must not be a symlink";
        case Kind::InvalidData: return "widget detail size is not a finite number";
        case Kind::FileSystem: return std::string(common::display_text(file_error));
    }
    return {};
}

Result<std::string, DetailSizeStoreError> detail_size_file_text(double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height))
        return fail(DetailSizeStoreError{DetailSizeStoreError::Kind::InvalidData});
    return "{\n  \"schemaVersion\": " + std::to_string(detail_size_schema_version) +
           ",\n  \"size\": {\n    \"width\": " + floating_point_text(width) +
           ",\n    \"height\": " + floating_point_text(height) + "\n  }\n}";
}

std::optional<WidgetDetailSize> parse_detail_size_file(std::string_view text) {
    common::JsonReadOptions options;
    options.repeated_keys = common::RepeatedKeys::Refuse;
    options.max_depth = common::max_outside_json_depth;
    const auto value = common::read_json<Json>(text, options);
    if (!value || !value->is_object()) return std::nullopt;
    for (const auto& [key, member] : value->items()) {
        if (key != "schemaVersion" && key != "size") return std::nullopt;
    }
    const auto version = value->find("schemaVersion");
    const auto size = value->find("size");
    if (version == value->end() || size == value->end()) return std::nullopt;
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != detail_size_schema_version) {
        return std::nullopt;
    }
    if (!size->is_object()) return std::nullopt;
    const auto width_member = size->find("width");
    const auto height_member = size->find("height");
    if (width_member == size->end() || height_member == size->end()) return std::nullopt;
    const auto width = json_number(*width_member);
    const auto height = json_number(*height_member);
    if (!width || !height || !geometry::valid_detail_size(*width, *height)) return std::nullopt;
    return WidgetDetailSize{geometry::round_half_away(*width), geometry::round_half_away(*height)};
}

namespace {

// Every write replaces the file with this process's own size, whatever the file held, so no lock
// orders the writers: the last one to finish wins, as it would under a lock. The sweep of an
// opening therefore runs without one, and takes only the temporaries of processes that are gone.
Result<common::PrivateStore, common::PrivateFileError> open_store(const fs::path& path, common::FolderSetup folder) {
    common::StoreOptions options;
    options.folder = folder;
    options.file_name = path.filename().native();
    return common::PrivateStore::open(path.parent_path(), std::move(options));
}

}  // namespace

WidgetDetailSize load_detail_size(const fs::path& path) {
    // A folder that is missing or not private is left as it is, and its file is not read.
    const auto store = open_store(path, common::FolderSetup::LookOnly);
    if (!store) return geometry::default_detail_size;
    const auto text = store->read(path.filename().native(),
                                  common::ReadRule{.cap = detail_size_file_cap,
                                                   .bits = common::FoundBits::MustBePrivate,
                                                   .other_names = common::OtherNames::Allowed});
    if (!text || !*text) return geometry::default_detail_size;
    return parse_detail_size_file(**text).value_or(geometry::default_detail_size);
}

Result<void, DetailSizeStoreError> persist_detail_size(const fs::path& path, double width, double height) {
    if (!path.has_parent_path() || !path.has_filename()) {
        return fail(DetailSizeStoreError{DetailSizeStoreError::Kind::NoParentDirectory});
    }
    // The store refuses a folder that is a link as unsafe; the log names this case.
    struct stat info {};
    if (::lstat(path.parent_path().c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return fail(DetailSizeStoreError{DetailSizeStoreError::Kind::DirectoryIsSymlink});
    }
    const auto text = detail_size_file_text(width, height);
    if (!text) return fail(text.error());
    // The ancestors are the application's configuration folders, made as any other program
    // makes them; only the store's own folder is private.
    const auto store = open_store(path, common::FolderSetup::Make);
    if (!store) return fail(file_system_error(store.error()));
    if (auto written = store->replace(path.filename().native(), *text); !written) {
        return fail(file_system_error(written.error()));
    }
    return {};
}

DetailSizeStore::DetailSizeStore(fs::path path, SizeSource source, Options options)
    : m_path(std::move(path)),
      m_source(std::move(source)),
      m_writer(std::move(options.writer)),
      m_clock(options.clock),
      m_wait_slice(options.wait_slice) {
    if (!m_writer) {
        m_writer = [target = m_path](const WidgetDetailSize& size) {
            (void)persist_detail_size(target, size.width, size.height);
        };
    }
    try {
        m_worker = std::jthread([this](const std::stop_token& stop) { run(stop); });
    } catch (const std::system_error&) {
        // Without the worker the size is remembered in memory only.
    }
}

DetailSizeStore::~DetailSizeStore() {
    // The stop wakes the worker, which writes a burst still waiting for its quiet period.
    m_worker.request_stop();
    if (m_worker.joinable()) m_worker.join();
}

void DetailSizeStore::request() {
    if (!running()) return;
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
        m_last_request = m_clock->now();
    }
    m_wake.notify_all();
}

void DetailSizeStore::run(const std::stop_token& stop) {
    common::name_current_thread(detail_size_store_thread_name);
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, stop, [this] { return m_pending; });
        if (!m_pending) return;
        // Every request moves the deadline; the size is written once the requests have been
        // quiet for the whole period, or at once when the store is closing.
        for (;;) {
            m_pending = false;
            const auto deadline = m_last_request + detail_size_quiet_period;
            while (!m_pending && !stop.stop_requested()) {
                const auto now = m_clock->now();
                if (now >= deadline) break;
                m_wake.wait_for(lock, stop, std::min<common::SteadyClock::duration>(deadline - now, m_wait_slice),
                                [this] { return m_pending; });
            }
            if (!m_pending) break;
        }
        const bool closing = stop.stop_requested();
        lock.unlock();
        m_writer(m_source());
        lock.lock();
        if (closing) return;
    }
}

}  // namespace wrenfold::widget_shell
