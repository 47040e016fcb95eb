import { Check, ChevronDown, ChevronUp, Copy, Trash2 } from 'lucide-react';
import { memo, useEffect, useRef, type KeyboardEvent } from 'react';

import type { Transcript } from '../../bridge/api';
import { dateText, durationText, timeText } from '../../lib/format';
import { Button } from '../../ui/Button';
import { IconButton } from '../../ui/IconButton';

export interface CardActions {
  toggleExpanded(id: number): void;
  copy(id: number): void;
  askDelete(id: number): void;
  confirmDelete(id: number): void;
  cancelDelete(): void;
}

// One saved transcript: when and how long, the text (two lines until expanded), and copy and
// a two-step delete. The buttons' tooltips are drawn by the list (data-tip): a tooltip
// component per button cost about half of drawing a card.
export const HistoryCard = memo(function HistoryCard({
  row,
  first,
  expanded,
  confirming,
  copied,
  actions,
}: {
  row: Transcript;
  /** One of the cards that fill the window when an answer comes: laid out at once. */
  first: boolean;
  expanded: boolean;
  confirming: boolean;
  copied: boolean;
  actions: CardActions;
}) {
  const Caret = expanded ? ChevronUp : ChevronDown;
  // The keyboard follows the confirmation: it opens on "No", and when it closes with the focus
  // in it (No, Escape) the focus goes back to the delete button.
  const noButton = useRef<HTMLButtonElement>(null);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const wasConfirming = useRef(false);
  useEffect(() => {
    if (confirming) noButton.current?.focus();
    else if (wasConfirming.current) {
      const focused = document.activeElement;
      if (!focused || focused === document.body) deleteButton.current?.focus();
    }
    wasConfirming.current = confirming;
  }, [confirming]);
  const escape = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== 'Escape') return;
    e.stopPropagation();
    actions.cancelDelete();
  };
  return (
    <article className={first ? 'history-card history-card-first' : 'history-card'}>
      <div className="history-card-content">
        <p className="history-meta">
          <span className="history-date">{dateText(row.createdAt)}</span>
          <span>{timeText(row.createdAt)}</span>
          <span>{`${row.words} words`}</span>
          <span>{durationText(row.durationMs)}</span>
        </p>
        <button
          type="button"
          className="history-text"
          aria-expanded={expanded}
          onClick={() => actions.toggleExpanded(row.id)}
        >
          <span dir="auto" className={expanded ? 'history-text-body' : 'history-text-body history-text-cut'}>
            {row.text}
          </span>
          <Caret className="history-caret" size={16} aria-hidden />
        </button>
      </div>
      {confirming ? (
        <div
          className="history-actions history-confirm"
          role="group"
          aria-label="Confirm transcript deletion"
        >
          <span className="history-confirm-word">Delete?</span>
          <Button
            variant="danger"
            className="history-yes"
            onClick={() => actions.confirmDelete(row.id)}
            onKeyDown={escape}
          >
            Yes
          </Button>
          <Button ref={noButton} onClick={actions.cancelDelete} onKeyDown={escape}>
            No
          </Button>
        </div>
      ) : (
        <div className="history-actions">
          <IconButton
            icon={copied ? Check : Copy}
            label={copied ? 'Copied' : 'Copy transcript'}
            tooltip={false}
            data-tip={copied ? 'Copied' : 'Copy'}
            iconSize={18}
            className={copied ? 'history-action history-copied' : 'history-action'}
            onClick={() => actions.copy(row.id)}
          />
          <IconButton
            ref={deleteButton}
            icon={Trash2}
            label="Delete transcript"
            tooltip={false}
            data-tip="Delete"
            className="history-action history-delete"
            onClick={() => actions.askDelete(row.id)}
          />
        </div>
      )}
    </article>
  );
});
