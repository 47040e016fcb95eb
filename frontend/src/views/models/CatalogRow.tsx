import { Download } from 'lucide-react';
import { useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';

import type { Item, Progress } from '../../bridge/api';
import { sizeText } from '../../lib/format';
import { Button } from '../../ui/Button';
import { useKeepFocus } from '../../ui/keepFocus';
import { DownloadProgress } from './DownloadProgress';
import { accuracyNotes, speedNote } from './notes';

function ScoreBar({ word, score, note }: { word: string; score: number; note: string | undefined }) {
  const label = `${word} ${score} of 100.${note ? ` ${note}` : ''}`;
  return (
    <span className="score" role="img" aria-label={label} {...(note ? { title: note } : {})}>
      <span className="score-track">
        <span className="score-fill" style={{ width: `${Math.max(0, Math.min(100, score))}%` }} />
      </span>
      <span className="score-word">{word}</span>
    </span>
  );
}

// One downloadable model: what it is, and what can be done with it now.
export function CatalogRow({
  item,
  progress,
  anyDownloading,
  onGet,
  onCancel,
  onUse,
}: {
  item: Item;
  progress: Progress | null;
  anyDownloading: boolean;
  onGet: () => void;
  onCancel: () => void;
  onUse: () => void;
}) {
  const [confirming, setConfirming] = useState(false);
  // The confirmation closes by itself when the row stops downloading.
  if (confirming && !item.downloading) setConfirming(false);

  // The keyboard follows the action: the confirmation opens on "No", and when an action gives
  // way to another (Get to Cancel, Cancel to its confirmation and back, a download's end, "Use
  // this model" to Active) the focus stays in the action cell.
  const cell = useRef<HTMLDivElement>(null);
  const noButton = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (confirming) noButton.current?.focus();
  }, [confirming]);
  const keepFocus = useKeepFocus(cell);
  const escape = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    setConfirming(false);
  };

  let action;
  if (item.downloading) {
    action = (
      <div className="catalog-downloading">
        <DownloadProgress
          progress={progress?.id === item.id ? progress : null}
          label={`${item.name} download`}
        />
        {confirming ? (
          <div
            className="cancel-confirm"
            role="group"
            aria-label={`Confirm cancelling the ${item.name} download`}
          >
            <span>Cancel download?</span>
            <Button
              variant="danger"
              onClick={() => {
                setConfirming(false);
                onCancel();
              }}
              onKeyDown={escape}
            >
              Yes
            </Button>
            <Button ref={noButton} onClick={() => setConfirming(false)} onKeyDown={escape}>
              No
            </Button>
          </div>
        ) : (
          <Button variant="danger" onClick={() => setConfirming(true)}>
            Cancel
          </Button>
        )}
      </div>
    );
  } else if (item.active) {
    action = <span className="catalog-active">Active</span>;
  } else if (item.installed) {
    action = (
      <div className="catalog-installed">
        <span>Installed</span>
        <Button onClick={onUse}>Use this model</Button>
      </div>
    );
  } else {
    // The accessible name starts with the visible word, so "Get" also works by voice.
    action = (
      <Button icon={Download} aria-label={`Get ${item.name}`} disabled={anyDownloading} onClick={onGet}>
        Get
      </Button>
    );
  }

  return (
    <li className="catalog-row">
      <div className="catalog-identity">
        <p className="catalog-headline">
          <span className="catalog-name">{item.name}</span>
          <span className="catalog-tag">{item.multilingual ? 'Multilingual' : 'English only'}</span>
          <span className="catalog-size">{sizeText(item.size)}</span>
        </p>
        <div className="catalog-scores">
          <ScoreBar word="accuracy" score={item.accuracy} note={accuracyNotes[item.id]} />
          <ScoreBar word="speed" score={item.speed} note={speedNote} />
        </div>
        <p className="catalog-note">
          {item.note}
          {item.id === 'large-v3-turbo-q5_0' && (
            <span className="catalog-warning"> Quantised; accuracy not independently benchmarked.</span>
          )}
        </p>
      </div>
      {/* Focusable by script only: it holds the focus when its action has no control (Active). */}
      <div ref={cell} className="catalog-action" tabIndex={-1} onFocus={keepFocus}>
        {action}
      </div>
    </li>
  );
}
