import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CodexAccessModeOption, CodexRunCapabilities, CodexRunConfig, ManagedCodexModelCapability } from "../../domain";
import { CodexRunControls, normalizeCodexRunConfig } from "./CodexRunControls";

function model(id: string, fields: Partial<ManagedCodexModelCapability> = {}): ManagedCodexModelCapability {
  return {
    id,
    model: `${id}-model`,
    displayName: id.toUpperCase(),
    hidden: false,
    isDefault: false,
    defaultReasoningEffort: "medium",
    supportedReasoningEfforts: ["low", "medium", "high"],
    defaultServiceTier: null,
    serviceTiers: [],
    ...fields,
  };
}

const FAST = [{ id: "fast", name: "Fast", description: "Quicker turns" }];

function access(allowed: Partial<Record<CodexAccessModeOption["id"], boolean>> = {}): CodexAccessModeOption[] {
  return [
    { id: "inherit", label: "Task access", description: "As the task has it", allowed: allowed.inherit ?? true },
    { id: "ask", label: "Ask", description: "Ask before acting", allowed: allowed.ask ?? true },
    { id: "full-access", label: "Full access", description: "No prompts", allowed: allowed["full-access"] ?? true },
  ];
}

function config(fields: Partial<CodexRunConfig> = {}): CodexRunConfig {
  return { modelId: "a", reasoningEffort: "medium", serviceTier: null, accessMode: "inherit", ...fields };
}

function capabilities(fields: Partial<CodexRunCapabilities> = {}): CodexRunCapabilities {
  return {
    models: [model("a", { serviceTiers: FAST }), model("b", { isDefault: true }), model("secret", { hidden: true })],
    current: config(),
    accessModes: access(),
    ...fields,
  };
}

describe("normalizeCodexRunConfig", () => {
  it.each<[string, CodexRunConfig, Partial<CodexRunCapabilities>, CodexRunConfig]>([
    ["a valid draft stays", config({ modelId: "b", reasoningEffort: "high" }), {}, config({ modelId: "b", reasoningEffort: "high" })],
    ["a model named by its model field keeps that id", config({ modelId: "b-model" }), {}, config({ modelId: "b-model" })],
    ["a model no longer offered becomes the current one", config({ modelId: "gone" }), { current: config({ modelId: "b" }) }, config({ modelId: "b" })],
    ["without a current model it becomes the default", config({ modelId: "gone" }), { current: config({ modelId: null }) }, config({ modelId: "b" })],
    ["without a default it becomes the first", config({ modelId: "gone" }), { models: [model("x"), model("y")], current: config({ modelId: null }) }, config({ modelId: "x" })],
    ["a hidden model other than the current is not offered", config({ modelId: "secret" }), {}, config({ modelId: "a" })],
    ["the current hidden model is offered", config({ modelId: "secret" }), { current: config({ modelId: "secret" }) }, config({ modelId: "secret" })],
    ["an unsupported effort becomes the default effort", config({ reasoningEffort: "ultra" }), {}, config({ reasoningEffort: "medium" })],
    [
      "an unsupported default effort gives the first supported one",
      config({ reasoningEffort: "ultra" }),
      { models: [model("a", { defaultReasoningEffort: "max", supportedReasoningEfforts: ["low", "high"] })] },
      config({ reasoningEffort: "low" }),
    ],
    ["a model without efforts has none", config(), { models: [model("a", { supportedReasoningEfforts: [] })] }, config({ reasoningEffort: null })],
    ["fast stays on a model with a fast tier", config({ serviceTier: "fast" }), {}, config({ serviceTier: "fast" })],
    ["fast goes on a model without one", config({ modelId: "b", serviceTier: "fast" }), {}, config({ modelId: "b", serviceTier: null })],
    ["a mode not allowed falls back to inherit", config({ accessMode: "ask" }), { accessModes: access({ ask: false, "full-access": false }) }, config()],
    [
      "a disallowed mode falls back to the current one when allowed",
      config({ accessMode: "full-access" }),
      { current: config({ accessMode: "ask" }), accessModes: access({ "full-access": false }) },
      config({ accessMode: "ask" }),
    ],
    ["no model at all", config(), { models: [] }, config({ modelId: null, reasoningEffort: null })],
    ["no mode offered keeps the requested one", config({ accessMode: "ask" }), { accessModes: [] }, config({ accessMode: "ask" })],
  ])("%s", (_name, value, fields, expected) => {
    expect(normalizeCodexRunConfig(value, capabilities(fields))).toEqual(expected);
  });
});

describe("the run controls", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("shows nothing for the first 140 ms of loading, then the loading text", () => {
    const view = render(<CodexRunControls value={config()} loading onChange={vi.fn()} onRequestFullAccess={vi.fn()} />);
    expect(screen.queryByText("Loading Codex controls…")).toBeNull();
    act(() => void vi.advanceTimersByTime(139));
    expect(screen.queryByText("Loading Codex controls…")).toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.getByText("Loading Codex controls…")).toBeTruthy();
    view.rerender(<CodexRunControls value={config()} capabilities={capabilities()} onChange={vi.fn()} onRequestFullAccess={vi.fn()} />);
    expect(screen.queryByText("Loading Codex controls…")).toBeNull();
  });

  it("reports a draft that left the capabilities in its normalized form", () => {
    const onChange = vi.fn();
    render(<CodexRunControls value={config({ modelId: "gone" })} capabilities={capabilities()} onChange={onChange} onRequestFullAccess={vi.fn()} />);
    expect(onChange).toHaveBeenCalledWith(config());
  });

  it("never applies Full access itself", () => {
    const onChange = vi.fn();
    const onRequestFullAccess = vi.fn();
    render(<CodexRunControls value={config()} capabilities={capabilities()} onChange={onChange} onRequestFullAccess={onRequestFullAccess} />);
    fireEvent.click(screen.getByRole("button", { name: "Access mode: Task access" }));
    expect(screen.getByText("Access for this task")).toBeTruthy();
    fireEvent.click(screen.getByRole("menuitemradio", { name: /Full access/ }));
    expect(onRequestFullAccess).toHaveBeenCalledWith(config({ accessMode: "full-access" }));
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("lists the hidden current model only, and the speed switch only for a fast tier", () => {
    const onChange = vi.fn();
    const view = render(
      <CodexRunControls
        value={config({ modelId: "secret" })}
        capabilities={capabilities({ current: config({ modelId: "secret" }) })}
        appliesToNextTurn
        onChange={onChange}
        onRequestFullAccess={vi.fn()}
      />,
    );
    expect(screen.getByText("Next turn")).toBeTruthy();
    const trigger = screen.getByRole("button", { name: "Model and reasoning: SECRET, Medium" });
    expect(trigger.textContent).toBe("Current · hidden · Medium");
    fireEvent.click(trigger);
    expect(screen.getAllByRole("menuitemradio").map((item) => item.textContent)).toEqual([
      "A",
      "BDefault",
      "SECRETCurrent · hidden",
      "Low",
      "Medium",
      "High",
    ]);
    expect(screen.queryByText("Speed")).toBeNull();
    view.rerender(<CodexRunControls value={config()} capabilities={capabilities()} onChange={onChange} onRequestFullAccess={vi.fn()} />);
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "Fast mode: Off" }));
    expect(onChange).toHaveBeenLastCalledWith(config({ serviceTier: "fast" }));
  });

  it("falls back to task defaults without capabilities and offers a retry", () => {
    const onRetry = vi.fn();
    render(<CodexRunControls value={config()} error="thread not loaded" onChange={vi.fn()} onRequestFullAccess={vi.fn()} onRetry={onRetry} />);
    expect(screen.getByText("Using task defaults").parentElement?.title).toBe("thread not loaded");
    fireEvent.click(screen.getByRole("button", { name: "Retry run controls" }));
    expect(onRetry).toHaveBeenCalledOnce();
  });
});
