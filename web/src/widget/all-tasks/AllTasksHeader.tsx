// ALL TASKS' header: the way back to the live deck and the count of tracked tasks.
import { allTasksCountText } from "./allTasks";

export interface AllTasksHeaderProps {
  deckLabel: string;
  trackedCount: number;
  onBack: () => void;
}

export function AllTasksHeader({ deckLabel, trackedCount, onBack }: AllTasksHeaderProps) {
  return (
    <header className="widget-header widget-header--all-tasks" data-window-drag="deep">
      <button type="button" className="widget-header__back" aria-label="Back to live tasks" data-window-drag="false" onClick={onBack}>
        ←
      </button>
      <span className="widget-header__brand">CODEX</span>
      <span className="widget-header__deck-label">{deckLabel}</span>
      <span className="widget-header__task-count">{allTasksCountText(trackedCount)}</span>
    </header>
  );
}
