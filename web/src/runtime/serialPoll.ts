// The page's polling: loops that never overlap a run with the next one, and slow down, but keep
// going, while the page is hidden, so that a covered widget still sees the change that should bring
// it forward.
import { useEffect, useState } from "react";

export const DEFAULT_IDENTITY_POLL_MS = 3_000;
export const DEFAULT_MANAGED_POLL_MS = 350;
export const DEFAULT_HOOK_POLL_MS = 500;
export const DEFAULT_DESKTOP_PROJECT_POLL_MS = 500;
export const BACKGROUND_TASK_POLL_FLOOR_MS = 1_000;

export type PollJob = () => Promise<void>;

export function backgroundTaskPollInterval(baseMs: number, visible: boolean): number {
  return visible ? baseMs : Math.max(baseMs, BACKGROUND_TASK_POLL_FLOOR_MS);
}

// A restartable loop that never starts a run while one is pending. The interval counts from the end
// of a run, so a slow backend is asked less often rather than queued up.
export class SerialPollLoop {
  private active = false;
  protected running = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private job: PollJob,
    private intervalMs: number,
  ) {}

  // The next run calls the new job; a run in flight finishes with the old one.
  setJob(job: PollJob): void {
    this.job = job;
  }

  // A timer already set keeps its time; the new interval applies from the next re-arm.
  setIntervalMs(intervalMs: number): void {
    this.intervalMs = intervalMs;
  }

  start(): void {
    this.active = true;
    this.trigger();
  }

  // A run in flight finishes but does not re-arm.
  stop(): void {
    this.active = false;
    this.cancelTimer();
  }

  // A trigger during a run is dropped, not queued: the run in flight already reads the latest state.
  trigger(): void {
    if (!this.active || this.running) {
      return;
    }
    this.cancelTimer();
    void this.run();
  }

  isActive(): boolean {
    return this.active;
  }

  // Whether a run that just ended is followed by another at once instead of the timer.
  protected runAgainAtOnce(): boolean {
    return false;
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private async run(): Promise<void> {
    if (!this.active || this.running) {
      return;
    }
    this.running = true;
    try {
      await this.job();
    } catch {
      // Each job records its own failure state; no backend text reaches the page from here.
    }
    this.running = false;
    if (this.active && this.runAgainAtOnce()) {
      void this.run();
    } else if (this.active) {
      this.timer = setTimeout(() => {
        this.timer = null;
        void this.run();
      }, this.intervalMs);
    }
  }
}

// The account usage loop. A refresh the user asks for during a run is not dropped: however many
// arrive, exactly one more run follows the one in flight.
export class ProviderUsagePollLoop extends SerialPollLoop {
  private rerun = false;

  override start(): void {
    if (!this.isActive()) {
      super.start();
    }
  }

  override stop(): void {
    this.rerun = false;
    super.stop();
  }

  override trigger(): void {
    if (this.running) {
      this.rerun = this.isActive();
      return;
    }
    super.trigger();
  }

  protected override runAgainAtOnce(): boolean {
    const again = this.rerun;
    this.rerun = false;
    return again;
  }
}

// One loop for the component's lifetime, always calling the newest job. The loop is handed back so
// that its owner can trigger it.
export function useSerialPoll(job: PollJob, enabled: boolean, intervalMs: number): SerialPollLoop {
  const [loop] = useState(() => new SerialPollLoop(job, intervalMs));
  useEffect(() => {
    loop.setJob(job);
  });
  useEffect(() => {
    loop.setIntervalMs(intervalMs);
  }, [loop, intervalMs]);
  useEffect(() => {
    if (!enabled) {
      return undefined;
    }
    loop.start();
    return () => loop.stop();
  }, [loop, enabled]);
  return loop;
}
