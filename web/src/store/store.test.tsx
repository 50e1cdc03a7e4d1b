import { act, cleanup, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createStore, useStore, type Store } from "./index";

afterEach(cleanup);

interface Counts {
  shown: number;
  hidden: number;
}

function Shown({ store }: { store: Store<Counts> }) {
  return <p>{`shown ${useStore(store, (state) => state.shown)}`}</p>;
}

function mount(store: Store<Counts>) {
  const commits = vi.fn();
  render(
    <Profiler id="shown" onRender={commits}>
      <Shown store={store} />
    </Profiler>,
  );
  commits.mockClear();
  return commits;
}

describe("a store", () => {
  it.each([
    ["an update that returns the same state", (state: Counts) => state, 0, "shown 1"],
    ["a change of a slice no component shows", (state: Counts) => ({ ...state, hidden: state.hidden + 1 }), 0, "shown 1"],
    ["a change of the slice shown", (state: Counts) => ({ ...state, shown: state.shown + 1 }), 1, "shown 2"],
  ])("renders for %s: %i times", (_name, update, renders, text) => {
    const store = createStore<Counts>({ shown: 1, hidden: 1 });
    const commits = mount(store);
    act(() => store.update(update));
    expect(commits).toHaveBeenCalledTimes(renders);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("tells its listeners of a change only, and no listener that left", () => {
    const store = createStore<Counts>({ shown: 1, hidden: 1 });
    const heard = vi.fn();
    const leave = store.subscribe(heard);
    store.update((state) => state);
    expect(heard).not.toHaveBeenCalled();
    store.update((state) => ({ ...state, hidden: 2 }));
    expect(heard).toHaveBeenCalledTimes(1);
    leave();
    store.update((state) => ({ ...state, hidden: 3 }));
    expect(heard).toHaveBeenCalledTimes(1);
    expect(store.get()).toEqual({ shown: 1, hidden: 3 });
  });
});
