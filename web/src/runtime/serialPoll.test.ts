import { cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { ProviderUsagePollLoop, SerialPollLoop, backgroundTaskPollInterval, useSerialPoll, type PollJob } from "./serialPoll";

// A job whose runs stay pending until the test ends them, one at a time and in order.
function heldJob() {
  const pending: (() => void)[] = [];
  const job = vi.fn<PollJob>(() => new Promise<void>((resolve) => pending.push(resolve)));
  const finish = async () => {
    const resolve = pending.shift();
    if (!resolve) {
      throw new Error("no run is pending");
    }
    resolve();
    // Lets the loop's continuation after the job run, as the event loop would.
    await vi.advanceTimersByTimeAsync(0);
  };
  return { job, finish };
}

// The job's next run starts exactly `ms` from now, not a millisecond sooner.
async function expectNextRunAfter(job: Mock<PollJob>, ms: number) {
  const runs = job.mock.calls.length;
  await vi.advanceTimersByTimeAsync(ms - 1);
  expect(job).toHaveBeenCalledTimes(runs);
  await vi.advanceTimersByTimeAsync(1);
  expect(job).toHaveBeenCalledTimes(runs + 1);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("SerialPollLoop", () => {
  it("runs at once on start", () => {
    const { job } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    expect(loop.isActive()).toBe(false);
    loop.start();
    expect(loop.isActive()).toBe(true);
    expect(job).toHaveBeenCalledTimes(1);
  });

  it("drops a trigger that comes while a run is in flight instead of queueing it", async () => {
    const { job, finish } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    loop.trigger();
    loop.trigger();
    expect(job).toHaveBeenCalledTimes(1);
    await finish();
    expect(job).toHaveBeenCalledTimes(1);
    await expectNextRunAfter(job, 500);
  });

  it("starts the next run one interval after a slow run ends", async () => {
    const { job, finish } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    await vi.advanceTimersByTimeAsync(700);
    expect(job).toHaveBeenCalledTimes(1);
    await finish();
    await expectNextRunAfter(job, 500);
  });

  it("runs at once on a trigger between runs, and the waiting timer is given up", async () => {
    const { job, finish } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    await finish();
    await vi.advanceTimersByTimeAsync(200);
    loop.trigger();
    expect(job).toHaveBeenCalledTimes(2);
    await finish();
    await expectNextRunAfter(job, 500);
  });

  it("cancels the waiting timer on stop", async () => {
    const { job, finish } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    await finish();
    expect(vi.getTimerCount()).toBe(1);
    loop.stop();
    expect(loop.isActive()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(job).toHaveBeenCalledTimes(1);
  });

  it("lets a run in flight at stop finish without re-arming", async () => {
    const { job, finish } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    loop.stop();
    await finish();
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(job).toHaveBeenCalledTimes(1);
  });

  it("keeps a timer already set when the interval changes and uses the new interval from the next re-arm", async () => {
    const { job, finish } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    await finish();
    loop.setIntervalMs(2_000);
    await vi.advanceTimersByTimeAsync(500);
    expect(job).toHaveBeenCalledTimes(2);
    await finish();
    await expectNextRunAfter(job, 2_000);
  });

  it("re-arms a run in flight with an interval changed during it", async () => {
    const { job, finish } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    loop.setIntervalMs(1_000);
    await finish();
    await expectNextRunAfter(job, 1_000);
  });

  it.each<[string, PollJob]>([
    ["rejects", () => Promise.reject(new Error("backend unavailable"))],
    [
      "throws before returning a promise",
      () => {
        throw new Error("backend unavailable");
      },
    ],
  ])("swallows a run that %s and re-arms", async (_name, failing) => {
    const job = vi.fn<PollJob>(failing);
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(500);
    expect(job).toHaveBeenCalledTimes(2);
  });

  it.each<[string, (loop: SerialPollLoop) => Promise<void>]>([
    ["never started", async () => undefined],
    [
      "stopped",
      async (loop) => {
        loop.start();
        await vi.advanceTimersByTimeAsync(0);
        loop.stop();
      },
    ],
  ])("does nothing on a trigger when %s", async (_name, prepare) => {
    const job = vi.fn<PollJob>(async () => undefined);
    const loop = new SerialPollLoop(job, 500);
    await prepare(loop);
    job.mockClear();
    loop.trigger();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(job).not.toHaveBeenCalled();
    expect(loop.isActive()).toBe(false);
  });

  it("calls the new job from the next run, while the run in flight finishes with the old one", async () => {
    const first = heldJob();
    const second = heldJob();
    const loop = new SerialPollLoop(first.job, 500);
    loop.start();
    loop.setJob(second.job);
    await first.finish();
    await vi.advanceTimersByTimeAsync(500);
    expect(first.job).toHaveBeenCalledTimes(1);
    expect(second.job).toHaveBeenCalledTimes(1);
  });

  it("runs again when started after a stop", async () => {
    const { job, finish } = heldJob();
    const loop = new SerialPollLoop(job, 500);
    loop.start();
    await finish();
    loop.stop();
    loop.start();
    expect(job).toHaveBeenCalledTimes(2);
  });
});

describe("backgroundTaskPollInterval", () => {
  it.each([
    [350, true, 350],
    [500, true, 500],
    [3_000, true, 3_000],
    [350, false, 1_000],
    [500, false, 1_000],
    [1_000, false, 1_000],
    [3_000, false, 3_000],
  ])("a base of %i ms, visible %s: every %i ms", (base, visible, expected) => {
    expect(backgroundTaskPollInterval(base, visible)).toBe(expected);
  });
});

describe("useSerialPoll", () => {
  interface Props {
    job: PollJob;
    enabled: boolean;
    intervalMs: number;
  }
  const render = (initialProps: Props) =>
    renderHook(({ job, enabled, intervalMs }: Props) => useSerialPoll(job, enabled, intervalMs), { initialProps });

  it("starts when enabled becomes true and stops when it becomes false", async () => {
    const { job, finish } = heldJob();
    const hook = render({ job, enabled: false, intervalMs: 500 });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(job).not.toHaveBeenCalled();
    hook.rerender({ job, enabled: true, intervalMs: 500 });
    expect(job).toHaveBeenCalledTimes(1);
    await finish();
    hook.rerender({ job, enabled: false, intervalMs: 500 });
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(job).toHaveBeenCalledTimes(1);
  });

  it("stops on unmount, also with a run in flight", async () => {
    const { job, finish } = heldJob();
    const hook = render({ job, enabled: true, intervalMs: 500 });
    expect(job).toHaveBeenCalledTimes(1);
    hook.unmount();
    await finish();
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(job).toHaveBeenCalledTimes(1);
  });

  it("always calls the newest job", async () => {
    const first = heldJob();
    const second = heldJob();
    const hook = render({ job: first.job, enabled: true, intervalMs: 500 });
    hook.rerender({ job: second.job, enabled: true, intervalMs: 500 });
    expect(second.job).not.toHaveBeenCalled();
    await first.finish();
    await vi.advanceTimersByTimeAsync(500);
    expect(first.job).toHaveBeenCalledTimes(1);
    expect(second.job).toHaveBeenCalledTimes(1);
  });

  it("applies a new interval from the next re-arm", async () => {
    const { job, finish } = heldJob();
    const hook = render({ job, enabled: true, intervalMs: 500 });
    await finish();
    hook.rerender({ job, enabled: true, intervalMs: 2_000 });
    await vi.advanceTimersByTimeAsync(500);
    expect(job).toHaveBeenCalledTimes(2);
    await finish();
    await expectNextRunAfter(job, 2_000);
  });
});

describe("ProviderUsagePollLoop", () => {
  it("collapses any number of triggers during a run into exactly one run right after it", async () => {
    const { job, finish } = heldJob();
    const loop = new ProviderUsagePollLoop(job, 60_000);
    loop.start();
    loop.trigger();
    loop.trigger();
    loop.trigger();
    await finish();
    expect(job).toHaveBeenCalledTimes(2);
    await finish();
    await expectNextRunAfter(job, 60_000);
  });

  it("ignores a start while active, and forgets a recorded run when stopped", async () => {
    const { job, finish } = heldJob();
    const loop = new ProviderUsagePollLoop(job, 60_000);
    loop.start();
    loop.start();
    expect(job).toHaveBeenCalledTimes(1);
    loop.trigger();
    loop.stop();
    await finish();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(job).toHaveBeenCalledTimes(1);
    expect(loop.isActive()).toBe(false);
  });

  it("runs a trigger between runs at once, as the plain loop does", async () => {
    const { job, finish } = heldJob();
    const loop = new ProviderUsagePollLoop(job, 60_000);
    loop.start();
    await finish();
    loop.trigger();
    expect(job).toHaveBeenCalledTimes(2);
  });
});
