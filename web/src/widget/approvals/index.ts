// Approvals: the answer to a task's request for approval, given from its detail.
export * from "./useApprovalAnswer";
