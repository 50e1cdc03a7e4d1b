import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const ATTRIBUTION = "3f2b8c1e-7d4a-4b9e-a1c2-5e6f7a8b9c0d";
const LATER = "5d1c2b3a-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
const QUEUE_KEY = "wrenfold.product-analytics.queue.v1";

// Each test gets the page's shared instance afresh, as a new window would.
async function freshPage() {
  vi.resetModules();
  const telemetry = await import("./index");
  return telemetry;
}

function storedNames(): string[] {
  const text = localStorage.getItem(QUEUE_KEY);
  return text === null ? [] : (JSON.parse(text) as { name: string }[]).map((event) => event.name);
}

function fakeShell(current: unknown) {
  const handlers: ((payload: unknown) => void)[] = [];
  const removed = vi.fn();
  return {
    shell: {
      currentLinks: () => Promise.resolve(current),
      listen: (_event: string, handler: (payload: unknown) => void) => {
        handlers.push(handler);
        return Promise.resolve(removed);
      },
    },
    open: (links: string[]) => handlers.forEach((handler) => handler(links)),
    removed,
    handlers,
  };
}

beforeEach(() => {
  localStorage.clear();
  vi.stubGlobal("fetch", vi.fn());
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the page's shared analytics", () => {
  it("does nothing before it is enabled, and disabling first creates no installation id", async () => {
    const { configureProductAnalytics, trackProductEvent } = await freshPage();
    trackProductEvent("app_open");
    configureProductAnalytics(false);
    expect(localStorage.length).toBe(0);
  });

  it("claims a link that arrived before analytics was enabled as soon as it is", async () => {
    const { configureProductAnalytics, initializeProductAnalyticsAttribution } = await freshPage();
    const { shell } = fakeShell([`wrenfold://attribution/${ATTRIBUTION}`]);
    await initializeProductAnalyticsAttribution(shell);
    expect(storedNames()).toEqual([]);
    configureProductAnalytics(true);
    expect(storedNames()).toEqual(["attribution_claimed"]);
    configureProductAnalytics(false);
    configureProductAnalytics(true);
    expect(storedNames()).toEqual([]);
  });

  it("claims each id once, the ones that opened the app and the ones opened later", async () => {
    const { configureProductAnalytics, initializeProductAnalyticsAttribution } = await freshPage();
    configureProductAnalytics(true);
    const page = fakeShell([`wrenfold://attribution/${ATTRIBUTION}`, "wrenfold://open/7"]);
    await initializeProductAnalyticsAttribution(page.shell);
    page.open([`wrenfold://attribution/${ATTRIBUTION}`]);
    page.open([`wrenfold://attribution/${LATER}`, "wrenfold://attribution/not-a-uuid"]);
    const queue = JSON.parse(localStorage.getItem(QUEUE_KEY)!) as { name: string; attributionId?: string }[];
    expect(queue.map((event) => [event.name, event.attributionId])).toEqual([
      ["attribution_claimed", ATTRIBUTION],
      ["attribution_claimed", LATER],
    ]);
  });

  it("keeps its events when the build names no endpoint, and never calls fetch", async () => {
    vi.useFakeTimers();
    const { configureProductAnalytics, trackProductEvent } = await freshPage();
    configureProductAnalytics(true);
    trackProductEvent("app_open", { presentation: "management" });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(fetch).not.toHaveBeenCalled();
    expect(storedNames()).toEqual(["app_open"]);
  });

  it("replaces an earlier listener and survives a shell that fails", async () => {
    const { initializeProductAnalyticsAttribution } = await freshPage();
    const first = fakeShell(null);
    await initializeProductAnalyticsAttribution(first.shell);
    await initializeProductAnalyticsAttribution(fakeShell(null).shell);
    expect(first.removed).toHaveBeenCalledTimes(1);
    await expect(
      initializeProductAnalyticsAttribution({
        currentLinks: () => Promise.reject(new Error("no deep-link service")),
        listen: () => Promise.reject(new Error("no events")),
      }),
    ).resolves.toBeUndefined();
  });
});
