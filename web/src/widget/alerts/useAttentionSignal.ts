// What the deck signals: the latest task signal and the enclosure's light, over the attention
// events the user has seen. A press acknowledges its key's event; acknowledgements of events no
// task produces any more are forgotten as the tasks change.
import { useCallback, useMemo, useState } from "react";
import type { AgentKeyDto } from "../../domain";
import {
  acknowledgeAttentionEvent,
  acknowledgedDisplayAgents,
  attentionEventKey,
  pruneAcknowledgedAttentionKeys,
  resolveEnclosureSignal,
  resolveLatestTaskSignal,
  type EnclosureSignal,
  type LatestTaskSignal,
  type ObservedTransitionTimes,
  type WidgetSlot,
} from "../keys";

const NO_ACKNOWLEDGEMENTS: ReadonlySet<string> = new Set();

export interface AttentionSignal {
  acknowledged: ReadonlySet<string>;
  // The tasks as the user has seen them: an acknowledged event no longer calls.
  seenAgents: readonly AgentKeyDto[];
  signal: LatestTaskSignal | undefined;
  enclosure: EnclosureSignal | undefined;
  acknowledge: (slot: WidgetSlot) => void;
}

export function useAttentionSignal(agents: readonly AgentKeyDto[], observed: ObservedTransitionTimes): AttentionSignal {
  const [acknowledged, setAcknowledged] = useState<ReadonlySet<string>>(NO_ACKNOWLEDGEMENTS);
  const [prunedFor, setPrunedFor] = useState(agents);
  if (prunedFor !== agents) {
    setPrunedFor(agents);
    const pruned = pruneAcknowledgedAttentionKeys(acknowledged, agents, observed);
    if (pruned !== acknowledged) {
      setAcknowledged(pruned);
    }
  }
  const seenAgents = useMemo(
    () => acknowledgedDisplayAgents(agents, acknowledged, observed),
    [agents, acknowledged, observed],
  );
  const signal = useMemo(() => resolveLatestTaskSignal(seenAgents, observed), [seenAgents, observed]);
  const enclosure = resolveEnclosureSignal(signal, acknowledged);
  const acknowledge = useCallback(
    (slot: WidgetSlot) => {
      const key = attentionEventKey(slot, observed);
      setAcknowledged((current) => acknowledgeAttentionEvent(current, key));
    },
    [observed],
  );
  return { acknowledged, seenAgents, signal, enclosure, acknowledge };
}
