/*
 * Keeps the saved workflows and the run records as JSON files and reports failures as
 * `WorkflowServiceError`. Opening prepares the base folder, then the folder of runs inside it, and
 * gives both private stores to the new object. Reads share one helper that tells an absent file
 * from a refused one, and the text is parsed and checked before a caller gets it. Writes turn
 * their value into text and meet in `write_private_json`, which bounds the size and picks the
 * store by folder. The reads and writes take no lock themselves, so a caller that changes the
 * registry takes `lock_registry` before `load_registry` and keeps it until `write_registry` has
 * returned.
 */
#include "workflow_service/store.h"

#include "common/hex.h"
#include "workflow/json_form.h"
#include "workflow/validation.h"

#include <sys/stat.h>

#include <optional>

namespace wrenfold::workflow_service {

namespace fs = std::filesystem;

namespace {

using Kind = WorkflowServiceError::Kind;

// Earlier builds named their temporaries ".vellumgate-<32 hex digits>.tmp", with no process.
const common::EarlierTemporaries earlier_temporaries{common::EarlierTemporaries::Form::RandomToken, ".vellumgate-"};
constexpr std::string_view runs_folder_name = "runs";

// A file over its bound is refused as an unsafe one: it is not one the service wrote.
WorkflowServiceError store_error(common::PrivateFileError error) {
    // Two errors mean that the file itself is refused; any other one, including a value added
    // later, falls to `Persistence`.
    const bool unsafe = error == common::PrivateFileError::UnsafePath ||
                        error == common::PrivateFileError::SizeOutOfRange;
    return WorkflowServiceError(unsafe ? Kind::UnsafePath : Kind::Persistence);
}

// A private file read whole: `std::nullopt` when nothing is there even through links.
Result<std::optional<std::string>, WorkflowServiceError> read_private_file(const common::PrivateStore& store,
                                                                           const std::string& name) {
    // A link that leads nowhere holds no record, as a missing file; any other link is refused
    // by the read.
    struct stat followed {};
    // Absence travels as a success with an empty optional: `load_registry` makes an empty registry
    // of it and `read_run` an unknown run.
    if (::stat(store.path(name).c_str(), &followed) != 0) return std::optional<std::string>();
    // The cap is the constant that `write_private_json` checks before it writes, so the two bounds
    // have to change together.
    auto bytes = store.read(name, common::ReadRule{.cap = max_store_file_bytes,
                                                   .bits = common::FoundBits::Repair,
                                                   .other_names = common::OtherNames::Allowed});
    if (!bytes) return fail(store_error(bytes.error()));
    return std::move(*bytes);
}

// The id is joined as it stands, so callers validate it first: a "/" in it would lead to another
// folder. The lock of a run is asked for under this same name.
std::string run_file_name(std::string_view run_id) { return std::string(run_id) + ".json"; }

}  // namespace

Result<void, WorkflowServiceError> validate_opaque_id(std::string_view id) {
    // The length is in bytes, so an empty id, 31 digits and 33 digits all fail here. With the
    // digit check below, no dot or separator can reach a file name.
    if (id.size() != 32) return fail(WorkflowServiceError(Kind::UnsafePath));
    for (const char c : id) {
        if (!common::is_hex_digit(c)) return fail(WorkflowServiceError(Kind::UnsafePath));
    }
    return {};
}

Result<WorkflowStore, WorkflowServiceError> WorkflowStore::open(const fs::path& base, StoreSeams seams) {
    common::StoreOptions registry_options;
    registry_options.folder = common::FolderSetup::Make;
    // Every process that changes the registry holds its lock from reading it to renaming its
    // temporary, so the sweep of the base folder runs under it.
    registry_options.sweep_lock = common::SweepLock{std::string(registry_file_name), registry_lock_patience,
                                                    common::HeldSweepLock::FailsTheOpening};
    registry_options.earlier_temporaries = {earlier_temporaries};
    // Copied, because the store of the runs needs the same writer; the last use below moves it.
    registry_options.writer = seams.write_all;
    auto registry = common::PrivateStore::open(base, std::move(registry_options));
    if (!registry) return fail(store_error(registry.error()));

    // A run's record is written by the process running it alone, so the sweep takes only the
    // temporaries of processes that are gone.
    common::StoreOptions runs_options;
    // This mode counts on the parent being there, which is why the base store is opened first and
    // the path of the runs is taken from it.
    runs_options.folder = common::FolderSetup::MakeInExistingParent;
    runs_options.earlier_temporaries = {earlier_temporaries};
    runs_options.writer = std::move(seams.write_all);
    auto runs = common::PrivateStore::open(registry->path(runs_folder_name), std::move(runs_options));
    if (!runs) return fail(store_error(runs.error()));
    return WorkflowStore(std::move(*registry), std::move(*runs));
}

Result<common::FileLock, WorkflowServiceError> WorkflowStore::lock_registry() const {
    // The name and the patience are those of the sweep in `open`, so an opening and a change of
    // the registry wait for each other, up to 5000 ms.
    auto lock = m_base.lock(registry_file_name, registry_lock_patience);
    if (!lock) return fail(WorkflowServiceError(Kind::Persistence));
    return std::move(*lock);
}

Result<WorkflowRegistry, WorkflowServiceError> WorkflowStore::load_registry() const {
    auto bytes = read_private_file(m_base, std::string(registry_file_name));
    if (!bytes) return fail(bytes.error());
    WorkflowRegistry registry;
    if (!*bytes) return registry;
    auto envelope = common::read_json_text<WorkflowRegistryEnvelope>(**bytes);
    if (!envelope) return fail(WorkflowServiceError(Kind::CorruptStore));
    // Exactly 100 workflows still load; 101 make the whole file corrupt.
    if (envelope->schema_version != 1 || envelope->workflows.size() > max_saved_workflows) {
        return fail(WorkflowServiceError(Kind::CorruptStore));
    }
    for (auto& saved : envelope->workflows) {
        // One invalid workflow fails the whole load. Skipping it would let the next
        // `write_registry` erase it from the file.
        if (!workflow::validate_workflow(saved, workflow::ValidationLimits{})) {
            return fail(WorkflowServiceError(Kind::CorruptStore));
        }
        // The key is copied out before `saved` is moved into the map, so it does not depend on a
        // value being moved from in the same call.
        std::string id = saved.id;
        // `emplace` keeps the first entry and returns false for a repeated id, so a duplicate is
        // reported instead of being dropped.
        if (!registry.emplace(std::move(id), std::move(saved)).second) {
            return fail(WorkflowServiceError(Kind::CorruptStore));
        }
    }
    return registry;
}

// Replaces the whole file, so a workflow missing from `registry` is gone afterwards. The map's
// keys are not written: loading takes them from each workflow's own id, and the two must agree.
// The entries come out in id order.
Result<void, WorkflowServiceError> WorkflowStore::write_registry(const WorkflowRegistry& registry) const {
    WorkflowRegistryEnvelope envelope;
    envelope.workflows.reserve(registry.size());
    for (const auto& [id, saved] : registry) envelope.workflows.push_back(saved);
    return write_private_json(registry_path(), workflow::write_json(envelope, workflow::Layout::Indented));
}

Result<void, WorkflowServiceError> WorkflowStore::write_run(const WorkflowRunRecord& record) const {
    // Comes before the path is built, since the id becomes a file name.
    if (auto checked = validate_opaque_id(record.run_id); !checked) return checked;
    return write_private_json(m_runs.path(run_file_name(record.run_id)),
                              workflow::write_json(record, workflow::Layout::Indented));
}

Result<common::FileLock, WorkflowServiceError> WorkflowStore::lock_run(std::string_view run_id,
                                                                       std::chrono::milliseconds patience) const {
    if (auto checked = validate_opaque_id(run_id); !checked) return fail(checked.error());
    auto lock = m_runs.lock(run_file_name(run_id), patience);
    if (!lock) return fail(WorkflowServiceError(Kind::Persistence));
    return std::move(*lock);
}

Result<WorkflowRunRecord, WorkflowServiceError> WorkflowStore::read_run(std::string_view run_id) const {
    if (auto checked = validate_opaque_id(run_id); !checked) return fail(checked.error());
    auto bytes = read_private_file(m_runs, run_file_name(run_id));
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return fail(WorkflowServiceError::unknown_run(std::string(run_id)));
    auto record = common::read_json_text<WorkflowRunRecord>(**bytes);
    // The stored id must equal the requested one exactly, letter case included, so a record copied
    // to another run's file name is refused.
    if (!record || record->schema_version != 1 || record->run_id != run_id) {
        return fail(WorkflowServiceError(Kind::CorruptStore));
    }
    return std::move(*record);
}

Result<void, WorkflowServiceError> WorkflowStore::write_private_json(const fs::path& target,
                                                                     const std::string& text) const {
    // Checked before the store is touched; a text of exactly 1,048,576 bytes passes.
    if (text.size() > max_store_file_bytes) return fail(WorkflowServiceError(Kind::WorkflowLimit));
    const fs::path folder = target.parent_path();
    // Paths compare by their text, not by the folder they lead to: the same folder spelled with
    // ".." matches neither store and is refused. Targets should come from `registry_path` or the
    // `path` of a store.
    const common::PrivateStore* store = folder == m_base.folder()   ? &m_base
                                        : folder == m_runs.folder() ? &m_runs
                                                                    : nullptr;
    if (store == nullptr) return fail(WorkflowServiceError(Kind::UnsafePath));
    if (auto replaced = store->replace(target.filename().native(), text); !replaced) {
        return fail(store_error(replaced.error()));
    }
    return {};
}

}  // namespace wrenfold::workflow_service
