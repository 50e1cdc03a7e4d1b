// The expanded detail views: an approval, a completed task, the voice prompt and a task's
// conversation, each ending in its feedback line and buttons.
import { forwardRef, type KeyboardEvent, type PointerEvent, type ReactNode, type Ref } from "react";
import { CodexResponse, type ConversationImageLoader } from "../../components";
import type { ApprovalDetail } from "../../domain";
import { taskStatusDisplayLabel, type WidgetSlot } from "../keys";
import {
  COMPLETION_FALLBACK,
  DETAIL_TITLES,
  approvalOwnerLine,
  approvalQuestion,
  canAnswerApproval,
  type ExpandedDetail,
} from "./deckDetails";
import type { HoldToTalkController } from "../voice-input";

export const VOICE_DRAFT_LIMIT = 8000;

export type DetailNavigation = "codex" | "terminal";

export interface ExpandedDetailViewProps {
  detail: ExpandedDetail;
  feedback: string;
  approvalBusy: boolean;
  // An action router exists.
  canRoute: boolean;
  voiceDraft: string;
  voiceTargetLabel?: string;
  recorder: HoldToTalkController;
  conversationImageLoader?: ConversationImageLoader;
  onClose: () => void;
  onAnswer: (decision: "approve" | "reject") => void;
  onNavigate: (navigation: DetailNavigation) => void;
  onRelatedTasks: () => void;
  onVoiceDraftChange: (text: string) => void;
  onVoicePress: () => void;
  onVoiceRelease: () => void;
  onVoiceCancel: () => void;
  // The composer area of a completion detail (composer, confirmation), when the task takes follow-ups.
  composerArea?: ReactNode;
  // The conversation view and its header summary, drawn in place of the task's own texts.
  conversationView?: ReactNode;
  conversationSummary?: string;
  // A follow-up is being sent: the back button waits; navigation waits while one is pending.
  sending?: boolean;
  navigationLocked?: boolean;
}

function Footer({ feedback, fallback, children }: { feedback: string; fallback: string; children: ReactNode }) {
  return (
    <footer className="widget-detail-footer">
      <p className="widget-detail-footer__feedback" role="status" aria-live="polite">
        {feedback || fallback}
      </p>
      <div className="widget-detail-footer__actions">{children}</div>
    </footer>
  );
}

function StatusLight({ state, text }: { state: string; text: string }) {
  return (
    <span className="widget-completion-header__status">
      <span className={`widget-completion-header__light is-${state}`} aria-hidden="true" />
      <span className={`widget-completion-header__status-text is-${state}`}>{text}</span>
    </span>
  );
}

function CompletionHeader(props: {
  slot: WidgetSlot;
  backLabel: string;
  state: string;
  status: string;
  backDisabled?: boolean | undefined;
  onClose: () => void;
}) {
  return (
    <header className="widget-completion-header">
      <span className="widget-completion-header__drag" data-window-drag="deep" title="Drag Wrenfold" />
      <button
        type="button"
        className="widget-completion-header__back"
        aria-label={props.backLabel}
        disabled={props.backDisabled}
        onClick={props.onClose}
      >
        ←
      </button>
      <h2 className="widget-completion-header__title">{props.slot.projectLabel || props.slot.label}</h2>
      <StatusLight state={props.state} text={props.status} />
    </header>
  );
}

function KickerHeader(props: { kicker: string; title: string; closeDisabled: boolean; onClose: () => void }) {
  return (
    <header className="widget-detail-header" data-window-drag="deep">
      <div className="widget-detail-header__copy">
        <p className="widget-detail-header__kicker">{props.kicker}</p>
        <h2 className="widget-detail-header__title">{props.title}</h2>
      </div>
      <button
        type="button"
        className="widget-detail-header__close"
        aria-label="Close expanded detail"
        data-window-drag="false"
        disabled={props.closeDisabled}
        onClick={props.onClose}
      >
        ×
      </button>
    </header>
  );
}

function NavigationButtons({ onNavigate, labels, disabled }: {
  onNavigate: (navigation: DetailNavigation) => void;
  labels: [string, string];
  disabled?: boolean;
}) {
  return (
    <>
      <button type="button" disabled={disabled} onClick={() => onNavigate("codex")}>
        {labels[0]}
      </button>
      <button type="button" disabled={disabled} onClick={() => onNavigate("terminal")}>
        {labels[1]}
      </button>
    </>
  );
}

// What the approval allows, in full: a long text scrolls inside the list.
function ApprovalDetailList({ detail }: { detail: ApprovalDetail }) {
  return (
    <dl className="widget-approval-detail" aria-label="What the approval allows">
      {detail.command && (
        <>
          <dt>Command</dt>
          <dd>
            <pre className="widget-approval-detail__code">{detail.command}</pre>
          </dd>
        </>
      )}
      {detail.cwd && (
        <>
          <dt>Folder</dt>
          <dd>{detail.cwd}</dd>
        </>
      )}
      {detail.paths && detail.paths.length > 0 && (
        <>
          <dt>Files</dt>
          <dd>
            <ul>
              {detail.paths.map((path, index) => (
                <li key={`${index}:${path}`}>{path}</li>
              ))}
            </ul>
          </dd>
        </>
      )}
      {detail.permissions && (
        <>
          <dt>Permissions</dt>
          <dd>
            <pre className="widget-approval-detail__code">{detail.permissions}</pre>
          </dd>
        </>
      )}
      {detail.reason && (
        <>
          <dt>Reason</dt>
          <dd>{detail.reason}</dd>
        </>
      )}
    </dl>
  );
}

function ApprovalBody(props: ExpandedDetailViewProps) {
  const { slot } = props.detail;
  const answerable = props.canRoute && canAnswerApproval(slot);
  return (
    <>
      <KickerHeader
        kicker="APPROVAL REQUEST"
        title={slot.projectLabel || slot.label}
        closeDisabled={props.approvalBusy}
        onClose={props.onClose}
      />
      <div className="widget-approval-body">
        <p className="widget-approval-owner">{approvalOwnerLine(slot)}</p>
        {slot.approvalDetail ? (
          <ApprovalDetailList detail={slot.approvalDetail} />
        ) : (
          <p className="widget-approval-question">{approvalQuestion(slot)}</p>
        )}
      </div>
      <Footer feedback={props.feedback} fallback="Waiting for your decision">
        {answerable && (
          <>
            <button type="button" className="is-positive" disabled={props.approvalBusy} onClick={() => props.onAnswer("approve")}>
              Approve
            </button>
            <button type="button" disabled={props.approvalBusy} onClick={() => props.onAnswer("reject")}>
              Reject
            </button>
          </>
        )}
        <NavigationButtons onNavigate={props.onNavigate} labels={["Codex", "Terminal"]} disabled={props.approvalBusy} />
      </Footer>
    </>
  );
}

function CompletionBody({ summary, ...props }: ExpandedDetailViewProps & { summary?: Ref<HTMLDivElement> }) {
  const { slot } = props.detail;
  const state = slot.state ?? "idle";
  return (
    <>
      <CompletionHeader
        slot={slot}
        backLabel="Close expanded detail"
        state={state}
        status={taskStatusDisplayLabel(slot.state)}
        backDisabled={props.sending}
        onClose={props.onClose}
      />
      <div className="widget-completion-summary" ref={summary}>
        {slot.latestUserRequest && (
          <section className="widget-completion-request" aria-label="Your request">
            <h3>Your request</h3>
            <p>{slot.latestUserRequest}</p>
          </section>
        )}
        <section className="widget-completion-response" aria-label="Last response">
          <h3>
            Codex <span>Last response</span>
          </h3>
          {slot.completionMessage ? <CodexResponse markdown={slot.completionMessage} /> : <p>{COMPLETION_FALLBACK}</p>}
        </section>
      </div>
      {props.composerArea}
      <Footer feedback={props.feedback} fallback="Review the result or continue this exact task">
        {slot.parentTaskId === undefined && (
          <button type="button" onClick={props.onRelatedTasks}>
            Related tasks
          </button>
        )}
        <NavigationButtons onNavigate={props.onNavigate} labels={["Open in Codex", "Open CLI"]} disabled={props.navigationLocked} />
      </Footer>
    </>
  );
}

// The conversation view itself is the deck's (it owns the project list and the composer).
function TaskListBody(props: ExpandedDetailViewProps) {
  const { slot } = props.detail;
  return (
    <>
      <CompletionHeader
        slot={slot}
        backLabel="Close project task list"
        state={slot.state ?? "idle"}
        status={props.conversationSummary ?? ""}
        backDisabled={props.sending}
        onClose={props.onClose}
      />
      {props.conversationView}
      <Footer feedback={props.feedback} fallback="Continue here or open the exact task">
        <NavigationButtons onNavigate={props.onNavigate} labels={["Open in Codex", "Open CLI"]} />
        <button type="button" className="is-positive" onClick={props.onClose}>
          Done
        </button>
      </Footer>
    </>
  );
}

function VoiceBody(props: ExpandedDetailViewProps) {
  const { recorder } = props;
  const listening = recorder.state.phase === "listening";
  const holdKey = (event: KeyboardEvent<HTMLButtonElement>, down: boolean) => {
    if ((event.key !== " " && event.key !== "Enter") || (down && event.repeat)) {
      return;
    }
    event.preventDefault();
    if (down) {
      props.onVoicePress();
    } else {
      props.onVoiceRelease();
    }
  };
  return (
    <>
      <KickerHeader
        kicker="VOICE PROMPT"
        title={props.voiceTargetLabel ?? "No completed task"}
        closeDisabled={props.approvalBusy}
        onClose={props.onClose}
      />
      <textarea
        className="widget-voice-draft"
        aria-label="Voice prompt"
        maxLength={VOICE_DRAFT_LIMIT}
        placeholder="Hold the Mic key · release to send to Codex"
        value={props.voiceDraft}
        onChange={(event) => props.onVoiceDraftChange(event.target.value)}
      />
      <Footer feedback={props.feedback || recorder.state.message} fallback="Hold Mic to dictate">
        <button
          type="button"
          className={listening ? "widget-voice-hold is-recording" : "widget-voice-hold"}
          onPointerDown={(event: PointerEvent<HTMLButtonElement>) => {
            event.currentTarget.setPointerCapture?.(event.pointerId);
            props.onVoicePress();
          }}
          onPointerUp={() => props.onVoiceRelease()}
          onPointerCancel={() => props.onVoiceCancel()}
          onKeyDown={(event) => holdKey(event, true)}
          onKeyUp={(event) => holdKey(event, false)}
        >
          {listening ? "Listening" : "Hold Mic"}
        </button>
      </Footer>
    </>
  );
}

export const ExpandedDetailView = forwardRef<HTMLDivElement, ExpandedDetailViewProps & { summaryRef?: Ref<HTMLDivElement> }>(
  function ExpandedDetailView({ summaryRef, ...props }, ref) {
    const { mode, slot } = props.detail;
    const readonly = mode === "completion" && slot.canFollowUp === false;
    const className = `widget-expanded-detail widget-expanded-detail--${mode}${readonly ? " is-readonly" : ""}`;
    const titleId = `widget-detail-title-${mode}`;
    return (
      <div ref={ref} className={className} role="dialog" aria-labelledby={titleId} tabIndex={-1}>
        <span id={titleId} className="widget-visually-hidden">
          {DETAIL_TITLES[mode]}
        </span>
        {mode === "approval" && <ApprovalBody {...props} />}
        {mode === "completion" && <CompletionBody {...props} summary={summaryRef} />}
        {mode === "task-list" && <TaskListBody {...props} />}
        {mode === "voice" && <VoiceBody {...props} />}
      </div>
    );
  },
);

