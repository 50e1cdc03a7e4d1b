import { describe, expect, it } from "vitest";
import { inlineRuns, parseMarkdown, safeLinkTarget, visibleMarkdown, type InlineRun, type MarkdownBlock } from "./index";

const blocks = (markdown: string) => parseMarkdown(visibleMarkdown(markdown));
const text = (value: string): InlineRun[] => [{ kind: "text", text: value }];

describe("visible text", () => {
  it.each([
    ["CR LF and CR become LF", "a\r\nb\rc", "a\nb\nc"],
    ["a directive line disappears", "before\n::open-file{path=x}\nafter", "before\nafter"],
    ["a directive with trailing blanks disappears", "::git-stage{cwd=/x}   \nkept", "kept"],
    ["a directive inside a fence stays", "```\n::open-file{path=x}\n```", "```\n::open-file{path=x}\n```"],
    ["an upper-case directive is text", "::Open{x}", "::Open{x}"],
    ["text after the brace keeps the line", "::open{x} more", "::open{x} more"],
  ])("%s", (_, input, expected) => {
    expect(visibleMarkdown(input)).toBe(expected);
  });
});

describe("blocks", () => {
  it.each<[string, string, MarkdownBlock[]]>([
    ["headings 1 to 3 keep their level, 4 to 6 are level 4", "# A\n### C\n###### F", [
      { kind: "heading", level: 1, runs: text("A") },
      { kind: "heading", level: 3, runs: text("C") },
      { kind: "heading", level: 4, runs: text("F") },
    ]],
    ["a fence keeps its code and lower-cased language", "```TS\nconst a = 1;\n\n```", [
      { kind: "code", language: "ts", code: "const a = 1;\n" },
    ]],
    ["a fence without a word is text", "```\nplain\n```", [{ kind: "code", language: "text", code: "plain" }]],
    ["a fence never closed takes the rest", "```py\nx = 1\n# not a heading", [
      { kind: "code", language: "py", code: "x = 1\n# not a heading" },
    ]],
    ["mermaid is shown as its source", "```Mermaid\ngraph TD\n```", [{ kind: "mermaid", code: "graph TD" }]],
    ["```js title is no fence but a paragraph alone", "```js title\nnext line", [
      { kind: "paragraph", runs: text("```js title") },
      { kind: "paragraph", runs: text("next line") },
    ]],
    ["unordered items with check boxes, indentation not nesting", "- one\n  * [x] done\n+ [ ] open", [
      {
        kind: "list",
        ordered: false,
        items: [{ runs: text("one") }, { runs: text("done"), checked: true }, { runs: text("open"), checked: false }],
      },
    ]],
    ["ordered items with either mark", "3. a\n10) b", [
      { kind: "list", ordered: true, items: [{ runs: text("a") }, { runs: text("b") }] },
    ]],
    ["quotation lines join with single blanks", "> first\n>second\n  > third", [
      { kind: "quote", runs: text("first second third") },
    ]],
    ["rules of each mark; a spaced one is a list item, the earlier rule", "---\n___\n***\n- - -", [
      { kind: "rule" },
      { kind: "rule" },
      { kind: "rule" },
      { kind: "list", ordered: false, items: [{ runs: text("- -") }] },
    ]],
    ["a table without outer pipes", "a | b\n:--- | ---:\n1 | 2\n\nafter", [
      { kind: "table", header: [text("a"), text("b")], rows: [[text("1"), text("2")]] },
      { kind: "paragraph", runs: text("after") },
    ]],
    ["a single-column divider is no table", "| a |\n|---|", [{ kind: "paragraph", runs: text("| a | |---|") }]],
    ["a paragraph joins trimmed lines up to a block", "  one\ntwo  \n# Head", [
      { kind: "paragraph", runs: text("one two") },
      { kind: "heading", level: 1, runs: text("Head") },
    ]],
  ])("%s", (_, input, expected) => {
    expect(blocks(input)).toEqual(expected);
  });
});

describe("inline runs", () => {
  it.each<[string, string, InlineRun[]]>([
    ["code, strong, emphasis", "a `b` **c** *d*", [
      { kind: "text", text: "a " },
      { kind: "code", text: "b" },
      { kind: "text", text: " " },
      { kind: "strong", text: "c" },
      { kind: "text", text: " " },
      { kind: "emphasis", text: "d" },
    ]],
    ["runs never nest: cut at the inner asterisks", "**bold *and* italic**", [
      { kind: "text", text: "*" },
      { kind: "emphasis", text: "bold " },
      { kind: "text", text: "and" },
      { kind: "emphasis", text: " italic" },
      { kind: "text", text: "*" },
    ]],
    ["the inside of code is literal", "`**x**`", [{ kind: "code", text: "**x**" }]],
    ["a link", "see [docs](https://example.com/a)", [
      { kind: "text", text: "see " },
      { kind: "link", text: "docs", href: "https://example.com/a", fileReference: false },
    ]],
  ])("%s", (_, input, expected) => {
    expect(inlineRuns(input)).toEqual(expected);
  });
});

describe("link targets", () => {
  it.each([
    ["https://example.com", "https://example.com", false],
    ["  HTTP://example.com ", "HTTP://example.com", false],
    ["mailto:a@example.com", "mailto:a@example.com", false],
    ["ftp://files/x", "#", false],
    ["//files/x", "#", false],
    ["\\\\server\\share", "#", false],
    ["javascript:alert(1)", "#", false],
    ["/tmp/f.txt", "/tmp/f.txt", true],
    ["C:\\work\\f.txt", "C:\\work\\f.txt", true],
    ["d:/work", "d:/work", true],
    ["#section", "#section", false],
    ["relative/path", "#", false],
  ])("%s", (target, href, fileReference) => {
    expect(safeLinkTarget(target)).toEqual({ href, fileReference });
  });
});
