// The deck's composer as its details use it: the drafts and follow-ups of the composer on screen,
// the run settings of its task and their read-ahead as keys are previewed, dictation into it, the
// verified Fast marks as the tasks are observed, and the queue's dispatch, held while an account
// switch runs.
import { useCallback, useEffect, useMemo, useState } from "react";
import type {
  AgentKeyDto,
  AgentSemanticState,
  CodexExperienceDto,
  CodexRunCapabilities,
  ProviderDataMode,
  WidgetActionRequest,
  WidgetActionResult,
  WidgetTaskSelection,
} from "../../domain";
import { useComposerDictation, useDetailComposer } from "../composer";
import type { ExpandedDetail } from "../details";
import { LIVE_TASK_SLOT_COUNT, taskDraftKey, type DeckId, type HostCall, type WidgetSlot } from "../keys";
import {
  reconcileVerifiedFastRecords,
  runControlsScope,
  useComposerRunSettings,
  useRunControlsStore,
  useRunControlsWarmUp,
  type FullAccessRequest,
} from "../run-controls";
import type { HoldToTalkController } from "../voice-input";

const SWITCH_WAITS_FOR_DELIVERY = "Wait for the current prompt delivery before switching accounts";

export interface DeckComposerInput {
  codex: CodexExperienceDto;
  dataMode: ProviderDataMode;
  activeCodexAccountId: string | null | undefined;
  activeCredentialGeneration: number | null | undefined;
  deckId: DeckId;
  // No surface is open over the deck.
  surfacesClosed: boolean;
  visible: boolean;
  // The shell has an account selection pending.
  selectionPending: boolean;
  onAction: ((request: WidgetActionRequest) => HostCall<WidgetActionResult | void>) | undefined;
  onComposerRunControls: ((selection: WidgetTaskSelection) => Promise<CodexRunCapabilities>) | undefined;
  // The task the composer on screen writes to, and the tasks as shown.
  composerSlot: WidgetSlot | undefined;
  agents: readonly AgentKeyDto[];
  seenAgents: readonly AgentKeyDto[];
  liveSlots: readonly WidgetSlot[];
  conversationKeys: readonly WidgetSlot[];
  recorder: HoldToTalkController;
  voiceReason: string | null;
  setFeedback: (text: string) => void;
  setStrip: (update: (shown: WidgetSlot | null) => WidgetSlot | null) => void;
  setDetail: (detail: ExpandedDetail | null) => void;
  pin: (slot: WidgetSlot) => void;
  unpin: (slot: WidgetSlot) => void;
}

export function useDeckComposer(input: DeckComposerInput) {
  const {
    codex,
    dataMode,
    activeCodexAccountId,
    deckId,
    surfacesClosed,
    visible,
    onAction,
    composerSlot,
    agents,
    seenAgents,
    liveSlots,
    conversationKeys,
    recorder,
    voiceReason,
    setFeedback,
    setStrip,
    setDetail,
    pin,
    unpin,
  } = input;
  const taskStateOf = useCallback(
    (taskId: string) =>
      conversationKeys.find((key) => key.taskId === taskId)?.state ??
      seenAgents.find((agent) => (agent.taskId ?? agent.threadId) === taskId)?.state,
    [conversationKeys, seenAgents],
  );

  const runStore = useRunControlsStore();
  const activeAgent = codex.agents.find((agent) => agent.accountId === activeCodexAccountId);
  const runScope = runControlsScope(activeCodexAccountId, input.activeCredentialGeneration ?? activeAgent?.credentialGeneration ?? null);
  const runSettings = useComposerRunSettings({
    slot: composerSlot,
    scope: runScope,
    visible,
    load: input.onComposerRunControls,
    store: runStore,
    now: Date.now,
  });
  const [fullAccess, setFullAccess] = useState<FullAccessRequest | null>(null);
  const [fastRevision, setFastRevision] = useState(0);

  const composer = useDetailComposer({
    onAction,
    activeAccountId: activeCodexAccountId ?? null,
    deck: deckId,
    taskState: taskStateOf,
    setFeedback,
    onCompletionSent: (slot, label, detailText) => {
      setStrip(() => ({ ...slot, state: "thinking", label, detail: detailText }));
      setDetail(null);
    },
    onCompletionDeliveryUnknown: (slot, label, detailText) => setStrip(() => ({ ...slot, state: "thinking", label, detail: detailText })),
    pinComposerTarget: pin,
    unpinComposerTarget: unpin,
    runConfigFor: runSettings.forTask,
    runStore,
    now: Date.now,
  });

  // The recorder lent to the composer on screen: what it hears joins the task's draft.
  const dictation = useComposerDictation({
    recorder,
    disabledReason: voiceReason,
    showDraft: (text) => {
      composer.snapshot(text);
      composer.setText(text);
    },
    setFeedback,
    send: (target, text) => void composer.send(target, { text, voice: true }),
    onBind: (target) => {
      if (target.mode === "task-list") pin(target.slot);
    },
  });

  // The composer on screen holds its task's draft.
  const composerDraftKey = composerSlot && composerSlot.canFollowUp !== false ? taskDraftKey(composerSlot) : undefined;
  const [draftKeyShown, setDraftKeyShown] = useState<string | undefined>(undefined);
  if (composerSlot && composerDraftKey !== undefined && composerDraftKey !== draftKeyShown) {
    setDraftKeyShown(composerDraftKey);
    composer.activateDraft(composerSlot);
  } else if (composerDraftKey === undefined && draftKeyShown !== undefined) {
    setDraftKeyShown(undefined);
  }

  // The pending follow-up's turn, and the queue, follow what the tasks do.
  const pendingAgent = composer.pendingTaskId ? agents.find((agent) => (agent.taskId ?? agent.threadId) === composer.pendingTaskId) : undefined;
  const [pendingSeen, setPendingSeen] = useState<{ id: string | null; state: AgentSemanticState | undefined; agents: unknown }>({
    id: null,
    state: undefined,
    agents: null,
  });
  if (composer.pendingTaskId !== null && pendingSeen.agents !== agents) {
    setPendingSeen({ id: composer.pendingTaskId, state: pendingAgent?.state, agents });
    composer.watchPending(pendingAgent !== undefined, pendingAgent?.state, () =>
      setStrip((shown) => (shown?.taskId === composer.pendingTaskId ? null : shown)),
    );
  }
  // An account switch this page runs: the shell's pending selection, or the panel's switch from its
  // start to its end (the relaunch step included). Queued prompts wait for it, and no switch starts
  // while a prompt is on its way, so a prompt never lands on an account the user is leaving.
  const [accountSwitching, setAccountSwitching] = useState(false);
  const accountSwitchBusy = accountSwitching || input.selectionPending;
  const liveTaskKeys = useMemo(() => liveSlots.slice(0, LIVE_TASK_SLOT_COUNT), [liveSlots]);
  const warmRunControls = useRunControlsWarmUp({
    keys: liveTaskKeys,
    enabled: dataMode === "live" && deckId === "live" && surfacesClosed && visible,
    accountSwitching: accountSwitchBusy,
    scope: runScope,
    store: runStore,
    load: input.onComposerRunControls,
    now: Date.now,
  });
  const deliveryBusy = composer.deliveryBusy;
  const switchRefusal = useCallback(() => {
    if (!deliveryBusy()) return null;
    setFeedback(SWITCH_WAITS_FOR_DELIVERY);
    return SWITCH_WAITS_FOR_DELIVERY;
  }, [deliveryBusy, setFeedback]);
  const dispatchQueue = composer.dispatch;
  useEffect(() => {
    dispatchQueue(accountSwitchBusy);
  }, [dispatchQueue, composer.queue, agents, conversationKeys, activeCodexAccountId, composer.submitting, accountSwitchBusy]);

  // Verified Fast marks follow the tasks as observed.
  useEffect(() => {
    const observedTasks = new Map<string, { state?: AgentSemanticState; activeTurnId?: string }>();
    for (const agent of seenAgents) {
      const key = taskDraftKey({ source: agent.source, taskId: agent.taskId ?? agent.threadId });
      if (key) observedTasks.set(key, { state: agent.state, ...(agent.activeTurnId ? { activeTurnId: agent.activeTurnId } : {}) });
    }
    for (const slot of conversationKeys) {
      const key = taskDraftKey(slot);
      if (key) observedTasks.set(key, { ...(slot.state ? { state: slot.state } : {}), ...(slot.activeTurnId ? { activeTurnId: slot.activeTurnId } : {}) });
    }
    if (reconcileVerifiedFastRecords(runStore.verifiedFast, observedTasks, Date.now())) {
      queueMicrotask(() => setFastRevision((value) => value + 1));
    }
  }, [seenAgents, conversationKeys, runStore]);

  // The composer's draft is kept for its task, and the composer on screen lets it go.
  const keepActiveDraft = composer.keepActiveDraft;
  const putAwayDraft = useCallback(() => {
    keepActiveDraft();
    setDraftKeyShown(undefined);
  }, [keepActiveDraft]);

  return {
    composer,
    runStore,
    runSettings,
    dictation,
    fullAccess,
    setFullAccess,
    fastRevision,
    warmRunControls,
    switchRefusal,
    setAccountSwitching,
    putAwayDraft,
  };
}

export type DeckComposer = ReturnType<typeof useDeckComposer>;
