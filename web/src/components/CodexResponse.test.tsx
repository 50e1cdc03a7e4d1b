import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CodexResponse } from "./index";

afterEach(cleanup);

function rendered(markdown: string): HTMLElement {
  return render(<CodexResponse markdown={markdown} />).container.firstElementChild as HTMLElement;
}

describe("CodexResponse", () => {
  it("shows markup of the message as text, never as elements", () => {
    const root = rendered('<img src=x onerror="alert(1)"> **<b>bold</b>**');
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector("b")).toBeNull();
    expect(root.querySelector("strong")?.textContent).toBe("<b>bold</b>");
    expect(root.textContent).toContain('<img src=x onerror="alert(1)">');
  });

  it("marks a long response by its visible text, directives left out", () => {
    expect(rendered("a".repeat(3999) + "\n::open-file{path=/x}").className).toBe("codex-response");
    expect(rendered("a".repeat(4000)).className).toBe("codex-response codex-response--long");
  });

  it("renders each block with its classes and labels", () => {
    const root = rendered(
      [
        "# Title",
        "```sh",
        "ls",
        "```",
        "```mermaid",
        "graph TD",
        "```",
        "- [x] shipped",
        "| a | b |",
        "| --- | --- |",
        "| 1 | 2 |",
      ].join("\n"),
    );
    expect(root.querySelector("h1")?.textContent).toBe("Title");
    expect(root.querySelector(".codex-response__code code")?.getAttribute("data-language")).toBe("sh");
    const figure = root.querySelector("figure.codex-response__mermaid");
    expect(figure?.getAttribute("aria-label")).toBe("Mermaid diagram source");
    expect(figure?.querySelector("figcaption")?.textContent).toBe("Mermaid");
    const box = root.querySelector<HTMLInputElement>('li input[type="checkbox"]');
    expect([box?.checked, box?.readOnly, box?.getAttribute("aria-label")]).toEqual([true, true, "Task status"]);
    expect(root.querySelectorAll(".codex-response__table-scroll td")).toHaveLength(2);
  });

  it.each([
    ["[a](/docs/f.txt)", "/docs/f.txt", true],
    ["[a](#)", "#", true],
    ["[a](ftp://files/x)", "#", true],
    ["[a](https://example.com/x)", "https://example.com/x", false],
  ])("a click on %s keeps the page: %s prevented %s", (markdown, href, prevented) => {
    const link = rendered(markdown).querySelector("a")!;
    expect(link.getAttribute("href")).toBe(href);
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    fireEvent(link, click);
    expect(click.defaultPrevented).toBe(prevented);
  });

  it("opens web links outside without a referrer and marks file references", () => {
    const root = rendered("[web](https://example.com) [file](/tmp/f.txt)");
    const [web, file] = [...root.querySelectorAll("a")];
    expect([web?.target, web?.rel]).toEqual(["_blank", "noreferrer"]);
    expect(file?.getAttribute("data-file-reference")).toBe("true");
    expect(file?.hasAttribute("target")).toBe(false);
  });
});
