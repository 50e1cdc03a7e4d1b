// The building blocks of every reply check. Lengths are JavaScript string lengths, UTF-16 code units.
import {
  MANAGED_CODEX_APPROVAL_KINDS,
  MANAGED_CODEX_STATES,
  type CodexRequestId,
  type ManagedCodexApprovalKind,
  type ManagedCodexModelCapability,
  type ManagedCodexState,
  type ProviderIdentityDto,
} from "../domain";

export type Fields = Record<string, unknown>;

// A check that does not pass refuses the whole reply with its fixed message.
export function refuse(message: string): never {
  throw new Error(message);
}

export function isRecord(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A record none of whose keys is outside the listed ones.
export function isClosedRecord(value: unknown, keys: readonly string[]): value is Fields {
  return isRecord(value) && Object.keys(value).every((key) => keys.includes(key));
}

export function isSafeInteger(value: unknown): value is number {
  return Number.isSafeInteger(value);
}

export function isNonNegativeSafeInteger(value: unknown): value is number {
  return isSafeInteger(value) && value >= 0;
}

export function isNonEmptyString(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

export function isStringUpTo(value: unknown, max: number): value is string {
  return typeof value === "string" && value.length <= max;
}

export function isBoundedString(value: unknown, max: number): value is string {
  return isNonEmptyString(value) && value.length <= max;
}

export function isOptionalBoundedString(value: unknown, max: number): value is string | null | undefined {
  return value === undefined || value === null || isBoundedString(value, max);
}

export function isNullableString(value: unknown): value is string | null {
  return value === null || isNonEmptyString(value);
}

export function isBoolean(value: unknown): value is boolean {
  return typeof value === "boolean";
}

export function isOneOf<T extends string>(value: unknown, values: readonly T[]): value is T {
  return typeof value === "string" && (values as readonly string[]).includes(value);
}

const HEX_ID = /^[0-9a-f]{64}$/;

export function isHexId(value: unknown): value is string {
  return typeof value === "string" && HEX_ID.test(value);
}

export function isListOf<T>(value: unknown, isItem: (item: unknown) => item is T, max = Infinity): value is T[] {
  return Array.isArray(value) && value.length <= max && value.every((item) => isItem(item));
}

export function allDifferent<T>(values: readonly T[]): boolean {
  return new Set(values).size === values.length;
}

export function isIdentity(value: unknown): value is ProviderIdentityDto {
  return (
    isRecord(value) &&
    value.providerId === "codex" &&
    isNonEmptyString(value.accountId) &&
    isSafeInteger(value.credentialGeneration) &&
    value.credentialGeneration > 0
  );
}

export function isRequestId(value: unknown): value is CodexRequestId {
  return isNonEmptyString(value) || isNonNegativeSafeInteger(value);
}

// Request ids compare with their kind, so the number 7 and the text "7" are different ids.
export function requestIdKey(requestId: CodexRequestId): string {
  return `${typeof requestId}:${requestId}`;
}

export function isManagedCodexState(value: unknown): value is ManagedCodexState {
  return isOneOf(value, MANAGED_CODEX_STATES);
}

export function isApprovalKind(value: unknown): value is ManagedCodexApprovalKind {
  return isOneOf(value, MANAGED_CODEX_APPROVAL_KINDS);
}

function isServiceTier(value: unknown): boolean {
  return isRecord(value) && isNonEmptyString(value.id) && isNonEmptyString(value.name) && typeof value.description === "string";
}

export function isManagedCodexModelCapability(value: unknown): value is ManagedCodexModelCapability {
  return (
    isRecord(value) &&
    isNonEmptyString(value.id) &&
    isNonEmptyString(value.model) &&
    isNonEmptyString(value.displayName) &&
    isBoolean(value.hidden) &&
    isBoolean(value.isDefault) &&
    isNonEmptyString(value.defaultReasoningEffort) &&
    isListOf(value.supportedReasoningEfforts, isNonEmptyString) &&
    isNullableString(value.defaultServiceTier) &&
    Array.isArray(value.serviceTiers) &&
    value.serviceTiers.every(isServiceTier)
  );
}
