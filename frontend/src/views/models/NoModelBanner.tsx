import { Download } from 'lucide-react';

import { useShellTracker } from '../../app/downloads';
import { navigate } from '../../app/store';
import { errorText, sizeText } from '../../lib/format';
import { toastError } from '../../shell/Toasts';
import { Button } from '../../ui/Button';
import { DownloadProgress } from './DownloadProgress';
import { useTracker } from './DownloadTracker';
import './models.css';

// The size shown before the catalog has loaded (or when it failed to).
const baseEnSize = 147964211;

// Shown on the Record view while no model is configured: brings the first download there.
export function NoModelBanner() {
  const tracker = useShellTracker();
  const { catalog, progress } = useTracker(tracker);
  const base = catalog.find((i) => i.id === 'base.en');
  const get = () => {
    tracker?.start('base.en').catch((e: unknown) => toastError('Download did not start', errorText(e)));
  };
  return (
    <section className="no-model-banner" aria-labelledby="no-model-title">
      <div className="no-model-text">
        <p id="no-model-title" className="no-model-title">
          No speech model installed
        </p>
        <p className="no-model-body">murmel needs a Whisper model before it can transcribe anything.</p>
      </div>
      <div className="no-model-actions">
        {base?.downloading ? (
          <DownloadProgress
            progress={progress?.id === 'base.en' ? progress : null}
            label="base.en download"
          />
        ) : (
          <Button variant="primary" icon={Download} onClick={get}>
            Get base.en · {sizeText(base?.size ?? baseEnSize)}
          </Button>
        )}
        <Button onClick={() => navigate('models')}>Open settings</Button>
      </div>
    </section>
  );
}
