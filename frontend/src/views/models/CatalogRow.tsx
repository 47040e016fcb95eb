import { Download } from 'lucide-react';
import { useState } from 'react';

import type { Item, Progress } from '../../bridge/api';
import { sizeText } from '../../lib/format';
import { Button } from '../../ui/Button';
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
            >
              Yes
            </Button>
            <Button onClick={() => setConfirming(false)}>No</Button>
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
      <div className="catalog-action">{action}</div>
    </li>
  );
}
