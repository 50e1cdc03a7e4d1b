// An engine's error word as the user reads it.
import { voiceError, type VoiceInputError } from "./types";

export function recognitionError(word: string): VoiceInputError {
  switch (word) {
    case "not-allowed":
    case "service-not-allowed":
      return voiceError("microphone-permission-denied", "Microphone permission denied");
    case "audio-capture":
      return voiceError("microphone-unavailable", "No microphone is available");
    case "network":
      return voiceError("recognition-network", "Speech recognition network error");
    case "no-speech":
      return voiceError("recognition-no-speech", "No speech was detected");
    case "language-not-supported":
      return voiceError("recognition-language-unsupported", "Speech recognition does not support this language", false);
    case "service-unavailable":
      return voiceError("recognition-service-unavailable", "Speech service is temporarily unavailable — try again");
    case "aborted":
      return voiceError("recognition-interrupted", "Speech recognition was interrupted");
    default:
      return voiceError("recognition-failed", "Speech recognition failed");
  }
}
