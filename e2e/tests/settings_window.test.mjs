// The management window's settings and accounts against the real backend: in Chromium through the
// test endpoint (two windows sharing one storage), and in the real WebKit window, whose deep links
// claim attribution ids into the stored analytics queue and whose voice key finds the recognizer but no
// microphone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { App, artifacts, geometry, launchChromium, screenshot, waitFor, windowsOf, xprop } from "../lib/app.mjs";
import { managedHome, rolloutLine, taskStarted, userMessage } from "../lib/homes.mjs";

const QUEUE_KEY = "wrenfold.product-analytics.queue.v1";
const firstAttribution = "3f2b8c1e-7d4a-4b9e-a1c2-5e6f7a8b9c0d";
const secondAttribution = "5d1c2b3a-4e5f-4a6b-9c7d-8e9f0a1b2c3d";

let app;
let browser;

before(async () => {
  // One completed Codex Desktop task, so that the voice key has a task to dictate to.
  const { home, env } = managedHome({
    desktopTasks: [
      {
        id: "00000000-0000-4000-8000-0000000000e1",
        cwd: "/work/ledger",
        lines: [
          taskStarted("turn-1"),
          userMessage("Summarise the failing checks"),
          rolloutLine("event_msg", { type: "task_complete", last_agent_message: "Two checks fail." }),
        ],
        updatedAtMs: 1_700_000_000_000,
      },
    ],
  });
  // A sound configuration whose default device is a card that does not exist, whatever the machine
  // has. (A configuration that names no device at all trips an assertion inside PortAudio.)
  const sound = join(home.home, "asound.conf");
  writeFileSync(sound, "pcm.!default {\n  type hw\n  card 99\n}\nctl.!default {\n  type hw\n  card 99\n}\n");
  app = await App.start({
    home,
    env: { ...env, ALSA_CONFIG_PATH: sound },
    args: [`wrenfold://attribution/${firstAttribution}`],
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function openWindow(context, window, path, viewport) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript(
    ({ token, label }) => {
      globalThis.__WRENFOLD_TEST_ENDPOINT__ = { token, window: label };
    },
    { token: app.endpoint.token, label: window },
  );
  const response = await page.goto(`${app.endpoint.url}${path}`);
  assert.equal(response.status(), 200);
  return { page, pageErrors };
}

const storedNames = (page) =>
  page.evaluate((key) => {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text).map((event) => event.name);
  }, QUEUE_KEY);

test("the settings reach the widget page, analytics off drops the queue, and the accounts panel lists the real account", async () => {
  const context = await browser.newContext();
  try {
    const widget = await openWindow(context, "main", "/index.html", { width: 344, height: 264 });
    const settings = await openWindow(
      context,
      "control-center",
      "/index.html?presentation=management&panel=settings",
      { width: 520, height: 760 },
    );
    const { page } = settings;
    await page.getByRole("dialog", { name: "Wrenfold settings" }).waitFor();
    // Both windows opened on the shell surface with analytics on: each tracked its app open, and
    // with no endpoint in this build the events stay queued.
    await waitFor("two queued app opens", async () => (await storedNames(page))?.filter((n) => n === "app_open").length === 2);
    await page.screenshot({ path: join(artifacts, "settings-management-light.png") });

    await page.getByRole("group", { name: "Color theme" }).getByText("Dark").click();
    await waitFor("the dark management window", async () => (await page.locator("main").getAttribute("data-theme")) === "dark");
    await page.screenshot({ path: join(artifacts, "settings-management-dark.png") });
    await waitFor(
      "the widget page following the stored theme",
      async () => (await widget.page.locator("section[data-deck]").getAttribute("data-theme")) === "dark",
    );

    await page.getByRole("switch", { name: "Anonymous product analytics" }).click();
    await waitFor("the stored queue removed", async () => (await storedNames(page)) === null);

    await page.getByText("Account management").click();
    const panel = page.getByRole("dialog", { name: "Codex accounts" });
    await waitFor("the managed account with its usage", async () => /Profile cdef/.test(await panel.textContent()));
    assert.match(await panel.textContent(), /ACTIVE/);
    assert.ok((await page.getByRole("meter").count()) > 0);
    await page.screenshot({ path: join(artifacts, "settings-accounts-dark.png") });
    await page.getByText("Add account").click();
    await page.getByRole("alertdialog", { name: "Confirm account login" }).waitFor();
    await page.screenshot({ path: join(artifacts, "settings-accounts-confirmation.png") });
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Close Codex accounts" }).click();
    await page.getByRole("dialog", { name: "Wrenfold settings" }).waitFor();

    assert.deepEqual(settings.pageErrors, []);
    assert.deepEqual(widget.pageErrors, []);
  } finally {
    await context.close();
  }
});

test("in the real window each attribution link is claimed once and kept in the queue", async () => {
  const queued = async () => {
    const text = await app.eval(`return localStorage.getItem(${JSON.stringify(QUEUE_KEY)})`);
    return text === null ? [] : JSON.parse(text);
  };
  const claims = async () =>
    (await queued()).filter((event) => event.name === "attribution_claimed").map((event) => event.attributionId);
  await waitFor("the first link claimed", async () => (await claims()).length === 1);
  const second = spawnSync(process.env.WRENFOLD_BIN, [`wrenfold://attribution/${secondAttribution}`], {
    env: { ...process.env, ...app.home.env },
    encoding: "utf8",
    timeout: 15000,
  });
  assert.equal(second.status, 0, second.stderr);
  // The same link again changes nothing.
  spawnSync(process.env.WRENFOLD_BIN, [`wrenfold://attribution/${secondAttribution}`], {
    env: { ...process.env, ...app.home.env },
    timeout: 15000,
  });
  await waitFor("the second link claimed", async () => (await claims()).length === 2);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(await claims(), [firstAttribution, secondAttribution]);
  const events = await queued();
  assert.ok(events.some((event) => event.name === "app_open"));
  assert.ok(events.every((event) => event.platform === "linux" && event.properties.surface === "desktop"));
});

test("the real window's voice key opens the voice prompt, whose Mic says the microphone is unavailable", async () => {
  await waitFor("the completed task's key", async () =>
    /Complete/.test((await app.eval("return document.querySelector('.widget-slot--agent-1 .widget-keycap')?.getAttribute('aria-label') ?? ''")) ?? ""),
  );
  await app.eval("document.querySelector('.widget-slot--voice .widget-keycap').click()");
  await waitFor(
    "the voice prompt for the completed task",
    async () => (await app.eval("return document.querySelector('.widget-voice-hold')?.textContent ?? null")) === "Hold Mic",
  );
  // The recognizer is there and the sound configuration holds no device.
  await app.eval(
    "document.querySelector('.widget-voice-hold').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, pointerId: 1, button: 0 }))",
  );
  await waitFor(
    "the microphone's refusal",
    async () =>
      (await app.eval("return document.querySelector('.widget-detail-footer__feedback')?.textContent ?? null")) ===
      "Microphone authorization is unavailable",
  );
  await app.eval(
    "document.querySelector('.widget-voice-hold').dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 1, button: 0 }))",
  );
  await app.eval("document.querySelector(\"button[aria-label='Close expanded detail']\").click()");
  await waitFor("the deck again", async () => app.eval("return document.querySelector('.widget-slot--account-usage .widget-keycap') !== null"));
});

test("the real window's account panel, kept as a screenshot", async () => {
  await app.eval("document.querySelector('.widget-slot--account-usage .widget-keycap').click()");
  await waitFor(
    "the account panel with the managed account",
    async () => /Profile cdef/.test((await app.eval("return document.querySelector('.widget-account-panel')?.textContent ?? ''")) ?? ""),
  );
  const main = windowsOf(app.endpoint.pid).find(
    (id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).width >= 344,
  );
  assert.ok(main, "the widget window");
  // The window grows to its expanded size before the panel is drawn in it.
  await sleep(800);
  const { x, y, width, height } = geometry(main);
  screenshot("settings-widget-account-panel.png", { x, y, width, height });
  await app.eval("document.querySelector('.widget-account-panel__close').click()");
});
