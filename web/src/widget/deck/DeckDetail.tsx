// The expanded detail as the deck draws it: the detail view with the composer of a completion, or
// a project's conversation with its own composer, and Escape that puts away the Full access
// question first and the detail after.
import type { KeyboardEvent as ReactKeyboardEvent, RefObject } from "react";
import { DetailComposerArea, type ComposerDictation, type DetailComposer } from "../composer";
import { ProjectConversation, conversationHeaderSummary, type ProjectConversationState } from "../conversation";
import { ExpandedDetailView, taskConversationMessages, type DetailMode, type ExpandedDetail } from "../details";
import type { WidgetSlot } from "../keys";
import type { ComposerRunSettings, FullAccessRequest } from "../run-controls";
import type { DeckVoice } from "../voice-input";
import type { ProviderWidgetProps } from "./providerWidgetProps";
import type { DeckNavigation } from "./useDeckNavigation";

export interface DeckDetailProps {
  host: ProviderWidgetProps;
  // The detail drawn, and the one open with its key as the model has it now.
  detail: ExpandedDetail;
  shownDetail: ExpandedDetail | null;
  feedback: string;
  setFeedback: (text: string) => void;
  approvalBusy: boolean;
  onAnswer: (decision: "approve" | "reject") => void;
  voice: DeckVoice;
  composer: DetailComposer;
  runSettings: ComposerRunSettings;
  dictation: ComposerDictation;
  fullAccess: FullAccessRequest | null;
  setFullAccess: (request: FullAccessRequest | null) => void;
  conversation: ProjectConversationState;
  navigation: DeckNavigation;
  visible: boolean;
  onSelectRelated: (slot: WidgetSlot) => void;
  detailRef: RefObject<HTMLDivElement | null>;
  summaryRef: RefObject<HTMLDivElement | null>;
}

export function DeckDetail({
  host,
  detail,
  shownDetail,
  feedback,
  setFeedback,
  approvalBusy,
  onAnswer,
  voice,
  composer,
  runSettings,
  dictation,
  fullAccess,
  setFullAccess,
  conversation,
  navigation,
  visible,
  onSelectRelated,
  detailRef,
  summaryRef,
}: DeckDetailProps) {
  const { recorder } = voice;
  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key === "Escape" && !event.defaultPrevented) {
      event.preventDefault();
      if (fullAccess) {
        setFullAccess(null);
        return;
      }
      navigation.closeDetail();
    }
  };
  // The detail composer: the queued prompts of a conversation, the editor with its run settings,
  // and the Full access confirmation.
  const composerArea = (slot: WidgetSlot | undefined, mode: DetailMode) =>
    !slot || slot.canFollowUp === false ? undefined : (
      <DetailComposerArea
        slot={slot}
        mode={mode}
        composer={composer}
        runSettings={runSettings}
        dictation={dictation}
        fullAccess={fullAccess}
        onFullAccessChange={setFullAccess}
        host={host}
        backgroundPollingEnabled={visible}
        onFeedback={setFeedback}
        onPin={conversation.pin}
      />
    );
  const conversationTask = conversation.task;
  const conversationMessages = conversationTask ? taskConversationMessages(conversationTask) : [];
  const relatedKeys = conversation.keys.filter((key) => key !== conversationTask);
  const conversationView = conversation.open ? (
    <ProjectConversation
      conversationTask={conversationTask}
      related={relatedKeys}
      messages={conversationMessages}
      loading={conversation.loading}
      imageLoader={host.onConversationImageLoad}
      composerArea={composerArea(conversation.composerTask, "task-list")}
      onSelectRelated={onSelectRelated}
    />
  ) : undefined;
  return (
    <div onKeyDown={onKeyDown}>
      <ExpandedDetailView
        ref={detailRef}
        summaryRef={summaryRef}
        detail={detail}
        feedback={feedback}
        approvalBusy={approvalBusy}
        canRoute={host.onAction !== undefined}
        voiceDraft={voice.draft}
        {...(voice.target ? { voiceTargetLabel: voice.target.label } : {})}
        recorder={recorder}
        {...(host.onConversationImageLoad ? { conversationImageLoader: host.onConversationImageLoad } : {})}
        sending={composer.submitting}
        navigationLocked={
          composer.submitting ||
          (composer.pendingTaskId !== null &&
            composer.pendingTaskId === detail.slot.taskId &&
            composer.deliveryUnknownTaskId !== composer.pendingTaskId)
        }
        {...(detail.mode === "completion"
          ? { composerArea: composerArea(shownDetail?.mode === "completion" ? shownDetail.slot : undefined, "completion") }
          : {})}
        {...(detail.mode === "task-list"
          ? {
              conversationView,
              conversationSummary: conversationHeaderSummary(conversationTask, conversationMessages.length, relatedKeys.length),
            }
          : {})}
        onClose={navigation.closeDetail}
        onAnswer={onAnswer}
        onNavigate={(target) => void navigation.navigate(target)}
        onRelatedTasks={() => shownDetail && navigation.openProjectTaskList(shownDetail.slot, null, shownDetail)}
        onVoiceDraftChange={voice.editDraft}
        onVoicePress={() => voice.startRecording(voice.target)}
        onVoiceRelease={() => recorder.finish("hold")}
        onVoiceCancel={() => {
          voice.disarm();
          recorder.cancel();
        }}
      />
    </div>
  );
}
