#pragma once

// The private on-disk home of the workflow service: the registry of saved workflows in
// "workflows.json", and one record file per run in "runs", both under the store's base folder.
// Each folder is a private store of common/: 0700 and its files 0600, never reached through a
// symbolic link; every file is read with a 1 MiB bound and replaced atomically. The store keeps
// nothing but its two private stores. Several processes can share it: the registry has a lock
// across processes for its changes, while each run's record is written by the process running
// it. Shared by the service and every run thread.

#include "common/private_files.h"
#include "common/private_store.h"
#include "common/result.h"
#include "workflow/model.h"
#include "workflow_service/errors.h"
#include "workflow_service/records.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace wrenfold::workflow_service {

inline constexpr std::size_t max_store_file_bytes = 1'048'576;
inline constexpr std::size_t max_saved_workflows = 100;

using WorkflowRegistry = std::map<std::string, workflow::Workflow>;

// How long a change of the registry waits for another process's change to end.
inline constexpr std::chrono::milliseconds registry_lock_patience{5000};

// How the store reaches the system where a test needs to make it fail: the writing of a
// temporary's bytes.
struct StoreSeams {
    // Writes all of `bytes` into `fd`; false on a failure. Empty: every byte is written.
    common::StoreWriter write_all;
};

class WorkflowStore {
public:
    // Ensures the base folder and its "runs" folder, both 0700, and removes the temporaries that
    // writers which died left in them; reads and writes no other file.
    [[nodiscard]] static Result<WorkflowStore, WorkflowServiceError> open(const std::filesystem::path& base,
                                                                          StoreSeams seams = {});

    [[nodiscard]] std::filesystem::path registry_path() const { return m_base.path(registry_file_name); }
    [[nodiscard]] const std::filesystem::path& runs_dir() const noexcept { return m_runs.folder(); }

    // The saved workflows, each valid and under its own id; an absent file is an empty registry.
    [[nodiscard]] Result<WorkflowRegistry, WorkflowServiceError> load_registry() const;
    [[nodiscard]] Result<void, WorkflowServiceError> write_registry(const WorkflowRegistry& registry) const;
    // The lock that every process holds while it reads the registry to change it and writes it
    // back, so that no process writes over another's change; `Persistence` when it stays held.
    [[nodiscard]] Result<common::FileLock, WorkflowServiceError> lock_registry() const;
    [[nodiscard]] Result<void, WorkflowServiceError> write_run(const WorkflowRunRecord& record) const;
    // The lock that the process running a run holds until the run's final record is written:
    // the kernel lets it go when that process ends, so a record whose lock can be taken belongs
    // to no process. `patience` zero tries once. `Persistence` when it stays held.
    [[nodiscard]] Result<common::FileLock, WorkflowServiceError> lock_run(std::string_view run_id,
                                                                          std::chrono::milliseconds patience) const;
    // `UnknownRun` when the run has no file.
    [[nodiscard]] Result<WorkflowRunRecord, WorkflowServiceError> read_run(std::string_view run_id) const;

    // The atomic write both writers use, of a file in either folder: `UnsafePath`,
    // `WorkflowLimit` or `Persistence`, and the target untouched, on any failure.
    [[nodiscard]] Result<void, WorkflowServiceError> write_private_json(const std::filesystem::path& target,
                                                                        const std::string& text) const;

    static constexpr std::string_view registry_file_name = "workflows.json";

private:
    WorkflowStore(common::PrivateStore base, common::PrivateStore runs)
        : m_base(std::move(base)), m_runs(std::move(runs)) {}

    common::PrivateStore m_base;  // the registry
    common::PrivateStore m_runs;  // one record per run
};

// A run id from outside names a file only when it is exactly 32 ASCII hex digits (either case).
[[nodiscard]] Result<void, WorkflowServiceError> validate_opaque_id(std::string_view id);

}  // namespace wrenfold::workflow_service
