// The native services in the real application under Xvfb: the application in front as the window
// manager reports it (xmessage windows whose class xdotool sets and which it activates), the
// screenshot folder's files in the real page, status chimes on alsa-lib's devices, and the speech
// commands that this desktop cannot serve.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync, readFileSync, existsSync, utimesSync } from "node:fs";
import { join } from "node:path";
import { App, makeHome, waitFor, windowsOf, xprop, geometry, screenshot, activeWindow } from "../lib/app.mjs";

// The smallest PNG: one transparent pixel.
const pixel = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);

let app;
let home;
let alsaConfig;
let chimeFile;
const clients = [];

before(async () => {
  home = makeHome();
  const applications = join(home.home, ".local", "share", "applications");
  writeFileSync(
    join(applications, "zed-editor.desktop"),
    "[Desktop Entry]\nType=Application\nName=Zed Editor\nName[de]=Zed-Editor\nExec=true\nStartupWMClass=dev.zed.Zed\n",
  );
  alsaConfig = join(home.root, "asound.conf");
  chimeFile = join(home.root, "chime.raw");
  writeFileSync(alsaConfig, "pcm.!default {\n  type hw\n  card 99\n}\n");
  app = await App.start({ home, env: { ALSA_CONFIG_PATH: alsaConfig } });
});

after(async () => {
  for (const client of clients) client.kill();
  await app?.stop();
});

function xdotool(...args) {
  const result = spawnSync("xdotool", args, { encoding: "utf8" });
  assert.equal(result.status, 0, `xdotool ${args.join(" ")}: ${result.stderr}`);
  return result.stdout.trim();
}

// An xmessage window of the given WM_CLASS class; its X window id.
async function client(title, wmClass) {
  const child = spawn("xmessage", ["-title", title, "-geometry", "+40+300", `I am ${title}`], { stdio: "ignore" });
  clients.push(child);
  const id = await waitFor(`the window ${title}`, () => {
    const found = spawnSync("xdotool", ["search", "--name", `^${title}$`], { encoding: "utf8" }).stdout.trim();
    return found.split("\n").filter(Boolean)[0];
  });
  xdotool("set_window", "--class", wmClass, id);
  return id;
}

async function front(id) {
  xdotool("windowactivate", id);
  await waitFor(`window ${id} in front`, () => activeWindow() === Number(id));
}

async function call(command, args = {}) {
  const answer = await app.ipc(command, args);
  return answer.ok ? { value: answer.value } : { error: answer.value };
}

const activeApp = (appKey, displayName, isCodex = false, canBind = true) => ({
  schemaVersion: 1,
  appKey,
  displayName,
  isCodex,
  canBind,
});

test("the application in front is the active window's class, named by its desktop entry, and can be bound", async () => {
  const zed = await client("zed-probe", "dev.zed.Zed");
  await front(zed);
  assert.equal(xprop(zed, "WM_CLASS").trim(), 'WM_CLASS(STRING) = "xmessage", "dev.zed.Zed"');
  const zedApp = activeApp("macos:bundle:dev.zed.Zed", "Zed Editor");
  assert.deepEqual(await call("active_experience"), {
    value: { activeApp: zedApp, experienceId: "default", source: "fallback" },
  });
  const binding = { appKey: "macos:bundle:dev.zed.Zed", displayName: "Zed Editor", experienceId: "codex" };
  assert.deepEqual(await call("capture_app_experience", { experienceId: "codex" }), { value: binding });
  assert.deepEqual(await call("active_experience"), {
    value: { activeApp: zedApp, experienceId: "codex", source: "user_binding" },
  });
  screenshot("native-services-bound-application.png");

  // An application without a desktop entry is shown by its class.
  const plain = await client("plain-probe", "org.example.Plain");
  await front(plain);
  assert.deepEqual(await call("active_experience"), {
    value: {
      activeApp: activeApp("macos:bundle:org.example.Plain", "org.example.Plain"),
      experienceId: "default",
      source: "fallback",
    },
  });

  const codex = await client("codex-probe", "com.openai.codex");
  await front(codex);
  assert.deepEqual(await call("active_experience"), {
    value: {
      activeApp: activeApp("macos:bundle:com.openai.codex", "com.openai.codex", true, true),
      experienceId: "codex",
      source: "codex_built_in",
    },
  });
  assert.deepEqual(await call("capture_app_experience", { experienceId: "default" }), {
    error: "The foreground application cannot be assigned to a custom experience",
  });
});

test("the widget itself in front cannot be bound", async () => {
  const windows = windowsOf(app.endpoint.pid);
  const widget = windows.find((id) => geometry(id).width === 344 && geometry(id).mapped);
  assert.ok(widget, `the widget among ${windows}`);
  assert.deepEqual(await call("show_widget_window"), { value: null });
  await waitFor("the widget in front", () => activeWindow() === Number(widget));
  const answer = await call("active_experience");
  assert.equal(answer.value.activeApp.appKey, "macos:bundle:com.wrenfold.desktop");
  assert.equal(answer.value.activeApp.canBind, false);
  assert.equal(answer.value.activeApp.isCodex, false);
  assert.deepEqual(await call("capture_app_experience", { experienceId: "codex" }), {
    error: "The foreground application cannot be assigned to a custom experience",
  });
});

test("with no active window the application in front is unavailable", async () => {
  execFileSync("xprop", ["-root", "-remove", "_NET_ACTIVE_WINDOW"]);
  assert.deepEqual(await call("active_experience"), { error: "The foreground application is unavailable" });
  assert.deepEqual(await call("capture_app_experience", { experienceId: "codex" }), {
    error: "The foreground application is unavailable",
  });
});

test("a sixth bound application is refused and the five are listed by name", async () => {
  // One is bound already (Zed Editor); four more fill the five.
  for (const name of ["Delta", "Bravo", "Echo", "Alpha"]) {
    const id = await client(`${name}-probe`, `org.example.${name}`);
    await front(id);
    assert.equal((await call("capture_app_experience", { experienceId: "default" })).value?.displayName, `org.example.${name}`);
  }
  const sixth = await client("sixth-probe", "org.example.Sixth");
  await front(sixth);
  assert.deepEqual(await call("capture_app_experience", { experienceId: "codex" }), {
    error: "The five custom application experience limit was reached",
  });
  const bindings = await call("app_experience_bindings");
  assert.deepEqual(
    bindings.value.map((b) => b.displayName),
    ["Zed Editor", "org.example.Alpha", "org.example.Bravo", "org.example.Delta", "org.example.Echo"],
  );
  assert.deepEqual(await call("remove_app_experience", { appKey: "macos:bundle:org.example.Bravo" }), { value: null });
  assert.equal((await call("capture_app_experience", { experienceId: "codex" })).value?.appKey, "macos:bundle:org.example.Sixth");
  screenshot("native-services-five-bindings.png");
});

test("the page loads the chosen screenshot folder's files, and no longer those of a folder chosen before", async () => {
  const folderA = join(home.root, "A");
  const folderB = join(home.root, "B");
  mkdirSync(folderA);
  mkdirSync(folderB);
  writeFileSync(join(folderA, "one.png"), pixel);
  writeFileSync(join(folderB, "two.png"), pixel);
  let attempt = 0;
  // Each load has an address of its own, so no answer comes from the page's image cache.
  const load = (path) =>
    app.eval(`return await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve("loaded");
      image.onerror = () => resolve("refused");
      image.src = "asset://localhost" + encodeURI(${JSON.stringify(path)}) + "?attempt=${++attempt}";
    });`);

  assert.equal(await load(join(folderA, "one.png")), "refused", "nothing is chosen yet");
  const chosenA = await call("configure_screenshot_candidate_folder", { directory: folderA });
  assert.equal(chosenA.value?.folderName, "A");
  assert.deepEqual(chosenA.value.candidates.map((c) => c.name), ["one.png"]);
  assert.equal(await load(join(folderA, "one.png")), "loaded");

  assert.equal((await call("configure_screenshot_candidate_folder", { directory: folderB })).value?.folderName, "B");
  assert.equal(await load(join(folderA, "one.png")), "refused");
  assert.equal(await load(join(folderB, "two.png")), "loaded");

  assert.deepEqual(await call("clear_screenshot_candidate_folder"), {
    value: { enabled: false, status: "unavailable", folderName: null, candidates: [] },
  });
  assert.equal(await load(join(folderB, "two.png")), "refused");
  assert.deepEqual(await call("list_screenshot_candidates"), {
    value: { enabled: false, status: "unavailable", folderName: null, candidates: [] },
  });
});

test("a chime fails without an audio device and lands in the file of alsa-lib's file device", async () => {
  assert.deepEqual(await call("play_widget_status_sound", { kind: "complete", volume: 60 }), {
    error: "default audio output is unavailable: no default output device",
  });
  // alsa-lib reads its configuration again when the file changed.
  writeFileSync(
    alsaConfig,
    `pcm.!default {\n  type file\n  slave.pcm "discard"\n  file "${chimeFile}"\n  format "raw"\n}\npcm.discard {\n  type null\n}\n`,
  );
  assert.deepEqual(await call("play_widget_status_sound", { kind: "complete", volume: 60 }), { value: true });
  // The file device takes samples as fast as they come: the whole chime, 323 ms of two channels
  // at its 44.1 kHz, is there soon after the answer.
  const samples = await waitFor("the chime's samples in the file", () => {
    if (!existsSync(chimeFile)) return null;
    const bytes = readFileSync(chimeFile);
    const floats = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
    const first = floats.findIndex((sample) => sample !== 0);
    const last = floats.findLastIndex((sample) => sample !== 0);
    if (first < 0 || (last - first) / 2 / 44100 < 0.32) return null;
    return { loudest: floats.reduce((peak, sample) => Math.max(peak, Math.abs(sample)), 0) };
  });
  // The complete chime's louder tone peaks at 0.6 x 0.16 x 0.78; where the tones overlap they add.
  assert.ok(samples.loudest > 0.6 * 0.16 * 0.78 * 0.99, `peak ${samples.loudest}`);
  assert.ok(samples.loudest < 0.6 * 0.16 * (0.62 + 0.78), `peak ${samples.loudest}`);
});

test("the speech commands drive the on-device recognizer: other languages are refused, and without a capture device a session ends as an audio capture error", async () => {
  // No sound card at all, whatever an earlier test left as the default device. alsa-lib reads its
  // configuration again when the file's time changes, which within one second it may not have.
  writeFileSync(alsaConfig, "pcm.!default {\n  type hw\n  card 99\n}\n");
  const later = new Date(Date.now() + 5000);
  utimesSync(alsaConfig, later, later);
  const response = await fetch(`${app.endpoint.url}/__events?token=${app.endpoint.token}`);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let received = "";
  const reading = (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      received += decoder.decode(value, { stream: true });
    }
  })();
  const speechEvents = () =>
    received
      .split("\n")
      .filter((line) => line.startsWith("data:") && line.includes("vellumgate://native-speech"))
      .map((line) => JSON.parse(line.slice("data:".length)).payload);
  try {
    const unavailable = { error: "Native speech recognition is unavailable" };
    assert.deepEqual(await call("native_speech_start", { sessionId: "bad id." }), unavailable);
    assert.deepEqual(await call("native_speech_start", { sessionId: "voice-1", language: "de_DE" }), { value: null });
    await waitFor("the refusal of German", () => speechEvents().length > 0);
    assert.deepEqual(speechEvents(), [{ sessionId: "voice-1", kind: "error", error: "language-not-supported" }]);
    // A device that alsa-lib still lists but cannot open is refused; none listed at all leaves
    // the microphone unknown. Either way the speech access follows the microphone's answer.
    const microphone = await call("request_microphone_access");
    const speech = await call("request_native_speech_access");
    if ("value" in microphone) {
      assert.deepEqual([microphone, speech], [{ value: false }, { value: false }]);
    } else {
      assert.deepEqual([microphone, speech], [{ error: "Microphone authorization is unavailable" }, unavailable]);
    }
    assert.deepEqual(await call("native_speech_start", { sessionId: "voice-2" }), { value: null });
    // The device is opened on the capture's own thread, after the session has started.
    await waitFor("the English session's end", () => speechEvents().length === 3);
    assert.deepEqual(speechEvents().slice(1), [
      { sessionId: "voice-2", kind: "started" },
      { sessionId: "voice-2", kind: "error", error: "audio-capture" },
    ]);
  } finally {
    await reader.cancel();
    await reading.catch(() => {});
  }
});
