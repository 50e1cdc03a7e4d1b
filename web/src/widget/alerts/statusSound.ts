// The page's own two-tone chime, played when the native side cannot play one. It is synthesised,
// so no sound file ships, and it plays while the non-activating widget is hidden.
export type StatusSoundState = "complete" | "error";

export interface StatusSoundNote {
  frequency: number;
  offsetMs: number;
  durationMs: number;
  level: number;
  wave: OscillatorType;
}

export const STATUS_SOUND_NOTES: Readonly<Record<StatusSoundState, readonly StatusSoundNote[]>> = {
  complete: [
    { frequency: 659.25, offsetMs: 0, durationMs: 150, level: 0.62, wave: "sine" },
    { frequency: 987.77, offsetMs: 78, durationMs: 245, level: 0.78, wave: "sine" },
  ],
  error: [
    { frequency: 440, offsetMs: 0, durationMs: 155, level: 0.68, wave: "triangle" },
    { frequency: 329.63, offsetMs: 118, durationMs: 255, level: 0.72, wave: "triangle" },
  ],
};

const START_DELAY_S = 0.012;
const ATTACK_S = 0.012;
const TAIL_S = 0.01;
const SILENCE = 0.0001;
const PEAK_SCALE = 0.16;
// The context is closed at the latest this long after the last note should have ended, in case an
// oscillator never reports its end.
const CLOSE_GRACE_MS = 1000;

type AudioContextConstructor = new (options?: AudioContextOptions) => AudioContext;

function audioContextConstructor(): AudioContextConstructor | undefined {
  if (typeof window === "undefined") {
    return undefined;
  }
  const scope = window as unknown as { AudioContext?: AudioContextConstructor; webkitAudioContext?: AudioContextConstructor };
  return scope.AudioContext ?? scope.webkitAudioContext;
}

export function statusSoundVolumeFactor(volume: number): number {
  if (!Number.isFinite(volume)) {
    return 0;
  }
  return Math.min(100, Math.max(0, volume)) / 100;
}

export function playWidgetStatusSound(state: StatusSoundState, volume: number): void {
  const factor = statusSoundVolumeFactor(volume);
  const Context = audioContextConstructor();
  if (Context === undefined || factor === 0) {
    return;
  }
  let context: AudioContext | undefined;
  let closed = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const close = () => {
    if (closed || context === undefined) {
      return;
    }
    closed = true;
    if (timer !== undefined) {
      clearTimeout(timer);
    }
    try {
      void Promise.resolve(context.close()).catch(() => undefined);
    } catch {
      // Nothing is left to stop.
    }
  };
  try {
    context = new Context({ latencyHint: "interactive" });
    if (context.state === "suspended") {
      void Promise.resolve(context.resume()).catch(close);
    }
    const notes = STATUS_SOUND_NOTES[state];
    const startAt = context.currentTime + START_DELAY_S;
    let running = notes.length;
    for (const note of notes) {
      const start = startAt + note.offsetMs / 1000;
      const end = start + note.durationMs / 1000;
      const peak = Math.max(SILENCE, factor * note.level * PEAK_SCALE);
      const oscillator = context.createOscillator();
      const envelope = context.createGain();
      oscillator.type = note.wave;
      oscillator.frequency.setValueAtTime(note.frequency, start);
      envelope.gain.setValueAtTime(SILENCE, start);
      envelope.gain.exponentialRampToValueAtTime(peak, start + ATTACK_S);
      envelope.gain.exponentialRampToValueAtTime(SILENCE, end);
      oscillator.connect(envelope);
      envelope.connect(context.destination);
      oscillator.onended = () => {
        running -= 1;
        if (running === 0) {
          close();
        }
      };
      oscillator.start(start);
      oscillator.stop(end + TAIL_S);
    }
    const longest = Math.max(...notes.map((note) => note.offsetMs + note.durationMs));
    timer = setTimeout(close, longest + CLOSE_GRACE_MS);
  } catch {
    close();
  }
}
