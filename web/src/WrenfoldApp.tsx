// The app shell between the page's root and its screens. It keeps the user's preferences for the
// page's life, reconciles the provider contract with the snapshot, polls account usage, keeps the
// native always-on-top state and the stored preference in step, relays the native hover and
// always-on-top events, turns account switches into feedback, and shows either the deck (the
// widget window) or the settings presentation (the management window).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createDeckActionHandler } from "./actions";
import { demoState } from "./data";
import {
  VELLUMGATE_ACCOUNT_SELECT_EVENT,
  mergeProviderSnapshot,
  withoutProviderAccounts,
  type AccountSelectionEventPayload,
  type ProfileSelectionFeedbackDto,
  type ProviderContractDto,
  type ProviderDataMode,
  type ProviderIdentityDto,
  type ProviderSnapshotDto,
  type SwitchReceiptDto,
  type WrenfoldRuntimeDto,
} from "./domain";
import {
  DESKTOP_SHELL_SURFACE,
  ProviderUsagePollLoop,
  WIDGET_ALWAYS_ON_TOP_EVENT,
  WIDGET_COMPACT_TASK_HOVER_EVENT,
  listenShellEvent,
  localAssetUrl,
  previewRuntime,
  type DesktopRuntime,
  type ShellEventListen,
  type TaskActionCallbacks,
  type WrenfoldPresentation,
} from "./runtime";
import { configureProductAnalytics, trackProductEvent } from "./telemetry";
import { runsInMacApp } from "./voice";
import {
  CODEX_MICRO_LEGACY_PREFERENCES_KEY,
  CODEX_MICRO_PREFERENCES_KEY,
  CodexAccountPanel,
  CodexMicroSettings,
  ProviderWidget,
  loadCodexMicroPreferences,
  resolveWidgetTheme,
  saveCodexMicroPreferences,
  useCodexMicroGlobalShortcuts,
  useSystemPrefersDark,
  type CodexMicroPreferences,
  type ProviderWidgetProps,
  type WidgetActionHandler,
} from "./widget";

export const DEFAULT_PROVIDER_USAGE_POLL_MS = 60_000;
export const PROVIDER_RECONCILIATION_RETRY_MS = 1_200;

type HostCall<T = unknown> = Promise<T> | T;

// The root's routing callbacks (each optional: a missing one reads as that operation being
// unavailable), and what the shell passes to the deck unchanged.
export interface WrenfoldAppProps extends TaskActionCallbacks {
  state?: WrenfoldRuntimeDto;
  initialExperience?: "codex";
  initialPresentation?: WrenfoldPresentation;
  runtime?: DesktopRuntime;
  managedSessionActive?: boolean;
  // See `ProviderWidgetProps.taskSourcesLoaded`.
  taskSourcesLoaded?: boolean;
  activeManagedTaskId?: string | null;
  autoDimDelayMs?: number;
  usagePollMs?: number;
  inputMonitoringStatus?: string;
  onSystemVolumeChange?: (volume: number) => HostCall;
  voiceInputRuntime?: unknown;
  // How the shell's events are followed; the page's bridge by default.
  listenEvent?: ShellEventListen;
}

export const LOGIN_UNAVAILABLE = "Managed Codex login is unavailable";
export const REMOVAL_UNAVAILABLE = "Managed Codex account removal is unavailable";
export const ACCOUNT_SWITCH_FAILED = "Codex account switch failed";

const CONTRACT_MISMATCH = "Provider contract and snapshot do not match";

// Once per page, however often the shell is mounted.
let appOpenTracked = false;

function sameIdentity(a: ProviderIdentityDto | null | undefined, b: ProviderIdentityDto | null | undefined): boolean {
  if (!a || !b) {
    return a === b;
  }
  return a.providerId === b.providerId && a.accountId === b.accountId && a.credentialGeneration === b.credentialGeneration;
}

function hasAdapter(
  contract: ProviderContractDto,
  snapshot: ProviderSnapshotDto,
  kind: string,
  dataMode: ProviderDataMode,
  availability: string,
): boolean {
  return (
    contract.dataMode === dataMode &&
    snapshot.dataMode === dataMode &&
    snapshot.accounts.some((account) => account.identity.providerId === "codex" && account.kind === kind) &&
    contract.modes.some((mode) => mode.mode === kind && mode.adapterAvailability === availability)
  );
}

// Refuses a contract and snapshot that disagree, in the fixed order; the texts only pick the path.
function checkReconciliation(contract: ProviderContractDto, snapshot: ProviderSnapshotDto | null): ProviderSnapshotDto {
  if (contract.dataMode === "unavailable") {
    throw new Error("No official provider adapter is available");
  }
  if (
    !snapshot ||
    snapshot.schemaVersion !== contract.schemaVersion ||
    snapshot.dataMode !== contract.dataMode ||
    !contract.activeIdentity ||
    !sameIdentity(snapshot.activeIdentity, contract.activeIdentity)
  ) {
    throw new Error(CONTRACT_MISMATCH);
  }
  if (
    contract.dataMode === "live" &&
    !hasAdapter(contract, snapshot, "codex_managed", "live", "connected") &&
    !hasAdapter(contract, snapshot, "codex_system_companion", "live", "connected")
  ) {
    throw new Error("Live provider adapter and snapshot are not connected");
  }
  if (contract.dataMode === "fixture" && !hasAdapter(contract, snapshot, "codex_managed", "fixture", "fixture")) {
    throw new Error("Fixture provider adapter and snapshot are not connected");
  }
  return snapshot;
}

function unavailable(text: string): never {
  throw new Error(text);
}

// Each sign-in and removal operation of the runtime, failing with its fixed text should the
// runtime lose it; absent where the runtime never had it.
function accountOperations(runtime: DesktopRuntime): Pick<
  ProviderWidgetProps,
  "onBeginLogin" | "onPollLogin" | "onCancelLogin" | "onRemoveAccount" | "onRelaunchCodexDesktop"
> {
  const operations: ReturnType<typeof accountOperations> = {};
  if (runtime.beginCodexProfileLogin) {
    operations.onBeginLogin = (label) =>
      runtime.beginCodexProfileLogin?.(label) ?? unavailable(LOGIN_UNAVAILABLE);
  }
  if (runtime.pollCodexProfileLogin) {
    operations.onPollLogin = (accountId) =>
      runtime.pollCodexProfileLogin?.(accountId) ?? unavailable(LOGIN_UNAVAILABLE);
  }
  if (runtime.cancelCodexProfileLogin) {
    operations.onCancelLogin = (accountId) =>
      runtime.cancelCodexProfileLogin?.(accountId) ?? unavailable(LOGIN_UNAVAILABLE);
  }
  if (runtime.deleteCodexProfile) {
    operations.onRemoveAccount = (accountId) =>
      runtime.deleteCodexProfile?.(accountId) ?? unavailable(REMOVAL_UNAVAILABLE);
  }
  if (runtime.relaunchCodexDesktop) {
    operations.onRelaunchCodexDesktop = runtime.relaunchCodexDesktop.bind(runtime);
  }
  return operations;
}

interface AlwaysOnTopMutation {
  busy: boolean;
  feedback: string;
}

const IDLE_FEEDBACK: ProfileSelectionFeedbackDto = { state: "idle", message: "" };

export function WrenfoldApp(props: WrenfoldAppProps) {
  const state = props.state ?? demoState;
  const runtime = props.runtime ?? previewRuntime;
  const listenEvent = props.listenEvent ?? listenShellEvent;
  const onShell = runtime.surface === DESKTOP_SHELL_SURFACE;
  const [presentation, setPresentation] = useState<WrenfoldPresentation>(props.initialPresentation ?? "management");
  const [settingsView, setSettingsView] = useState<"settings" | "accounts">("settings");
  const [macApp] = useState(runsInMacApp);
  const [preferences, setPreferences] = useState<CodexMicroPreferences>(() => loadCodexMicroPreferences());
  const preferencesRef = useRef(preferences);
  const systemPrefersDark = useSystemPrefersDark();
  const [alwaysOnTop, setAlwaysOnTop] = useState<AlwaysOnTopMutation>({ busy: false, feedback: "" });
  const [activeCodexAccountId, setActiveCodexAccountId] = useState<string | null>(
    state.codex.activeIdentity.accountId,
  );
  const [dataMode, setDataMode] = useState<ProviderDataMode>(onShell ? "unavailable" : "preview");
  const [snapshot, setSnapshot] = useState<ProviderSnapshotDto | null>(null);
  const snapshotRef = useRef<ProviderSnapshotDto | null>(null);
  const [refreshEpoch, setRefreshEpoch] = useState(0);
  const [nativeHoveredSlot, setNativeHoveredSlot] = useState<number | null | undefined>(undefined);
  const [selectionFeedback, setSelectionFeedback] = useState<ProfileSelectionFeedbackDto>(IDLE_FEEDBACK);
  const stateRef = useRef(state);
  useEffect(() => {
    stateRef.current = state;
    preferencesRef.current = preferences;
    snapshotRef.current = snapshot;
  });

  const commitPreferences = useCallback((next: CodexMicroPreferences) => {
    preferencesRef.current = next;
    setPreferences(next);
    saveCodexMicroPreferences(next);
  }, []);

  const viewModel = useMemo(
    () => (onShell && !snapshot ? withoutProviderAccounts(state) : mergeProviderSnapshot(state, snapshot)),
    [onShell, snapshot, state],
  );
  const theme = resolveWidgetTheme(preferences.theme, systemPrefersDark);

  // Provider reconciliation.
  const firstRunOfEpochZero = useRef(true);
  useEffect(() => {
    let current = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const run = async (initial: boolean) => {
      if (!onShell) {
        setSnapshot(null);
        setDataMode("preview");
        return;
      }
      if (initial && refreshEpoch === 0 && firstRunOfEpochZero.current) {
        firstRunOfEpochZero.current = false;
        setSnapshot(null);
        setDataMode("unavailable");
      }
      let accepted: ProviderSnapshotDto;
      let contract: ProviderContractDto;
      try {
        const [readContract, readSnapshot] = await Promise.all([
          runtime.getProviderContract(),
          runtime.getProviderSnapshot(),
        ]);
        contract = readContract;
        accepted = checkReconciliation(readContract, readSnapshot);
      } catch {
        if (!current) {
          return;
        }
        if (snapshotRef.current?.dataMode === "live") {
          setDataMode("live");
          retry = setTimeout(() => void run(false), PROVIDER_RECONCILIATION_RETRY_MS);
        } else {
          snapshotRef.current = null;
          setSnapshot(null);
          setDataMode("unavailable");
        }
        return;
      }
      if (!current) {
        return;
      }
      snapshotRef.current = accepted;
      setSnapshot(accepted);
      setDataMode(contract.dataMode === "live" ? "live" : contract.dataMode);
      const active = contract.activeIdentity;
      if (active?.providerId === "codex") {
        const expected =
          accepted.accounts.find((account) => account.id === active.accountId)?.identity ??
          stateRef.current.codex.accountIdentities[active.accountId];
        if (expected && expected.credentialGeneration === active.credentialGeneration) {
          setActiveCodexAccountId(active.accountId);
        }
      }
    };
    void run(true);
    return () => {
      current = false;
      clearTimeout(retry);
    };
  }, [refreshEpoch, runtime, onShell]);

  // Usage polling.
  const [usageLoop] = useState(
    () => new ProviderUsagePollLoop(async () => {}, props.usagePollMs ?? DEFAULT_PROVIDER_USAGE_POLL_MS),
  );
  const canRefreshUsage = typeof runtime.refreshProviderUsage === "function";
  const usageActive = onShell && dataMode === "live" && canRefreshUsage;
  useEffect(() => {
    usageLoop.setJob(async () => {
      const reply = await runtime.refreshProviderUsage?.();
      // A reply after the loop stopped, or of another mode, is not this page's any more.
      if (!reply || !usageLoop.isActive() || reply.dataMode !== "live") {
        return;
      }
      snapshotRef.current = reply;
      setSnapshot(reply);
      if (reply.activeIdentity.providerId === "codex") {
        setActiveCodexAccountId(reply.activeIdentity.accountId);
      }
    });
  });
  useEffect(() => {
    usageLoop.setIntervalMs(props.usagePollMs ?? DEFAULT_PROVIDER_USAGE_POLL_MS);
  }, [usageLoop, props.usagePollMs]);
  useEffect(() => {
    if (!usageActive) {
      return undefined;
    }
    usageLoop.start();
    return () => usageLoop.stop();
  }, [usageLoop, usageActive]);

  const refreshProviderState = useCallback(() => {
    setRefreshEpoch((epoch) => epoch + 1);
    usageLoop.trigger();
  }, [usageLoop]);

  // The active account follows the page model's; a new one puts the account feedback away.
  const modelAccountId = viewModel.codex.activeIdentity.accountId;
  const [accountIdBefore, setAccountIdBefore] = useState(modelAccountId);
  if (modelAccountId !== accountIdBefore) {
    setAccountIdBefore(modelAccountId);
    setActiveCodexAccountId(modelAccountId);
    setSelectionFeedback(IDLE_FEEDBACK);
  }

  const shortcutStatus = useCodexMicroGlobalShortcuts({ presentation, preferences });

  // Always on top: the stored preference goes to the native panel once, when it can be sent.
  const onAlwaysOnTopChange = props.onWidgetAlwaysOnTopChange;
  const alwaysOnTopPushed = useRef(false);
  const alwaysOnTopRequest = useRef(0);
  useEffect(() => {
    if (!onAlwaysOnTopChange || alwaysOnTopPushed.current) {
      return;
    }
    alwaysOnTopPushed.current = true;
    const request = ++alwaysOnTopRequest.current;
    const stored = preferencesRef.current.alwaysOnTop;
    setAlwaysOnTop({ busy: true, feedback: "" });
    Promise.resolve()
      .then(() => onAlwaysOnTopChange(stored))
      .then(
        () => {
          if (request === alwaysOnTopRequest.current) {
            setAlwaysOnTop({ busy: false, feedback: "" });
          }
        },
        () => {
          if (request !== alwaysOnTopRequest.current) {
            return;
          }
          // The native panel starts on top, so that is what it still is.
          if (!preferencesRef.current.alwaysOnTop) {
            commitPreferences({ ...preferencesRef.current, alwaysOnTop: true });
          }
          setAlwaysOnTop({ busy: false, feedback: "Always on top could not be changed · kept enabled" });
        },
      );
  }, [onAlwaysOnTopChange, commitPreferences]);

  const handleMicroPreferencesChange = useCallback(
    (next: CodexMicroPreferences) => {
      const change = props.onWidgetAlwaysOnTopChange;
      if (!change || next.alwaysOnTop === preferencesRef.current.alwaysOnTop) {
        commitPreferences(next);
        return;
      }
      const request = ++alwaysOnTopRequest.current;
      const wanted = next.alwaysOnTop;
      setAlwaysOnTop({ busy: true, feedback: "Applying always on top…" });
      Promise.resolve()
        .then(() => change(wanted))
        .then(
          () => {
            if (request !== alwaysOnTopRequest.current) {
              return;
            }
            commitPreferences({ ...preferencesRef.current, alwaysOnTop: wanted });
            setAlwaysOnTop({
              busy: false,
              feedback: wanted ? "Always on top enabled" : "Always on top disabled · alerts will briefly peek forward",
            });
          },
          () => {
            if (request === alwaysOnTopRequest.current) {
              setAlwaysOnTop({ busy: false, feedback: "Always on top was unchanged · native window update failed" });
            }
          },
        );
    },
    [props.onWidgetAlwaysOnTopChange, commitPreferences],
  );

  // The shell's events: the tray's always-on-top changes and the native hover over the keys.
  useEffect(() => {
    if (!onShell) {
      return undefined;
    }
    let ended = false;
    const removers: (() => void)[] = [];
    const follow = <T,>(event: string, handler: (payload: T) => void) => {
      listenEvent<T>(event, handler).then(
        (remove) => (ended ? remove() : removers.push(remove)),
        () => {},
      );
    };
    follow<unknown>(WIDGET_ALWAYS_ON_TOP_EVENT, (payload) => {
      if (typeof payload === "boolean" && payload !== preferencesRef.current.alwaysOnTop) {
        commitPreferences({ ...preferencesRef.current, alwaysOnTop: payload });
      }
    });
    follow<unknown>(WIDGET_COMPACT_TASK_HOVER_EVENT, (payload) => {
      const index = (payload as { slotIndex?: unknown } | null)?.slotIndex;
      setNativeHoveredSlot(typeof index === "number" ? index : null);
    });
    return () => {
      ended = true;
      removers.forEach((remove) => remove());
    };
  }, [onShell, listenEvent, commitPreferences]);

  // The other window's preference changes.
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === CODEX_MICRO_PREFERENCES_KEY || event.key === CODEX_MICRO_LEGACY_PREFERENCES_KEY) {
        const loaded = loadCodexMicroPreferences();
        preferencesRef.current = loaded;
        setPreferences(loaded);
      }
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  // Analytics is on only inside the shell and only while the user allows it.
  const analyticsEnabled = onShell && preferences.anonymousAnalyticsEnabled;
  useEffect(() => {
    configureProductAnalytics(analyticsEnabled);
    if (analyticsEnabled && !appOpenTracked) {
      appOpenTracked = true;
      trackProductEvent("app_open", { presentation });
    }
  }, [analyticsEnabled, presentation]);

  // Account switches.
  const onAccountSelection = props.onAccountSelection;
  const handleAccountSelection = useCallback(
    async (payload: AccountSelectionEventPayload) => {
      const observed = viewModel.codex.activeIdentity;
      const live = dataMode === "live";
      const message = live
        ? payload.selectionScope === "observed-profile"
          ? "Verifying system Codex session…"
          : "Verifying managed profile…"
        : dataMode === "fixture"
          ? "Updating fixture profile…"
          : "Updating account preview…";
      setSelectionFeedback({ state: "pending", message });
      const request: AccountSelectionEventPayload = live ? { ...payload, expectedActiveIdentity: observed } : payload;
      const label =
        viewModel.codex.accounts.find((account) => account.id === payload.accountId)?.label ?? "selected account";
      try {
        let receipt: SwitchReceiptDto | void;
        if (live && onAccountSelection) {
          receipt = await onAccountSelection(request);
        } else if (live || dataMode === "fixture") {
          receipt = await runtime.selectCodexAccount(request);
        } else {
          receipt = await previewRuntime.selectCodexAccount(request);
        }
        if (receipt && !sameIdentity(receipt.current, payload)) {
          throw new Error("Codex account selection did not return the exact identity");
        }
        const movedOn = live && receipt && !sameIdentity(receipt.previous, observed);
        if (!movedOn) {
          setActiveCodexAccountId(payload.accountId);
        }
        setSelectionFeedback({
          state: "success",
          message: movedOn
            ? "Account switched · reconciling a newer provider state"
            : live
              ? `Active Codex account: ${label} · existing tasks stay connected`
              : dataMode === "fixture"
                ? `Fixture profile set to ${label} · no provider credentials used`
                : `Preview account set to ${label} · no backend route changed`,
        });
        if (live) {
          refreshProviderState();
          window.dispatchEvent(new CustomEvent(VELLUMGATE_ACCOUNT_SELECT_EVENT, { detail: payload }));
        }
      } catch {
        // The backend's own text may carry credentials or private paths; only fixed words show.
        if (live) {
          refreshProviderState();
        }
        setSelectionFeedback({
          state: "error",
          message: live
            ? "Switch not confirmed · refreshing the authoritative account state"
            : "Profile unchanged · backend rejected the selection",
        });
        throw new Error(ACCOUNT_SWITCH_FAILED);
      }
    },
    [viewModel, dataMode, onAccountSelection, runtime, refreshProviderState],
  );

  // Saved workflows answer the deck's "workflow-" actions first.
  const onWidgetAction = props.onWidgetAction;
  const handleWidgetAction = useMemo<WidgetActionHandler | undefined>(
    () => createDeckActionHandler(runtime, onWidgetAction),
    [runtime, onWidgetAction],
  );

  // Sign-in and removal are offered only where the runtime has them.
  const accountHandlers = useMemo(() => accountOperations(runtime), [runtime]);

  // Input Monitoring is a macOS permission: elsewhere the settings leave its row out.
  const settingsHost = {
    ...(props.onRequestInputMonitoring && macApp ? { onRequestInputMonitoring: props.onRequestInputMonitoring } : {}),
    ...(props.onConfigureScreenshotCandidateFolder
      ? { onConfigureScreenshotCandidateFolder: props.onConfigureScreenshotCandidateFolder }
      : {}),
    ...(props.onClearScreenshotCandidateFolder
      ? { onClearScreenshotCandidateFolder: props.onClearScreenshotCandidateFolder }
      : {}),
  };

  if (presentation === "management") {
    const returnToWidget = () => {
      setSettingsView("settings");
      if (props.onReturnToWidget) {
        void Promise.resolve()
          .then(() => props.onReturnToWidget?.())
          .catch(() => {});
      } else {
        setPresentation("widget");
      }
    };
    return (
      <main className="app-stage control-center-settings" data-theme={theme} aria-label="Wrenfold settings window">
        {settingsView === "accounts" ? (
          <CodexAccountPanel
            codex={viewModel.codex}
            activeCodexAccountId={activeCodexAccountId}
            dataMode={dataMode}
            accountSelectionFeedback={selectionFeedback}
            onAccountSelect={handleAccountSelection}
            onProfilesChanged={refreshProviderState}
            {...(accountHandlers.onRelaunchCodexDesktop
              ? { onCodexDesktopRelaunch: accountHandlers.onRelaunchCodexDesktop }
              : {})}
            {...(accountHandlers.onBeginLogin ? { onBeginProfileLogin: accountHandlers.onBeginLogin } : {})}
            {...(accountHandlers.onPollLogin ? { onPollProfileLogin: accountHandlers.onPollLogin } : {})}
            {...(accountHandlers.onCancelLogin ? { onCancelProfileLogin: accountHandlers.onCancelLogin } : {})}
            {...(accountHandlers.onRemoveAccount ? { onDeleteProfile: accountHandlers.onRemoveAccount } : {})}
            onClose={() => setSettingsView("settings")}
          />
        ) : (
          <CodexMicroSettings
            preferences={preferences}
            alwaysOnTopBusy={alwaysOnTop.busy}
            alwaysOnTopFeedback={alwaysOnTop.feedback}
            inputMonitoringStatus={props.inputMonitoringStatus ?? "unknown"}
            shortcutRegistrationStatus={shortcutStatus}
            onPreferencesChange={handleMicroPreferencesChange}
            {...settingsHost}
            onOpenAccounts={() => setSettingsView("accounts")}
            onClose={returnToWidget}
          />
        )}
      </main>
    );
  }

  const deckProps: ProviderWidgetProps = {
    codex: viewModel.codex,
    activeCodexAccountId,
    dataMode,
    preferences,
    selectionFeedback,
    alwaysOnTopBusy: alwaysOnTop.busy,
    alwaysOnTopFeedback: alwaysOnTop.feedback,
    managedSessionActive: props.managedSessionActive ?? false,
    taskSourcesLoaded: props.taskSourcesLoaded ?? true,
    activeManagedTaskId: props.activeManagedTaskId ?? null,
    nativeHoveredTaskSlotIndex: onShell ? nativeHoveredSlot : undefined,
    shortcutStatus,
    inputMonitoringStatus: props.inputMonitoringStatus ?? "unknown",
    onPreferencesChange: handleMicroPreferencesChange,
    onAccountSelect: handleAccountSelection,
    onProfilesChanged: refreshProviderState,
    ...accountHandlers,
    ...settingsHost,
    ...(props.autoDimDelayMs !== undefined ? { autoDimDelayMs: props.autoDimDelayMs } : {}),
    ...(props.voiceInputRuntime !== undefined ? { voiceInputRuntime: props.voiceInputRuntime } : {}),
    ...(handleWidgetAction ? { onAction: handleWidgetAction } : {}),
    ...(props.onWidgetTaskSelect ? { onTaskSelect: props.onWidgetTaskSelect } : {}),
    ...(props.onWidgetTaskTerminal ? { onTaskTerminal: props.onWidgetTaskTerminal } : {}),
    ...(props.onProjectTaskList ? { onProjectTaskList: props.onProjectTaskList } : {}),
    ...(props.onConversationImageLoad ? { onConversationImageLoad: props.onConversationImageLoad } : {}),
    ...(props.onOpenSettings ? { onOpenSettings: props.onOpenSettings } : {}),
    ...(props.onWidgetDetailExpandedChange ? { onDetailExpandedChange: props.onWidgetDetailExpandedChange } : {}),
    ...(props.onWidgetAllTasksLayoutChange ? { onAllTasksLayoutChange: props.onWidgetAllTasksLayoutChange } : {}),
    ...(props.onWidgetAttention ? { onAttention: props.onWidgetAttention } : {}),
    ...(props.onWidgetStatusSound ? { onStatusSound: props.onWidgetStatusSound } : {}),
    ...(props.onComposerRunControls ? { onComposerRunControls: props.onComposerRunControls } : {}),
    ...(props.onComposerListCatalog ? { onComposerListCatalog: props.onComposerListCatalog } : {}),
    ...(props.onComposerSearchFiles ? { onComposerSearchFiles: props.onComposerSearchFiles } : {}),
    ...(props.onComposerPickAttachments ? { onComposerPickAttachments: props.onComposerPickAttachments } : {}),
    ...(props.onComposerListScreenshotCandidates
      ? { onComposerListScreenshotCandidates: props.onComposerListScreenshotCandidates }
      : {}),
    ...(props.onComposerResolveDroppedImages ? { onComposerResolveDroppedImages: props.onComposerResolveDroppedImages } : {}),
    ...(props.onConfigureScreenshotCandidateFolder
      ? { onConfigureScreenshotCandidateFolder: props.onConfigureScreenshotCandidateFolder }
      : {}),
    ...(props.onClearScreenshotCandidateFolder ? { onClearScreenshotCandidateFolder: props.onClearScreenshotCandidateFolder } : {}),
    ...(onShell ? { listenShellEvent: listenEvent, localFileUrl: localAssetUrl } : {}),
  };
  return <ProviderWidget {...deckProps} />;
}
