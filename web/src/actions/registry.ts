// Every deck action the root answers. Each entry says itself which requests it answers; the order
// here is only the order of this list.
import { archiveTaskAction } from "./archiveTask";
import { desktopApprovalAction } from "./desktopApproval";
import { desktopFollowUpAction } from "./desktopFollowUp";
import { desktopInterruptAction } from "./desktopInterrupt";
import { fastToggleAction } from "./fastToggle";
import { forkTaskAction } from "./forkTask";
import { managedApprovalAction } from "./managedApproval";
import { managedFollowUpAction } from "./managedFollowUp";
import { managedInterruptAction } from "./managedInterrupt";
import { managementWindowAction } from "./managementWindow";
import { namedSkillAction } from "./namedSkill";
import { projectlessTaskAction } from "./projectlessTask";
import { reasoningStepAction } from "./reasoningStep";
import { reviewTaskAction } from "./reviewTask";
import type { WidgetAction } from "./types";
import { voiceInputAction } from "./voiceInput";
import { workflowAction } from "./workflow";

export const WIDGET_ACTIONS: readonly WidgetAction[] = [
  desktopFollowUpAction,
  desktopInterruptAction,
  managedFollowUpAction,
  desktopApprovalAction,
  fastToggleAction,
  voiceInputAction,
  workflowAction,
  projectlessTaskAction,
  managementWindowAction,
  reasoningStepAction,
  managedApprovalAction,
  managedInterruptAction,
  forkTaskAction,
  archiveTaskAction,
  reviewTaskAction,
  namedSkillAction,
];
