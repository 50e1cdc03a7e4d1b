// The actions a deck key can be given, in the order the settings screen lists them.

export type CodexMicroActionGroup = "Session" | "Task" | "Skill" | "Git" | "Tool" | "Workflow";

export interface CodexMicroActionEntry {
  readonly id: string;
  readonly label: string;
  readonly group: CodexMicroActionGroup;
}

export const CODEX_MICRO_ACTIONS = [
  { id: "approve", label: "Approve request", group: "Session" },
  { id: "reject", label: "Reject request", group: "Session" },
  { id: "fork-new-task", label: "Fork / new task", group: "Session" },
  { id: "plan", label: "Plan", group: "Session" },
  { id: "reasoning-increase", label: "Reasoning +", group: "Session" },
  { id: "reasoning-decrease", label: "Reasoning \u2212", group: "Session" },
  { id: "archive", label: "Archive task", group: "Session" },
  { id: "send", label: "Send / steer", group: "Session" },
  { id: "interrupt", label: "Interrupt turn", group: "Session" },
  { id: "stop", label: "Stop turn", group: "Session" },
  { id: "new-projectless-task", label: "New projectless task", group: "Task" },
  { id: "pr-review", label: "PR review", group: "Skill" },
  { id: "bug-check", label: "Bug check", group: "Skill" },
  { id: "diff-check", label: "Diff check", group: "Git" },
  { id: "git-status", label: "Git status", group: "Git" },
  { id: "branch-create", label: "Create branch", group: "Git" },
  { id: "merge", label: "Merge", group: "Git" },
  { id: "terminal", label: "Terminal", group: "Tool" },
  { id: "workflow-daily-ship", label: "Workflow \u00b7 Daily ship", group: "Workflow" },
  { id: "workflow-review-pr", label: "Workflow \u00b7 Review PR", group: "Workflow" },
  { id: "workflow-fix-tests", label: "Workflow \u00b7 Fix tests", group: "Workflow" },
  { id: "workflow-release", label: "Workflow \u00b7 Release", group: "Workflow" },
  { id: "workflow-research", label: "Workflow \u00b7 Research", group: "Workflow" },
  { id: "workflow-cleanup", label: "Workflow \u00b7 Cleanup", group: "Workflow" },
  { id: "workflow-deploy", label: "Workflow \u00b7 Deploy", group: "Workflow" },
] as const satisfies readonly CodexMicroActionEntry[];

export type CodexMicroActionId = (typeof CODEX_MICRO_ACTIONS)[number]["id"];

// A retired action that stored key maps may still hold: it keeps working for a migrated key map but
// cannot be chosen any more, so it is not in the catalogue.
export const CODEX_MICRO_LEGACY_FAST_TOGGLE = "fast-toggle";

// What a key may hold in a stored document.
export type CodexMicroKeyAction = CodexMicroActionId | typeof CODEX_MICRO_LEGACY_FAST_TOGGLE;

const labels: ReadonlyMap<string, string> = new Map(CODEX_MICRO_ACTIONS.map((action) => [action.id, action.label]));

export function isCodexMicroKeyAction(value: unknown): value is CodexMicroKeyAction {
  return typeof value === "string" && (value === CODEX_MICRO_LEGACY_FAST_TOGGLE || labels.has(value));
}

export function codexMicroActionLabel(actionId: string): string {
  if (actionId === CODEX_MICRO_LEGACY_FAST_TOGGLE) {
    return "Fast toggle (legacy)";
  }
  return labels.get(actionId) ?? actionId;
}
