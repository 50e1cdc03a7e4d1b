// The events the page may record and the properties they may carry: a closed list, so nothing a
// screen shows can leave the page as an event by accident. Both the analytics client and the
// page's instance of it speak these.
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
