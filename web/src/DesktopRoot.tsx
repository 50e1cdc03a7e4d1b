import { useMemo } from "react";
import { useDesktopRoot, type DesktopRootProps, type DesktopRootView, type DesktopTaskModel } from "./useDesktopRoot";
import type { WrenfoldControlPlane } from "./runtime";
import { WrenfoldApp, type WrenfoldAppProps } from "./WrenfoldApp";

export type { DesktopRootProps } from "./useDesktopRoot";

// The window commands the deck needs, over the root's clients: each is given where the page can
// use it, as the app shell expects (a missing callback reads as that operation being unavailable).
function windowCallbacks(
  control: WrenfoldControlPlane,
  operational: boolean,
  taskModel: DesktopTaskModel,
): Partial<WrenfoldAppProps> {
  const callbacks: Partial<WrenfoldAppProps> = {};
  if (control.available) {
    callbacks.onOpenSettings = () => control.openControlCenter("settings");
    callbacks.onWidgetAlwaysOnTopChange = (alwaysOnTop) => control.setWidgetAlwaysOnTop(alwaysOnTop);
    callbacks.onWidgetAttention = (dismissMode) => control.presentWidgetAttention(dismissMode);
  }
  if (operational) {
    callbacks.onReturnToWidget = () => control.closeControlCenter();
    callbacks.onWidgetAllTasksLayoutChange = (requestedRows) => control.setWidgetAllTasksRows(requestedRows);
    // The root's desktop scan pauses while a detail is expanded; a refused change puts the flag back.
    callbacks.onWidgetDetailExpandedChange = async (expanded) => {
      const before = taskModel.current().widgetDetailExpanded;
      taskModel.setWidgetDetailExpanded(expanded);
      try {
        await control.setWidgetDetailExpanded(expanded);
      } catch (error) {
        taskModel.setWidgetDetailExpanded(before);
        throw error;
      }
    };
  }
  return callbacks;
}

// The app shell over what the root hands on.
export function RootApp({ view }: { view: DesktopRootView }) {
  const { control, operational, taskModel } = view;
  const callbacks = useMemo(
    () => windowCallbacks(control, operational, taskModel),
    [control, operational, taskModel],
  );
  return (
    <WrenfoldApp
      state={view.state}
      runtime={view.runtime}
      initialExperience={view.initialExperience}
      initialPresentation={view.initialPresentation}
      managedSessionActive={view.managedSessionActive}
      activeManagedTaskId={view.activeManagedTaskId}
      {...callbacks}
    />
  );
}

export function DesktopRoot(props: DesktopRootProps) {
  return <RootApp view={useDesktopRoot(props)} />;
}
