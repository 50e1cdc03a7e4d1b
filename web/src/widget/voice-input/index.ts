// Hold to talk: the recorder's states and the hook that drives a capture.
export * from "./useHoldToTalk";
export * from "./voiceRecorder";
