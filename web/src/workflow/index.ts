// The page's workflow values and the checks that every definition and workflow reply passes.
export * from "./types";
export {
  assertEmptyCommandResponse,
  assertWorkflowList,
  assertWorkflowRunRecord,
  assertWorkflowValidationIssues,
  isWorkflowDto,
} from "./checks";
