// Voice input runtimes: an engine with its microphone preflight and its language choice. In the
// macOS app the native recognizer is the only path, and so it is in an app shell whose backend
// offers on-device recognition and whose web view has no engine of its own; elsewhere Codex
// realtime transcription comes first and the browser's recognizer, or the backend's where the
// page has none, takes over when realtime fails before the user has finished.
import { invokeShellCommand, isInsideDesktopShell, listenShellEvent } from "../runtime";
import { preferredSpeechLanguage } from "./language";
import { NativeMacSpeechRecognition, nativeSpeechCommands, type NativeSpeechBridge } from "./nativeEngine";
import { CodexRealtimeRecognition, pageRealtimeEnvironment, type RealtimeMediaEnvironment } from "./realtimeEngine";
import {
  voiceError,
  type CodexRealtimeVoiceBridge,
  type MicrophonePreflightResult,
  type SpeechRecognitionConstructorLike,
  type SpeechRecognitionLike,
  type VoiceFallbackPreferenceStore,
  type VoiceInputError,
  type VoiceInputRuntime,
  type VoiceInputTarget,
} from "./types";

export const VOICE_FALLBACK_PREFERENCE_KEY = "wrenfold.voice.native-fallback-until.v1";
export const VOICE_FALLBACK_PREFERENCE_TTL_MS = 604_800_000;

const OK: MicrophonePreflightResult = { ok: true };

function refused(error: VoiceInputError): MicrophonePreflightResult {
  return { ok: false, error };
}

// What the page runs in: the shell, the Mac, the backend's recognizer, the page's own recognizer
// and its microphone.
export interface VoicePageEnvironment {
  insideShell: boolean;
  macApp: boolean;
  // The backend offers on-device recognition outside the macOS app (learnt with
  // `probeNativeSpeech`); the macOS app always has it.
  nativeSpeech: boolean;
  shell: NativeSpeechBridge;
  speechRecognition: SpeechRecognitionConstructorLike | null;
  media: RealtimeMediaEnvironment;
}

export function isMacAppEnvironment(insideShell: boolean, userAgent: string, platform: string): boolean {
  return insideShell && (/macintosh|mac os x/i.test(userAgent) || platform.startsWith("Mac"));
}

// Whether this page runs in the macOS app, where the native recognizer and its permissions live.
export function runsInMacApp(): boolean {
  const insideShell = isInsideDesktopShell(globalThis.location, globalThis.__WRENFOLD_TEST_ENDPOINT__, import.meta.env.DEV);
  const nav = typeof navigator !== "undefined" ? navigator : undefined;
  return isMacAppEnvironment(insideShell, nav?.userAgent ?? "", nav?.platform ?? "");
}

const pageShell: NativeSpeechBridge = {
  invoke: (command, args) => invokeShellCommand(command, args),
  listen: (event, handler) => listenShellEvent<unknown>(event, handler),
};

// A session id that no engine ever takes (engines number theirs from "voice-").
const PROBE_SESSION_ID = "probe-native-speech";

// Whether the backend offers on-device recognition. A backend without it fails every speech
// command; one with it takes a cancel for a session it does not know as the no-op it is.
export async function probeNativeSpeech(shell: NativeSpeechBridge): Promise<boolean> {
  try {
    await shell.invoke("native_speech_cancel", { sessionId: PROBE_SESSION_ID });
    return true;
  } catch {
    return false;
  }
}

let pageNativeSpeech: Promise<boolean> | null = null;
let pageNativeSpeechKnown = false;

// The page's answer, asked once per page and only inside an app shell other than the macOS app.
export function probePageNativeSpeech(): Promise<boolean> {
  if (pageNativeSpeech === null) {
    const insideShell = isInsideDesktopShell(globalThis.location, globalThis.__WRENFOLD_TEST_ENDPOINT__, import.meta.env.DEV);
    pageNativeSpeech =
      insideShell && !runsInMacApp()
        ? probeNativeSpeech(pageShell).then((offered) => {
            pageNativeSpeechKnown = offered;
            return offered;
          })
        : Promise.resolve(false);
  }
  return pageNativeSpeech;
}

export function pageVoiceEnvironment(): VoicePageEnvironment {
  const insideShell = isInsideDesktopShell(globalThis.location, globalThis.__WRENFOLD_TEST_ENDPOINT__, import.meta.env.DEV);
  const nav = typeof navigator !== "undefined" ? navigator : undefined;
  const scope = globalThis as { SpeechRecognition?: unknown; webkitSpeechRecognition?: unknown };
  const recognizer = scope.SpeechRecognition ?? scope.webkitSpeechRecognition;
  return {
    insideShell,
    macApp: isMacAppEnvironment(insideShell, nav?.userAgent ?? "", nav?.platform ?? ""),
    nativeSpeech: pageNativeSpeechKnown,
    shell: pageShell,
    speechRecognition: typeof recognizer === "function" ? (recognizer as SpeechRecognitionConstructorLike) : null,
    media: pageRealtimeEnvironment(),
  };
}

function captureErrorName(error: unknown): string {
  return typeof error === "object" && error !== null && typeof (error as { name?: unknown }).name === "string"
    ? (error as { name: string }).name
    : "";
}

async function openAndCloseCapture(media: RealtimeMediaEnvironment): Promise<MicrophonePreflightResult> {
  if (!media.getUserMedia) {
    return refused(voiceError("microphone-unavailable", "No microphone is available"));
  }
  try {
    const stream = await media.getUserMedia({ audio: true });
    stream.getTracks().forEach((track) => track.stop());
    return OK;
  } catch (error) {
    switch (captureErrorName(error)) {
      case "NotAllowedError":
      case "SecurityError":
      case "PermissionDeniedError":
        return refused(voiceError("microphone-permission-denied", "Microphone permission denied"));
      case "NotReadableError":
      case "TrackStartError":
      case "AbortError":
        return refused(voiceError("microphone-busy", "Microphone is busy or unavailable"));
      default:
        return refused(voiceError("microphone-unavailable", "No microphone is available"));
    }
  }
}

export function createBrowserVoiceInputRuntime(env: VoicePageEnvironment = pageVoiceEnvironment()): VoiceInputRuntime {
  const shell = env.shell;
  const Native = class extends NativeMacSpeechRecognition {
    constructor() {
      super(shell);
    }
  };
  if (env.macApp) {
    return {
      recognitionConstructor: () => Native,
      language: () => preferredSpeechLanguage(),
      async preflightMicrophone() {
        try {
          return (await nativeSpeechCommands(shell).requestSpeechAccess())
            ? OK
            : refused(voiceError("microphone-permission-denied", "Microphone or speech recognition permission denied"));
        } catch {
          return refused(voiceError("microphone-unavailable", "Native speech recognition is unavailable"));
        }
      },
    };
  }
  if (env.nativeSpeech && env.speechRecognition === null) {
    // The backend listens to the microphone itself, so the access answer is the whole preflight:
    // the page's own capture is not needed, and such a web view may have none.
    return {
      recognitionConstructor: () => Native,
      language: () => preferredSpeechLanguage(),
      async preflightMicrophone() {
        try {
          return (await shell.invoke("request_microphone_access")) === true
            ? OK
            : refused(voiceError("microphone-permission-denied", "Microphone permission denied"));
        } catch {
          return refused(voiceError("microphone-unavailable", "Microphone authorization is unavailable"));
        }
      },
    };
  }
  return {
    recognitionConstructor: () => env.speechRecognition,
    language: () => preferredSpeechLanguage(),
    async preflightMicrophone() {
      if (env.insideShell) {
        try {
          if (!(await nativeSpeechCommands(env.shell).requestMicrophoneAccess())) {
            return refused(voiceError("microphone-permission-denied", "Microphone permission denied"));
          }
        } catch {
          return refused(voiceError("microphone-unavailable", "Microphone authorization is unavailable"));
        }
      }
      return openAndCloseCapture(env.media);
    },
  };
}

export function createCodexRealtimeVoiceInputRuntime(
  bridge: CodexRealtimeVoiceBridge,
  media: RealtimeMediaEnvironment = pageRealtimeEnvironment(),
): VoiceInputRuntime {
  let selection: VoiceInputTarget | null = null;
  const Realtime = class extends CodexRealtimeRecognition {
    constructor() {
      super(bridge, () => selection, media);
    }
  };
  return {
    setTarget(target) {
      selection = target;
    },
    recognitionConstructor: () => (media.getUserMedia && media.createPeerConnection ? Realtime : null),
    language: () => preferredSpeechLanguage(),
    async preflightMicrophone() {
      if (!bridge.target(selection) || !media.getUserMedia || !media.createPeerConnection) {
        return refused(voiceError("microphone-unavailable", "Select an available Codex task before speaking"));
      }
      try {
        const stream = await media.getUserMedia({ audio: true });
        stream.getTracks().forEach((track) => track.stop());
        return OK;
      } catch {
        return refused(voiceError("microphone-permission-denied", "Microphone permission denied"));
      }
    },
  };
}

export interface FallbackPreferenceStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function shellStorage(): FallbackPreferenceStorage | null {
  if (!isInsideDesktopShell(globalThis.location, globalThis.__WRENFOLD_TEST_ENDPOINT__, import.meta.env.DEV)) {
    return null;
  }
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The fallback engine stays preferred for seven days after it last took over; outside the shell
// the choice lives in memory only.
export function createPersistentVoiceFallbackPreferenceStore(
  storage: FallbackPreferenceStorage | null = shellStorage(),
  now: () => number = Date.now,
): VoiceFallbackPreferenceStore {
  let memory = false;
  return {
    read() {
      if (!storage) {
        return memory;
      }
      try {
        const text = storage.getItem(VOICE_FALLBACK_PREFERENCE_KEY);
        if (text === null) {
          return false;
        }
        const until = Number(text);
        if (/^\d+$/.test(text.trim()) && until > now()) {
          return true;
        }
        storage.removeItem(VOICE_FALLBACK_PREFERENCE_KEY);
        return false;
      } catch {
        return memory;
      }
    },
    write(preferFallback) {
      memory = preferFallback;
      if (!storage) {
        return;
      }
      try {
        if (preferFallback) {
          storage.setItem(VOICE_FALLBACK_PREFERENCE_KEY, String(now() + VOICE_FALLBACK_PREFERENCE_TTL_MS));
        } else {
          storage.removeItem(VOICE_FALLBACK_PREFERENCE_KEY);
        }
      } catch {
        // Voice goes on with the in-memory choice.
      }
    },
  };
}

type PreparationState = "idle" | "pending" | "ready" | "unavailable";

function speechUnavailable(): DOMException {
  return new DOMException("Speech recognition is unavailable", "NotSupportedError");
}

async function settledPreflight(runtime: VoiceInputRuntime, failure: VoiceInputError): Promise<MicrophonePreflightResult> {
  try {
    return await runtime.preflightMicrophone();
  } catch {
    return refused(failure);
  }
}

export function createFailoverVoiceInputRuntime(
  primary: VoiceInputRuntime,
  fallback: VoiceInputRuntime,
  store: VoiceFallbackPreferenceStore = createPersistentVoiceFallbackPreferenceStore(),
): VoiceInputRuntime {
  let preferFallback = store.read();
  let fallbackReady = false;
  let preparation: PreparationState = "idle";
  let latest: Promise<MicrophonePreflightResult> | null = null;

  const setPreferFallback = (value: boolean) => {
    preferFallback = value;
    store.write(value);
  };

  const prepareFallback = (): Promise<MicrophonePreflightResult> => {
    fallbackReady = false;
    preparation = "pending";
    const run = settledPreflight(
      fallback,
      voiceError("microphone-unavailable", "Native speech recognition is unavailable"),
    ).then((result) => {
      if (latest === run) {
        fallbackReady = result.ok;
        preparation = result.ok ? "ready" : "unavailable";
      }
      return result;
    });
    latest = run;
    return run;
  };

  const fallbackCanStart = async (): Promise<boolean> => {
    for (;;) {
      if (preparation === "ready") {
        return true;
      }
      if (preparation !== "pending" || !latest) {
        return false;
      }
      const waited = latest;
      const result = await waited;
      if (latest === waited) {
        return result.ok;
      }
    }
  };

  const fallbackUsable = () => preparation === "ready" || preparation === "pending";

  class FailoverRecognition implements SpeechRecognitionLike {
    continuous = true;
    interimResults = true;
    lang = primary.language();
    onresult: SpeechRecognitionLike["onresult"] = null;
    onerror: SpeechRecognitionLike["onerror"] = null;
    onend: SpeechRecognitionLike["onend"] = null;

    private active = false;
    private aborted = false;
    private stopRequested = false;
    private current: SpeechRecognitionLike | null = null;

    start(): void {
      if (this.active) {
        throw new DOMException("Recognition is already active", "InvalidStateError");
      }
      const Primary = primary.recognitionConstructor();
      const Fallback = fallback.recognitionConstructor();
      const usePrimary = !preferFallback && Primary !== null;
      const Engine = usePrimary ? Primary : Fallback;
      if (!Engine) {
        throw speechUnavailable();
      }
      this.active = true;
      this.aborted = false;
      this.stopRequested = false;
      try {
        this.run(new Engine(), usePrimary);
      } catch (error) {
        if (usePrimary && Fallback && !this.stopRequested && fallbackUsable()) {
          this.detach();
          void this.continueWithFallback({ error: "recognition-failed", message: messageOf(error) });
          return;
        }
        this.active = false;
        this.current = null;
        throw error;
      }
    }

    stop(): void {
      if (!this.active) {
        return;
      }
      this.stopRequested = true;
      if (this.current) {
        this.current.stop();
      } else {
        this.active = false;
        this.onend?.();
      }
    }

    abort(): void {
      if (!this.active) {
        return;
      }
      this.active = false;
      this.aborted = true;
      const engine = this.detach();
      engine?.abort();
    }

    private run(engine: SpeechRecognitionLike, isPrimary: boolean): void {
      engine.continuous = this.continuous;
      engine.interimResults = this.interimResults;
      engine.lang = this.lang;
      engine.onresult = (event) => {
        if (this.current === engine) {
          this.onresult?.(event);
        }
      };
      engine.onerror = (event) => {
        if (this.current === engine) {
          void this.engineError(event, isPrimary);
        }
      };
      engine.onend = () => {
        if (this.current === engine) {
          this.current = null;
          this.active = false;
          this.onend?.();
        }
      };
      this.current = engine;
      engine.start();
    }

    private detach(): SpeechRecognitionLike | null {
      const engine = this.current;
      this.current = null;
      if (engine) {
        engine.onresult = null;
        engine.onerror = null;
        engine.onend = null;
      }
      return engine;
    }

    private async engineError(event: { error: string; message?: string }, isPrimary: boolean): Promise<void> {
      const hasFallback = fallback.recognitionConstructor() !== null;
      if (!isPrimary) {
        // The next capture tries realtime again.
        setPreferFallback(false);
      } else if (this.stopRequested && hasFallback && fallbackUsable()) {
        // This capture cannot be replayed, but the next one starts on the fallback.
        const pendingThenReady = preparation === "ready" ? true : await fallbackCanStart();
        if (pendingThenReady) {
          setPreferFallback(true);
        }
      }
      if (isPrimary && !this.stopRequested && hasFallback && fallbackUsable()) {
        const engine = this.detach();
        try {
          engine?.abort();
        } catch {
          // The primary is gone either way.
        }
        await this.continueWithFallback(event);
        return;
      }
      this.detach();
      this.active = false;
      this.onerror?.(event);
    }

    private async continueWithFallback(primaryError: { error: string; message?: string }): Promise<void> {
      const canStart = await fallbackCanStart();
      if (this.aborted || !this.active) {
        return;
      }
      if (this.stopRequested) {
        this.active = false;
        this.onend?.();
        return;
      }
      const Fallback = fallback.recognitionConstructor();
      if (canStart && Fallback) {
        setPreferFallback(true);
        try {
          this.run(new Fallback(), false);
          return;
        } catch {
          this.detach();
        }
      }
      this.active = false;
      this.onerror?.(primaryError);
    }
  }

  return {
    setTarget(target) {
      primary.setTarget?.(target);
      fallback.setTarget?.(target);
    },
    language: () => (preferFallback ? fallback.language() : primary.language()),
    recognitionConstructor: () =>
      primary.recognitionConstructor() === null && fallback.recognitionConstructor() === null
        ? null
        : FailoverRecognition,
    async preflightMicrophone() {
      if (preferFallback && fallbackReady) {
        return OK;
      }
      if (preferFallback) {
        if ((await prepareFallback()).ok) {
          return OK;
        }
        setPreferFallback(false);
      }
      const primaryRun = settledPreflight(
        primary,
        voiceError("microphone-unavailable", "Codex realtime speech recognition is unavailable"),
      );
      // Prepared in the same user gesture, so a browser permission prompt can still show.
      const fallbackRun = prepareFallback();
      if ((await primaryRun).ok) {
        return OK;
      }
      const result = await fallbackRun;
      fallbackReady = result.ok;
      setPreferFallback(result.ok);
      return result.ok ? OK : result;
    },
  };
}

function messageOf(error: unknown): string {
  return error instanceof Error || error instanceof DOMException ? error.message : String(error);
}

export function createReliableVoiceInputRuntime(
  experimental: VoiceInputRuntime,
  stable?: VoiceInputRuntime,
  env: VoicePageEnvironment = pageVoiceEnvironment(),
): VoiceInputRuntime {
  const base = stable ?? createBrowserVoiceInputRuntime(env);
  // The backend's recognizer alone where the web view can run neither realtime nor a recognizer of
  // its own (as WebKitGTK cannot); a web view that can keeps realtime first, with the backend's
  // recognizer, or its own, to fall back on.
  const pageEngines = env.speechRecognition !== null || experimental.recognitionConstructor() !== null;
  return env.macApp || (env.nativeSpeech && !pageEngines) ? base : createFailoverVoiceInputRuntime(experimental, base);
}
