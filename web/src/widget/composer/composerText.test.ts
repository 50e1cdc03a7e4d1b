import { describe, expect, it } from "vitest";
import type { CodexComposerContextInput, CodexDesktopComposerSkill } from "../../domain";
import {
  CONTEXT_LIMIT_TEXT,
  activeComposerToken,
  addContextInputs,
  buildCodexComposerInputs,
  catalogDisplayName,
  catalogOrder,
  clampComposerUnicode,
  composerDropPositionForCss,
  contextInputToken,
  matchingCatalogEntries,
  matchingSlashCommands,
  pendingComposerSlashCommand,
  removeContextToken,
  supportedDroppedImagePaths,
} from "./CodexPromptComposer";

const skill = (name: string): CodexComposerContextInput => ({ type: "skill", name });
const image = (path: string): CodexComposerContextInput => ({ type: "localImage", path, detail: "auto" });
const file = (path: string): CodexComposerContextInput => ({ type: "file", name: path.split("/").pop()!, path });

describe("pending slash commands", () => {
  it.each<[string, string | null]>([
    ["/skills", "/skills"],
    ["  /clear", "/clear"],
    ["/skills with more text", "/skills"],
    ["/my-command_2 now", "/my-command_2"],
    ["/Users/name/project", null],
    ["/1abc", null],
    ["/", null],
    ["run /skills", null],
    ["", null],
  ])("%j gives %j", (text, expected) => {
    expect(pendingComposerSlashCommand(text)).toBe(expected);
  });
});

describe("the active token", () => {
  it.each<[string, string, number, { marker: string; query: string } | null]>([
    ["a skill being typed", "use $rev", 8, { marker: "$", query: "rev" }],
    ["a mention in the middle", "see @src/ma and more", 11, { marker: "@", query: "src/ma" }],
    ["a slash at the start", "/cl", 3, { marker: "/", query: "cl" }],
    ["a bare marker", "$", 1, { marker: "$", query: "" }],
    ["a word without a marker", "hello", 5, null],
    ["a caret after a blank", "$skill ", 7, null],
    ["a caret beyond the text", "@x", 99, { marker: "@", query: "x" }],
    ["a word of 600 characters", `$${"x".repeat(599)}`, 600, null],
    ["a token of 500 characters after a blank", `a $${"y".repeat(499)}`, 502, { marker: "$", query: "y".repeat(499) }],
  ])("%s", (_name, text, caret, expected) => {
    const token = activeComposerToken(text, caret);
    expect(token && { marker: token.marker, query: token.query }).toEqual(expected);
  });
});

describe("the inputs of a send", () => {
  it("puts images first, then the text, then skills and files, and leaves agents in the text", () => {
    const inputs = buildCodexComposerInputs("@reviewer $lint look", [
      file("/w/a.ts"),
      { type: "agent", name: "reviewer", scope: "repo" },
      skill("lint"),
      image("/tmp/one.png"),
    ]);
    expect(inputs.map((input) => input.type)).toEqual(["localImage", "text", "skill", "file"]);
    expect(inputs[1]).toEqual({ type: "text", text: "@reviewer $lint look", textElements: [] });
  });

  it.each<[string, string]>([
    ["/w/plain.ts", "/w/plain.ts"],
    ["/w/with space.ts", '"/w/with space.ts"'],
    ['/w/say "hi" now.md', '"/w/say \\"hi\\" now.md"'],
  ])("writes the file %j into the text as %s", (path, token) => {
    expect(contextInputToken(file(path))).toBe(token);
  });
});

describe("the context limits", () => {
  it("refuses a ninth item and keeps the eight before it", () => {
    const eight = Array.from({ length: 8 }, (_, index) => skill(`s${index}`));
    const result = addContextInputs(eight.slice(0, 7), [eight[7]!, skill("ninth")]);
    expect(result.inputs).toEqual(eight);
    expect(result.rejected).toBe(true);
    expect(CONTEXT_LIMIT_TEXT).toBe("Context limit reached: 8 items, including up to 4 images");
  });

  it("refuses a fifth image but still takes other items", () => {
    const four = [1, 2, 3, 4].map((n) => image(`/i/${n}.png`));
    const result = addContextInputs(four, [image("/i/5.png"), skill("ok")]);
    expect(result.inputs).toEqual([...four, skill("ok")]);
    expect(result.rejected).toBe(true);
  });

  it("keeps one chip for a skill added twice, without calling it a rejection", () => {
    expect(addContextInputs([skill("a")], [skill("a")])).toEqual({ inputs: [skill("a")], rejected: false });
  });

  it.each<[string, string]>([
    ["use $lint now", "use now"],
    ["$lint first", " first"],
    ["$lint", ""],
    ["end $lint", "end "],
  ])("removing a chip from %j leaves %j", (text, expected) => {
    expect(removeContextToken(text, skill("lint"))).toBe(expected);
  });
});

describe("length and drops", () => {
  it("cuts to whole code points", () => {
    expect(clampComposerUnicode("ab😀cd", 3)).toBe("ab😀");
    expect(clampComposerUnicode("😀😀😀", 2)).toBe("😀😀");
    expect(clampComposerUnicode("short", 10)).toBe("short");
  });

  it("keeps the first 1,048,576 code points of a longer paste", () => {
    const pasted = "x".repeat(1_048_576 + 10);
    expect(clampComposerUnicode(pasted)).toHaveLength(1_048_576);
  });

  it("keeps supported image paths once, in any case", () => {
    expect(
      supportedDroppedImagePaths(["/a/one.PNG", "/a/notes.txt", "", "/a/bad\0.png", "/a/two.webp", "/a/one.PNG", "/a/.png", "/a/x.jpeg"]),
    ).toEqual(["/a/one.PNG", "/a/two.webp", "/a/x.jpeg"]);
  });

  it.each<[number, { x: number; y: number }]>([
    [2, { x: 50, y: 25 }],
    [0, { x: 100, y: 50 }],
    [Number.NaN, { x: 100, y: 50 }],
    [-1, { x: 100, y: 50 }],
  ])("divides a drop position by the scale %s", (scale, expected) => {
    expect(composerDropPositionForCss({ x: 100, y: 50 }, scale)).toEqual(expected);
  });
});

describe("catalogue matching", () => {
  const entry = (name: string, description = "", scope: CodexDesktopComposerSkill["scope"] = "user"): CodexDesktopComposerSkill => ({
    name,
    description,
    scope,
  });

  it("ranks an exact name, then a prefix, then a substring, then the description, keeping catalogue order within a rank", () => {
    const entries = [entry("unrelated", "mentions lint"), entry("prelint"), entry("linter"), entry("lint"), entry("lintel"), entry("other")];
    expect(matchingCatalogEntries(entries, "LINT", 10).map((e) => e.name)).toEqual(["lint", "linter", "lintel", "prelint", "unrelated"]);
    expect(matchingCatalogEntries(entries, "lint", 2).map((e) => e.name)).toEqual(["lint", "linter"]);
    expect(matchingCatalogEntries(entries, "", 3).map((e) => e.name)).toEqual(["unrelated", "prelint", "linter"]);
  });

  it("orders scopes repo, user, system, then others, never by name", () => {
    const ordered = catalogOrder([entry("z", "", "system"), entry("b", "", "admin"), entry("y", "", "user"), entry("a", "", "repo"), entry("x", "", "user")]);
    expect(ordered.map((e) => e.name)).toEqual(["a", "y", "x", "z", "b"]);
  });

  it.each<[string, string]>([
    ["code-review", "Code Review"],
    ["plugin:make_a_plan", "Plugin / Make a Plan"],
    ["the-art-of-war", "The Art of War"],
  ])("shows %j as %j", (name, shown) => {
    expect(catalogDisplayName(name)).toBe(shown);
  });

  it("offers /clear as the only fixed command for the query cl", () => {
    expect(matchingSlashCommands("cl")).toEqual(["/clear"]);
    expect(matchingSlashCommands("")).toHaveLength(5);
  });
});
