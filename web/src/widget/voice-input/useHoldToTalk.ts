// The page's dictation controller: a press starts a capture, its release finishes it, and a quick
// second press switches to hands-free listening until the next press. It asks the voice runtime
// for the microphone first, restarts the engine when it ends by itself while the user still holds,
// and joins the pieces it heard into one transcript for the task the capture was bound to.
import { useEffect, useMemo, useState } from "react";
import {
  createBrowserVoiceInputRuntime,
  recognitionError,
  type MicrophonePreflightResult,
  type SpeechRecognitionLike,
  type SpeechRecognitionResultEventLike,
  type VoiceInputRuntime,
} from "../../voice";
import type { AgentKeySource } from "../../domain";
import {
  IDLE_VOICE_CAPTURE,
  collapseWhitespace,
  type HoldToTalkController,
  type HoldToTalkOptions,
  type VoiceCaptureState,
  type VoiceCaptureSubmission,
  type VoiceFinishMode,
} from "./voiceRecorder";

export const PTT_LATCH_WINDOW_MS = 350;

const LISTENING = "Listening";
const HANDS_FREE = "Hands-free listening";
const REQUESTING = "Requesting microphone access";
const FINISHING = "Finishing transcript";

function join(...parts: string[]): string {
  return collapseWhitespace(parts.join(" "));
}

function isVoiceInputRuntime(value: unknown): value is VoiceInputRuntime {
  const runtime = value as Partial<VoiceInputRuntime> | null;
  return (
    typeof runtime === "object" &&
    runtime !== null &&
    typeof runtime.recognitionConstructor === "function" &&
    typeof runtime.preflightMicrophone === "function" &&
    typeof runtime.language === "function"
  );
}

interface CaptureTarget {
  taskId: string;
  source?: AgentKeySource;
}

// The controller's memory and steps; the hook only hands it the latest options and shows its state.
class HoldToTalkMachine {
  options!: HoldToTalkOptions;
  runtime!: VoiceInputRuntime;
  mounted = true;
  running = false;
  pressDown = false;
  handsFree = false;
  latchDeadline: number | null = null;
  deferTimer: ReturnType<typeof setTimeout> | null = null;
  recording = false;
  preflightPending = false;
  finishRequested = false;
  cancelled = false;
  submitted = false;
  generation = 0;
  target: CaptureTarget | null = null;
  committed = "";
  sessionFinal = "";
  interim = "";
  captured = "";
  engine: SpeechRecognitionLike | null = null;

  constructor(private readonly render: (state: VoiceCaptureState, latched: boolean) => void) {}

  configure(options: HoldToTalkOptions, runtime: VoiceInputRuntime): void {
    this.options = options;
    this.runtime = runtime;
  }

  mount(): void {
    this.mounted = true;
  }

  unmount(): void {
    this.halt();
    this.mounted = false;
  }

  captureTarget(): CaptureTarget | null {
    return this.target;
  }

  private show(state: Partial<VoiceCaptureState> & Pick<VoiceCaptureState, "phase">): void {
    if (!this.mounted) {
      return;
    }
    this.render({ ...IDLE_VOICE_CAPTURE, ...state }, this.handsFree);
  }

  private listening(): void {
    this.show({
      phase: "listening",
      finalTranscript: join(this.committed, this.sessionFinal),
      interimTranscript: this.interim,
      message: this.handsFree ? HANDS_FREE : LISTENING,
    });
  }

  private busy(): boolean {
    return this.running || this.engine !== null || this.preflightPending;
  }

  private cancelDefer(): void {
    if (this.deferTimer !== null) {
      clearTimeout(this.deferTimer);
      this.deferTimer = null;
    }
  }

  private stopCapture(): void {
    this.cancelDefer();
    this.running = false;
    this.pressDown = false;
    this.latchDeadline = null;
    this.handsFree = false;
    this.finishRequested = false;
  }

  private detach(): SpeechRecognitionLike | null {
    const engine = this.engine;
    this.engine = null;
    this.recording = false;
    if (engine) {
      engine.onresult = null;
      engine.onerror = null;
      engine.onend = null;
    }
    return engine;
  }

  start(): void {
    if (this.pressDown || this.options.disabledReason) {
      return;
    }
    this.pressDown = true;
    if (this.running && this.handsFree) {
      this.finishNow();
      return;
    }
    if (this.running) {
      if (this.latchDeadline !== null && Date.now() <= this.latchDeadline) {
        this.cancelDefer();
        this.latchDeadline = null;
        this.handsFree = true;
        if (this.preflightPending) {
          this.show({ phase: "requesting-permission", message: REQUESTING });
        } else {
          this.listening();
        }
      } else {
        this.finishNow();
      }
      return;
    }
    if (this.engine || this.preflightPending) {
      return;
    }
    const generation = ++this.generation;
    this.running = true;
    this.latchDeadline = Date.now() + PTT_LATCH_WINDOW_MS;
    this.handsFree = false;
    this.recording = false;
    this.preflightPending = true;
    this.finishRequested = false;
    this.cancelled = false;
    this.submitted = false;
    const taskId = this.options.targetTaskId;
    this.target = taskId
      ? { taskId, ...(this.options.targetSource ? { source: this.options.targetSource } : {}) }
      : null;
    this.runtime.setTarget?.(this.target ? { taskId: this.target.taskId, source: this.target.source ?? "managed" } : null);
    this.committed = "";
    this.sessionFinal = "";
    this.interim = "";
    this.captured = "";
    this.show({ phase: "requesting-permission", message: REQUESTING });
    let preflight: Promise<MicrophonePreflightResult>;
    try {
      preflight = this.runtime.preflightMicrophone();
    } catch {
      preflight = Promise.reject(new Error("The microphone preflight failed"));
    }
    preflight.then(
      (result) => this.preflightAnswered(generation, result),
      () =>
        this.preflightAnswered(generation, {
          ok: false,
          error: { code: "microphone-unavailable", message: "No microphone is available", retryable: true },
        }),
    );
  }

  private preflightAnswered(generation: number, result: MicrophonePreflightResult): void {
    if (!this.mounted || generation !== this.generation || this.cancelled) {
      return;
    }
    this.preflightPending = false;
    if (!result.ok) {
      this.stopCapture();
      this.show({ phase: "error", message: result.error.message, error: result.error });
      return;
    }
    if (!this.running || !this.pressDown) {
      // A first-use permission prompt outlived the press: speech starts only from a new one.
      this.running = false;
      this.latchDeadline = null;
      this.finishRequested = false;
      this.handsFree = false;
      this.show({ phase: "idle", message: "Microphone ready — press and hold to dictate" });
      return;
    }
    this.beginRecognition(generation);
  }

  finish(mode: VoiceFinishMode = "hold"): void {
    if (!this.pressDown) {
      return;
    }
    this.pressDown = false;
    if (!this.running || this.handsFree) {
      return;
    }
    if (this.preflightPending) {
      this.running = false;
      this.latchDeadline = null;
      this.finishRequested = false;
      this.handsFree = false;
      this.show({ phase: "requesting-permission", message: "Allow microphone access, then press and hold to dictate" });
      return;
    }
    const now = Date.now();
    if (this.latchDeadline !== null && now <= this.latchDeadline) {
      this.cancelDefer();
      if (mode === "hold") {
        this.deferTimer = setTimeout(
          () => {
            this.deferTimer = null;
            this.finishNow();
          },
          Math.max(0, this.latchDeadline - now + 1),
        );
      } else {
        this.latchDeadline = null;
        this.handsFree = true;
        this.listening();
      }
      return;
    }
    this.finishNow();
  }

  private finishNow(): void {
    if (!this.running) {
      return;
    }
    this.cancelDefer();
    this.running = false;
    this.latchDeadline = null;
    this.handsFree = false;
    this.finishRequested = true;
    this.show({
      phase: "stopping",
      finalTranscript: join(this.committed, this.sessionFinal),
      interimTranscript: this.interim,
      message: FINISHING,
    });
    if (this.preflightPending) {
      return;
    }
    const engine = this.engine;
    if (!engine || this.cancelled) {
      this.finalise();
      return;
    }
    if (!this.recording) {
      this.finalise();
      return;
    }
    try {
      engine.stop();
    } catch {
      this.engine = null;
      this.recording = false;
      this.finalise();
    }
  }

  private beginRecognition(generation: number): void {
    if (!this.mounted || generation !== this.generation || this.cancelled) {
      return;
    }
    this.preflightPending = false;
    if (!this.running || this.finishRequested) {
      this.finalise();
      return;
    }
    const Engine = this.runtime.recognitionConstructor();
    if (!Engine) {
      this.stopCapture();
      this.show({
        phase: "error",
        message: "Speech recognition is unavailable",
        error: { code: "recognition-start-failed", message: "Speech recognition is unavailable", retryable: false },
      });
      return;
    }
    const engine = new Engine();
    engine.continuous = true;
    engine.interimResults = true;
    engine.lang = this.runtime.language();
    engine.onresult = (event) => {
      if (this.engine === engine && !this.cancelled) {
        this.heard(event);
      }
    };
    engine.onerror = (event) => {
      if (this.engine === engine) {
        this.engineError(event.error);
      }
    };
    engine.onend = () => {
      if (this.engine === engine) {
        this.engineEnded(engine);
      }
    };
    this.engine = engine;
    this.recording = true;
    this.show({ phase: "listening", message: this.handsFree ? HANDS_FREE : LISTENING });
    try {
      engine.start();
    } catch {
      this.failCapture("recognition-start-failed", "Speech recognition failed to start");
    }
  }

  private failCapture(code: "recognition-start-failed" | "recognition-restart-failed", message: string): void {
    this.detach();
    this.stopCapture();
    this.cancelled = true;
    this.show({ phase: "error", message, error: { code, message, retryable: true } });
  }

  private heard(event: SpeechRecognitionResultEventLike): void {
    let final = "";
    let interim = "";
    for (let index = 0; index < event.results.length; index += 1) {
      const result = event.results[index];
      const text = result?.[0]?.transcript ?? "";
      if (result?.isFinal) {
        final += text;
      } else {
        interim += text;
      }
    }
    this.sessionFinal = final;
    this.interim = interim;
    if (this.running) {
      this.listening();
    } else {
      this.show({
        phase: "stopping",
        finalTranscript: join(this.committed, this.sessionFinal),
        interimTranscript: this.interim,
        message: FINISHING,
      });
    }
  }

  private engineError(word: string): void {
    this.detach();
    const finishing = this.finishRequested;
    this.stopCapture();
    // A terminal error after the release never erases what was dictated.
    if (finishing && join(this.committed, this.sessionFinal, this.interim) !== "") {
      this.finishRequested = true;
      this.finalise();
      return;
    }
    this.cancelled = true;
    const error = recognitionError(word);
    this.show({ phase: "error", message: error.message, error });
  }

  private engineEnded(engine: SpeechRecognitionLike): void {
    this.recording = false;
    if (this.running && !this.cancelled) {
      // It stopped by itself while the user still holds: keep the words and listen on.
      this.committed = join(this.committed, this.sessionFinal);
      this.sessionFinal = "";
      this.interim = "";
      try {
        this.recording = true;
        engine.start();
        this.listening();
      } catch {
        this.failCapture("recognition-restart-failed", "Speech recognition failed to restart");
      }
      return;
    }
    this.detach();
    if (this.finishRequested && !this.cancelled) {
      this.finalise();
    }
  }

  private finalise(): void {
    if (this.cancelled) {
      return;
    }
    this.finishRequested = false;
    this.preflightPending = false;
    this.handsFree = false;
    this.captured = join(this.committed, this.sessionFinal, this.interim);
    this.submitted = false;
    if (this.captured === "") {
      this.show({ phase: "idle" });
    } else {
      this.show({ phase: "captured", finalTranscript: this.captured, message: "Transcript captured" });
    }
  }

  cancel(message = "Voice input cancelled"): boolean {
    if (!this.busy()) {
      return false;
    }
    this.halt();
    this.show({ phase: "cancelled", message });
    return true;
  }

  // Everything stops, nothing is kept, and no late callback of this capture counts.
  halt(): void {
    this.generation += 1;
    this.cancelDefer();
    this.running = false;
    this.pressDown = false;
    this.handsFree = false;
    this.latchDeadline = null;
    this.preflightPending = false;
    this.finishRequested = false;
    this.cancelled = true;
    this.committed = "";
    this.sessionFinal = "";
    this.interim = "";
    this.captured = "";
    const engine = this.detach();
    try {
      engine?.abort();
    } catch {
      // The engine is detached; whatever it does next reaches nobody.
    }
  }

  editTranscript(text: string): boolean {
    if (this.busy()) {
      return false;
    }
    const transcript = collapseWhitespace(text);
    this.captured = transcript;
    this.committed = transcript;
    this.sessionFinal = "";
    this.interim = "";
    this.submitted = false;
    if (transcript === "") {
      this.show({ phase: "idle" });
    } else {
      this.show({ phase: "captured", finalTranscript: transcript, message: "Transcript ready" });
    }
    return true;
  }

  submit(text?: string): VoiceCaptureSubmission | null {
    if (this.busy()) {
      return null;
    }
    const transcript = text !== undefined ? collapseWhitespace(text) : this.captured;
    if (transcript === "" || this.submitted) {
      return null;
    }
    this.captured = transcript;
    this.submitted = true;
    const target = this.target;
    const submission: VoiceCaptureSubmission = {
      transcript,
      intent: target ? "steer" : "new-task",
      ...(target ? { taskId: target.taskId } : {}),
      ...(target?.source ? { source: target.source } : {}),
    };
    this.options.onSubmit(submission);
    this.show({ phase: "captured", finalTranscript: transcript, message: "Transcript submitted" });
    return submission;
  }

  dismiss(): void {
    if (this.busy()) {
      return;
    }
    this.committed = "";
    this.sessionFinal = "";
    this.interim = "";
    this.captured = "";
    this.submitted = false;
    this.show({ phase: "idle" });
  }

  escape(event: KeyboardEvent): void {
    if (event.key === "Escape" && this.busy()) {
      event.preventDefault();
      this.cancel();
    }
  }
}

export function useHoldToTalk(options: HoldToTalkOptions): HoldToTalkController {
  const runtime = useMemo(
    () => (isVoiceInputRuntime(options.runtime) ? options.runtime : createBrowserVoiceInputRuntime()),
    [options.runtime],
  );
  const [view, setView] = useState<{ state: VoiceCaptureState; latched: boolean }>({
    state: IDLE_VOICE_CAPTURE,
    latched: false,
  });
  const [machine] = useState(() => {
    // The first press can come before the first effect.
    const made = new HoldToTalkMachine((state, latched) => setView({ state, latched }));
    made.configure(options, runtime);
    return made;
  });
  useEffect(() => {
    machine.configure(options, runtime);
  });

  useEffect(() => {
    machine.mount();
    const onKey = (event: KeyboardEvent) => machine.escape(event);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      machine.unmount();
    };
  }, [machine]);

  const supported = runtime.recognitionConstructor() !== null;
  const target = machine.captureTarget();
  return {
    state: view.state,
    supported,
    permissionDenied: false,
    latched: view.latched,
    start: () => machine.start(),
    finish: (mode) => machine.finish(mode),
    cancel: (message) => void machine.cancel(message),
    dismiss: () => machine.dismiss(),
    editTranscript: (text) => machine.editTranscript(text),
    submit: (text) => machine.submit(text),
    targetTaskId: target?.taskId ?? null,
    ...(target?.source ? { targetSource: target.source } : {}),
  };
}
