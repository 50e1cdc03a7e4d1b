// Why the deck's voice input is off: no task to dictate to, no microphone, or no recognizer.
export interface VoiceReasonInput {
  hasVoiceTarget: boolean;
  // A completion or conversation detail is open.
  composerDetailOpen: boolean;
}

export function voiceBaseDisabledReason({ hasVoiceTarget, composerDetailOpen }: VoiceReasonInput): string | null {
  if (hasVoiceTarget) {
    return null;
  }
  return composerDetailOpen ? "This Codex task is unavailable for dictation" : "No completed Codex task is available";
}

export function voiceDisabledReason(
  base: string | null,
  recorder: { permissionDenied: boolean; supported: boolean },
): string | null {
  if (base) {
    return base;
  }
  if (recorder.permissionDenied) {
    return "Microphone permission denied";
  }
  return recorder.supported ? null : "Speech recognition is unavailable";
}
