// Anonymous product analytics: a small queue of coarse events in local storage, sent in batches to
// the product's web service. The property set is closed, so no prompt, task, project or account
// detail can ride along. Nothing here may fail the page: every storage, transport and deep-link
// failure is swallowed.
import type { ProductEventName, ProductEventProperties } from "./eventNames";

export const PRODUCT_ANALYTICS_INSTALLATION_KEY = "wrenfold.product-analytics.installation-id.v1";
export const PRODUCT_ANALYTICS_ATTRIBUTION_KEY = "wrenfold.product-analytics.attribution-id.v1";
export const PRODUCT_ANALYTICS_QUEUE_KEY = "wrenfold.product-analytics.queue.v1";
export const PRODUCT_ANALYTICS_QUEUE_LIMIT = 50;
export const PRODUCT_ANALYTICS_BATCH_LIMIT = 20;
export const PRODUCT_ANALYTICS_FLUSH_DELAY_MS = 250;
export const PRODUCT_ANALYTICS_APP_VERSION = "0.1.0";
export const PRODUCT_ANALYTICS_PATH = "/api/telemetry";

export type ProductAnalyticsPlatform = "macos" | "windows" | "linux";

export interface ProductAnalyticsEvent {
  schemaVersion: 1;
  eventId: string;
  installationId: string;
  attributionId?: string;
  sessionId: string;
  name: ProductEventName;
  appVersion: string;
  platform: ProductAnalyticsPlatform;
  occurredAtUnixMs: number;
  properties: ProductEventProperties;
}

export interface ProductAnalyticsPayload {
  events: ProductAnalyticsEvent[];
}

export interface ProductAnalyticsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// Sends one payload; rejects when the service did not take it.
export type ProductAnalyticsTransport = (payload: ProductAnalyticsPayload) => Promise<void>;

export interface ProductAnalyticsOptions {
  storage: ProductAnalyticsStorage;
  transport: ProductAnalyticsTransport;
  randomUUID: () => string;
  appVersion: string;
  platform: ProductAnalyticsPlatform;
  now?: () => number;
}

export interface ProductAnalytics {
  setEnabled(enabled: boolean): void;
  setAttributionId(id: string): boolean;
  track(name: ProductEventName, properties?: ProductEventProperties): void;
  flush(): Promise<void>;
  pendingCount(): number;
}

const IDENTIFIER_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export function isProductAttributionId(value: unknown): value is string {
  return typeof value === "string" && IDENTIFIER_FORM.test(value);
}

function read(storage: ProductAnalyticsStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

// Reports whether storage took the value.
function write(storage: ProductAnalyticsStorage, key: string, value: string | null): boolean {
  try {
    if (value === null) {
      storage.removeItem(key);
    } else {
      storage.setItem(key, value);
    }
    return true;
  } catch {
    // Analytics never stands in the page's way; the value lasts for this page only.
    return false;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readQueue(storage: ProductAnalyticsStorage): ProductAnalyticsEvent[] {
  const text = read(storage, PRODUCT_ANALYTICS_QUEUE_KEY);
  if (text === null) {
    return [];
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) {
    return [];
  }
  const kept = parsed.filter(
    (entry): entry is ProductAnalyticsEvent =>
      isRecord(entry) &&
      entry.schemaVersion === 1 &&
      typeof entry.eventId === "string" &&
      typeof entry.installationId === "string" &&
      typeof entry.name === "string",
  );
  return kept.slice(-PRODUCT_ANALYTICS_QUEUE_LIMIT);
}

export function createProductAnalytics(options: ProductAnalyticsOptions): ProductAnalytics {
  const { storage, transport, randomUUID, appVersion, platform } = options;
  const now = options.now ?? Date.now;

  const storedInstallation = read(storage, PRODUCT_ANALYTICS_INSTALLATION_KEY)?.trim() ?? "";
  const installationId = storedInstallation !== "" ? storedInstallation : randomUUID();
  if (storedInstallation === "") {
    write(storage, PRODUCT_ANALYTICS_INSTALLATION_KEY, installationId);
  }
  const sessionId = randomUUID();
  const storedAttribution = read(storage, PRODUCT_ANALYTICS_ATTRIBUTION_KEY);
  let attributionId: string | null = isProductAttributionId(storedAttribution) ? storedAttribution : null;
  let enabled = false;
  // Every window of the app runs its own instance over the one stored queue, so each change starts
  // from what is stored now; otherwise one window's write drops the events another has queued. The
  // in-memory copy stands in only while storage refuses writes.
  let queue = readQueue(storage);
  let stored = true;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let inFlight: Promise<void> | null = null;

  const currentQueue = () => {
    if (stored) {
      queue = readQueue(storage);
    }
    return queue;
  };

  const storeQueue = (next: ProductAnalyticsEvent[]) => {
    queue = next;
    stored = write(storage, PRODUCT_ANALYTICS_QUEUE_KEY, next.length > 0 ? JSON.stringify(next) : null);
  };

  const cancelScheduled = () => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  };

  const schedule = () => {
    if (!enabled || timer !== null) {
      return;
    }
    timer = setTimeout(() => {
      timer = null;
      instance.flush().catch(() => {});
    }, PRODUCT_ANALYTICS_FLUSH_DELAY_MS);
  };

  const upload = async (batch: ProductAnalyticsEvent[]) => {
    try {
      await transport({ events: batch });
    } catch {
      // The events wait for the next flush.
      return;
    }
    const sent = new Set(batch.map((event) => event.eventId));
    storeQueue(currentQueue().filter((event) => !sent.has(event.eventId)));
  };

  const instance: ProductAnalytics = {
    setEnabled(next) {
      enabled = next;
      if (enabled) {
        schedule();
        return;
      }
      // Nothing tracked before an opt-out may ever leave the machine.
      cancelScheduled();
      storeQueue([]);
    },
    setAttributionId(id) {
      if (!isProductAttributionId(id) || id === attributionId) {
        return false;
      }
      attributionId = id;
      write(storage, PRODUCT_ANALYTICS_ATTRIBUTION_KEY, id);
      return true;
    },
    track(name, properties = {}) {
      if (!enabled) {
        return;
      }
      const event: ProductAnalyticsEvent = {
        schemaVersion: 1,
        eventId: randomUUID(),
        installationId,
        ...(attributionId !== null ? { attributionId } : {}),
        sessionId,
        name,
        appVersion,
        platform,
        occurredAtUnixMs: now(),
        properties: { surface: "desktop", ...properties },
      };
      storeQueue([...currentQueue(), event].slice(-PRODUCT_ANALYTICS_QUEUE_LIMIT));
      schedule();
    },
    flush() {
      const pending = enabled ? currentQueue() : [];
      if (pending.length === 0) {
        return Promise.resolve();
      }
      cancelScheduled();
      if (inFlight) {
        return inFlight;
      }
      const batch = pending.slice(0, PRODUCT_ANALYTICS_BATCH_LIMIT);
      inFlight = upload(batch).finally(() => {
        inFlight = null;
      });
      return inFlight;
    },
    pendingCount() {
      return currentQueue().length;
    },
  };
  return instance;
}

// Posts to the product's web service. Without a host nothing is ever sent: every upload fails
// before a request, and the queue keeps the newest events.
export function createFetchAnalyticsTransport(
  host: string,
  fetchImpl: typeof fetch = (input, init) => globalThis.fetch(input, init),
): ProductAnalyticsTransport {
  const base = host.trim().replace(/\/+$/, "");
  return async (payload) => {
    if (base === "") {
      throw new Error("No product analytics endpoint is configured");
    }
    const response = await fetchImpl(`${base}${PRODUCT_ANALYTICS_PATH}`, {
      method: "POST",
      mode: "cors",
      cache: "no-store",
      keepalive: true,
      credentials: "omit",
      headers: { "Content-Type": "text/plain;charset=UTF-8" },
      body: JSON.stringify(payload),
    });
    if (response.status < 200 || response.status > 299) {
      throw new Error(`Product analytics upload failed with status ${response.status}`);
    }
  };
}

export function parseProductAttributionUrl(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "wrenfold:" || url.hostname !== "attribution") {
    return null;
  }
  const id = url.pathname.replace(/^\/+/, "").replace(/\/+$/, "");
  return isProductAttributionId(id) ? id : null;
}
