// The deck's keyboard: the live deck's letters press their keys, and the global shortcuts' events
// reach the deck's handler. The window's listeners stay for the deck's life and read the newest
// keys and handlers.
import { useCallback, useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent } from "react";
import type { WidgetSlot } from "../keys";
import { WIDGET_SHORTCUT_EVENT, type WidgetShortcutEventDetail } from "../shortcuts";
import { letterKeyPosition } from "./deckKeyboard";

export interface DeckKeyboardInput {
  slots: readonly WidgetSlot[];
  // Letters press keys only on the live deck with no surface open.
  lettersActive: boolean;
  press: (slot: WidgetSlot, trigger: HTMLElement | null) => void;
  onShortcut: (shortcut: Partial<WidgetShortcutEventDetail>) => void;
}

export type LetterHandler = (event: KeyboardEvent | ReactKeyboardEvent) => void;

export function useDeckKeyboard({ slots, lettersActive, press, onShortcut }: DeckKeyboardInput): LetterHandler {
  const keySlotsRef = useRef(slots);
  const pressRef = useRef(press);
  const shortcutRef = useRef(onShortcut);
  const lettersActiveRef = useRef(lettersActive);
  useEffect(() => {
    keySlotsRef.current = slots;
    pressRef.current = press;
    shortcutRef.current = onShortcut;
    lettersActiveRef.current = lettersActive;
  });

  const handleLetter = useCallback((event: KeyboardEvent | ReactKeyboardEvent) => {
    if (!lettersActiveRef.current) {
      return;
    }
    const native = "nativeEvent" in event ? event.nativeEvent : event;
    const position = letterKeyPosition({
      code: native.code,
      key: native.key,
      repeat: native.repeat,
      isComposing: native.isComposing,
      defaultPrevented: native.defaultPrevented,
      metaKey: native.metaKey,
      ctrlKey: native.ctrlKey,
      altKey: native.altKey,
      shiftKey: native.shiftKey,
      target: native.target,
    });
    if (position === undefined) {
      return;
    }
    event.stopPropagation();
    event.preventDefault();
    const slot = keySlotsRef.current[position];
    if (!slot) {
      return;
    }
    const element = document.querySelector<HTMLElement>(`.widget-slot--${slot.id} .widget-keycap`);
    pressRef.current(slot, element);
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => handleLetter(event);
    const onShortcutEvent = (event: Event) => {
      const shortcut = (event as CustomEvent<Partial<WidgetShortcutEventDetail> | null>).detail;
      if (shortcut && typeof shortcut === "object") {
        shortcutRef.current(shortcut);
      }
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener(WIDGET_SHORTCUT_EVENT, onShortcutEvent);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(WIDGET_SHORTCUT_EVENT, onShortcutEvent);
    };
  }, [handleLetter]);

  return handleLetter;
}
