import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CodexMicroSettings, SETTINGS_PRIVACY_TEXT, type CodexMicroSettingsProps } from "./CodexMicroSettings";
import { defaultCodexMicroPreferences, type CodexMicroPreferences } from "../preferences";

afterEach(cleanup);

function setup(overrides: Partial<CodexMicroSettingsProps> = {}) {
  const changes: CodexMicroPreferences[] = [];
  const preferences = overrides.preferences ?? defaultCodexMicroPreferences();
  const onClose = vi.fn();
  const view = render(
    <CodexMicroSettings
      preferences={preferences}
      onPreferencesChange={(next) => changes.push(next)}
      onClose={onClose}
      {...overrides}
    />,
  );
  return { changes, preferences, onClose, view };
}

// The one field a change touched, and its new value.
function changedFields(before: CodexMicroPreferences, after: CodexMicroPreferences) {
  return Object.keys(after).filter(
    (key) =>
      JSON.stringify(before[key as keyof CodexMicroPreferences]) !== JSON.stringify(after[key as keyof CodexMicroPreferences]),
  );
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) {
      await Promise.resolve();
    }
  });
}

describe("CodexMicroSettings", () => {
  it.each<[string, () => void, keyof CodexMicroPreferences, unknown]>([
    ["Dark", () => fireEvent.click(within(screen.getByRole("group", { name: "Color theme" })).getByText("Dark")), "theme", "dark"],
    ["Light", () => fireEvent.click(within(screen.getByRole("group", { name: "Color theme" })).getByText("Light")), "theme", "light"],
    ["Always on top", () => fireEvent.click(screen.getByRole("switch", { name: "Always on top" })), "alwaysOnTop", false],
    [
      "Bring forward for Working",
      () => fireEvent.click(within(screen.getByRole("group", { name: "Bring forward for" })).getByText("Working")),
      "attentionPeekStates",
      { ...defaultCodexMicroPreferences().attentionPeekStates, thinking: !defaultCodexMicroPreferences().attentionPeekStates.thinking },
    ],
    [
      "Alert visibility 5 seconds",
      () => fireEvent.click(within(screen.getByRole("group", { name: "Alert visibility" })).getByText("5 seconds")),
      "attentionDismissMode",
      "5s",
    ],
    [
      "Status sounds",
      () => fireEvent.click(screen.getByRole("switch", { name: "Status sounds" })),
      "statusSoundsEnabled",
      !defaultCodexMicroPreferences().statusSoundsEnabled,
    ],
    [
      "Sound alerts Error",
      () => fireEvent.click(within(screen.getByRole("group", { name: "Sound alerts" })).getByText("Error")),
      "statusSoundStates",
      { ...defaultCodexMicroPreferences().statusSoundStates, error: !defaultCodexMicroPreferences().statusSoundStates.error },
    ],
    ["Volume", () => fireEvent.change(screen.getByRole("slider", { name: "Volume" }), { target: { value: "37" } }), "statusSoundVolume", 37],
    [
      "Anonymous product analytics",
      () => fireEvent.click(screen.getByRole("switch", { name: "Anonymous product analytics" })),
      "anonymousAnalyticsEnabled",
      false,
    ],
  ])("%s edits exactly its field", (_name, act, field, value) => {
    const { changes, preferences } = setup();
    act();
    expect(changes).toHaveLength(1);
    expect(changedFields(preferences, changes[0]!)).toEqual([field]);
    expect(changes[0]![field]).toEqual(value);
  });

  it("shows the pressed state from the preferences and the volume as a percentage", () => {
    setup({ preferences: { ...defaultCodexMicroPreferences(), theme: "dark", statusSoundVolume: 64 } });
    const theme = screen.getByRole("group", { name: "Color theme" });
    expect(within(theme).getByText("Dark").getAttribute("aria-pressed")).toBe("true");
    expect(within(theme).getByText("System").getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByText("64%")).toBeTruthy();
  });

  it("cannot flip always on top while busy, and shows the host's feedback", () => {
    setup({ alwaysOnTopBusy: true, alwaysOnTopFeedback: "Applying always on top…" });
    expect(screen.getByRole<HTMLButtonElement>("switch", { name: "Always on top" }).disabled).toBe(true);
    expect(screen.getByText("Applying always on top…")).toBeTruthy();
  });

  it("leads to the accounts panel only with a host for it", () => {
    const onOpenAccounts = vi.fn();
    setup({ onOpenAccounts });
    fireEvent.click(screen.getByText("Account management"));
    expect(onOpenAccounts).toHaveBeenCalledTimes(1);
    cleanup();
    setup();
    expect((screen.getByText("Account management").closest("button") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each<[string, () => Promise<boolean>, string]>([
    ["saved", () => Promise.resolve(true), "Screenshot folder saved"],
    ["nothing chosen", () => Promise.resolve(false), "No folder selected"],
    ["a failure", () => Promise.reject(new Error("denied")), "Screenshot folder could not be saved"],
  ])("reports choosing a screenshot folder: %s", async (_name, configure, line) => {
    setup({ onConfigureScreenshotCandidateFolder: configure });
    fireEvent.click(screen.getByText("Choose"));
    expect(screen.getByText("Choosing screenshot folder…")).toBeTruthy();
    await settle();
    expect(screen.getByText(line)).toBeTruthy();
  });

  it.each<[string, () => Promise<boolean>, string]>([
    ["removed", () => Promise.resolve(true), "Screenshot folder removed"],
    ["not removed", () => Promise.resolve(false), "Screenshot folder was not removed"],
    ["a failure", () => Promise.reject(new Error("denied")), "Screenshot folder could not be removed"],
  ])("reports clearing the screenshot folder: %s", async (_name, clear, line) => {
    setup({ onClearScreenshotCandidateFolder: clear });
    fireEvent.click(screen.getByRole("button", { name: "Remove screenshot folder" }));
    expect(screen.getByText("Removing screenshot folder…")).toBeTruthy();
    await settle();
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("leaves out the folder and Input Monitoring rows without their functions", () => {
    setup({ inputMonitoringStatus: "denied" });
    expect(screen.queryByText("Screenshot folder")).toBeNull();
    expect(screen.queryByText("Input monitoring")).toBeNull();
  });

  it.each([
    ["granted", "Permission granted for global shortcuts"],
    ["denied", "Permission required for global shortcuts"],
    ["unknown", "Check macOS permission for global shortcuts"],
    ["something else", "Check macOS permission for global shortcuts"],
  ])("reads Input Monitoring %s", (status, text) => {
    setup({ inputMonitoringStatus: status, onRequestInputMonitoring: () => undefined });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each<[string, () => Promise<void>, string]>([
    ["opens", () => Promise.resolve(), "Input Monitoring settings opened"],
    ["fails", () => Promise.reject(new Error("no")), "Input Monitoring settings could not be opened"],
  ])("says when Input Monitoring settings %s", async (_name, request, line) => {
    setup({ onRequestInputMonitoring: request });
    fireEvent.click(screen.getByText("Open"));
    expect(screen.getByText("Opening Input Monitoring settings…")).toBeTruthy();
    await settle();
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("keeps one section open at a time and closes the open one when chosen again", () => {
    setup();
    fireEvent.click(screen.getByText("Shortcuts"));
    expect(screen.getByText("Global shortcuts")).toBeTruthy();
    fireEvent.click(screen.getByText("Privacy"));
    expect(screen.queryByText("Global shortcuts")).toBeNull();
    expect(screen.getByText(SETTINGS_PRIVACY_TEXT)).toBeTruthy();
    expect(SETTINGS_PRIVACY_TEXT).toContain("on this computer");
    fireEvent.click(screen.getByText("Terms"));
    expect(screen.queryByText(SETTINGS_PRIVACY_TEXT)).toBeNull();
    fireEvent.click(screen.getByText("Terms"));
    expect(screen.queryByText(/independent Codex companion/)).toBeNull();
  });

  it("marks two fields with the same shortcut in any case invalid and refuses to save", () => {
    setup();
    fireEvent.click(screen.getByText("Shortcuts"));
    fireEvent.click(screen.getByText("Software keys"));
    const first = screen.getByRole("textbox", { name: "Shortcut for key 1" });
    const second = screen.getByRole("textbox", { name: "Shortcut for key 2" });
    fireEvent.change(first, { target: { value: "CommandOrControl+Shift+K" } });
    fireEvent.change(second, { target: { value: "commandorcontrol+shift+k" } });
    expect(first.getAttribute("aria-invalid")).toBe("true");
    expect(second.getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByText<HTMLButtonElement>("Save shortcuts").disabled).toBe(true);
    fireEvent.change(second, { target: { value: "Shift" } });
    expect(second.getAttribute("aria-invalid")).toBe("true");
    expect(first.getAttribute("aria-invalid")).toBe("false");
  });

  it("saves normalized shortcuts in one change, a cleared field as none", () => {
    const preferences = defaultCodexMicroPreferences();
    preferences.widgetShortcuts["open-settings"] = "CommandOrControl+Shift+S";
    const { changes } = setup({ preferences });
    fireEvent.click(screen.getByText("Shortcuts"));
    expect(screen.getByText("Use modifiers such as CommandOrControl+Shift")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Shortcut for Open settings" }), { target: { value: "  " } });
    fireEvent.change(screen.getByRole("textbox", { name: "Shortcut for Hold to talk" }), {
      target: { value: " shift+commandorcontrol+space " },
    });
    fireEvent.click(screen.getByText("Save shortcuts"));
    expect(changes).toHaveLength(1);
    expect(changedFields(preferences, changes[0]!)).toEqual(["widgetShortcuts"]);
    expect(changes[0]!.widgetShortcuts["open-settings"]).toBeNull();
    const saved = changes[0]!.widgetShortcuts["hold-to-talk"];
    expect(saved).toMatch(/^CommandOrControl\+Shift\+Space$/);
    expect(screen.getByRole<HTMLInputElement>("textbox", { name: "Shortcut for Hold to talk" }).value).toBe(saved);
    expect(screen.getByText("Shortcuts saved")).toBeTruthy();
    // Editing again puts the hint back.
    fireEvent.change(screen.getByRole("textbox", { name: "Shortcut for Open settings" }), { target: { value: "F9" } });
    expect(screen.queryByText("Shortcuts saved")).toBeNull();
  });

  it("turns global shortcuts on and off at once", () => {
    const { changes } = setup();
    fireEvent.click(screen.getByText("Shortcuts"));
    fireEvent.click(screen.getByRole("checkbox"));
    expect(changes[0]!.globalShortcutsEnabled).toBe(!defaultCodexMicroPreferences().globalShortcutsEnabled);
  });

  it("closes on Escape and by its close button", () => {
    const { onClose } = setup({ variant: "widget" });
    const dialog = screen.getByRole("dialog", { name: "Wrenfold settings" });
    expect(dialog.getAttribute("tabindex")).toBe("-1");
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Close settings" }));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(screen.getByText("LOCAL-FIRST · ACCOUNT SECRETS STAY WITH CODEX")).toBeTruthy();
  });
});
