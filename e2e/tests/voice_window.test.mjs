// Dictation in the real WebKitGTK window: the backend's on-device recognizer listens, and a test
// build's microphone is the committed spoken phrase, played at a microphone's pace from the moment
// the capture opens. Holding Mic in the voice detail for as long as the phrase lasts puts its words
// into the voice prompt.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { App, waitFor, windowsOf, xprop, geometry, screenshot, clickCentreOf, screenCentreOf, windowBox, xdotool } from "../lib/app.mjs";
import { managedHome, rolloutLine, taskStarted, userMessage } from "../lib/homes.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const phrase = join(here, "..", "..", "native", "tests", "native_speech", "data", "run_the_tests_again.wav");
const taskId = "00000000-0000-4000-8000-00000000e001";
const answer = "The parser tests pass again.";

let app;
let main;

before(async () => {
  const { home, env } = managedHome({
    desktopTasks: [
      {
        id: taskId,
        cwd: "/work/ledger",
        lines: [
          taskStarted("t1"),
          userMessage("Fix the parser tests"),
          rolloutLine("response_item", { type: "message", role: "assistant", content: [{ type: "output_text", text: answer }] }),
          rolloutLine("event_msg", { type: "task_complete", last_agent_message: answer }),
        ],
        updatedAtMs: 1_700_000_000_000,
      },
    ],
  });
  app = await App.start({ home, env: { ...env, WRENFOLD_TEST_SPEECH_WAV: phrase } });
  main = windowsOf(app.endpoint.pid).find((id) => xprop(id, "WM_NAME").includes('"Wrenfold"') && geometry(id).width === 344);
  assert.ok(main, "the widget window");
});

after(async () => {
  await app?.stop();
});

const run = (script) => app.eval(script);
const draft = () => run("return document.querySelector('.widget-voice-draft')?.value ?? null");
const holdLabel = () => run("return document.querySelector('.widget-voice-hold')?.textContent ?? null");

test("holding Mic while the phrase plays puts its words into the voice prompt", async () => {
  await waitFor("the completed task", async () =>
    /Complete/.test((await run("return document.querySelector('.widget-slot--agent-1 .widget-keycap')?.getAttribute('aria-label') ?? ''")) ?? ""),
  );
  // The page learns at load that the backend recognizes speech, so the voice key is enabled.
  await waitFor("the voice key enabled", async () =>
    run("const key = document.querySelector('.widget-slot--voice .widget-keycap'); return key !== null && !key.disabled && key.getAttribute('aria-disabled') !== 'true'"),
  );
  await clickCentreOf(app, main, ".widget-slot--voice .widget-keycap");
  await waitFor("the voice detail", async () => (await holdLabel()) === "Hold Mic");

  const { x, y } = await screenCentreOf(app, main, ".widget-voice-hold");
  xdotool("mousemove", "--sync", String(x), String(y));
  xdotool("mousedown", "1");
  try {
    await waitFor("listening", async () => (await holdLabel()) === "Listening");
    // The phrase lasts 2.2 s from the moment the capture opens; its words show as they are heard.
    await waitFor("the first words heard", async () => /run|tests/i.test((await draft()) ?? ""), 10_000);
    await sleep(2500);
    screenshot("voice-dictation-listening.png", windowBox(main));
  } finally {
    xdotool("mouseup", "1");
  }
  await waitFor("the transcript captured", async () => (await holdLabel()) === "Hold Mic");
  // Captured, the transcript is sent on to the task; whether or not the desktop app takes it, the
  // words stay where the user can read them: in the prompt, or in the deck's transcript strip.
  let words = "";
  await waitFor("the words in the prompt", async () => {
    words = (await run(`return document.querySelector('.widget-voice-draft')?.value
      || document.querySelector('.widget-voice-transcript')?.textContent || ''`)) ?? "";
    return /tests/i.test(words);
  });
  screenshot("voice-dictation-captured.png", windowBox(main));
  const heard = words.toLowerCase().split(/[^a-z']+/).filter(Boolean);
  const found = ["run", "the", "tests", "again"].filter((word) => heard.includes(word));
  assert.ok(found.length >= 3, `most of "run the tests again" in "${words}"`);
});
