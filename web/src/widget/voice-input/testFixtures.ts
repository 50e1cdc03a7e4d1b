// Test-only stand-ins of the voice layer: a recognition engine a test speaks through, and a
// runtime that hands it out after a microphone preflight the test decides.
import { vi } from "vitest";
import type { MicrophonePreflightResult, SpeechRecognitionLike, VoiceInputRuntime } from "../../voice";

export class FakeSpeechEngine implements SpeechRecognitionLike {
  static made: FakeSpeechEngine[] = [];
  static failStart = 0;
  continuous = false;
  interimResults = false;
  lang = "";
  onresult: SpeechRecognitionLike["onresult"] = null;
  onerror: SpeechRecognitionLike["onerror"] = null;
  onend: SpeechRecognitionLike["onend"] = null;
  starts = 0;
  stops = 0;
  aborts = 0;
  constructor() {
    FakeSpeechEngine.made.push(this);
  }
  static reset() {
    FakeSpeechEngine.made = [];
    FakeSpeechEngine.failStart = 0;
  }
  start() {
    if (FakeSpeechEngine.failStart > 0) {
      FakeSpeechEngine.failStart -= 1;
      throw new Error("busy");
    }
    this.starts += 1;
  }
  stop() {
    this.stops += 1;
  }
  abort() {
    this.aborts += 1;
  }
  say(...pieces: [string, boolean][]) {
    this.onresult?.({
      resultIndex: 0,
      results: pieces.map(([transcript, isFinal]) => ({ length: 1, isFinal, 0: { transcript } })),
    });
  }
}

export function fakeVoiceRuntime(preflight: () => Promise<MicrophonePreflightResult>, engine = true) {
  const targets: unknown[] = [];
  const runtime: VoiceInputRuntime = {
    setTarget: (target) => targets.push(target),
    recognitionConstructor: () => (engine ? FakeSpeechEngine : null),
    preflightMicrophone: vi.fn(preflight),
    language: () => "en-GB",
  };
  return { runtime, targets };
}

export const microphoneReady = () => Promise.resolve<MicrophonePreflightResult>({ ok: true });
