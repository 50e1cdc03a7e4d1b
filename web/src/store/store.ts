// A small store for state that several parts of the page read: one value, replaced whole by pure
// updates, that components subscribe to slice by slice. An update that returns the state it was
// given changes nothing and tells no one, so a poll whose data did not change renders nothing.
import { useSyncExternalStore } from "react";

// Its functions hold no `this`, so they may be handed on alone.
export interface Store<S> {
  get: () => S;
  // Replaces the state with what `update` makes of it; listeners hear only of a change.
  update: (update: (state: S) => S) => void;
  subscribe: (listener: () => void) => () => void;
}

export function createStore<S>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    update(update) {
      const next = update(state);
      if (Object.is(next, state)) {
        return;
      }
      state = next;
      for (const listener of [...listeners]) {
        listener();
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

// The slice `select` picks, re-read after every change of the store; a component renders again
// only when its slice is another value. `select` returns a part of the state, never a new object.
export function useStore<S, T>(store: Store<S>, select: (state: S) => T): T {
  const read = () => select(store.get());
  return useSyncExternalStore(store.subscribe, read, read);
}
