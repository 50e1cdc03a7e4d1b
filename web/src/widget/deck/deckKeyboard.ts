// The compact deck's letters: Q W E R over the task keys, A S D F over the utility keys, matched by
// the physical key first so that another keyboard layout still finds the same keys.

export const LIVE_KEY_LETTERS = ["Q", "W", "E", "R", "A", "S", "D", "F"] as const;
const LETTER_CODES = LIVE_KEY_LETTERS.map((letter) => `Key${letter}`);

export interface LetterKeyEvent {
  code: string;
  key: string;
  repeat: boolean;
  isComposing: boolean;
  defaultPrevented: boolean;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
}

// Typing into a field never presses a key.
export function isTextEntryTarget(target: EventTarget | null): boolean {
  if (typeof Element === "undefined" || !(target instanceof Element)) {
    return false;
  }
  if (target instanceof HTMLElement && target.isContentEditable) {
    return true;
  }
  return target.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"]), [role="textbox"]') !== null;
}

// The LIVE position (0 to 7) a key press stands for, or none when the press is not one of the
// deck's letters or must be left alone.
export function letterKeyPosition(event: LetterKeyEvent): number | undefined {
  if (
    event.defaultPrevented ||
    event.repeat ||
    event.isComposing ||
    event.metaKey ||
    event.ctrlKey ||
    event.altKey ||
    event.shiftKey ||
    isTextEntryTarget(event.target)
  ) {
    return undefined;
  }
  const byCode = LETTER_CODES.indexOf(event.code);
  if (byCode >= 0) {
    return byCode;
  }
  const byCharacter = (LIVE_KEY_LETTERS as readonly string[]).indexOf(event.key.toUpperCase());
  return byCharacter >= 0 ? byCharacter : undefined;
}
