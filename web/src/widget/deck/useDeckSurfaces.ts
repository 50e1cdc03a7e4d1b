// What is open on the deck: which deck shows, the task selected, the strip's notice, the expanded
// detail (and the one a conversation came from), the settings or the account panel, and the
// detail's feedback line; and the key that opened the surface, which gets the focus back.
import { useRef, useState } from "react";
import type { ExpandedDetail } from "../details";
import { buildWidgetDecks, resolveWidgetDeck, type DeckId, type WidgetSlot } from "../keys";

export function useDeckSurfaces() {
  const [decks] = useState(buildWidgetDecks);
  const [deckKey, setDeckKey] = useState<DeckId>("live");
  const deck = resolveWidgetDeck(decks, deckKey);
  const [selectedTaskId, setSelectedTaskId] = useState<string | null>(null);
  const [strip, setStrip] = useState<WidgetSlot | null>(null);
  const [detail, setDetail] = useState<ExpandedDetail | null>(null);
  const [returnDetail, setReturnDetail] = useState<ExpandedDetail | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [accountPanelOpen, setAccountPanelOpen] = useState(false);
  const [feedback, setFeedback] = useState("");
  const triggerRef = useRef<HTMLElement | null>(null);
  return {
    deck,
    setDeckKey,
    selectedTaskId,
    setSelectedTaskId,
    strip,
    setStrip,
    detail,
    setDetail,
    returnDetail,
    setReturnDetail,
    settingsOpen,
    setSettingsOpen,
    accountPanelOpen,
    setAccountPanelOpen,
    feedback,
    setFeedback,
    triggerRef,
  };
}

export type DeckSurfaces = ReturnType<typeof useDeckSurfaces>;
