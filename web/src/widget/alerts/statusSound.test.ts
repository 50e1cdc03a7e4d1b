import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STATUS_SOUND_NOTES, playWidgetStatusSound } from "./statusSound";

interface Ramp {
  kind: "set" | "ramp";
  value: number;
  at: number;
}

// An audio context that records the graph it was asked to build.
class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  readonly options: AudioContextOptions | undefined;
  state: "running" | "suspended" | "closed" = "suspended";
  currentTime = 2;
  resumed = 0;
  closes = 0;
  oscillators: { type: string; frequency: number; start: number; stop: number; onended: (() => void) | null }[] = [];
  gains: Ramp[][] = [];
  readonly destination = {};

  constructor(options?: AudioContextOptions) {
    this.options = options;
    FakeAudioContext.made.push(this);
  }
  resume() {
    this.resumed += 1;
    return Promise.resolve();
  }
  close() {
    this.closes += 1;
    this.state = "closed";
    return Promise.resolve();
  }
  createOscillator() {
    const record = { type: "", frequency: 0, start: 0, stop: 0, onended: null as (() => void) | null };
    this.oscillators.push(record);
    return {
      set type(value: string) {
        record.type = value;
      },
      frequency: { setValueAtTime: (value: number) => (record.frequency = value) },
      connect: () => undefined,
      start: (at: number) => (record.start = at),
      stop: (at: number) => (record.stop = at),
      set onended(callback: () => void) {
        record.onended = callback;
      },
    };
  }
  createGain() {
    const ramps: Ramp[] = [];
    this.gains.push(ramps);
    return {
      gain: {
        setValueAtTime: (value: number, at: number) => ramps.push({ kind: "set", value, at }),
        exponentialRampToValueAtTime: (value: number, at: number) => ramps.push({ kind: "ramp", value, at }),
      },
      connect: () => undefined,
    };
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeAudioContext.made = [];
  vi.stubGlobal("AudioContext", FakeAudioContext);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the page's own chime", () => {
  it.each([0, Number.NaN, -20])("plays nothing at volume %s", (volume) => {
    playWidgetStatusSound("complete", volume);
    expect(FakeAudioContext.made).toHaveLength(0);
  });

  it("plays the two notes of a completion with their envelopes, resuming a suspended context", () => {
    playWidgetStatusSound("complete", 50);
    const [context] = FakeAudioContext.made;
    expect(context!.options).toEqual({ latencyHint: "interactive" });
    expect(context!.resumed).toBe(1);
    expect(context!.oscillators.map((note) => [note.type, note.frequency])).toEqual([
      ["sine", 659.25],
      ["sine", 987.77],
    ]);
    const second = context!.oscillators[1]!;
    expect(second.start).toBeCloseTo(2 + 0.012 + 0.078);
    expect(second.stop).toBeCloseTo(2 + 0.012 + 0.078 + 0.245 + 0.01);
    expect(context!.gains[1]!.map((ramp) => ramp.value)).toEqual([0.0001, expect.closeTo(0.5 * 0.78 * 0.16), 0.0001]);
  });

  it("clamps volume 150 to 100", () => {
    playWidgetStatusSound("error", 150);
    const [context] = FakeAudioContext.made;
    expect(context!.oscillators.map((note) => note.type)).toEqual(["triangle", "triangle"]);
    expect(context!.gains[0]![1]!.value).toBeCloseTo(STATUS_SOUND_NOTES.error[0]!.level * 0.16);
  });

  it("closes the context once when both notes end, and not again at the deadline", () => {
    playWidgetStatusSound("complete", 80);
    const [context] = FakeAudioContext.made;
    context!.oscillators[0]!.onended?.();
    expect(context!.closes).toBe(0);
    context!.oscillators[1]!.onended?.();
    expect(context!.closes).toBe(1);
    vi.advanceTimersByTime(5000);
    expect(context!.closes).toBe(1);
  });

  it("closes the context at the latest 1,000 ms after the longest note", () => {
    playWidgetStatusSound("error", 80);
    const [context] = FakeAudioContext.made;
    vi.advanceTimersByTime(373 + 999);
    expect(context!.closes).toBe(0);
    vi.advanceTimersByTime(1);
    expect(context!.closes).toBe(1);
  });

  it("closes the context when building the graph fails", () => {
    vi.spyOn(FakeAudioContext.prototype, "createGain").mockImplementation(() => {
      throw new Error("no gain");
    });
    expect(() => playWidgetStatusSound("complete", 80)).not.toThrow();
    expect(FakeAudioContext.made[0]!.closes).toBe(1);
  });
});
