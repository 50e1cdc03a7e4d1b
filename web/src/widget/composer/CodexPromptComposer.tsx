// The follow-up editor of the detail views. Besides text it takes prompt context: skills ("$"),
// agent and file mentions ("@"), client-side commands ("/"), files and images from the open dialog,
// images dropped on the window and the recent images of a watched screenshot folder. It keeps its
// own draft while the user types and hands draft and context to the deck, which decides whether the
// prompt is sent, steered or queued.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ChangeEvent,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";
import type {
  CodexComposerContextInput,
  CodexComposerFileInput,
  CodexDesktopComposerAgent,
  CodexDesktopComposerCatalog,
  CodexDesktopComposerSkill,
  ScreenshotCandidate,
  ScreenshotCandidateScan,
} from "../../domain";
import { MicroKeyGlyph } from "../../components";
import type { ShellEventListen } from "../../runtime";
import {
  CATALOG_MENU_ENTRIES,
  CODEX_COMPOSER_MAX_LENGTH,
  CONTEXT_LIMIT_TEXT,
  FILE_SEARCH_DELAY_MS,
  MAX_LOCAL_IMAGES,
  MAX_SCREENSHOT_CANDIDATES,
  MENU_MAX_OPTIONS,
  PARENT_DRAFT_SYNC_DELAY_MS,
  PROMPT_LIMIT_TEXT,
  SCREENSHOT_RESCAN_MS,
  activeComposerToken,
  addContextInputs,
  catalogDisplayName,
  catalogOrder,
  catalogScopeLabel,
  clampComposerUnicode,
  composerDropPositionForCss,
  contextInputKey,
  contextInputLabel,
  contextInputToken,
  countCodePoints,
  matchingCatalogEntries,
  matchingSlashCommands,
  removeContextToken,
  supportedDroppedImagePaths,
  type ComposerToken,
  type FixedSlashCommand,
} from "./composerText";
import type { VoiceCapturePhase } from "../voice-input";

export * from "./composerText";

export const WEBVIEW_DRAG_DROP_EVENT = "webview://drag-drop";
export const WINDOW_SCALE_CHANGE_EVENT = "window://scale-change";

export const COMPOSER_TEXTS = {
  pickerUnavailable: "Attachment picker is unavailable; open the task in Codex",
  pickerFailed: "Attachment picker could not be opened",
  catalogFailed: "Codex skills and agents could not be loaded; open the task in Codex",
  searchFailed: "Workspace files could not be searched",
  folderFailed: "Screenshot folder could not be configured",
  folderRemoveFailed: "Attached folder could not be removed",
  dropFailed: "Dropped images could not be attached",
  richUnavailable: "Rich prompt context is unavailable for this turn",
} as const;

export const EMPTY_SCREENSHOT_SCAN: ScreenshotCandidateScan = { enabled: false, status: "unavailable", folderName: null, candidates: [] };

export interface DragDropPayload {
  type: "enter" | "over" | "leave" | "drop";
  paths?: string[];
  position?: { x: number; y: number };
}

export interface ComposerVoiceControl {
  phase: VoiceCapturePhase;
  disabledReason?: string | null;
  start: (draft: string) => void;
  finish: (mode: "hold" | "toggle") => void;
  cancel: () => void;
}

type HostCall<T> = Promise<T> | T;

export interface CodexPromptComposerProps {
  value: string;
  contextInputs: readonly CodexComposerContextInput[];
  disabled?: boolean;
  syncDraftToParent?: boolean;
  draftResetKey?: number;
  maxLength?: number;
  textareaRef?: RefObject<HTMLTextAreaElement | null>;
  onChange: (text: string) => void;
  onDraftSnapshot?: (text: string) => void;
  onContextInputsChange: (inputs: CodexComposerContextInput[]) => void;
  onSubmit: (text: string, contextInputs: CodexComposerContextInput[]) => void;
  onFeedback: (line: string) => void;
  onFocus?: () => void;
  catalogKey?: string;
  onListCatalog?: () => HostCall<CodexDesktopComposerCatalog>;
  onSearchFiles?: (query: string) => HostCall<CodexComposerFileInput[]>;
  onPickAttachments?: (kind: "file" | "image") => HostCall<CodexComposerContextInput[]>;
  onListScreenshotCandidates?: () => HostCall<ScreenshotCandidateScan>;
  onConfigureScreenshotFolder?: () => HostCall<unknown>;
  onClearScreenshotFolder?: () => HostCall<unknown>;
  onResolveDroppedImages?: (paths: string[]) => HostCall<CodexComposerContextInput[]>;
  richInputsDisabledReason?: string | null;
  runControls?: ReactNode;
  backgroundPollingEnabled?: boolean;
  interrupt?: { disabled?: boolean; onClick: () => void };
  voice?: ComposerVoiceControl;
  // Inside the desktop shell: its events (drops, scale changes) and the loadable address of a path.
  listenShellEvent?: ShellEventListen;
  localFileUrl?: (path: string) => string;
  initialScaleFactor?: number;
}

type MenuKind = "slash" | "skill" | "mention" | "attachment";

type OptionAction =
  | { kind: "command"; command: FixedSlashCommand }
  | { kind: "input"; input: CodexComposerContextInput }
  | { kind: "marker"; marker: ComposerToken["marker"] }
  | { kind: "pick"; which: "file" | "image" }
  | { kind: "folder" };

interface MenuOption {
  key: string;
  label: string;
  detail: string;
  disabled?: boolean;
  action: OptionAction;
}

interface MenuState {
  kind: MenuKind;
  query: string;
  selected: number;
}

type CatalogPhase = "idle" | "loading" | "loaded";

const MARKER_MENUS: Readonly<Record<ComposerToken["marker"], MenuKind>> = { "/": "slash", $: "skill", "@": "mention" };

function sameScan(a: ScreenshotCandidateScan, b: ScreenshotCandidateScan): boolean {
  return (
    a.enabled === b.enabled &&
    a.status === b.status &&
    a.folderName === b.folderName &&
    a.candidates.length === b.candidates.length &&
    a.candidates.every((candidate, index) => {
      const other = b.candidates[index]!;
      return (
        candidate.id === other.id &&
        candidate.name === other.name &&
        candidate.path === other.path &&
        candidate.createdAtUnixMs === other.createdAtUnixMs
      );
    })
  );
}

// Newest first, each path once, at most three.
export function normalizeScreenshotScan(scan: ScreenshotCandidateScan): ScreenshotCandidateScan {
  const seen = new Set<string>();
  const candidates: ScreenshotCandidate[] = [];
  for (const candidate of scan.candidates) {
    if (!candidate.path || seen.has(candidate.path)) continue;
    seen.add(candidate.path);
    candidates.push(candidate);
  }
  candidates.sort((a, b) => b.createdAtUnixMs - a.createdAtUnixMs || a.name.localeCompare(b.name));
  return {
    enabled: scan.enabled,
    status: scan.status,
    folderName: scan.enabled ? scan.folderName : null,
    candidates: candidates.slice(0, MAX_SCREENSHOT_CANDIDATES),
  };
}

function plural(count: number, word: string) {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export function CodexPromptComposer(props: CodexPromptComposerProps) {
  const {
    value,
    contextInputs,
    disabled = false,
    syncDraftToParent = true,
    draftResetKey = 0,
    maxLength = CODEX_COMPOSER_MAX_LENGTH,
    catalogKey,
    richInputsDisabledReason,
    backgroundPollingEnabled = true,
    onFeedback,
  } = props;
  const [draft, setDraft] = useState(value);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [catalog, setCatalog] = useState<CodexDesktopComposerCatalog | null>(null);
  const [catalogPhase, setCatalogPhase] = useState<CatalogPhase>("idle");
  const [files, setFiles] = useState<CodexComposerFileInput[]>([]);
  const [scan, setScan] = useState<ScreenshotCandidateScan>(EMPTY_SCREENSHOT_SCAN);
  const [preview, setPreview] = useState<{ path: string; name: string } | null>(null);
  const [dropActive, setDropActive] = useState(false);
  const ownTextareaRef = useRef<HTMLTextAreaElement | null>(null);
  const textareaRef = props.textareaRef ?? ownTextareaRef;
  const rootRef = useRef<HTMLDivElement>(null);
  const plusRef = useRef<HTMLButtonElement>(null);
  const draftRef = useRef(draft);
  const contextRef = useRef(contextInputs);
  const [given, setGiven] = useState<string | null>(null);
  const syncTimerRef = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const catalogRequestRef = useRef<{ id: number; reporting: boolean } | null>(null);
  const catalogCounterRef = useRef(0);
  const searchCounterRef = useRef(0);
  const scanRef = useRef({ running: null as Promise<void> | null, epoch: 0 });
  const scaleRef = useRef(props.initialScaleFactor && props.initialScaleFactor > 0 ? props.initialScaleFactor : 1);
  const previewOpenerRef = useRef<HTMLElement | null>(null);
  const richDisabled = Boolean(richInputsDisabledReason);
  const propsRef = useRef(props);
  useLayoutEffect(() => {
    propsRef.current = props;
    contextRef.current = contextInputs;
    draftRef.current = draft;
  });
  // The editor holds its text itself: a keystroke's text is already in it, and only a draft the
  // composer changed (a clamp, an inserted token, a reset) is written back. A controlled value
  // would have the whole text read back, compared and copied into the element on every keystroke.
  // Nothing is in the editor before the first write.
  const editorTextRef = useRef<string | null>(null);
  useLayoutEffect(() => {
    const editor = textareaRef.current;
    if (editor && editorTextRef.current !== draft) {
      editor.value = draft;
      editorTextRef.current = draft;
    }
    // The editor element is the same for the composer's life; only the draft matters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [draft]);

  const cancelSync = () => {
    if (syncTimerRef.current !== undefined) {
      clearTimeout(syncTimerRef.current);
      syncTimerRef.current = undefined;
    }
  };

  const giveToParent = useCallback((text: string) => {
    cancelSync();
    setGiven(text);
    propsRef.current.onChange(text);
  }, []);

  const storeDraft = useCallback(
    (text: string) => {
      draftRef.current = text;
      setDraft(text);
      propsRef.current.onDraftSnapshot?.(text);
      if (syncDraftToParent) {
        cancelSync();
        syncTimerRef.current = setTimeout(() => {
          syncTimerRef.current = undefined;
          // A draft the parent replaced meanwhile is not handed back.
          if (draftRef.current === text) {
            setGiven(text);
            propsRef.current.onChange(text);
          }
        }, PARENT_DRAFT_SYNC_DELAY_MS);
      }
    },
    [syncDraftToParent],
  );

  // A new value from the parent that is not what the composer gave replaces the draft.
  const [seenValue, setSeenValue] = useState(value);
  if (seenValue !== value) {
    setSeenValue(value);
    if (value !== given && value !== draft) {
      setDraft(value);
    }
  }
  const [seenReset, setSeenReset] = useState({ draftResetKey, catalogKey });
  if (seenReset.draftResetKey !== draftResetKey || seenReset.catalogKey !== catalogKey) {
    const resetChanged = seenReset.draftResetKey !== draftResetKey;
    const taskChanged = seenReset.catalogKey !== catalogKey;
    setSeenReset({ draftResetKey, catalogKey });
    setDraft(value);
    if (resetChanged) setMenu(null);
    if (taskChanged) {
      setCatalog(null);
      setCatalogPhase("idle");
      setFiles([]);
    }
  }

  useEffect(() => () => cancelSync(), []);

  const loadCatalog = useCallback(
    (reporting: boolean) => {
      const list = propsRef.current.onListCatalog;
      if (list === undefined) return;
      const pending = catalogRequestRef.current;
      if (pending !== null) {
        pending.reporting ||= reporting;
        return;
      }
      const request = { id: ++catalogCounterRef.current, reporting };
      catalogRequestRef.current = request;
      setCatalogPhase((phase) => (phase === "loaded" ? phase : "loading"));
      void Promise.resolve()
        .then(() => list())
        .then(
          (result) => {
            if (catalogRequestRef.current !== request) return;
            catalogRequestRef.current = null;
            setCatalog({ skills: catalogOrder(result.skills), agents: catalogOrder(result.agents) });
            setCatalogPhase("loaded");
          },
          () => {
            if (catalogRequestRef.current !== request) return;
            catalogRequestRef.current = null;
            setCatalogPhase((phase) => (phase === "loading" ? "idle" : phase));
            if (request.reporting) propsRef.current.onFeedback(COMPOSER_TEXTS.catalogFailed);
          },
        );
    },
    [],
  );

  // A new task forgets the old catalogue and its pending request, then loads its own silently.
  useEffect(() => {
    catalogRequestRef.current = null;
    if (catalogKey !== undefined && propsRef.current.onListCatalog) {
      loadCatalog(false);
    }
    return () => {
      catalogRequestRef.current = null;
    };
  }, [catalogKey, loadCatalog]);

  // File search follows the mention query 120 ms after its last change.
  const mentionQuery = menu?.kind === "mention" ? menu.query : null;
  useEffect(() => {
    const search = propsRef.current.onSearchFiles;
    if (mentionQuery === null || search === undefined) {
      searchCounterRef.current += 1;
      return;
    }
    const id = ++searchCounterRef.current;
    const timer = setTimeout(() => {
      void Promise.resolve()
        .then(() => search(mentionQuery))
        .then(
          (results) => {
            if (searchCounterRef.current === id) setFiles(results);
          },
          () => {
            if (searchCounterRef.current === id) propsRef.current.onFeedback(COMPOSER_TEXTS.searchFailed);
          },
        );
    }, FILE_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [mentionQuery]);

  // Screenshot folder: scanned at once and every 1,500 ms while available; never two scans at once.
  const scanAvailable = Boolean(props.onListScreenshotCandidates) && backgroundPollingEnabled && !richDisabled;
  const runScan = useCallback(() => {
    const list = propsRef.current.onListScreenshotCandidates;
    const state = scanRef.current;
    if (list === undefined || state.running !== null) return state.running ?? Promise.resolve();
    const epoch = state.epoch;
    const running = Promise.resolve()
      .then(() => list())
      .then(
        (result) => {
          if (scanRef.current.epoch !== epoch) return;
          const next = normalizeScreenshotScan(result);
          setScan((shown) => (sameScan(shown, next) ? shown : next));
        },
        () => undefined,
      )
      .finally(() => {
        state.running = null;
      });
    state.running = running;
    return running;
  }, []);
  useEffect(() => {
    const scans = scanRef.current;
    if (!scanAvailable) {
      return;
    }
    void runScan();
    const timer = setInterval(() => void runScan(), SCREENSHOT_RESCAN_MS);
    return () => {
      clearInterval(timer);
      scans.epoch += 1;
      setScan(EMPTY_SCREENSHOT_SCAN);
    };
  }, [scanAvailable, runScan]);

  const addInputs = useCallback(
    (added: readonly CodexComposerContextInput[]) => {
      const result = addContextInputs(contextRef.current, added);
      if (result.rejected) onFeedback(CONTEXT_LIMIT_TEXT);
      if (result.inputs.length !== contextRef.current.length) {
        contextRef.current = result.inputs;
        propsRef.current.onContextInputsChange(result.inputs);
      }
    },
    [onFeedback],
  );

  const caret = () => textareaRef.current?.selectionStart ?? draftRef.current.length;

  const placeCaret = (position: number) => {
    requestAnimationFrame(() => {
      const editor = textareaRef.current;
      if (editor) {
        editor.focus();
        editor.setSelectionRange(position, position);
      }
    });
  };

  // Replaces the token at the caret (or appends) with `text`, followed by a space.
  const replaceActiveToken = (text: string) => {
    const current = draftRef.current;
    const token = activeComposerToken(current, caret());
    let next: string;
    let position: number;
    if (token) {
      next = `${current.slice(0, token.start)}${text} ${current.slice(token.end)}`;
      position = token.start + text.length + 1;
    } else {
      const joiner = current === "" || /\s$/.test(current) ? "" : " ";
      next = `${current}${joiner}${text} `;
      position = next.length;
    }
    storeDraft(clampComposerUnicode(next, maxLength));
    placeCaret(position);
  };

  const removeActiveToken = () => {
    const current = draftRef.current;
    const token = activeComposerToken(current, caret());
    if (token) {
      storeDraft(current.slice(0, token.start) + current.slice(token.end));
      placeCaret(token.start);
    }
  };

  const selectContextInput = (input: CodexComposerContextInput) => {
    if (richDisabled) {
      onFeedback(richInputsDisabledReason || COMPOSER_TEXTS.richUnavailable);
      return;
    }
    const token = contextInputToken(input);
    if (token !== null) replaceActiveToken(token);
    addInputs([input]);
    setMenu(null);
  };

  const pickAttachments = async (kind: "file" | "image") => {
    if (richDisabled) {
      onFeedback(richInputsDisabledReason ?? COMPOSER_TEXTS.richUnavailable);
      return;
    }
    const pick = propsRef.current.onPickAttachments;
    if (pick === undefined) {
      onFeedback(COMPOSER_TEXTS.pickerUnavailable);
      return;
    }
    setMenu(null);
    let picked: CodexComposerContextInput[];
    try {
      picked = await pick(kind);
    } catch {
      onFeedback(COMPOSER_TEXTS.pickerFailed);
      return;
    }
    if (picked.length === 0) return;
    const tokens = picked.map(contextInputToken).filter((token): token is string => token !== null);
    if (tokens.length > 0) replaceActiveToken(tokens.join(" "));
    addInputs(picked);
  };

  const openMarkerMenu = (marker: ComposerToken["marker"]) => {
    const current = draftRef.current;
    const at = caret();
    const joiner = at > 0 && !/\s/.test(current[at - 1] ?? "") ? " " : "";
    const next = `${current.slice(0, at)}${joiner}${marker}${current.slice(at)}`;
    storeDraft(next);
    placeCaret(at + joiner.length + 1);
    setMenu({ kind: MARKER_MENUS[marker], query: "", selected: 0 });
    if (catalogPhase !== "loaded") loadCatalog(true);
  };

  const clearAll = () => {
    storeDraft("");
    contextRef.current = [];
    propsRef.current.onContextInputsChange([]);
    setMenu(null);
  };

  const configureFolder = async () => {
    setMenu(null);
    try {
      await propsRef.current.onConfigureScreenshotFolder?.();
    } catch {
      onFeedback(COMPOSER_TEXTS.folderFailed);
      return;
    }
    scanRef.current.epoch += 1;
    await scanRef.current.running;
    await runScan();
  };

  const clearFolder = async () => {
    try {
      await propsRef.current.onClearScreenshotFolder?.();
    } catch {
      onFeedback(COMPOSER_TEXTS.folderRemoveFailed);
      return;
    }
    scanRef.current.epoch += 1;
    setScan(EMPTY_SCREENSHOT_SCAN);
    await scanRef.current.running;
    await runScan();
  };

  const skills: CodexDesktopComposerSkill[] = catalog?.skills ?? [];
  const agents: CodexDesktopComposerAgent[] = catalog?.agents ?? [];
  const skillOption = (skill: CodexDesktopComposerSkill, label: string): MenuOption => ({
    key: `skill:${skill.name}`,
    label,
    detail: skill.description ? `${catalogScopeLabel(skill.scope, "skill")} · ${skill.description}` : catalogScopeLabel(skill.scope, "skill"),
    action: { kind: "input", input: { type: "skill", name: skill.name } },
  });
  const agentOption = (agent: CodexDesktopComposerAgent, label: string): MenuOption => ({
    key: `agent:${agent.scope}:${agent.name}`,
    label,
    detail: agent.description || catalogScopeLabel(agent.scope, "agent"),
    action: { kind: "input", input: { type: "agent", name: agent.name, scope: agent.scope } },
  });

  const slashDetail: Readonly<Record<FixedSlashCommand, string>> = {
    "/skills": catalog ? "Project and global Codex skills" : "Available in the full Codex task",
    "/agents": catalog ? "Mention a project or global Codex agent" : "Available in the full Codex task",
    "/file": "Insert a validated workspace path",
    "/image": "Attach a local image",
    "/clear": "Clear prompt and selected context",
  };
  const runCommand = (command: FixedSlashCommand) => {
    switch (command) {
      case "/skills":
      case "/agents":
        removeActiveToken();
        setMenu({ kind: command === "/skills" ? "skill" : "mention", query: "", selected: 0 });
        loadCatalog(true);
        break;
      case "/file":
        void pickAttachments("file");
        break;
      case "/image":
        void pickAttachments("image");
        break;
      case "/clear":
        clearAll();
        break;
    }
  };
  const runOption = (option: MenuOption) => {
    const { action } = option;
    switch (action.kind) {
      case "command":
        runCommand(action.command);
        break;
      case "input":
        selectContextInput(action.input);
        break;
      case "marker":
        openMarkerMenu(action.marker);
        break;
      case "pick":
        void pickAttachments(action.which);
        break;
      case "folder":
        void configureFolder();
        break;
    }
  };
  const slashHost: Readonly<Record<FixedSlashCommand, boolean>> = {
    "/skills": Boolean(props.onListCatalog),
    "/agents": Boolean(props.onListCatalog),
    "/file": Boolean(props.onPickAttachments),
    "/image": Boolean(props.onPickAttachments),
    "/clear": true,
  };

  let options: MenuOption[] = [];
  if (menu?.kind === "slash") {
    options = [
      ...matchingSlashCommands(menu.query).map((command): MenuOption => {
        const rich = command !== "/clear";
        // "/file" and "/image" still run with rich inputs off, so that they can say why.
        const off = rich && ((richDisabled && (command === "/skills" || command === "/agents")) || !slashHost[command]);
        return {
          key: command,
          label: command,
          detail: rich && richDisabled ? (richInputsDisabledReason ?? "") : slashDetail[command],
          disabled: off,
          action: { kind: "command", command },
        };
      }),
      ...matchingCatalogEntries(skills, menu.query, CATALOG_MENU_ENTRIES).map((skill) => skillOption(skill, `$${skill.name}`)),
      ...matchingCatalogEntries(agents, menu.query, CATALOG_MENU_ENTRIES).map((agent) => agentOption(agent, `@${agent.name}`)),
    ].slice(0, MENU_MAX_OPTIONS);
  } else if (menu?.kind === "skill") {
    options = matchingCatalogEntries(skills, menu.query, CATALOG_MENU_ENTRIES).map((skill) => skillOption(skill, `$${skill.name}`));
  } else if (menu?.kind === "mention") {
    const heldBack = catalogPhase === "loading" && catalog === null;
    options = [
      ...matchingCatalogEntries(skills, menu.query, CATALOG_MENU_ENTRIES).map((skill) => skillOption(skill, catalogDisplayName(skill.name))),
      ...matchingCatalogEntries(agents, menu.query, CATALOG_MENU_ENTRIES).map((agent) => agentOption(agent, catalogDisplayName(agent.name))),
      ...(heldBack ? [] : files.slice(0, CATALOG_MENU_ENTRIES)).map(
        (hit): MenuOption => ({
          key: `file:${hit.path}`,
          label: `@${hit.path}`,
          detail: `Workspace file · ${hit.name}`,
          action: { kind: "input", input: hit },
        }),
      ),
    ].slice(0, MENU_MAX_OPTIONS);
  } else if (menu?.kind === "attachment") {
    options = [
      { key: "commands", label: "Commands", detail: "Browse Codex slash commands", action: { kind: "marker", marker: "/" } },
      {
        key: "skills",
        label: "Skills",
        detail: "Project and global Codex skills",
        disabled: richDisabled || !props.onListCatalog,
        action: { kind: "marker", marker: "$" },
      },
      {
        key: "mention",
        label: "Mention",
        detail: "Agents, skills, and workspace files",
        disabled: richDisabled || (!props.onListCatalog && !props.onSearchFiles),
        action: { kind: "marker", marker: "@" },
      },
      {
        key: "file",
        label: "Workspace file",
        detail: "Add a validated path to the prompt",
        disabled: !props.onPickAttachments,
        action: { kind: "pick", which: "file" },
      },
      {
        key: "image",
        label: "Local image",
        detail: "Add PNG, JPEG, GIF, or WebP",
        disabled: !props.onPickAttachments,
        action: { kind: "pick", which: "image" },
      },
      scan.folderName
        ? {
            key: "folder",
            label: "Change screenshot folder",
            detail: "Choose a different folder for recent images",
            disabled: !props.onConfigureScreenshotFolder,
            action: { kind: "folder" },
          }
        : {
            key: "folder",
            label: "Screenshot folder",
            detail: "Watch the three most recent screenshots",
            disabled: !props.onConfigureScreenshotFolder,
            action: { kind: "folder" },
          },
    ];
  }

  // Every edit or click in the editor re-reads the token at the caret.
  const followToken = (text: string, at: number) => {
    const token = activeComposerToken(text, at);
    if (token === null || (richDisabled && token.marker !== "/")) {
      setMenu((open) => (open && open.kind !== "attachment" ? null : open));
      return;
    }
    setMenu({ kind: MARKER_MENUS[token.marker], query: token.query, selected: 0 });
    if (catalogPhase === "idle") loadCatalog(true);
  };

  const handleChange = (event: ChangeEvent<HTMLTextAreaElement>) => {
    let text = event.target.value;
    if (text.length > maxLength && countCodePoints(text) > maxLength) {
      text = clampComposerUnicode(text, maxLength);
      onFeedback(PROMPT_LIMIT_TEXT);
      // The clamp can give the draft already held, and then no render writes it back.
      event.target.value = text;
    }
    editorTextRef.current = text;
    storeDraft(text);
    followToken(text, Math.min(event.target.selectionStart ?? text.length, text.length));
  };

  const submit = () => {
    giveToParent(draftRef.current);
    props.onSubmit(draftRef.current, [...contextRef.current]);
  };

  const handleKeyDown = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    const command = event.metaKey || event.ctrlKey;
    if (event.key === "Enter" && command) {
      event.preventDefault();
      if (!disabled) submit();
      return;
    }
    if (menu === null || menu.kind === "attachment") return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      setMenu(null);
      return;
    }
    if (options.length === 0) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      setMenu({ ...menu, selected: (menu.selected + step + options.length) % options.length });
    } else if ((event.key === "Enter" || event.key === "Tab") && !command) {
      const option = options[Math.min(menu.selected, options.length - 1)];
      event.preventDefault();
      if (option && !option.disabled) runOption(option);
    }
  };

  const plusMenuKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const items = [...(rootRef.current?.querySelectorAll<HTMLButtonElement>(".widget-codex-composer__menu [data-menu-item]:not(:disabled)") ?? [])];
    const index = items.indexOf(document.activeElement as HTMLButtonElement);
    let next: number | null = null;
    if (event.key === "ArrowDown") next = (index + 1) % items.length;
    else if (event.key === "ArrowUp") next = (index - 1 + items.length) % items.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = items.length - 1;
    else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      setMenu(null);
      plusRef.current?.focus();
      return;
    } else if (event.key === "Tab") {
      setMenu(null);
      if (event.shiftKey) {
        event.preventDefault();
        textareaRef.current?.focus();
      }
      return;
    }
    if (next !== null && items.length > 0) {
      event.preventDefault();
      items[next]?.focus();
    }
  };

  useLayoutEffect(() => {
    if (menu?.kind === "attachment") {
      rootRef.current?.querySelector<HTMLButtonElement>(".widget-codex-composer__menu [data-menu-item]:not(:disabled)")?.focus();
    }
  }, [menu?.kind]);

  // Dropped images, inside the shell only.
  const attachDropped = useCallback(
    async (paths: readonly string[]) => {
      const current = propsRef.current;
      if (current.disabled || !current.onResolveDroppedImages) return;
      const attached = new Set(contextRef.current.filter((input) => input.type === "localImage").map((input) => input.path));
      const free = MAX_LOCAL_IMAGES - attached.size;
      const wanted = supportedDroppedImagePaths(paths).filter((path) => !attached.has(path)).slice(0, Math.max(0, free));
      if (wanted.length === 0) return;
      try {
        const resolved = await current.onResolveDroppedImages(wanted);
        addInputs(resolved.filter((input) => input.type === "localImage" && wanted.includes(input.path)));
      } catch {
        current.onFeedback(COMPOSER_TEXTS.dropFailed);
      }
    },
    [addInputs],
  );
  const dropAvailable = Boolean(props.listenShellEvent && props.onResolveDroppedImages && !richDisabled);
  useEffect(() => {
    const listen = propsRef.current.listenShellEvent;
    if (!dropAvailable || listen === undefined) return;
    let live = true;
    const removers: (() => void)[] = [];
    const inside = (position: DragDropPayload["position"]) => {
      const box = rootRef.current?.getBoundingClientRect();
      if (!box || !position) return false;
      const point = composerDropPositionForCss(position, scaleRef.current);
      return point.x >= box.left && point.x <= box.right && point.y >= box.top && point.y <= box.bottom;
    };
    const keep = (remove: () => void) => (live ? removers.push(remove) : remove());
    void listen<DragDropPayload>(WEBVIEW_DRAG_DROP_EVENT, (payload) => {
      const paths = Array.isArray(payload?.paths) ? payload.paths.filter((path) => typeof path === "string") : [];
      switch (payload?.type) {
        case "enter":
          setDropActive(inside(payload.position) && supportedDroppedImagePaths(paths).length > 0);
          break;
        case "over":
          setDropActive((active) => active && inside(payload.position));
          break;
        case "leave":
          setDropActive(false);
          break;
        case "drop":
          setDropActive(false);
          if (supportedDroppedImagePaths(paths).length > 0) void attachDropped(paths);
          break;
      }
    }).then(keep, () => undefined);
    void listen<{ scaleFactor?: unknown }>(WINDOW_SCALE_CHANGE_EVENT, (payload) => {
      const scale = payload?.scaleFactor;
      if (typeof scale === "number" && Number.isFinite(scale) && scale > 0) scaleRef.current = scale;
    }).then(keep, () => undefined);
    return () => {
      live = false;
      removers.forEach((remove) => remove());
    };
  }, [dropAvailable, attachDropped]);

  const removeInput = (input: CodexComposerContextInput) => {
    storeDraft(removeContextToken(draftRef.current, input));
    const key = contextInputKey(input);
    const next = contextRef.current.filter((entry) => contextInputKey(entry) !== key);
    contextRef.current = next;
    props.onContextInputsChange(next);
  };

  const images = contextInputs.filter((input) => input.type === "localImage");
  const chips = contextInputs.filter((input) => input.type !== "localImage");
  const attachedPaths = new Set(images.map((input) => input.path));
  const attachable = scan.candidates
    .filter((candidate) => !attachedPaths.has(candidate.path))
    .slice(0, Math.max(0, MAX_LOCAL_IMAGES - images.length));
  const showTray = !richDisabled && (images.length > 0 || scan.enabled);
  const attachCandidates = (candidates: readonly ScreenshotCandidate[]) =>
    addInputs(candidates.map((candidate): CodexComposerContextInput => ({ type: "localImage", path: candidate.path, detail: "auto" })));

  const count = useMemo(() => (draft.length >= Math.floor(maxLength * 0.9) ? countCodePoints(draft) : 0), [draft, maxLength]);
  const nearLimit = count >= Math.floor(maxLength * 0.9);
  const menuHeader = menu?.kind === "slash" ? "COMMAND" : menu?.kind === "skill" ? "SKILL" : menu?.kind === "attachment" ? "ADD CONTEXT" : null;
  let emptyText = "";
  if (options.length === 0 && menu) {
    if (catalogPhase === "loading") emptyText = "Loading…";
    else if (menu.kind === "skill") emptyText = catalog ? "No installed skills match" : "Skill picker unavailable — open this task in Codex";
    else if (menu.kind === "mention")
      emptyText =
        !catalog && !props.onSearchFiles ? "Type @path or open this task in Codex" : "No skills, agents, or workspace files match";
  }
  const voice = props.voice;
  const listening = voice?.phase === "listening";
  const voiceTitle = voice?.disabledReason || (listening ? "Listening… release to finish" : "Hold to dictate");

  return (
    <div
      ref={rootRef}
      className={`widget-codex-composer${dropActive ? " is-drop-target" : ""}${disabled ? " is-disabled" : ""}`}
      aria-hidden={preview ? true : undefined}
    >
      {menu && (options.length > 0 || emptyText) ? (
        <div
          className={`widget-codex-composer__menu widget-codex-composer__menu--${menu.kind}`}
          role="listbox"
          aria-label={menuHeader ?? "Mention"}
          onKeyDown={menu.kind === "attachment" ? plusMenuKeyDown : undefined}
        >
          {menuHeader ? (
            <p className="widget-codex-composer__menu-header">
              <span>{menuHeader}</span>
              <span>↑↓ SELECT · ↵ INSERT · ESC CLOSE</span>
            </p>
          ) : null}
          {options.map((option, index) => (
            <button
              key={option.key}
              type="button"
              role="option"
              data-menu-item=""
              aria-selected={menu.kind !== "attachment" && index === menu.selected}
              className={`widget-codex-composer__option${menu.kind !== "attachment" && index === menu.selected ? " is-selected" : ""}`}
              disabled={option.disabled}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => runOption(option)}
            >
              <span className="widget-codex-composer__option-label">{option.label}</span>
              <span className="widget-codex-composer__option-detail">{option.detail}</span>
            </button>
          ))}
          {options.length === 0 ? <p className="widget-codex-composer__menu-empty">{emptyText}</p> : null}
        </div>
      ) : null}
      {showTray ? (
        <div className="widget-codex-composer__tray">
          <section className="widget-codex-composer__attached" aria-label="Attached images">
            <p className="widget-codex-composer__tray-title">
              ATTACHED <span>{`${images.length}/${MAX_LOCAL_IMAGES}`}</span>
            </p>
            {images.map((input) => {
              const name = contextInputLabel(input);
              return (
                <span key={contextInputKey(input)} className="widget-codex-composer__image">
                  <button
                    type="button"
                    className="widget-codex-composer__image-preview"
                    aria-label={`Preview ${name}`}
                    onClick={(event) => {
                      previewOpenerRef.current = event.currentTarget;
                      setPreview({ path: input.type === "localImage" ? input.path : "", name });
                    }}
                  >
                    {props.localFileUrl && input.type === "localImage" ? <img src={props.localFileUrl(input.path)} alt={name} /> : name}
                  </button>
                  <button type="button" aria-label={`Remove ${name}`} onClick={() => removeInput(input)}>
                    ×
                  </button>
                </span>
              );
            })}
          </section>
          {scan.enabled ? (
            <section className="widget-codex-composer__screenshots" aria-label="Recent screenshots">
              <p className="widget-codex-composer__tray-title">
                RECENT SCREENSHOTS <span>{scan.folderName}</span>
                {attachable.length > 1 ? (
                  <button type="button" title={`Attach all ${attachable.length} recent images`} onClick={() => attachCandidates(attachable)}>
                    {`+${attachable.length}`}
                  </button>
                ) : null}
                <button type="button" aria-label="Change attached folder" onClick={() => void configureFolder()}>
                  ⋯
                </button>
                <button type="button" aria-label="Remove attached folder" title="Stop watching this folder" onClick={() => void clearFolder()}>
                  ×
                </button>
              </p>
              {scan.candidates.length === 0 ? (
                <p className="widget-codex-composer__tray-empty">
                  {scan.status === "ready"
                    ? "Waiting for recent images"
                    : scan.status === "permission_required"
                      ? "Folder access needs permission"
                      : "Folder is unavailable"}
                </p>
              ) : attachable.length === 0 && scan.candidates.every((candidate) => attachedPaths.has(candidate.path)) ? (
                <p className="widget-codex-composer__tray-empty">Recent images are attached</p>
              ) : null}
              {scan.candidates
                .filter((candidate) => !attachedPaths.has(candidate.path))
                .map((candidate) => (
                  <span key={candidate.id} className="widget-codex-composer__candidate">
                    <span>{candidate.name}</span>
                    <button
                      type="button"
                      aria-label={`Attach ${candidate.name}`}
                      disabled={!attachable.includes(candidate)}
                      onClick={() => attachCandidates([candidate])}
                    >
                      ←
                    </button>
                  </span>
                ))}
            </section>
          ) : null}
        </div>
      ) : null}
      <textarea
        ref={textareaRef}
        className="widget-codex-composer__editor"
        aria-label="Task follow-up"
        placeholder="Ask Codex anything…"
        maxLength={maxLength * 2}
        disabled={disabled}
        onChange={handleChange}
        onKeyDown={handleKeyDown}
        onFocus={props.onFocus}
        onClick={(event) => followToken(draftRef.current, event.currentTarget.selectionStart ?? draftRef.current.length)}
      />
      {chips.length > 0 ? (
        <div className="widget-codex-composer__chips">
          {chips.map((input) => (
            <span key={contextInputKey(input)} className={`widget-codex-composer__chip is-${input.type}`}>
              {contextInputLabel(input)}
              <button type="button" aria-label={`Remove ${contextInputLabel(input)}`} onClick={() => removeInput(input)}>
                ×
              </button>
            </span>
          ))}
        </div>
      ) : null}
      <div className="widget-codex-composer__footer">
        <button
          ref={plusRef}
          type="button"
          className="widget-codex-composer__add"
          title="Add context"
          aria-label="Add context"
          aria-expanded={menu?.kind === "attachment"}
          disabled={disabled}
          onClick={() => setMenu((open) => (open?.kind === "attachment" ? null : { kind: "attachment", query: "", selected: 0 }))}
        >
          +
        </button>
        {props.runControls}
        {props.interrupt ? (
          <button
            type="button"
            className="widget-codex-composer__interrupt"
            aria-label="Stop current turn"
            title="Stop current Codex turn"
            disabled={props.interrupt.disabled}
            onClick={props.interrupt.onClick}
          >
            ■
          </button>
        ) : null}
        {voice ? (
          <button
            type="button"
            className={`widget-codex-composer__voice${listening ? " is-recording" : ""}`}
            aria-label="Dictate follow-up"
            title={voiceTitle}
            disabled={disabled || Boolean(voice.disabledReason)}
            onPointerDown={(event) => {
              event.currentTarget.setPointerCapture?.(event.pointerId);
              giveToParent(draftRef.current);
              voice.start(draftRef.current);
            }}
            onPointerUp={() => voice.finish("toggle")}
            onPointerCancel={() => voice.cancel()}
            onKeyDown={(event) => {
              if ((event.key === " " || event.key === "Enter") && !event.repeat) {
                event.preventDefault();
                giveToParent(draftRef.current);
                voice.start(draftRef.current);
              }
            }}
            onKeyUp={(event) => {
              if (event.key === " " || event.key === "Enter") {
                event.preventDefault();
                voice.finish("hold");
              }
            }}
          >
            <MicroKeyGlyph name="microphone" size={16} />
          </button>
        ) : null}
        <span className="widget-codex-composer__count">
          {nearLimit ? `${count.toLocaleString()}/${maxLength.toLocaleString()}` : "⌘↵"}
        </span>
        <button
          type="button"
          className="widget-codex-composer__send"
          title="Send follow-up (Command+Enter)"
          aria-label="Send follow-up"
          disabled={disabled}
          onClick={submit}
        >
          ↑
        </button>
      </div>
      {preview ? (
        <ImagePreview
          name={preview.name}
          src={props.localFileUrl?.(preview.path)}
          onClose={() => {
            setPreview(null);
            previewOpenerRef.current?.focus();
          }}
        />
      ) : null}
    </div>
  );
}

function ImagePreview(props: { name: string; src: string | undefined; onClose: () => void }) {
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => closeRef.current?.focus(), []);
  return (
    <div className="widget-codex-composer__preview-backdrop" onPointerDown={(event) => event.target === event.currentTarget && props.onClose()}>
      <div
        className="widget-codex-composer__preview"
        role="dialog"
        aria-modal="true"
        aria-label="Image preview"
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            props.onClose();
          } else if (event.key === "Tab") {
            event.preventDefault();
            closeRef.current?.focus();
          }
        }}
      >
        <p>{props.name}</p>
        {props.src ? <img src={props.src} alt={props.name} /> : null}
        <button ref={closeRef} type="button" aria-label="Close image preview" onClick={props.onClose}>
          ×
        </button>
      </div>
    </div>
  );
}

export function contextCountSummary(inputs: readonly CodexComposerContextInput[]): string {
  return plural(inputs.length, "item");
}
