// A conversation's prompts queued for the task's next turn, each editable, movable and removable,
// and a failed one retried; the one being started takes no edit.
import { queuedFollowUpContextSummary, queuedFollowUpPreview, type QueuedTaskFollowUp } from "./followUpQueue";

export interface QueuedPromptsProps {
  items: readonly QueuedTaskFollowUp[];
  startingId: string | null;
  onEdit: (id: string) => void;
  onRetry: (id: string) => void;
  onMove: (id: string, direction: "up" | "down") => void;
  onDelete: (id: string) => void;
}

export function QueuedPrompts({ items, startingId, onEdit, onRetry, onMove, onDelete }: QueuedPromptsProps) {
  return (
    <section className="widget-project-task-queue" aria-label="Queued prompts">
      <p className="widget-project-task-queue__header">
        <span>Next turn</span>
        <span>{`${items.length} queued`}</span>
      </p>
      {items.map((item, index) => {
        const starting = startingId === item.id;
        const number = index + 1;
        return (
          <div key={item.id} className={`widget-project-task-queue__item${item.status === "failed" ? " is-failed" : ""}`}>
            <button
              type="button"
              className="widget-project-task-queue__edit"
              aria-label={`Edit queued prompt ${number}`}
              disabled={starting}
              onClick={() => onEdit(item.id)}
            >
              <span className="widget-project-task-queue__preview">{queuedFollowUpPreview(item)}</span>
              <span className="widget-project-task-queue__context">
                {item.status === "failed" ? item.error : queuedFollowUpContextSummary(item)}
              </span>
            </button>
            {item.status === "failed" ? (
              <button type="button" aria-label={`Retry queued prompt ${number}`} title="Retry" onClick={() => onRetry(item.id)}>
                ↻
              </button>
            ) : null}
            <button
              type="button"
              aria-label={`Move queued prompt ${number} up`}
              title="Move up"
              disabled={starting || index === 0}
              onClick={() => onMove(item.id, "up")}
            >
              ↑
            </button>
            <button
              type="button"
              aria-label={`Move queued prompt ${number} down`}
              title="Move down"
              disabled={starting || index === items.length - 1}
              onClick={() => onMove(item.id, "down")}
            >
              ↓
            </button>
            <button
              type="button"
              aria-label={`Delete queued prompt ${number}`}
              title="Delete"
              disabled={starting}
              onClick={() => onDelete(item.id)}
            >
              ×
            </button>
          </div>
        );
      })}
    </section>
  );
}
