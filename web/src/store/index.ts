// The page's small stores: one value per store, pure updates, and a hook per slice.
export { createStore, useStore, type Store } from "./store";
