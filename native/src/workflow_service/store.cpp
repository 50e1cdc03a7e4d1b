#include "workflow_service/store.h"

#include "common/fd_io.h"
#include "common/private_files.h"
#include "workflow/json_form.h"
#include "workflow/validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>

namespace wrenfold::workflow_service {

namespace fs = std::filesystem;

namespace {

using Kind = WorkflowServiceError::Kind;

// A private file read whole: `std::nullopt` when nothing is there even through links.
Result<std::optional<std::string>, WorkflowServiceError> read_private_file(const fs::path& path) {
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) return std::optional<std::string>();
    // The bits are repaired and the bytes read through the descriptor of the file looked at, so
    // a file swapped for a link meanwhile can neither have another file's bits changed nor be
    // read in its place.
    auto examined = common::ExaminedFile::open(path);
    if (!examined) return fail(WorkflowServiceError(Kind::Persistence));
    if (!examined->is_regular()) return fail(WorkflowServiceError(Kind::UnsafePath));
    if (static_cast<std::uint64_t>(examined->info().st_size) > max_store_file_bytes) {
        return fail(WorkflowServiceError(Kind::UnsafePath));
    }
    if (!examined->restrict_mode(0600)) return fail(WorkflowServiceError(Kind::Persistence));
    auto bytes = examined->read_up_to(max_store_file_bytes + 1);
    if (!bytes) return fail(WorkflowServiceError(Kind::Persistence));
    if (bytes->size() > max_store_file_bytes) return fail(WorkflowServiceError(Kind::UnsafePath));
    return std::optional<std::string>(std::move(*bytes));
}

// The temporaries of writers that died between writing and renaming: those of this build carry
// the writer's process, and only those whose process is gone are taken. An earlier build named
// them ".vellumgate-<32 hex digits>.tmp" with no process; one of those that has not changed for
// ten minutes cannot be a write under way.
void remove_abandoned_store_temporaries(const fs::path& directory) noexcept {
    common::remove_abandoned_temporaries_in(directory);
    std::error_code error;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().native();
        constexpr std::string_view prefix = ".vellumgate-";
        constexpr std::string_view suffix = ".tmp";
        if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
            continue;
        }
        struct stat info {};
        if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (std::time(nullptr) - info.st_mtime < 600) continue;
        (void)::unlink(entry->path().c_str());
    }
}

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<void, WorkflowServiceError> ensure_private_directory(const fs::path& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) return fail(WorkflowServiceError(Kind::Persistence));
        std::error_code error;
        fs::create_directories(directory, error);
        if (error) return fail(WorkflowServiceError(Kind::Persistence));
    } else if (!S_ISDIR(info.st_mode)) {
        return fail(WorkflowServiceError(Kind::UnsafePath));
    }
    // Through a descriptor opened without following links, so a folder swapped for a link after
    // the look cannot have another folder's bits changed.
    if (auto restricted = common::restrict_directory_to_owner(directory); !restricted) {
        return fail(WorkflowServiceError(
            restricted.error() == common::PrivateFileError::UnsafePath ? Kind::UnsafePath : Kind::Persistence));
    }
    return {};
}

Result<void, WorkflowServiceError> validate_opaque_id(std::string_view id) {
    if (id.size() != 32) return fail(WorkflowServiceError(Kind::UnsafePath));
    for (const char c : id) {
        if (!is_hex_digit(c)) return fail(WorkflowServiceError(Kind::UnsafePath));
    }
    return {};
}

Result<WorkflowStore, WorkflowServiceError> WorkflowStore::open(const fs::path& base, StoreSeams seams) {
    if (auto made = ensure_private_directory(base); !made) return fail(made.error());
    if (auto made = ensure_private_directory(base / "runs"); !made) return fail(made.error());
    if (!seams.write_all) seams.write_all = [](int fd, std::string_view bytes) { return common::write_all(fd, bytes); };
    WorkflowStore store(base / "workflows.json", base / "runs", std::move(seams));
    {
        auto lock = store.lock_registry();
        if (!lock) return fail(lock.error());
        remove_abandoned_store_temporaries(base);
    }
    remove_abandoned_store_temporaries(base / "runs");
    return store;
}

Result<common::FileLock, WorkflowServiceError> WorkflowStore::lock_registry() const {
    auto lock = common::FileLock::acquire(m_registry_path, registry_lock_patience);
    if (!lock) return fail(WorkflowServiceError(Kind::Persistence));
    return std::move(*lock);
}

Result<WorkflowRegistry, WorkflowServiceError> WorkflowStore::load_registry() const {
    auto bytes = read_private_file(m_registry_path);
    if (!bytes) return fail(bytes.error());
    WorkflowRegistry registry;
    if (!*bytes) return registry;
    auto envelope = common::read_json_text<WorkflowRegistryEnvelope>(**bytes);
    if (!envelope) return fail(WorkflowServiceError(Kind::CorruptStore));
    if (envelope->schema_version != 1 || envelope->workflows.size() > max_saved_workflows) {
        return fail(WorkflowServiceError(Kind::CorruptStore));
    }
    for (auto& saved : envelope->workflows) {
        if (!workflow::validate_workflow(saved, workflow::ValidationLimits{})) {
            return fail(WorkflowServiceError(Kind::CorruptStore));
        }
        std::string id = saved.id;
        if (!registry.emplace(std::move(id), std::move(saved)).second) {
            return fail(WorkflowServiceError(Kind::CorruptStore));
        }
    }
    return registry;
}

Result<void, WorkflowServiceError> WorkflowStore::write_registry(const WorkflowRegistry& registry) const {
    WorkflowRegistryEnvelope envelope;
    envelope.workflows.reserve(registry.size());
    for (const auto& [id, saved] : registry) envelope.workflows.push_back(saved);
    return write_private_json(m_registry_path, workflow::write_json(envelope, workflow::Layout::Indented));
}

Result<void, WorkflowServiceError> WorkflowStore::write_run(const WorkflowRunRecord& record) const {
    if (auto checked = validate_opaque_id(record.run_id); !checked) return checked;
    return write_private_json(m_runs_dir / (record.run_id + ".json"),
                              workflow::write_json(record, workflow::Layout::Indented));
}

Result<common::FileLock, WorkflowServiceError> WorkflowStore::lock_run(std::string_view run_id,
                                                                       std::chrono::milliseconds patience) const {
    if (auto checked = validate_opaque_id(run_id); !checked) return fail(checked.error());
    auto lock = common::FileLock::acquire(m_runs_dir / (std::string(run_id) + ".json"), patience);
    if (!lock) return fail(WorkflowServiceError(Kind::Persistence));
    return std::move(*lock);
}

Result<WorkflowRunRecord, WorkflowServiceError> WorkflowStore::read_run(std::string_view run_id) const {
    if (auto checked = validate_opaque_id(run_id); !checked) return fail(checked.error());
    auto bytes = read_private_file(m_runs_dir / (std::string(run_id) + ".json"));
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return fail(WorkflowServiceError::unknown_run(std::string(run_id)));
    auto record = common::read_json_text<WorkflowRunRecord>(**bytes);
    if (!record || record->schema_version != 1 || record->run_id != run_id) {
        return fail(WorkflowServiceError(Kind::CorruptStore));
    }
    return std::move(*record);
}

Result<void, WorkflowServiceError> WorkflowStore::write_private_json(const fs::path& target,
                                                                     const std::string& text) const {
    if (text.size() > max_store_file_bytes) return fail(WorkflowServiceError(Kind::WorkflowLimit));
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return fail(WorkflowServiceError(Kind::UnsafePath));
    }
    const fs::path parent = target.parent_path();
    if (parent.empty()) return fail(WorkflowServiceError(Kind::UnsafePath));
    if (auto made = ensure_private_directory(parent); !made) return made;

    // Named after the target and this process, so a later open can tell a temporary whose writer
    // died from one being written now.
    auto temporary_file = common::PrivateTemporary::create(parent, target.filename().native());
    if (!temporary_file) return fail(WorkflowServiceError(Kind::Persistence));
    const fs::path temporary = temporary_file->path();
    const int fd = temporary_file->fd();

    bool written = m_seams.write_all(fd, text) && ::fdatasync(fd) == 0 && ::fchmod(fd, 0600) == 0;
    written = temporary_file->close().has_value() && written;
    written = written && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (written) {
        const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        written = directory >= 0 && ::fdatasync(directory) == 0;
        if (directory >= 0) written = (::close(directory) == 0) && written;
    }
    if (!written) {
        (void)::unlink(temporary.c_str());
        return fail(WorkflowServiceError(Kind::Persistence));
    }
    return {};
}

}  // namespace wrenfold::workflow_service
