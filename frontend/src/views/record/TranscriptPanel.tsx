import { Check, CircleAlert, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { copyLast } from '../../app/recording';
import { usePage } from '../../app/store';
import { modelLabel, secondsText, timeText } from '../../lib/format';
import { Button } from '../../ui/Button';

// The latest transcript (or a notice, or the placeholder) with its metadata and Copy button.
export function TranscriptPanel() {
  const text = usePage((s) => s.displayText);
  const kind = usePage((s) => s.displayKind);
  const current = usePage((s) => s.currentTranscript);
  const pending = usePage((s) => s.transcriptPending);
  const modelPath = usePage((s) => s.config?.modelPath ?? '');
  const [copied, setCopied] = useState(false);
  const timer = useRef(0);

  useEffect(() => () => window.clearTimeout(timer.current), []);

  const copy = async () => {
    if (!(await copyLast({ fromButton: true }))) return;
    setCopied(true);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setCopied(false), 1500);
  };

  return (
    <section className="transcript-panel" aria-live="polite" aria-label="Latest transcript">
      <div className="transcript-content">
        <p className="transcript-eyebrow">Latest transcript</p>
        <p className="transcript-text" data-kind={kind} dir="auto">
          {kind === 'notice' && <CircleAlert className="transcript-notice-icon" size={16} aria-hidden />}
          {text}
        </p>
        {current && (
          // While the new transcript's row is being read the line keeps its place, unseen, so
          // nothing below it moves when the row arrives.
          <p className="transcript-meta" data-pending={pending || undefined}>
            {[
              timeText(current.createdAt),
              `${current.words} words`,
              secondsText(current.durationMs),
              modelLabel(modelPath),
            ].join(' · ')}
          </p>
        )}
      </div>
      <Button
        className={copied ? 'transcript-copy transcript-copied' : 'transcript-copy'}
        icon={copied ? Check : Copy}
        disabled={!current}
        onClick={() => void copy()}
      >
        {copied ? 'Copied' : 'Copy'}
      </Button>
    </section>
  );
}
