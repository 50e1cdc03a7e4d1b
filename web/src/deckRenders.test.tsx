// The deck renders for a change it shows and for nothing else: the root's polls of unchanged data
// and the root's own values leave it as it was drawn.
import { act, cleanup, render } from "@testing-library/react";
import { Profiler, memo } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { desktopProject, identity, managedTask } from "./domain/testFixtures";
import { createShellControlPlane, createShellRuntime } from "./runtime";
import { liveBackend } from "./runtime/testFixtures";
import { useDesktopRoot, type DesktopRootView } from "./useDesktopRoot";
import { ProviderWidget, defaultCodexMicroPreferences, type ProviderWidgetProps } from "./widget";

const ALICE = identity("alice", 3);
const PREFERENCES = defaultCodexMicroPreferences();

// The deck counted: a render of its own or of anything inside it is one call of `rendered`.
function countedDeck(rendered: () => void) {
  return memo(function CountedDeck(props: ProviderWidgetProps) {
    return (
      <Profiler id="deck" onRender={rendered}>
        <ProviderWidget {...props} />
      </Profiler>
    );
  });
}

function mount() {
  const { backend, drain } = liveBackend(ALICE);
  drain.value = { events: [], tasks: [managedTask("t1", { identity: ALICE, state: "running" })] };
  backend.on("codex_desktop_projects", () => [desktopProject("p1", { state: "complete", completionMessage: "Done" })]);
  const runtime = createShellRuntime(backend.invoke);
  const control = createShellControlPlane(backend.invoke);
  const rendered = vi.fn();
  const Deck = countedDeck(rendered);
  const root: { view?: DesktopRootView } = {};
  function Page() {
    const view = useDesktopRoot({ runtime, control, workspace: () => Promise.resolve("/home/test") });
    root.view = view;
    return (
      <Deck
        codex={view.state.codex}
        activeCodexAccountId="alice"
        dataMode="live"
        preferences={PREFERENCES}
        managedSessionActive={view.managedSessionActive}
        taskSourcesLoaded={view.taskSourcesLoaded}
        activeManagedTaskId={view.activeManagedTaskId}
      />
    );
  }
  render(<Page />);
  return { backend, drain, rendered, root };
}

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the deck's renders", () => {
  it("are none for ten rounds of every loop whose data did not change", async () => {
    const { backend, rendered } = mount();
    await advance(4_000);
    expect(document.querySelector(".widget-slot--agent-2 .widget-keycap")?.getAttribute("aria-label")).toBe("Task 1 · Thinking");
    rendered.mockClear();
    const polls = backend.calls.length;
    await advance(10 * 500);
    expect(backend.calls.length).toBeGreaterThan(polls + 20);
    expect(rendered).toHaveBeenCalledTimes(0);
  });

  it("are none for a change of the root's own values, which the deck does not show", async () => {
    const { rendered, root } = mount();
    await advance(4_000);
    rendered.mockClear();
    act(() => root.view!.taskModel.toggleFast());
    expect(root.view!.fastEnabled).toBe(true);
    expect(rendered).toHaveBeenCalledTimes(0);
  });

  it("follow a poll that changes a task the deck shows", async () => {
    const { drain, rendered } = mount();
    await advance(4_000);
    rendered.mockClear();
    drain.value = { events: [], tasks: [managedTask("t1", { identity: ALICE, state: "complete" })] };
    await advance(1_000);
    expect(rendered).toHaveBeenCalled();
    const labels = [...document.querySelectorAll(".widget-keycap")].map((key) => key.getAttribute("aria-label"));
    expect(labels).toContain("Task 1 · Complete unread");
    expect(labels).not.toContain("Task 1 · Thinking");
  });
});
