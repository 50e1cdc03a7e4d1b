// The deck's voice input: the recorder bound to the task dictation goes to (the voice detail's
// target, the open composer's task, or else the latest completed task), the voice detail's draft,
// which follows what the recorder hears, and the send of a transcript to its task. A capture
// started with auto-send armed goes, once it ends with words, to the task it was meant for when it
// began, and nowhere else.
import { useCallback, useEffect, useRef, useState } from "react";
import type { WidgetActionRequest } from "../../domain";
import { settled, type VoiceTarget, type WidgetSlot } from "../keys";
import { useHoldToTalk as useDefaultHoldToTalk } from "./useHoldToTalk";
import { voiceBaseDisabledReason, voiceDisabledReason } from "./voiceReasons";
import { collapseWhitespace, type HoldToTalkController, type UseHoldToTalk, type VoiceCapturePhase } from "./voiceRecorder";

export interface DeckVoiceInput {
  // The dictation controller; the same function for the deck's whole life.
  useHoldToTalk: UseHoldToTalk | undefined;
  runtime: unknown;
  voiceOpen: boolean;
  // A completion or conversation detail is open, and the task its composer writes to.
  composerDetailOpen: boolean;
  composerSlot: WidgetSlot | undefined;
  latestCompleted: VoiceTarget | undefined;
  onAction: ((request: WidgetActionRequest) => unknown) | undefined;
  managedSessionActive: boolean;
  setFeedback: (text: string) => void;
  // A transcript went out: the voice detail closes.
  onSent: () => void;
}

export interface DeckVoice {
  recorder: HoldToTalkController;
  phase: VoiceCapturePhase;
  // Why voice input is off, or null.
  reason: string | null;
  draft: string;
  target: VoiceTarget | null;
  setTarget: (target: VoiceTarget | null) => void;
  editDraft: (text: string) => void;
  clearDraft: () => void;
  startRecording: (target: VoiceTarget | null) => void;
  // Nothing the running capture hears is sent by itself.
  disarm: () => void;
}

export function useDeckVoice(input: DeckVoiceInput): DeckVoice {
  const { voiceOpen, composerDetailOpen, composerSlot, latestCompleted, onAction, managedSessionActive, setFeedback, onSent } = input;
  const [draft, setDraft] = useState("");
  const [target, setTarget] = useState<VoiceTarget | null>(null);
  const autoSendRef = useRef(false);
  // The task a recording was meant for when it began; the transcript goes there and nowhere else.
  const capturedTargetRef = useRef<VoiceTarget | null>(null);

  // A composer detail dictates into its composer task (a conversation's may be a related task).
  const recorderTarget: VoiceTarget | null = voiceOpen
    ? target
    : composerDetailOpen
      ? composerSlot?.taskId
        ? {
            taskId: composerSlot.taskId,
            source: composerSlot.source ?? "managed",
            label: composerSlot.projectLabel || composerSlot.label,
          }
        : null
      : (latestCompleted ?? null);
  const baseReason = voiceBaseDisabledReason({ hasVoiceTarget: recorderTarget !== null, composerDetailOpen });
  const [useRecorder] = useState<UseHoldToTalk>(() => input.useHoldToTalk ?? useDefaultHoldToTalk);
  const recorder = useRecorder({
    disabledReason: baseReason,
    targetTaskId: recorderTarget?.taskId ?? null,
    ...(recorderTarget ? { targetSource: recorderTarget.source } : {}),
    onSubmit: () => {},
    runtime: input.runtime,
  });
  const reason = voiceDisabledReason(baseReason, recorder);
  const phase = recorder.state.phase;

  // While the voice detail is open, what the recorder hears is the draft.
  const heard = collapseWhitespace(`${recorder.state.finalTranscript} ${recorder.state.interimTranscript}`);
  const [heardBefore, setHeardBefore] = useState(heard);
  if (heard !== heardBefore) {
    setHeardBefore(heard);
    if (voiceOpen && heard !== "") {
      setDraft(heard);
    }
  }

  const send = useCallback(
    async (transcriptText: string, capturedTarget: VoiceTarget | null) => {
      const transcript = collapseWhitespace(transcriptText);
      if (transcript === "") {
        setFeedback("Record or type a prompt first");
        return;
      }
      const sendTo = capturedTarget ?? target;
      let ok: boolean;
      if (sendTo?.source === "codex-desktop") {
        if (!onAction) {
          setFeedback("The official Codex task connection is unavailable");
          return;
        }
        setFeedback("Sending to Codex…");
        ok = await settled(() =>
          onAction({
            actionId: "task-follow-up",
            provider: "codex",
            deck: "live",
            slotId: "voice",
            taskId: sendTo.taskId,
            transcript,
          }),
        );
        if (!ok) {
          setFeedback("Codex did not confirm delivery; the transcript remains editable");
          return;
        }
      } else {
        if (!managedSessionActive || !onAction) {
          setFeedback("Connect a managed Codex profile to send this transcript directly");
          return;
        }
        setFeedback("Sending transcript…");
        ok = await settled(() =>
          onAction({
            actionId: "voice-input",
            provider: "codex",
            deck: "live",
            slotId: "voice",
            transcript,
            ...(sendTo ? { intent: "steer" as const, taskId: sendTo.taskId } : { intent: "new-task" as const }),
          }),
        );
        if (!ok) {
          setFeedback("Transcript was not sent; edit it and try again");
          return;
        }
      }
      // The recorder keeps the sent text, so the compact deck shows it until it is dismissed.
      recorder.editTranscript(transcript);
      recorder.submit();
      setDraft("");
      setFeedback("Sent to Codex");
      onSent();
      setTarget(null);
    },
    [target, onAction, managedSessionActive, recorder, setFeedback, onSent],
  );

  const startRecording = useCallback(
    (captured: VoiceTarget | null) => {
      autoSendRef.current = true;
      capturedTargetRef.current = captured;
      recorder.start();
    },
    [recorder],
  );

  const sendRef = useRef(send);
  useEffect(() => {
    sendRef.current = send;
  });
  useEffect(() => {
    if (phase === "idle" || phase === "cancelled" || phase === "error") {
      autoSendRef.current = false;
      return;
    }
    if (phase !== "captured" || !autoSendRef.current) {
      return;
    }
    const transcript = collapseWhitespace(recorder.state.finalTranscript);
    if (transcript === "") {
      return;
    }
    autoSendRef.current = false;
    void sendRef.current(transcript, capturedTargetRef.current);
  }, [phase, recorder.state.finalTranscript]);

  const editDraft = useCallback(
    (text: string) => {
      setDraft(text);
      recorder.editTranscript(text);
    },
    [recorder],
  );
  const clearDraft = useCallback(() => setDraft(""), []);
  const disarm = useCallback(() => {
    autoSendRef.current = false;
  }, []);

  return { recorder, phase, reason, draft, target, setTarget, editDraft, clearDraft, startRecording, disarm };
}
