// The test harness: the real root, with the real clients, over a command line on which a scene
// answers the commands no backend module serves yet and the real backend every other one. It
// records each command sent and publishes what the root hands on, for the end-to-end tests.
//
// Open /__test/harness/index.html?scene=<name> through the test endpoint (see scenes.ts for the
// scenes). Before mounting, the harness asks the backend each stand-in command once and stops
// if an owner now serves one.
import "@fontsource-variable/inter";
import "@fontsource-variable/roboto-mono";
import "../styles.css";
import "./harness.css";
import { useEffect } from "react";
import { createRoot } from "react-dom/client";
import { RootApp } from "../DesktopRoot";
import {
  createShellControlPlane,
  createShellRuntime,
  installWindowDrag,
  invokeShellCommand,
  type DesktopRuntime,
  type WrenfoldControlPlane,
} from "../runtime";
import { useDesktopRoot } from "../useDesktopRoot";
import { createHarnessInvoke, servedFixtureCommands } from "./harnessInvoke";
import { errorText, publishedView, type HarnessReport, type PublishedView } from "./report";
import { sceneFromSearch } from "./scenes";

const report: HarnessReport = {
  status: "checking",
  scene: null,
  stoppedBecause: null,
  log: [],
  errors: [],
  view: null,
  views: 0,
};
window.__wrenfoldHarness = report;

// Recorded from the first moment, so an error during start-up is seen too.
window.addEventListener("error", (event) => report.errors.push(errorText(event.error ?? event.message)));
window.addEventListener("unhandledrejection", (event) => report.errors.push(errorText(event.reason)));

// The page's real line to the backend.
const bridge = invokeShellCommand;

// The page's real app over the root, as the widget window shows it; what the root hands on is
// published beside it.
function Harness({ runtime, control }: { runtime: DesktopRuntime; control: WrenfoldControlPlane }) {
  const root = useDesktopRoot({ runtime, control });
  const text = JSON.stringify(publishedView(root));
  useEffect(() => {
    report.view = JSON.parse(text) as PublishedView;
    report.views += 1;
  }, [text]);
  return <RootApp view={root} {...sceneAutoDim()} />;
}

// A scene may shorten the deck's auto-dim delay (`&autoDimDelayMs=…`), so a test sees it dim.
function sceneAutoDim(): { autoDimDelayMs?: number } {
  const delay = Number(new URLSearchParams(location.search).get("autoDimDelayMs") ?? Number.NaN);
  return Number.isFinite(delay) && delay >= 0 ? { autoDimDelayMs: delay } : {};
}

function stop(element: HTMLElement, because: string): void {
  report.status = "stopped";
  report.stoppedBecause = because;
  const message = document.createElement("p");
  message.id = "harness-status";
  message.className = "harness-stopped";
  message.textContent = because;
  element.replaceChildren(message);
}

async function start(): Promise<void> {
  const element = document.getElementById("harness")!;
  const chosen = sceneFromSearch(location.search);
  if (!chosen) {
    stop(element, `Unknown scene ${new URLSearchParams(location.search).get("scene")}`);
    return;
  }
  report.scene = chosen.name;
  const served = await servedFixtureCommands(bridge);
  if (served.length > 0) {
    stop(element, `The backend now serves ${served.join(", ")}: remove its stand-in from web/src/testing/scenes.ts`);
    return;
  }
  const invokeCommand = createHarnessInvoke(chosen.scene, bridge, report.log);
  const runtime = createShellRuntime(invokeCommand);
  const control = createShellControlPlane(invokeCommand);
  report.status = "running";
  installWindowDrag(document);
  createRoot(element, {
    onUncaughtError: (error) => report.errors.push(errorText(error)),
    onRecoverableError: (error) => report.errors.push(errorText(error)),
  }).render(<Harness runtime={runtime} control={control} />);
}

start().catch((error: unknown) => report.errors.push(errorText(error)));
