// What the backend tells the page about the widget window and the application in front.
import type { ExperienceId } from "./provider";

export interface WidgetAllTasksLayout {
  visibleRows: number;
  height: number;
}

export type ControlCenterPanel = "settings";

export interface ActiveAppSnapshot {
  schemaVersion: 1;
  appKey: string;
  displayName: string;
  isCodex: boolean;
  canBind: boolean;
}

export type ActiveExperienceSource = "codex_built_in" | "user_binding" | "fallback";
export const ACTIVE_EXPERIENCE_SOURCES: readonly ActiveExperienceSource[] = ["codex_built_in", "user_binding", "fallback"];

export const EXPERIENCE_IDS: readonly ExperienceId[] = ["default", "codex"];

export interface ActiveExperience {
  activeApp: ActiveAppSnapshot;
  experienceId: ExperienceId;
  source: ActiveExperienceSource;
}

export interface AppExperienceBinding {
  appKey: string;
  displayName: string;
  experienceId: ExperienceId;
}
