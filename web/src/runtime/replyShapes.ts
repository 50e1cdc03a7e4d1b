// Shapes of the records the backend answers with, written once each and composed into the reply
// checks of the command table. A shape only says whether a value has it; the check built from it
// refuses the whole reply with the command's fixed message, and then holds the parts of the reply
// to their relationships, each with a message of its own. Nothing is cut down to fit.
import {
  allDifferent,
  isBoolean,
  isBoundedString,
  isClosedRecord,
  isListOf,
  isNonNegativeSafeInteger,
  isOneOf,
  isRecord,
  isSafeInteger,
  isStringUpTo,
  refuse,
  type Fields,
} from "./predicates";

export type Shape<T = unknown> = (value: unknown) => value is T;

export const boolean: Shape<boolean> = isBoolean;
export const safeInteger: Shape<number> = isSafeInteger;
export const count: Shape<number> = isNonNegativeSafeInteger;

// A text of at least one and at most `max` code units.
export function text(max = Infinity): Shape<string> {
  return (value): value is string => isBoundedString(value, max);
}

// A text that may be empty, of at most `max` code units.
export function textUpTo(max = Infinity): Shape<string> {
  return (value): value is string => isStringUpTo(value, max);
}

export function oneOf<T extends string>(values: readonly T[]): Shape<T> {
  return (value): value is T => isOneOf(value, values);
}

export function nullable<T>(shape: Shape<T>): Shape<T | null> {
  return (value): value is T | null => value === null || shape(value);
}

// A field that may be left out, but when given must pass.
export function absentOr<T>(shape: Shape<T>): Shape<T | undefined> {
  return (value): value is T | undefined => value === undefined || shape(value);
}

export function listOf<T>(item: Shape<T>, max = Infinity): Shape<T[]> {
  return (value): value is T[] => isListOf(value, item, max);
}

export interface RecordOptions<T> {
  // No key outside the listed fields.
  closed?: boolean;
  // What the fields must say of one another.
  where?: (value: T) => boolean;
}

// A record each of whose fields has its shape; a field left out is read as undefined.
export function fields<T = Fields>(shapes: Readonly<Record<string, Shape>>, options: RecordOptions<T> = {}): Shape<T> {
  const keys = Object.keys(shapes);
  const isShaped = (value: unknown): value is Fields => (options.closed ? isClosedRecord(value, keys) : isRecord(value));
  return (value): value is T =>
    isShaped(value) && keys.every((key) => shapes[key]!(value[key])) && (options.where?.(value as T) ?? true);
}

// A shape that also passes a test of its own.
export function where<T>(shape: Shape<T>, holds: (value: T) => boolean): Shape<T> {
  return (value): value is T => shape(value) && holds(value);
}

// The values of a list, taken by `key`, are all different.
export function distinct<T>(items: readonly T[], key: (item: T) => unknown): boolean {
  return allDifferent(items.map(key));
}

// What a reply must say of its parts once it has its shape, and the message that refuses it.
export type Relation<T> = readonly [holds: (value: T) => boolean, message: string | ((value: T) => string)];

export interface ReplyCheckOptions<T, Answer> {
  relations?: readonly Relation<T>[];
  // What the page takes of the reply; the reply itself when not given.
  answer?: (value: T) => Answer;
}

// A reply check: the shape, or `message`; then each relation in turn, or its message.
export function replyCheck<T, Answer = T>(
  shape: Shape<T>,
  message: string,
  options: ReplyCheckOptions<T, Answer> = {},
): (reply: unknown) => Answer {
  return (reply) => {
    if (!shape(reply)) {
      return refuse(message);
    }
    for (const [holds, refusal] of options.relations ?? []) {
      if (!holds(reply)) {
        refuse(typeof refusal === "string" ? refusal : refusal(reply));
      }
    }
    return options.answer ? options.answer(reply) : (reply as unknown as Answer);
  };
}
