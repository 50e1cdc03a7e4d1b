// The test harness: the real root, with the real clients, over the real backend. It records each
// command sent and publishes what the root hands on, for the end-to-end tests.
//
// Open /__test/harness/index.html through the test endpoint; `?autoDimDelayMs=…` shortens the
// deck's auto-dim delay, so a test sees it dim.
import "@fontsource-variable/inter";
import "@fontsource-variable/roboto-mono";
import "../styles.css";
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
import { createHarnessInvoke } from "./harnessInvoke";
import { errorText, publishedView, type HarnessReport, type PublishedView } from "./report";

const report: HarnessReport = {
  status: "starting",
  log: [],
  errors: [],
  view: null,
  views: 0,
};
window.__wrenfoldHarness = report;

// Recorded from the first moment, so an error during start-up is seen too.
window.addEventListener("error", (event) => report.errors.push(errorText(event.error ?? event.message)));
window.addEventListener("unhandledrejection", (event) => report.errors.push(errorText(event.reason)));

// The page's real app over the root, as the widget window shows it; what the root hands on is
// published beside it.
function Harness({ runtime, control }: { runtime: DesktopRuntime; control: WrenfoldControlPlane }) {
  const root = useDesktopRoot({ runtime, control });
  const text = JSON.stringify(publishedView(root));
  useEffect(() => {
    report.view = JSON.parse(text) as PublishedView;
    report.views += 1;
  }, [text]);
  return <RootApp view={root} {...autoDim()} />;
}

function autoDim(): { autoDimDelayMs?: number } {
  const delay = Number(new URLSearchParams(location.search).get("autoDimDelayMs") ?? Number.NaN);
  return Number.isFinite(delay) && delay >= 0 ? { autoDimDelayMs: delay } : {};
}

const invokeCommand = createHarnessInvoke(invokeShellCommand, report.log);
installWindowDrag(document);
createRoot(document.getElementById("harness")!, {
  onUncaughtError: (error) => report.errors.push(errorText(error)),
  onRecoverableError: (error) => report.errors.push(errorText(error)),
}).render(<Harness runtime={createShellRuntime(invokeCommand)} control={createShellControlPlane(invokeCommand)} />);
report.status = "running";
