// Product analytics: the switch the app shell turns and the events the screens record.
export {
  configureProductAnalytics,
  trackProductEvent,
  type ProductEventName,
  type ProductEventProperties,
} from "./productEvents";
