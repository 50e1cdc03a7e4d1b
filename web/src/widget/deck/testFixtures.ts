// The deck tests' tasks and model (managed tasks of the account "alice", the newest in slot 1), and
// the deck rendered with them.
import { render } from "@testing-library/react";
import { createElement } from "react";
import { AGENT_STATE_LABELS, type AgentKeyDto, type AgentSemanticState, type CodexExperienceDto } from "../../domain";
import { account, agent, codexExperience, identity, redactedAccount, usage } from "../../domain/testFixtures";
import { ProviderWidget, defaultCodexMicroPreferences, type ProviderWidgetProps } from "../index";

export function task(slot: number, taskId: string, state: AgentSemanticState, fields: Partial<AgentKeyDto> = {}): AgentKeyDto {
  return agent(slot, {
    ...identity("alice"),
    source: "managed",
    taskId,
    threadId: `thread-${taskId}`,
    state,
    stateLabel: AGENT_STATE_LABELS[state],
    title: `Task ${taskId}`,
    updatedAtUnixMs: 1000 - slot,
    ...fields,
  });
}

export function experience(agents: AgentKeyDto[], fields: Partial<CodexExperienceDto> = {}): CodexExperienceDto {
  const shown = account("alice");
  return codexExperience({
    activeIdentity: identity("alice"),
    accounts: [redactedAccount(shown)],
    accountIdentities: { alice: identity("alice") },
    usageByAccount: { alice: usage(identity("alice"), "provider_account") },
    agents,
    ...fields,
  });
}

export type DeckTestProps = Partial<ProviderWidgetProps> & { agents?: AgentKeyDto[] };

export function deckProps({ agents = [], ...props }: DeckTestProps): ProviderWidgetProps {
  return {
    codex: experience(agents),
    activeCodexAccountId: "alice",
    dataMode: "live",
    preferences: defaultCodexMicroPreferences(),
    ...props,
  };
}

// The deck with its props; each update adds to the props given so far.
export function renderDeck(props: DeckTestProps = {}) {
  let current = props;
  const result = render(createElement(ProviderWidget, deckProps(current)));
  return {
    update: (next: DeckTestProps) => {
      current = { ...current, ...next };
      result.rerender(createElement(ProviderWidget, deckProps(current)));
    },
  };
}
