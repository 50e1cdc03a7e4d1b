// The run controls in the composer's footer: access mode, model, reasoning effort and speed of one
// task's next turn. They offer only what the task's capabilities allow, keep the draft inside them,
// and never apply full access themselves: that goes to the deck, which asks first.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import {
  CODEX_ACCESS_MODES,
  type CodexAccessMode,
  type CodexRunCapabilities,
  type CodexRunConfig,
  type ManagedCodexModelCapability,
} from "../../domain";

export const LOADING_REVEAL_MS = 140;

const EFFORT_LABELS: Readonly<Record<string, string>> = {
  none: "None",
  minimal: "Minimal",
  low: "Low",
  medium: "Medium",
  high: "High",
  xhigh: "Extra high",
  ultra: "Ultra",
};

export function reasoningEffortLabel(effort: string | null | undefined): string {
  if (effort === null || effort === undefined || effort === "") {
    return "Default";
  }
  return EFFORT_LABELS[effort] ?? effort.replaceAll("_", " ");
}

function matches(model: ManagedCodexModelCapability, id: string | null | undefined): boolean {
  return id !== null && id !== undefined && id !== "" && (model.id === id || model.model === id);
}

// Hidden models stay out of the list, except the one the task already runs on.
export function visibleRunModels(capabilities: CodexRunCapabilities): ManagedCodexModelCapability[] {
  return capabilities.models.filter((model) => !model.hidden || matches(model, capabilities.current.modelId));
}

export function resolveRunModel(
  capabilities: CodexRunCapabilities,
  modelId: string | null | undefined,
): ManagedCodexModelCapability | undefined {
  const visible = visibleRunModels(capabilities);
  return (
    visible.find((model) => matches(model, modelId)) ??
    visible.find((model) => matches(model, capabilities.current.modelId)) ??
    visible.find((model) => model.isDefault) ??
    visible[0]
  );
}

function hasFastTier(model: ManagedCodexModelCapability | undefined): boolean {
  return model?.serviceTiers.some((tier) => tier.id === "fast") ?? false;
}

function allowedMode(capabilities: CodexRunCapabilities, mode: CodexAccessMode | null | undefined): boolean {
  return capabilities.accessModes.some((option) => option.id === mode && option.allowed);
}

export function normalizeCodexRunConfig(value: CodexRunConfig, capabilities: CodexRunCapabilities): CodexRunConfig {
  const model = resolveRunModel(capabilities, value.modelId);
  let modelId: string | null = null;
  if (model !== undefined) {
    if (matches(model, value.modelId)) {
      modelId = value.modelId;
    } else if (matches(model, capabilities.current.modelId)) {
      modelId = capabilities.current.modelId;
    } else {
      modelId = model.id;
    }
  }
  let reasoningEffort: string | null = null;
  const efforts = model?.supportedReasoningEfforts ?? [];
  if (model !== undefined && efforts.length > 0) {
    if (value.reasoningEffort !== null && efforts.includes(value.reasoningEffort)) {
      reasoningEffort = value.reasoningEffort;
    } else if (efforts.includes(model.defaultReasoningEffort)) {
      reasoningEffort = model.defaultReasoningEffort;
    } else {
      reasoningEffort = efforts[0] ?? null;
    }
  }
  const serviceTier = value.serviceTier === "fast" && hasFastTier(model) ? "fast" : null;
  let accessMode: CodexAccessMode;
  if (allowedMode(capabilities, value.accessMode)) {
    accessMode = value.accessMode;
  } else if (allowedMode(capabilities, capabilities.current.accessMode)) {
    accessMode = capabilities.current.accessMode;
  } else {
    accessMode =
      capabilities.accessModes.find((option) => option.allowed)?.id ??
      (CODEX_ACCESS_MODES.includes(value.accessMode) ? value.accessMode : "inherit");
  }
  return { modelId, reasoningEffort, serviceTier, accessMode };
}

export function sameCodexRunConfig(a: CodexRunConfig, b: CodexRunConfig): boolean {
  return (
    a.modelId === b.modelId &&
    a.reasoningEffort === b.reasoningEffort &&
    a.serviceTier === b.serviceTier &&
    a.accessMode === b.accessMode
  );
}

export interface CodexRunControlsProps {
  value: CodexRunConfig;
  capabilities?: CodexRunCapabilities | null;
  loading?: boolean;
  error?: string | null;
  disabled?: boolean;
  appliesToNextTurn?: boolean;
  onChange: (config: CodexRunConfig) => void;
  onRequestFullAccess: (config: CodexRunConfig) => void;
  onRetry?: () => void;
}

type MenuId = "access" | "model";

// Focus moves among the enabled items of an open menu, wrapping at the ends.
function moveMenuFocus(menu: HTMLElement | null, key: string) {
  if (menu === null) {
    return false;
  }
  const items = [...menu.querySelectorAll<HTMLButtonElement>("[data-menu-item]:not(:disabled)")];
  if (items.length === 0) {
    return false;
  }
  const index = items.indexOf(document.activeElement as HTMLButtonElement);
  let next: number;
  if (key === "Home") {
    next = 0;
  } else if (key === "End") {
    next = items.length - 1;
  } else if (key === "ArrowDown") {
    next = index < 0 ? 0 : (index + 1) % items.length;
  } else if (key === "ArrowUp") {
    next = index < 0 ? items.length - 1 : (index - 1 + items.length) % items.length;
  } else {
    return false;
  }
  items[next]?.focus();
  return true;
}

function focusChecked(menu: HTMLElement | null, fromEnd: boolean) {
  if (menu === null) {
    return;
  }
  const enabled = [...menu.querySelectorAll<HTMLButtonElement>("[data-menu-item]:not(:disabled)")];
  const checked = enabled.find((item) => item.getAttribute("aria-checked") === "true");
  (fromEnd ? enabled[enabled.length - 1] : (checked ?? enabled[0]))?.focus();
}

export function CodexRunControls(props: CodexRunControlsProps) {
  const { value, capabilities, loading = false, error, disabled = false, appliesToNextTurn = false, onChange } = props;
  const [menu, setMenu] = useState<MenuId | null>(null);
  const [reveal, setReveal] = useState({ loading, shown: false });
  if (reveal.loading !== loading) {
    setReveal({ loading, shown: false });
  }
  const revealLoading = loading && reveal.shown;
  const rootRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const triggerRefs = useRef<Partial<Record<MenuId, HTMLButtonElement | null>>>({});
  const openFromEndRef = useRef(false);

  const normalized = capabilities ? normalizeCodexRunConfig(value, capabilities) : null;
  const needsNormalizing = capabilities && !loading && normalized && !sameCodexRunConfig(value, normalized);
  useEffect(() => {
    if (needsNormalizing && normalized) {
      onChange(normalized);
    }
    // The normalized form follows from the draft and capabilities alone.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [needsNormalizing, normalized?.modelId, normalized?.reasoningEffort, normalized?.serviceTier, normalized?.accessMode]);

  useEffect(() => {
    if (!loading) {
      return;
    }
    const timer = setTimeout(() => setReveal({ loading: true, shown: true }), LOADING_REVEAL_MS);
    return () => clearTimeout(timer);
  }, [loading]);

  useEffect(() => {
    if (menu === null) {
      return;
    }
    const close = (event: PointerEvent) => {
      if (rootRef.current && event.target instanceof Node && !rootRef.current.contains(event.target)) {
        setMenu(null);
      }
    };
    document.addEventListener("pointerdown", close);
    return () => document.removeEventListener("pointerdown", close);
  }, [menu]);

  const model = capabilities ? resolveRunModel(capabilities, normalized?.modelId ?? value.modelId) : undefined;
  const shown = normalized ?? value;
  useEffect(() => {
    if (menu !== null) {
      focusChecked(menuRef.current, openFromEndRef.current);
      openFromEndRef.current = false;
    }
  }, [menu, shown.modelId, shown.reasoningEffort, shown.accessMode]);

  if (loading) {
    return revealLoading ? (
      <div className="codex-run-controls codex-run-controls--loading" role="status">
        Loading Codex controls…
      </div>
    ) : (
      <div className="codex-run-controls codex-run-controls--loading" aria-hidden="true" />
    );
  }
  if (!capabilities || !normalized) {
    return (
      <div
        className="codex-run-controls codex-run-controls--fallback"
        title={error || "Codex app-server did not return this task's run settings"}
      >
        <span className="codex-run-controls__fallback-label">Using task defaults</span>
        <span className="codex-run-controls__fallback-detail">Model and access stay unchanged</span>
        {props.onRetry ? (
          <button type="button" className="codex-run-controls__retry" aria-label="Retry run controls" onClick={props.onRetry}>
            Retry
          </button>
        ) : null}
      </div>
    );
  }

  const choose = (change: Partial<CodexRunConfig>) => onChange(normalizeCodexRunConfig({ ...normalized, ...change }, capabilities));
  const chooseAccess = (mode: CodexAccessMode) => {
    setMenu(null);
    triggerRefs.current.access?.focus();
    if (mode === "full-access") {
      props.onRequestFullAccess({ ...normalized, accessMode: "full-access" });
    } else {
      choose({ accessMode: mode });
    }
  };
  const accessOption = capabilities.accessModes.find((option) => option.id === normalized.accessMode);
  const accessLabel = accessOption?.label ?? "Access";
  const modelName = model ? model.displayName || model.model : "No model";
  const effortLabel = reasoningEffortLabel(normalized.reasoningEffort);
  // The effort is a part of its own: the narrowest windows hide it.
  const modelLabel = (
    <>
      {model?.hidden ? "Current · hidden" : modelName}
      <span className="codex-run-controls__effort">{` · ${effortLabel}`}</span>
    </>
  );
  const fastTier = model?.serviceTiers.find((tier) => tier.id === "fast");
  const fastOn = normalized.serviceTier === "fast";

  const triggerKeyDown = (id: MenuId) => (event: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      openFromEndRef.current = event.key === "ArrowUp";
      setMenu(id);
    } else if (event.key === "Escape" && menu !== null) {
      event.preventDefault();
      setMenu(null);
    }
  };
  const menuKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      const open = menu;
      setMenu(null);
      if (open) {
        triggerRefs.current[open]?.focus();
      }
    } else if (moveMenuFocus(menuRef.current, event.key)) {
      event.preventDefault();
    }
  };
  const toggle = (id: MenuId) => setMenu((open) => (open === id ? null : id));

  return (
    <div className="codex-run-controls" ref={rootRef}>
      <span
        className="codex-run-controls__scope"
        title={appliesToNextTurn ? "These settings apply to the next queued turn" : "These settings apply to this task"}
      >
        {appliesToNextTurn ? "Next turn" : "This task"}
      </span>
      <button
        type="button"
        className="codex-run-controls__trigger codex-run-controls__trigger--access"
        aria-label={`Access mode: ${accessLabel}`}
        aria-haspopup="menu"
        aria-expanded={menu === "access"}
        disabled={disabled || capabilities.accessModes.length === 0}
        ref={(element) => {
          triggerRefs.current.access = element;
        }}
        onClick={() => toggle("access")}
        onKeyDown={triggerKeyDown("access")}
      >
        <span className="codex-run-controls__access-label">{accessLabel}</span>
      </button>
      <button
        type="button"
        className="codex-run-controls__trigger codex-run-controls__trigger--model"
        aria-label={`Model and reasoning: ${modelName}, ${effortLabel}`}
        aria-haspopup="menu"
        aria-expanded={menu === "model"}
        disabled={disabled || model === undefined}
        ref={(element) => {
          triggerRefs.current.model = element;
        }}
        onClick={() => toggle("model")}
        onKeyDown={triggerKeyDown("model")}
      >
        {modelLabel}
        {fastOn ? <span className="codex-run-controls__fast" aria-hidden="true">⚡</span> : null}
      </button>
      {menu === "access" ? (
        <div className="codex-run-controls__menu" role="menu" ref={menuRef} onKeyDown={menuKeyDown}>
          <p className="codex-run-controls__menu-title">{appliesToNextTurn ? "Access for next turn" : "Access for this task"}</p>
          {capabilities.accessModes.map((option) => (
            <button
              key={option.id}
              type="button"
              role="menuitemradio"
              data-menu-item=""
              aria-checked={option.id === normalized.accessMode}
              disabled={!option.allowed}
              className="codex-run-controls__option"
              onClick={() => chooseAccess(option.id)}
            >
              <span className="codex-run-controls__option-label">{option.label}</span>
              <span className="codex-run-controls__option-detail">{option.description}</span>
            </button>
          ))}
          <p className="codex-run-controls__menu-note">Full access always asks for confirmation before it is applied.</p>
        </div>
      ) : null}
      {menu === "model" && model ? (
        <div className="codex-run-controls__menu" role="menu" ref={menuRef} onKeyDown={menuKeyDown}>
          <p className="codex-run-controls__menu-title">Model</p>
          {visibleRunModels(capabilities).map((entry) => (
            <button
              key={entry.id}
              type="button"
              role="menuitemradio"
              data-menu-item=""
              aria-checked={entry === model}
              className="codex-run-controls__option"
              onClick={() => choose({ modelId: entry.id })}
            >
              <span className="codex-run-controls__option-label">{entry.displayName || entry.model}</span>
              {entry.hidden ? (
                <span className="codex-run-controls__option-tag">Current · hidden</span>
              ) : entry.isDefault ? (
                <span className="codex-run-controls__option-tag">Default</span>
              ) : null}
            </button>
          ))}
          <p className="codex-run-controls__menu-title">Reasoning</p>
          {model.supportedReasoningEfforts.map((effort) => (
            <button
              key={effort}
              type="button"
              role="menuitemradio"
              data-menu-item=""
              aria-checked={effort === normalized.reasoningEffort}
              className="codex-run-controls__option"
              onClick={() => choose({ reasoningEffort: effort })}
            >
              <span className="codex-run-controls__option-label">{reasoningEffortLabel(effort)}</span>
            </button>
          ))}
          {fastTier ? (
            <>
              <p className="codex-run-controls__menu-title">Speed</p>
              <button
                type="button"
                role="menuitemcheckbox"
                data-menu-item=""
                aria-checked={fastOn}
                aria-label={`Fast mode: ${fastOn ? "On" : "Off"}`}
                className="codex-run-controls__option codex-run-controls__switch"
                onClick={() => choose({ serviceTier: fastOn ? null : "fast" })}
              >
                <span className="codex-run-controls__option-label">{fastTier.name || "Fast"}</span>
                <span className="codex-run-controls__option-detail">
                  {fastTier.description || "Prioritize lower-latency Codex execution"}
                </span>
                <span className="codex-run-controls__switch-state">{fastOn ? "ON" : "OFF"}</span>
              </button>
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
