/*
 * Turns a workflow service error into the single sentence the page is shown. The sentence depends
 * on the kind alone, except that three kinds also quote the id the error carries.
 */
#include "workflow_service/errors.h"

namespace wrenfold::workflow_service {

std::string WorkflowServiceError::display_text() const {
    switch (m_kind) {
        case Kind::UnsafePath: return "workflow storage path is unsafe";
        case Kind::CorruptStore: return "workflow storage is corrupt or uses an unsupported schema";
        case Kind::Persistence: return std::string(storage_failed_text);
        case Kind::Validation: return "workflow validation failed";
        // The id stands between backticks: "w1" gives "workflow `w1` does not exist". An error
        // built from the bare kind has an empty id and leaves the backticks empty.
        case Kind::UnknownWorkflow: return "workflow `" + m_id + "` does not exist";
        case Kind::UnknownRun: return "workflow run `" + m_id + "` does not exist";
        case Kind::ApprovalMismatch: return "approval does not match the pending run request or was already consumed";
        case Kind::RunNotResumable: return "workflow run cannot be resumed from its current state";
        case Kind::WorkflowLimit: return "workflow limit reached";
        case Kind::RunInAnotherProcess: return "workflow run `" + m_id + "` is under way in another Wrenfold process";
    }
    // Reached only when the value matches no enumerator, since each listed kind returns above.
    return {};
}

std::string public_error(const WorkflowServiceError& error) { return error.display_text(); }

}  // namespace wrenfold::workflow_service
