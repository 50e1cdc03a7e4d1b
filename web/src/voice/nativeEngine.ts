// The backend's on-device recognizer (the macOS app's, or Linux's where the backend offers one),
// driven through the backend's speech commands and followed through its speech event. The commands only queue work; outcomes arrive as events for the
// session id this engine chose.
import { createNativeSpeechCommands, type InvokeCommand, type NativeSpeechCommands } from "../runtime";
import { singleResult, type SpeechRecognitionLike } from "./types";
import { preferredSpeechLanguage } from "./language";

export const NATIVE_SPEECH_EVENT = "vellumgate://native-speech";

export interface NativeSpeechBridge {
  invoke: InvokeCommand;
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
}

let sessionCounter = 0;

function nextSessionId(now: number): string {
  sessionCounter = sessionCounter >= Number.MAX_SAFE_INTEGER - 1 ? 1 : sessionCounter + 1;
  return `voice-${now.toString(36)}-${sessionCounter.toString(36)}`;
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// The backend's speech commands over a bridge; a bridge's invoke may be a method of its own.
export function nativeSpeechCommands(bridge: NativeSpeechBridge): NativeSpeechCommands {
  return createNativeSpeechCommands((...call) => bridge.invoke(...call));
}

export function alreadyActive(): DOMException {
  return new DOMException("Recognition is already active", "InvalidStateError");
}

export class NativeMacSpeechRecognition implements SpeechRecognitionLike {
  continuous = true;
  interimResults = true;
  lang: string;
  onresult: SpeechRecognitionLike["onresult"] = null;
  onerror: SpeechRecognitionLike["onerror"] = null;
  onend: SpeechRecognitionLike["onend"] = null;

  private active = false;
  private sessionId: string | null = null;
  private stopRequested = false;
  private abortRequested = false;
  private unlisten: (() => void) | null = null;
  private readonly speech: NativeSpeechCommands;

  constructor(
    private readonly bridge: NativeSpeechBridge,
    lang: string = preferredSpeechLanguage(),
    private readonly now: () => number = Date.now,
  ) {
    this.lang = lang;
    this.speech = nativeSpeechCommands(bridge);
  }

  start(): void {
    if (this.active) {
      throw alreadyActive();
    }
    this.active = true;
    this.stopRequested = false;
    this.abortRequested = false;
    const id = nextSessionId(this.now());
    this.sessionId = id;
    void this.begin(id);
  }

  stop(): void {
    const id = this.sessionId;
    if (!this.active || id === null) {
      return;
    }
    this.stopRequested = true;
    this.speech.stop(id).catch(() => {
      if (this.isCurrent(id)) {
        this.fail("service-unavailable");
      }
    });
  }

  abort(): void {
    if (!this.active) {
      return;
    }
    const id = this.sessionId;
    if (id === null) {
      this.finish();
      return;
    }
    this.abortRequested = true;
    this.speech.cancel(id).catch(() => {
      if (this.isCurrent(id)) {
        this.finish();
      }
    });
  }

  private isCurrent(id: string): boolean {
    return this.active && this.sessionId === id;
  }

  private async begin(id: string): Promise<void> {
    try {
      const unlisten = await this.bridge.listen(NATIVE_SPEECH_EVENT, (payload) => this.handle(id, payload));
      if (!this.isCurrent(id)) {
        unlisten();
        return;
      }
      this.unlisten = unlisten;
      if (this.abortRequested) {
        this.finish();
        return;
      }
      await this.speech.start(id, this.lang);
    } catch {
      if (this.isCurrent(id)) {
        this.fail("service-unavailable");
      }
      return;
    }
    if (!this.isCurrent(id)) {
      return;
    }
    // A stop or cancel sent before the backend knew the session is sent again now that it does.
    if (this.abortRequested) {
      await this.speech.cancel(id).catch(() => {
        if (this.isCurrent(id)) {
          this.finish();
        }
      });
    } else if (this.stopRequested) {
      await this.speech.stop(id).catch(() => {
        if (this.isCurrent(id)) {
          this.fail("service-unavailable");
        }
      });
    }
  }

  private handle(id: string, payload: unknown): void {
    const event = record(payload);
    if (!event || event.sessionId !== id || !this.isCurrent(id)) {
      return;
    }
    switch (event.kind) {
      case "result":
        this.onresult?.(
          singleResult(typeof event.transcript === "string" ? event.transcript : "", event.isFinal === true),
        );
        return;
      case "error":
        this.fail(typeof event.error === "string" && event.error !== "" ? event.error : "recognition-failed");
        return;
      case "ended":
        this.finish();
        return;
      default:
        return;
    }
  }

  private fail(word: string): void {
    if (!this.active) {
      return;
    }
    this.onerror?.({ error: word });
    this.finish();
  }

  private finish(): void {
    if (!this.active) {
      return;
    }
    this.active = false;
    this.sessionId = null;
    this.stopRequested = false;
    this.abortRequested = false;
    const unlisten = this.unlisten;
    this.unlisten = null;
    try {
      unlisten?.();
    } catch {
      // The listener is gone either way for this engine: its id no longer matches.
    }
    this.onend?.();
  }
}
