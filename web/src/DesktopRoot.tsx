import { App } from "./App";
import { useDesktopRoot, type DesktopRootProps } from "./useDesktopRoot";

export type { DesktopRootProps } from "./useDesktopRoot";

export function DesktopRoot(props: DesktopRootProps) {
  const view = useDesktopRoot(props);
  return <App {...view} />;
}
