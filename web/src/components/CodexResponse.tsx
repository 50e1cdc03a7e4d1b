// An assistant message rendered from its Markdown as plain page elements. No markup of the message
// is ever interpreted: every piece of its text becomes a text node.
import { useMemo, type MouseEvent, type ReactNode } from "react";
import { parseMarkdown, visibleMarkdown, type InlineRun, type MarkdownBlock } from "./markdown";

export const LONG_RESPONSE_CHARACTERS = 4000;

export interface CodexResponseProps {
  markdown: string;
}

// A local path or an anchor would load inside the widget's own page and replace the deck, so a
// click on one does nothing; web links open outside the window.
function keepPage(event: MouseEvent<HTMLAnchorElement>) {
  event.preventDefault();
}

function Runs({ runs }: { runs: readonly InlineRun[] }) {
  return runs.map((run, index) => {
    switch (run.kind) {
      case "text":
        return run.text;
      case "code":
        return <code key={index}>{run.text}</code>;
      case "strong":
        return <strong key={index}>{run.text}</strong>;
      case "emphasis":
        return <em key={index}>{run.text}</em>;
      case "link":
        if (run.fileReference || run.href.startsWith("#")) {
          return (
            <a
              key={index}
              href={run.href}
              onClick={keepPage}
              {...(run.fileReference ? { "data-file-reference": "true" } : {})}
            >
              {run.text}
            </a>
          );
        }
        return (
          <a key={index} href={run.href} target="_blank" rel="noreferrer">
            {run.text}
          </a>
        );
    }
  });
}

function Block({ block }: { block: MarkdownBlock }): ReactNode {
  switch (block.kind) {
    case "heading": {
      const Heading = `h${block.level}` as const;
      return (
        <Heading>
          <Runs runs={block.runs} />
        </Heading>
      );
    }
    case "paragraph":
      return (
        <p>
          <Runs runs={block.runs} />
        </p>
      );
    case "code":
      return (
        <pre className="codex-response__code">
          <code data-language={block.language}>{block.code}</code>
        </pre>
      );
    case "mermaid":
      return (
        <figure className="codex-response__mermaid" aria-label="Mermaid diagram source">
          <figcaption>Mermaid</figcaption>
          <pre>
            <code data-language="mermaid">{block.code}</code>
          </pre>
        </figure>
      );
    case "list": {
      const items = block.items.map((item, index) => (
        <li key={index}>
          {item.checked !== undefined && (
            <input type="checkbox" checked={item.checked} readOnly disabled aria-label="Task status" />
          )}
          <Runs runs={item.runs} />
        </li>
      ));
      return block.ordered ? <ol>{items}</ol> : <ul>{items}</ul>;
    }
    case "quote":
      return (
        <blockquote>
          <Runs runs={block.runs} />
        </blockquote>
      );
    case "rule":
      return <hr />;
    case "table":
      return (
        <div className="codex-response__table-scroll">
          <table>
            <thead>
              <tr>
                {block.header.map((cell, index) => (
                  <th key={index}>
                    <Runs runs={cell} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, rowIndex) => (
                <tr key={rowIndex}>
                  {row.map((cell, index) => (
                    <td key={index}>
                      <Runs runs={cell} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
  }
}

export function CodexResponse({ markdown }: CodexResponseProps) {
  const { blocks, long } = useMemo(() => {
    const visible = visibleMarkdown(markdown);
    return { blocks: parseMarkdown(visible), long: visible.length >= LONG_RESPONSE_CHARACTERS };
  }, [markdown]);
  return (
    <div className={long ? "codex-response codex-response--long" : "codex-response"}>
      {blocks.map((block, index) => (
        <Block key={index} block={block} />
      ))}
    </div>
  );
}
