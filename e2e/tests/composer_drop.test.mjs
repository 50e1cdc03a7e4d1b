// Files dragged from another program onto the real WebKitGTK widget: a small GTK drag source
// offers two images and a text file as a file manager does, the pointer carries them onto the open
// conversation's composer, and the composer attaches the two images with loaded previews and
// leaves the text file out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, compactWidgetWindow, binary, waitFor, geometry, screenshot, clickCentreOf, screenCentreOf, xdotool } from "../lib/app.mjs";
import { managedHome, rolloutLine, taskStarted, userMessage } from "../lib/homes.mjs";

const dragSource = join(dirname(binary), "wrenfold-drag-source");
const task = "00000000-0000-4000-8000-00000000e001";
const desktopTasks = [
  {
    id: task,
    cwd: "/work/atlas",
    lines: [
      taskStarted("t1"),
      userMessage("Tidy the screenshots"),
      rolloutLine("response_item", { type: "message", role: "assistant", content: [{ type: "output_text", text: "Done." }] }),
      rolloutLine("event_msg", { type: "task_complete", last_agent_message: "Done." }),
    ],
    updatedAtMs: 1_700_000_000_000,
  },
];
// A 2 x 2 PNG: small, and still an image the web view decodes.
const writePng = (path) => execFileSync("convert", ["-size", "2x2", "xc:#c04030", `png:${path}`]);
const attachedImages = ".widget-codex-composer__attached img";

let app;
let main;
let files;

before(async () => {
  const { home, env } = managedHome({ desktopTasks });
  // A folder of the user's own, with a space in its name, which the drag's URIs escape.
  const folder = join(home.home, "My Shots");
  mkdirSync(folder);
  files = ["first.png", "second.PNG", "notes.txt"].map((name) => join(folder, name));
  writePng(files[0]);
  writePng(files[1]);
  writeFileSync(files[2], "not an image\n");
  app = await App.start({ home, env });
  main = compactWidgetWindow(app.endpoint.pid);
  assert.ok(main, "the widget window");
  await waitFor("the task's key", () => keyLabel("agent-1").then((label) => label === "atlas · Complete unread"));
});

after(async () => {
  await app?.stop();
});

const run = (script) => app.eval(script);
const keyLabel = (id) => run(`return document.querySelector('.widget-slot--${id} .widget-keycap')?.getAttribute('aria-label') ?? null`);

const centreOf = (selector) => screenCentreOf(app, main, selector);

// Starts the drag source at (x, y) of the screen and waits until its window is shown.
async function startDragSource(x, y, paths) {
  const child = spawn(dragSource, [String(x), String(y), ...paths], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (data) => (output += data));
  child.stderr.on("data", (data) => (output += data));
  child.output = () => output;
  child.ended = new Promise((resolve) => child.on("exit", resolve));
  await waitFor("the drag source's window", () => {
    if (child.exitCode !== null) throw new Error(`the drag source ended: ${output}`);
    return output.includes("ready");
  });
  return child;
}

// Presses on the source, moves the pointer in small steps (the toolkit starts a drag only after
// the pointer travelled a few pixels with the button held) and releases it over the target.
async function dragFromTo(from, to, { release = true } = {}) {
  xdotool("mousemove", "--sync", String(from.x), String(from.y));
  xdotool("mousedown", "1");
  const steps = 24;
  for (let step = 1; step <= steps; step += 1) {
    const x = Math.round(from.x + ((to.x - from.x) * step) / steps);
    const y = Math.round(from.y + ((to.y - from.y) * step) / steps);
    xdotool("mousemove", String(x), String(y));
    await sleep(40);
  }
  if (!release) return;
  // A few motions over the target, so it has read the files before the drop.
  for (const offset of [1, 2, 3]) {
    xdotool("mousemove", String(to.x + offset), String(to.y));
    await sleep(80);
  }
  xdotool("mouseup", "1");
}

test("two dropped images become chips with loaded previews; the text file is left out", async () => {
  await run(`window.dropEvents = [];
    window.__shellEmitBefore = window.__shellEmit;
    window.__shellEmit = (name, payload) => {
      if (name === 'webview://drag-drop') window.dropEvents.push(payload);
      return window.__shellEmitBefore(name, payload);
    };`);
  await clickCentreOf(app, main, ".widget-slot--agent-1 .widget-keycap");
  await waitFor("the conversation's composer", () => run("return !!document.querySelector('.widget-codex-composer textarea')"));
  await sleep(300);

  const source = await startDragSource(20, 20, files);
  try {
    const target = await centreOf(".widget-codex-composer textarea");
    await dragFromTo({ x: 80, y: 60 }, target);
    await waitFor("two image chips", () =>
      run(`return document.querySelectorAll(${JSON.stringify(attachedImages)}).length === 2`),
    );
    await waitFor("both previews loaded", () =>
      run(`return [...document.querySelectorAll(${JSON.stringify(attachedImages)})].every((img) => img.complete && img.naturalWidth === 2)`),
    );
    const sources = await run(`return [...document.querySelectorAll(${JSON.stringify(attachedImages)})].map((img) => img.getAttribute('src'))`);
    assert.deepEqual(
      sources,
      files.slice(0, 2).map((path) => `asset://localhost/${encodeURIComponent(path)}`),
    );
    assert.doesNotMatch(await run("return document.querySelector('.widget-codex-composer').textContent"), /notes\.txt/);
    await waitFor("the drag source's end", () => source.output().includes("ended"));
    screenshot("composer-drop.png", geometry(main));

    // The page heard the drag as the toolkit gave it: an enter with the three paths, then the drop.
    const events = await run("return window.dropEvents");
    const kinds = events.map((event) => event.type);
    assert.equal(kinds[0], "enter");
    assert.equal(kinds.at(-1), "drop");
    assert.ok(!kinds.includes("leave"), `no leave before the drop: ${kinds}`);
    assert.deepEqual(events.at(-1).paths, files);
    const windowAt = geometry(main);
    const dropAt = events.at(-1).position;
    // The window's scale is 1 here, so physical pixels are the page's own.
    assert.ok(Math.abs(windowAt.x + dropAt.x - (target.x + 3)) <= 1 && Math.abs(windowAt.y + dropAt.y - target.y) <= 1,
      `the drop's position ${JSON.stringify(dropAt)}`);
  } finally {
    source.kill();
    await source.ended;
  }
  // Only what was dropped joined the asset scope: a file beside it still does not load.
  const beside = join(dirname(files[0]), "beside.png");
  writePng(beside);
  assert.equal(
    await run(`return fetch(${JSON.stringify(`asset://localhost/${encodeURIComponent(beside)}`)}).then((r) => r.ok, () => false)`),
    false,
  );
});

test("a drag held over the composer lights it, and one that leaves again attaches nothing", async () => {
  const before = await run(`return document.querySelectorAll(${JSON.stringify(attachedImages)}).length`);
  await run("window.dropEvents = []");
  const source = await startDragSource(20, 20, [files[0]]);
  try {
    const target = await centreOf(".widget-codex-composer textarea");
    const widget = geometry(main);
    // To just beside the widget, then over the composer in one move: the drag enters there.
    await dragFromTo({ x: 80, y: 60 }, { x: widget.x - 12, y: target.y }, { release: false });
    xdotool("mousemove", String(target.x), String(target.y));
    await waitFor("the enter", () => run("return window.dropEvents.some((event) => event.type === 'enter')"));
    await waitFor("the lit composer", () =>
      run("return document.querySelector('.widget-codex-composer').classList.contains('is-drop-target')"),
    );
    // Back out of the widget, and let go beside it.
    for (const x of [target.x - 40, target.x - 120, widget.x - 12, widget.x - 40]) {
      xdotool("mousemove", String(x), String(target.y));
      await sleep(60);
    }
    xdotool("mouseup", "1");
    await waitFor("the leave", () => run("return window.dropEvents.at(-1)?.type === 'leave'"));
    assert.equal(await run("return document.querySelector('.widget-codex-composer').classList.contains('is-drop-target')"), false);
    assert.equal(await run("return window.dropEvents.some((event) => event.type === 'drop')"), false);
    assert.equal(await run(`return document.querySelectorAll(${JSON.stringify(attachedImages)}).length`), before);
    await waitFor("the drag source's end", () => source.output().includes("ended"));
  } finally {
    source.kill();
    await source.ended;
  }
});

test("typed text stays in the editor, and /clear empties it with the attached images", async () => {
  const editor = ".widget-codex-composer textarea";
  await clickCentreOf(app, main, editor);
  xdotool("type", "--delay", "30", "tidy the rest");
  await waitFor("the typed text", () => run(`return document.querySelector(${JSON.stringify(editor)}).value === "tidy the rest"`));
  xdotool("key", "ctrl+a");
  xdotool("type", "--delay", "30", "/clear");
  await waitFor("the command menu", () => run("return !!document.querySelector('.widget-codex-composer__menu--slash')"));
  xdotool("key", "Return");
  await waitFor("the emptied editor", () => run(`return document.querySelector(${JSON.stringify(editor)}).value === ""`));
  assert.equal(await run(`return document.querySelectorAll(${JSON.stringify(attachedImages)}).length`), 0);
});
