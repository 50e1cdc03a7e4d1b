// The backend's speech and permission commands, as voice input drives them over a bridge of its
// choosing. The speech commands only queue work; outcomes arrive as events.
import { COMMANDS, sendCommand, type InvokeCommand } from "./commands";

export interface NativeSpeechCommands {
  start(sessionId: string, language: string): Promise<void>;
  stop(sessionId: string): Promise<void>;
  cancel(sessionId: string): Promise<void>;
  // Whether the user granted what each voice input path needs.
  requestSpeechAccess(): Promise<boolean>;
  requestMicrophoneAccess(): Promise<boolean>;
}

export function createNativeSpeechCommands(invoke: InvokeCommand): NativeSpeechCommands {
  const c = COMMANDS;
  return {
    start: (sessionId, language) => sendCommand(invoke, c.nativeSpeechStart, { sessionId, language }),
    stop: (sessionId) => sendCommand(invoke, c.nativeSpeechStop, { sessionId }),
    cancel: (sessionId) => sendCommand(invoke, c.nativeSpeechCancel, { sessionId }),
    requestSpeechAccess: () => sendCommand(invoke, c.requestSpeechAccess),
    requestMicrophoneAccess: () => sendCommand(invoke, c.requestMicrophoneAccess),
  };
}
