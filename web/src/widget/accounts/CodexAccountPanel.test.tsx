import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CAPABILITIES, account, identity, redactedAccount, usage } from "../../domain/testFixtures";
import type { CodexProfileLoginDto, ProfileSelectionFeedbackDto, RedactedAccountDto, UsageSnapshotDto } from "../../domain";
import {
  CodexAccountPanel,
  PROFILE_LOGIN_POLL_MS,
  accountDisplayName,
  accountErrorText,
  type CodexAccountPanelProps,
} from "./CodexAccountPanel";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function saved(id: string, fields: Partial<RedactedAccountDto> = {}): RedactedAccountDto {
  return { ...redactedAccount(account(id, `Account ${id}`)), ...fields };
}

const companion = (id: string) =>
  saved(id, {
    kind: "codex_system_companion",
    label: "Current Codex account",
    emailMasked: "s***@example.com",
    capabilities: { ...CAPABILITIES, switchStrategy: "observed_profile_selection" },
  });

function codexOf(accounts: RedactedAccountDto[], usageByAccount: Record<string, UsageSnapshotDto> = {}) {
  return {
    accounts,
    accountIdentities: Object.fromEntries(accounts.map((entry) => [entry.id, identity(entry.id)])),
    usageByAccount,
  };
}

function renderPanel(overrides: Partial<CodexAccountPanelProps> = {}) {
  const onClose = vi.fn();
  const props: CodexAccountPanelProps = {
    codex: codexOf([saved("alice"), saved("bob")]),
    activeCodexAccountId: "alice",
    dataMode: "live",
    onClose,
    ...overrides,
  };
  const view = render(<CodexAccountPanel {...props} />);
  return { ...view, onClose, props, rerenderWith: (next: Partial<CodexAccountPanelProps>) => view.rerender(<CodexAccountPanel {...props} {...next} />) };
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 6; i += 1) {
      await Promise.resolve();
    }
  });
}

const feedback = () => document.querySelector(".widget-account-panel__feedback")?.textContent;

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("accountDisplayName", () => {
  it.each([
    ["Current Codex account 2", "c***@example.com", "c***@example.com"],
    ["codex ACCOUNT", " m***@example.com ", "m***@example.com"],
    ["Codex account 3", null, "Codex account 3"],
    ["  ", null, "Codex account"],
    ["Work", "w***@example.com", "Work"],
    ["", "w***@example.com", "w***@example.com"],
    ["My codex account", "x***@example.com", "My codex account"],
  ])("names %j with %j as %j", (label, emailMasked, expected) => {
    expect(accountDisplayName({ label, emailMasked })).toBe(expected);
  });
});

describe("accountErrorText", () => {
  it.each<[unknown, string]>([
    ["profile is busy", "profile is busy"],
    [new Error("sign-in timed out"), "sign-in timed out"],
    [{ code: "conflict", message: "account already exists" }, "account already exists"],
    ["x".repeat(240), "x".repeat(240)],
    ["x".repeat(300), "fallback"],
    ["", "fallback"],
    ["line\nbreak", "fallback"],
    [{ code: "internal" }, "fallback"],
    [42, "fallback"],
  ])("shows %j as %j", (error, expected) => {
    expect(accountErrorText(error, "fallback")).toBe(expected);
  });
});

describe("CodexAccountPanel rows", () => {
  it("lists the active account first with its meters, levels and statuses", () => {
    const bobUsage: UsageSnapshotDto = {
      ...usage(identity("bob"), "provider_account"),
      windows: [
        { limitId: "p", displayName: "5h", usedRatio: 1.3, windowSeconds: 1, resetsAt: null, limitReached: true },
        { limitId: "w", displayName: "Weekly", usedRatio: 0.6, windowSeconds: 1, resetsAt: null, limitReached: false },
        { limitId: "x", displayName: "Hidden", usedRatio: null, windowSeconds: 1, resetsAt: null, limitReached: false },
      ],
      isStale: true,
      isCached: true,
    };
    renderPanel({
      codex: codexOf([saved("bob"), saved("alice")], { bob: bobUsage, alice: usage(identity("alice"), "provider_account") }),
      onAccountSelect: vi.fn(),
    });
    const rows = screen.getAllByRole("button", { name: /example\.com/ });
    expect(rows[0]!.getAttribute("aria-label")).toBe("Account alice · plus · alice@example.com · active account");
    expect(rows[1]!.getAttribute("aria-label")).toBe("Switch to Account bob · plus · bob@example.com");
    expect(within(rows[0]!).getByText("ACTIVE")).toBeTruthy();
    expect(within(rows[1]!).getByText("SWITCH")).toBeTruthy();
    const critical = screen.getByRole("meter", { name: "Account bob 5h: 0% remaining" });
    expect(critical.dataset.level).toBe("critical");
    expect(critical.style.getPropertyValue("--account-usage-percent")).toBe("0%");
    expect(screen.getByRole("meter", { name: "Account bob Weekly: 40% remaining" }).dataset.level).toBe("low");
    expect(screen.getByRole("meter", { name: "Account alice 5h: 75% remaining" }).dataset.level).toBe("healthy");
    expect(screen.queryByText("Hidden")).toBeNull();
    expect(within(rows[1]!).getByText("Last verified · may be stale · cached")).toBeTruthy();
    expect(within(rows[0]!).getByText("Verified usage")).toBeTruthy();
    expect(feedback()).toBe("Choose an account to switch the active Codex route");
  });

  it("reads a lone account as the only selectable profile", () => {
    renderPanel({ codex: codexOf([saved("alice")]), onAccountSelect: vi.fn() });
    expect(screen.getByText("ACTIVE")).toBeTruthy();
    expect(screen.getByText("Usage unavailable")).toBeTruthy();
    expect(feedback()).toBe("This is the only selectable Codex profile");
  });

  it("names a companion account by its address and says it is not stored", () => {
    renderPanel({ codex: codexOf([saved("alice"), companion("system")]), onAccountSelect: vi.fn() });
    expect(screen.getByText("s***@example.com")).toBeTruthy();
    expect(screen.getByText("System Codex session · not stored or removed by Wrenfold")).toBeTruthy();
  });

  it.each<[string, Partial<CodexAccountPanelProps>, string, string]>([
    ["without a select handler", {}, "READ ONLY", " · switching unavailable"],
    ["while the shell's feedback is pending", { accountSelectionFeedback: { state: "pending", message: "Verifying managed profile…" } }, "WAIT", " · temporarily unavailable"],
  ])("shows the other row %s", (_name, overrides, status, suffix) => {
    renderPanel({ onAccountSelect: "accountSelectionFeedback" in overrides ? vi.fn() : undefined, ...overrides });
    const row = screen.getByRole("button", { name: `Account bob · plus · bob@example.com${suffix}` });
    expect(within(row).getByText(status)).toBeTruthy();
    expect((row as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows why Codex cannot be used above the accounts, and nothing while it can", () => {
    const problem = "Codex 0.144.6 at /usr/bin/codex is signed out: sign in to Codex to use it";
    const { rerenderWith } = renderPanel({ codex: { ...codexOf([companion("current")]), problem } });
    expect(document.querySelector(".widget-account-panel__problem")?.textContent).toBe(problem);
    rerenderWith({ codex: codexOf([companion("current")]) });
    expect(document.querySelector(".widget-account-panel__problem")).toBeNull();
  });

  it("shows no placeholder accounts", () => {
    renderPanel({ codex: codexOf([]) });
    expect(screen.getByText("No verified Codex account")).toBeTruthy();
    expect(screen.getByText("Connect an account to show its real profile and usage.")).toBeTruthy();
    expect(feedback()).toBe("No preview or placeholder accounts are shown in the desktop app");
  });
});

describe("CodexAccountPanel switching", () => {
  it("switches after the confirmation, relaunches, and reports success", async () => {
    const onAccountSelect = vi.fn(() => Promise.resolve());
    const onCodexDesktopRelaunch = vi.fn(() => Promise.resolve());
    renderPanel({ onAccountSelect, onCodexDesktopRelaunch });
    fireEvent.click(screen.getByRole("button", { name: /^Switch to Account bob/ }));
    const dialog = screen.getByRole("alertdialog", { name: "Confirm account switch" });
    expect(within(dialog).getByText("Switch from Account alice to Account bob?")).toBeTruthy();
    expect(within(dialog).getByText(/quit and reopen Codex Desktop/)).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.click(within(dialog).getByText("Allow · switch Codex Desktop"));
    await settle();
    const payload = { ...identity("bob"), selectionScope: "managed-profile" };
    expect(onAccountSelect).toHaveBeenCalledWith(payload);
    expect(onCodexDesktopRelaunch).toHaveBeenCalledWith(payload);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(feedback()).toBe("Wrenfold switched · Codex Desktop updated");
  });

  it("keeps the confirmation when the switch fails, and closes it when only the relaunch does", async () => {
    const onAccountSelect = vi.fn().mockRejectedValueOnce(new Error("stale identity")).mockResolvedValue(undefined);
    const onCodexDesktopRelaunch = vi.fn().mockRejectedValue(new Error("no desktop app"));
    renderPanel({ onAccountSelect, onCodexDesktopRelaunch });
    fireEvent.click(screen.getByRole("button", { name: /^Switch to Account bob/ }));
    fireEvent.click(screen.getByText("Allow · switch Codex Desktop"));
    await settle();
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect(feedback()).toBe("Switch not confirmed · refreshing account state");
    fireEvent.click(screen.getByText("Allow · switch Codex Desktop"));
    await settle();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(feedback()).toBe("Wrenfold switched · Codex Desktop could not restart");
  });

  it("runs one switch at a time and refuses to close while it runs", async () => {
    const pending = deferred<void>();
    const onAccountSelect = vi.fn(() => pending.promise);
    const { onClose } = renderPanel({ onAccountSelect });
    fireEvent.click(screen.getByRole("button", { name: /^Switch to Account bob/ }));
    expect(within(screen.getByRole("alertdialog")).getByText(/deactivate the current route/)).toBeTruthy();
    fireEvent.click(screen.getByText("Switch account"));
    fireEvent.click(screen.getByText("Switching…"));
    expect(onAccountSelect).toHaveBeenCalledTimes(1);
    expect(screen.getByText<HTMLButtonElement>("Cancel").disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Close Codex accounts" }));
    expect(onClose).not.toHaveBeenCalled();
    expect(feedback()).toBe("Wait for the account switch to finish");
    pending.resolve();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Close Codex accounts" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  // The widget holds its queued prompts on this signal, so it must end however the switch ends.
  it.each<[string, Partial<CodexAccountPanelProps>, boolean]>([
    ["a confirmed switch", { onAccountSelect: () => Promise.resolve() }, false],
    ["a refused switch", { onAccountSelect: () => Promise.reject(new Error("stale")) }, false],
    ["a failed relaunch", { onAccountSelect: () => Promise.resolve(), onCodexDesktopRelaunch: () => Promise.reject(new Error("x")) }, false],
    ["a panel closed under a running switch", {}, true],
  ])("tells the host when %s starts and ends", async (_name, handlers, unmount) => {
    const pending = deferred<void>();
    const onSwitchBusyChange = vi.fn();
    const view = renderPanel({ onAccountSelect: () => pending.promise, ...handlers, onSwitchBusyChange });
    fireEvent.click(screen.getByRole("button", { name: /^Switch to Account bob/ }));
    fireEvent.click(screen.getByRole("button", { name: /Switch account|Allow · switch Codex Desktop/ }));
    expect(onSwitchBusyChange.mock.calls).toEqual([[true]]);
    if (unmount) {
      view.unmount();
      pending.resolve();
    }
    await settle();
    expect(onSwitchBusyChange.mock.calls).toEqual([[true], [false]]);
  });

  it("starts nothing when the host refuses the switch, and shows why", async () => {
    const onAccountSelect = vi.fn();
    const onSwitchBusyChange = vi.fn();
    renderPanel({ onAccountSelect, onSwitchBusyChange, switchRefusal: () => "Wait for the current prompt delivery before switching accounts" });
    fireEvent.click(screen.getByRole("button", { name: /^Switch to Account bob/ }));
    fireEvent.click(screen.getByText("Switch account"));
    await settle();
    expect(onAccountSelect).not.toHaveBeenCalled();
    expect(onSwitchBusyChange).not.toHaveBeenCalled();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(feedback()).toBe("Wait for the current prompt delivery before switching accounts");
  });

  it("explains a switch to the system session without a relaunch", () => {
    renderPanel({ codex: codexOf([saved("alice"), companion("system")]), onAccountSelect: vi.fn() });
    fireEvent.click(screen.getByRole("button", { name: /^Switch to s\*\*\*@example\.com/ }));
    expect(screen.getByText(/already signed-in system Codex session/)).toBeTruthy();
  });

  it("takes the shell's confirmed switch as its success line", () => {
    const { rerenderWith } = renderPanel({ onAccountSelect: vi.fn() });
    const done: ProfileSelectionFeedbackDto = { state: "success", message: "" };
    rerenderWith({ accountSelectionFeedback: { state: "pending", message: "Verifying managed profile…" } });
    rerenderWith({ accountSelectionFeedback: done });
    expect(feedback()).toBe("Active Codex account updated");
  });
});

describe("CodexAccountPanel sign-in", () => {
  beforeEach(() => vi.useFakeTimers());

  async function startSignIn(props: Partial<CodexAccountPanelProps>) {
    const view = renderPanel(props);
    fireEvent.click(screen.getByText("Add account"));
    const dialog = screen.getByRole("alertdialog", { name: "Confirm account login" });
    expect(within(dialog).getByText("Connect another Codex account?")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("Continue to sign in"));
    await settle();
    return view;
  }

  it("polls every 900 ms, one poll at a time, until the sign-in succeeds", async () => {
    const onBeginProfileLogin = vi.fn(() => Promise.resolve<CodexProfileLoginDto>({ accountId: "new", status: "browser_opened" }));
    const polls: ReturnType<typeof deferred<CodexProfileLoginDto>>[] = [];
    const onPollProfileLogin = vi.fn(() => {
      const reply = deferred<CodexProfileLoginDto>();
      polls.push(reply);
      return reply.promise;
    });
    const onProfilesChanged = vi.fn();
    await startSignIn({ onBeginProfileLogin, onPollProfileLogin, onProfilesChanged });
    expect(onBeginProfileLogin).toHaveBeenCalledWith("Codex account 3");
    expect(screen.getByText("Add account", { selector: "h2" })).toBeTruthy();
    expect(feedback()).toBe("Complete sign-in in your browser");
    await act(() => vi.advanceTimersByTimeAsync(PROFILE_LOGIN_POLL_MS - 1));
    expect(onPollProfileLogin).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(onPollProfileLogin).toHaveBeenCalledWith("new");
    // No second poll while the first is unanswered.
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(onPollProfileLogin).toHaveBeenCalledTimes(1);
    polls[0]!.resolve({ accountId: "new", status: "pending" });
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(PROFILE_LOGIN_POLL_MS));
    expect(onPollProfileLogin).toHaveBeenCalledTimes(2);
    polls[1]!.resolve({ accountId: "new", status: "succeeded" });
    await settle();
    expect(feedback()).toBe("Codex account added · Codex Desktop updated");
    expect(onProfilesChanged).toHaveBeenCalledTimes(1);
    expect(screen.getByText("View active account")).toBeTruthy();
  });

  it.each<[string, () => Promise<CodexProfileLoginDto>, string, number]>([
    ["cancelled", () => Promise.resolve({ accountId: "new", status: "cancelled" }), "Codex login was not completed", 0],
    ["failed", () => Promise.resolve({ accountId: "new", status: "failed" }), "Codex login was not completed", 0],
    ["a failed poll", () => Promise.reject(new Error("x".repeat(300))), "Codex login or automatic account switch failed", 1],
    ["a failed poll with its text", vi.fn().mockRejectedValue("auth server unreachable"), "auth server unreachable", 1],
  ])("ends the sign-in on %s", async (_name, poll, line, refreshes) => {
    const onProfilesChanged = vi.fn();
    await startSignIn({
      onBeginProfileLogin: () => Promise.resolve({ accountId: "new", status: "browser_opened" }),
      onPollProfileLogin: poll,
      onProfilesChanged,
    });
    await act(() => vi.advanceTimersByTimeAsync(PROFILE_LOGIN_POLL_MS));
    await settle();
    expect(feedback()).toBe(line);
    expect(onProfilesChanged).toHaveBeenCalledTimes(refreshes);
    expect(screen.getByText("Try sign-in again")).toBeTruthy();
  });

  it.each<[string, () => Promise<CodexProfileLoginDto>, string]>([
    ["a reply that is not browser_opened", () => Promise.resolve({ accountId: "new", status: "pending" }), "Codex login could not start"],
    ["a refusal with its text", vi.fn().mockRejectedValue({ code: "conflict", message: "A sign-in is already running" }), "A sign-in is already running"],
  ])("reports %s from the start", async (_name, begin, line) => {
    await startSignIn({ onBeginProfileLogin: begin, onPollProfileLogin: vi.fn() });
    expect(feedback()).toBe(line);
  });

  it("with no Codex says first that the sign-in could not start and why, and claims no browser opened", async () => {
    const problem = "Codex was not found: looked in /home/u/.local/bin, /usr/local/bin and /usr/bin";
    const onProfilesChanged = vi.fn();
    const begin = vi.fn().mockRejectedValue({ code: "runtime_unavailable", message: "The supported Codex CLI could not be started." });
    await startSignIn({
      codex: { ...codexOf([saved("alice")]), problem },
      onBeginProfileLogin: begin,
      onPollProfileLogin: vi.fn(),
      onProfilesChanged,
    });
    const body = document.querySelector(".widget-account-panel__body")!;
    expect(body.textContent).not.toMatch(/has opened/);
    expect(body.querySelector("p")?.textContent).toBe("The supported Codex CLI could not be started.");
    expect(body.querySelector(".widget-account-panel__problem")?.textContent).toBe(problem);
    // The backend looked at Codex again; the page asks for the snapshot that says so.
    expect(onProfilesChanged).toHaveBeenCalledTimes(1);
  });

  it("says the browser opened only once the sign-in reached it", async () => {
    const opening = deferred<CodexProfileLoginDto>();
    await startSignIn({ onBeginProfileLogin: () => opening.promise, onPollProfileLogin: vi.fn(() => new Promise<CodexProfileLoginDto>(() => {})) });
    expect(feedback()).toBe("Opening official Codex login…");
    expect(document.querySelector(".widget-account-panel__body")!.textContent).not.toMatch(/has opened/);
    opening.resolve({ accountId: "new", status: "browser_opened" });
    await settle();
    expect(document.querySelector(".widget-account-panel__explanation")?.textContent).toMatch(/has opened in your browser/);
  });

  it("cancels a pending sign-in and will not close while it is pending", async () => {
    const onCancelProfileLogin = vi.fn().mockRejectedValueOnce(new Error("busy")).mockResolvedValue({});
    const onPollProfileLogin = vi.fn(() => Promise.resolve<CodexProfileLoginDto>({ accountId: "new", status: "pending" }));
    const { onClose } = await startSignIn({
      onBeginProfileLogin: () => Promise.resolve({ accountId: "new", status: "browser_opened" }),
      onPollProfileLogin,
      onCancelProfileLogin,
    });
    fireEvent.keyDown(screen.getByRole("dialog", { name: "Codex accounts" }), { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    expect(feedback()).toBe("Complete or cancel the official sign-in first");
    fireEvent.click(screen.getByText("Cancel sign-in"));
    await settle();
    expect(feedback()).toBe("Codex login cancellation failed");
    expect(onCancelProfileLogin).toHaveBeenCalledWith("new");
    // After the failed cancel the sign-in no longer polls; try again from the start.
    fireEvent.click(screen.getByText("Try sign-in again"));
    fireEvent.click(screen.getByText("Continue to sign in"));
    await settle();
    fireEvent.click(screen.getByText("Cancel sign-in"));
    await settle();
    expect(feedback()).toBe("Sign-in cancelled");
    const polled = onPollProfileLogin.mock.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(onPollProfileLogin).toHaveBeenCalledTimes(polled);
  });
});

describe("CodexAccountPanel removal", () => {
  it("removes a managed account after the confirmation", async () => {
    const onDeleteProfile = vi.fn(() => Promise.resolve());
    const onProfilesChanged = vi.fn();
    renderPanel({ codex: codexOf([saved("alice"), saved("bob"), companion("system")]), onDeleteProfile, onProfilesChanged });
    fireEvent.click(screen.getByRole("button", { name: "Edit saved accounts" }));
    expect(screen.queryByText("ACTIVE")).toBeNull();
    expect(screen.getByRole("button", { name: "Account bob · plus · bob@example.com · edit mode" })).toBeTruthy();
    // The system session has no Remove button.
    expect(screen.getAllByRole("button", { name: /^Remove / }).map((button) => button.getAttribute("aria-label"))).toEqual([
      "Remove Account alice",
      "Remove Account bob",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Remove Account bob" }));
    const dialog = screen.getByRole("alertdialog", { name: "Confirm account removal" });
    expect(within(dialog).getByText("Remove Account bob?")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("Remove account"));
    await settle();
    expect(onDeleteProfile).toHaveBeenCalledWith("bob");
    expect(onProfilesChanged).toHaveBeenCalledTimes(1);
    expect(feedback()).toBe("Saved Codex account removed");
    fireEvent.click(screen.getByRole("button", { name: "Done editing saved accounts" }));
    expect(screen.getByText("ACTIVE")).toBeTruthy();
  });

  it.each<[unknown, string]>([
    [{ code: "conflict", message: "Profile has running tasks" }, "Profile has running tasks"],
    [{ code: "internal" }, "Archive this profile's Wrenfold-managed tasks before removing it"],
  ])("shows a failed removal", async (error, line) => {
    renderPanel({ onDeleteProfile: vi.fn().mockRejectedValue(error) });
    fireEvent.click(screen.getByRole("button", { name: "Edit saved accounts" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove Account bob" }));
    fireEvent.click(screen.getByText("Remove account"));
    await settle();
    expect(feedback()).toBe(line);
  });

  it("offers no editing outside live data", () => {
    renderPanel({ dataMode: "preview", onDeleteProfile: vi.fn() });
    expect(screen.queryByRole("button", { name: "Edit saved accounts" })).toBeNull();
  });

  it("closes a confirmation on Escape before the panel itself", () => {
    const { onClose } = renderPanel({ onDeleteProfile: vi.fn() });
    fireEvent.click(screen.getByRole("button", { name: "Edit saved accounts" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove Account bob" }));
    const panel = screen.getByRole("dialog", { name: "Codex accounts" });
    fireEvent.keyDown(panel, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(panel, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
