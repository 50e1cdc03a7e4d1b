// The page's fixed preview model. Outside the desktop shell the page shows it whole; inside, it is
// the base that live accounts, usage and tasks replace, and its default actions and Codex commands
// always stay.
import {
  AGENT_STATE_LABELS,
  type AgentKeyDto,
  type CapabilitySetDto,
  type ProviderIdentityDto,
  type RedactedAccountDto,
  type UsageSnapshotDto,
  type UsageWindowDto,
  type WrenfoldRuntimeDto,
} from "../domain";

const PERSONAL: ProviderIdentityDto = { providerId: "codex", accountId: "codex-personal", credentialGeneration: 7 };
const STUDIO: ProviderIdentityDto = { providerId: "codex", accountId: "codex-studio", credentialGeneration: 12 };

const PREVIEW_CAPABILITIES: CapabilitySetDto = {
  usage: "subscription",
  canMonitor: true,
  canRefresh: true,
  canLaunchIsolated: false,
  canSwitchOfficialApp: false,
  switchStrategy: "managed_profile_selection",
  tokenActivity: false,
  approvals: false,
  backgroundAgents: false,
  managedSessions: true,
};

// Fixed sample times (Unix milliseconds), so that the preview renders the same on every load.
const FETCHED_AT = 1_781_000_000_000;
const STALE_AFTER_MS = 5 * 60_000;
const HOUR_MS = 3_600_000;

function usageWindow(
  limitId: string,
  displayName: string,
  usedRatio: number,
  windowSeconds: number,
  resetsInMs: number,
): UsageWindowDto {
  return { limitId, displayName, usedRatio, windowSeconds, resetsAt: FETCHED_AT + resetsInMs, limitReached: false };
}

function usage(identity: ProviderIdentityDto, windows: UsageWindowDto[], stale: boolean): UsageSnapshotDto {
  return {
    identity,
    windows,
    source: "provider_account",
    accuracy: "authoritative",
    fetchedAt: stale ? FETCHED_AT - 2 * HOUR_MS : FETCHED_AT,
    staleAt: (stale ? FETCHED_AT - 2 * HOUR_MS : FETCHED_AT) + STALE_AFTER_MS,
    isStale: stale,
    isCached: stale,
  };
}

function account(identity: ProviderIdentityDto, label: string, emailMasked: string, plan: string): RedactedAccountDto {
  return {
    id: identity.accountId,
    providerId: "codex",
    label,
    emailMasked,
    plan,
    kind: "codex_managed",
    capabilities: PREVIEW_CAPABILITIES,
  };
}

function agent(
  owner: ProviderIdentityDto,
  slot: number,
  fields: Omit<AgentKeyDto, keyof ProviderIdentityDto | "slot" | "ownerLabel" | "stateLabel">,
): AgentKeyDto {
  return {
    ...owner,
    slot,
    ownerLabel: owner === STUDIO ? "Studio" : "Personal",
    stateLabel: AGENT_STATE_LABELS[fields.state],
    ...fields,
  };
}

export const demoState: WrenfoldRuntimeDto = {
  default: {
    providerId: "vellumgate",
    actions: [
      { id: "search", label: "Quick find", hint: "Search apps & actions", icon: "search" },
      { id: "windows", label: "Window set", hint: "Restore focus layout", icon: "window" },
      { id: "notes", label: "Scratchpad", hint: "Capture a thought", icon: "note" },
      { id: "music", label: "Focus audio", hint: "Resume quiet mix", icon: "music" },
      { id: "calendar", label: "Next block", hint: "Open today", icon: "calendar" },
      { id: "files", label: "Working set", hint: "Recent project files", icon: "folder" },
    ],
  },
  codex: {
    providerId: "codex",
    activeIdentity: PERSONAL,
    accounts: [
      account(PERSONAL, "Personal workspace", "pe•••@example.com", "Pro"),
      account(STUDIO, "Studio workspace", "st•••@example.com", "Team"),
    ],
    accountIdentities: { [PERSONAL.accountId]: PERSONAL, [STUDIO.accountId]: STUDIO },
    usageByAccount: {
      [PERSONAL.accountId]: usage(
        PERSONAL,
        [
          usageWindow("five-hour", "5 hour", 0.72, 18_000, 2 * HOUR_MS),
          usageWindow("weekly", "Weekly", 0.48, 604_800, 72 * HOUR_MS),
          usageWindow("review-budget", "Review budget", 0.18, 86_400, 9 * HOUR_MS),
        ],
        false,
      ),
      [STUDIO.accountId]: usage(
        STUDIO,
        [
          usageWindow("team-session", "Team session", 0.31, 18_000, 3 * HOUR_MS),
          usageWindow("team-week", "Team weekly", 0.22, 604_800, 120 * HOUR_MS),
        ],
        true,
      ),
    },
    agents: [
      agent(PERSONAL, 1, {
        source: "codex-desktop",
        controllable: false,
        taskId: "preview-auth",
        threadId: "0199a1f2-5c3e-7d10-8a4b-1c2d3e4f5a61",
        title: "Auth",
        subtitle: "Session guard",
        state: "thinking",
      }),
      agent(PERSONAL, 2, {
        source: "codex-desktop",
        controllable: false,
        taskId: "preview-tests",
        threadId: "0199a1f2-5c3e-7d10-8a4b-1c2d3e4f5a62",
        title: "Tests",
        subtitle: "Provider fixtures",
        state: "requires-input",
        askPrompt: "Allow Codex to run the provider fixture verification?",
      }),
      agent(STUDIO, 3, {
        source: "codex-desktop",
        controllable: false,
        taskId: "preview-release",
        threadId: "0199a1f2-5c3e-7d10-8a4b-1c2d3e4f5a63",
        title: "Release",
        subtitle: "Desktop build",
        state: "complete",
        completionMessage:
          "GitHub release task completed. The desktop bundle was built, verified, and is ready for review.",
      }),
      agent(PERSONAL, 4, {
        source: "codex-desktop",
        controllable: false,
        taskId: "preview-docs",
        threadId: "0199a1f2-5c3e-7d10-8a4b-1c2d3e4f5a64",
        title: "Docs",
        subtitle: "Migration notes",
        state: "error",
      }),
      agent(STUDIO, 5, {
        source: "codex-desktop",
        controllable: false,
        taskId: "preview-ui",
        title: "UI",
        subtitle: "Panel polish",
        state: "idle",
      }),
      agent(PERSONAL, 6, { title: "Open slot", subtitle: "Start a task", state: "off" }),
    ],
    commands: [
      { id: "fast", label: "Fast", hint: "Service tier", icon: "spark", tone: "neutral" },
      { id: "approve", label: "Approve", hint: "Current request", icon: "approve", tone: "positive" },
      { id: "decline", label: "Decline", hint: "Current request", icon: "decline", tone: "warning" },
      { id: "continue", label: "Continue", hint: "Fork new task", icon: "continue", tone: "neutral" },
      { id: "voice", label: "Hold to talk", hint: "Release to review", icon: "voice", tone: "neutral" },
      { id: "send", label: "Send", hint: "Start or steer", icon: "send", tone: "neutral" },
    ],
  },
};
