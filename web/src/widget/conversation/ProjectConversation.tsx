// The conversation detail: one Codex task as a continuous conversation, the other tasks of its
// project above it and the composer area below. It follows the newest output without fighting a
// reader who scrolled up, and shows how long the running turn has been working.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { CodexResponse, ConversationImageGallery, type ConversationImageLoader } from "../../components";
import type { AgentConversationMessageDto } from "../../domain";
import type { WidgetSlot } from "../keys";
import {
  FOLLOW_LATEST_THRESHOLD_PX,
  WORKING_CLOCK_TICK_MS,
  distanceFromBottom,
  formatWorkingElapsed,
  relatedTaskPreview,
  settleConversationScrollToBottom,
  workingClockKey,
  workingClockStart,
} from "./conversationView";

export * from "./conversationView";

export interface ProjectConversationProps {
  conversationTask: WidgetSlot | undefined;
  related: readonly WidgetSlot[];
  messages: readonly AgentConversationMessageDto[];
  loading: boolean;
  imageLoader?: ConversationImageLoader | undefined;
  composerArea?: ReactNode;
  onSelectRelated: (slot: WidgetSlot) => void;
  // Asks for a settle (not forced) after the shell resized for this view.
  settleSignal?: number;
  now?: () => number;
}

function messageLabel(message: AgentConversationMessageDto, index: number, numbers: number, last: { user: number; assistant: number }, thinking: boolean) {
  if (message.role === "user") {
    return index === last.user ? "Your previous request" : `Your request ${numbers}`;
  }
  if (index === last.assistant) {
    return thinking ? "Live Codex output" : "Last response";
  }
  return `Codex response ${numbers}`;
}

export function ProjectConversation(props: ProjectConversationProps) {
  const { conversationTask: task, messages, loading } = props;
  const now = props.now ?? Date.now;
  const regionRef = useRef<HTMLDivElement>(null);
  const followRef = useRef(true);
  const settlingRef = useRef(false);
  const generationRef = useRef(0);
  const firstScrollRef = useRef<string | null>(null);
  const taskId = task?.taskId;

  // The turn clock.
  const clockKey = task ? workingClockKey(task) : null;
  const [clock, setClock] = useState<{ key: string | null; start: number; now: number }>(() => {
    const at = now();
    return { key: clockKey, start: workingClockStart(task?.activeTurnStartedAtUnixMs, at), now: at };
  });
  if (clock.key !== clockKey) {
    const at = now();
    setClock({ key: clockKey, start: workingClockStart(task?.activeTurnStartedAtUnixMs, at), now: at });
  }
  useEffect(() => {
    if (clockKey === null) return;
    const timer = setInterval(() => setClock((shown) => ({ ...shown, now: now() })), WORKING_CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [clockKey, now]);

  const settle = (forced: boolean) => {
    const region = regionRef.current;
    if (region === null) return Promise.resolve(false);
    const generation = ++generationRef.current;
    settlingRef.current = true;
    return settleConversationScrollToBottom(region, {
      shouldContinue: () => generationRef.current === generation && (forced || followRef.current),
    }).then((settled) => {
      if (generationRef.current === generation) settlingRef.current = false;
      return settled;
    });
  };

  // A new task is followed from its newest message again.
  useLayoutEffect(() => {
    followRef.current = true;
  }, [taskId]);

  const activity = task?.state === "thinking" ? (task.liveOutput ?? "") : "";
  useEffect(() => {
    const hasContent = messages.length > 0;
    if (taskId === undefined || !hasContent) return;
    if (firstScrollRef.current !== taskId && !loading) {
      void settle(true).then((settled) => {
        if (settled) firstScrollRef.current = taskId;
      });
    } else if (followRef.current) {
      void settle(false);
    }
    // The settle runs on every change of what the view shows.
  }, [messages, activity, taskId, loading]);

  useEffect(() => {
    if (props.settleSignal !== undefined && !settlingRef.current) void settle(false);
  }, [props.settleSignal]);

  useEffect(
    () => () => {
      generationRef.current += 1;
    },
    [],
  );

  const stopFollowing = () => {
    followRef.current = false;
  };
  const onScroll = () => {
    const region = regionRef.current;
    if (region && !settlingRef.current) {
      followRef.current = distanceFromBottom(region) <= FOLLOW_LATEST_THRESHOLD_PX;
    }
  };

  const thinking = task?.state === "thinking";
  const lastUser = messages.map((message) => message.role).lastIndexOf("user");
  const lastAssistantIndex = messages.map((message) => message.role).lastIndexOf("assistant");
  const currentTurnAnswer = thinking && lastAssistantIndex > lastUser ? lastAssistantIndex : -1;
  const clockLabel = clockKey !== null ? formatWorkingElapsed(clock.now - clock.start) : null;
  let users = 0;
  let assistants = 0;
  const threadId = task?.threadId ?? task?.taskId ?? "";

  return (
    <div className="widget-project-task-list" aria-label="Current Codex conversation">
      {loading && messages.length === 0 ? <p className="widget-project-task-list__loading">Loading conversation…</p> : null}
      <div
        ref={regionRef}
        className="widget-project-conversation"
        role="region"
        aria-label="Project conversation"
        tabIndex={0}
        onScroll={onScroll}
        onWheel={(event) => {
          if (event.deltaY < 0) stopFollowing();
        }}
        onPointerDown={stopFollowing}
        onTouchStart={stopFollowing}
        onKeyDown={(event) => {
          if (event.key === "ArrowUp" || event.key === "PageUp" || event.key === "Home") stopFollowing();
        }}
      >
        {task?.conversationTruncated ? (
          <p className="widget-project-conversation__note">Showing the most recent conversation. Older messages remain in Codex.</p>
        ) : null}
        {props.related.length > 0 ? (
          <section className="widget-project-related-tasks" aria-label="Related tasks">
            <h3>Related tasks</h3>
            {props.related.map((slot) => (
              <button
                key={slot.id}
                type="button"
                className="widget-project-related-tasks__task"
                aria-label={`Select ${slot.label} related task`}
                onClick={() => props.onSelectRelated(slot)}
              >
                <span className={`widget-project-related-tasks__dot is-${slot.state ?? "idle"}`} aria-hidden="true" />
                <span className="widget-project-related-tasks__label">{slot.label}</span>
                <span className="widget-project-related-tasks__preview">{relatedTaskPreview(slot)}</span>
              </button>
            ))}
          </section>
        ) : null}
        {messages.length === 0 ? <p className="widget-project-conversation__empty">Waiting for the first response…</p> : null}
        {messages.map((message, index) => {
          const user = message.role === "user";
          const number = user ? ++users : ++assistants;
          const label = messageLabel(message, index, number, { user: lastUser, assistant: lastAssistantIndex }, thinking);
          return (
            <div key={index} className="widget-project-conversation__turn">
              {index === currentTurnAnswer && clockLabel ? (
                <p className="widget-project-conversation__clock">{clockLabel}</p>
              ) : null}
              <article className={`widget-project-conversation__message is-${message.role}`} aria-label={label}>
                <h3>{user ? "You" : "Codex"}</h3>
                {user ? <p>{message.text}</p> : <CodexResponse markdown={message.text} />}
                {message.images && message.images.length > 0 ? (
                  <ConversationImageGallery threadId={threadId} images={message.images} loader={props.imageLoader} />
                ) : null}
              </article>
            </div>
          );
        })}
        {currentTurnAnswer < 0 && clockLabel ? <p className="widget-project-conversation__clock">{clockLabel}</p> : null}
        {thinking ? (
          <p className="widget-project-conversation__activity" role="status">
            Thinking
          </p>
        ) : null}
      </div>
      {props.composerArea}
    </div>
  );
}
