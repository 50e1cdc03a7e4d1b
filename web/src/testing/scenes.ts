// The harness's stand-ins for the commands no backend module serves yet. A scene answers each of
// them as its owner will, in the shapes the page's reply checks accept; every other command goes
// to the real backend. Once an owner serves one of these commands the harness refuses to start
// (`servedFixtureCommands` in harnessInvoke.ts), so a stand-in never outlives its owner.
import type { CodexDesktopFollowupStatus } from "../domain";

export const FIXTURE_COMMANDS = ["drain_codex_desktop_followups"] as const;

export type FixtureCommand = (typeof FIXTURE_COMMANDS)[number];

export function isFixtureCommand(command: string): command is FixtureCommand {
  return (FIXTURE_COMMANDS as readonly string[]).includes(command);
}

// What the backend answers for a command it does not serve, exactly.
export function notFoundError(command: string): string {
  return `Command ${command} not found`;
}

// A stand-in's answer: a value, or a rejection with the backend's error value as it would send it.
export type FixtureReply = { value: unknown } | { error: unknown };

// `call` counts this command's calls in the scene, from 0, so a scene can answer a first drain
// differently from the later ones.
export type FixtureAnswer = (args: Record<string, unknown> | undefined, call: number) => FixtureReply;

export type Scene = Record<FixtureCommand, FixtureAnswer>;

export const DEFAULT_SCENE = "default";

const NO_FOLLOWUPS: CodexDesktopFollowupStatus = { pendingApprovals: [], activeThreadIds: [], unknownDeliveryThreadIds: [] };

const answer =
  (value: unknown): FixtureAnswer =>
  () => ({ value });

const quiet: Scene = {
  drain_codex_desktop_followups: answer(NO_FOLLOWUPS),
};

const notFound =
  (command: FixtureCommand): FixtureAnswer =>
  () => ({ error: notFoundError(command) });

// Every stand-in answers as the backend does today, so the page meets only "not found" errors.
const unserved: Scene = {
  drain_codex_desktop_followups: notFound("drain_codex_desktop_followups"),
};

export const SCENES: Readonly<Record<string, Scene>> = {
  [DEFAULT_SCENE]: quiet,
  unserved,
};

// The scene named in the page's address (`?scene=…`), or the default one; null for an unknown name.
export function sceneFromSearch(search: string): { name: string; scene: Scene } | null {
  const name = new URLSearchParams(search).get("scene") ?? DEFAULT_SCENE;
  const scene = Object.hasOwn(SCENES, name) ? SCENES[name] : undefined;
  return scene ? { name, scene } : null;
}
