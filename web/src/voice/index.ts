// The page's voice input: engines behind one speech interface, and the runtimes that pick them.
export { recognitionError } from "./errors";
export { preferredSpeechLanguage } from "./language";
export { NATIVE_SPEECH_EVENT, NativeMacSpeechRecognition, type NativeSpeechBridge } from "./nativeEngine";
export {
  CONNECTING_COMMIT_DEADLINE_MS,
  CodexRealtimeRecognition,
  REALTIME_EVENTS_CHANNEL,
  TRANSCRIPT_TAIL_TIMEOUT_MS,
  type DataChannelLike,
  type MediaStreamLike,
  type MediaTrackLike,
  type PeerConnectionLike,
  type RealtimeMediaEnvironment,
} from "./realtimeEngine";
export {
  VOICE_FALLBACK_PREFERENCE_KEY,
  VOICE_FALLBACK_PREFERENCE_TTL_MS,
  createBrowserVoiceInputRuntime,
  createCodexRealtimeVoiceInputRuntime,
  createFailoverVoiceInputRuntime,
  createPersistentVoiceFallbackPreferenceStore,
  createReliableVoiceInputRuntime,
  isMacAppEnvironment,
  pageVoiceEnvironment,
  probeNativeSpeech,
  probePageNativeSpeech,
  runsInMacApp,
  type FallbackPreferenceStorage,
  type VoicePageEnvironment,
} from "./runtimes";
export type * from "./types";
export { singleResult } from "./types";
