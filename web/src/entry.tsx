// The page's start: find the root element, let analytics settle, then render the root.
import { createRoot } from "react-dom/client";
import { DesktopRoot } from "./DesktopRoot";
import { currentDeepLinks, installWindowDrag, isInsideDesktopShell, listenShellEvent } from "./runtime";
import { initializeProductAnalyticsAttribution, type ProductAttributionShell } from "./telemetry";

export const ROOT_ELEMENT_MISSING = "Wrenfold root element was not found";

// Attribution links come only from the shell; a plain browser has none.
function shellAttribution(): ProductAttributionShell | null {
  if (!isInsideDesktopShell(globalThis.location, globalThis.__WRENFOLD_TEST_ENDPOINT__, import.meta.env.DEV)) {
    return null;
  }
  return {
    currentLinks: currentDeepLinks,
    listen: (event, handler) => listenShellEvent<unknown>(event, handler),
  };
}

export async function startPage(
  doc: Document,
  initializeAttribution: () => Promise<unknown> = () => initializeProductAnalyticsAttribution(shellAttribution()),
): Promise<void> {
  const element = doc.getElementById("root");
  if (!element) {
    throw new Error(ROOT_ELEMENT_MISSING);
  }
  try {
    await initializeAttribution();
  } catch {
    // Attribution is best effort; the page starts either way.
  }
  installWindowDrag(doc);
  createRoot(element).render(<DesktopRoot />);
}
