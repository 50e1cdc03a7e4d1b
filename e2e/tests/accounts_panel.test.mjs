// The management window's accounts panel against the real backend and the real Codex program, in
// Chromium through the test endpoint: the system Codex home and one managed profile, each signed in
// to an address of its own without the network, with the loopback model standing in for the usage
// service. A confirmed switch moves the active account, "Add account" starts the real sign-in,
// whose address reaches the HOME's recording browser, "Cancel sign-in" ends it, and the managed
// profile is removed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { App, artifacts, launchChromium, waitFor } from "../lib/app.mjs";
import { realCodexHome } from "../lib/homes.mjs";
import { LoopbackModel } from "../lib/loopback_model.mjs";

const managedId = "codex-managed-00112233445566778899aabbccddeeff";

let app;
let model;
let browser;
let registryPath;

before(async () => {
  model = await LoopbackModel.start();
  const { home } = realCodexHome({
    model,
    systemEmail: "system@example.com",
    profiles: [{ accountId: managedId, label: "Ops profile", email: "ops@example.com" }],
  });
  registryPath = join(home.env.XDG_CONFIG_HOME, "com.wrenfold.desktop", "provider-profiles.v2.json");
  app = await App.start({ home });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await model?.close();
});

// Whether something listens on the loopback port (the real program's sign-in callback server).
const listening = (port) =>
  new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });

async function snapshot() {
  const answer = await app.ipc("provider_snapshot");
  assert.equal(answer.ok, true, JSON.stringify(answer.value));
  return answer.value;
}

test("the accounts panel switches, starts and cancels a real sign-in, and removes the managed profile", async () => {
  await waitFor("both accounts live", async () => {
    const shown = await snapshot();
    return shown.dataMode === "live" && shown.accounts.length === 2 && shown.usage.length === 2;
  }, 60_000);
  assert.equal((await snapshot()).activeIdentity.accountId, managedId);

  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.setViewportSize({ width: 520, height: 760 });
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.addInitScript((token) => {
      globalThis.__WRENFOLD_TEST_ENDPOINT__ = { token, window: "control-center" };
    }, app.endpoint.token);
    // The sign-in's first poll is held at the network, so the sign-in stays pending for as long
    // as the test needs and the test never depends on how it would end; it goes on once cancelled.
    const heldPolls = [];
    await page.route(/\/__ipc\/poll_codex_profile_login/, (route) => heldPolls.push(route));
    const response = await page.goto(`${app.endpoint.url}/index.html?presentation=management&panel=settings`);
    assert.equal(response.status(), 200);
    await page.getByText("Account management").click();
    const panel = page.getByRole("dialog", { name: "Codex accounts" });
    const feedback = panel.locator(".widget-account-panel__feedback");
    const row = (name) => panel.getByRole("button", { name });

    // Both accounts with their real usage: 42 % of the 5-hour window used leaves 58 %.
    await waitFor("both accounts with their usage", async () => (await panel.getByRole("meter").count()) === 4);
    await row(/^Ops profile · Plus · o\*\*\*@example\.com · active account$/).waitFor();
    assert.equal(await panel.getByRole("meter", { name: "Ops profile 5 hour: 58% remaining" }).count(), 1);
    assert.equal(await panel.getByRole("meter", { name: "s***@example.com Weekly: 93% remaining" }).count(), 1);

    // A confirmed switch to the system account.
    await row(/^Switch to s\*\*\*@example\.com/).click();
    const confirmation = page.getByRole("alertdialog", { name: "Confirm account switch" });
    assert.match(await confirmation.textContent(), /Switch from Ops profile to s\*\*\*@example\.com\?/);
    await confirmation.getByRole("button", { name: "Allow · switch Codex Desktop" }).click();
    // The shell's confirmation is the line the panel shows.
    await waitFor(
      "the switch confirmed",
      async () => (await feedback.textContent()) === "Active Codex account: Current Codex account · existing tasks stay connected",
      30_000,
    );
    await row(/^s\*\*\*@example\.com · .* · active account$/).waitFor();
    const switched = await snapshot();
    assert.equal(switched.activeIdentity.accountId, "codex-current");
    assert.equal(JSON.parse(readFileSync(registryPath, "utf8")).activeAccountId ?? null, null);

    // "Add account" starts the real sign-in: its address reaches the browser.
    await panel.getByRole("button", { name: /Add account/ }).click();
    await page.getByRole("alertdialog", { name: "Confirm account login" }).getByRole("button", { name: "Continue to sign in" }).click();
    await waitFor("the browser given the sign-in address", () => app.home.opened().length === 1, 30_000);
    const signIn = new URL(app.home.opened()[0]);
    assert.equal(signIn.protocol, "https:");
    assert.equal(signIn.searchParams.get("response_type"), "code");
    assert.match(signIn.searchParams.get("redirect_uri") ?? "", /^http:\/\/localhost:\d+\/auth\/callback$/);
    const callbackPort = Number(new URL(signIn.searchParams.get("redirect_uri")).port);
    assert.equal(await listening(callbackPort), true);
    await waitFor("the sign-in pending", async () => (await feedback.textContent()) === "Complete sign-in in your browser");
    await waitFor("the first poll sent", () => heldPolls.length === 1);
    await page.screenshot({ path: join(artifacts, "accounts-sign-in-pending.png") });

    await panel.getByRole("button", { name: "Cancel sign-in" }).click();
    await waitFor("the sign-in cancelled", async () => (await feedback.textContent()) === "Sign-in cancelled");
    await waitFor("the real program's sign-in server closed", async () => !(await listening(callbackPort)));
    for (const route of heldPolls) await route.continue();
    await panel.getByRole("button", { name: "Back" }).click();
    // Nothing was added: the cancelled sign-in leaves no account behind.
    assert.equal((await snapshot()).accounts.length, 2);

    // The managed profile, no longer active, is removed.
    await panel.getByRole("button", { name: "Edit saved accounts" }).click();
    await panel.getByRole("button", { name: "Remove Ops profile" }).click();
    await page.getByRole("alertdialog", { name: "Confirm account removal" }).getByRole("button", { name: "Remove account" }).click();
    await waitFor("the removal confirmed", async () => (await feedback.textContent()) === "Saved Codex account removed", 30_000);
    await waitFor("the list without the profile", async () => !/Ops profile/.test(await panel.textContent()));
    const remaining = await snapshot();
    assert.deepEqual(
      remaining.accounts.map((account) => account.id),
      ["codex-current"],
    );
    const registry = JSON.parse(readFileSync(registryPath, "utf8"));
    assert.deepEqual(registry.profiles, []);
    // Its Codex home keeps the shared history; its saved sign-in is gone.
    const profileHome = join(registryPath, "..", "codex-profiles", managedId);
    assert.equal(existsSync(profileHome), true);
    assert.equal(existsSync(join(profileHome, "auth.json")), false);
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});
