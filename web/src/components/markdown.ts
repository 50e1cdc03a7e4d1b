// An assistant message, written in Markdown, read into blocks and inline runs. Nothing here turns
// text into markup: every run is text, and the renderer makes text nodes of it.

export type InlineRun =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "strong"; text: string }
  | { kind: "emphasis"; text: string }
  | { kind: "link"; text: string; href: string; fileReference: boolean };

export interface ListItem {
  runs: InlineRun[];
  // Set for a task item ("[ ]", "[x]"): whether it is checked.
  checked?: boolean;
}

export type MarkdownBlock =
  | { kind: "heading"; level: 1 | 2 | 3 | 4; runs: InlineRun[] }
  | { kind: "paragraph"; runs: InlineRun[] }
  | { kind: "code"; language: string; code: string }
  | { kind: "mermaid"; code: string }
  | { kind: "list"; ordered: boolean; items: ListItem[] }
  | { kind: "quote"; runs: InlineRun[] }
  | { kind: "rule" }
  | { kind: "table"; header: InlineRun[][]; rows: InlineRun[][][] };

const FENCE_MARK = "```";
// Directives such as "::open-file{path=x}" address the Codex app, not the reader.
const DIRECTIVE = /^::[a-z][a-z0-9-]*\{.*\}$/;

// The text the reader sees: one kind of line end, and the application's directives left out
// (inside code fences they are code and stay).
export function visibleMarkdown(markdown: string): string {
  const lines = markdown.replace(/\r\n?/g, "\n").split("\n");
  let fenced = false;
  const kept: string[] = [];
  for (const line of lines) {
    const trimmed = line.trim();
    if (trimmed.startsWith(FENCE_MARK)) {
      fenced = !fenced;
    } else if (!fenced && DIRECTIVE.test(trimmed)) {
      continue;
    }
    kept.push(line);
  }
  return kept.join("\n");
}

const FENCE_OPEN = /^\s*```[ \t]*([A-Za-z0-9_+-]+)?[ \t]*$/;
const FENCE_CLOSE = /^```[ \t]*$/;
const HEADING = /^(#{1,6})[ \t]+(\S.*)$/;
const UNORDERED_ITEM = /^\s*[-+*][ \t]+(\S.*)$/;
const ORDERED_ITEM = /^\s*\d+[.)][ \t]+(\S.*)$/;
const QUOTE = /^\s*>[ \t]?(.*)$/;
const RULE = /^\s*(?:-{3,}|_{3,}|\*{3,})\s*$/;
const TASK_ITEM = /^\[([ xX])\][ \t]+(.*)$/;
const DIVIDER_CELL = /^:?-{3,}:?$/;
// Lines that look like the start of a block without matching its rule ("```js title",
// "####### seven") stand alone rather than joining the text around them.
const LOOSE_BLOCK_START = /^\s*(```|#)/;

const isBlank = (line: string) => line.trim() === "";

function tableCells(line: string): string[] {
  let text = line.trim();
  if (text.startsWith("|")) {
    text = text.slice(1);
  }
  if (text.endsWith("|")) {
    text = text.slice(0, -1);
  }
  return text.split("|").map((cell) => cell.trim());
}

function isDivider(line: string | undefined): boolean {
  if (line === undefined || !line.includes("-")) {
    return false;
  }
  const cells = tableCells(line);
  return cells.length >= 2 && cells.every((cell) => DIVIDER_CELL.test(cell));
}

function startsTable(lines: readonly string[], index: number): boolean {
  return lines[index]!.includes("|") && isDivider(lines[index + 1]);
}

function startsBlock(lines: readonly string[], index: number): boolean {
  const line = lines[index]!;
  return (
    FENCE_OPEN.test(line) ||
    HEADING.test(line) ||
    UNORDERED_ITEM.test(line) ||
    ORDERED_ITEM.test(line) ||
    QUOTE.test(line) ||
    RULE.test(line) ||
    startsTable(lines, index)
  );
}

const INLINE = /`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]*)\]\(([^)]*)\)/g;

export interface SafeLink {
  href: string;
  fileReference: boolean;
}

// Only web and mail addresses, local paths and in-page anchors survive; anything else (another
// scheme, a protocol-relative address) would let a message steer the window, so it becomes "#".
export function safeLinkTarget(target: string): SafeLink {
  const href = target.trim();
  if (href.startsWith("//") || href.startsWith("\\\\")) {
    return { href: "#", fileReference: false };
  }
  if (/^(https?|mailto):/i.test(href)) {
    return { href, fileReference: false };
  }
  if (href.startsWith("/") || /^[A-Za-z]:[/\\]/.test(href)) {
    return { href, fileReference: true };
  }
  return { href: href.startsWith("#") ? href : "#", fileReference: false };
}

// Runs never nest: the inside of a run is shown as it was written.
export function inlineRuns(text: string): InlineRun[] {
  const runs: InlineRun[] = [];
  let plainFrom = 0;
  const pushText = (end: number) => {
    if (end > plainFrom) {
      runs.push({ kind: "text", text: text.slice(plainFrom, end) });
    }
  };
  for (const match of text.matchAll(INLINE)) {
    pushText(match.index);
    const [, code, strong, emphasis, linkText, linkTarget] = match;
    if (code !== undefined) {
      runs.push({ kind: "code", text: code });
    } else if (strong !== undefined) {
      runs.push({ kind: "strong", text: strong });
    } else if (emphasis !== undefined) {
      runs.push({ kind: "emphasis", text: emphasis });
    } else {
      runs.push({ kind: "link", text: linkText ?? "", ...safeLinkTarget(linkTarget ?? "") });
    }
    plainFrom = match.index + match[0].length;
  }
  pushText(text.length);
  return runs;
}

function listItem(text: string): ListItem {
  const task = TASK_ITEM.exec(text);
  if (!task) {
    return { runs: inlineRuns(text) };
  }
  return { runs: inlineRuns(task[2] ?? ""), checked: task[1] !== " " };
}

// Blocks of the visible text, first matching rule first.
export function parseMarkdown(visible: string): MarkdownBlock[] {
  const lines = visible.split("\n");
  const blocks: MarkdownBlock[] = [];
  let index = 0;
  while (index < lines.length) {
    const line = lines[index]!;
    if (isBlank(line)) {
      index += 1;
      continue;
    }
    const fence = FENCE_OPEN.exec(line);
    if (fence) {
      const code: string[] = [];
      index += 1;
      while (index < lines.length && !FENCE_CLOSE.test(lines[index]!)) {
        code.push(lines[index]!);
        index += 1;
      }
      index += 1;
      const language = (fence[1] ?? "").toLowerCase();
      blocks.push(
        language === "mermaid"
          ? { kind: "mermaid", code: code.join("\n") }
          : { kind: "code", language: language || "text", code: code.join("\n") },
      );
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const level = Math.min(heading[1]!.length, 4) as 1 | 2 | 3 | 4;
      blocks.push({ kind: "heading", level, runs: inlineRuns(heading[2]!.trim()) });
      index += 1;
      continue;
    }
    const listRule = UNORDERED_ITEM.test(line) ? UNORDERED_ITEM : ORDERED_ITEM.test(line) ? ORDERED_ITEM : undefined;
    if (listRule) {
      const items: ListItem[] = [];
      let item: RegExpExecArray | null;
      while (index < lines.length && (item = listRule.exec(lines[index]!))) {
        items.push(listItem(item[1]!.trim()));
        index += 1;
      }
      blocks.push({ kind: "list", ordered: listRule === ORDERED_ITEM, items });
      continue;
    }
    if (QUOTE.test(line)) {
      const parts: string[] = [];
      let quoted: RegExpExecArray | null;
      while (index < lines.length && (quoted = QUOTE.exec(lines[index]!))) {
        const part = quoted[1]!.trim();
        if (part !== "") {
          parts.push(part);
        }
        index += 1;
      }
      blocks.push({ kind: "quote", runs: inlineRuns(parts.join(" ")) });
      continue;
    }
    if (RULE.test(line)) {
      blocks.push({ kind: "rule" });
      index += 1;
      continue;
    }
    if (startsTable(lines, index)) {
      const header = tableCells(line).map(inlineRuns);
      const rows: InlineRun[][][] = [];
      index += 2;
      while (index < lines.length && !isBlank(lines[index]!) && lines[index]!.includes("|")) {
        rows.push(tableCells(lines[index]!).map(inlineRuns));
        index += 1;
      }
      blocks.push({ kind: "table", header, rows });
      continue;
    }
    const paragraph = [line.trim()];
    index += 1;
    if (!LOOSE_BLOCK_START.test(line)) {
      while (
        index < lines.length &&
        !isBlank(lines[index]!) &&
        !startsBlock(lines, index) &&
        !LOOSE_BLOCK_START.test(lines[index]!)
      ) {
        paragraph.push(lines[index]!.trim());
        index += 1;
      }
    }
    blocks.push({ kind: "paragraph", runs: inlineRuns(paragraph.join(" ")) });
  }
  return blocks;
}
