import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CONNECTING_COMMIT_DEADLINE_MS,
  CodexRealtimeRecognition,
  NATIVE_SPEECH_EVENT,
  NativeMacSpeechRecognition,
  TRANSCRIPT_TAIL_TIMEOUT_MS,
  VOICE_FALLBACK_PREFERENCE_KEY,
  VOICE_FALLBACK_PREFERENCE_TTL_MS,
  createBrowserVoiceInputRuntime,
  createFailoverVoiceInputRuntime,
  createPersistentVoiceFallbackPreferenceStore,
  createReliableVoiceInputRuntime,
  isMacAppEnvironment,
  preferredSpeechLanguage,
  probeNativeSpeech,
  recognitionError,
  type CodexRealtimeVoiceBridge,
  type CodexRealtimeVoiceTarget,
  type DataChannelLike,
  type MediaStreamLike,
  type MicrophonePreflightResult,
  type PeerConnectionLike,
  type SpeechRecognitionLike,
  type VoiceFallbackPreferenceStore,
  type VoiceInputRuntime,
  type VoicePageEnvironment,
} from "./index";

async function settle() {
  for (let i = 0; i < 10; i += 1) {
    await Promise.resolve();
  }
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("preferredSpeechLanguage", () => {
  it.each([
    [["en-KR"], "en-KR", "ko-KR"],
    [["en-KR", "ko"], "en-KR", "ko"],
    [["en-kr", "ko-KR"], "", "ko-KR"],
    [["ko-KR"], "ko-KR", "ko-KR"],
    [["de_DE"], "de_DE", "de-DE"],
    [[], "e", "en-US"],
    [[" fr-CA ", "fr-CA"], "fr", "fr-CA"],
    [["not a tag", "x", "pt-BR"], "", "pt-BR"],
    [["zh-Hant-TW"], "", "zh-Hant-TW"],
  ])("reads %j and %s as %s", (languages, language, expected) => {
    expect(preferredSpeechLanguage(languages, language)).toBe(expected);
  });
});

describe("recognitionError", () => {
  it.each([
    ["not-allowed", "microphone-permission-denied", "Microphone permission denied", true],
    ["service-not-allowed", "microphone-permission-denied", "Microphone permission denied", true],
    ["audio-capture", "microphone-unavailable", "No microphone is available", true],
    ["network", "recognition-network", "Speech recognition network error", true],
    ["no-speech", "recognition-no-speech", "No speech was detected", true],
    [
      "language-not-supported",
      "recognition-language-unsupported",
      "Speech recognition does not support this language",
      false,
    ],
    [
      "service-unavailable",
      "recognition-service-unavailable",
      "Speech service is temporarily unavailable — try again",
      true,
    ],
    ["aborted", "recognition-interrupted", "Speech recognition was interrupted", true],
    ["recognition-failed", "recognition-failed", "Speech recognition failed", true],
    ["something new", "recognition-failed", "Speech recognition failed", true],
  ])("maps %s", (word, code, message, retryable) => {
    expect(recognitionError(word)).toEqual({ code, message, retryable });
  });
});

describe("isMacAppEnvironment", () => {
  it.each([
    [true, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit", "", true],
    [true, "mozilla/5.0 (x11; linux x86_64) applewebkit", "MacIntel", true],
    [true, "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Linux x86_64", false],
    [false, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5)", "MacIntel", false],
  ])("inside the shell %s with %s on %s: %s", (inside, agent, platform, expected) => {
    expect(isMacAppEnvironment(inside, agent, platform)).toBe(expected);
  });
});

// The backend's speech commands and event, as the native engine sees them.
class FakeSpeechShell {
  readonly calls: [string, Record<string, unknown> | undefined][] = [];
  handler: ((payload: unknown) => void) | null = null;
  unlistened = 0;
  starts: ReturnType<typeof deferred<unknown>>[] = [];
  failing = new Set<string>();
  readonly invoke = (command: string, args?: Record<string, unknown>) => {
    this.calls.push([command, args]);
    if (this.failing.has(command)) {
      return Promise.reject(new Error("Native speech recognition is unavailable"));
    }
    if (command === "native_speech_start") {
      const start = deferred<unknown>();
      this.starts.push(start);
      return start.promise;
    }
    return Promise.resolve(null);
  };
  readonly listen = (event: string, handler: (payload: unknown) => void) => {
    expect(event).toBe(NATIVE_SPEECH_EVENT);
    this.handler = handler;
    return Promise.resolve(() => {
      this.unlistened += 1;
      this.handler = null;
    });
  };
  commands() {
    return this.calls.map(([command]) => command);
  }
}

function observe(engine: SpeechRecognitionLike) {
  const seen: string[] = [];
  engine.onresult = (event) => {
    const result = event.results[0]!;
    seen.push(`${result.isFinal ? "final" : "interim"}:${result[0]!.transcript}`);
  };
  engine.onerror = (event) => seen.push(`error:${event.error}`);
  engine.onend = () => seen.push("end");
  return seen;
}

describe("NativeMacSpeechRecognition", () => {
  it("sends a stop requested before the start returned again once it has", async () => {
    const shell = new FakeSpeechShell();
    const engine = new NativeMacSpeechRecognition(shell, "en-US", () => 1_000);
    const seen = observe(engine);
    engine.start();
    await settle();
    const [, args] = shell.calls[0]!;
    expect(args).toEqual({ sessionId: expect.stringMatching(/^voice-rs-[0-9a-z]+$/), language: "en-US" });
    engine.stop();
    await settle();
    expect(shell.commands()).toEqual(["native_speech_start", "native_speech_stop"]);
    shell.starts[0]!.resolve(null);
    await settle();
    expect(shell.commands()).toEqual(["native_speech_start", "native_speech_stop", "native_speech_stop"]);
    const sessionId = args!.sessionId;
    shell.handler?.({ sessionId, kind: "result", transcript: "ship it", isFinal: true });
    shell.handler?.({ sessionId: "voice-other", kind: "result", transcript: "not ours" });
    shell.handler?.({ sessionId, kind: "ended" });
    expect(seen).toEqual(["final:ship it", "end"]);
    expect(shell.unlistened).toBe(1);
  });

  it("refuses a second start while active", () => {
    const engine = new NativeMacSpeechRecognition(new FakeSpeechShell());
    engine.start();
    expect(() => engine.start()).toThrow("Recognition is already active");
  });

  it.each([
    ["an error event with its kind", { kind: "error", error: "no-speech" }, ["error:no-speech", "end"]],
    ["an error event without one", { kind: "error" }, ["error:recognition-failed", "end"]],
    ["a result without text", { kind: "result" }, ["interim:"]],
    ["started", { kind: "started" }, []],
  ])("handles %s", async (_name, event, expected) => {
    const shell = new FakeSpeechShell();
    const engine = new NativeMacSpeechRecognition(shell);
    const seen = observe(engine);
    engine.start();
    await settle();
    shell.handler?.({ sessionId: shell.calls[0]![1]!.sessionId, ...event });
    expect(seen).toEqual(expected);
  });

  it("fails with service-unavailable when the start call fails, and cancels on abort", async () => {
    const shell = new FakeSpeechShell();
    shell.failing.add("native_speech_start");
    const engine = new NativeMacSpeechRecognition(shell);
    const seen = observe(engine);
    engine.start();
    await settle();
    expect(seen).toEqual(["error:service-unavailable", "end"]);

    const other = new FakeSpeechShell();
    const aborted = new NativeMacSpeechRecognition(other);
    const abortSeen = observe(aborted);
    aborted.start();
    await settle();
    aborted.abort();
    other.starts[0]!.resolve(null);
    await settle();
    expect(other.commands()).toEqual(["native_speech_start", "native_speech_cancel", "native_speech_cancel"]);
    other.handler?.({ sessionId: other.calls[0]![1]!.sessionId, kind: "ended" });
    expect(abortSeen).toEqual(["end"]);
  });
});

// WebRTC and capture fakes for the realtime engine.
class FakeTrack {
  enabled = true;
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

class FakeStream implements MediaStreamLike {
  readonly track = new FakeTrack();
  getTracks() {
    return [this.track];
  }
  getAudioTracks() {
    return [this.track];
  }
}

class FakeChannel implements DataChannelLike {
  readyState = "connecting";
  sent: string[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.readyState = "open";
    this.onopen?.();
  }
  message(value: unknown) {
    this.onmessage?.({ data: typeof value === "string" ? value : JSON.stringify(value) });
  }
}

class FakePeer implements PeerConnectionLike {
  connectionState = "new";
  onconnectionstatechange: (() => void) | null = null;
  readonly channel = new FakeChannel();
  remote: { type: string; sdp: string } | null = null;
  closed = false;
  createDataChannel(label: string) {
    expect(label).toBe("oai-events");
    return this.channel;
  }
  addTrack() {}
  createOffer() {
    return Promise.resolve({ type: "offer", sdp: "v=0 offer" });
  }
  setLocalDescription() {
    return Promise.resolve();
  }
  setRemoteDescription(description: { type: "answer"; sdp: string }) {
    this.remote = description;
    return Promise.resolve();
  }
  close() {
    this.closed = true;
  }
}

const DESKTOP_TARGET: CodexRealtimeVoiceTarget = { source: "codex-desktop", threadId: "thread-1" };

function realtimeSetup() {
  const peers: FakePeer[] = [];
  const streams: FakeStream[] = [];
  const answer = deferred<{ sdp: string }>();
  const bridge = {
    target: vi.fn((selection: unknown) => (selection ? DESKTOP_TARGET : null)),
    start: vi.fn<CodexRealtimeVoiceBridge["start"]>(() => answer.promise),
    stop: vi.fn<CodexRealtimeVoiceBridge["stop"]>(() => Promise.resolve()),
  } satisfies CodexRealtimeVoiceBridge;
  const media = {
    getUserMedia: () => {
      const stream = new FakeStream();
      streams.push(stream);
      return Promise.resolve(stream);
    },
    createPeerConnection: () => {
      const peer = new FakePeer();
      peers.push(peer);
      return peer;
    },
  };
  const engine = new CodexRealtimeRecognition(bridge, () => ({ taskId: "thread-1", source: "codex-desktop" }), media);
  const seen = observe(engine);
  return { engine, seen, bridge, peers, streams, answer };
}

describe("CodexRealtimeRecognition", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends the offer, streams deltas, commits on stop and finishes on the completed transcript", async () => {
    const { engine, seen, bridge, peers, streams, answer } = realtimeSetup();
    engine.start();
    await settle();
    expect(bridge.start).toHaveBeenCalledWith(DESKTOP_TARGET, "v=0 offer");
    answer.resolve({ sdp: "v=0 answer" });
    await settle();
    const peer = peers[0]!;
    expect(peer.remote).toEqual({ type: "answer", sdp: "v=0 answer" });
    peer.channel.open();
    peer.channel.message({ type: "conversation.item.input_audio_transcription.delta", delta: "fix the " });
    peer.channel.message({ type: "conversation.item.input_audio_transcription.delta", delta: "tests" });
    peer.channel.message("not json");
    peer.channel.message([1, 2]);
    engine.stop();
    expect(streams[0]!.track.enabled).toBe(false);
    expect(peer.channel.sent).toEqual(['{"type":"input_audio_buffer.commit"}']);
    peer.channel.message({ type: "conversation.item.input_audio_transcription.completed", transcript: " fix the tests " });
    expect(seen).toEqual(["interim:fix the ", "interim:fix the tests", "final:fix the tests", "end"]);
    expect(bridge.stop).toHaveBeenCalledWith(DESKTOP_TARGET);
    expect(streams[0]!.track.stopped).toBe(true);
    expect(peer.closed && peer.channel.closed).toBe(true);
  });

  it("finishes 1,800 ms after the commit when no transcript comes, and a blank one delivers nothing", async () => {
    const { engine, seen, peers, answer } = realtimeSetup();
    engine.start();
    answer.resolve({ sdp: "answer" });
    await settle();
    peers[0]!.channel.open();
    engine.stop();
    peers[0]!.channel.message({ type: "conversation.item.input_audio_transcription.completed", transcript: "  " });
    expect(seen).toEqual(["end"]);

    const second = realtimeSetup();
    second.engine.start();
    second.answer.resolve({ sdp: "answer" });
    await settle();
    second.peers[0]!.channel.open();
    second.engine.stop();
    await vi.advanceTimersByTimeAsync(TRANSCRIPT_TAIL_TIMEOUT_MS - 1);
    expect(second.seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(second.seen).toEqual(["end"]);
  });

  it("finishes 10,000 ms after stop when the channel never opens, and stops the late session", async () => {
    const { engine, seen, bridge, answer } = realtimeSetup();
    engine.start();
    await settle();
    engine.stop();
    await vi.advanceTimersByTimeAsync(CONNECTING_COMMIT_DEADLINE_MS - 1);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual(["end"]);
    expect(bridge.stop).toHaveBeenCalledTimes(1);
    // The backend answers after the engine gave up: that session is stopped at once.
    answer.resolve({ sdp: "late answer" });
    await settle();
    expect(bridge.stop).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["a channel error", (peer: FakePeer) => peer.channel.onerror?.()],
    ["an error message", (peer: FakePeer) => peer.channel.message({ type: "error", error: { message: "refused" } })],
    [
      "a failed connection",
      (peer: FakePeer) => {
        peer.connectionState = "failed";
        peer.onconnectionstatechange?.();
      },
    ],
  ])("fails with network on %s, without an end", async (_name, breakIt) => {
    const { engine, seen, bridge, peers, answer } = realtimeSetup();
    engine.start();
    answer.resolve({ sdp: "answer" });
    await settle();
    breakIt(peers[0]!);
    expect(seen).toEqual(["error:network"]);
    expect(bridge.stop).toHaveBeenCalledWith(DESKTOP_TARGET);
  });

  it("fails with recognition-failed when the backend refuses the session", async () => {
    const { engine, seen, answer } = realtimeSetup();
    engine.start();
    answer.reject("Codex realtime voice is unavailable");
    await settle();
    expect(seen).toEqual(["error:recognition-failed"]);
  });
});

// A runtime whose preflight and engines the test controls.
class ScriptedEngine implements SpeechRecognitionLike {
  static created: ScriptedEngine[] = [];
  continuous = false;
  interimResults = false;
  lang = "";
  onresult: SpeechRecognitionLike["onresult"] = null;
  onerror: SpeechRecognitionLike["onerror"] = null;
  onend: SpeechRecognitionLike["onend"] = null;
  started = false;
  stopped = false;
  aborted = false;
  constructor(readonly side: string) {
    ScriptedEngine.created.push(this);
  }
  start() {
    this.started = true;
  }
  stop() {
    this.stopped = true;
  }
  abort() {
    this.aborted = true;
  }
}

function scriptedRuntime(side: string, preflight: () => Promise<MicrophonePreflightResult>, lang = side) {
  const Engine = class extends ScriptedEngine {
    constructor() {
      super(side);
    }
  };
  const targets: unknown[] = [];
  const runtime: VoiceInputRuntime = {
    setTarget: (target) => targets.push(target),
    recognitionConstructor: () => Engine,
    preflightMicrophone: vi.fn(preflight),
    language: () => lang,
  };
  return { runtime, targets };
}

function memoryStore(initial = false) {
  const writes: boolean[] = [];
  let value = initial;
  const store: VoiceFallbackPreferenceStore = {
    read: () => value,
    write: (next) => {
      value = next;
      writes.push(next);
    },
  };
  return { store, writes };
}

const OK: MicrophonePreflightResult = { ok: true };
const DENIED: MicrophonePreflightResult = {
  ok: false,
  error: { code: "microphone-permission-denied", message: "Microphone permission denied", retryable: true },
};

describe("createFailoverVoiceInputRuntime", () => {
  beforeEach(() => {
    ScriptedEngine.created = [];
  });

  it("starts the fallback when the primary fails before release while the fallback preflight is pending", async () => {
    const fallbackPreflight = deferred<MicrophonePreflightResult>();
    const primary = scriptedRuntime("primary", () => Promise.resolve(OK));
    const fallback = scriptedRuntime("fallback", () => fallbackPreflight.promise);
    const { store, writes } = memoryStore();
    const runtime = createFailoverVoiceInputRuntime(primary.runtime, fallback.runtime, store);
    expect(await runtime.preflightMicrophone()).toEqual(OK);
    const Composite = runtime.recognitionConstructor()!;
    const composite = new Composite();
    const seen = observe(composite);
    composite.start();
    const [first] = ScriptedEngine.created;
    expect(first!.side).toBe("primary");
    first!.onerror?.({ error: "recognition-failed" });
    await settle();
    expect(first!.aborted).toBe(true);
    expect(ScriptedEngine.created).toHaveLength(1);
    fallbackPreflight.resolve(OK);
    await settle();
    const second = ScriptedEngine.created[1]!;
    expect(second.side).toBe("fallback");
    expect(second.started).toBe(true);
    expect(writes).toEqual([true]);
    second.onresult?.({ resultIndex: 0, results: [{ length: 1, isFinal: true, 0: { transcript: "hello" } }] });
    second.onend?.();
    expect(seen).toEqual(["final:hello", "end"]);
    expect(runtime.language()).toBe("fallback");
  });

  it("reports a primary error after release and prefers the ready fallback next time", async () => {
    const primary = scriptedRuntime("primary", () => Promise.resolve(OK));
    const fallback = scriptedRuntime("fallback", () => Promise.resolve(OK));
    const { store, writes } = memoryStore();
    const runtime = createFailoverVoiceInputRuntime(primary.runtime, fallback.runtime, store);
    await runtime.preflightMicrophone();
    await settle();
    const composite = new (runtime.recognitionConstructor()!)();
    const seen = observe(composite);
    composite.start();
    composite.stop();
    ScriptedEngine.created[0]!.onerror?.({ error: "network" });
    await settle();
    expect(seen).toEqual(["error:network"]);
    expect(writes).toEqual([true]);
    // The next capture goes straight to the fallback, without asking the primary.
    expect(await runtime.preflightMicrophone()).toEqual(OK);
    expect(primary.runtime.preflightMicrophone).toHaveBeenCalledTimes(1);
    const next = new (runtime.recognitionConstructor()!)();
    next.start();
    expect(ScriptedEngine.created[1]!.side).toBe("fallback");
    // A fallback error sends the capture after it back to the primary.
    ScriptedEngine.created[1]!.onerror?.({ error: "no-speech" });
    await settle();
    expect(writes).toEqual([true, false]);
  });

  it("answers with the fallback's preflight when the primary's fails, and its error when both fail", async () => {
    const primary = scriptedRuntime("primary", () => Promise.reject(new Error("no realtime")));
    const fallback = scriptedRuntime("fallback", () => Promise.resolve(OK));
    const { store, writes } = memoryStore();
    expect(await createFailoverVoiceInputRuntime(primary.runtime, fallback.runtime, store).preflightMicrophone()).toEqual(
      OK,
    );
    expect(writes).toEqual([true]);

    const deniedFallback = scriptedRuntime("fallback", () => Promise.resolve(DENIED));
    const failing = scriptedRuntime("primary", () => Promise.resolve(DENIED));
    const second = memoryStore(true);
    expect(
      await createFailoverVoiceInputRuntime(failing.runtime, deniedFallback.runtime, second.store).preflightMicrophone(),
    ).toEqual(DENIED);
    // The stale preference to the fallback was dropped before the primary was asked.
    expect(second.writes).toEqual([false, false]);
  });

  it("passes targets to both sides and refuses to start twice", async () => {
    const primary = scriptedRuntime("primary", () => Promise.resolve(OK));
    const fallback = scriptedRuntime("fallback", () => Promise.resolve(OK));
    const runtime = createFailoverVoiceInputRuntime(primary.runtime, fallback.runtime, memoryStore().store);
    runtime.setTarget?.({ taskId: "t", source: "managed" });
    expect(primary.targets).toEqual([{ taskId: "t", source: "managed" }]);
    expect(fallback.targets).toEqual([{ taskId: "t", source: "managed" }]);
    const composite = new (runtime.recognitionConstructor()!)();
    composite.start();
    expect(() => composite.start()).toThrow("Recognition is already active");
    await settle();
  });

  it("has no engine when neither side has one, and says so when started", () => {
    const none: VoiceInputRuntime = {
      recognitionConstructor: () => null,
      preflightMicrophone: () => Promise.resolve(OK),
      language: () => "en-US",
    };
    expect(createFailoverVoiceInputRuntime(none, none, memoryStore().store).recognitionConstructor()).toBeNull();
  });
});

describe("createPersistentVoiceFallbackPreferenceStore", () => {
  it("keeps the fallback for seven days and removes an expired choice on read", () => {
    const items = new Map<string, string>();
    const storage = {
      getItem: (key: string) => items.get(key) ?? null,
      setItem: (key: string, value: string) => void items.set(key, value),
      removeItem: (key: string) => void items.delete(key),
    };
    let now = 1_000_000;
    const store = createPersistentVoiceFallbackPreferenceStore(storage, () => now);
    expect(store.read()).toBe(false);
    store.write(true);
    expect(items.get(VOICE_FALLBACK_PREFERENCE_KEY)).toBe(String(1_000_000 + VOICE_FALLBACK_PREFERENCE_TTL_MS));
    now += VOICE_FALLBACK_PREFERENCE_TTL_MS - 1;
    expect(store.read()).toBe(true);
    now += 1;
    expect(store.read()).toBe(false);
    expect(items.has(VOICE_FALLBACK_PREFERENCE_KEY)).toBe(false);
    items.set(VOICE_FALLBACK_PREFERENCE_KEY, "soon");
    expect(store.read()).toBe(false);
    expect(items.has(VOICE_FALLBACK_PREFERENCE_KEY)).toBe(false);
    store.write(true);
    store.write(false);
    expect(items.has(VOICE_FALLBACK_PREFERENCE_KEY)).toBe(false);
  });

  it("keeps the choice in memory when storage fails", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    };
    const store = createPersistentVoiceFallbackPreferenceStore(broken);
    store.write(true);
    expect(store.read()).toBe(true);
  });
});

function pageEnvironment(overrides: Partial<VoicePageEnvironment>): VoicePageEnvironment {
  return {
    insideShell: true,
    macApp: false,
    nativeSpeech: false,
    shell: { invoke: () => Promise.resolve(true), listen: () => Promise.resolve(() => {}) },
    speechRecognition: null,
    media: { getUserMedia: null, createPeerConnection: null },
    ...overrides,
  };
}

describe("createBrowserVoiceInputRuntime", () => {
  it.each([
    ["access refused", () => Promise.resolve(false), null, "microphone-permission-denied", "Microphone permission denied"],
    [
      "the access command failing",
      () => Promise.reject(new Error("Microphone authorization is unavailable")),
      null,
      "microphone-unavailable",
      "Microphone authorization is unavailable",
    ],
    ["no capture", () => Promise.resolve(true), null, "microphone-unavailable", "No microphone is available"],
    [
      "a busy device",
      () => Promise.resolve(true),
      "NotReadableError",
      "microphone-busy",
      "Microphone is busy or unavailable",
    ],
    [
      "a refused capture",
      () => Promise.resolve(true),
      "NotAllowedError",
      "microphone-permission-denied",
      "Microphone permission denied",
    ],
    ["an unknown capture error", () => Promise.resolve(true), "OverconstrainedError", "microphone-unavailable", "No microphone is available"],
  ])("refuses the preflight on %s", async (_name, access, captureError, code, message) => {
    const invoke = vi.fn(access);
    const runtime = createBrowserVoiceInputRuntime(
      pageEnvironment({
        shell: { invoke, listen: () => Promise.resolve(() => {}) },
        media: {
          getUserMedia: captureError
            ? () => Promise.reject(new DOMException("capture", captureError))
            : null,
          createPeerConnection: null,
        },
      }),
    );
    expect(await runtime.preflightMicrophone()).toEqual({ ok: false, error: { code, message, retryable: true } });
    expect(invoke).toHaveBeenCalledWith("request_microphone_access");
  });

  it("uses the native recognizer and its access command in the macOS app, and never the realtime path", async () => {
    const invoke = vi.fn(() => Promise.resolve(false));
    const env = pageEnvironment({ macApp: true, shell: { invoke, listen: () => Promise.resolve(() => {}) } });
    const experimental = scriptedRuntime("realtime", () => Promise.resolve(OK));
    const runtime = createReliableVoiceInputRuntime(experimental.runtime, undefined, env);
    expect(await runtime.preflightMicrophone()).toEqual({
      ok: false,
      error: {
        code: "microphone-permission-denied",
        message: "Microphone or speech recognition permission denied",
        retryable: true,
      },
    });
    expect(invoke).toHaveBeenCalledWith("request_native_speech_access");
    expect(new (runtime.recognitionConstructor()!)()).toBeInstanceOf(NativeMacSpeechRecognition);
    expect(experimental.runtime.preflightMicrophone).not.toHaveBeenCalled();
  });

  it.each([
    ["granted", () => Promise.resolve(true), { ok: true }],
    [
      "refused",
      () => Promise.resolve(false),
      { ok: false, error: { code: "microphone-permission-denied", message: "Microphone permission denied", retryable: true } },
    ],
    [
      "unavailable",
      () => Promise.reject(new Error("Microphone authorization is unavailable")),
      {
        ok: false,
        error: { code: "microphone-unavailable", message: "Microphone authorization is unavailable", retryable: true },
      },
    ],
  ])(
    "uses the backend's recognizer where it offers one, with the microphone %s as the whole preflight",
    async (_name, access, expected) => {
      const invoke = vi.fn(access);
      const getUserMedia = vi.fn(() => Promise.reject(new DOMException("no capture here", "NotFoundError")));
      const env = pageEnvironment({
        nativeSpeech: true,
        shell: { invoke, listen: () => Promise.resolve(() => {}) },
        media: { getUserMedia, createPeerConnection: null },
      });
      // A web view without WebRTC: the realtime runtime has no engine.
      const realtime: VoiceInputRuntime = {
        recognitionConstructor: () => null,
        preflightMicrophone: vi.fn(() => Promise.resolve(OK)),
        language: () => "en-US",
      };
      const runtime = createReliableVoiceInputRuntime(realtime, undefined, env);
      expect(await runtime.preflightMicrophone()).toEqual(expected);
      expect(invoke.mock.calls).toEqual([["request_microphone_access"]]);
      expect(getUserMedia).not.toHaveBeenCalled();
      expect(new (runtime.recognitionConstructor()!)()).toBeInstanceOf(NativeMacSpeechRecognition);
      expect(realtime.preflightMicrophone).not.toHaveBeenCalled();
    },
  );

  it("keeps realtime first in a web view that can run it, with the backend's recognizer to fall back on", async () => {
    const invoke = vi.fn(() => Promise.resolve(true));
    const env = pageEnvironment({ nativeSpeech: true, shell: { invoke, listen: () => Promise.resolve(() => {}) } });
    const experimental = scriptedRuntime("realtime", () =>
      Promise.resolve({ ok: false, error: { code: "microphone-unavailable", message: "no task", retryable: true } }),
    );
    const runtime = createReliableVoiceInputRuntime(experimental.runtime, undefined, env);
    expect(await runtime.preflightMicrophone()).toEqual(OK);
    expect(experimental.runtime.preflightMicrophone).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith("request_microphone_access");
  });

  it("keeps the page's own recognizer where the web view has one", () => {
    const Recognizer = class extends ScriptedEngine {
      constructor() {
        super("browser");
      }
    };
    const runtime = createBrowserVoiceInputRuntime(pageEnvironment({ nativeSpeech: true, speechRecognition: Recognizer }));
    expect(runtime.recognitionConstructor()).toBe(Recognizer);
  });

  it("has no engine in a web view without a recognizer or WebRTC", () => {
    const env = pageEnvironment({});
    const realtime: VoiceInputRuntime = {
      recognitionConstructor: () => null,
      preflightMicrophone: () => Promise.resolve(OK),
      language: () => "en-US",
    };
    expect(createReliableVoiceInputRuntime(realtime, undefined, env).recognitionConstructor()).toBeNull();
  });
});

describe("probeNativeSpeech", () => {
  it.each([
    ["a backend that takes the cancel offers recognition", () => Promise.resolve(null), true],
    ["a backend that fails it offers none", () => Promise.reject(new Error("Native speech recognition is unavailable")), false],
  ])("%s", async (_name, answer, offered) => {
    const invoke = vi.fn(answer);
    expect(await probeNativeSpeech({ invoke, listen: () => Promise.resolve(() => {}) })).toBe(offered);
    // A cancel for an id no engine ever takes, so that no running dictation is touched.
    expect(invoke).toHaveBeenCalledTimes(1);
    const [command, args] = invoke.mock.calls[0] as unknown as [string, { sessionId: string }];
    expect(command).toBe("native_speech_cancel");
    expect(args.sessionId).toMatch(/^[A-Za-z0-9_-]{1,80}$/);
    expect(args.sessionId.startsWith("voice-")).toBe(false);
  });
});
