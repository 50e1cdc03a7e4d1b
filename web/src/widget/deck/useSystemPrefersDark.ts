// Whether the system asks for dark colours, followed live.
import { useEffect, useState } from "react";

const QUERY = "(prefers-color-scheme: dark)";

function media(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(QUERY) : null;
}

export function useSystemPrefersDark(): boolean {
  const [dark, setDark] = useState(() => media()?.matches ?? false);
  useEffect(() => {
    const list = media();
    if (!list) {
      return;
    }
    const onChange = () => setDark(list.matches);
    onChange();
    list.addEventListener("change", onChange);
    return () => list.removeEventListener("change", onChange);
  }, []);
  return dark;
}
