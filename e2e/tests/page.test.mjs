// The real page against the real backend, in headless Chromium, through the test endpoint.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { App, waitFor, artifacts, launchChromium } from "../lib/app.mjs";

let app;
let browser;

before(async () => {
  app = await App.start();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function openPage(path = "/index.html", window = "main") {
  const page = await browser.newPage();
  const messages = [];
  page.on("console", (message) => messages.push(message.text()));
  await page.addInitScript(
    ([token, label]) => {
      globalThis.__WRENFOLD_TEST_ENDPOINT__ = { token, window: label };
    },
    [app.endpoint.token, window],
  );
  const response = await page.goto(app.endpoint.url + path);
  return { page, response, messages };
}

test("the embedded page is served with the content security policy", async () => {
  const { page, response } = await openPage();
  try {
    assert.equal(response.status(), 200);
    assert.equal(
      response.headers()["content-security-policy"],
      "default-src 'self'; connect-src 'self' app: http://app.localhost; " +
        "img-src 'self' asset: http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'",
    );
    assert.equal(await page.title(), "Wrenfold");
    assert.equal(await page.locator("#root").count(), 1);
    assert.equal(await page.evaluate(() => typeof window.__wrenfoldShell), "object");
    await page.screenshot({ path: join(artifacts, "page-index.png") });
  } finally {
    await page.close();
  }
});

test("an inline script in a served page does not run; the page's own script does", async () => {
  const { page } = await openPage("/__test/csp.html");
  try {
    await page.waitForFunction(() => window.externalScriptRan === true);
    assert.equal(await page.evaluate(() => window.inlineScriptRan), undefined);
  } finally {
    await page.close();
  }
});

test("a command round trip and a backend event reach the page through the test endpoint", async () => {
  const { page } = await openPage();
  try {
    assert.equal(await page.evaluate(() => window.__wrenfoldShell.invoke("plugin:deep-link|get_current")), null);
    assert.equal(
      await page.evaluate(() => window.__wrenfoldShell.invoke("plugin:opener|open_url", { url: "mailto:a@b.c" }).catch((e) => e)),
      "Not allowed to open url mailto:a@b.c",
    );
    await page.evaluate(async () => {
      window.deepLinks = [];
      await window.__wrenfoldShell.listen("deep-link://new-url", (e) => window.deepLinks.push(e.payload));
    });
    const second = spawnSync(process.env.WRENFOLD_BIN, ["wrenfold://open/7"], {
      env: { ...process.env, ...app.home.env },
      encoding: "utf8",
      timeout: 15000,
    });
    assert.equal(second.status, 0, second.stderr);
    await page.waitForFunction(() => window.deepLinks.length === 1);
    assert.deepEqual(await page.evaluate(() => window.deepLinks), [["wrenfold://open/7"]]);
  } finally {
    await page.close();
  }
});

test("the test endpoint answers only its own host and token", async () => {
  const command = "/__ipc/" + encodeURIComponent("plugin:deep-link|get_current");
  const cases = [
    { name: "right token", headers: {}, status: 200 },
    { name: "no token", headers: { "X-Ipc-Token": "" }, status: 401 },
    { name: "wrong token", headers: { "X-Ipc-Token": "0".repeat(32) }, status: 401 },
  ];
  for (const { name, headers, status } of cases) {
    const answer = await app.request(command, { headers });
    assert.equal(answer.status, status, name);
  }
  // A rebound host name reaches the port but names another host.
  const port = new URL(app.endpoint.url).port;
  const raw = spawnSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: evil.example:" + port,
    "-X", "POST", "-H", `X-Ipc-Token: ${app.endpoint.token}`, app.endpoint.url + command], { encoding: "utf8" });
  assert.equal(raw.stdout, "421");
  await waitFor("the application still serving", async () => (await app.ipc("plugin:deep-link|get_current")).ok);
});
