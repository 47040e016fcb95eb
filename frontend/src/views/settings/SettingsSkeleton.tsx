import type { ReactNode } from 'react';

import { SkeletonBar, SkeletonRows } from '../../shell/Skeleton';
import { ViewPage } from '../../shell/ViewPage';
import './settings.css';

export type SectionId = 'recording' | 'transcription' | 'behaviour' | 'appearance';

export const sections: { id: SectionId; label: string }[] = [
  { id: 'recording', label: 'Recording' },
  { id: 'transcription', label: 'Transcription' },
  { id: 'behaviour', label: 'Behaviour' },
  { id: 'appearance', label: 'Appearance' },
];

export const settingsSubtitle = 'Switches and menus save immediately. Press Enter or Save for text fields.';

// The section menu; a choice scrolls to its section (nothing while the view is still loading).
export function SettingsMenu({
  active,
  onSelect,
}: {
  active: SectionId;
  onSelect?: (id: SectionId) => void;
}) {
  return (
    <nav className="settings-menu" aria-label="Settings sections">
      {sections.map((s) => (
        <button
          key={s.id}
          type="button"
          className="settings-menu-item"
          {...(s.id === active ? { 'aria-current': 'location' as const } : {})}
          onClick={() => onSelect?.(s.id)}
        >
          {s.label}
        </button>
      ))}
    </nav>
  );
}

function SkeletonSection({ rows }: { rows: number }) {
  return (
    <div className="settings-section" aria-hidden>
      <SkeletonBar width={120} height={18} />
      <div className="settings-card">
        <SkeletonRows count={rows} />
      </div>
    </div>
  );
}

// The view while the settings are not loaded yet (and while the view's own code loads).
export function SettingsSkeleton({ menu = <SettingsMenu active="recording" /> }: { menu?: ReactNode }) {
  return (
    <ViewPage title="Settings" subtitle={settingsSubtitle}>
      <div className="settings-layout" aria-busy="true" aria-label="Loading settings">
        {menu}
        <div className="settings-sections">
          <div className="settings-section" aria-hidden>
            <h2>Recording</h2>
            <div className="settings-card">
              <SkeletonRows count={3} />
            </div>
          </div>
          <SkeletonSection rows={5} />
          <SkeletonSection rows={3} />
        </div>
      </div>
    </ViewPage>
  );
}
