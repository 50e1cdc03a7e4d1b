// Answering the approval a detail shows: approve or reject, one answer at a time. A task of the
// Codex desktop app is answered here only when its request is this deck's own or an external one
// the deck can answer; anything else is for Codex.
import { useCallback, useState } from "react";
import type { WidgetActionRequest } from "../../domain";
import { settled, type WidgetSlot } from "../keys";

export const APPROVAL_TEXTS = {
  external: "Open Codex to answer this external request",
  approving: "Approving request…",
  rejecting: "Rejecting request…",
  changed: "The request changed; reopen the approval and try again",
} as const;

export interface ApprovalAnswerInput {
  // The approval's key as the model has it now.
  slot: WidgetSlot | undefined;
  onAction: ((request: WidgetActionRequest) => unknown) | undefined;
  setFeedback: (text: string) => void;
  // The answer went through: the detail closes.
  onAnswered: () => void;
}

export interface ApprovalAnswer {
  busy: boolean;
  answer: (decision: "approve" | "reject") => Promise<void>;
}

export function useApprovalAnswer({ slot, onAction, setFeedback, onAnswered }: ApprovalAnswerInput): ApprovalAnswer {
  const [busy, setBusy] = useState(false);
  const answer = useCallback(
    async (decision: "approve" | "reject") => {
      if (!slot) {
        return;
      }
      const answerable =
        slot.source !== "codex-desktop" || slot.companionApproval === true || slot.externalApproval === true;
      if (!slot.taskId || !answerable || !onAction) {
        setFeedback(APPROVAL_TEXTS.external);
        return;
      }
      if (busy) {
        return;
      }
      setBusy(true);
      setFeedback(decision === "approve" ? APPROVAL_TEXTS.approving : APPROVAL_TEXTS.rejecting);
      const taskId = slot.taskId;
      const ok = await settled(() => onAction({ actionId: decision, provider: "codex", deck: "live", slotId: slot.id, taskId }));
      setBusy(false);
      if (ok) {
        onAnswered();
      } else {
        setFeedback(APPROVAL_TEXTS.changed);
      }
    },
    [slot, onAction, busy, setFeedback, onAnswered],
  );
  return { busy, answer };
}
