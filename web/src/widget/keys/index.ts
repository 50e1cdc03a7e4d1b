// The keys: the deck model, the keys built from the page's tasks, their state words and signals, and
// the key as drawn.
export * from "./WidgetKey";
export * from "./deckModel";
export * from "./liveSlots";
export * from "./slotPresentation";
export * from "./taskSignal";
export * from "./widgetActions";
export * from "./hostCall";
