// Hold to talk: the recorder's states and the hook that drives a capture.
export * from "./useHoldToTalk";
export * from "./voiceRecorder";
export * from "./voiceReasons";
export * from "./useDeckVoice";
