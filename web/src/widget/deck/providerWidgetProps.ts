// What the deck takes from its host: the page model and preferences, the shell's state, and the
// host's operations. Every request of the backend goes through these callbacks; a missing callback
// reads as that operation being unavailable.
import type { ConversationImageLoader } from "../../components";
import type {
  AccountSelectionEventPayload,
  CodexExperienceDto,
  CodexProfileLoginDto,
  CodexRunCapabilities,
  ProfileSelectionFeedbackDto,
  ProviderDataMode,
  WidgetActionRequest,
  WidgetActionResult,
  WidgetAllTasksLayout,
  WidgetAttentionSignal,
  WidgetStatusSoundSignal,
  WidgetTaskSelection,
} from "../../domain";
import type { ComposerHostCalls } from "../composer";
import type { HostCall } from "../keys";
import type { CodexMicroPreferences } from "../preferences";
import type { GlobalShortcutRegistrationStatus } from "../shortcuts";
import type { UseHoldToTalk } from "../voice-input";
import type { DetailExpandedChange } from "./useDeckSurfaceLayout";

// The host's router: it may answer with a result, or nothing.
export type WidgetActionHandler = (request: WidgetActionRequest) => HostCall<WidgetActionResult | void>;

export interface ProviderWidgetProps extends ComposerHostCalls {
  codex: CodexExperienceDto;
  activeCodexAccountId?: string | null;
  dataMode: ProviderDataMode;
  preferences: CodexMicroPreferences;
  managedSessionActive?: boolean;
  // False while a source of tasks has not answered yet: the watcher takes no baseline from a model
  // that still lacks them.
  taskSourcesLoaded?: boolean;
  activeManagedTaskId?: string | null;
  // Absent outside the desktop shell, null while the pointer is off the keys, else 0 to 3.
  nativeHoveredTaskSlotIndex?: number | null;
  autoDimDelayMs?: number;
  selectionFeedback?: ProfileSelectionFeedbackDto;
  alwaysOnTopBusy?: boolean;
  alwaysOnTopFeedback?: string;
  shortcutStatus?: GlobalShortcutRegistrationStatus;
  inputMonitoringStatus?: string;
  voiceInputRuntime?: unknown;
  // The dictation controller; the same function for the deck's whole life.
  useHoldToTalk?: UseHoldToTalk;
  onPreferencesChange?: (preferences: CodexMicroPreferences) => void;
  onAction?: WidgetActionHandler;
  onTaskSelect?: (selection: WidgetTaskSelection) => HostCall;
  onTaskTerminal?: (selection: WidgetTaskSelection) => HostCall;
  onProjectTaskList?: (selection: WidgetTaskSelection) => HostCall;
  onConversationImageLoad?: ConversationImageLoader;
  onOpenSettings?: () => HostCall;
  onDetailExpandedChange?: DetailExpandedChange;
  onAllTasksLayoutChange?: (requestedRows: number) => HostCall<WidgetAllTasksLayout | void>;
  // Attention and status chimes of the transition watcher.
  onAttention?: (signal: WidgetAttentionSignal) => HostCall;
  onStatusSound?: (signal: WidgetStatusSoundSignal) => HostCall;
  // The composer's host functions, each for the selected task.
  onComposerRunControls?: (selection: WidgetTaskSelection) => Promise<CodexRunCapabilities>;
  // The active account's credential generation, part of the run settings' scope.
  activeCredentialGeneration?: number | null;
  // The account panel's operations.
  onAccountSelect?: (payload: AccountSelectionEventPayload) => Promise<void>;
  onProfilesChanged?: () => void;
  onBeginLogin?: (label: string) => Promise<CodexProfileLoginDto>;
  onPollLogin?: (accountId: string) => Promise<CodexProfileLoginDto>;
  onCancelLogin?: (accountId: string) => Promise<CodexProfileLoginDto>;
  onRemoveAccount?: (accountId: string) => Promise<void>;
  onRelaunchCodexDesktop?: (payload: AccountSelectionEventPayload) => Promise<void>;
  // The settings surface's host operations, offered only where the host has them.
  onRequestInputMonitoring?: () => HostCall;
}
