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
  type ScreenshotCandidate,
  type ScreenshotCandidateScan,
} from "../domain";
import {
  allDifferent,
  isApprovalKind,
  isBoolean,
  isBoundedString,
  isClosedRecord,
  isHexId,
  isListOf,
  isManagedCodexModelCapability,
  isManagedCodexState,
  isNonEmptyString,
  isNonNegativeSafeInteger,
  isNullableString,
  isOneOf,
  isOptionalBoundedString,
  isRecord,
  isRequestId,
  isStringUpTo,
  refuse,
  requestIdKey,
  type Fields,
} from "./predicates";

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

// A field that may be left out, but when given must pass.
function absentOr(value: unknown, passes: (value: unknown) => boolean): boolean {
  return value === undefined || passes(value);
}

function isTimestamp(value: unknown): boolean {
  return isBoundedString(value, MAX_TIMESTAMP) && !Number.isNaN(Date.parse(value));
}

// The fields a root task and any task under it share.
function hasTaskFields(value: Fields): boolean {
  const turnAllowed = value.state === "running" || value.state === "requires_input";
  return (
    isBoundedString(value.threadId, MAX_IDENTIFIER) &&
    isOptionalBoundedString(value.model, MAX_IDENTIFIER) &&
    isOptionalBoundedString(value.reasoningEffort, MAX_IDENTIFIER) &&
    absentOr(value.activeTurnId, (id) => isBoundedString(id, MAX_IDENTIFIER)) &&
    absentOr(value.activeTurnStartedAt, isTimestamp) &&
    isManagedCodexState(value.state) &&
    (turnAllowed || (value.activeTurnId === undefined && value.activeTurnStartedAt === undefined)) &&
    (value.askPrompt === null || isStringUpTo(value.askPrompt, MAX_PROMPT)) &&
    absentOr(value.latestUserRequest, (text) => isStringUpTo(text, MAX_TEXT)) &&
    absentOr(value.completionMessage, (text) => isStringUpTo(text, MAX_TEXT)) &&
    absentOr(value.liveOutput, (text) => isStringUpTo(text, MAX_TEXT)) &&
    isNonNegativeSafeInteger(value.updatedAtUnixMs)
  );
}

function isProject(value: unknown): value is CodexDesktopProject {
  return (
    isRecord(value) &&
    hasTaskFields(value) &&
    isBoundedString(value.projectLabel, 160) &&
    isNonNegativeSafeInteger(value.childAgentCount) &&
    value.childAgentCount <= MAX_CHILD_AGENT_COUNT
  );
}

export function checkCodexDesktopProjects(reply: unknown): CodexDesktopProject[] {
  if (!isListOf(reply, isProject, MAX_CODEX_DESKTOP_PROJECTS)) {
    refuse("Invalid Codex Desktop project response");
  }
  if (!allDifferent(reply.map((project) => project.threadId))) {
    refuse("Invalid Codex Desktop project relationships");
  }
  return reply;
}

function isConversationImage(value: unknown): boolean {
  return (
    isClosedRecord(value, ["id", "name", "mimeType"]) &&
    isHexId(value.id) &&
    isBoundedString(value.name, 160) &&
    isOneOf(value.mimeType, CODEX_DESKTOP_CONVERSATION_IMAGE_MIME_TYPES)
  );
}

function isConversationMessage(value: unknown): boolean {
  if (
    !isClosedRecord(value, ["role", "text", "images"]) ||
    !isOneOf(value.role, ["user", "assistant"]) ||
    !isStringUpTo(value.text, MAX_TEXT)
  ) {
    return false;
  }
  if (value.images === undefined) {
    return value.text.length > 0;
  }
  return (
    Array.isArray(value.images) &&
    value.images.length >= 1 &&
    value.images.length <= MAX_CONVERSATION_IMAGES &&
    value.images.every(isConversationImage)
  );
}

function isConversation(value: unknown): boolean {
  if (!Array.isArray(value) || value.length > MAX_CONVERSATION_MESSAGES || !value.every(isConversationMessage)) {
    return false;
  }
  const messages = value as { text: string; images?: unknown[] }[];
  const text = messages.reduce((total, message) => total + message.text.length, 0);
  const images = messages.reduce((total, message) => total + (message.images?.length ?? 0), 0);
  return text <= MAX_CONVERSATION_TEXT && images <= MAX_CONVERSATION_IMAGES;
}

function isProjectTask(value: unknown): value is CodexDesktopProjectTask {
  return (
    isRecord(value) &&
    hasTaskFields(value) &&
    isBoundedString(value.parentThreadId, MAX_IDENTIFIER) &&
    isBoundedString(value.label, MAX_PROMPT) &&
    absentOr(value.conversation, isConversation) &&
    absentOr(value.conversationTruncated, isBoolean) &&
    isBoolean(value.canFollowUp)
  );
}

// Only the root task may carry the conversation and accept a follow-up.
export function checkCodexDesktopProjectTasks(reply: unknown, rootThreadId: string): CodexDesktopProjectTask[] {
  if (!isListOf(reply, isProjectTask, MAX_CODEX_DESKTOP_PROJECT_TASKS)) {
    refuse("Invalid Codex Desktop project task response");
  }
  const roots = reply.filter((task) => task.threadId === rootThreadId);
  const related =
    allDifferent(reply.map((task) => task.threadId)) &&
    roots.length === 1 &&
    roots[0]!.parentThreadId === rootThreadId &&
    roots[0]!.canFollowUp &&
    reply.every(
      (task) =>
        task.threadId === rootThreadId ||
        (!task.canFollowUp && task.conversation === undefined && task.conversationTruncated === undefined),
    );
  if (!related) {
    refuse("Invalid Codex Desktop project task relationships");
  }
  return reply;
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

function isScreenshotCandidate(value: unknown): value is ScreenshotCandidate {
  return (
    isRecord(value) &&
    isBoundedString(value.id, MAX_IDENTIFIER) &&
    isBoundedString(value.name, 512) &&
    isAbsoluteLocalPath(value.path) &&
    isNonNegativeSafeInteger(value.createdAtUnixMs)
  );
}

export function checkScreenshotCandidateScan(reply: unknown): ScreenshotCandidateScan {
  const valid =
    isRecord(reply) &&
    isBoolean(reply.enabled) &&
    isOneOf(reply.status, SCREENSHOT_CANDIDATE_STATUSES) &&
    (reply.enabled ? isBoundedString(reply.folderName, 512) : reply.folderName === null) &&
    isListOf(reply.candidates, isScreenshotCandidate, 6) &&
    allDifferent(reply.candidates.map((candidate) => candidate.path));
  if (!valid) {
    refuse("Invalid screenshot candidate response");
  }
  return reply as unknown as ScreenshotCandidateScan;
}

export function checkCodexDesktopFollowupResponse(reply: unknown): CodexDesktopFollowupResponse {
  if (!isRecord(reply) || !isBoundedString(reply.threadId, MAX_IDENTIFIER) || !isBoundedString(reply.turnId, MAX_IDENTIFIER)) {
    refuse("Invalid Codex Desktop follow-up response");
  }
  return reply as unknown as CodexDesktopFollowupResponse;
}

function isSkill(value: unknown): boolean {
  return (
    isClosedRecord(value, ["name", "description", "scope"]) &&
    isBoundedString(value.name, 512) &&
    isStringUpTo(value.description, 4_000) &&
    isOneOf(value.scope, CODEX_DESKTOP_SKILL_SCOPES)
  );
}

function isAgent(value: unknown): boolean {
  return (
    isClosedRecord(value, ["name", "description", "scope"]) &&
    isBoundedString(value.name, 64) &&
    /^[A-Za-z0-9_-]+$/.test(value.name) &&
    isStringUpTo(value.description, 1_000) &&
    isOneOf(value.scope, ["repo", "user"])
  );
}

export function checkCodexDesktopComposerCatalog(reply: unknown): CodexDesktopComposerCatalog {
  if (
    !isClosedRecord(reply, ["skills", "agents"]) ||
    !isListOf(reply.skills, (skill): skill is { name: string } => isSkill(skill), 1_024) ||
    !isListOf(reply.agents, (agent): agent is { name: string } => isAgent(agent), 128)
  ) {
    return refuse("Invalid Codex Desktop composer catalog response");
  }
  if (!allDifferent(reply.skills.map((skill) => skill.name))) {
    refuse("Invalid Codex Desktop composer skill relationships");
  }
  if (!allDifferent(reply.agents.map((agent) => agent.name))) {
    refuse("Invalid Codex Desktop composer agent relationships");
  }
  return reply as unknown as CodexDesktopComposerCatalog;
}

function isComposerFile(value: unknown): value is CodexDesktopComposerFile {
  return isClosedRecord(value, ["name", "path"]) && isBoundedString(value.name, 512) && isBoundedString(value.path, 4_096);
}

// Returns the list of files.
export function checkCodexDesktopComposerFiles(reply: unknown): CodexDesktopComposerFile[] {
  if (!isRecord(reply) || !isListOf(reply.files, isComposerFile, 50)) {
    return refuse("Invalid Codex Desktop composer files response");
  }
  if (!allDifferent(reply.files.map((file) => file.path))) {
    refuse("Invalid Codex Desktop composer file relationships");
  }
  return reply.files;
}

function isFollowupApproval(value: unknown): value is CodexDesktopFollowupApproval {
  return (
    isRecord(value) &&
    isRequestId(value.requestId) &&
    isBoundedString(value.threadId, MAX_IDENTIFIER) &&
    isBoundedString(value.turnId, MAX_IDENTIFIER) &&
    isBoundedString(value.itemId, MAX_IDENTIFIER) &&
    isApprovalKind(value.kind) &&
    (value.reason === null || isStringUpTo(value.reason, MAX_PROMPT)) &&
    absentOr(value.external, isBoolean)
  );
}

function isThreadIdList(value: unknown, max: number): value is string[] {
  return isListOf(value, (id): id is string => isBoundedString(id, MAX_IDENTIFIER), max) && allDifferent(value);
}

export function checkCodexDesktopFollowupStatus(reply: unknown): CodexDesktopFollowupStatus {
  if (
    !isRecord(reply) ||
    !isListOf(reply.pendingApprovals, isFollowupApproval, 64) ||
    !isThreadIdList(reply.activeThreadIds, 32) ||
    !isThreadIdList(reply.unknownDeliveryThreadIds, 64)
  ) {
    return refuse("Invalid Codex Desktop follow-up status");
  }
  if (!allDifferent(reply.pendingApprovals.map((approval) => requestIdKey(approval.requestId)))) {
    refuse("Invalid Codex Desktop follow-up relationships");
  }
  return reply as unknown as CodexDesktopFollowupStatus;
}

export function checkCodexDesktopApprovalOrNull(reply: unknown): CodexDesktopFollowupApproval | null {
  if (reply === null) {
    return null;
  }
  if (!isFollowupApproval(reply)) {
    refuse("Invalid Codex Desktop approval response");
  }
  return reply;
}

function isRunConfig(value: unknown): value is CodexRunConfig {
  return (
    isRecord(value) &&
    isNullableString(value.modelId) &&
    isNullableString(value.reasoningEffort) &&
    (value.serviceTier === null || value.serviceTier === "fast") &&
    isOneOf(value.accessMode, CODEX_ACCESS_MODES)
  );
}

// Exactly the four fields of a run configuration, whatever else the value carried.
export function reduceCodexRunConfig(config: CodexRunConfig): CodexRunConfig {
  return {
    modelId: config.modelId,
    reasoningEffort: config.reasoningEffort,
    serviceTier: config.serviceTier,
    accessMode: config.accessMode,
  };
}

function isAccessModeOption(value: unknown): boolean {
  return (
    isRecord(value) &&
    isOneOf(value.id, CODEX_ACCESS_MODES) &&
    isNonEmptyString(value.label) &&
    typeof value.description === "string" &&
    isBoolean(value.allowed)
  );
}

const RUN_CONTROLS_MESSAGE = "Invalid Codex run controls response";

export function checkCodexRunCapabilities(reply: unknown): CodexRunCapabilities {
  if (
    !isRecord(reply) ||
    !Array.isArray(reply.models) ||
    !isRunConfig(reply.current) ||
    !Array.isArray(reply.accessModes) ||
    reply.accessModes.length < 1 ||
    reply.accessModes.length > 3 ||
    !reply.accessModes.every(isAccessModeOption)
  ) {
    return refuse(RUN_CONTROLS_MESSAGE);
  }
  if (!reply.models.every(isManagedCodexModelCapability)) {
    refuse("Invalid managed Codex model response");
  }
  const models = reply.models;
  const accessModes = reply.accessModes as CodexRunCapabilities["accessModes"];
  const current = reduceCodexRunConfig(reply.current);
  const model =
    current.modelId === null
      ? undefined
      : models.find((candidate) => candidate.id === current.modelId || candidate.model === current.modelId);
  const related =
    allDifferent(accessModes.map((mode) => mode.id)) &&
    (current.modelId === null || model !== undefined) &&
    (current.reasoningEffort === null || (model?.supportedReasoningEfforts.includes(current.reasoningEffort) ?? false)) &&
    (current.serviceTier === null || (model?.serviceTiers.some((tier) => tier.id === "fast") ?? false)) &&
    accessModes.some((mode) => mode.id === current.accessMode && mode.allowed);
  if (!related) {
    refuse(RUN_CONTROLS_MESSAGE);
  }
  return { models, current, accessModes };
}
