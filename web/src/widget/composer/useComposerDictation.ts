// Dictation into a detail composer: the deck's one hold-to-talk recorder, lent to the completion or
// conversation composer on screen. The words join what was already written, land in the task's
// draft as they are heard, and a captured transcript goes out as that task's follow-up.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ComposerVoiceControl } from "./CodexPromptComposer";
import type { FollowUpTarget } from "./useDetailComposer";
import { collapseWhitespace, isVoiceCaptureActive, type HoldToTalkController } from "../voice-input";

export interface ComposerDictationHost {
  recorder: HoldToTalkController;
  // The full reason dictation is refused, shown on the composer's microphone.
  disabledReason: string | null;
  // Stores the text as the bound task's draft and shows it in the composer.
  showDraft: (text: string) => void;
  setFeedback: (line: string) => void;
  // A finished dictation, sent as a follow-up to the task it was bound to.
  send: (target: FollowUpTarget, text: string) => void;
  // The session was bound: a conversation pins its composer task.
  onBind?: (target: FollowUpTarget) => void;
}

interface DictationSession {
  base: string;
  target: FollowUpTarget;
  // The recorder has been seen working for this session; until then its old result is not ours.
  started: boolean;
  shown: string;
}

// The base, its trailing blanks removed, and the transcript, one blank apart.
export function composeDictatedText(base: string, transcript: string): string {
  const head = base.replace(/\s+$/u, "");
  if (transcript === "") return base;
  return head === "" ? transcript : `${head} ${transcript}`;
}

export function useComposerDictation(host: ComposerDictationHost) {
  const hostRef = useRef(host);
  useEffect(() => {
    hostRef.current = host;
  });
  const sessionRef = useRef<DictationSession | null>(null);
  const [revision, setRevision] = useState(0);
  const { phase, finalTranscript, interimTranscript, message } = host.recorder.state;

  const end = useCallback(() => {
    if (sessionRef.current === null) return;
    sessionRef.current = null;
    setRevision((value) => value + 1);
  }, []);

  useEffect(() => {
    const session = sessionRef.current;
    if (session === null) return;
    const h = hostRef.current;
    if (isVoiceCaptureActive(phase)) {
      session.started = true;
    } else if (!session.started || phase === "idle") {
      // The press was ignored, or a first-use permission prompt outlived it: the next press binds
      // to whatever is on screen then ("Microphone ready" says so).
      if (session.started && message !== "") h.setFeedback(message);
      end();
      return;
    }
    const transcript = collapseWhitespace(`${finalTranscript} ${interimTranscript}`);
    const composed = composeDictatedText(session.base, transcript);
    if (composed !== session.shown) {
      session.shown = composed;
      h.showDraft(composed);
    }
    if (message !== "") h.setFeedback(message);
    if (phase === "captured" || phase === "cancelled" || phase === "error") {
      end();
      if (phase === "captured") {
        // The words now live in the draft; the recorder's copy would only reappear on the deck.
        h.recorder.dismiss();
        if (composed.trim() !== "") h.send(session.target, composed);
      }
    }
    // A new session (the revision) is looked at once even when the recorder ignored its press.
  }, [phase, finalTranscript, interimTranscript, message, revision, end]);

  // The microphone control of the composer bound to `target`, or none without a task.
  const control = (target: FollowUpTarget | undefined): ComposerVoiceControl | undefined => {
    if (!target?.slot.taskId) return undefined;
    return {
      phase,
      disabledReason: host.disabledReason,
      start: (draft) => {
        const h = hostRef.current;
        if (sessionRef.current === null) {
          if (h.disabledReason) return;
          sessionRef.current = { base: draft, target, started: false, shown: draft };
          setRevision((value) => value + 1);
          h.onBind?.(target);
          h.setFeedback("Requesting microphone access…");
        }
        h.recorder.start();
      },
      finish: (mode) => hostRef.current.recorder.finish(mode),
      cancel: () => {
        const h = hostRef.current;
        end();
        h.recorder.cancel();
        h.setFeedback("Voice input cancelled");
      },
    };
  };

  return { control, end };
}
