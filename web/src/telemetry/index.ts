// Product analytics: the switch the app shell turns, the events the screens record, and the
// attribution links the page entry hands over.
export {
  configureProductAnalytics,
  handleProductAttributionUrl,
  trackProductEvent,
} from "./productEvents";
export type { ProductEventName, ProductEventProperties } from "./eventNames";
export {
  DEEP_LINK_NEW_URL_EVENT,
  initializeProductAnalyticsAttribution,
  type ProductAttributionShell,
} from "./attribution";
export {
  PRODUCT_ANALYTICS_ATTRIBUTION_KEY,
  PRODUCT_ANALYTICS_BATCH_LIMIT,
  PRODUCT_ANALYTICS_FLUSH_DELAY_MS,
  PRODUCT_ANALYTICS_INSTALLATION_KEY,
  PRODUCT_ANALYTICS_QUEUE_KEY,
  PRODUCT_ANALYTICS_QUEUE_LIMIT,
  createFetchAnalyticsTransport,
  createProductAnalytics,
  isProductAttributionId,
  parseProductAttributionUrl,
  type ProductAnalytics,
  type ProductAnalyticsEvent,
  type ProductAnalyticsOptions,
  type ProductAnalyticsPayload,
  type ProductAnalyticsStorage,
  type ProductAnalyticsTransport,
} from "./productAnalytics";
