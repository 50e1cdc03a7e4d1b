// Attribution ids arrive as "wrenfold://attribution/<uuid>" links: the ones that opened the
// application, and any opened while it runs. Start-up never waits on them and never fails by them.
import { handleProductAttributionUrl } from "./productEvents";

export const DEEP_LINK_NEW_URL_EVENT = "deep-link://new-url";

export interface ProductAttributionShell {
  // The addresses that opened the application, as the shell answers them: a list or null.
  currentLinks: () => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
}

let removeListener: (() => void) | null = null;

function handleAll(addresses: unknown): void {
  const list = Array.isArray(addresses) ? (addresses as unknown[]) : [addresses];
  list.forEach((address) => handleProductAttributionUrl(address));
}

export async function initializeProductAnalyticsAttribution(shell: ProductAttributionShell | null): Promise<void> {
  if (!shell) {
    return;
  }
  try {
    handleAll(await shell.currentLinks());
  } catch {
    // No links, or no deep-link service: nothing to claim.
  }
  try {
    removeListener?.();
  } catch {
    // An earlier listener that cannot be removed only repeats claims the instance refuses.
  }
  removeListener = null;
  try {
    removeListener = await shell.listen(DEEP_LINK_NEW_URL_EVENT, handleAll);
  } catch {
    // Links opened later are then not seen; the page works the same.
  }
}
