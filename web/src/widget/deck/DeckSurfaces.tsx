// The settings and the account panel as the deck opens them over its keys, with the deck's host
// operations; a switch of accounts waits for a prompt on its way.
import type { RefObject } from "react";
import { CodexAccountPanel } from "../accounts";
import { CodexMicroSettings } from "../settings";
import type { ProviderWidgetProps } from "./providerWidgetProps";

export interface SettingsSurfaceProps {
  host: ProviderWidgetProps;
  surfaceRef: RefObject<HTMLDivElement | null>;
  onOpenAccounts: () => void;
  onClose: () => void;
}

export function SettingsSurface({ host, surfaceRef, onOpenAccounts, onClose }: SettingsSurfaceProps) {
  return (
    <div ref={surfaceRef} className="widget-surface widget-settings-surface">
      <CodexMicroSettings
        variant="widget"
        preferences={host.preferences}
        alwaysOnTopBusy={host.alwaysOnTopBusy ?? false}
        alwaysOnTopFeedback={host.alwaysOnTopFeedback ?? ""}
        inputMonitoringStatus={host.inputMonitoringStatus ?? "unknown"}
        {...(host.shortcutStatus ? { shortcutRegistrationStatus: host.shortcutStatus } : {})}
        onPreferencesChange={(next) => host.onPreferencesChange?.(next)}
        {...(host.onRequestInputMonitoring ? { onRequestInputMonitoring: host.onRequestInputMonitoring } : {})}
        {...(host.onConfigureScreenshotCandidateFolder
          ? { onConfigureScreenshotCandidateFolder: host.onConfigureScreenshotCandidateFolder }
          : {})}
        {...(host.onClearScreenshotCandidateFolder ? { onClearScreenshotCandidateFolder: host.onClearScreenshotCandidateFolder } : {})}
        onOpenAccounts={onOpenAccounts}
        onClose={onClose}
      />
    </div>
  );
}

export interface AccountSurfaceProps {
  host: ProviderWidgetProps;
  surfaceRef: RefObject<HTMLDivElement | null>;
  // Refuses a switch, with its reason, while a prompt is on its way.
  switchRefusal: () => string | null;
  onSwitchBusyChange: (busy: boolean) => void;
  onClose: () => void;
}

export function AccountSurface({ host, surfaceRef, switchRefusal, onSwitchBusyChange, onClose }: AccountSurfaceProps) {
  return (
    <div ref={surfaceRef} className="widget-surface">
      <CodexAccountPanel
        codex={host.codex}
        activeCodexAccountId={host.activeCodexAccountId ?? null}
        dataMode={host.dataMode}
        {...(host.selectionFeedback ? { accountSelectionFeedback: host.selectionFeedback } : {})}
        {...(host.onAccountSelect ? { onAccountSelect: host.onAccountSelect } : {})}
        {...(host.onRelaunchCodexDesktop ? { onCodexDesktopRelaunch: host.onRelaunchCodexDesktop } : {})}
        {...(host.onBeginLogin ? { onBeginProfileLogin: host.onBeginLogin } : {})}
        {...(host.onPollLogin ? { onPollProfileLogin: host.onPollLogin } : {})}
        {...(host.onCancelLogin ? { onCancelProfileLogin: host.onCancelLogin } : {})}
        {...(host.onRemoveAccount ? { onDeleteProfile: host.onRemoveAccount } : {})}
        {...(host.onProfilesChanged ? { onProfilesChanged: host.onProfilesChanged } : {})}
        switchRefusal={switchRefusal}
        onSwitchBusyChange={onSwitchBusyChange}
        onClose={onClose}
      />
    </div>
  );
}
