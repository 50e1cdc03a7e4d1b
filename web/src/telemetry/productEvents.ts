// The page's shared analytics instance: the switch the app shell turns, the events the screens
// record, and the attribution ids that arrive by deep link. Each window has its own instance (and
// session id) over the same stored keys.
import { createProductAnalytics, createFetchAnalyticsTransport, parseProductAttributionUrl } from "./productAnalytics";
import {
  PRODUCT_ANALYTICS_APP_VERSION,
  PRODUCT_ANALYTICS_ATTRIBUTION_KEY,
  type ProductAnalytics,
  type ProductAnalyticsStorage,
} from "./productAnalytics";
import type { ProductEventName, ProductEventProperties } from "./eventNames";

// The build's product endpoint; empty unless the build names one, and then nothing is sent.
function configuredEndpoint(): string {
  const endpoint: unknown = import.meta.env.VITE_WRENFOLD_WEB_ENDPOINT;
  return typeof endpoint === "string" ? endpoint : "";
}

function pageStorage(): ProductAnalyticsStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function pageRandomUUID(): (() => string) | null {
  const source = globalThis.crypto;
  return typeof source?.randomUUID === "function" ? () => source.randomUUID() : null;
}

let shared: ProductAnalytics | null = null;
let sharedEnabled = false;
let claimPending = false;

function claim(): void {
  shared?.track("attribution_claimed", { entryPoint: "landing-deep-link" });
}

export function configureProductAnalytics(enabled: boolean): void {
  if (!shared) {
    // Disabling before any instance exists creates nothing, not even an installation id.
    if (!enabled) {
      return;
    }
    const storage = pageStorage();
    const randomUUID = pageRandomUUID();
    if (!storage || !randomUUID) {
      return;
    }
    shared = createProductAnalytics({
      storage,
      transport: createFetchAnalyticsTransport(configuredEndpoint()),
      randomUUID,
      appVersion: PRODUCT_ANALYTICS_APP_VERSION,
      platform: "linux",
    });
  }
  sharedEnabled = enabled;
  shared.setEnabled(enabled);
  if (enabled && claimPending) {
    claimPending = false;
    claim();
  }
}

export function trackProductEvent(name: ProductEventName, properties: ProductEventProperties = {}): void {
  shared?.track(name, properties);
}

// One address that opened the application.
export function handleProductAttributionUrl(address: unknown): void {
  const id = typeof address === "string" ? parseProductAttributionUrl(address) : null;
  if (id === null) {
    return;
  }
  if (shared) {
    if (shared.setAttributionId(id) && sharedEnabled) {
      claim();
    }
    return;
  }
  const storage = pageStorage();
  if (!storage) {
    return;
  }
  try {
    if (storage.getItem(PRODUCT_ANALYTICS_ATTRIBUTION_KEY) === id) {
      return;
    }
    storage.setItem(PRODUCT_ANALYTICS_ATTRIBUTION_KEY, id);
  } catch {
    return;
  }
  claimPending = true;
}
