// The one speech interface the page's dictation drives, shaped like the browser's speech
// recognition object, so that the hold-to-talk controller never knows which engine listens.

export interface SpeechRecognitionAlternativeLike {
  transcript: string;
}

export interface SpeechRecognitionResultLike {
  readonly length: number;
  readonly isFinal: boolean;
  [index: number]: SpeechRecognitionAlternativeLike;
}

export interface SpeechRecognitionResultEventLike {
  resultIndex: number;
  results: ArrayLike<SpeechRecognitionResultLike>;
}

export interface SpeechRecognitionErrorEventLike {
  error: string;
  message?: string;
}

export interface SpeechRecognitionLike {
  continuous: boolean;
  interimResults: boolean;
  lang: string;
  onresult: ((event: SpeechRecognitionResultEventLike) => void) | null;
  onerror: ((event: SpeechRecognitionErrorEventLike) => void) | null;
  onend: (() => void) | null;
  start(): void;
  stop(): void;
  abort(): void;
}

export type SpeechRecognitionConstructorLike = new () => SpeechRecognitionLike;

export type VoiceInputErrorCode =
  | "microphone-permission-denied"
  | "microphone-unavailable"
  | "microphone-busy"
  | "recognition-network"
  | "recognition-no-speech"
  | "recognition-language-unsupported"
  | "recognition-service-unavailable"
  | "recognition-interrupted"
  | "recognition-start-failed"
  | "recognition-restart-failed"
  | "recognition-failed";

export interface VoiceInputError {
  code: VoiceInputErrorCode;
  message: string;
  retryable: boolean;
}

export type MicrophonePreflightResult = { ok: true } | { ok: false; error: VoiceInputError };

export interface VoiceInputTarget {
  taskId: string;
  source: "managed" | "codex-desktop";
}

export interface VoiceInputRuntime {
  setTarget?: (target: VoiceInputTarget | null) => void;
  recognitionConstructor: () => SpeechRecognitionConstructorLike | null;
  preflightMicrophone: () => Promise<MicrophonePreflightResult>;
  language: () => string;
}

export interface VoiceFallbackPreferenceStore {
  read: () => boolean;
  write: (preferFallback: boolean) => void;
}

export type CodexRealtimeVoiceTarget =
  | {
      source: "managed";
      providerId: "codex";
      accountId: string;
      credentialGeneration: number;
      taskId: string;
      threadId: string;
    }
  | { source: "codex-desktop"; threadId: string };

export interface CodexRealtimeVoiceBridge {
  target: (selection: VoiceInputTarget | null) => CodexRealtimeVoiceTarget | null;
  start: (target: CodexRealtimeVoiceTarget, offerSdp: string) => Promise<{ sdp: string }>;
  stop: (target: CodexRealtimeVoiceTarget) => Promise<void>;
}

// One final or interim result with a single alternative, as every engine here delivers.
export function singleResult(transcript: string, isFinal: boolean): SpeechRecognitionResultEventLike {
  const result: SpeechRecognitionResultLike = { length: 1, isFinal, 0: { transcript } };
  return { resultIndex: 0, results: [result] };
}

export function voiceError(code: VoiceInputErrorCode, message: string, retryable = true): VoiceInputError {
  return { code, message, retryable };
}
