// The accounts view: the verified Codex accounts with their remaining usage, a confirmed switch of
// the active one, adding an account through the official sign-in in the browser (polled until it
// ends), cancelling it, and removing saved managed accounts. The list is never changed here: it
// follows the shell's reconciled view model.
import { useCallback, useEffect, useRef, useState } from "react";
import type {
  AccountSelectionEventPayload,
  AccountSelectionScope,
  CodexExperienceDto,
  CodexProfileLoginDto,
  ProfileSelectionFeedbackDto,
  ProviderDataMode,
  RedactedAccountDto,
  UsageSnapshotDto,
} from "../../domain";
import { trackProductEvent } from "../../telemetry";

export const PROFILE_LOGIN_POLL_MS = 900;
const MAX_ERROR_TEXT = 240;

type HostCall<T = unknown> = Promise<T> | T;

export interface CodexAccountPanelProps {
  codex: Pick<CodexExperienceDto, "accounts" | "accountIdentities" | "usageByAccount" | "problem">;
  activeCodexAccountId?: string | null;
  dataMode: ProviderDataMode;
  accountSelectionFeedback?: ProfileSelectionFeedbackDto;
  onAccountSelect?: (payload: AccountSelectionEventPayload) => HostCall;
  onCodexDesktopRelaunch?: (payload: AccountSelectionEventPayload) => HostCall;
  onBeginProfileLogin?: (label: string) => HostCall<CodexProfileLoginDto>;
  onPollProfileLogin?: (accountId: string) => HostCall<CodexProfileLoginDto>;
  onCancelProfileLogin?: (accountId: string) => HostCall<unknown>;
  onDeleteProfile?: (accountId: string) => HostCall;
  onProfilesChanged?: () => void;
  onClose: () => void;
  // The widget's own guard and signal: asked just before a confirmed switch starts (a text refuses
  // it and is shown), and told when a switch starts and when it has ended.
  switchRefusal?: () => string | null;
  onSwitchBusyChange?: (busy: boolean) => void;
}

type PanelMode = "accounts" | "add";
type Confirmation =
  | { kind: "switch"; accountId: string; label: string }
  | { kind: "delete"; accountId: string; label: string }
  | { kind: "login" };

interface SignIn {
  accountId: string | null;
  state: "idle" | "pending" | "success" | "error";
  message: string;
}

const IDLE_SIGN_IN: SignIn = { accountId: null, state: "idle", message: "" };
const IDLE_FEEDBACK: ProfileSelectionFeedbackDto = { state: "idle", message: "" };

// A backend failure's own text, when it is short and plain enough to show.
export function accountErrorText(error: unknown, fallback: string): string {
  let text: unknown = error;
  if (typeof error !== "string") {
    text =
      error instanceof Error
        ? error.message
        : typeof error === "object" && error !== null
          ? (error as { message?: unknown }).message
          : undefined;
  }
  if (typeof text !== "string" || text.length < 1 || text.length > MAX_ERROR_TEXT) {
    return fallback;
  }
  for (let i = 0; i < text.length; i += 1) {
    if (text.charCodeAt(i) < 0x20) {
      return fallback;
    }
  }
  return text;
}

const GENERATED_LABEL = /^(current )?codex account( \d+)?$/i;

export function accountDisplayName(account: Pick<RedactedAccountDto, "label" | "emailMasked">): string {
  const label = account.label.trim();
  const masked = account.emailMasked?.trim() ?? "";
  if (GENERATED_LABEL.test(label)) {
    return masked || label || "Codex account";
  }
  return label || masked || "Codex account";
}

function accountMeta(account: RedactedAccountDto): string {
  const name = accountDisplayName(account);
  const masked = account.emailMasked?.trim() ?? "";
  return [account.plan || "Plan unavailable", ...(masked && masked !== name ? [masked] : [])].join(" · ");
}

function selectionScope(account: RedactedAccountDto, dataMode: ProviderDataMode): AccountSelectionScope | null {
  switch (account.capabilities.switchStrategy) {
    case "managed_profile_selection":
      return "managed-profile";
    case "observed_profile_selection":
      return "observed-profile";
    default:
      return dataMode === "preview" ? "managed-profile" : null;
  }
}

type UsageLevel = "critical" | "low" | "healthy";

function usageWindows(usage: UsageSnapshotDto | undefined) {
  return (usage?.windows ?? []).flatMap((window) => {
    if (typeof window.usedRatio !== "number" || Number.isNaN(window.usedRatio)) {
      return [];
    }
    const used = Math.round(Math.min(1, Math.max(0, window.usedRatio)) * 100);
    const remaining = Math.min(100, Math.max(0, 100 - used));
    const level: UsageLevel = remaining <= 20 ? "critical" : remaining <= 50 ? "low" : "healthy";
    return [{ id: window.limitId, name: window.displayName, remaining, level }];
  });
}

export function CodexAccountPanel(props: CodexAccountPanelProps) {
  const { codex, dataMode } = props;
  const feedback = props.accountSelectionFeedback ?? IDLE_FEEDBACK;
  const [mode, setMode] = useState<PanelMode>("accounts");
  const [editing, setEditing] = useState(false);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [signIn, setSignInState] = useState<SignIn>(IDLE_SIGN_IN);
  const signInRef = useRef<SignIn>(IDLE_SIGN_IN);
  const [removingId, setRemovingId] = useState<string | null>(null);
  const [switchingId, setSwitchingId] = useState<string | null>(null);
  const switchingRef = useRef(false);
  const removingRef = useRef(false);
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  const setSignIn = useCallback((next: SignIn) => {
    signInRef.current = next;
    setSignInState(next);
  }, []);

  useEffect(() => {
    signInRef.current = signIn;
  });
  const propsRef = useRef(props);
  useEffect(() => {
    propsRef.current = props;
  });

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (pollTimer.current !== null) {
        clearTimeout(pollTimer.current);
      }
    };
  }, []);

  // The shell's confirmed switch becomes this panel's success line, unless a sign-in is pending.
  const [feedbackBefore, setFeedbackBefore] = useState(feedback);
  if (feedback !== feedbackBefore) {
    setFeedbackBefore(feedback);
    if (feedback.state === "success" && feedback.state !== feedbackBefore.state && signIn.state !== "pending") {
      setSignInState({ ...signIn, state: "success", message: feedback.message || "Active Codex account updated" });
    }
  }

  const accounts = codex.accounts;
  const active = accounts.find((account) => account.id === props.activeCodexAccountId) ?? accounts[0] ?? null;
  const ordered = active ? [active, ...accounts.filter((account) => account !== active)] : accounts;
  const live = dataMode === "live";
  const blocked = feedback.state === "pending" || switchingId !== null || removingId !== null;
  const busy = switchingId !== null || removingId !== null;
  const scopes = new Map(accounts.map((account) => [account.id, selectionScope(account, dataMode)]));
  const othersSelectable = accounts.some((account) => account !== active && scopes.get(account.id) !== null);
  const switchable = (account: RedactedAccountDto) =>
    props.onAccountSelect !== undefined &&
    codex.accountIdentities[account.id] !== undefined &&
    scopes.get(account.id) !== null &&
    othersSelectable;
  const canRemove = live && props.onDeleteProfile !== undefined;
  const hasManaged = accounts.some((account) => account.kind === "codex_managed");
  const signInPending = signIn.state === "pending";

  // Sign-in polling: one poll at a time, the next only after a reply.
  function schedulePoll(accountId: string): void {
    const poll = propsRef.current.onPollProfileLogin;
    if (!poll || !mounted.current) {
      return;
    }
    const stillPending = () =>
      mounted.current && signInRef.current.state === "pending" && signInRef.current.accountId === accountId;
    pollTimer.current = setTimeout(() => {
      pollTimer.current = null;
      if (!stillPending()) {
        return;
      }
      Promise.resolve()
        .then(() => poll(accountId))
        .then(
          (reply) => {
            if (!stillPending()) {
              return;
            }
            if (reply.status === "pending" || reply.status === "browser_opened") {
              schedulePoll(accountId);
            } else if (reply.status === "succeeded") {
              trackProductEvent("account_added", { entryPoint: "account-panel" });
              setSignIn({ accountId, state: "success", message: "Codex account added · Codex Desktop updated" });
              propsRef.current.onProfilesChanged?.();
            } else {
              setSignIn({ accountId, state: "error", message: "Codex login was not completed" });
            }
          },
          (error: unknown) => {
            if (!stillPending()) {
              return;
            }
            propsRef.current.onProfilesChanged?.();
            setSignIn({
              accountId,
              state: "error",
              message: accountErrorText(error, "Codex login or automatic account switch failed"),
            });
          },
        );
    }, PROFILE_LOGIN_POLL_MS);
  }

  const beginSignIn = async () => {
    setMode("add");
    const begin = props.onBeginProfileLogin;
    if (signInRef.current.state === "pending" || !begin) {
      return;
    }
    const label = `Codex account ${accounts.length + 1}`;
    setSignIn({ accountId: null, state: "pending", message: "Opening official Codex login…" });
    let reply: CodexProfileLoginDto;
    try {
      reply = await begin(label);
      if (reply.status !== "browser_opened") {
        throw new Error("Codex login could not start");
      }
    } catch (error) {
      if (mounted.current) {
        setSignIn({ accountId: null, state: "error", message: accountErrorText(error, "Codex login could not start") });
        // The backend looked again at which Codex it would run; the next snapshot says why.
        props.onProfilesChanged?.();
      }
      return;
    }
    if (!mounted.current) {
      return;
    }
    setSignIn({ accountId: reply.accountId, state: "pending", message: "Complete sign-in in your browser" });
    schedulePoll(reply.accountId);
  };

  const cancelSignIn = async () => {
    const accountId = signInRef.current.accountId;
    const cancel = props.onCancelProfileLogin;
    if (signInRef.current.state !== "pending" || accountId === null || !cancel) {
      return;
    }
    if (pollTimer.current !== null) {
      clearTimeout(pollTimer.current);
      pollTimer.current = null;
    }
    try {
      await cancel(accountId);
      setSignIn({ accountId: null, state: "idle", message: "Sign-in cancelled" });
    } catch {
      setSignIn({ accountId, state: "error", message: "Codex login cancellation failed" });
    }
  };

  const confirmSwitch = async (accountId: string) => {
    const account = accounts.find((entry) => entry.id === accountId);
    const identity = account ? codex.accountIdentities[account.id] : undefined;
    const scope = account ? scopes.get(account.id) : null;
    const select = props.onAccountSelect;
    if (
      switchingRef.current ||
      !account ||
      account === active ||
      feedback.state === "pending" ||
      !identity ||
      !scope ||
      !select ||
      !switchable(account)
    ) {
      return;
    }
    const refusal = props.switchRefusal?.() ?? null;
    if (refusal !== null) {
      setConfirmation(null);
      setSignIn({ ...signInRef.current, state: "error", message: refusal });
      return;
    }
    switchingRef.current = true;
    setSwitchingId(account.id);
    props.onSwitchBusyChange?.(true);
    const payload: AccountSelectionEventPayload = { ...identity, selectionScope: scope };
    try {
      try {
        await select(payload);
      } catch {
        setSignIn({ ...signInRef.current, state: "error", message: "Switch not confirmed · refreshing account state" });
        return;
      }
      try {
        await props.onCodexDesktopRelaunch?.(payload);
      } catch {
        setConfirmation(null);
        setSignIn({ ...signInRef.current, state: "error", message: "Wrenfold switched · Codex Desktop could not restart" });
        return;
      }
      setSignIn({ ...signInRef.current, state: "success", message: "Wrenfold switched · Codex Desktop updated" });
      trackProductEvent("account_switched", { entryPoint: "account-panel" });
      setConfirmation(null);
    } finally {
      switchingRef.current = false;
      propsRef.current.onSwitchBusyChange?.(false);
      if (mounted.current) {
        setSwitchingId(null);
      }
    }
  };

  const confirmRemoval = async (accountId: string, label: string) => {
    const remove = props.onDeleteProfile;
    if (removingRef.current || !remove) {
      return;
    }
    removingRef.current = true;
    setRemovingId(accountId);
    setSignIn({ accountId: signInRef.current.accountId, state: "pending", message: `Removing ${label} from Wrenfold…` });
    try {
      await remove(accountId);
      props.onProfilesChanged?.();
      setSignIn({ accountId: null, state: "success", message: "Saved Codex account removed" });
      setConfirmation(null);
    } catch (error) {
      setSignIn({
        accountId: null,
        state: "error",
        message: accountErrorText(error, "Archive this profile's Wrenfold-managed tasks before removing it"),
      });
      setConfirmation(null);
    } finally {
      removingRef.current = false;
      if (mounted.current) {
        setRemovingId(null);
      }
    }
  };

  const tryClose = () => {
    const waiting = switchingId
      ? "Wait for the account switch to finish"
      : removingId
        ? "Wait for account removal to finish"
        : signInPending
          ? "Complete or cancel the official sign-in first"
          : null;
    if (waiting) {
      setSignIn({ ...signInRef.current, message: waiting });
      return;
    }
    setConfirmation(null);
    setEditing(false);
    props.onClose();
  };

  const feedbackLine =
    (feedback.state !== "idle" && feedback.message) ||
    signIn.message ||
    (accounts.length === 0
      ? "No preview or placeholder accounts are shown in the desktop app"
      : othersSelectable
        ? "Choose an account to switch the active Codex route"
        : "This is the only selectable Codex profile");

  const activeName = active ? accountDisplayName(active) : "current account";
  // Only a sign-in that named its account reached the browser.
  const browserOpened = signIn.accountId !== null && (signIn.state === "pending" || signIn.state === "success");
  const problemLine = codex.problem ? <p className="widget-account-panel__problem">{codex.problem}</p> : null;

  const rows = ordered.map((account) => {
    const name = accountDisplayName(account);
    const meta = accountMeta(account);
    const isActive = account === active;
    const canSwitch = switchable(account);
    const isSwitching = switchingId === account.id;
    const status = isActive ? "ACTIVE" : isSwitching ? "SWITCHING" : !canSwitch ? "READ ONLY" : blocked ? "WAIT" : "SWITCH";
    const suffix = editing
      ? " · edit mode"
      : isActive
        ? " · active account"
        : isSwitching
          ? " · switching"
          : !canSwitch
            ? " · switching unavailable"
            : blocked
              ? " · temporarily unavailable"
              : null;
    const accessibleName = suffix === null ? `Switch to ${name} · ${meta}` : `${name} · ${meta}${suffix}`;
    const usage = codex.usageByAccount[account.id];
    const windows = usageWindows(usage);
    return (
      <li key={account.id} className="widget-account-panel__item">
        <button
          type="button"
          className="widget-account-panel__row"
          data-active={isActive ? "true" : "false"}
          aria-label={accessibleName}
          disabled={editing || isActive || !canSwitch || blocked}
          onClick={() => setConfirmation({ kind: "switch", accountId: account.id, label: name })}
        >
          <span className="widget-account-panel__identity">
            <span className="widget-account-panel__name">{name}</span>
            <span className="widget-account-panel__meta">{meta}</span>
            {account.kind === "codex_system_companion" && (
              <span className="widget-account-panel__note">System Codex session · not stored or removed by Wrenfold</span>
            )}
          </span>
          <span className="widget-account-panel__usage">
            {windows.length === 0 ? (
              <span className="widget-account-panel__usage-empty">Usage unavailable</span>
            ) : (
              windows.map((window) => (
                <span key={window.id} className="widget-account-panel__window" data-level={window.level}>
                  <span className="widget-account-panel__window-name">{window.name}</span>
                  <span className="widget-account-panel__window-value">{`${window.remaining}%`}</span>
                  <span
                    className="widget-account-panel__meter"
                    role="meter"
                    aria-valuemin={0}
                    aria-valuemax={100}
                    aria-valuenow={window.remaining}
                    aria-label={`${name} ${window.name}: ${window.remaining}% remaining`}
                    data-level={window.level}
                    style={{ ["--account-usage-percent" as string]: `${window.remaining}%` }}
                  />
                </span>
              ))
            )}
            {usage && (
              <span className="widget-account-panel__verified">
                {`${usage.isStale ? "Last verified · may be stale" : "Verified usage"}${usage.isCached ? " · cached" : ""}`}
              </span>
            )}
          </span>
          {!editing && <span className="widget-account-panel__status">{status}</span>}
        </button>
        {editing && canRemove && account.kind === "codex_managed" && (
          <button
            type="button"
            className="widget-account-panel__remove"
            aria-label={`Remove ${name}`}
            title={`Remove ${name} from Wrenfold`}
            disabled={busy}
            onClick={() => setConfirmation({ kind: "delete", accountId: account.id, label: name })}
          >
            Remove
          </button>
        )}
      </li>
    );
  });

  const runConfirmation = () => {
    if (confirmation?.kind === "switch") {
      void confirmSwitch(confirmation.accountId);
    } else if (confirmation?.kind === "delete") {
      void confirmRemoval(confirmation.accountId, confirmation.label);
    } else if (confirmation) {
      setConfirmation(null);
      void beginSignIn();
    }
  };

  const confirmationView = confirmation && (() => {
    const switchTarget =
      confirmation.kind === "switch" ? accounts.find((account) => account.id === confirmation.accountId) : undefined;
    const spec =
      confirmation.kind === "switch"
        ? {
            heading: "ACCOUNT SWITCH",
            name: "Confirm account switch",
            question: `Switch from ${activeName} to ${confirmation.label}?`,
            action: switchingId ? "Switching…" : props.onCodexDesktopRelaunch ? "Allow · switch Codex Desktop" : "Switch account",
            explanation: props.onCodexDesktopRelaunch
              ? "Wrenfold will quit and reopen Codex Desktop with the selected account. Work currently running in Codex Desktop may be interrupted. Existing task history stays visible across accounts, and every saved OAuth login remains available."
              : switchTarget?.kind === "codex_system_companion"
                ? "Wrenfold will use the already signed-in system Codex session as its local default. Codex Desktop is not restarted, and existing tasks keep their original account."
                : "Wrenfold will deactivate the current route and activate this saved login. Existing tasks stay attached to the account that created them.",
          }
        : confirmation.kind === "delete"
          ? {
              heading: "REMOVE ACCOUNT",
              name: "Confirm account removal",
              question: `Remove ${confirmation.label}?`,
              action: removingId ? "Removing…" : "Remove account",
              explanation:
                "This removes the saved OAuth login from Wrenfold. Shared task history remains on this device and stays visible; switching accounts never removes a saved login.",
            }
          : {
              heading: "ADD ACCOUNT",
              name: "Confirm account login",
              question: "Connect another Codex account?",
              action: "Continue to sign in",
              explanation:
                "Official OpenAI sign-in will open in your browser. After verification, Wrenfold will switch Codex Desktop to the new account.",
            };
    return (
      <div className="widget-account-confirmation" role="alertdialog" aria-modal="true" aria-label={spec.name}>
        <p className="widget-account-confirmation__heading">{spec.heading}</p>
        <p className="widget-account-confirmation__question">{spec.question}</p>
        <p className="widget-account-confirmation__explanation">{spec.explanation}</p>
        <div className="widget-account-confirmation__actions">
          <button
            type="button"
            className="widget-account-confirmation__cancel"
            autoFocus
            disabled={busy}
            onClick={() => setConfirmation(null)}
          >
            Cancel
          </button>
          <button type="button" className="widget-account-confirmation__confirm" disabled={busy} onClick={runConfirmation}>
            {spec.action}
          </button>
        </div>
      </div>
    );
  })();

  return (
    <div
      className="widget-account-panel"
      data-mode={mode}
      role="dialog"
      aria-label="Codex accounts"
      onKeyDown={(event) => {
        if (event.key !== "Escape" || event.defaultPrevented) {
          return;
        }
        event.preventDefault();
        if (confirmation) {
          setConfirmation(null);
        } else {
          tryClose();
        }
      }}
    >
      <header className="widget-account-panel__header" data-window-drag="deep">
        <span className="widget-account-panel__mark" aria-hidden="true" />
        <div className="widget-account-panel__heading">
          <p className="widget-account-panel__kicker">CODEX ACCOUNTS</p>
          <h2 className="widget-account-panel__title">{mode === "add" ? "Add account" : "Choose account"}</h2>
        </div>
        {mode === "accounts" && canRemove && hasManaged && (
          <button
            type="button"
            className="widget-account-panel__edit"
            aria-label={editing ? "Done editing saved accounts" : "Edit saved accounts"}
            data-window-drag="false"
            disabled={busy}
            onClick={() => setEditing((value) => !value)}
          >
            {editing ? "Done" : "Edit"}
          </button>
        )}
        <button
          type="button"
          className="widget-account-panel__close"
          aria-label="Close Codex accounts"
          data-window-drag="false"
          onClick={tryClose}
        >
          ×
        </button>
      </header>
      {mode === "accounts" ? (
        <div className="widget-account-panel__body">
          {problemLine}
          {accounts.length === 0 ? (
            <div className="widget-account-panel__empty">
              <p className="widget-account-panel__name">No verified Codex account</p>
              <p className="widget-account-panel__meta">Connect an account to show its real profile and usage.</p>
            </div>
          ) : (
            <ul className="widget-account-panel__list">{rows}</ul>
          )}
          <button
            type="button"
            className="widget-account-panel__add"
            disabled={!props.onBeginProfileLogin || signInPending}
            onClick={() => setConfirmation({ kind: "login" })}
          >
            <span className="widget-account-panel__name">Add account</span>
            <span className="widget-account-panel__meta">Sign in with another OpenAI account</span>
          </button>
          <p className="widget-account-panel__feedback" role="status" data-state={signIn.state}>
            {feedbackLine}
          </p>
        </div>
      ) : (
        <div className="widget-account-panel__body">
          {browserOpened ? (
            <p className="widget-account-panel__explanation">
              The official OpenAI sign-in has opened in your browser. Choose an account there, then return while
              Wrenfold verifies it and switches Codex Desktop.
            </p>
          ) : null}
          <p className="widget-account-panel__feedback" role="status" data-state={signIn.state}>
            {signIn.message ||
              (props.onBeginProfileLogin
                ? "Official Codex OAuth opens directly in your browser"
                : "Account login is available in the Wrenfold desktop app")}
          </p>
          {signIn.state === "error" ? problemLine : null}
          <div className="widget-account-panel__actions">
            <button type="button" className="widget-account-panel__button" onClick={() => setMode("accounts")}>
              Back
            </button>
            {signInPending ? (
              <button type="button" className="widget-account-panel__button" onClick={() => void cancelSignIn()}>
                Cancel sign-in
              </button>
            ) : signIn.state === "success" ? (
              <button type="button" className="widget-account-panel__button" onClick={() => setMode("accounts")}>
                View active account
              </button>
            ) : (
              <button
                type="button"
                className="widget-account-panel__button"
                disabled={!props.onBeginProfileLogin}
                onClick={() => setConfirmation({ kind: "login" })}
              >
                Try sign-in again
              </button>
            )}
          </div>
        </div>
      )}
      {confirmationView}
    </div>
  );
}
