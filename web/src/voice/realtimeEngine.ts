// Codex realtime transcription over WebRTC: the page makes the offer, the backend opens the
// session for the chosen task and returns the answer, and transcripts arrive on the data channel.
import { alreadyActive } from "./nativeEngine";
import {
  singleResult,
  type CodexRealtimeVoiceBridge,
  type CodexRealtimeVoiceTarget,
  type SpeechRecognitionLike,
  type VoiceInputTarget,
} from "./types";

export const TRANSCRIPT_TAIL_TIMEOUT_MS = 1_800;
export const CONNECTING_COMMIT_DEADLINE_MS = 10_000;
export const REALTIME_EVENTS_CHANNEL = "oai-events";

// The parts of the browser's media and WebRTC objects the engine uses.
export interface MediaTrackLike {
  enabled: boolean;
  stop(): void;
}

export interface MediaStreamLike {
  getTracks(): MediaTrackLike[];
  getAudioTracks(): MediaTrackLike[];
}

export interface DataChannelLike {
  readonly readyState: string;
  send(text: string): void;
  close(): void;
  onopen: (() => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: (() => void) | null;
}

export interface PeerConnectionLike {
  readonly connectionState: string;
  onconnectionstatechange: (() => void) | null;
  createDataChannel(label: string): DataChannelLike;
  addTrack(track: MediaTrackLike, stream: MediaStreamLike): unknown;
  createOffer(): Promise<{ type?: string; sdp?: string }>;
  setLocalDescription(description: { type?: string; sdp?: string }): Promise<void>;
  setRemoteDescription(description: { type: "answer"; sdp: string }): Promise<void>;
  close(): void;
}

export interface RealtimeMediaEnvironment {
  getUserMedia: ((constraints: { audio: true }) => Promise<MediaStreamLike>) | null;
  createPeerConnection: (() => PeerConnectionLike) | null;
}

export function pageRealtimeEnvironment(): RealtimeMediaEnvironment {
  const devices = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
  const PeerConnection = (globalThis as { RTCPeerConnection?: new () => RTCPeerConnection }).RTCPeerConnection;
  return {
    getUserMedia:
      typeof devices?.getUserMedia === "function"
        ? (constraints) => devices.getUserMedia(constraints) as Promise<unknown> as Promise<MediaStreamLike>
        : null,
    createPeerConnection:
      typeof PeerConnection === "function"
        ? () => new PeerConnection() as unknown as PeerConnectionLike
        : null,
  };
}

function stopTracks(stream: MediaStreamLike | null): void {
  stream?.getTracks().forEach((track) => {
    try {
      track.stop();
    } catch {
      // A track that cannot stop has ended.
    }
  });
}

export class CodexRealtimeRecognition implements SpeechRecognitionLike {
  continuous = true;
  interimResults = true;
  lang = "";
  onresult: SpeechRecognitionLike["onresult"] = null;
  onerror: SpeechRecognitionLike["onerror"] = null;
  onend: SpeechRecognitionLike["onend"] = null;

  private active = false;
  private run = 0;
  private stopping = false;
  private commitRequested = false;
  private commitSent = false;
  private transcript = "";
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stream: MediaStreamLike | null = null;
  private connection: PeerConnectionLike | null = null;
  private channel: DataChannelLike | null = null;
  private target: CodexRealtimeVoiceTarget | null = null;

  constructor(
    private readonly bridge: CodexRealtimeVoiceBridge,
    private readonly selection: () => VoiceInputTarget | null,
    private readonly media: RealtimeMediaEnvironment,
  ) {}

  start(): void {
    if (this.active) {
      throw alreadyActive();
    }
    this.active = true;
    this.stopping = false;
    this.commitRequested = false;
    this.commitSent = false;
    this.transcript = "";
    const run = ++this.run;
    void this.begin(run);
  }

  stop(): void {
    if (!this.active || this.stopping) {
      return;
    }
    this.stopping = true;
    // No fresh audio after the user let go.
    this.stream?.getAudioTracks().forEach((track) => (track.enabled = false));
    this.commitRequested = true;
    this.sendCommit();
    if (!this.commitSent) {
      this.arm(CONNECTING_COMMIT_DEADLINE_MS);
    }
  }

  abort(): void {
    if (!this.active) {
      return;
    }
    this.transcript = "";
    this.finish(false);
  }

  private isCurrent(run: number): boolean {
    return this.active && this.run === run;
  }

  private async begin(run: number): Promise<void> {
    try {
      const target = this.bridge.target(this.selection());
      const { getUserMedia, createPeerConnection } = this.media;
      if (!target || !getUserMedia || !createPeerConnection) {
        throw new Error("No realtime target");
      }
      this.target = target;
      const stream = await getUserMedia({ audio: true });
      if (!this.isCurrent(run)) {
        stopTracks(stream);
        return;
      }
      this.stream = stream;
      if (this.stopping) {
        stream.getAudioTracks().forEach((track) => (track.enabled = false));
      }
      const connection = createPeerConnection();
      this.connection = connection;
      const channel = connection.createDataChannel(REALTIME_EVENTS_CHANNEL);
      this.channel = channel;
      channel.onopen = () => this.sendCommit();
      channel.onmessage = (event) => this.handleMessage(event.data);
      channel.onerror = () => this.fail("network");
      this.sendCommit();
      connection.onconnectionstatechange = () => {
        if (connection.connectionState === "failed" || connection.connectionState === "disconnected") {
          this.fail("network");
        }
      };
      const track = stream.getAudioTracks()[0];
      if (!track) {
        throw new Error("No audio track");
      }
      connection.addTrack(track, stream);
      const offer = await connection.createOffer();
      if (!this.isCurrent(run)) {
        return;
      }
      if (!offer.sdp) {
        throw new Error("No offer");
      }
      await connection.setLocalDescription(offer);
      if (!this.isCurrent(run)) {
        return;
      }
      const answer = await this.bridge.start(target, offer.sdp);
      if (!this.isCurrent(run)) {
        // A session opened after the user let go or cancelled is closed at once.
        this.bridge.stop(target).catch(() => {});
        return;
      }
      await connection.setRemoteDescription({ type: "answer", sdp: answer.sdp });
    } catch {
      if (this.isCurrent(run)) {
        this.fail("recognition-failed");
      }
    }
  }

  private sendCommit(): void {
    const channel = this.channel;
    if (!this.active || !this.commitRequested || this.commitSent || channel?.readyState !== "open") {
      return;
    }
    try {
      channel.send(JSON.stringify({ type: "input_audio_buffer.commit" }));
    } catch {
      // The tail timer bounds the wait either way.
    }
    this.commitSent = true;
    this.arm(TRANSCRIPT_TAIL_TIMEOUT_MS);
  }

  private arm(delayMs: number): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.finish();
    }, delayMs);
  }

  private handleMessage(data: unknown): void {
    if (!this.active || typeof data !== "string") {
      return;
    }
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null || Array.isArray(message)) {
      return;
    }
    const { type, delta, transcript } = message as Record<string, unknown>;
    if (type === "conversation.item.input_audio_transcription.delta" && typeof delta === "string") {
      this.transcript += delta;
      this.onresult?.(singleResult(this.transcript, false));
    } else if (type === "conversation.item.input_audio_transcription.completed" && typeof transcript === "string") {
      this.transcript = transcript.trim();
      if (this.transcript !== "") {
        this.onresult?.(singleResult(this.transcript, true));
      }
      if (this.stopping) {
        this.finish();
      }
    } else if (type === "error") {
      this.fail("network");
    }
  }

  private fail(word: string): void {
    if (!this.active) {
      return;
    }
    this.onerror?.({ error: word });
    this.finish(false);
  }

  private finish(notify = true): void {
    if (!this.active) {
      return;
    }
    this.active = false;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    stopTracks(this.stream);
    // Closing is best effort; nothing is read from them again.
    for (const closable of [this.channel, this.connection]) {
      try {
        closable?.close();
      } catch {
        // Already closed.
      }
    }
    this.stream = null;
    this.channel = null;
    this.connection = null;
    const target = this.target;
    this.target = null;
    if (target) {
      this.bridge.stop(target).catch(() => {});
    }
    if (notify) {
      this.onend?.();
    }
  }
}
