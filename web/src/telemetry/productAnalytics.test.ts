import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  PRODUCT_ANALYTICS_ATTRIBUTION_KEY,
  PRODUCT_ANALYTICS_INSTALLATION_KEY,
  PRODUCT_ANALYTICS_QUEUE_KEY,
  createFetchAnalyticsTransport,
  createProductAnalytics,
  parseProductAttributionUrl,
  type ProductAnalyticsEvent,
  type ProductAnalyticsPayload,
  type ProductAnalyticsStorage,
} from "./productAnalytics";

const ATTRIBUTION = "3f2b8c1e-7d4a-4b9e-a1c2-5e6f7a8b9c0d";
const OTHER_ATTRIBUTION = "9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D";

class MemoryStorage implements ProductAnalyticsStorage {
  readonly items = new Map<string, string>();
  failWrites = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) {
      throw new Error("quota exceeded");
    }
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  queue(): ProductAnalyticsEvent[] {
    const text = this.items.get(PRODUCT_ANALYTICS_QUEUE_KEY);
    return text === undefined ? [] : (JSON.parse(text) as ProductAnalyticsEvent[]);
  }
}

// A transport whose uploads the test settles one at a time.
class FakeTransport {
  readonly payloads: ProductAnalyticsPayload[] = [];
  private settles: { resolve: () => void; reject: (error: Error) => void }[] = [];
  readonly send = (payload: ProductAnalyticsPayload) => {
    this.payloads.push(payload);
    return new Promise<void>((resolve, reject) => this.settles.push({ resolve, reject }));
  };
  async succeed() {
    this.settles.shift()?.resolve();
    await flushPromises();
  }
  async fail() {
    this.settles.shift()?.reject(new Error("HTTP 503"));
    await flushPromises();
  }
}

async function flushPromises() {
  for (let i = 0; i < 5; i += 1) {
    await Promise.resolve();
  }
}

function setup(storage = new MemoryStorage(), idPrefix = "uuid") {
  let counter = 0;
  const transport = new FakeTransport();
  const analytics = createProductAnalytics({
    storage,
    transport: transport.send,
    randomUUID: () => `${idPrefix}-${++counter}`,
    appVersion: "0.1.0",
    platform: "linux",
    now: () => 1_700_000_000_000 + counter,
  });
  return { analytics, storage, transport };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("createProductAnalytics", () => {
  it("makes and keeps an installation id, and a fresh session id per instance", () => {
    const storage = new MemoryStorage();
    const first = setup(storage);
    expect(storage.getItem(PRODUCT_ANALYTICS_INSTALLATION_KEY)).toBe("uuid-1");
    first.analytics.setEnabled(true);
    first.analytics.track("app_open", { presentation: "widget" });
    const second = setup(storage);
    second.analytics.setEnabled(true);
    second.analytics.track("app_open", { presentation: "management" });
    const [a, b] = storage.queue();
    expect(a!.installationId).toBe("uuid-1");
    expect(b!.installationId).toBe("uuid-1");
    expect(a!.sessionId).not.toBe(b!.sessionId);
  });

  it("writes an event's members in their order, the surface first among the properties", () => {
    const { analytics, storage } = setup();
    analytics.setAttributionId(ATTRIBUTION);
    analytics.setEnabled(true);
    analytics.track("follow_up_sent", { taskSource: "managed", entryPoint: "detail", inputMode: "voice" });
    const [event] = storage.queue();
    expect(Object.keys(event!)).toEqual([
      "schemaVersion",
      "eventId",
      "installationId",
      "attributionId",
      "sessionId",
      "name",
      "appVersion",
      "platform",
      "occurredAtUnixMs",
      "properties",
    ]);
    expect(event).toMatchObject({
      schemaVersion: 1,
      attributionId: ATTRIBUTION,
      name: "follow_up_sent",
      appVersion: "0.1.0",
      platform: "linux",
    });
    expect(Object.keys(event!.properties)).toEqual(["surface", "taskSource", "entryPoint", "inputMode"]);
    expect(typeof event!.occurredAtUnixMs).toBe("number");
  });

  it("stores nothing while disabled, and turning it off removes the stored queue", async () => {
    const { analytics, storage, transport } = setup();
    analytics.track("app_open");
    expect(storage.getItem(PRODUCT_ANALYTICS_QUEUE_KEY)).toBeNull();
    analytics.setEnabled(true);
    analytics.track("app_open");
    analytics.track("account_added", { entryPoint: "account-panel" });
    expect(storage.queue()).toHaveLength(2);
    analytics.setEnabled(false);
    expect(storage.getItem(PRODUCT_ANALYTICS_QUEUE_KEY)).toBeNull();
    expect(analytics.pendingCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(transport.payloads).toEqual([]);
  });

  it("sends 25 events as a batch of 20 after 250 ms and the other 5 with the next flush", async () => {
    const { analytics, storage, transport } = setup();
    analytics.setEnabled(true);
    for (let i = 0; i < 25; i += 1) {
      analytics.track("task_attention_presented", { taskState: "complete", taskSource: "codex-desktop" });
    }
    await vi.advanceTimersByTimeAsync(249);
    expect(transport.payloads).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(transport.payloads).toHaveLength(1);
    const firstBatch = transport.payloads[0]!.events;
    expect(firstBatch).toHaveLength(20);
    // An event tracked during the upload stays when the batch leaves.
    analytics.track("app_open");
    await transport.succeed();
    expect(analytics.pendingCount()).toBe(6);
    expect(storage.queue().map((event) => event.eventId)).not.toContain(firstBatch[0]!.eventId);
    await vi.advanceTimersByTimeAsync(250);
    expect(transport.payloads[1]!.events).toHaveLength(6);
    await transport.succeed();
    expect(analytics.pendingCount()).toBe(0);
    expect(storage.getItem(PRODUCT_ANALYTICS_QUEUE_KEY)).toBeNull();
  });

  it("keeps the last 50 of 60 events while uploads fail", async () => {
    const { analytics, storage, transport } = setup();
    analytics.setEnabled(true);
    for (let i = 0; i < 60; i += 1) {
      analytics.track("app_open");
      await vi.advanceTimersByTimeAsync(250);
      await transport.fail();
    }
    const queue = storage.queue();
    expect(queue).toHaveLength(50);
    expect(analytics.pendingCount()).toBe(50);
    // The oldest ten went first: the newest event is the last one tracked.
    expect(queue[49]!.occurredAtUnixMs).toBeGreaterThan(queue[0]!.occurredAtUnixMs);
  });

  it("starts no second upload while one is in flight", async () => {
    const { analytics, transport } = setup();
    analytics.setEnabled(true);
    analytics.track("app_open");
    const first = analytics.flush();
    const second = analytics.flush();
    expect(transport.payloads).toHaveLength(1);
    await transport.succeed();
    await Promise.all([first, second]);
    expect(analytics.pendingCount()).toBe(0);
  });

  it.each([
    ["not JSON", "{"],
    ["not an array", '{"events": []}'],
  ])("reads a stored queue that is %s as empty", (_kind, text) => {
    const storage = new MemoryStorage();
    storage.items.set(PRODUCT_ANALYTICS_QUEUE_KEY, text);
    expect(setup(storage).analytics.pendingCount()).toBe(0);
  });

  it("keeps only well-formed stored events, and the last 50 of them", () => {
    const storage = new MemoryStorage();
    const good = (n: number) => ({ schemaVersion: 1, eventId: `e${n}`, installationId: "i", name: "app_open" });
    const entries = [
      { schemaVersion: 2, eventId: "x", installationId: "i", name: "app_open" },
      { schemaVersion: 1, eventId: 7, installationId: "i", name: "app_open" },
      null,
      [],
      ...Array.from({ length: 55 }, (_, n) => good(n)),
    ];
    storage.items.set(PRODUCT_ANALYTICS_QUEUE_KEY, JSON.stringify(entries));
    const { analytics } = setup(storage);
    expect(analytics.pendingCount()).toBe(50);
  });

  it("claims each attribution id once and ignores a malformed one", () => {
    const storage = new MemoryStorage();
    const { analytics } = setup(storage);
    expect(analytics.setAttributionId("not-a-uuid")).toBe(false);
    expect(analytics.setAttributionId(ATTRIBUTION)).toBe(true);
    expect(analytics.setAttributionId(ATTRIBUTION)).toBe(false);
    expect(storage.getItem(PRODUCT_ANALYTICS_ATTRIBUTION_KEY)).toBe(ATTRIBUTION);
    expect(analytics.setAttributionId(OTHER_ATTRIBUTION)).toBe(true);
    // A later instance over the same storage already knows it.
    expect(setup(storage).analytics.setAttributionId(OTHER_ATTRIBUTION)).toBe(false);
  });

  it("keeps the events of two instances over one storage, as two windows of the app run", async () => {
    const storage = new MemoryStorage();
    const first = setup(storage);
    const second = setup(storage, "other");
    first.analytics.setEnabled(true);
    second.analytics.setEnabled(true);
    first.analytics.track("app_open");
    second.analytics.track("app_open");
    first.analytics.track("app_open");
    expect(storage.queue()).toHaveLength(3);
    expect(first.analytics.pendingCount()).toBe(3);

    // An upload by one removes only what it sent, not what the other queued meanwhile.
    const upload = second.analytics.flush();
    second.analytics.track("app_open");
    await second.transport.succeed();
    await upload;
    expect(second.transport.payloads[0]?.events).toHaveLength(3);
    expect(storage.queue()).toHaveLength(1);
    expect(first.analytics.pendingCount()).toBe(1);
  });

  it("goes on when storage refuses writes", () => {
    const storage = new MemoryStorage();
    storage.failWrites = true;
    const { analytics } = setup(storage);
    analytics.setEnabled(true);
    expect(() => analytics.track("app_open")).not.toThrow();
    expect(analytics.pendingCount()).toBe(1);
  });
});

describe("parseProductAttributionUrl", () => {
  it.each([
    [`wrenfold://attribution/${ATTRIBUTION}`, ATTRIBUTION],
    [`wrenfold://attribution/${OTHER_ATTRIBUTION}/`, OTHER_ATTRIBUTION],
    [`wrenfold://attribution//${ATTRIBUTION}`, ATTRIBUTION],
    ["wrenfold://attribution/landing-page", null],
    ["wrenfold://attribution/", null],
    // Version digit 0 and variant digit c are outside the identifier form.
    ["wrenfold://attribution/3f2b8c1e-7d4a-0b9e-a1c2-5e6f7a8b9c0d", null],
    ["wrenfold://attribution/3f2b8c1e-7d4a-4b9e-c1c2-5e6f7a8b9c0d", null],
    [`wrenfold://open/${ATTRIBUTION}`, null],
    [`https://attribution/${ATTRIBUTION}`, null],
    ["not a url", null],
  ])("reads %s as %s", (address, expected) => {
    expect(parseProductAttributionUrl(address)).toBe(expected);
  });
});

describe("createFetchAnalyticsTransport", () => {
  const payload: ProductAnalyticsPayload = { events: [] };

  it("posts the batch as text to the service's telemetry path", async () => {
    const fetchImpl = vi.fn<typeof fetch>(() => Promise.resolve(new Response(null, { status: 204 })));
    await createFetchAnalyticsTransport("https://example.test/", fetchImpl)(payload);
    expect(fetchImpl).toHaveBeenCalledTimes(1);
    const [address, init] = fetchImpl.mock.calls[0]!;
    expect(address).toBe("https://example.test/api/telemetry");
    expect(init).toEqual({
      method: "POST",
      mode: "cors",
      cache: "no-store",
      keepalive: true,
      credentials: "omit",
      headers: { "Content-Type": "text/plain;charset=UTF-8" },
      body: '{"events":[]}',
    });
  });

  it.each([[204, false], [299, false], [300, true], [404, true], [500, true]])("answers status %s with failure %s", async (status, fails) => {
    const fetchImpl = () => Promise.resolve(new Response(null, { status }));
    const sent = createFetchAnalyticsTransport("https://example.test", fetchImpl)(payload);
    if (fails) {
      await expect(sent).rejects.toThrow(String(status));
    } else {
      await expect(sent).resolves.toBeUndefined();
    }
  });

  it("fails without a request when no host is configured", async () => {
    const fetchImpl = vi.fn(() => Promise.resolve(new Response(null, { status: 200 })));
    await expect(createFetchAnalyticsTransport("", fetchImpl)(payload)).rejects.toThrow();
    expect(fetchImpl).not.toHaveBeenCalled();
  });
});
