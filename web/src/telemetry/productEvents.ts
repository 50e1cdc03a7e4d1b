// The page's product events. Nothing is recorded or sent yet: both calls keep their place in the
// screens so that recording can start behind them without touching a screen.

export type ProductEventName =
  | "app_open"
  | "attribution_claimed"
  | "task_attention_presented"
  | "completion_detail_opened"
  | "follow_up_sent"
  | "account_added"
  | "account_switched";

export interface ProductEventProperties {
  surface?: "desktop";
  presentation?: "widget" | "management";
  taskState?: "thinking" | "requires-input" | "complete" | "error";
  taskSource?: "codex-desktop" | "managed" | "unknown";
  entryPoint?: "live-key" | "all-tasks" | "detail" | "account-panel" | "landing-deep-link";
  inputMode?: "text" | "voice" | "attachments-only";
}

export function configureProductAnalytics(enabled: boolean): void {
  void enabled;
}

export function trackProductEvent(name: ProductEventName, properties: ProductEventProperties = {}): void {
  void name;
  void properties;
}
