import { Mic } from 'lucide-react';

import { usePage } from '../../app/store';
import { hotkeyLabel } from '../../lib/format';
import { Keycap } from '../../shell/Keycap';
import { StateBlock } from '../../shell/StateBlock';
import { ViewPage } from '../../shell/ViewPage';
import { NoModelBanner } from '../models/NoModelBanner';
import { RecentList } from './RecentList';
import { RecordOrb } from './RecordOrb';
import { Hint, StateLine } from './StateLine';
import { Timer } from './Timer';
import { TranscriptPanel } from './TranscriptPanel';
import { Waveform } from './Waveform';
import './record.css';

function Latest() {
  const empty = usePage((s) => s.displayKind === 'empty' && s.recent.length === 0);
  const hotkey = usePage((s) => s.config?.hotkey);
  if (empty) {
    return (
      <StateBlock
        icon={Mic}
        title="Nothing dictated yet"
        body={
          <>
            Press <Keycap small>{hotkeyLabel(hotkey)}</Keycap> or hit the orb. Your transcript appears here
            and goes straight to the clipboard.
          </>
        }
      />
    );
  }
  return (
    <>
      <TranscriptPanel />
      <RecentList />
    </>
  );
}

// The page's home: the record orb, the state and timer, the input level, the latest transcript
// and the two newest rows.
export function RecordView() {
  const noModel = usePage((s) => s.config !== null && s.config.modelPath === '');
  return (
    <ViewPage hiddenTitle="Record" className="record-view">
      {noModel && <NoModelBanner />}
      <div className="record-stage">
        <RecordOrb />
        <div className="record-status">
          <StateLine />
          <Timer />
        </div>
        <Hint />
      </div>
      <Waveform />
      <Latest />
    </ViewPage>
  );
}
