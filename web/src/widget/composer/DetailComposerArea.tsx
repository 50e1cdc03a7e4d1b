// The composer of a completion or conversation detail: a conversation's queued prompts, the editor
// with the task's run settings, and the Full access question. The deck's host functions reach the
// editor only for an exact Codex Desktop task, bound to that task.
import { useEffect, useRef, useState } from "react";
import type {
  CodexComposerContextInput,
  CodexComposerFileInput,
  CodexDesktopComposerCatalog,
  ScreenshotCandidateScan,
  WidgetTaskSelection,
} from "../../domain";
import type { ShellEventListen } from "../../runtime";
import type { DetailMode } from "../details";
import { taskSelectionOf, type WidgetSlot } from "../keys";
import { CodexRunControls, FullAccessConfirmation, type ComposerRunSettings, type FullAccessRequest } from "../run-controls";
import { CodexPromptComposer } from "./CodexPromptComposer";
import { QueuedPrompts } from "./QueuedPrompts";
import type { useComposerDictation } from "./useComposerDictation";
import type { useDetailComposer } from "./useDetailComposer";

type HostCall<T = unknown> = Promise<T> | T;

export const RICH_INPUTS_DESKTOP_ONLY =
  "Skills, agents, workspace files, and image attachments require an exact Codex Desktop task";

export type DetailComposer = ReturnType<typeof useDetailComposer>;
export type ComposerDictation = ReturnType<typeof useComposerDictation>;

// The composer's host functions, each for the selected task.
export interface ComposerHostCalls {
  onComposerListCatalog?: (selection: WidgetTaskSelection) => HostCall<CodexDesktopComposerCatalog>;
  onComposerSearchFiles?: (selection: WidgetTaskSelection, query: string) => HostCall<CodexComposerFileInput[]>;
  onComposerPickAttachments?: (selection: WidgetTaskSelection, kind: "file" | "image") => HostCall<CodexComposerContextInput[]>;
  onComposerListScreenshotCandidates?: (selection: WidgetTaskSelection) => HostCall<ScreenshotCandidateScan>;
  onComposerResolveDroppedImages?: (selection: WidgetTaskSelection, paths: readonly string[]) => HostCall<CodexComposerContextInput[]>;
  onConfigureScreenshotCandidateFolder?: () => HostCall<boolean>;
  onClearScreenshotCandidateFolder?: () => HostCall<boolean>;
  // Inside the desktop shell: its events and the loadable address of a local file.
  listenShellEvent?: ShellEventListen;
  localFileUrl?: (path: string) => string;
}

export interface DetailComposerAreaProps {
  slot: WidgetSlot;
  mode: DetailMode;
  composer: DetailComposer;
  runSettings: ComposerRunSettings;
  dictation: ComposerDictation;
  fullAccess: FullAccessRequest | null;
  onFullAccessChange: (request: FullAccessRequest | null) => void;
  host: ComposerHostCalls;
  backgroundPollingEnabled: boolean;
  onFeedback: (text: string) => void;
  // A conversation's composer stays on the task written to.
  onPin: (slot: WidgetSlot) => void;
}

export function DetailComposerArea(props: DetailComposerAreaProps) {
  const { slot, mode, composer, runSettings, dictation, fullAccess, onFullAccessChange, host, onFeedback, onPin } = props;
  const textareaRef = useRef<HTMLTextAreaElement | null>(null);
  // Focus requests go through state: the editor is focused after the draw that follows them.
  const [focusRequest, setFocusRequest] = useState(0);
  useEffect(() => {
    if (focusRequest === 0) return;
    const frame = requestAnimationFrame(() => textareaRef.current?.focus({ preventScroll: true }));
    return () => cancelAnimationFrame(frame);
  }, [focusRequest]);

  const selection = taskSelectionOf(slot);
  const desktop = slot.source === "codex-desktop";
  const running = slot.state === "thinking" || slot.state === "requires-input";
  const nextTurn = mode === "task-list" && running;
  const pendingHere = slot.taskId !== undefined && composer.pendingTaskId === slot.taskId;
  const disabled = composer.submitting || pendingHere;
  const target = { mode, slot };
  const withSelection = <A extends unknown[], R>(call: ((selection: WidgetTaskSelection, ...args: A) => R) | undefined) =>
    desktop && selection && call ? (...args: A) => call(selection, ...args) : undefined;
  const queued = mode === "task-list" ? composer.queuedFor(slot.taskId) : [];
  const richProps = {
    onListCatalog: withSelection(host.onComposerListCatalog),
    onSearchFiles: withSelection(host.onComposerSearchFiles),
    onPickAttachments: withSelection(host.onComposerPickAttachments),
    onListScreenshotCandidates: withSelection(host.onComposerListScreenshotCandidates),
    onResolveDroppedImages: withSelection(host.onComposerResolveDroppedImages),
    onConfigureScreenshotFolder: desktop ? host.onConfigureScreenshotCandidateFolder : undefined,
    onClearScreenshotFolder: desktop ? host.onClearScreenshotCandidateFolder : undefined,
  };
  const definedRich = Object.fromEntries(Object.entries(richProps).filter(([, value]) => value !== undefined));
  const voiceControl = dictation.control(target);
  return (
    <div className={mode === "task-list" ? "widget-project-task-composer" : "widget-completion-composer"}>
      {queued.length > 0 ? (
        <QueuedPrompts
          items={queued}
          startingId={composer.queue.startingId}
          onEdit={(id) => {
            const loaded = composer.editQueued(id);
            if (loaded && loaded !== "blocked" && loaded.request.runConfig) {
              runSettings.change(loaded.request.runConfig);
            }
            if (loaded) setFocusRequest((count) => count + 1);
          }}
          onRetry={composer.retryQueued}
          onMove={composer.moveQueued}
          onDelete={composer.deleteQueued}
        />
      ) : null}
      <CodexPromptComposer
        value={composer.text}
        contextInputs={composer.contextInputs}
        disabled={disabled}
        draftResetKey={composer.resetKey}
        textareaRef={textareaRef}
        catalogKey={slot.taskId}
        onChange={composer.setText}
        onDraftSnapshot={(text) => {
          composer.snapshot(text);
          if (mode === "task-list") onPin(slot);
        }}
        onContextInputsChange={composer.changeInputs}
        onSubmit={(text, inputs) => void composer.send(target, { text, inputs })}
        onFeedback={onFeedback}
        onFocus={() => {
          if (mode === "task-list") onPin(slot);
        }}
        richInputsDisabledReason={desktop ? null : RICH_INPUTS_DESKTOP_ONLY}
        backgroundPollingEnabled={props.backgroundPollingEnabled}
        {...definedRich}
        {...(host.listenShellEvent ? { listenShellEvent: host.listenShellEvent } : {})}
        {...(host.localFileUrl ? { localFileUrl: host.localFileUrl } : {})}
        {...(voiceControl ? { voice: voiceControl } : {})}
        {...(mode === "task-list" && slot.state === "thinking"
          ? { interrupt: { disabled: composer.submitting, onClick: () => void composer.interrupt(slot) } }
          : {})}
        runControls={
          desktop ? (
            <CodexRunControls
              value={runSettings.value}
              capabilities={runSettings.capabilities}
              loading={runSettings.loading}
              error={runSettings.error}
              disabled={disabled || runSettings.loading || !runSettings.capabilities}
              appliesToNextTurn={nextTurn}
              onChange={runSettings.change}
              onRequestFullAccess={(config) => onFullAccessChange({ config, nextTurn })}
              onRetry={runSettings.retry}
            />
          ) : undefined
        }
      />
      {fullAccess ? (
        <FullAccessConfirmation
          request={fullAccess}
          onCancel={() => onFullAccessChange(null)}
          onAllow={(config) => {
            runSettings.change(config);
            onFullAccessChange(null);
          }}
        />
      ) : null}
    </div>
  );
}
