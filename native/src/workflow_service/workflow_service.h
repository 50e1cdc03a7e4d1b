#pragma once

// The workflow service: the store of saved workflows and run records, the runs with their
// approvals, cancellation and resumption, and the state the application keeps of it.

#include "workflow_service/errors.h"
#include "workflow_service/records.h"
#include "workflow_service/service.h"
#include "workflow_service/store.h"

#include <memory>
#include <utility>

namespace wrenfold::workflow_service {

// The application's managed state of the workflows: the one service, built at start-up over the
// folder "workflow-engine" with the desktop's action executor.
class DesktopWorkflowState {
public:
    explicit DesktopWorkflowState(std::unique_ptr<WorkflowService> service) : m_service(std::move(service)) {}
    [[nodiscard]] WorkflowService& service() const noexcept { return *m_service; }

private:
    std::unique_ptr<WorkflowService> m_service;
};

}  // namespace wrenfold::workflow_service
