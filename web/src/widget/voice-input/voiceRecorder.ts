// The dictation controller's shape as the deck drives it: a press starts a capture, the release
// finishes it, and the captured transcript goes to the task the capture was bound to. The
// controller itself is useHoldToTalk; the unsupported one stands in where a screen has no voice.
import type { AgentKeySource } from "../../domain";

export type VoiceCapturePhase =
  | "idle"
  | "requesting-permission"
  | "listening"
  | "stopping"
  | "captured"
  | "cancelled"
  | "error";

export interface VoiceInputError {
  code: string;
  message: string;
  retryable: boolean;
}

export interface VoiceCaptureState {
  phase: VoiceCapturePhase;
  finalTranscript: string;
  interimTranscript: string;
  message: string;
  error: VoiceInputError | null;
}

export interface VoiceCaptureSubmission {
  transcript: string;
  intent: "steer" | "new-task";
  taskId?: string;
  source?: AgentKeySource;
}

export type VoiceFinishMode = "hold" | "toggle";

export interface HoldToTalkOptions {
  disabledReason: string | null;
  targetTaskId: string | null;
  targetSource?: AgentKeySource;
  onSubmit: (submission: VoiceCaptureSubmission) => void;
  // The page's voice runtime, passed through from the host; its shape belongs to the voice layer.
  runtime?: unknown;
}

export interface HoldToTalkController {
  state: VoiceCaptureState;
  supported: boolean;
  permissionDenied: boolean;
  latched: boolean;
  start: () => void;
  finish: (mode?: VoiceFinishMode) => void;
  cancel: (message?: string) => void;
  dismiss: () => void;
  editTranscript: (text: string) => boolean;
  submit: (text?: string) => VoiceCaptureSubmission | null;
  // The task the running capture is bound to, fixed for the whole capture.
  targetTaskId: string | null;
  targetSource?: AgentKeySource;
}

// The hook the deck calls once per render; the same function for the component's whole life.
export type UseHoldToTalk = (options: HoldToTalkOptions) => HoldToTalkController;

export const IDLE_VOICE_CAPTURE: VoiceCaptureState = Object.freeze({
  phase: "idle",
  finalTranscript: "",
  interimTranscript: "",
  message: "",
  error: null,
});

// A controller that does nothing, the base of stand-ins.
export const UNSUPPORTED_HOLD_TO_TALK: HoldToTalkController = Object.freeze({
  state: IDLE_VOICE_CAPTURE,
  supported: false,
  permissionDenied: false,
  latched: false,
  start: () => {},
  finish: () => {},
  cancel: () => {},
  dismiss: () => {},
  editTranscript: () => false,
  submit: () => null,
  targetTaskId: null,
});

// No speech engine: every press is ignored and the deck says "Speech recognition is unavailable".
export function useUnsupportedHoldToTalk(options: HoldToTalkOptions): HoldToTalkController {
  void options;
  return UNSUPPORTED_HOLD_TO_TALK;
}

// Phases in which something records, or waits to record.
export function isVoiceCaptureActive(phase: VoiceCapturePhase): boolean {
  return phase === "requesting-permission" || phase === "listening" || phase === "stopping";
}

export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}
