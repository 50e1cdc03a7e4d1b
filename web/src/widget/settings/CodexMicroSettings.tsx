// The settings screen, in the management window and (when that cannot open) inside the widget.
// Every control edits one field of the preferences document and hands the whole new document to the
// host; host failures show only fixed feedback lines and never change the preferences.
import { useState, type ReactNode } from "react";
import { codexMicroActionLabel } from "../preferences";
import {
  CODEX_MICRO_KEY_IDS,
  CODEX_MICRO_WIDGET_SHORTCUTS,
  type CodexMicroAttentionDismissMode,
  type CodexMicroAttentionState,
  type CodexMicroPreferences,
  type CodexMicroSoundState,
  type CodexMicroTheme,
  type MicroKeyId,
  type WidgetShortcutId,
} from "../preferences";
import {
  validateCodexMicroShortcuts,
  type GlobalShortcutBindingId,
  type GlobalShortcutRegistrationStatus,
} from "../shortcuts";

export type InputMonitoringStatus = "granted" | "denied" | "unknown";
export type CodexMicroSettingsVariant = "management" | "widget";
type Section = "shortcuts" | "privacy" | "terms";
type HostCall<T = unknown> = Promise<T> | T;

export interface CodexMicroSettingsProps {
  preferences: CodexMicroPreferences;
  alwaysOnTopBusy?: boolean;
  alwaysOnTopFeedback?: string;
  variant?: CodexMicroSettingsVariant;
  // Any other word reads as "unknown".
  inputMonitoringStatus?: string;
  shortcutRegistrationStatus?: GlobalShortcutRegistrationStatus;
  onPreferencesChange: (preferences: CodexMicroPreferences) => void;
  onRequestInputMonitoring?: () => HostCall;
  onConfigureScreenshotCandidateFolder?: () => HostCall<boolean>;
  onClearScreenshotCandidateFolder?: () => HostCall<boolean>;
  onOpenAccounts?: () => void;
  onClose: () => void;
}

export const SETTINGS_PRIVACY_TEXT =
  "Wrenfold reads local Codex task status and stores device preferences on this computer. When anonymous product analytics is enabled, Wrenfold sends app opens and coarse feature events with a random installation ID. Prompts, transcripts, task IDs, project names, account data, and provider credentials are never included.";
export const SETTINGS_TERMS_TEXT =
  "Wrenfold is an independent Codex companion. Account actions and task commands run only after your input and remain subject to Codex and operating-system permissions.";

const THEMES: readonly [CodexMicroTheme, string][] = [
  ["system", "System"],
  ["light", "Light"],
  ["dark", "Dark"],
];
const PEEK_STATES: readonly [CodexMicroAttentionState, string][] = [
  ["thinking", "Working"],
  ["requires-input", "Needs input"],
  ["complete", "Completed"],
  ["error", "Error"],
];
const DISMISS_MODES: readonly [CodexMicroAttentionDismissMode, string][] = [
  ["focus-change", "Keep visible"],
  ["3s", "3 seconds"],
  ["5s", "5 seconds"],
];
const SOUND_STATES: readonly [CodexMicroSoundState, string][] = [
  ["complete", "Completed"],
  ["error", "Error"],
];
const INPUT_MONITORING_TEXT: Record<InputMonitoringStatus, string> = {
  granted: "Permission granted for global shortcuts",
  denied: "Permission required for global shortcuts",
  unknown: "Check macOS permission for global shortcuts",
};

type Drafts = Record<GlobalShortcutBindingId, string>;

function draftsFrom(preferences: CodexMicroPreferences): Drafts {
  const drafts = {} as Drafts;
  for (const id of CODEX_MICRO_KEY_IDS) {
    drafts[id] = preferences.keyShortcuts[id] ?? "";
  }
  for (const { id } of CODEX_MICRO_WIDGET_SHORTCUTS) {
    drafts[id] = preferences.widgetShortcuts[id] ?? "";
  }
  return drafts;
}

function shortcutOrNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

async function attempt<T>(call: () => HostCall<T>): Promise<{ ok: true; value: T } | { ok: false }> {
  try {
    return { ok: true, value: await call() };
  } catch {
    return { ok: false };
  }
}

function Row({ title, detail, children }: { title: string; detail?: string; children?: ReactNode }) {
  return (
    <div className="micro-settings__row">
      <div className="micro-settings__copy">
        <p className="micro-settings__title">{title}</p>
        {detail !== undefined && <p className="micro-settings__detail">{detail}</p>}
      </div>
      {children && <div className="micro-settings__control">{children}</div>}
    </div>
  );
}

function Switch({
  label,
  on,
  disabled = false,
  onChange,
}: {
  label: string;
  on: boolean;
  disabled?: boolean;
  onChange: () => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className="micro-settings__switch"
      data-on={on ? "true" : "false"}
      disabled={disabled}
      onClick={onChange}
    >
      {on ? "ON" : "OFF"}
    </button>
  );
}

function Choices<T extends string>({
  label,
  options,
  pressed,
  onChoose,
}: {
  label: string;
  options: readonly [T, string][];
  pressed: (value: T) => boolean;
  onChoose: (value: T) => void;
}) {
  return (
    <div className="micro-settings__choices" role="group" aria-label={label}>
      {options.map(([value, text]) => (
        <button
          key={value}
          type="button"
          className="micro-settings__choice"
          aria-pressed={pressed(value)}
          onClick={() => onChoose(value)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function CodexMicroSettings(props: CodexMicroSettingsProps) {
  const { preferences, onPreferencesChange, variant = "management" } = props;
  const [section, setSection] = useState<Section | null>(null);
  const [shortcutFeedback, setShortcutFeedback] = useState("");
  const [folderFeedback, setFolderFeedback] = useState("");
  const [monitoringFeedback, setMonitoringFeedback] = useState("");
  const [drafts, setDrafts] = useState<Drafts>(() => draftsFrom(preferences));
  const [softwareKeysOpen, setSoftwareKeysOpen] = useState(false);

  const change = (patch: Partial<CodexMicroPreferences>) => onPreferencesChange({ ...preferences, ...patch });
  const toggleSection = (next: Section) => setSection((open) => (open === next ? null : next));

  const keyDrafts = {} as Record<MicroKeyId, string | null>;
  for (const id of CODEX_MICRO_KEY_IDS) {
    keyDrafts[id] = shortcutOrNull(drafts[id]);
  }
  const widgetDrafts = {} as Record<WidgetShortcutId, string | null>;
  for (const { id } of CODEX_MICRO_WIDGET_SHORTCUTS) {
    widgetDrafts[id] = shortcutOrNull(drafts[id]);
  }
  const validation = validateCodexMicroShortcuts(keyDrafts, widgetDrafts);

  const editDraft = (id: GlobalShortcutBindingId, text: string) => {
    setDrafts((current) => ({ ...current, [id]: text }));
    setShortcutFeedback("");
  };

  const saveShortcuts = () => {
    if (!validation.valid) {
      return;
    }
    const keyShortcuts = { ...preferences.keyShortcuts };
    for (const id of CODEX_MICRO_KEY_IDS) {
      keyShortcuts[id] = validation.normalized[id];
    }
    const widgetShortcuts = { ...preferences.widgetShortcuts };
    for (const { id } of CODEX_MICRO_WIDGET_SHORTCUTS) {
      widgetShortcuts[id] = validation.normalized[id];
    }
    change({ keyShortcuts, widgetShortcuts });
    setDrafts(draftsFrom({ ...preferences, keyShortcuts, widgetShortcuts }));
    setShortcutFeedback("Shortcuts saved");
  };

  const configureFolder = props.onConfigureScreenshotCandidateFolder;
  const clearFolder = props.onClearScreenshotCandidateFolder;
  const chooseFolder = async () => {
    if (!configureFolder) {
      return;
    }
    setFolderFeedback("Choosing screenshot folder…");
    const result = await attempt(configureFolder);
    setFolderFeedback(
      !result.ok ? "Screenshot folder could not be saved" : result.value === false ? "No folder selected" : "Screenshot folder saved",
    );
  };
  const removeFolder = async () => {
    if (!clearFolder) {
      return;
    }
    setFolderFeedback("Removing screenshot folder…");
    const result = await attempt(clearFolder);
    setFolderFeedback(
      !result.ok
        ? "Screenshot folder could not be removed"
        : result.value === false
          ? "Screenshot folder was not removed"
          : "Screenshot folder removed",
    );
  };

  const requestMonitoring = props.onRequestInputMonitoring;
  const openMonitoring = async () => {
    if (!requestMonitoring) {
      return;
    }
    setMonitoringFeedback("Opening Input Monitoring settings…");
    const result = await attempt(requestMonitoring);
    setMonitoringFeedback(result.ok ? "Input Monitoring settings opened" : "Input Monitoring settings could not be opened");
  };

  const monitoringStatus: InputMonitoringStatus =
    props.inputMonitoringStatus === "granted" || props.inputMonitoringStatus === "denied"
      ? props.inputMonitoringStatus
      : "unknown";

  const shortcutField = (id: GlobalShortcutBindingId, accessibleName: string) => (
    <input
      type="text"
      className="micro-settings__shortcut-input"
      value={drafts[id]}
      placeholder="Not assigned"
      aria-label={accessibleName}
      aria-invalid={validation.errors[id] !== undefined}
      data-invalid={validation.errors[id] !== undefined ? "true" : "false"}
      spellCheck={false}
      onChange={(event) => editDraft(id, event.target.value)}
    />
  );

  return (
    <div
      className="codex-micro-settings micro-settings"
      data-variant={variant}
      role="dialog"
      aria-modal="false"
      aria-label="Wrenfold settings"
      {...(variant === "widget" ? { tabIndex: -1 } : {})}
      onKeyDown={(event) => {
        if (event.key === "Escape" && !event.defaultPrevented) {
          event.preventDefault();
          props.onClose();
        }
      }}
    >
      <header className="micro-settings__header" data-window-drag="deep">
        <div className="micro-settings__heading">
          <p className="micro-settings__kicker">CODEX COMPANION</p>
          <h2 className="micro-settings__name">Settings</h2>
        </div>
        <button
          type="button"
          className="micro-settings__close"
          aria-label="Close settings"
          data-window-drag="false"
          onClick={props.onClose}
        >
          ×
        </button>
      </header>
      <div className="micro-settings__body">
        <button
          type="button"
          className="micro-settings__row micro-settings__row--link"
          disabled={!props.onOpenAccounts}
          onClick={props.onOpenAccounts}
        >
          <span className="micro-settings__copy">
            <span className="micro-settings__title">Account management</span>
            <span className="micro-settings__detail">Switch, add, or sign out of Codex accounts</span>
          </span>
        </button>
        <Row title="Color theme" detail="Follow the system or choose a fixed light or dark interface">
          <Choices
            label="Color theme"
            options={THEMES}
            pressed={(theme) => preferences.theme === theme}
            onChoose={(theme) => change({ theme })}
          />
        </Row>
        <Row title="Always on top" detail="When off, selected task alerts can temporarily bring Wrenfold forward">
          <Switch
            label="Always on top"
            on={preferences.alwaysOnTop}
            disabled={props.alwaysOnTopBusy ?? false}
            onChange={() => change({ alwaysOnTop: !preferences.alwaysOnTop })}
          />
        </Row>
        {props.alwaysOnTopFeedback ? (
          <p className="micro-settings__feedback" role="status">
            {props.alwaysOnTopFeedback}
          </p>
        ) : null}
        <Row title="Bring forward for" detail="Choose which task changes briefly show Wrenfold above other apps">
          <Choices
            label="Bring forward for"
            options={PEEK_STATES}
            pressed={(state) => preferences.attentionPeekStates[state]}
            onChoose={(state) =>
              change({
                attentionPeekStates: { ...preferences.attentionPeekStates, [state]: !preferences.attentionPeekStates[state] },
              })
            }
          />
        </Row>
        <Row title="Alert visibility" detail="Keep an untouched alert visible, or hide it automatically after a delay">
          <Choices
            label="Alert visibility"
            options={DISMISS_MODES}
            pressed={(mode) => preferences.attentionDismissMode === mode}
            onChoose={(attentionDismissMode) => change({ attentionDismissMode })}
          />
        </Row>
        <Row title="Status sounds" detail="Play a short tone when a task completes or reports an error">
          <Switch
            label="Status sounds"
            on={preferences.statusSoundsEnabled}
            onChange={() => change({ statusSoundsEnabled: !preferences.statusSoundsEnabled })}
          />
        </Row>
        <Row title="Sound alerts" detail="Choose the events and loudness independently from bring-forward alerts">
          <Choices
            label="Sound alerts"
            options={SOUND_STATES}
            pressed={(state) => preferences.statusSoundStates[state]}
            onChoose={(state) =>
              change({
                statusSoundStates: { ...preferences.statusSoundStates, [state]: !preferences.statusSoundStates[state] },
              })
            }
          />
          <label className="micro-settings__volume">
            <span>Volume</span>
            <input
              type="range"
              min={0}
              max={100}
              step={1}
              aria-label="Volume"
              value={preferences.statusSoundVolume}
              onChange={(event) => change({ statusSoundVolume: Number(event.target.value) })}
            />
            <span className="micro-settings__volume-value">{`${preferences.statusSoundVolume}%`}</span>
          </label>
        </Row>
        {(configureFolder || clearFolder) && (
          <>
            <Row title="Screenshot folder" detail="Choose a folder to offer its three newest images in every prompt">
              {configureFolder && (
                <button type="button" className="micro-settings__button" onClick={() => void chooseFolder()}>
                  Choose
                </button>
              )}
              {clearFolder && (
                <button
                  type="button"
                  className="micro-settings__button"
                  aria-label="Remove screenshot folder"
                  onClick={() => void removeFolder()}
                >
                  Clear
                </button>
              )}
            </Row>
            {folderFeedback && (
              <p className="micro-settings__feedback" role="status">
                {folderFeedback}
              </p>
            )}
          </>
        )}
        {requestMonitoring && (
          <>
            <Row title="Input monitoring" detail={INPUT_MONITORING_TEXT[monitoringStatus]}>
              <button type="button" className="micro-settings__button" onClick={() => void openMonitoring()}>
                Open
              </button>
            </Row>
            {monitoringFeedback && (
              <p className="micro-settings__feedback" role="status">
                {monitoringFeedback}
              </p>
            )}
          </>
        )}
        <Row
          title="Anonymous product analytics"
          detail="Share app opens and feature events without prompts, task IDs, or account data"
        >
          <Switch
            label="Anonymous product analytics"
            on={preferences.anonymousAnalyticsEnabled}
            onChange={() => change({ anonymousAnalyticsEnabled: !preferences.anonymousAnalyticsEnabled })}
          />
        </Row>
        <button
          type="button"
          className="micro-settings__section-toggle"
          aria-expanded={section === "shortcuts"}
          onClick={() => toggleSection("shortcuts")}
        >
          <span className="micro-settings__title">Shortcuts</span>
          <span className="micro-settings__detail">{props.shortcutRegistrationStatus?.message ?? ""}</span>
        </button>
        {section === "shortcuts" && (
          <section className="micro-settings__shortcuts" aria-label="Shortcuts">
            <label className="micro-settings__checkbox">
              <input
                type="checkbox"
                checked={preferences.globalShortcutsEnabled}
                onChange={(event) => change({ globalShortcutsEnabled: event.target.checked })}
              />
              <span className="micro-settings__title">Global shortcuts</span>
              <span className="micro-settings__detail">Work while another app is focused</span>
            </label>
            <div className="micro-settings__shortcut-group" role="group" aria-label="WIDGET">
              <p className="micro-settings__kicker">WIDGET</p>
              {CODEX_MICRO_WIDGET_SHORTCUTS.map((shortcut) => (
                <div key={shortcut.id} className="micro-settings__shortcut">
                  <span className="micro-settings__copy">
                    <span className="micro-settings__title">{shortcut.label}</span>
                    <span className="micro-settings__detail">{shortcut.detail}</span>
                  </span>
                  {shortcutField(shortcut.id, `Shortcut for ${shortcut.label}`)}
                </div>
              ))}
            </div>
            <button
              type="button"
              className="micro-settings__section-toggle"
              aria-expanded={softwareKeysOpen}
              onClick={() => setSoftwareKeysOpen((open) => !open)}
            >
              Software keys
            </button>
            {softwareKeysOpen && (
              <div className="micro-settings__shortcut-group" role="group" aria-label="Software keys">
                {CODEX_MICRO_KEY_IDS.map((id, index) => (
                  <div key={id} className="micro-settings__shortcut">
                    <span className="micro-settings__copy">
                      <span className="micro-settings__kicker">{`K${index + 1}`}</span>
                      <span className="micro-settings__title">{codexMicroActionLabel(preferences.keyAssignments[id])}</span>
                    </span>
                    {shortcutField(id, `Shortcut for key ${index + 1}`)}
                  </div>
                ))}
              </div>
            )}
            <footer className="micro-settings__shortcut-footer">
              <p className="micro-settings__feedback" role="status">
                {shortcutFeedback || "Use modifiers such as CommandOrControl+Shift"}
              </p>
              <button
                type="button"
                className="micro-settings__button micro-settings__button--primary"
                disabled={!validation.valid}
                onClick={saveShortcuts}
              >
                Save shortcuts
              </button>
            </footer>
          </section>
        )}
        <button
          type="button"
          className="micro-settings__section-toggle"
          aria-expanded={section === "privacy"}
          onClick={() => toggleSection("privacy")}
        >
          <span className="micro-settings__title">Privacy</span>
          <span className="micro-settings__detail">Local data and permissions</span>
        </button>
        {section === "privacy" && <p className="micro-settings__text">{SETTINGS_PRIVACY_TEXT}</p>}
        <button
          type="button"
          className="micro-settings__section-toggle"
          aria-expanded={section === "terms"}
          onClick={() => toggleSection("terms")}
        >
          <span className="micro-settings__title">Terms</span>
          <span className="micro-settings__detail">Product and service terms</span>
        </button>
        {section === "terms" && <p className="micro-settings__text">{SETTINGS_TERMS_TEXT}</p>}
      </div>
      <footer className="micro-settings__footer">LOCAL-FIRST · ACCOUNT SECRETS STAY WITH CODEX</footer>
    </div>
  );
}
