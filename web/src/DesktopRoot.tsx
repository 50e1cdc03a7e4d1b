import { useDesktopRoot, type DesktopRootProps, type DesktopRootView } from "./useDesktopRoot";
import { WrenfoldApp } from "./WrenfoldApp";

export type { DesktopRootProps } from "./useDesktopRoot";

// The app shell over what the root hands on: the page model and the routing callbacks.
export function RootApp({ view, autoDimDelayMs }: { view: DesktopRootView; autoDimDelayMs?: number }) {
  return (
    <WrenfoldApp
      {...(autoDimDelayMs !== undefined ? { autoDimDelayMs } : {})}
      state={view.state}
      runtime={view.runtime}
      initialExperience={view.initialExperience}
      initialPresentation={view.initialPresentation}
      managedSessionActive={view.managedSessionActive}
      taskSourcesLoaded={view.taskSourcesLoaded}
      activeManagedTaskId={view.activeManagedTaskId}
      voiceInputRuntime={view.voiceInputRuntime}
      {...view.callbacks}
    />
  );
}

export function DesktopRoot(props: DesktopRootProps) {
  return <RootApp view={useDesktopRoot(props)} />;
}
