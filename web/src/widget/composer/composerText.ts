// The composer's text rules, apart from its markup: tokens at the caret, client-side commands that
// must never go out as text, the limits, the order of the inputs a send carries, and catalogue
// matching.
import type {
  CodexComposerContextInput,
  CodexComposerInput,
  CodexDesktopComposerAgent,
  CodexDesktopComposerSkill,
} from "../../domain";

export const MAX_CONTEXT_INPUTS = 8;
export const MAX_LOCAL_IMAGES = 4;
export const MAX_SCREENSHOT_CANDIDATES = 3;
export const CODEX_COMPOSER_MAX_LENGTH = 1_048_576;
export const CODEX_COMPOSER_TOKEN_SCAN_LIMIT = 512;
export const PARENT_DRAFT_SYNC_DELAY_MS = 120;
export const FILE_SEARCH_DELAY_MS = 120;
export const SCREENSHOT_RESCAN_MS = 1500;
export const CATALOG_MENU_ENTRIES = 6;
export const MENU_MAX_OPTIONS = 8;
export const DROPPED_IMAGE_EXTENSIONS: readonly string[] = ["gif", "jpg", "jpeg", "png", "webp"];
export const CONTEXT_LIMIT_TEXT = "Context limit reached: 8 items, including up to 4 images";
export const PROMPT_LIMIT_TEXT = "Codex prompt limit reached";

const COMMAND_AT_START = /^\s*\/([A-Za-z][A-Za-z0-9_-]*)(?=\s|$)/;

// "/skills more text" still holds a command; "/Users/name/project" is a path, not one.
export function pendingComposerSlashCommand(text: string): string | null {
  const match = COMMAND_AT_START.exec(text);
  return match ? `/${match[1]}` : null;
}

export function contextInputToken(input: CodexComposerContextInput): string | null {
  switch (input.type) {
    case "skill":
      return `$${input.name}`;
    case "agent":
      return `@${input.name}`;
    case "file":
      return /\s/.test(input.path) ? `"${input.path.replaceAll('"', '\\"')}"` : input.path;
    case "localImage":
      return null;
  }
}

export function contextInputKey(input: CodexComposerContextInput): string {
  switch (input.type) {
    case "skill":
      return `skill:${input.name}`;
    case "agent":
      return `agent:${input.scope}:${input.name}`;
    case "file":
      return `file:${input.path}`;
    case "localImage":
      return `image:${input.path}`;
  }
}

export function contextInputLabel(input: CodexComposerContextInput): string {
  switch (input.type) {
    case "skill":
      return `$${input.name}`;
    case "agent":
    case "file":
      return `@${input.name}`;
    case "localImage": {
      const parts = input.path.split(/[/\\]/).filter((part) => part !== "");
      return parts[parts.length - 1] ?? "Image";
    }
  }
}

// Images first, then the text, then skills and files. Agents travel as mentions inside the text.
export function buildCodexComposerInputs(text: string, contextInputs: readonly CodexComposerContextInput[]): CodexComposerInput[] {
  return [
    ...contextInputs.filter((input) => input.type === "localImage"),
    { type: "text", text, textElements: [] },
    ...contextInputs.filter((input) => input.type === "skill"),
    ...contextInputs.filter((input) => input.type === "file"),
  ];
}

export interface ComposerToken {
  marker: "/" | "$" | "@";
  start: number;
  end: number;
  query: string;
}

function blank(character: string | undefined): boolean {
  return character !== undefined && /\s/.test(character);
}

// The token being typed at the caret. The walk back is bounded, and a word longer than the bound
// gives no token rather than a guess at where it began.
export function activeComposerToken(text: string, caret: number): ComposerToken | null {
  const end = Math.max(0, Math.min(text.length, Number.isFinite(caret) ? Math.floor(caret) : text.length));
  const floor = Math.max(0, end - CODEX_COMPOSER_TOKEN_SCAN_LIMIT);
  let start = end;
  while (start > floor && !blank(text[start - 1])) {
    start -= 1;
  }
  if (start === floor && floor > 0 && !blank(text[floor - 1])) {
    return null;
  }
  const marker = text[start];
  if (marker !== "/" && marker !== "$" && marker !== "@") {
    return null;
  }
  if (start >= end) {
    return null;
  }
  return { marker, start, end, query: text.slice(start + 1, end) };
}

const SURROGATE_PAIR = /[\uD800-\uDBFF][\uDC00-\uDFFF]/g;
const ANY_SURROGATE = /[\uD800-\uDFFF]/;

// A draft near the limit is counted on every keystroke: plain text (no surrogates) is its length.
export function countCodePoints(text: string): number {
  if (!ANY_SURROGATE.test(text)) {
    return text.length;
  }
  return text.length - (text.match(SURROGATE_PAIR)?.length ?? 0);
}

// The first `limit` code points, never half of a surrogate pair.
export function clampComposerUnicode(text: string, limit: number = CODEX_COMPOSER_MAX_LENGTH): string {
  if (text.length <= limit) {
    return text;
  }
  let units = 0;
  let points = 0;
  while (units < text.length && points < limit) {
    const code = text.charCodeAt(units);
    const pair = code >= 0xd800 && code <= 0xdbff && units + 1 < text.length;
    const next = pair ? text.charCodeAt(units + 1) : 0;
    units += pair && next >= 0xdc00 && next <= 0xdfff ? 2 : 1;
    points += 1;
  }
  return text.slice(0, units);
}

function extensionOf(path: string): string {
  const name = path.split(/[/\\]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  // A name that only starts with a dot (".png") is a hidden file without an extension.
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function supportedDroppedImagePaths(paths: readonly string[]): string[] {
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const path of paths) {
    if (typeof path !== "string" || path === "" || path.includes("\0") || seen.has(path)) {
      continue;
    }
    if (DROPPED_IMAGE_EXTENSIONS.includes(extensionOf(path))) {
      seen.add(path);
      kept.push(path);
    }
  }
  return kept;
}

// Drop positions come in physical pixels; the composer's box is in CSS pixels.
export function composerDropPositionForCss(position: { x: number; y: number }, scaleFactor: number): { x: number; y: number } {
  const scale = Number.isFinite(scaleFactor) && scaleFactor > 0 ? scaleFactor : 1;
  return { x: position.x / scale, y: position.y / scale };
}

export type ContextAddResult = { inputs: CodexComposerContextInput[]; rejected: boolean };

// Inputs already present are skipped; a ninth item or a fifth image is refused, the ones before it
// are kept.
export function addContextInputs(
  current: readonly CodexComposerContextInput[],
  added: readonly CodexComposerContextInput[],
): ContextAddResult {
  const inputs = [...current];
  const keys = new Set(inputs.map(contextInputKey));
  let rejected = false;
  for (const input of added) {
    const key = contextInputKey(input);
    if (keys.has(key)) {
      continue;
    }
    const images = inputs.filter((entry) => entry.type === "localImage").length;
    if (inputs.length >= MAX_CONTEXT_INPUTS || (input.type === "localImage" && images >= MAX_LOCAL_IMAGES)) {
      rejected = true;
      continue;
    }
    keys.add(key);
    inputs.push(input);
  }
  return { inputs, rejected };
}

// Takes the item's token out of the draft once; a token between two blanks takes one with it.
export function removeContextToken(text: string, input: CodexComposerContextInput): string {
  const token = contextInputToken(input);
  if (token === null) {
    return text;
  }
  const index = text.indexOf(token);
  if (index < 0) {
    return text;
  }
  const before = text[index - 1];
  const after = text[index + token.length];
  const end = blank(before) && blank(after) ? index + token.length + 1 : index + token.length;
  const next = text.slice(0, index) + text.slice(end);
  return next.trim() === "" ? "" : next;
}

export type CatalogEntry = CodexDesktopComposerSkill | CodexDesktopComposerAgent;

const SCOPE_ORDER = ["repo", "user", "system"];

function scopeRank(scope: string): number {
  const index = SCOPE_ORDER.indexOf(scope);
  return index < 0 ? SCOPE_ORDER.length : index;
}

// Codex's order within each scope, scopes ordered repo, user, system, then any other; never by name.
export function catalogOrder<T extends CatalogEntry>(entries: readonly T[]): T[] {
  return entries
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => scopeRank(a.entry.scope) - scopeRank(b.entry.scope) || a.index - b.index)
    .map((item) => item.entry);
}

export function matchingCatalogEntries<T extends CatalogEntry>(entries: readonly T[], query: string, limit: number): T[] {
  const wanted = query.toLowerCase();
  const ranked: { entry: T; rank: number; index: number }[] = [];
  entries.forEach((entry, index) => {
    const name = entry.name.toLowerCase();
    let rank: number;
    if (wanted === "" || name === wanted) rank = 0;
    else if (name.startsWith(wanted)) rank = 1;
    else if (name.includes(wanted)) rank = 2;
    else if (entry.description.toLowerCase().includes(wanted)) rank = 3;
    else return;
    ranked.push({ entry, rank, index });
  });
  return ranked
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .slice(0, Math.max(0, limit))
    .map((item) => item.entry);
}

export function catalogScopeLabel(scope: string, kind: "skill" | "agent"): string {
  const noun = kind === "skill" ? "skill" : "agent";
  switch (scope) {
    case "repo":
      return `Project ${noun}`;
    case "user":
      return `Global ${noun}`;
    case "admin":
      return `Admin ${noun}`;
    default:
      return `System ${noun}`;
  }
}

const MINOR_WORDS = new Set(["a", "an", "and", "for", "of", "or", "the", "to"]);

export function catalogDisplayName(name: string): string {
  const spaced = name.replaceAll(":", " / ").replace(/[-_]+/g, " ");
  let first = true;
  return spaced
    .split(" ")
    .map((word) => {
      if (word === "" || word === "/") {
        return word;
      }
      const lower = word.toLowerCase();
      const shown = !first && MINOR_WORDS.has(lower) ? lower : word.charAt(0).toUpperCase() + word.slice(1);
      first = false;
      return shown;
    })
    .join(" ");
}

export const FIXED_SLASH_COMMANDS = ["/skills", "/agents", "/file", "/image", "/clear"] as const;
export type FixedSlashCommand = (typeof FIXED_SLASH_COMMANDS)[number];

export function matchingSlashCommands(query: string): FixedSlashCommand[] {
  const wanted = query.toLowerCase();
  return FIXED_SLASH_COMMANDS.filter((command) => command.slice(1).includes(wanted));
}
