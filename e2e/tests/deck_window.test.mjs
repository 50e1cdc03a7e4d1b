// The deck in the real WebKitGTK window under openbox and a compositor, with Codex Desktop tasks as
// the desktop app leaves them: how every state looks (screenshots kept), the stylesheet's numbers,
// the window following each surface, redraws, hover, letters, shortcuts and the other window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, waitFor, windowsOf, xprop, geometry, screenshot, clickCentreOf, screenCentreOf, windowBox, xdotool } from "../lib/app.mjs";
import { assertFramesInSize, clippedTextsScript, recordDeckFramesScript, widgetPreferences } from "../lib/deck_checks.mjs";
import { managedHome, rolloutLine, runSql, taskStarted, userMessage } from "../lib/homes.mjs";

const compact = { width: 344, height: 264 };
const base = 1_700_000_000_000;
const ids = {
  atlas: "00000000-0000-4000-8000-00000000d001",
  beacon: "00000000-0000-4000-8000-00000000d002",
  cobalt: "00000000-0000-4000-8000-00000000d003",
  delta: "00000000-0000-4000-8000-00000000d004",
  ember: "00000000-0000-4000-8000-00000000d005",
};
// One task in each state; the failed one is the newest.
const desktopTasks = [
  { id: ids.atlas, lines: [taskStarted("t1"), userMessage("Refactor the config parser")], at: 4 },
  {
    id: ids.beacon,
    lines: [
      taskStarted("t2"),
      rolloutLine("response_item", {
        type: "function_call",
        name: "request_user_input",
        arguments: JSON.stringify({ questions: [{ question: "Which branch should the release use?" }] }),
      }),
    ],
    at: 1,
  },
  {
    id: ids.cobalt,
    lines: [
      taskStarted("t3"),
      userMessage("Update the changelog"),
      // Codex writes the answer as a message of the conversation and again as the turn's last one.
      rolloutLine("response_item", {
        type: "message",
        role: "assistant",
        content: [{ type: "output_text", text: "Changelog updated for **0.4.0**. See [the notes](/docs/f.txt) and [the top](#)." }],
      }),
      rolloutLine("event_msg", {
        type: "task_complete",
        last_agent_message: "Changelog updated for **0.4.0**. See [the notes](/docs/f.txt) and [the top](#).",
      }),
    ],
    at: 3,
  },
  { id: ids.delta, lines: [taskStarted("t4"), rolloutLine("event_msg", { type: "turn_aborted", reason: "error" })], at: 5 },
  {
    id: ids.ember,
    lines: [taskStarted("t5"), rolloutLine("event_msg", { type: "turn_aborted", reason: "interrupted" })],
    at: 0,
  },
].map(({ id, lines, at }) => ({
  id,
  cwd: `/work/${Object.keys(ids).find((name) => ids[name] === id)}`,
  lines,
  updatedAtMs: base + at * 1000,
}));

let app;
let main;

before(async () => {
  const { home, env } = managedHome({ desktopTasks });
  app = await App.start({ home, env });
  const windows = windowsOf(app.endpoint.pid);
  main = windows.find((id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).width === compact.width);
  assert.ok(main, `window main among ${windows}`);
  await waitFor("the deck with its tasks", () => keyLabel("agent-1").then((label) => label === "delta · Error"));
});

after(async () => {
  await app?.stop();
});

const run = (script) => app.eval(script);
const keyLabel = (id) => run(`return document.querySelector('.widget-slot--${id} .widget-keycap')?.getAttribute('aria-label') ?? null`);
const deckClass = () => run("return document.querySelector('.provider-widget')?.className ?? null");
const widgetBox = () => windowBox(main);
const updateTask = (id, at) =>
  runSql(join(app.home.home, ".codex", "state_5.sqlite"), `UPDATE threads SET updated_at_ms = ${base + at * 1000}, updated_at = ${Math.floor((base + at * 1000) / 1000)} WHERE id = '${id}'`);
const archive = (...names) =>
  runSql(
    join(app.home.home, ".codex", "state_5.sqlite"),
    `UPDATE threads SET archived = 1 WHERE id IN (${names.map((name) => `'${ids[name]}'`).join(", ")})`,
  );

const centreOf = (selector) => screenCentreOf(app, main, selector);
const clickOn = (selector) => clickCentreOf(app, main, selector);

test("every task state reads on its key, in the stylesheet's geometry and colours, inside 344 x 264", async () => {
  await waitFor("the enclosure's error light", async () => (await deckClass()).includes("provider-widget--signal-error"));
  assert.deepEqual(
    await Promise.all(["agent-1", "agent-2", "agent-3", "agent-4"].map(keyLabel)),
    ["delta · Error", "beacon · Requires input", "atlas · Thinking", "cobalt · Complete unread"],
  );
  screenshot("deck-states-error-signal.png", widgetBox());

  const measured = await run(`
    const box = (selector) => { const r = document.querySelector(selector).getBoundingClientRect();
      return [r.x, r.y, r.width, r.height]; };
    const style = (selector, property) => getComputedStyle(document.querySelector(selector)).getPropertyValue(property).trim();
    return {
      stage: box('.provider-widget-stage'),
      board: box('.provider-widget'),
      header: box('.widget-header'),
      grid: box('.widget-grid--live'),
      key: box('.widget-slot--agent-1 .widget-keycap'),
      lens: box('.widget-slot--agent-3 .widget-keycap__status-core'),
      letter: box('.widget-slot--agent-1 .widget-keycap__shortcut'),
      boardRadius: style('.provider-widget', 'border-top-left-radius'),
      keyRadius: style('.widget-slot--agent-1 .widget-keycap', 'border-top-left-radius'),
      thinking: style('.widget-slot--agent-3 .widget-keycap', '--state-color'),
      attention: style('.widget-slot--agent-2 .widget-keycap', '--state-color'),
      errorFace: style('.widget-slot--agent-1 .widget-keycap__face', 'background-image'),
      usageColour: style('.widget-keycap--usage .widget-keycap__value', 'color'),
      usageSize: style('.widget-keycap--usage .widget-keycap__value', 'font-size'),
      titleFont: [style('.widget-header__task-title', 'font-size'), style('.widget-header__task-title', 'font-weight')],
      statusFont: [style('.widget-header__task-status', 'font-size'), style('.widget-header__task-status', 'text-transform')],
      interLoaded: document.fonts.check('750 12px "Inter Variable"'),
      monoLoaded: document.fonts.check('700 7px "Roboto Mono Variable"'),
      surface: [document.documentElement.dataset.vellumgateWidget, document.body.dataset.vellumgateWidget],
      page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
    };`);
  assert.deepEqual(measured.stage, [0, 0, 344, 264]);
  assert.deepEqual(measured.board, [13, 16, 318, 230]);
  assert.deepEqual(measured.header, [13 + 1 + 16, 16 + 1 + 8, 286 - 2, 66]);
  assert.deepEqual(measured.grid, [13 + 1 + 16, 16 + 1 + 80, 285, 138]);
  assert.deepEqual(measured.key.slice(2), [66, 66]);
  assert.deepEqual(measured.lens.slice(2), [16, 16]);
  assert.equal(measured.lens[1] - measured.grid[1], 14, "the lens centred 22 px from the key's top");
  assert.deepEqual([measured.letter[0] - measured.key[0], measured.letter[1] - measured.key[1]], [8, 7]);
  assert.deepEqual([measured.boardRadius, measured.keyRadius], ["22px", "14px"]);
  assert.deepEqual([measured.thinking, measured.attention], ["#78a8ff", "#f4a36e"]);
  assert.match(measured.errorFace, /rgb\(52, 51, 48\).*rgb\(21, 21, 20\)/);
  // 42 % of the window used: 58 % remaining is healthy.
  assert.deepEqual([measured.usageColour, measured.usageSize], ["rgb(61, 156, 93)", "18px"]);
  assert.deepEqual(measured.titleFont, ["12px", "750"]);
  assert.deepEqual(measured.statusFont, ["7px", "uppercase"]);
  assert.equal(measured.interLoaded, true);
  assert.equal(measured.monoLoaded, true);
  assert.deepEqual(measured.surface, ["compact", "compact"]);
  assert.deepEqual(measured.page, [344, 264], "nothing scrolls or overflows the compact window");

  // The looping lights (the thinking key's lens, ring and halo, the header's light, the failure's
  // enclosure) each step on keyframes of their own, four times a second, changing only opacity and
  // transform: no animation sets a custom property, which every element under it would inherit and
  // WebKit restyle, keeping memory each time. And they move: the ring turns and the lens's glow,
  // drawn once, breathes through its opacity.
  const lights = await run(`const key = '.widget-slot--agent-3 ';
    const of = (selector, pseudo) => {
      const style = getComputedStyle(document.querySelector(selector), pseudo);
      return [style.animationName, style.animationDuration, style.animationTimingFunction];
    };
    return {
      glow: of(key + '.widget-keycap__status-core', '::before'),
      ring: of(key + '.widget-keycap__status-core', '::after'),
      halo: of(key + '.widget-keycap__face', '::after'),
      stage: getComputedStyle(document.querySelector('.provider-widget-stage')).animationName,
      custom: [...new Set(document.getAnimations().flatMap((animation) =>
        animation.effect.getKeyframes().flatMap((frame) => Object.keys(frame).filter((name) => name.startsWith('--')))))],
    };`);
  assert.deepEqual(lights.glow, ["widget-loop-lens-glow", "2s", "steps(1)"]);
  assert.deepEqual(lights.ring, ["widget-loop-turn", "1.25s", "steps(5)"]);
  assert.deepEqual(lights.halo, ["widget-loop-halo", "2.5s", "steps(1)"]);
  assert.equal(lights.stage, "none");
  assert.deepEqual(lights.custom, []);
  const lens = (pseudo, property) =>
    run(`return getComputedStyle(document.querySelector('.widget-slot--agent-3 .widget-keycap__status-core'), '${pseudo}').${property}`);
  const turned = await lens("::after", "transform");
  await waitFor("the thinking key's ring to turn", async () => (await lens("::after", "transform")) !== turned);
  const glow = await lens("::before", "opacity");
  await waitFor("the thinking key's glow to breathe", async () => (await lens("::before", "opacity")) !== glow);

  // No text is clipped mid-glyph: a box narrower than its text ends in an ellipsis.
  assert.deepEqual(await run(clippedTextsScript), []);

  // The completed task becomes the newest: its light replaces the error's.
  updateTask(ids.cobalt, 9);
  await waitFor("the enclosure's completion light", async () => (await deckClass()).includes("provider-widget--signal-complete"));
  await sleep(2400);
  screenshot("deck-states-complete-signal.png", widgetBox());
});

test("a detail expands with the native window and collapses back, with no drawn frame out of size", async () => {
  const before = widgetBox();
  // Every frame the page draws records the surface it shows and the window's size.
  await run(recordDeckFramesScript(2000));
  // A Codex Desktop task waiting for an answer opens its conversation, the question its last word.
  await clickOn(".widget-slot--agent-2 .widget-keycap");
  await waitFor("the expanded window", () => geometry(main).width === 600);
  await waitFor("the conversation", () => run("return !!document.querySelector('.widget-expanded-detail--task-list')"));
  assert.match(
    await run("return document.querySelector('.widget-project-conversation').textContent"),
    /Which branch should the release use\?/,
  );
  // Every text the stylesheet sets names only the faces the page ships, then a generic family
  // (a control it leaves alone keeps the engine's own face): WebKit asks fontconfig for each face
  // a machine lacks once per size and weight, which made a detail's first frame tens of
  // milliseconds long.
  const families = await run(`const unquoted = (name) => name.trim().replace(/^["']|["']$/g, '');
    const shipped = new Set([...document.fonts].map((face) => unquoted(face.family)));
    const control = document.createElement('button');
    document.head.append(control);
    const engine = getComputedStyle(control).fontFamily;
    control.remove();
    const named = new Set([...document.querySelectorAll('body, body *')]
      .map((element) => getComputedStyle(element).fontFamily)
      .filter((family) => family !== engine)
      .flatMap((family) => family.split(',').map(unquoted)));
    return { shipped: [...shipped].sort(), unshipped: [...named].filter((name) => !shipped.has(name)).sort() };`);
  assert.deepEqual(families.shipped, ["Inter Variable", "Roboto Mono Variable"]);
  assert.deepEqual(families.unshipped, ["monospace", "sans-serif"]);
  await sleep(300);
  screenshot("deck-detail-question.png", widgetBox());

  xdotool("key", "Escape");
  await waitFor("the compact window", () => JSON.stringify(widgetBox()) === JSON.stringify(before));
  await waitFor("the compact deck", () => run("return !!document.querySelector('.widget-grid--live')"));
  await sleep(300);
  screenshot("deck-detail-collapsed.png", widgetBox());
  assertFramesInSize(await run("return window.deckFrames"));
});

test("ten unchanged polls change nothing in the deck", async () => {
  await run(`window.deckMutations = 0;
    window.deckObserver = new MutationObserver((records) => { window.deckMutations += records.length; });
    window.deckObserver.observe(document.querySelector('.provider-widget-stage'),
      { subtree: true, childList: true, attributes: true, characterData: true });`);
  // The desktop projects are read every 500 ms.
  await sleep(10 * 500 + 250);
  assert.equal(await run("window.deckObserver.disconnect(); return window.deckMutations"), 0);
});

test("the pointer over a key previews it in the readout", async () => {
  await clickOn(".widget-slot--agent-3 .widget-keycap");
  // A click opened the conversation of that Codex Desktop task; back to the compact deck first.
  await waitFor("the conversation", () => run("return !!document.querySelector('.widget-expanded-detail--task-list')"));
  xdotool("key", "Escape");
  await waitFor("the compact deck", () => run("return !!document.querySelector('.widget-grid--live')"));
  const { x, y } = await centreOf(".widget-slot--agent-2 .widget-keycap");
  xdotool("mousemove", "--sync", String(x), String(y));
  await waitFor("the previewed key", () =>
    run("return document.querySelector('.widget-slot--agent-2 .widget-keycap').classList.contains('is-previewed')"),
  );
  assert.equal(await run("return document.querySelector('.widget-header__task-title').textContent"), "beacon");
  screenshot("deck-hover-preview.png", widgetBox());
  xdotool("mousemove", "--sync", "10", "10");
});

test("letters act once the widget is shown with the keyboard, and the settings key opens the control centre", async () => {
  assert.deepEqual(await app.ipc("show_widget_window"), { ok: true, value: null, status: 200 });
  await waitFor("the widget focused", () => /Client accepts input or input focus: True/.test(xprop(main, "WM_HINTS")));
  xdotool("key", "w");
  await waitFor("the second key's conversation", () => run("return !!document.querySelector('.widget-expanded-detail--task-list')"));
  xdotool("key", "Escape");
  await waitFor("the compact deck", () => run("return !!document.querySelector('.widget-grid--live')"));

  await clickOn(".widget-slot--settings .widget-keycap");
  const centre = await waitFor("the control centre", () =>
    windowsOf(app.endpoint.pid).find((id) => xprop(id, "WM_NAME").includes("Wrenfold Settings") && geometry(id).mapped),
  );
  assert.ok(centre);
  // Nothing of the deck opened: settings live in the other window.
  assert.equal(await run("return document.documentElement.dataset.vellumgateWidget"), "compact");
});

test("a preference changed in the other window reaches the widget", async () => {
  // The control centre opened by the settings key may still be loading its page; before that its
  // view holds about:blank, which has no storage.
  await waitFor("the control centre's page", async () =>
    (await app.eval("return location.protocol + ' ' + document.readyState", "control-center")) === "app: complete",
  );
  for (const brightness of [0, 100]) {
    await app.eval(
      `localStorage.setItem('vellumgate.codex-micro.preferences.v2', ${JSON.stringify(JSON.stringify(widgetPreferences({ brightness })))});`,
      "control-center",
    );
    const factor = (0.78 + brightness * 0.0027).toString();
    await waitFor(`brightness ${brightness} in the widget`, async () =>
      (await run("return document.querySelector('.provider-widget').style.getPropertyValue('--widget-brightness-factor')")) === factor,
    );
    await sleep(200);
    screenshot(`deck-brightness-${brightness}.png`, widgetBox());
  }
});

test("the default global shortcuts register and drive the deck", async () => {
  await waitFor("twelve active shortcuts", async () => {
    const status = await run("return JSON.parse(localStorage.getItem('vellumgate.codex-micro.global-shortcut-status.v1'))");
    return status?.state === "active" && status.count === 12;
  });
  xdotool("key", "ctrl+shift+t");
  // Five tracked tasks fill two rows: the window keeps the compact size.
  await waitFor("the ALL TASKS deck", () => run("return document.querySelector('.provider-widget')?.dataset.deck === 'agents'"));
  await waitFor("ALL TASKS at 344 x 264", () => {
    const { width, height } = geometry(main);
    return width === 344 && height === 264;
  });
  await sleep(200);
  screenshot("deck-all-tasks.png", widgetBox());
  await run("document.querySelector('.widget-header__back').click(); return true");
  await waitFor("the LIVE deck again", () => run("return document.querySelector('.provider-widget')?.dataset.deck === 'live'"));
  xdotool("key", "ctrl+shift+comma");
  await waitFor("the settings window", () =>
    windowsOf(app.endpoint.pid).some((id) => xprop(id, "WM_NAME").includes("Wrenfold Settings") && geometry(id).mapped),
  );
});

test("acknowledged and idle tasks rest, and empty positions are open slots", async () => {
  archive("atlas", "beacon", "delta");
  await waitFor("the remaining keys", async () => (await keyLabel("agent-3")) === "Open slot · Off");
  assert.deepEqual(await Promise.all(["agent-1", "agent-2", "agent-4"].map(keyLabel)), [
    "cobalt · Complete unread",
    "ember · Idle",
    "Open slot · Off",
  ]);
  // Seeing the completion acknowledges it: its key rests and the enclosure goes dark.
  await clickOn(".widget-slot--agent-1 .widget-keycap");
  await waitFor("the conversation", () => run("return !!document.querySelector('.widget-expanded-detail--task-list')"));
  await sleep(300);
  screenshot("deck-detail-conversation.png", widgetBox());
  // A local path or an anchor in a message loads nothing: the page stays as it was.
  for (const text of ["the notes", "the top"]) {
    const link = `a:is([href="/docs/f.txt"], [href="#"])`;
    await run(`[...document.querySelectorAll('.codex-response ${link}')].find((a) => a.textContent === ${JSON.stringify(text)})
      .setAttribute('data-probe', 'true')`);
    await clickOn("[data-probe]");
    await sleep(500);
    assert.equal(await run("return location.href"), "app://localhost/index.html", text);
    assert.equal(await run("return !!document.querySelector('.widget-expanded-detail--task-list')"), true, text);
    await run("document.querySelector('[data-probe]').removeAttribute('data-probe')");
  }
  assert.deepEqual(app.home.opened(), [], "nothing was handed to the opener");
  await clickOn(".widget-detail-footer__actions .is-positive");
  await waitFor("the acknowledged key", async () => (await keyLabel("agent-1")) === "cobalt · Idle");
  assert.doesNotMatch(await deckClass(), /provider-widget--signal/);
  // Nothing loops any more: no animation runs, and the window draws no frame.
  await waitFor("every animation ended", async () =>
    (await run("return document.getAnimations().filter((animation) => animation.playState === 'running').length")) === 0,
  );
  await sleep(300);
  screenshot("deck-states-rest.png", widgetBox());
});

test("auto-dim dims the readout after the delay without activity, and a press wakes the deck", async () => {
  await run("location.href = 'app://localhost/__test/harness/index.html?autoDimDelayMs=1500'");
  await waitFor("the harness deck", () => run("return window.__wrenfoldHarness?.status === 'running' && !!document.querySelector('.provider-widget')"));
  await waitFor("the dimmed deck", () => run("return document.querySelector('.provider-widget').dataset.autoDimmed === 'true'"));
  await waitFor("the readout at 72 %", async () =>
    (await run("return getComputedStyle(document.querySelector('.widget-header__task-copy')).opacity")) === "0.72",
  );
  screenshot("deck-auto-dimmed.png", widgetBox());
  const { x, y } = await centreOf(".widget-header");
  xdotool("mousemove", "--sync", String(x), String(y + 40));
  xdotool("click", "1");
  await waitFor("the woken deck", () => run("return document.querySelector('.provider-widget').dataset.autoDimmed === 'false'"));
});
