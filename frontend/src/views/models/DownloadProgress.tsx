import type { Progress } from '../../bridge/api';
import { progressFigures } from './DownloadTracker';

// A running download: a 4 px bar filled to the percent and the text beside it.
export function DownloadProgress({ progress, label }: { progress: Progress | null; label: string }) {
  const f = progressFigures(progress);
  return (
    <div className="download-progress">
      <div
        className="download-bar"
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        {...(f.percent === null || f.verifying
          ? { 'aria-valuetext': f.text }
          : { 'aria-valuenow': f.percent })}
      >
        <span className="download-bar-fill" style={{ width: `${f.bar}%` }} />
      </div>
      <span className="download-text">{f.text}</span>
    </div>
  );
}
