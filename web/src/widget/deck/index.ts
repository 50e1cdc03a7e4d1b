// The deck itself: the widget's surface that composes the keys, the header, the strips and the expanded
// surfaces, and the window's size and look.
export * from "./CompactHeader";
export * from "./DeckStrips";
export * from "./ProviderWidget";
export * from "./providerWidgetProps";
export * from "./autoDim";
export * from "./deckKeyboard";
export * from "./useDeckSurfaceLayout";
export * from "./useSystemPrefersDark";
