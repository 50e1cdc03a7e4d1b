// Whether the page is on screen. Loops only slow down while it is hidden; they never stop for it.
import { useEffect, useState } from "react";

function isDocumentVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

export function useDocumentVisibility(): boolean {
  const [visible, setVisible] = useState(isDocumentVisible);
  useEffect(() => {
    if (typeof document === "undefined") {
      return undefined;
    }
    const update = () => setVisible(isDocumentVisible());
    document.addEventListener("visibilitychange", update);
    // The state may have changed between the first render and the listener.
    update();
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return visible;
}
