// Checks of the replies that describe Codex Desktop work and screenshot candidates. Their text comes
// from Codex's own files and sockets, so every field is held to a fixed size, a closed set of values
// and the relationships between the parts before the deck renders any of it; a reply that fails is
// refused whole, never cut down to fit.
import {
  CODEX_ACCESS_MODES,
  CODEX_DESKTOP_CONVERSATION_IMAGE_MIME_TYPES,
  CODEX_DESKTOP_SKILL_SCOPES,
  SCREENSHOT_CANDIDATE_STATUSES,
  type CodexDesktopComposerCatalog,
  type CodexDesktopComposerFile,
  type CodexDesktopFollowupApproval,
  type CodexDesktopFollowupResponse,
  type CodexDesktopFollowupStatus,
  type CodexDesktopProject,
  type CodexDesktopProjectTask,
  type CodexRunCapabilities,
  type CodexRunConfig,
  type ManagedCodexModelCapability,
  type ScreenshotCandidate,
  type ScreenshotCandidateScan,
} from "../domain";
import {
  allDifferent,
  isApprovalKind,
  isBoundedString,
  isHexId,
  isManagedCodexModelCapability,
  isManagedCodexState,
  isNonEmptyString,
  isNullableString,
  isOptionalBoundedString,
  isRequestId,
  refuse,
  requestIdKey,
} from "./predicates";
import {
  absentOr,
  boolean,
  count,
  distinct,
  fields,
  listOf,
  nullable,
  oneOf,
  replyCheck,
  text,
  textUpTo,
  where,
  type Shape,
} from "./replyShapes";

export const MAX_CODEX_DESKTOP_PROJECTS = 32;
export const MAX_CODEX_DESKTOP_PROJECT_TASKS = 65;
export const MAX_CONVERSATION_MESSAGES = 64;
export const MAX_CONVERSATION_TEXT = 64_000;
export const MAX_CONVERSATION_IMAGES = 16;
export const MAX_CONVERSATION_IMAGE_BYTES = 20 * 1024 * 1024;
const MAX_IDENTIFIER = 128;
const MAX_TIMESTAMP = 40;
const MAX_PROMPT = 2_000;
const MAX_TEXT = 20_000;
const MAX_CHILD_AGENT_COUNT = 4_294_967_295;

const identifier = text(MAX_IDENTIFIER);
const timestamp = where(text(MAX_TIMESTAMP), (value) => !Number.isNaN(Date.parse(value)));

// The fields a root task and any task under it share.
const taskFields = {
  threadId: identifier,
  model: isOptionalIdentifier,
  reasoningEffort: isOptionalIdentifier,
  activeTurnId: absentOr(identifier),
  activeTurnStartedAt: absentOr(timestamp),
  state: isManagedCodexState,
  askPrompt: nullable(textUpTo(MAX_PROMPT)),
  latestUserRequest: absentOr(textUpTo(MAX_TEXT)),
  completionMessage: absentOr(textUpTo(MAX_TEXT)),
  liveOutput: absentOr(textUpTo(MAX_TEXT)),
  updatedAtUnixMs: count,
};

function isOptionalIdentifier(value: unknown): value is string | null | undefined {
  return isOptionalBoundedString(value, MAX_IDENTIFIER);
}

// Only a task that is working or waiting has a turn.
function hasTurnOnlyWhileActive(task: { state: string; activeTurnId?: string; activeTurnStartedAt?: string }): boolean {
  const turnAllowed = task.state === "running" || task.state === "requires_input";
  return turnAllowed || (task.activeTurnId === undefined && task.activeTurnStartedAt === undefined);
}

const project = fields<CodexDesktopProject>(
  {
    ...taskFields,
    projectLabel: text(160),
    childAgentCount: where(count, (agents) => agents <= MAX_CHILD_AGENT_COUNT),
  },
  { where: hasTurnOnlyWhileActive },
);

export const checkCodexDesktopProjects = replyCheck(
  listOf(project, MAX_CODEX_DESKTOP_PROJECTS),
  "Invalid Codex Desktop project response",
  {
    relations: [[(projects) => distinct(projects, (one) => one.threadId), "Invalid Codex Desktop project relationships"]],
  },
);

const conversationImage = fields(
  { id: isHexId, name: text(160), mimeType: oneOf(CODEX_DESKTOP_CONVERSATION_IMAGE_MIME_TYPES) },
  { closed: true },
);

interface ConversationMessage {
  text: string;
  images?: unknown[];
}

// A message with no image says something.
const conversationMessage = fields<ConversationMessage>(
  {
    role: oneOf(["user", "assistant"]),
    text: textUpTo(MAX_TEXT),
    images: absentOr(where(listOf(conversationImage, MAX_CONVERSATION_IMAGES), (images) => images.length >= 1)),
  },
  { closed: true, where: (message) => message.images !== undefined || message.text.length > 0 },
);

const conversation = where(listOf(conversationMessage, MAX_CONVERSATION_MESSAGES), (messages) => {
  const text = messages.reduce((total, message) => total + message.text.length, 0);
  const images = messages.reduce((total, message) => total + (message.images?.length ?? 0), 0);
  return text <= MAX_CONVERSATION_TEXT && images <= MAX_CONVERSATION_IMAGES;
});

const projectTask = fields<CodexDesktopProjectTask>(
  {
    ...taskFields,
    parentThreadId: identifier,
    label: text(MAX_PROMPT),
    conversation: absentOr(conversation),
    conversationTruncated: absentOr(boolean),
    canFollowUp: boolean,
  },
  { where: hasTurnOnlyWhileActive },
);

const checkProjectTaskList = replyCheck(
  listOf(projectTask, MAX_CODEX_DESKTOP_PROJECT_TASKS),
  "Invalid Codex Desktop project task response",
);

// Only the root task may carry the conversation and accept a follow-up.
export function checkCodexDesktopProjectTasks(reply: unknown, rootThreadId: string): CodexDesktopProjectTask[] {
  const tasks = checkProjectTaskList(reply);
  const roots = tasks.filter((task) => task.threadId === rootThreadId);
  const related =
    distinct(tasks, (task) => task.threadId) &&
    roots.length === 1 &&
    roots[0]!.parentThreadId === rootThreadId &&
    roots[0]!.canFollowUp &&
    tasks.every(
      (task) =>
        task.threadId === rootThreadId ||
        (!task.canFollowUp && task.conversation === undefined && task.conversationTruncated === undefined),
    );
  if (!related) {
    refuse("Invalid Codex Desktop project task relationships");
  }
  return tasks;
}

// Checked before anything is sent.
export function checkCodexDesktopConversationImageRequest(rootThreadId: unknown, imageId: unknown): void {
  if (!isBoundedString(rootThreadId, MAX_IDENTIFIER) || !isHexId(imageId)) {
    refuse("Invalid Codex Desktop conversation image request");
  }
}

function isByte(value: unknown): boolean {
  return Number.isInteger(value) && (value as number) >= 0 && (value as number) <= 255;
}

function hasImageSize(length: number): boolean {
  return length >= 1 && length <= MAX_CONVERSATION_IMAGE_BYTES;
}

// The bytes may come as a buffer (used as it is), a view of one or a list of numbers (both copied).
export function checkCodexDesktopConversationImageBytes(reply: unknown): ArrayBuffer {
  if (reply instanceof ArrayBuffer && hasImageSize(reply.byteLength)) {
    return reply;
  }
  if (ArrayBuffer.isView(reply) && hasImageSize(reply.byteLength)) {
    return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength).slice().buffer;
  }
  if (Array.isArray(reply) && hasImageSize(reply.length) && reply.every(isByte)) {
    return Uint8Array.from(reply as number[]).buffer;
  }
  return refuse("Invalid Codex Desktop conversation image response");
}

const BACKSLASH = "\\";

// `\\server\share…`: a server and a share, neither empty.
function namesServerAndShare(rest: string): boolean {
  const [server, share] = rest.split(BACKSLASH);
  return isNonEmptyString(server) && isNonEmptyString(share);
}

function isDrivePath(path: string): boolean {
  return /^[A-Za-z]:\\/.test(path);
}

// Accepts POSIX paths and the absolute forms of Windows paths (drive, verbatim and UNC), never a
// device path or a relative one.
export function isAbsoluteLocalPath(value: unknown): value is string {
  if (!isBoundedString(value, 4_096) || value.includes("\0")) {
    return false;
  }
  if (value.startsWith("/")) {
    return true;
  }
  const path = value.replaceAll("/", BACKSLASH);
  if (isDrivePath(path)) {
    return true;
  }
  if (path.startsWith("\\\\.\\")) {
    return false;
  }
  if (path.startsWith("\\\\?\\")) {
    const rest = path.slice(4);
    return isDrivePath(rest) || (rest.slice(0, 4).toUpperCase() === "UNC\\" && namesServerAndShare(rest.slice(4)));
  }
  return path.startsWith("\\\\") && namesServerAndShare(path.slice(2));
}

const screenshotCandidate = fields<ScreenshotCandidate>({
  id: identifier,
  name: text(512),
  path: isAbsoluteLocalPath,
  createdAtUnixMs: count,
});

export const checkScreenshotCandidateScan = replyCheck(
  fields<ScreenshotCandidateScan>(
    {
      enabled: boolean,
      status: oneOf(SCREENSHOT_CANDIDATE_STATUSES),
      candidates: listOf(screenshotCandidate, 6),
    },
    {
      where: (scan) =>
        (scan.enabled ? isBoundedString(scan.folderName, 512) : scan.folderName === null) &&
        distinct(scan.candidates, (candidate) => candidate.path),
    },
  ),
  "Invalid screenshot candidate response",
);

export const checkCodexDesktopFollowupResponse = replyCheck(
  fields<CodexDesktopFollowupResponse>({ threadId: identifier, turnId: identifier }),
  "Invalid Codex Desktop follow-up response",
);

const composerSkill = fields<{ name: string }>(
  { name: text(512), description: textUpTo(4_000), scope: oneOf(CODEX_DESKTOP_SKILL_SCOPES) },
  { closed: true },
);

const composerAgent = fields<{ name: string }>(
  {
    name: where(text(64), (name) => /^[A-Za-z0-9_-]+$/.test(name)),
    description: textUpTo(1_000),
    scope: oneOf(["repo", "user"]),
  },
  { closed: true },
);

export const checkCodexDesktopComposerCatalog = replyCheck(
  fields<CodexDesktopComposerCatalog>(
    { skills: listOf(composerSkill, 1_024), agents: listOf(composerAgent, 128) },
    { closed: true },
  ),
  "Invalid Codex Desktop composer catalog response",
  {
    relations: [
      [(catalog) => distinct(catalog.skills, (skill) => skill.name), "Invalid Codex Desktop composer skill relationships"],
      [(catalog) => distinct(catalog.agents, (agent) => agent.name), "Invalid Codex Desktop composer agent relationships"],
    ],
  },
);

const composerFile = fields<CodexDesktopComposerFile>({ name: text(512), path: text(4_096) }, { closed: true });

// Returns the list of files.
export const checkCodexDesktopComposerFiles = replyCheck(
  fields<{ files: CodexDesktopComposerFile[] }>({ files: listOf(composerFile, 50) }),
  "Invalid Codex Desktop composer files response",
  {
    relations: [[(reply) => distinct(reply.files, (file) => file.path), "Invalid Codex Desktop composer file relationships"]],
    answer: (reply) => reply.files,
  },
);

const followupApproval = fields<CodexDesktopFollowupApproval>({
  requestId: isRequestId,
  threadId: identifier,
  turnId: identifier,
  itemId: identifier,
  kind: isApprovalKind,
  reason: nullable(textUpTo(MAX_PROMPT)),
  external: absentOr(boolean),
});

function threadIds(max: number): Shape<string[]> {
  return where(listOf(identifier, max), (ids) => allDifferent(ids));
}

export const checkCodexDesktopFollowupStatus = replyCheck(
  fields<CodexDesktopFollowupStatus>({
    pendingApprovals: listOf(followupApproval, 64),
    activeThreadIds: threadIds(32),
    unknownDeliveryThreadIds: threadIds(64),
  }),
  "Invalid Codex Desktop follow-up status",
  {
    relations: [
      [
        (status) => distinct(status.pendingApprovals, (approval) => requestIdKey(approval.requestId)),
        "Invalid Codex Desktop follow-up relationships",
      ],
    ],
  },
);

export const checkCodexDesktopApprovalOrNull = replyCheck(
  nullable(followupApproval),
  "Invalid Codex Desktop approval response",
);

const runConfig = fields<CodexRunConfig>({
  modelId: isNullableString,
  reasoningEffort: isNullableString,
  serviceTier: (value) => value === null || value === "fast",
  accessMode: oneOf(CODEX_ACCESS_MODES),
});

// Exactly the four fields of a run configuration, whatever else the value carried.
export function reduceCodexRunConfig(config: CodexRunConfig): CodexRunConfig {
  return {
    modelId: config.modelId,
    reasoningEffort: config.reasoningEffort,
    serviceTier: config.serviceTier,
    accessMode: config.accessMode,
  };
}

const accessModeOption = fields<CodexRunCapabilities["accessModes"][number]>({
  id: oneOf(CODEX_ACCESS_MODES),
  label: text(),
  description: textUpTo(),
  allowed: boolean,
});

interface RunControlsReply {
  models: unknown[];
  current: CodexRunConfig;
  accessModes: CodexRunCapabilities["accessModes"];
}

// What the current settings name must be among the offered models and access modes.
function hasRunControlRelationships(reply: RunControlsReply): boolean {
  const models = reply.models as ManagedCodexModelCapability[];
  const current = reduceCodexRunConfig(reply.current);
  const model =
    current.modelId === null
      ? undefined
      : models.find((candidate) => candidate.id === current.modelId || candidate.model === current.modelId);
  return (
    distinct(reply.accessModes, (mode) => mode.id) &&
    (current.modelId === null || model !== undefined) &&
    (current.reasoningEffort === null || (model?.supportedReasoningEfforts.includes(current.reasoningEffort) ?? false)) &&
    (current.serviceTier === null || (model?.serviceTiers.some((tier) => tier.id === "fast") ?? false)) &&
    reply.accessModes.some((mode) => mode.id === current.accessMode && mode.allowed)
  );
}

const RUN_CONTROLS_MESSAGE = "Invalid Codex run controls response";

export const checkCodexRunCapabilities = replyCheck(
  fields<RunControlsReply>({
    models: Array.isArray,
    current: runConfig,
    accessModes: where(listOf(accessModeOption, 3), (modes) => modes.length >= 1),
  }),
  RUN_CONTROLS_MESSAGE,
  {
    relations: [
      [(reply) => reply.models.every(isManagedCodexModelCapability), "Invalid managed Codex model response"],
      [hasRunControlRelationships, RUN_CONTROLS_MESSAGE],
    ],
    answer: (reply): CodexRunCapabilities => ({
      models: reply.models as ManagedCodexModelCapability[],
      current: reduceCodexRunConfig(reply.current),
      accessModes: reply.accessModes,
    }),
  },
);
