import { App } from "./App";

export function DesktopRoot() {
  return <App />;
}
