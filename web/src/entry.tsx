// The page's start: find the root element, let analytics settle, then render the root.
import { createRoot } from "react-dom/client";
import { DesktopRoot } from "./DesktopRoot";
import { installWindowDrag } from "./runtime";

export const ROOT_ELEMENT_MISSING = "Wrenfold root element was not found";

// Product analytics attribution is read before the first render; until analytics exist there is
// nothing to wait for.
export function initializeProductAnalyticsAttribution(): Promise<void> {
  return Promise.resolve();
}

export async function startPage(
  doc: Document,
  initializeAttribution: () => Promise<unknown> = initializeProductAnalyticsAttribution,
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
