import type { DesktopRootView } from "./useDesktopRoot";

// The app shell's place: the root hands it the page model and the task operations.
export type AppProps = DesktopRootView;

export function App(props: AppProps) {
  void props;
  return null;
}
