// The page's command table: every command the page calls, with the keys of its argument object and
// the check its reply passes before any of it moves inward. The clients in runtime/ send only
// through it, so a command's name is written here and nowhere else, and a test holds the table
// against the backend's own list of commands and its dispatcher's rows.
import {
  checkCodexDesktopApprovalOrNull,
  checkCodexDesktopComposerCatalog,
  checkCodexDesktopComposerFiles,
  checkCodexDesktopConversationImageBytes,
  checkCodexDesktopFollowupResponse,
  checkCodexDesktopFollowupStatus,
  checkCodexDesktopProjects,
  checkCodexDesktopProjectTasks,
  checkCodexRunCapabilities,
  checkScreenshotCandidateScan,
} from "./codexDesktopChecks";
import {
  checkActiveExperience,
  checkAppExperienceBinding,
  checkAppExperienceBindings,
  checkCodexHookStatus,
  checkCodexLifecycle,
  checkManagedCodexDrain,
  checkManagedCodexModels,
  checkManagedCodexSkills,
  checkManagedCodexTaskReply,
  checkRealtimeSdp,
  checkStatusSoundStarted,
  checkWidgetAllTasksLayout,
} from "./controlPlaneChecks";
import { refuse } from "./predicates";
import { checkCodexProfileLogin, checkProviderContract, checkProviderSnapshot, checkSwitchReceipt } from "./providerChecks";
import {
  assertEmptyCommandResponse,
  assertWorkflowList,
  assertWorkflowRunRecord,
  assertWorkflowValidationIssues,
} from "./workflowChecks";

// How the page's clients send a command: the command's name and its argument object, answered by
// the backend's reply or refused with its error value as the shell delivered it.
export type InvokeCommand = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// A command's argument object: exactly the table's keys.
export type CommandArgs<Key extends string> = Readonly<Record<Key, unknown>>;

export interface Command<Key extends string, Reply> {
  readonly name: string;
  readonly keys: readonly Key[];
  // Refuses the whole reply with its fixed message, or gives what the page may use of it. Some
  // replies are only understood with the request beside them.
  readonly reply: (value: unknown, args: CommandArgs<Key>) => Reply;
}

function command<const Key extends string, Reply>(
  name: string,
  keys: readonly Key[],
  reply: (value: unknown, args: CommandArgs<Key>) => Reply,
): Command<Key, Reply> {
  return { name, keys, reply };
}

// A command whose reply the page does not read: it only has to succeed.
function unread(): void {}

// The reply as it came, for a reader of its own further in (the attribution links).
function asSent(value: unknown): unknown {
  return value;
}

function isGranted(value: unknown): boolean {
  return value === true;
}

// The page asks the shell for one directory only, the home directory.
function checkHomeDirectory(value: unknown): string {
  if (typeof value !== "string" || value === "") {
    throw new Error("The home directory is unavailable");
  }
  return value;
}

// The picked paths; an empty list when the user cancelled.
function checkPickedPaths(value: unknown): string[] {
  if (value === null) {
    return [];
  }
  if (typeof value === "string") {
    return [value];
  }
  if (Array.isArray(value) && value.every((path) => typeof path === "string")) {
    return value;
  }
  return refuse("Invalid file dialog response");
}

export const COMMANDS = {
  // Managed Codex tasks. Every request names the task's identity at its top level.
  managedStartThread: command("managed_codex_start_thread", ["request"], checkManagedCodexTaskReply),
  managedStartTurn: command("managed_codex_start_turn", ["request"], checkManagedCodexTaskReply),
  managedSteerTurn: command("managed_codex_steer_turn", ["request"], checkManagedCodexTaskReply),
  managedInterruptTurn: command("managed_codex_interrupt_turn", ["request"], checkManagedCodexTaskReply),
  managedStartSkillTurn: command("managed_codex_start_skill_turn", ["request"], checkManagedCodexTaskReply),
  managedStartNamedSkillTurn: command("managed_codex_start_named_skill_turn", ["request"], checkManagedCodexTaskReply),
  managedStartReview: command("managed_codex_start_review", ["request"], checkManagedCodexTaskReply),
  managedRespondApproval: command("managed_codex_respond_approval", ["request"], checkManagedCodexTaskReply),
  managedForkThread: command("managed_codex_fork_thread", ["request"], checkManagedCodexTaskReply),
  managedArchiveThread: command("managed_codex_archive_thread", ["request"], unread),
  managedDrainEvents: command("managed_codex_drain_events", ["request"], checkManagedCodexDrain),
  managedListSkills: command("managed_codex_list_skills", ["request"], checkManagedCodexSkills),
  managedListModels: command("managed_codex_list_models", ["request"], checkManagedCodexModels),
  managedStartRealtimeVoice: command("managed_codex_start_realtime_voice", ["request"], checkRealtimeSdp),
  managedStopRealtimeVoice: command("managed_codex_stop_realtime_voice", ["request"], unread),

  // Codex hooks and their lifecycle.
  hookStatus: command("codex_hook_status", [], checkCodexHookStatus),
  configureHooks: command("configure_codex_hooks", [], checkCodexHookStatus),
  removeHooks: command("remove_codex_hooks", [], checkCodexHookStatus),
  latestLifecycle: command("codex_lifecycle_latest", [], checkCodexLifecycle),

  // Codex Desktop tasks, their conversations and follow-ups.
  desktopProjects: command("codex_desktop_projects", [], checkCodexDesktopProjects),
  desktopProjectTasks: command("list_codex_desktop_project_tasks", ["rootThreadId"], (value, args) =>
    checkCodexDesktopProjectTasks(value, args.rootThreadId as string),
  ),
  desktopConversationImage: command(
    "load_codex_desktop_conversation_image",
    ["rootThreadId", "imageId"],
    checkCodexDesktopConversationImageBytes,
  ),
  desktopComposerCatalog: command("list_codex_desktop_skills", ["request"], checkCodexDesktopComposerCatalog),
  desktopSearchFiles: command("search_codex_desktop_files", ["request"], checkCodexDesktopComposerFiles),
  desktopRunControls: command("codex_desktop_run_controls", ["request"], checkCodexRunCapabilities),
  desktopSendFollowup: command("send_codex_desktop_followup", ["request"], checkCodexDesktopFollowupResponse),
  desktopInterruptFollowup: command("interrupt_codex_desktop_followup", ["request"], checkCodexDesktopFollowupStatus),
  desktopDrainFollowups: command("drain_codex_desktop_followups", [], checkCodexDesktopFollowupStatus),
  desktopRespondFollowupApproval: command(
    "respond_codex_desktop_followup_approval",
    ["request"],
    checkCodexDesktopFollowupStatus,
  ),
  desktopInspectExternalApproval: command(
    "inspect_codex_desktop_external_approval",
    ["request"],
    checkCodexDesktopApprovalOrNull,
  ),
  desktopRespondExternalApproval: command("respond_codex_desktop_external_approval", ["request"], unread),
  desktopStartRealtimeVoice: command("start_codex_desktop_realtime_voice", ["request"], checkRealtimeSdp),
  desktopStopRealtimeVoice: command("stop_codex_desktop_realtime_voice", ["request"], unread),
  openThread: command("open_codex_thread", ["threadId"], unread),
  openProjectTerminal: command("open_codex_project_terminal", ["threadId"], unread),

  // Screenshot candidates.
  configureScreenshotFolder: command("configure_screenshot_candidate_folder", ["directory"], checkScreenshotCandidateScan),
  clearScreenshotFolder: command("clear_screenshot_candidate_folder", [], checkScreenshotCandidateScan),
  listScreenshotCandidates: command("list_screenshot_candidates", [], checkScreenshotCandidateScan),

  // The widget window, the control centre and the widget's sounds.
  setWidgetDetailExpanded: command("set_widget_detail_expanded", ["expanded"], unread),
  setWidgetAllTasksRows: command("set_widget_all_tasks_rows", ["requestedRows"], checkWidgetAllTasksLayout),
  setWidgetAlwaysOnTop: command("set_widget_always_on_top", ["alwaysOnTop"], unread),
  presentWidgetAttention: command("present_widget_attention", ["dismissMode"], unread),
  playWidgetStatusSound: command("play_widget_status_sound", ["kind", "volume"], checkStatusSoundStarted),
  showWidget: command("show_widget_window", [], unread),
  hideWidget: command("hide_widget_window", [], unread),
  openControlCenter: command("open_control_center_window", ["panel"], unread),
  closeControlCenter: command("close_control_center_window", [], unread),
  openInputMonitoringSettings: command("open_input_monitoring_settings", [], unread),

  // App experiences.
  activeExperience: command("active_experience", [], checkActiveExperience),
  appExperienceBindings: command("app_experience_bindings", [], checkAppExperienceBindings),
  captureAppExperience: command("capture_app_experience", ["experienceId"], checkAppExperienceBinding),
  removeAppExperience: command("remove_app_experience", ["appKey"], unread),

  // Accounts, usage and sign-in.
  providerContract: command("provider_contract", [], checkProviderContract),
  providerSnapshot: command("provider_snapshot", [], checkProviderSnapshot),
  refreshProviderUsage: command("refresh_provider_usage", [], checkProviderSnapshot),
  switchAccount: command("switch_codex_account", ["request"], checkSwitchReceipt),
  beginProfileLogin: command("begin_codex_profile_login", ["request"], checkCodexProfileLogin),
  pollProfileLogin: command("poll_codex_profile_login", ["accountId"], checkCodexProfileLogin),
  cancelProfileLogin: command("cancel_codex_profile_login", ["accountId"], checkCodexProfileLogin),
  deleteProfile: command("delete_codex_profile", ["accountId"], assertEmptyCommandResponse),

  // Workflows.
  workflowList: command("workflow_list", [], assertWorkflowList),
  workflowSave: command("workflow_save", ["workflow"], assertEmptyCommandResponse),
  workflowDelete: command("workflow_delete", ["workflowId"], assertEmptyCommandResponse),
  workflowValidate: command("workflow_validate", ["workflow"], assertWorkflowValidationIssues),
  workflowStart: command("workflow_start", ["request"], assertWorkflowRunRecord),
  workflowStatus: command("workflow_status", ["runId"], assertWorkflowRunRecord),
  workflowCancel: command("workflow_cancel", ["runId"], assertEmptyCommandResponse),
  workflowRespondApproval: command("workflow_respond_approval", ["request"], assertEmptyCommandResponse),
  workflowResume: command("workflow_resume", ["previousRunId", "variables"], assertWorkflowRunRecord),

  // Native speech and the permissions voice input asks for.
  nativeSpeechStart: command("native_speech_start", ["sessionId", "language"], unread),
  nativeSpeechStop: command("native_speech_stop", ["sessionId"], unread),
  nativeSpeechCancel: command("native_speech_cancel", ["sessionId"], unread),
  requestSpeechAccess: command("request_native_speech_access", [], isGranted),
  requestMicrophoneAccess: command("request_microphone_access", [], isGranted),

  // The shell's own commands.
  listenEvent: command("plugin:event|listen", ["event", "handler"], unread),
  unlistenEvent: command("plugin:event|unlisten", ["event", "eventId"], unread),
  registerGlobalShortcuts: command("plugin:global-shortcut|register", ["shortcuts", "handler"], unread),
  unregisterGlobalShortcuts: command("plugin:global-shortcut|unregister", ["shortcuts"], unread),
  resolveDirectory: command("plugin:path|resolve_directory", ["directory"], checkHomeDirectory),
  openDialog: command("plugin:dialog|open", ["options"], checkPickedPaths),
  startWindowDrag: command("plugin:window|start_dragging", [], unread),
  currentDeepLinks: command("plugin:deep-link|get_current", [], asSent),
} as const;

// Sends one command of the table with its arguments (none for a command without keys, which then
// goes without an argument object) and hands back its checked reply. A backend failure passes on
// exactly as the shell delivered it.
export async function sendCommand<Key extends string, Reply>(
  invoke: InvokeCommand,
  command: Command<Key, Reply>,
  ...args: [Key] extends [never] ? [] : [CommandArgs<Key>]
): Promise<Reply> {
  const [request] = args;
  const value = await (request === undefined ? invoke(command.name) : invoke(command.name, request));
  return command.reply(value, request ?? ({} as CommandArgs<Key>));
}
